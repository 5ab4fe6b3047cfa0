#pragma once
// One connection to an SQLite database file.
#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <stdexcept>

#include "sqlite/Sqlite3Sql.h"
#include "sqlite/Sqlite3Stmt.h"

struct sqlite3;

// Error of the SQLite access classes; what() is UTF-8.
class Sqlite3Error : public std::runtime_error {
public:
    Sqlite3Error(int code, const QString& text);
    int code() const { return m_code; }

private:
    int m_code;
};

// The text of a failure with SQLite's result code: g_diskFullText() when the disk is full
// (SQLITE_FULL, or an I/O error whose system errno says so), else text.
QString sqliteErrorText(int code, int systemErrno, const QString& text);

// One column as the table describes it.
struct _SqliteCol {
    QString name;
    QString type;
    bool notNull = false;
    QString defaultValue;
    bool primaryKey = false;
    int cid = 0;
};

class Sqlite3DB {
public:
    // Open flags as SQLite defines them.
    enum { ReadWrite = 2, ReadWriteCreate = 6 };

    Sqlite3DB();
    virtual ~Sqlite3DB();
    Sqlite3DB(const Sqlite3DB&) = delete;
    Sqlite3DB& operator=(const Sqlite3DB&) = delete;

    // The raw connection; null exactly while closed.
    sqlite3* handle() const { return m_db; }
    // The file of the open connection (empty while closed).
    const QString& path() const { return m_path; }

    // Opens `path` with SQLite's open flags. On a connection already open on the
    // same file it does nothing; open on another file, it closes that one first.
    void openThrow(const QString& path, int flags);
    // Opens `path` only to read it, as an immutable file: SQLite neither writes nor creates
    // anything beside it (no journal, "-wal" or "-shm" file), whatever its journal mode, so a
    // file of a folder the program does not own, or may not write, stays as it is. Nothing may
    // change the file while the connection is open. Same rules as openThrow otherwise.
    void openReadOnlyThrow(const QString& path);
    // The URI under which another connection reads, only to read, the file this one has open, as
    // this one sees it: immutable where this one only reads, else with the locks that keep a
    // writer out while either reads. Empty while closed or for a store in no file.
    QByteArray sameFileReadUri() const;
    // Opens `other`'s file under its sameFileReadUri(). The connection is for one thread at a
    // time (SQLite's own locking of it is left out).
    void openSameFileThrow(const Sqlite3DB& other);
    // Closes the connection; the file may then be moved or deleted. Reopening is allowed.
    void close();

    void beginTran();
    void commitTran();
    void rollbackTran();
    // True between beginTran() and the end of that transaction.
    bool inTransaction() const;

    // Runs one or more statements; 0 on success, else SQLite's code with its message in `error`.
    int exec(const QString& sql, QString& error);

    Sqlite3Cursor queryThrow(const Sqlite3Sql& sql);
    // Runs one statement of any kind to its end.
    void executeThrow(const Sqlite3Sql& sql);

    long long lastInsertId() const;

    // The columns of a table, in table order; empty when there is no such table.
    QList<_SqliteCol> tbCols(const QString& table);

    // `name` as an SQL identifier in double quotes, inner quotes doubled.
    static QString quoteIdentifier(const QString& name);

private:
    // Opens the file path under the name SQLite is given (the path itself, or a URI for it).
    void openNameThrow(const QString& path, const QByteArray& name, int flags);

    // `keep`: the statement is kept for re-use even without "?" marks.
    std::shared_ptr<Sqlite3Stmt> prepareThrow(const Sqlite3Sql& sql, bool keep = false);
    void executeThrow(const Sqlite3Sql& sql, bool keep);
    void requireOpenThrow(const char* where) const;
    [[noreturn]] void throwError(int rc, const QString& context) const;

    sqlite3* m_db = nullptr;
    QString m_path;
    // Prepared statements with "?" marks, by text, for re-use.
    QHash<QString, std::shared_ptr<Sqlite3Stmt>> m_stmtCache;
};
