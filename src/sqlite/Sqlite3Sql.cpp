/*
 * Sqlite3Sql carries statement text with an ordered list of typed values for its "?" marks; bindTo
 * binds them to positions 1..n of a prepared statement and stops at the first failure.
 * Sqlite3DB::prepareThrow checks the value count against the statement's marks before calling
 * bindTo. Sqlite3Row keeps column and value pairs in the order they were first named, and
 * insertSql turns them into an insert with quoted names and one "?" per column, choosing each
 * value's kind of binding from its QVariant type.
 */
#include "sqlite/Sqlite3Sql.h"

#include <sqlite3.h>

#include "sqlite/Sqlite3DB.h"

Sqlite3Sql::Sqlite3Sql(const char* sql) : m_sql(QString::fromUtf8(sql)) {}

Sqlite3Sql::Sqlite3Sql(const QString& sql) : m_sql(sql) {}

void Sqlite3Sql::addTextParam(const QString& value) {
    Param p;
    p.kind = Param::Text;
    // Stored as UTF-8 bytes, so bindTo can pass the byte length rather than the character count.
    p.bytes = value.toUtf8();
    m_params.append(p);
}

void Sqlite3Sql::addIntParam(int value) {
    Param p;
    p.kind = Param::Int;
    // Int and Int64 share the field i; the Int kind is narrowed back to int when bound.
    p.i = value;
    m_params.append(p);
}

void Sqlite3Sql::addInt64Param(qint64 value) {
    Param p;
    p.kind = Param::Int64;
    p.i = value;
    m_params.append(p);
}

void Sqlite3Sql::addDoubleParam(double value) {
    Param p;
    p.kind = Param::Double;
    p.d = value;
    m_params.append(p);
}

void Sqlite3Sql::addBlobParam(const QByteArray& value) {
    Param p;
    p.kind = Param::Blob;
    p.bytes = value;
    m_params.append(p);
}

void Sqlite3Sql::addNullParam() {
    m_params.append(Param());
}

void Sqlite3Sql::appendSql(const QString& sql) {
    // Only the text grows; values must still be added in the order their marks appear in the final
    // text.
    m_sql += sql;
}

int Sqlite3Sql::bindTo(sqlite3_stmt* stmt) const {
    // A static, non-null pointer for zero-length text; SQLITE_TRANSIENT makes SQLite copy the
    // value either way.
    static const char kEmpty[] = "";
    for (int n = 0; n < m_params.size(); ++n) {
        const Param& p = m_params.at(n);
        // SQLite numbers parameters from 1, so the first value goes to position 1.
        const int pos = n + 1;
        int rc = SQLITE_OK;
        switch (p.kind) {
            case Param::Null:
                rc = sqlite3_bind_null(stmt, pos);
                break;
            case Param::Int:
                rc = sqlite3_bind_int(stmt, pos, int(p.i));
                break;
            case Param::Int64:
                rc = sqlite3_bind_int64(stmt, pos, p.i);
                break;
            case Param::Double:
                rc = sqlite3_bind_double(stmt, pos, p.d);
                break;
            case Param::Text:
                // An empty text is bound as '' and never as NULL.
                rc = sqlite3_bind_text(stmt, pos, p.bytes.isEmpty() ? kEmpty : p.bytes.constData(),
                                       p.bytes.size(), SQLITE_TRANSIENT);
                break;
            case Param::Blob:
                // An empty blob is bound as a zero-length blob, so the column gets a blob of
                // length 0 rather than NULL.
                rc = p.bytes.isEmpty() ? sqlite3_bind_zeroblob(stmt, pos, 0)
                                       : sqlite3_bind_blob(stmt, pos, p.bytes.constData(), p.bytes.size(),
                                                           SQLITE_TRANSIENT);
                break;
        }
        // Positions before the failed one stay bound; prepareThrow resets the statement before
        // throwing.
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

// ---------------------------------------------------------------------------

QVariant& Sqlite3Row::operator[](const QString& col) {
    for (auto& c : m_cols) {
        if (c.first == col) return c.second;
    }
    // Naming a missing column appends it with an invalid QVariant, which insertSql binds as NULL.
    m_cols.append(qMakePair(col, QVariant()));
    return m_cols.last().second;
}

bool Sqlite3Row::contains(const QString& col) const {
    for (const auto& c : m_cols) {
        if (c.first == col) return true;
    }
    return false;
}

Sqlite3Sql Sqlite3Row::insertSql(const QString& table, const QSet<QString>& leaveOut) const {
    QString text = QStringLiteral("insert into ");
    text.reserve(32 + table.size() + m_cols.size() * 24);
    text += Sqlite3DB::quoteIdentifier(table);
    text += QLatin1Char('(');
    QVector<const QVariant*> values;
    values.reserve(m_cols.size());
    for (const auto& col : m_cols) {
        // The emptiness test avoids a hash lookup for each column when nothing is left out.
        if (!leaveOut.isEmpty() && leaveOut.contains(col.first)) continue;
        // A comma goes before every name but the first; the count of values kept so far tells
        // which is first.
        if (!values.isEmpty()) text += QLatin1Char(',');
        text += Sqlite3DB::quoteIdentifier(col.first);
        values.append(&col.second);
    }
    text += QLatin1String(") values(");
    // Three columns kept give "?,?,?".
    for (int i = 0; i < values.size(); ++i) text += i ? QLatin1String(",?") : QLatin1String("?");
    text += QLatin1Char(')');
    Sqlite3Sql sql(text);
    for (const QVariant* v : values) {
        if (!v->isValid() || v->isNull()) {
            // A null QString is still text: only an empty QVariant stands for NULL.
            if (v->userType() == QMetaType::QString) {
                sql.addTextParam(QString());
            } else if (v->userType() == QMetaType::QByteArray) {
                sql.addBlobParam(QByteArray());
            } else {
                // An invalid QVariant and null values of any other type bind as SQL NULL.
                sql.addNullParam();
            }
            continue;
        }
        switch (v->userType()) {
            // Booleans and the small integer types fit in an int.
            case QMetaType::Int:
            case QMetaType::Short:
            case QMetaType::UShort:
            case QMetaType::Char:
            case QMetaType::SChar:
            case QMetaType::UChar:
            case QMetaType::Bool:
                sql.addIntParam(v->toInt());
                break;
            // Unsigned int and the wider types go through 64 bits: 4000000000 does not fit in an
            // int.
            case QMetaType::UInt:
            case QMetaType::Long:
            case QMetaType::ULong:
            case QMetaType::LongLong:
            case QMetaType::ULongLong:
                sql.addInt64Param(v->toLongLong());
                break;
            // A float is widened to double before it is bound.
            case QMetaType::Double:
            case QMetaType::Float:
                sql.addDoubleParam(v->toDouble());
                break;
            case QMetaType::QByteArray:
                sql.addBlobParam(v->toByteArray());
                break;
            default:
                // Any other type is bound as its QVariant text form.
                sql.addTextParam(v->toString());
                break;
        }
    }
    return sql;
}
