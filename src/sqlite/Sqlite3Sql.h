#pragma once
// An SQL text with the values for its "?" marks, and a row of named values
// that turns into an insert statement.
#include <QByteArray>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QVector>

struct sqlite3_stmt;

class Sqlite3Sql {
public:
    explicit Sqlite3Sql(const char* sql);
    explicit Sqlite3Sql(const QString& sql);

    // Values for the "?" marks, in the order of the marks.
    void addTextParam(const QString& value);
    void addIntParam(int value);
    void addInt64Param(qint64 value);
    void addDoubleParam(double value);
    void addBlobParam(const QByteArray& value);
    void addNullParam();

    void appendSql(const QString& sql);

    const QString& sql() const { return m_sql; }
    int paramCount() const { return m_params.size(); }

    // Binds the values to a prepared statement; answers SQLite's result code.
    int bindTo(sqlite3_stmt* stmt) const;

private:
    struct Param {
        enum Kind { Null, Int, Int64, Double, Text, Blob };
        Kind kind = Null;
        qint64 i = 0;
        double d = 0;
        QByteArray bytes;  // UTF-8 text or blob
    };
    QString m_sql;
    QVector<Param> m_params;
};

// Column values by name, kept in the order they were first set.
class Sqlite3Row {
public:
    // The value slot of a column, created empty (NULL) on first use.
    QVariant& operator[](const QString& col);

    bool contains(const QString& col) const;
    int size() const { return m_cols.size(); }

    // "insert into <table>(<columns>) values(?,...)" over the columns set in this row,
    // each value bound by its type: int and bool as integers, 64-bit integers, doubles,
    // text, byte arrays as blobs, an empty QVariant as NULL. Columns named in
    // `leaveOut` are not part of the statement.
    Sqlite3Sql insertSql(const QString& table, const QSet<QString>& leaveOut) const;

private:
    QVector<QPair<QString, QVariant>> m_cols;  // a row has a few dozen columns at most
};
