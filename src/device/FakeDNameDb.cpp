/*
 * Keeps the partial backup's records in one sqlite table through Sqlite3DB. open starts the
 * transaction that insert, update and remove write into; insert commits and restarts it every
 * 10000 rows, and the destructor commits the rest. The prefix column lets items build a two-level
 * listing. Every method but open logs its failures with qWarning and goes on, and every method
 * returns or does nothing before a successful open.
 */
#include "device/FakeDNameDb.h"

#include <QFile>
#include <QtDebug>

// The record times are Unix seconds in an unsigned 32-bit value.
static qint64 toRecordTime(const QDateTime& t) {
    // Casting to quint32 wraps values outside 0..4294967295: a time of -1 second is stored as
    // 4294967295.
    return qint64(quint32(t.toSecsSinceEpoch()));
}

static QDateTime fromRecordTime(qint64 v) {
    // The read masks the stored value the same way, so whatever toRecordTime wrote comes back
    // unchanged.
    return QDateTime::fromSecsSinceEpoch(qint64(quint32(v)));
}

FakeDNameDb::~FakeDNameDb() {
    // A database that never opened has nothing to commit.
    if (!handle()) return;
    try {
        // The commit's exception is caught here because a destructor must not throw.
        if (inTransaction()) commitTran();
    } catch (const std::exception& e) {
        qWarning("FakeDNameDb: the last records were not saved: %s", e.what());
    }
}

QString FakeDNameDb::prefixOf(const QString& f) {
    // Shorter names get the empty prefix, so they sit at the top level of the listing beside the
    // prefix folders.
    return f.size() >= 32 ? f.left(2) : QString();
}

bool FakeDNameDb::open(const QString& path, QString* err) {
    // A second call keeps the open database and its running transaction.
    if (handle()) return true;
    try {
        // Only a new file gets the table; an existing one is opened as it stands.
        if (QFile::exists(path)) {
            openThrow(path, ReadWrite);
        } else {
            openThrow(path, ReadWriteCreate);
            executeThrow(
                Sqlite3Sql("create table dname(f VARCHAR PRIMARY KEY, p VARCHAR, d VARCHAR, size INTEGER, "
                           "lastm INTEGER, "
                           "incl INTEGER)"));
            // The index on p serves the prefix queries in items.
            executeThrow(Sqlite3Sql("create index idx_dname on dname(p)"));
        }
        // Without this transaction, sqlite would commit each statement on its own.
        beginTran();
    } catch (const std::exception& e) {
        if (err) *err = QString::fromUtf8(e.what());
        return false;
    }
    return true;
}

void FakeDNameDb::insert(const QString& f, const QString& d, bool incl, const QDateTime& lastm) {
    if (!handle()) return;
    try {
        // Because f is the primary key, inserting the same name again replaces the earlier record,
        // and its size goes back to 0.
        Sqlite3Sql sql("replace into dname(f,p,d,size,lastm,incl) values(?,?,?,?,?,?)");
        sql.addTextParam(f);
        sql.addTextParam(prefixOf(f));
        sql.addTextParam(d);
        sql.addInt64Param(0);
        sql.addInt64Param(toRecordTime(lastm));
        sql.addIntParam(incl ? 1 : 0);
        executeThrow(sql);
        ++insertCount;
        // With 25000 inserts, commits follow the 10000th and the 20000th insert; the last 5000
        // wait for the destructor.
        if (insertCount % 10000 == 0) {
            commitTran();
            beginTran();
        }
    } catch (const std::exception& e) {
        qWarning("FakeDNameDb::insert: %s", e.what());
    }
}

void FakeDNameDb::update(const QString& f, const QDateTime& lastm, qint64 size) {
    if (!handle()) return;
    try {
        // A name without a record matches no row and changes nothing.
        Sqlite3Sql sql("update dname set size=?, lastm=? where f=?");
        sql.addInt64Param(size);
        sql.addInt64Param(toRecordTime(lastm));
        sql.addTextParam(f);
        executeThrow(sql);
    } catch (const std::exception& e) {
        qWarning("FakeDNameDb::update: %s", e.what());
    }
}

void FakeDNameDb::remove(const QString& f) {
    if (!handle()) return;
    try {
        Sqlite3Sql sql("delete from dname where f=?");
        sql.addTextParam(f);
        executeThrow(sql);
    } catch (const std::exception& e) {
        qWarning("FakeDNameDb::remove: %s", e.what());
    }
}

QString FakeDNameDb::getDName(const QString& f) {
    if (!handle()) return QString();
    try {
        Sqlite3Sql sql("select d from dname where f=?");
        sql.addTextParam(f);
        Sqlite3Cursor c = queryThrow(sql);
        // f is the primary key, so there is at most one row to read.
        if (c.moveNext()) return c.getText("d");
    } catch (const std::exception& e) {
        qWarning("FakeDNameDb::getDName: %s", e.what());
    }
    return QString();
}

QList<Backup2ToolHook::DirItem> FakeDNameDb::items(const QString& p) {
    QList<Backup2ToolHook::DirItem> out;
    if (!handle()) return out;
    try {
        if (p.isEmpty()) {
            // Each prefix becomes one folder, dated by the newest record that carries it.
            Sqlite3Cursor c = queryThrow(Sqlite3Sql("select p, max(lastm) as lastm from dname group by p"));
            while (c.moveNext()) {
                const QString prefix = c.getText("p");
                // The empty prefix makes no folder; its files are listed by the query below.
                if (prefix.isEmpty()) continue;
                Backup2ToolHook::DirItem item;
                item.name = prefix;
                item.type = 2;
                item.size = 0;
                item.lastModified = fromRecordTime(c.getInt64("lastm"));
                out.append(item);
            }
        }
        // This query also runs for the empty prefix, so the top level lists the short-named files
        // after the folders.
        Sqlite3Sql sql("select * from dname where p=?");
        sql.addTextParam(p);
        Sqlite3Cursor c = queryThrow(sql);
        while (c.moveNext()) {
            Backup2ToolHook::DirItem item;
            item.name = c.getText("f");
            item.type = 1;
            item.size = c.getInt64("size");
            item.lastModified = fromRecordTime(c.getInt64("lastm"));
            out.append(item);
        }
    } catch (const std::exception& e) {
        // Items gathered before the failure are still returned.
        qWarning("FakeDNameDb::items: %s", e.what());
    }
    return out;
}
