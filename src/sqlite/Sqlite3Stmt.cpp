/*
 * Wraps SQLite prepared statements and the reading of their result rows. Sqlite3Stmt owns one
 * statement handle, finalizes it on destruction and caches how column names map to result indexes.
 * Sqlite3Cursor holds a shared State (the statement plus the onRow and done flags), so copies of a
 * cursor advance together through moveNext(). A getter by name goes through indexOf(), then
 * Sqlite3Stmt::columnIndex(), then readable(), and only then calls an sqlite3_column_* function.
 * The statement is reset when its rows run out, when a step fails, and when the last State goes
 * away.
 */
#include "sqlite/Sqlite3Stmt.h"

#include <sqlite3.h>

#include <cstring>

#include "sqlite/Sqlite3DB.h"

Sqlite3Stmt::Sqlite3Stmt(sqlite3_stmt* stmt) : m_stmt(stmt) {}

Sqlite3Stmt::~Sqlite3Stmt() {
    sqlite3_finalize(m_stmt);
}

// sqlite3_reset rewinds to before the first row, and sqlite3_clear_bindings sets every parameter
// back to NULL, so a rerun cannot pick up values bound for the previous run.
void Sqlite3Stmt::reset() {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

// The name map is built on the first lookup and then kept for the statement's life. A hash hit
// answers at once; a miss scans every name with sqlite3_strnicmp. For example, a result column
// "Name" looked up as "name" misses the hash and is then found by the scan.
int Sqlite3Stmt::columnIndex(const char* name, int len) const {
    if (!m_namesLoaded) {
        const int n = sqlite3_column_count(m_stmt);
        for (int i = n - 1; i >= 0; --i) {
            // The first column of a name wins, as SQLite resolves names.
            const char* colName = sqlite3_column_name(m_stmt, i);
            if (colName) m_names.insert(QByteArray(colName), i);
        }
        m_namesLoaded = true;
    }
    // fromRawData wraps the caller's bytes without copying them, so `len` bounds the key and the
    // name need not end in NUL.
    auto it = m_names.constFind(QByteArray::fromRawData(name, len));
    if (it != m_names.constEnd()) return it.value();
    for (auto i = m_names.constBegin(); i != m_names.constEnd(); ++i) {
        if (i.key().size() == len && sqlite3_strnicmp(i.key().constData(), name, len) == 0) return i.value();
    }
    return -1;
}

// A layout is matched by the address of the names array and by count, not by the strings. A
// different array holding the same strings gets a layout of its own. The pointer returned is the
// inner vector's buffer, which moves along with its Layout when m_layouts grows.
const int* Sqlite3Stmt::columnIndexes(const char* const* names, int count) const {
    for (const Layout& layout : m_layouts) {
        if (layout.names == names && int(layout.indexes.size()) == count) return layout.indexes.data();
    }
    Layout layout{names, std::vector<int>(size_t(count))};
    // A name the result lacks is stored as -1, which every index getter reads as 0 or empty.
    for (int i = 0; i < count; ++i)
        layout.indexes[size_t(i)] = columnIndex(names[i], int(std::strlen(names[i])));
    m_layouts.push_back(std::move(layout));
    return m_layouts.back().indexes.data();
}

// ---------------------------------------------------------------------------

Sqlite3Cursor::State::~State() {
    // Resetting here releases the statement's read lock once no cursor copy is left on it.
    if (stmt) stmt->reset();
}

Sqlite3Cursor::Sqlite3Cursor() = default;

Sqlite3Cursor::Sqlite3Cursor(std::shared_ptr<State> state) : m_state(std::move(state)) {}

bool Sqlite3Cursor::moveNext() {
    // Once done is set, later calls return false without stepping, so a finished cursor never
    // starts the reset statement over.
    if (!m_state || m_state->done) return false;
    sqlite3_stmt* stmt = m_state->stmt->get();
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        m_state->onRow = true;
        return true;
    }
    // Both the end of rows and an error mark the cursor done; the getters then read 0 or empty,
    // because readable() checks onRow.
    m_state->onRow = false;
    m_state->done = true;
    // Reset at once: a finished query keeps no read lock on the file.
    if (rc == SQLITE_DONE) {
        m_state->stmt->reset();
        return false;
    }
    // The message is read before reset(), which may replace the connection's error state. The SQL
    // text of the statement is added to the thrown message.
    sqlite3* db = sqlite3_db_handle(stmt);
    const QString text = sqliteErrorText(rc, sqlite3_system_errno(db), QString::fromUtf8(sqlite3_errmsg(db)));
    m_state->stmt->reset();
    throw Sqlite3Error(rc, QStringLiteral("%1 (%2)").arg(text, QString::fromUtf8(sqlite3_sql(stmt))));
}

int Sqlite3Cursor::indexOf(const char* col) const {
    if (!m_state || !col) return -1;
    return m_state->stmt->columnIndex(col, int(std::strlen(col)));
}

int Sqlite3Cursor::indexOf(const QString& col) const {
    if (!m_state) return -1;
    const QByteArray utf8 = col.toUtf8();
    return m_state->stmt->columnIndex(utf8.constData(), utf8.size());
}

// This covers a missing state, a cursor before its first row or after its last, and any index out
// of range, -1 included.
bool Sqlite3Cursor::readable(int index) const {
    return m_state && m_state->onRow && index >= 0 && index < sqlite3_column_count(m_state->stmt->get());
}

