#pragma once
// A prepared statement and the cursor that walks its result rows.
#include <QByteArray>
#include <QHash>
#include <QString>

#include <memory>
#include <vector>

struct sqlite3_stmt;

// Owner of one prepared statement; finalizes it when destroyed.
class Sqlite3Stmt {
public:
    explicit Sqlite3Stmt(sqlite3_stmt* stmt);
    ~Sqlite3Stmt();
    Sqlite3Stmt(const Sqlite3Stmt&) = delete;
    Sqlite3Stmt& operator=(const Sqlite3Stmt&) = delete;

    sqlite3_stmt* get() const { return m_stmt; }

    // Index of a result column by its name (UTF-8): exact match first, then ignoring
    // ASCII case; -1 when the result has no such column.
    int columnIndex(const char* name, int len) const;
    // columnIndex() of each of `count` names, looked up once per statement and names
    // array: `names` must be an array that lives as long as the program (a static table).
    const int* columnIndexes(const char* const* names, int count) const;

    // Back to the start with no values bound, so the statement can run again.
    void reset();

private:
    sqlite3_stmt* m_stmt;
    mutable QHash<QByteArray, int> m_names;
    mutable bool m_namesLoaded = false;
    struct Layout {
        const char* const* names;
        std::vector<int> indexes;
    };
    mutable std::vector<Layout> m_layouts;  // one or two per statement
};

// Walks the rows of a query. Copies share one statement and one position.
// Getters take the column name as the result names it; NULL, and a column that
// the result does not have, read as 0 or empty.
class Sqlite3Cursor {
public:
    // Shared position of a cursor and its copies. When the last copy goes, the
    // statement is reset, so that it holds no read lock and can be run again.
    struct State {
        explicit State(std::shared_ptr<Sqlite3Stmt> s) : stmt(std::move(s)) {}
        ~State();
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        std::shared_ptr<Sqlite3Stmt> stmt;
        bool onRow = false;
        bool done = false;
    };

    Sqlite3Cursor();
    explicit Sqlite3Cursor(std::shared_ptr<State> state);

    // Steps to the next row; the first call reaches the first row. Throws Sqlite3Error.
    bool moveNext();

    int getInt(const char* col) const;
    int getInt(const QString& col) const;
    qint64 getInt64(const char* col) const;
    qint64 getInt64(const QString& col) const;
    qint64 getInt64(int index) const;
    // Getters by column index, e.g. from columnIndexes(); -1 reads as 0 or empty.
    int getInt(int index) const;
    double getDouble(int index) const;
    QString getText(int index) const;
    // getText() of a column whose values repeat from row to row (addresses, names): a text
    // with the bytes of one in `seen` is shared with it instead of made again, and a new one
    // is added to `seen`.
    QString getRepeatedText(int index, QHash<QByteArray, QString>& seen) const;
    QByteArray getBlob(int index) const;
    // True when the column's value, read as text, is made of ASCII characters other than
    // NUL only (NULL and an empty text too); nothing is copied.
    bool isPlainAsciiText(int index) const;
    // SQLite's storage class of the column's value (SQLITE_INTEGER, ...; SQLITE_NULL without one).
    int columnType(int index) const;
    // Sqlite3Stmt::columnIndexes() of this cursor's statement (all -1 without one).
    const int* columnIndexes(const char* const* names, int count) const;
    double getDouble(const char* col) const;
    double getDouble(const QString& col) const;
    QString getText(const char* col) const;
    QString getText(const QString& col) const;
    QByteArray getBlob(const char* col) const;
    QByteArray getBlob(const QString& col) const;

    int columnCount() const;
    QString columnName(int index) const;

private:
    int indexOf(const char* col) const;
    int indexOf(const QString& col) const;
    bool readable(int index) const;
    std::shared_ptr<State> m_state;
};
