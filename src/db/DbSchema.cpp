/*
 * Caches a SQLite database's catalogue: each table's name, creation SQL and columns, plus the SQL
 * of each index. Every entry is keyed by its lower-cased name, so all lookups ignore case.
 * loadDbThrow rebuilds the whole cache from sqlite_master and stamps it with a fresh number from
 * one process-wide counter. addColumnThrow consults the cache before altering a table.
 */
#include "db/DbSchema.h"

#include <QSet>

#include <atomic>
#include <stdexcept>

DbSchemaTable::DbSchemaTable() = default;

DbSchemaTable::DbSchemaTable(const QString& name, const QString& sql, const QHash<QString, _SqliteCol>& cols)
    : m_name(name), m_sql(sql), m_cols(cols) {}

DbSchemaTable::DbSchemaTable(const DbSchemaTable& other) = default;

DbSchemaTable& DbSchemaTable::operator=(const DbSchemaTable& other) = default;

bool DbSchemaTable::containsCol(const QString& name) const {
    // Columns are stored under lower-cased names, so "MsgId" and "msgid" find the same column.
    return m_cols.contains(name.toLower());
}

_SqliteCol DbSchemaTable::col(const QString& name) const {
    // A missing column gives a default-constructed _SqliteCol.
    return m_cols.value(name.toLower());
}

QList<_SqliteCol> DbSchemaTable::cols() const {
    return m_cols.values();
}

namespace {
quint64 nextGeneration() {
    // The counter is atomic, so concurrent calls never get the same number. The first number given
    // out is 1.
    static std::atomic<quint64> last{0};
    return ++last;
}
}  // namespace

DbSchema::DbSchema() : m_generation(nextGeneration()) {}

void DbSchema::loadDbThrow(Sqlite3DB& db, const QStringList& columnTables) {
    // A new generation before anything changes: nothing derived from the earlier cache holds
    // for this one, loaded whole or, after an error, in part.
    m_generation = nextGeneration();
    m_tables.clear();
    m_indexes.clear();
    QSet<QString> wanted;
    for (const QString& t : columnTables) wanted.insert(t.toLower());
    // Read the whole catalogue first: the column queries run on the same connection.
    struct Entry {
        QString type, name, tblName, sql;
    };
    QList<Entry> entries;
    // If this query throws, the cache stays empty under its new generation.
    Sqlite3Cursor cursor = db.queryThrow(Sqlite3Sql("select * from sqlite_master"));
    while (cursor.moveNext()) {
        entries.append({cursor.getText("type"), cursor.getText("name"), cursor.getText("tbl_name"),
                        cursor.getText("sql")});
    }
    for (const Entry& e : entries) {
        if (e.type.compare(QLatin1String("table"), Qt::CaseInsensitive) == 0) {
            QHash<QString, _SqliteCol> cols;
            // An empty columnTables asks for the columns of every table. A table left out is still
            // recorded, with no columns, so containsTable finds it but containsCol does not.
            if (wanted.isEmpty() || wanted.contains(e.tblName.toLower())) {
                try {
                    for (const _SqliteCol& c : db.tbCols(e.tblName)) cols.insert(c.name.toLower(), c);
                } catch (const std::exception&) {
                    // Not a table this program can read: it is left alone.
                    cols.clear();
                }
            }
            m_tables.insert(e.tblName.toLower(), DbSchemaTable(e.tblName, e.sql, cols));
        } else if (e.type.compare(QLatin1String("index"), Qt::CaseInsensitive) == 0) {
            m_indexes.insert(e.name.toLower(), e.sql);
        }
    }
}

bool DbSchema::containsTable(const QString& name) const {
    return m_tables.contains(name.toLower());
}

DbSchemaTable DbSchema::table(const QString& name) const {
    return m_tables.value(name.toLower());
}

bool DbSchema::containsCol(const QString& table, const QString& col) const {
    auto it = m_tables.constFind(table.toLower());
    return it != m_tables.constEnd() && it.value().containsCol(col);
}

QString DbSchema::indexSql(const QString& name) const {
    return m_indexes.value(name.toLower());
}

QList<DbSchemaTable> DbSchema::tables() const {
    return m_tables.values();
}

void DbSchema::addColumnThrow(Sqlite3DB& db, const QString& table, const QString& col, const QString& type) {
    // type goes into the statement as given and unquoted, while the table and column names are
    // quoted.
    const QString sql = QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
                            .arg(Sqlite3DB::quoteIdentifier(table), Sqlite3DB::quoteIdentifier(col), type);
    if (!containsTable(table)) {
        throw std::runtime_error(QStringLiteral("error:no table, %1").arg(sql).toUtf8().toStdString());
    }
    // Returns without altering when the cache already lists the column. The cache is not updated
    // after a successful ALTER, so containsCol answers false for the new column until loadDbThrow
    // runs again.
    if (this->table(table).containsCol(col)) return;
    QString error;
    if (db.exec(sql, error) != 0) {
        throw std::runtime_error(QStringLiteral("error:%1, %2").arg(error, sql).toUtf8().toStdString());
    }
}