int Sqlite3Cursor::getInt(const char* col) const {
    const int i = indexOf(col);
    return readable(i) ? sqlite3_column_int(m_state->stmt->get(), i) : 0;
}

int Sqlite3Cursor::getInt(const QString& col) const {
    const int i = indexOf(col);
    return readable(i) ? sqlite3_column_int(m_state->stmt->get(), i) : 0;
}

qint64 Sqlite3Cursor::getInt64(const char* col) const {
    return getInt64(indexOf(col));
}

qint64 Sqlite3Cursor::getInt64(const QString& col) const {
    return getInt64(indexOf(col));
}

qint64 Sqlite3Cursor::getInt64(int index) const {
    return readable(index) ? sqlite3_column_int64(m_state->stmt->get(), index) : 0;
}

double Sqlite3Cursor::getDouble(const char* col) const {
    const int i = indexOf(col);
    return readable(i) ? sqlite3_column_double(m_state->stmt->get(), i) : 0.0;
}

double Sqlite3Cursor::getDouble(const QString& col) const {
    const int i = indexOf(col);
    return readable(i) ? sqlite3_column_double(m_state->stmt->get(), i) : 0.0;
}

static QString columnText(sqlite3_stmt* stmt, int i) {
    // sqlite3_column_bytes is called after sqlite3_column_text, so it gives the length of the
    // UTF-8 form. A NULL value gives a null pointer and reads as a null QString.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
    if (!text) return QString();
    return QString::fromUtf8(text, sqlite3_column_bytes(stmt, i));
}

static QByteArray columnBlob(sqlite3_stmt* stmt, int i) {
    // A zero-length blob also comes back as a null pointer, so an empty blob and NULL both read as
    // an empty QByteArray.
    const void* data = sqlite3_column_blob(stmt, i);
    if (!data) return QByteArray();
    return QByteArray(static_cast<const char*>(data), sqlite3_column_bytes(stmt, i));
}

QString Sqlite3Cursor::getText(const char* col) const {
    const int i = indexOf(col);
    return readable(i) ? columnText(m_state->stmt->get(), i) : QString();
}

QString Sqlite3Cursor::getText(const QString& col) const {
    const int i = indexOf(col);
    return readable(i) ? columnText(m_state->stmt->get(), i) : QString();
}

QByteArray Sqlite3Cursor::getBlob(const char* col) const {
    const int i = indexOf(col);
    return readable(i) ? columnBlob(m_state->stmt->get(), i) : QByteArray();
}

QByteArray Sqlite3Cursor::getBlob(const QString& col) const {
    const int i = indexOf(col);
    return readable(i) ? columnBlob(m_state->stmt->get(), i) : QByteArray();
}

int Sqlite3Cursor::getInt(int index) const {
    return readable(index) ? sqlite3_column_int(m_state->stmt->get(), index) : 0;
}

double Sqlite3Cursor::getDouble(int index) const {
    return readable(index) ? sqlite3_column_double(m_state->stmt->get(), index) : 0.0;
}

QString Sqlite3Cursor::getText(int index) const {
    return readable(index) ? columnText(m_state->stmt->get(), index) : QString();
}

QString Sqlite3Cursor::getRepeatedText(int index, QHash<QByteArray, QString>& seen) const {
    if (!readable(index)) return QString();
    sqlite3_stmt* stmt = m_state->stmt->get();
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
    if (!text) return QString();
    const int size = sqlite3_column_bytes(stmt, index);
    // The lookup wraps the column bytes without copying them. Only on a miss is a deep copy stored
    // as the key, because the column buffer is only valid until the next step. A name repeated on
    // 1000 rows is decoded once; the other 999 calls return the stored QString.
    const auto it = seen.constFind(QByteArray::fromRawData(text, size));
    if (it != seen.constEnd()) return it.value();
    const QString made = QString::fromUtf8(text, size);
    seen.insert(QByteArray(text, size), made);
    return made;
}

QByteArray Sqlite3Cursor::getBlob(int index) const {
    return readable(index) ? columnBlob(m_state->stmt->get(), index) : QByteArray();
}

int Sqlite3Cursor::columnType(int index) const {
    return readable(index) ? sqlite3_column_type(m_state->stmt->get(), index) : SQLITE_NULL;
}

bool Sqlite3Cursor::isPlainAsciiText(int index) const {
    // A cursor with nothing to read counts as plain. A NULL value gives 0 bytes, so the loop does
    // not run and the result is true.
    if (!readable(index)) return true;
    sqlite3_stmt* stmt = m_state->stmt->get();
    const unsigned char* text = sqlite3_column_text(stmt, index);
    const int n = sqlite3_column_bytes(stmt, index);
    for (int i = 0; i < n; ++i) {
        if (text[i] == 0 || text[i] >= 0x80) return false;
    }
    return true;
}

const int* Sqlite3Cursor::columnIndexes(const char* const* names, int count) const {
    if (m_state) return m_state->stmt->columnIndexes(names, count);
    // Without a statement every getter reads 0 or empty, whatever the index.
    static thread_local std::vector<int> none;
    if (int(none.size()) < count) none.assign(size_t(count), -1);
    return none.data();
}

int Sqlite3Cursor::columnCount() const {
    return m_state ? sqlite3_column_count(m_state->stmt->get()) : 0;
}

QString Sqlite3Cursor::columnName(int index) const {
    // The range check uses columnCount(), which is 0 without a statement.
    if (!m_state || index < 0 || index >= columnCount()) return QString();
    return QString::fromUtf8(sqlite3_column_name(m_state->stmt->get(), index));
}
