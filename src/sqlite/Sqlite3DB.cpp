#include "sqlite/Sqlite3DB.h"

#include "common/DiskFull.h"

#include <sqlite3.h>

#include <QFile>
#include <QFileInfo>

namespace {
// Prepared statements kept for re-use on one connection.
constexpr int kStmtCacheSize = 64;
}  // namespace

Sqlite3Error::Sqlite3Error(int code, const QString& text)
    : std::runtime_error(sqliteErrorText(code, 0, text).toUtf8().toStdString()), m_code(code) {}

QString sqliteErrorText(int code, int systemErrno, const QString& text) {
    // SQLite's own "database or disk is full" names no cause the user can act on.
    if ((code & 0xff) == SQLITE_FULL || ((code & 0xff) == SQLITE_IOERR && g_isDiskFull(systemErrno)))
        return g_diskFullText();
    return text;
}

Sqlite3DB::Sqlite3DB() = default;

Sqlite3DB::~Sqlite3DB() {
    try {
        close();
    } catch (const std::exception&) {
        // A destructor reports nothing.
    }
}

QString Sqlite3DB::quoteIdentifier(const QString& name) {
    QString quoted;
    quoted.reserve(name.size() + 2);
    quoted += QLatin1Char('"');
    for (const QChar c : name) {
        if (c == QLatin1Char('"')) quoted += QLatin1Char('"');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    return quoted;
}

void Sqlite3DB::throwError(int rc, const QString& context) const {
    const QString text = sqliteErrorText(
        rc, m_db ? sqlite3_system_errno(m_db) : 0,
        m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QString::fromUtf8(sqlite3_errstr(rc)));
    throw Sqlite3Error(rc, context.isEmpty() ? text : QStringLiteral("%1 (%2)").arg(text, context));
}

void Sqlite3DB::requireOpenThrow(const char* where) const {
    if (!m_db) {
        throw Sqlite3Error(
            SQLITE_MISUSE,
            QStringLiteral("Sqlite3DB::%1: the database is not open").arg(QLatin1String(where)));
    }
}

void Sqlite3DB::openThrow(const QString& path, int flags) {
    openNameThrow(path, QFile::encodeName(path), flags);
}

void Sqlite3DB::openReadOnlyThrow(const QString& path) {
    // As a URI: every byte of the path but the plainest ones percent-encoded, so that "?", "#"
    // or "%" in a folder name stay part of the name.
    const QByteArray uri = QByteArrayLiteral("file:") +
                           QFile::encodeName(QFileInfo(path).absoluteFilePath()).toPercentEncoding("/") +
                           QByteArrayLiteral("?mode=ro&immutable=1");
    openNameThrow(path, uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
}

QByteArray Sqlite3DB::sameFileReadUri() const {
    const char* file = m_db ? sqlite3_db_filename(m_db, "main") : nullptr;
    if (!file || !*file) return QByteArray();
    QByteArray uri =
        QByteArrayLiteral("file:") + QByteArray(file).toPercentEncoding("/") + QByteArrayLiteral("?mode=ro");
    if (sqlite3_db_readonly(m_db, "main") == 1) uri += QByteArrayLiteral("&immutable=1");
    return uri;
}

void Sqlite3DB::openSameFileThrow(const Sqlite3DB& other) {
    other.requireOpenThrow("Sqlite3DB::openSameFileThrow");
    const QByteArray uri = other.sameFileReadUri();
    if (uri.isEmpty())
        throw Sqlite3Error(SQLITE_CANTOPEN,
                           QStringLiteral("Cannot open \"%1\" again: it is no file.").arg(other.m_path));
    openNameThrow(QFile::decodeName(sqlite3_db_filename(other.m_db, "main")), uri,
                  SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

void Sqlite3DB::openNameThrow(const QString& path, const QByteArray& name, int flags) {
    if (m_db) {
        if (QFileInfo(m_path).absoluteFilePath() == QFileInfo(path).absoluteFilePath()) return;
        close();
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name.constData(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const QString text =
            db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        throw Sqlite3Error(rc, QStringLiteral("Cannot open the database \"%1\": %2").arg(path, text));
    }
    m_db = db;
    m_path = path;
}

void Sqlite3DB::close() {
    if (!m_db) return;
    // Statements still held by live cursors keep the connection until they go.
    m_stmtCache.clear();
    sqlite3* db = m_db;
    m_db = nullptr;
    m_path.clear();
    if (!sqlite3_get_autocommit(db)) {
        // A transaction still open is discarded. Statements that cursors still hold are
        // stopped first: the rows they stand on were never committed, and a statement
        // left running would keep its lock on the file after the connection is gone.
        for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, st))
            sqlite3_reset(st);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    const int rc = sqlite3_close_v2(db);
    if (rc != SQLITE_OK)
        throw Sqlite3Error(rc, QStringLiteral("Sqlite3DB::close: %1").arg(sqlite3_errstr(rc)));
}

// The statements that begin and end transactions are run on every read and edit: they are
// kept prepared for the connection.
void Sqlite3DB::beginTran() {
    executeThrow(Sqlite3Sql("BEGIN"), true);
}

void Sqlite3DB::commitTran() {
    executeThrow(Sqlite3Sql("COMMIT"), true);
}

void Sqlite3DB::rollbackTran() {
    executeThrow(Sqlite3Sql("ROLLBACK"), true);
}

bool Sqlite3DB::inTransaction() const {
    return m_db && sqlite3_get_autocommit(m_db) == 0;
}

int Sqlite3DB::exec(const QString& sql, QString& error) {
    if (!m_db) {
        error = QStringLiteral("the database is not open");
        return SQLITE_MISUSE;
    }
    char* msg = nullptr;
    const int rc = sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK)
        error = sqliteErrorText(rc, sqlite3_system_errno(m_db),
                                msg ? QString::fromUtf8(msg) : QString::fromUtf8(sqlite3_errstr(rc)));
    sqlite3_free(msg);
    return rc;
}

std::shared_ptr<Sqlite3Stmt> Sqlite3DB::prepareThrow(const Sqlite3Sql& sql, bool keep) {
    requireOpenThrow("prepare");
    std::shared_ptr<Sqlite3Stmt> stmt;
    auto cached = m_stmtCache.constFind(sql.sql());
    // A cached statement is free when only the cache holds it.
    if (cached != m_stmtCache.constEnd() && cached.value().use_count() == 1) {
        stmt = cached.value();
    } else {
        const QByteArray text = sql.sql().toUtf8();
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v2(m_db, text.constData(), text.size() + 1, &raw, &tail);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(raw);
            throwError(rc, sql.sql());
        }
        if (!raw) throw Sqlite3Error(SQLITE_MISUSE, QStringLiteral("no statement in (%1)").arg(sql.sql()));
        stmt = std::make_shared<Sqlite3Stmt>(raw);
        const QByteArray rest = QByteArray(tail).trimmed();
        if (!rest.isEmpty() && rest != ";") {
            throw Sqlite3Error(SQLITE_MISUSE,
                               QStringLiteral("more than one statement in (%1)").arg(sql.sql()));
        }
        // Statements with "?" marks are the ones run again and again with new values;
        // statements with their numbers in the text are not kept.
        if ((keep || sqlite3_bind_parameter_count(raw) > 0) && cached == m_stmtCache.constEnd()) {
            if (m_stmtCache.size() >= kStmtCacheSize) {
                for (auto it = m_stmtCache.begin(); it != m_stmtCache.end();) {
                    if (it.value().use_count() == 1) {
                        it = m_stmtCache.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            if (m_stmtCache.size() < kStmtCacheSize) m_stmtCache.insert(sql.sql(), stmt);
        }
    }

    const int expected = sqlite3_bind_parameter_count(stmt->get());
    if (expected != sql.paramCount()) {
        throw Sqlite3Error(SQLITE_RANGE, QStringLiteral("%1 values bound, %2 expected (%3)")
                                             .arg(sql.paramCount())
                                             .arg(expected)
                                             .arg(sql.sql()));
    }
    const int rc = sql.bindTo(stmt->get());
    if (rc != SQLITE_OK) {
        stmt->reset();
        throwError(rc, sql.sql());
    }
    return stmt;
}

Sqlite3Cursor Sqlite3DB::queryThrow(const Sqlite3Sql& sql) {
    return Sqlite3Cursor(std::make_shared<Sqlite3Cursor::State>(prepareThrow(sql)));
}

void Sqlite3DB::executeThrow(const Sqlite3Sql& sql) {
    executeThrow(sql, false);
}

void Sqlite3DB::executeThrow(const Sqlite3Sql& sql, bool keep) {
    std::shared_ptr<Sqlite3Stmt> stmt = prepareThrow(sql, keep);
    int rc;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
        const QString text = QString::fromUtf8(sqlite3_errmsg(m_db));
        stmt->reset();
        throw Sqlite3Error(rc, QStringLiteral("%1 (%2)").arg(text, sql.sql()));
    }
    stmt->reset();
}

long long Sqlite3DB::lastInsertId() const {
    return m_db ? sqlite3_last_insert_rowid(m_db) : 0;
}

QList<_SqliteCol> Sqlite3DB::tbCols(const QString& table) {
    // The name is bound, never put into the text: it may come from the file.
    Sqlite3Sql sql("select cid, name, type, \"notnull\", dflt_value, pk from pragma_table_info(?)");
    sql.addTextParam(table);
    Sqlite3Cursor cursor = queryThrow(sql);
    QList<_SqliteCol> cols;
    while (cursor.moveNext()) {
        _SqliteCol col;
        col.cid = cursor.getInt("cid");
        col.name = cursor.getText("name");
        col.type = cursor.getText("type");
        col.notNull = cursor.getInt("notnull") != 0;
        col.defaultValue = cursor.getText("dflt_value");
        col.primaryKey = cursor.getInt("pk") != 0;
        cols.append(col);
    }
    return cols;
}
