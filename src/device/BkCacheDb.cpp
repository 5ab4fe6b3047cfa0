/*
 * Keeps a table, manifest, of file names and seconds in an SQLite file. The file is opened, or
 * made from the bundled script, by openCheck on the first lookup or change. openCheck also begins
 * the one transaction that every later statement runs in, and the destructor commits it. LIKE with
 * an escaped pattern finds names without regard to ASCII case.
 */
#include "device/BkCacheDb.h"

#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <stdexcept>

#include "common/DataFolder.h"
#include "common/ThrowText.h"

namespace {

// fileName as a LIKE pattern that matches only itself (ASCII letters in any case):
// the pattern characters of file names ("%", "_") and the escape itself are escaped.
QString likeLiteral(const QString& fileName) {
    // Each backslash, percent sign and underscore gets a backslash in front, the escape the SQL
    // names. So "a_b%" becomes "a\_b\%", which LIKE matches only to "a_b%" or another casing of
    // it.
    QString escaped;
    escaped.reserve(fileName.size() + 8);
    for (const QChar c : fileName) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('%') || c == QLatin1Char('_'))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    return escaped;
}

const char* const kFindSql = "select last_date from manifest where file_name like ? escape '\\'";

}  // namespace

BkCacheDb::BkCacheDb(const QString& path) : m_path(path) {}

BkCacheDb::~BkCacheDb() {
    if (!m_db.handle()) return;
    // A destructor must not throw, so a failed commit is caught here.
    try {
        if (m_db.inTransaction()) m_db.commitTran();
    } catch (const std::exception&) {
        // The times of this run are lost; the next run copies those files again.
    }
}

QDir BkCacheDb::cacheDir() {
    return QDir(g_dataSaveDir().absoluteFilePath(QStringLiteral("cache")));
}

void BkCacheDb::create() {
    m_db.openThrow(m_path, Sqlite3DB::ReadWriteCreate);
    QFile script(QStringLiteral(":res/cache_db.sql"));
    if (!script.open(QIODevice::ReadOnly)) g_throwText(script.errorString());
    QByteArray bytes = script.readAll();
    // sqlite3_exec reads its text only up to a NUL, so the script is cut at the first one found.
    const int zero = bytes.indexOf('\0');
    if (zero >= 0) bytes.truncate(zero);
    char* message = nullptr;
    const int rc = sqlite3_exec(m_db.handle(), bytes.constData(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // The library's message is copied before sqlite3_free releases it; without one, the text
        // of the result code is used.
        const std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        throw std::runtime_error(text);
    }
}

void BkCacheDb::openCheck() {
    if (m_db.handle()) return;
    if (!QFileInfo::exists(m_path))
        create();
    else
        m_db.openThrow(m_path, Sqlite3DB::ReadWrite);
    // In either branch, every later statement runs in this transaction, and only the destructor
    // commits it.
    m_db.beginTran();
}

int BkCacheDb::fileDateSecs(const QString& fileName) {
    openCheck();
    Sqlite3Sql sql(kFindSql);
    sql.addTextParam(likeLiteral(fileName));
    Sqlite3Cursor cursor = m_db.queryThrow(sql);
    // A recorded time of 0 cannot be told from no record.
    return cursor.moveNext() ? cursor.getInt(QStringLiteral("last_date")) : 0;
}

void BkCacheDb::setFileDate(const QString& fileName, int secs) {
    openCheck();
    bool found = false;
    int recorded = 0;
    {
        Sqlite3Sql sql(kFindSql);
        sql.addTextParam(likeLiteral(fileName));
        Sqlite3Cursor cursor = m_db.queryThrow(sql);
        if (cursor.moveNext()) {
            found = true;
            recorded = cursor.getInt(QStringLiteral("last_date"));
        }
    }
    // A new name is stored as given, not as the pattern. An existing row is rewritten only when
    // its time differs, so an unchanged file causes no write.
    if (!found) {
        Sqlite3Sql insert("insert into manifest(file_name,last_date) values(?,?)");
        insert.addTextParam(fileName);
        insert.addIntParam(secs);
        m_db.executeThrow(insert);
    } else if (recorded != secs) {
        Sqlite3Sql update("update manifest set last_date=? where file_name like ? escape '\\'");
        update.addIntParam(secs);
        update.addTextParam(likeLiteral(fileName));
        m_db.executeThrow(update);
    }
}

void BkCacheDb::remove(const QString& fileName) {
    openCheck();
    Sqlite3Sql sql("delete from manifest where file_name=?");
    sql.addTextParam(fileName);
    m_db.executeThrow(sql);
}
