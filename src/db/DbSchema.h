#pragma once
// Cache of the tables, columns and indexes of one open database. Every lookup
// ignores letter case.
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include "sqlite/Sqlite3DB.h"

class DbSchemaTable {
public:
    DbSchemaTable();
    DbSchemaTable(const QString& name, const QString& sql, const QHash<QString, _SqliteCol>& cols);
    DbSchemaTable(const DbSchemaTable& other);
    DbSchemaTable& operator=(const DbSchemaTable& other);

    const QString& name() const { return m_name; }
    const QString& sql() const { return m_sql; }

    bool containsCol(const QString& name) const;
    // The column's description, or a default one when the table has no such column.
    _SqliteCol col(const QString& name) const;
    QList<_SqliteCol> cols() const;

private:
    QString m_name;
    QString m_sql;
    QHash<QString, _SqliteCol> m_cols;  // by lower-case name
};

class DbSchema {
public:
    DbSchema();

    // Reads sqlite_master of the connection into the cache. The columns are read only of
    // the tables named in columnTables (every table when it is empty); a table whose
    // columns cannot be read (a virtual table of a module SQLite does not know) is cached
    // without columns. Only a catalogue that cannot be read is an error.
    void loadDbThrow(Sqlite3DB& db, const QStringList& columnTables = QStringList());

    bool containsTable(const QString& name) const;
    // A copy of the cached table, or an empty one.
    DbSchemaTable table(const QString& name) const;
    bool containsCol(const QString& table, const QString& col) const;
    // The create statement of a cached index, or an empty string.
    QString indexSql(const QString& name) const;
    QList<DbSchemaTable> tables() const;
    // Changes with every load: what was derived from a cache holds for every cache of the same
    // generation.
    quint64 generation() const { return m_generation; }

    // "ALTER TABLE <table> ADD COLUMN <col> <type>" when the cached table lacks the column.
    // The cache is not updated.
    void addColumnThrow(Sqlite3DB& db, const QString& table, const QString& col, const QString& type);

private:
    QHash<QString, DbSchemaTable> m_tables;  // by lower-case name
    QHash<QString, QString> m_indexes;       // lower-case name -> create statement
    quint64 m_generation;
};
