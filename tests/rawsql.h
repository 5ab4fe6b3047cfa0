#pragma once
// A look into database files through SQLite's C interface only, independent of
// the program's own access classes.
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include <sqlite3.h>

namespace rawsql {

// The rows a query gives, each column as SQLite's text of it (a null QString for NULL); no rows,
// with "cannot open" or SQLite's message in *error, when the file cannot be opened or the query
// is refused. A failing step ends the rows.
inline QList<QStringList> rows(const QString& file, const QString& sql, QString* error = nullptr) {
    sqlite3* db = nullptr;
    QList<QStringList> out;
    if (sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        if (error) *error = QStringLiteral("cannot open");
        return out;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            QStringList cols;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
                cols << (t ? QString::fromUtf8(t) : QString());
            }
            out << cols;
        }
    } else if (error) {
        *error = QString::fromUtf8(sqlite3_errmsg(db));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// Rows joined by ';', columns by '|', NULL as "NULL"; "error: ..." when the query fails.
inline QString query(const QString& file, const QString& sql) {
    QString error;
    const QList<QStringList> all = rows(file, sql, &error);
    if (!error.isEmpty()) return QStringLiteral("error: ") + error;
    QStringList joined;
    for (const QStringList& cols : all) {
        QStringList texts;
        for (const QString& c : cols) texts << (c.isNull() ? QStringLiteral("NULL") : c);
        joined << texts.join('|');
    }
    return joined.join(';');
}

// The rows of table that match where, ordered by Z_PK, with every column as SQLite quotes it
// (blobs in hexadecimal, reals exactly): equal texts mean the rows are byte for byte the same.
inline QString exactRows(const QString& file, const QString& table, const QString& where) {
    const QString columns = query(
        file, QStringLiteral(
                  "select group_concat('quote(\"'||name||'\")', '||''|''||') from pragma_table_info('%1')")
                  .arg(table));
    if (columns.isEmpty() || columns.startsWith(QStringLiteral("error:")) ||
        columns == QStringLiteral("NULL"))
        return QStringLiteral("error: no table ") + table;
    return query(file, QStringLiteral("select %1 from %2 where %3 order by Z_PK").arg(columns, table, where));
}

// Everything a store keeps of the chats WhatsApp marked as removed: the chats, their messages,
// media items, receipt and word rows, exactly (see exactRows).
inline QString removedChatRows(const QString& file) {
    const QString chats = QStringLiteral("select Z_PK from ZWACHATSESSION where ZREMOVED=1");
    const QString messages =
        QStringLiteral("select Z_PK from ZWAMESSAGE where ZCHATSESSION in (%1)").arg(chats);
    QStringList out;
    out << QStringLiteral("chats: ") +
               exactRows(file, QStringLiteral("ZWACHATSESSION"), QStringLiteral("ZREMOVED=1"))
        << QStringLiteral("messages: ") +
               exactRows(file, QStringLiteral("ZWAMESSAGE"), QStringLiteral("Z_PK in (%1)").arg(messages))
        << QStringLiteral("media: ") + exactRows(file, QStringLiteral("ZWAMEDIAITEM"),
                                                 QStringLiteral("ZMESSAGE in (%1)").arg(messages))
        << QStringLiteral("receipts: ") + exactRows(file, QStringLiteral("ZWAMESSAGEINFO"),
                                                    QStringLiteral("ZMESSAGE in (%1)").arg(messages))
        << QStringLiteral("words: ") + exactRows(file, QStringLiteral("ZWAMESSAGEWORD"),
                                                 QStringLiteral("ZMESSAGE in (%1)").arg(messages));
    return out.join(QLatin1Char('\n'));
}

// Runs statements on a file, creating it when missing; true on success.
inline bool exec(const QString& file, const QString& sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(QFile::encodeName(file).constData(), &db,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    ok = ok && sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

}  // namespace rawsql
