// Store benchmark: generates a store with the fixture generator, reads it
// through the program's store reader and page cache, copies part of it into a
// new local database, and prints each figure
// beside the floor that plain SQLite reaches on the same rows in the same run.
//
//   bench_store [--messages N] [--chats N] [--copy N] [--dir FOLDER] [--only-copy]
//
// Defaults: 1,000,000 messages in 2,000 chats in a temporary folder, of which the first
// 100,000 are copied into a new local database. With
// --dir, a store already generated there with the same size is used again. --only-copy
// prints the copy rows alone (after loading the chat list).
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QSharedPointer>
#include <QTemporaryDir>
#include <QTextStream>
#include <QVector>

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>

#include "db/IOSWhatsAppDb.h"
#include "db/StoreFactory.h"
#include "whatsapp/WhatsAppData.h"
#include "whatsapp/WhatsAppPlaces.h"

#include "benchutil.h"

namespace {

// Settings parsed from the command line. Fields not named by a flag keep these defaults. cycles
// sets how many reopened measurements feed the median of the finer cold first page. onlyPage stops
// run after that measurement and skips the largest chat.
struct Options {
    qint64 messages = 1000000;
    int chats = 2000;
    QString dir;
    qint64 copies = 100000;
    bool onlyCopy = false;
    bool onlyPage = false;
    int cycles = 21;
};

// Plain SQLite connection for the floors.
struct RawDb {
    // Owned connection handle, closed by the destructor. Copying is deleted, so exactly one object
    // closes a given handle.
    sqlite3* db = nullptr;
    // Read-only by default. The copy floors pass SQLITE_OPEN_READWRITE because they insert rows. A
    // failed open throws with the path.
    explicit RawDb(const QString& path, int flags = SQLITE_OPEN_READONLY) {
        if (sqlite3_open_v2(path.toUtf8().constData(), &db, flags, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path.toStdString());
    }
    // Runs a statement that returns no rows, such as begin, commit or an update. On failure it
    // throws the SQL text together with SQLite's message.
    void exec(const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db));
    }
    ~RawDb() { sqlite3_close(db); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;
};

// Prepared statement finalized on destruction. A prepare failure throws with SQLite's message and
// the SQL that failed, so a schema mismatch shows which query broke.
struct RawStmt {
    sqlite3_stmt* stmt = nullptr;
    RawStmt(sqlite3* db, const QString& sql) {
        if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db) + " in " +
                                     sql.toStdString());
    }
    ~RawStmt() { sqlite3_finalize(stmt); }
    RawStmt(const RawStmt&) = delete;
    RawStmt& operator=(const RawStmt&) = delete;

    // Steps through every row and reads every column; answers the number of rows.
    qint64 readAll(quint64* sink) {
        // Each value is folded into *sink so the reads have a visible effect and cannot be
        // skipped. Integers and floats are added as numbers; text and blobs add their byte length.
        qint64 rows = 0;
        const int cols = sqlite3_column_count(stmt);
        // The loop stops on the first result other than SQLITE_ROW, which is either the end of the
        // rows or an error. An error is not reported here.
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            ++rows;
            for (int i = 0; i < cols; ++i) {
                switch (sqlite3_column_type(stmt, i)) {
                    case SQLITE_INTEGER:
                        *sink += quint64(sqlite3_column_int64(stmt, i));
                        break;
                    case SQLITE_FLOAT:
                        *sink += quint64(sqlite3_column_double(stmt, i));
                        break;
                    case SQLITE_TEXT:
                    case SQLITE_BLOB:
                        // Fetching the value as a blob before asking its size means
                        // sqlite3_column_bytes counts the stored bytes, with no text conversion
                        // between the two calls.
                        sqlite3_column_blob(stmt, i);
                        *sink += quint64(sqlite3_column_bytes(stmt, i));
                        break;
                    default:
                        break;
                }
            }
        }
        // A reset lets the same statement be stepped again, and its bindings stay in place.
        sqlite3_reset(stmt);
        return rows;
    }
};

// Peak resident memory of this process in MB.
double peakMemoryMB() {
    // On Linux, VmHWM is the high-water mark of resident memory in kB. For example, "VmHWM:
    // 204800 kB" gives 204800 / 1024 = 200.0 MB. The first number after the label is taken.
    QFile f(QStringLiteral("/proc/self/status"));
    if (f.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (line.startsWith("VmHWM:"))
                return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
        }
    }
    // Used when /proc cannot be read or has no VmHWM line. ru_maxrss is divided by 1024 in the
    // same way.
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_maxrss) / 1024.0;
}

QString chatFilter(const QString& col) {
    // The column name is spliced into the text, not bound, so callers pass a column expression.
    // chatFilter("c.ZCONTACTJID") gives "(c.ZCONTACTJID like '%@s.whatsapp.net' or c.ZCONTACTJID
    // like '%@g.us')".
    return QStringLiteral("(%1 like '%@s.whatsapp.net' or %1 like '%@g.us')").arg(col);
}

// The one list of message types used in the median/largest counts, the page floors and the
// full-read floor. Sharing it keeps those floors reading the same set of types.
const char* kListedTypes = "(0,1,2,3,4,5,7,8,11,15)";

// The columns of a table that the store has, of those the program reads: a WhatsApp store
// may lack any optional one (ZBROADCAST, ZSTARRED, ZPARENTMESSAGE, ZMETADATA, ...).
QSet<QString> tableCols(sqlite3* db, const char* table) {
    QSet<QString> cols;
    RawStmt info(db, QStringLiteral("select name from pragma_table_info('%1')").arg(QLatin1String(table)));
    while (sqlite3_step(info.stmt) == SQLITE_ROW)
        cols.insert(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(info.stmt, 0))));
    return cols;
}

// Keeps the wanted order, drops the columns the table lacks and prefixes the alias. If only Z_PK
// and ZTEXT exist, alias "m." gives "m.Z_PK, m.ZTEXT".
QString presentCols(sqlite3* db, const char* table, const QString& alias,
                    std::initializer_list<const char*> wanted) {
    const QSet<QString> have = tableCols(db, table);
    QStringList cols;
    for (const char* c : wanted)
        if (have.contains(QLatin1String(c))) cols << alias + QLatin1String(c);
    return cols.join(QStringLiteral(", "));
}

// Message columns the floors select, limited to those the store has, so one query text works on
// stores with or without the optional columns.
QString messageCols(sqlite3* db, const QString& alias) {
    return presentCols(db, "ZWAMESSAGE", alias,
                       {"ZMESSAGETYPE", "Z_PK",           "Z_OPT",      "ZFLAGS",       "ZGROUPEVENTTYPE",
                        "ZISFROMME",    "ZMESSAGESTATUS", "ZBROADCAST", "ZCHATSESSION", "ZGROUPMEMBER",
                        "ZMEDIAITEM",   "ZMESSAGEDATE",   "ZFROMJID",   "ZPUSHNAME",    "ZSTANZAID",
                        "ZTEXT",        "ZTOJID",         "ZSORT",      "ZSTARRED",     "ZPARENTMESSAGE"});
}

// Media item columns for the full-read floor, filtered the same way as the message columns.
QString mediaCols(sqlite3* db, const QString& alias) {
    return presentCols(
        db, "ZWAMEDIAITEM", alias,
        {"Z_PK",        "Z_OPT",           "ZFILESIZE",       "ZMEDIAORIGIN",   "ZMOVIEDURATION",
         "ZMESSAGE",    "ZASPECTRATIO",    "ZHACCURACY",      "ZLATITUDE",      "ZLONGITUDE",
         "ZAUTHORNAME", "ZCOLLECTIONNAME", "ZMEDIALOCALPATH", "ZMEDIAURL",      "ZTHUMBNAILLOCALPATH",
         "ZTITLE",      "ZVCARDNAME",      "ZVCARDSTRING",    "ZXMPPTHUMBPATH", "ZMETADATA"});
}

void printRow(const char* what, double secs, double floorSecs, const QString& extra = QString()) {
    // The ratio is program time over floor time, printed as 0 when the floor is 0. For example,
    // 0.600 s beside 0.200 s prints 3.0x.
    std::printf("%-44s %9.3f s   floor %8.3f s  (%5.1fx)  %s\n", what, secs, floorSecs,
                floorSecs > 0 ? secs / floorSecs : 0.0, extra.toUtf8().constData());
    // Flushed so each row shows while the later, slower measurements are still running.
    std::fflush(stdout);
}

// A new, empty local database as the backup creates one.
QSharedPointer<IOSWhatsAppDb> newLocalDb(const QString& folder) {
    // The profile picture folder is created before the store is opened on the folder. After the
    // edit the store is closed, so raw connections can open the file it wrote. The floors use the
    // same function, so their schema matches the copy target's.
    QDir().mkpath(QDir(folder).filePath(waplaces::profilePictureFolder()));
    auto db = localFolderStore(QDir(folder), true);
    db->beginEdit();  // creates and upgrades the store
    db->endEdit(true);
    db->close();
    return db;
}

// One plain prepared insert of a message row, the floor of the copy.
void insertFloorRow(sqlite3_stmt* st, const _Message& m) {
    // The UTF-8 arrays outlive the binds. SQLITE_TRANSIENT makes SQLite take its own copy in any
    // case.
    const QByteArray from = m.ZFROMJID.toUtf8(), push = m.ZPUSHNAME.toUtf8(), stanza = m.ZSTANZAID.toUtf8(),
                     text = m.ZTEXT.toUtf8(), to = m.ZTOJID.toUtf8();
    // i walks parameters 1 to 17 in the column order of insertSql: Z_ENT, Z_OPT, ZSORT,
    // ZGROUPEVENTTYPE, ZISFROMME, ZMESSAGESTATUS, ZMESSAGETYPE, ZMESSAGEDATE, five texts, ZFLAGS,
    // ZFILTEREDRECIPIENTCOUNT, ZSTARRED, ZCHATSESSION. Reordering either list puts values in the
    // wrong columns.
    int i = 1;
    sqlite3_bind_int(st, i++, 8);
    sqlite3_bind_int(st, i++, m.Z_OPT);
    sqlite3_bind_int64(st, i++, m.ZSORT);
    sqlite3_bind_int(st, i++, m.ZGROUPEVENTTYPE);
    sqlite3_bind_int(st, i++, m.ZISFROMME ? 1 : 0);
    sqlite3_bind_int(st, i++, 8);
    sqlite3_bind_int(st, i++, m.ZMESSAGETYPE);
    sqlite3_bind_double(st, i++, m.ZMESSAGEDATE);
    // Parameters 9 to 13: ZFROMJID, ZPUSHNAME, ZSTANZAID, ZTEXT and ZTOJID, in that order.
    for (const QByteArray* t : {&from, &push, &stanza, &text, &to})
        sqlite3_bind_text(st, i++, t->constData(), t->size(), SQLITE_TRANSIENT);
    sqlite3_bind_int(st, i++, m.ZFLAGS);
    sqlite3_bind_int(st, i++, 1);
    sqlite3_bind_int(st, i++, m.ZSTARRED);
    // The source chat's key is written as is. A message with no chat gets 0.
    sqlite3_bind_int64(st, i++, m.chat ? m.chat->Z_PK : 0);
    // Any result other than SQLITE_DONE throws. The reset lets the next message reuse the
    // statement.
    if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error("floor insert failed");
    sqlite3_reset(st);
}

// One plain prepared insert of a media row and the link of its message, for the second floor.
void insertFloorMedia(sqlite3_stmt* st, sqlite3_stmt* link, sqlite3* db, const _Message& m) {
    // A message without media adds nothing to the second floor beyond its message row.
    if (!m.media) return;
    const _MediaItem& mi = *m.media;
    // The vCards are joined with the separator into the single ZVCARDSTRING value. Empty quoted
    // data binds an empty blob.
    const QByteArray path = mi.ZMEDIALOCALPATH.toUtf8(), url = mi.ZMEDIAURL.toUtf8(),
                     title = mi.ZTITLE.toUtf8(), author = mi.ZAUTHORNAME.toUtf8(),
                     vname = mi.ZVCARDNAME.toUtf8(),
                     vcards = mi.vCards.join(QStringLiteral("_$!<VCard-Separator>!$_")).toUtf8(),
                     thumb = mi.ZXMPPTHUMBPATH.toUtf8(),
                     quoted = mi.quoted.isEmpty() ? QByteArray() : mi.quoted.data();
    // This must run right after insertFloorRow on the same connection, so the last inserted row is
    // the message just written. copyFigures keeps that order.
    const qint64 msgPk = sqlite3_last_insert_rowid(db);
    int i = 1;
    // Sixteen parameters in the order of the media insert. The seven texts fill 9 to 15 and the
    // quoted data fills 16.
    sqlite3_bind_int(st, i++, 7);
    sqlite3_bind_int(st, i++, mi.Z_OPT);
    sqlite3_bind_int64(st, i++, msgPk);
    sqlite3_bind_int64(st, i++, mi.ZFILESIZE);
    sqlite3_bind_int(st, i++, mi.ZMEDIAORIGIN);
    sqlite3_bind_int(st, i++, mi.ZMOVIEDURATION);
    sqlite3_bind_double(st, i++, mi.ZLATITUDE);
    sqlite3_bind_double(st, i++, mi.ZLONGITUDE);
    for (const QByteArray* t : {&path, &url, &title, &author, &vname, &vcards, &thumb})
        sqlite3_bind_text(st, i++, t->constData(), t->size(), SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, i++, quoted.constData(), quoted.size(), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error("floor media insert failed");
    sqlite3_reset(st);
    // After the media insert, the last row id is the new media row. The link points the message's
    // ZMEDIAITEM at it.
    sqlite3_bind_int64(link, 1, sqlite3_last_insert_rowid(db));
    sqlite3_bind_int64(link, 2, msgPk);
    if (sqlite3_step(link) != SQLITE_DONE) throw std::runtime_error("floor link update failed");
    sqlite3_reset(link);
}

// Copies the first `count` messages (ascending, all chats) into a new local database the way
// the backup does: one edit, findMessage and insertMessage per message. Only the copy is
// timed; the messages are read a page at a time beforehand. The floors insert the same
// messages' rows with one prepared statement in one transaction into other new databases:
// the message rows alone, and the message rows with their media rows.
void copyFigures(const QSharedPointer<AbsWhatsAppDb>& source, WhatsAppData& data, const QString& workDir,
                 qint64 count) {
    // Three new databases: the program copies into copy, while floor and floor2 receive raw
    // inserts. The raw connections open only after newLocalDb has created and closed each file.
    auto target = newLocalDb(workDir + QStringLiteral("/copy"));
    newLocalDb(workDir + QStringLiteral("/floor"));
    newLocalDb(workDir + QStringLiteral("/floor2"));
    RawDb floorDb(benchutil::storeFile(workDir + QStringLiteral("/floor")), SQLITE_OPEN_READWRITE);
    RawDb floor2Db(benchutil::storeFile(workDir + QStringLiteral("/floor2")), SQLITE_OPEN_READWRITE);
    // The same insert text is prepared on both floor connections, so the two floors write
    // identical message rows.
    const QString insertSql = QStringLiteral(
        "insert into ZWAMESSAGE(Z_ENT, Z_OPT, ZSORT, ZGROUPEVENTTYPE, ZISFROMME, "
        "ZMESSAGESTATUS, ZMESSAGETYPE, ZMESSAGEDATE, ZFROMJID, ZPUSHNAME, ZSTANZAID, ZTEXT, "
        "ZTOJID, ZFLAGS, ZFILTEREDRECIPIENTCOUNT, ZSTARRED, ZCHATSESSION) "
        "values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    RawStmt insert(floorDb.db, insertSql);
    RawStmt insert2(floor2Db.db, insertSql);
    RawStmt media2(
        floor2Db.db,
        QStringLiteral("insert into ZWAMEDIAITEM(Z_ENT, Z_OPT, ZMESSAGE, ZFILESIZE, ZMEDIAORIGIN, "
                       "ZMOVIEDURATION, ZLATITUDE, ZLONGITUDE, ZMEDIALOCALPATH, ZMEDIAURL, ZTITLE, "
                       "ZAUTHORNAME, ZVCARDNAME, ZVCARDSTRING, ZXMPPTHUMBPATH, QV_QUOTED_DATA) "
                       "values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
    RawStmt link2(floor2Db.db, QStringLiteral("update ZWAMESSAGE set ZMEDIAITEM=? where Z_PK=?"));
    const int pageSize = 5000;
    qint64 done = 0, inserted = 0;
    QElapsedTimer t;
    qint64 copyNs = 0, floorNs = 0, floor2Ns = 0;

    // Opening the program's edit is added to the copy time. Reading each page from the source
    // happens before any timer restarts, so the reads stay out of all three figures.
    t.start();
    target->beginEdit();
    floorDb.exec("begin");
    copyNs += t.nsecsElapsed();
    floor2Db.exec("begin");
    // Pages start at 1 and hold 5000 messages each. The loop ends when count messages are done or
    // the source answers an empty page.
    for (int page = 1; done < count; ++page) {
        const QList<_Message> msgs = source->messagesThrow(data, nullptr, page, pageSize, true);
        if (msgs.isEmpty()) break;
        // The last page is clamped. For a count of 12000, the pages give 5000, 5000, then
        // min(5000, 12000 - 10000) = 2000.
        const int n = int(qMin<qint64>(msgs.size(), count - done));
        t.start();
        for (int i = 0; i < n; ++i) {
            const _Message& m = msgs.at(i);
            // Only a message that findMessage answers 0 for is inserted and counted in inserted.
            // done counts every message looked at.
            if (target->findMessage(&m) == 0) {
                target->insertMessage(&m, -2);
                ++inserted;
            }
        }
        copyNs += t.nsecsElapsed();
        t.start();
        for (int i = 0; i < n; ++i) insertFloorRow(insert.stmt, msgs.at(i));
        floorNs += t.nsecsElapsed();
        t.start();
        // On floor2 each media insert follows its own message's insert, because insertFloorMedia
        // reads the last inserted row id.
        for (int i = 0; i < n; ++i) {
            insertFloorRow(insert2.stmt, msgs.at(i));
            insertFloorMedia(media2.stmt, link2.stmt, floor2Db.db, msgs.at(i));
        }
        floor2Ns += t.nsecsElapsed();
        done += n;
    }
    // Committing the edit is part of the copy time, and each floor's commit is added to its own
    // floor.
    t.start();
    target->endEdit(true);
    copyNs += t.nsecsElapsed();
    t.start();
    floorDb.exec("commit");
    floorNs += t.nsecsElapsed();
    t.start();
    floor2Db.exec("commit");
    floor2Ns += t.nsecsElapsed();
    target->close();

    // The same copy time is printed twice: first beside message rows alone, then beside message
    // rows with their media rows.
    printRow("copy into a new local database", double(copyNs) / 1e9, double(floorNs) / 1e9,
             QStringLiteral("%1 messages (findMessage + insertMessage in one edit), %2 inserted with their "
                            "chats, media, parents and receipts; floor: message rows; goal <= 3x")
                 .arg(done)
                 .arg(inserted));
    printRow("copy into a new local database", double(copyNs) / 1e9, double(floor2Ns) / 1e9,
             QStringLiteral("floor: message rows with their media rows; goal <= 3x"));
}

// The first opens of a local database as generated: a copy of the store as the generator
// wrote it is opened the way the program opens a local database (upgrade and purge). The
// schema upgrade is timed on its own (the removed chats kept for the moment), then the purge
// of the removed chats on the upgraded store, beside a later open that has nothing to do.
void openFigures(const QString& dir, const QString& workDir) {
    // Without the copy of the store as generated, the open figures are skipped with a note and the
    // rest of run goes on.
    const QString pristine = benchutil::pristinePath(dir);
    if (!QFile::exists(pristine)) {
        std::printf("open figures: no copy of the store as generated (%s); regenerate the store\n",
                    qPrintable(pristine));
        return;
    }
    const QString folder = workDir + QStringLiteral("/open");
    QDir().mkpath(QDir(folder).filePath(waplaces::profilePictureFolder()));
    const QString path = benchutil::storeFile(folder);
    // The old file is removed first because QFile::copy does not overwrite an existing file.
    QFile::remove(path);
    if (!QFile::copy(pristine, path)) throw std::runtime_error("cannot copy the store");
    QList<qint64> removed;
    {
        RawDb copy(path, SQLITE_OPEN_READWRITE);
        // Chats marked removed are recorded and unmarked, so the first open does the upgrade
        // alone. Stores without a ZREMOVED column leave removed empty, and the purge open then has
        // nothing to purge.
        if (tableCols(copy.db, "ZWACHATSESSION").contains(QStringLiteral("ZREMOVED"))) {
            RawStmt keys(copy.db, QStringLiteral("select Z_PK from ZWACHATSESSION where ZREMOVED=1"));
            while (sqlite3_step(keys.stmt) == SQLITE_ROW) removed << sqlite3_column_int64(keys.stmt, 0);
            copy.exec("update ZWACHATSESSION set ZREMOVED=0 where ZREMOVED=1");
        }
    }
    qint64 removedMessages = 0;
    // Each call builds a new store object and times only beginEdit and endEdit(true), which is
    // where the open does its work. The store is closed before the next call.
    const auto openOnce = [&] {
        const QSharedPointer<IOSWhatsAppDb> store = localFolderStore(QDir(folder), true);
        IOSWhatsAppDb& db = *store;
        QElapsedTimer ot;
        ot.start();
        db.beginEdit();
        db.endEdit(true);
        const double secs = benchutil::seconds(ot);
        db.close();
        return secs;
    };
    const double upgrade = openOnce();
    {
        RawDb copy(path, SQLITE_OPEN_READWRITE);
        // The removed marks are restored on the upgraded copy, and each chat's messages are
        // counted for the report. The count covers every message type.
        for (qint64 pk : removed) {
            RawStmt mark(copy.db,
                         QStringLiteral("update ZWACHATSESSION set ZREMOVED=1 where Z_PK=%1").arg(pk));
            sqlite3_step(mark.stmt);
            RawStmt count(copy.db,
                          QStringLiteral("select count(*) from ZWAMESSAGE where ZCHATSESSION=%1").arg(pk));
            if (sqlite3_step(count.stmt) == SQLITE_ROW)
                removedMessages += sqlite3_column_int64(count.stmt, 0);
        }
    }
    // The second open purges the restored chats. The third finds nothing left to do and serves as
    // the floor for both rows.
    const double purge = openOnce();
    const double later = openOnce();
    printRow("first open: schema upgrade", upgrade, later, QStringLiteral("floor: a later open"));
    printRow("open with a removed chat: purge", purge, later,
             QStringLiteral("%1 removed chat(s), %2 messages; goal < 0.050 s")
                 .arg(removed.size())
                 .arg(removedMessages));
    QFile::remove(path);
}

int run(const QString& dir, const QString& workDir, qint64 copyCount, bool onlyCopy, bool onlyPage,
        int cycles) {
    // With --only-copy, only the chat list is loaded and then the copy figures and peak memory are
    // printed. The open, page and full-read figures are skipped.
    if (onlyCopy) {
        const QDir root(dir);
        QSharedPointer<AbsWhatsAppDb> store = localFolderStore(root, false);
        WhatsAppData data(store, 5000);
        store->loadDataThrow(data);
        copyFigures(store, data, workDir, copyCount);
        std::printf("%-44s %9.1f MB  goal < 300 MB\n", "peak memory", peakMemoryMB());
        return 0;
    }
    // Full order: open figures, open, load, first pages, reopened cycles, then the full read and
    // the copy (the last two only without --only-page).
    openFigures(dir, workDir);
    const QString dbPath = benchutil::storeFile(dir);
    const QDir root(dir);
    RawDb raw(dbPath);
    quint64 sink = 0;
    QElapsedTimer t;

    // Loading the chat list, with groups and members.
    QSharedPointer<AbsWhatsAppDb> store = localFolderStore(root, false);
    // Opening on its own, on an open store.
    t.start();
    store->beginEdit();
    store->endEdit(true);
    const double open = benchutil::seconds(t);
    // The floor for an open is one read of the schema catalogue on the raw connection.
    t.start();
    {
        RawStmt catalogue(raw.db, QStringLiteral("select * from sqlite_master"));
        catalogue.readAll(&sink);
    }
    printRow("open (store opened before)", open, benchutil::seconds(t));
    t.start();
    WhatsAppData data(store, 5000);
    store->loadDataThrow(data);
    const double load = benchutil::seconds(t);
    t.start();
    {
        // The load floor reads the same three tables on the raw connection. Only chats are
        // filtered by JID; groups and members are read whole.
        RawStmt chats(raw.db,
                      QStringLiteral("select Z_PK, Z_OPT, ZFLAGS, ZGROUPINFO, ZLASTMESSAGEDATE, ZCONTACTJID, "
                                     "ZPARTNERNAME from ZWACHATSESSION where ") +
                          chatFilter(QStringLiteral("ZCONTACTJID")));
        RawStmt groups(raw.db, QStringLiteral("select Z_PK, Z_OPT, ZSTATE, ZCHATSESSION, ZLASTMESSAGEOWNER, "
                                              "ZCREATIONDATE, ZSUBJECTTIMESTAMP, ZOWNERJID, ZPICTUREID, "
                                              "ZPICTUREPATH, ZSUBJECTOWNERJID from ZWAGROUPINFO"));
        RawStmt members(raw.db, QStringLiteral("select Z_PK, Z_OPT, ZISACTIVE, ZCHATSESSION, ZCONTACTNAME, "
                                               "ZMEMBERJID from ZWAGROUPMEMBER"));
        chats.readAll(&sink);
        groups.readAll(&sink);
        members.readAll(&sink);
    }
    printRow("loadDataThrow", load, benchutil::seconds(t),
             QStringLiteral("%1 chats").arg(data.chatSessions().size()));

    // First page of a median-sized chat and of the largest chat: cold (the first read of the
    // chat right after the load) and warm (best of three on an empty page cache), each beside
    // the floor: the chat's own rows through its index, sorted, in plain SQLite.
    struct Probe {
        const char* name;
        _ChatSession* chat = nullptr;
        qint64 count = 0;
    };
    Probe probes[2] = {{"median"}, {"largest"}};
    {
        // Pairs sort by count first, then by key. For counts 3, 7, 9 and 12, the median is index 4
        // / 2 = 2, a count of 9, and the largest is the last pair.
        QVector<QPair<qint64, qint64>> sizes;  // (count, key)
        RawStmt counts(raw.db,
                       QStringLiteral("select c.Z_PK, count(*) from ZWAMESSAGE m join ZWACHATSESSION c on "
                                      "c.Z_PK=m.ZCHATSESSION and ") +
                           chatFilter(QStringLiteral("c.ZCONTACTJID")) +
                           QStringLiteral(" and m.ZMESSAGETYPE+0 in ") + QLatin1String(kListedTypes) +
                           QStringLiteral(" group by c.Z_PK"));
        while (sqlite3_step(counts.stmt) == SQLITE_ROW)
            sizes.append(
                qMakePair(sqlite3_column_int64(counts.stmt, 1), sqlite3_column_int64(counts.stmt, 0)));
        std::sort(sizes.begin(), sizes.end());
        if (!sizes.isEmpty()) {
            const auto median = sizes.at(sizes.size() / 2);
            const auto largest = sizes.constLast();
            probes[0].chat = data.chat(median.second);
            probes[0].count = median.first;
            // With --only-page the largest chat stays null, and every later loop skips a probe
            // with no chat.
            probes[1].chat = onlyPage ? nullptr : data.chat(largest.second);
            probes[1].count = largest.first;
        }
    }
    // The cache is cleared before each call, so the timed msgAt of index 0 has to fetch the page
    // from the store.
    const auto firstPage = [&](_ChatSession* chat) {
        data.clearCache();
        QElapsedTimer pt;
        pt.start();
        const _Message first = data.msgAt(chat, 0, true);
        sink += quint64(first.Z_PK);
        return benchutil::seconds(pt);
    };
    const QString pageCols = messageCols(raw.db, QStringLiteral("m."));
    // The prepare is inside the timer, as the program's read includes its own query. The unary +
    // in ORDER BY keeps SQLite from using an index for those sort terms, so the sort is done on
    // the chat's rows.
    const auto floorPage = [&](_ChatSession* chat) {
        QElapsedTimer pt;
        pt.start();
        RawStmt page(
            raw.db, QStringLiteral("select ") + pageCols +
                        QStringLiteral(" from ZWAMESSAGE m where m.ZCHATSESSION=? and m.ZMESSAGETYPE+0 in ") +
                        QLatin1String(kListedTypes) +
                        QStringLiteral(" order by +m.ZMESSAGEDATE, +m.ZSORT, m.Z_PK limit 5000"));
        sqlite3_bind_int64(page.stmt, 1, chat->Z_PK);
        page.readAll(&sink);
        return benchutil::seconds(pt);
    };
    // Both cold figures are taken before any warm run, so the first read of each chat is the one
    // measured as cold.
    double cold[2] = {0, 0}, coldFloor[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        if (!probes[i].chat) continue;
        cold[i] = firstPage(probes[i].chat);
        coldFloor[i] = floorPage(probes[i].chat);
    }
    for (int i = 0; i < 2; ++i) {
        if (!probes[i].chat) continue;
        double warm = 0, warmFloor = 0;
        // Run 0 seeds both minima, and the later runs keep the lower times. The program and the
        // floor each get their own best of three.
        for (int run = 0; run < 3; ++run) {
            const double a = firstPage(probes[i].chat);
            const double b = floorPage(probes[i].chat);
            warm = run == 0 ? a : std::min(warm, a);
            warmFloor = run == 0 ? b : std::min(warmFloor, b);
        }
        const QByteArray cold_label =
            QStringLiteral("first page, %1 chat, cold").arg(probes[i].name).toUtf8();
        const QByteArray warm_label =
            QStringLiteral("first page, %1 chat, warm (best of 3)").arg(probes[i].name).toUtf8();
        printRow(cold_label.constData(), cold[i], coldFloor[i],
                 QStringLiteral("%1 messages in it; goal <= 2x").arg(probes[i].count));
        printRow(warm_label.constData(), warm, warmFloor, QStringLiteral("goal <= 2x"));
    }

    // The same cold first page of the median chat, finer: the median of several cycles, each on a
    // store opened anew with its chat list loaded, beside the floor measured the same way (a new
    // plain connection with its schema read, then the chat's rows through its index, sorted).
    if (probes[0].chat) {
        // Each cycle opens the store anew and loads the chat list without timing it, then times
        // only the first page. The loop stops early if the chat is missing after a reopen.
        const qint64 chatKey = probes[0].chat->Z_PK;
        QVector<double> pages, floors;
        for (int c = 0; c < cycles; ++c) {
            QSharedPointer<AbsWhatsAppDb> again = localFolderStore(root, false);
            WhatsAppData fresh(again, 5000);
            again->loadDataThrow(fresh);
            _ChatSession* chat = fresh.chat(chatKey);
            if (!chat) break;
            QElapsedTimer pt;
            pt.start();
            sink += quint64(fresh.msgAt(chat, 0, true).Z_PK);
            pages.append(benchutil::seconds(pt));
            // A new plain connection per cycle has its schema read before the timer starts,
            // matching the program's store, which loaded its chat list first.
            RawDb plain(dbPath);
            {
                RawStmt catalogue(plain.db, QStringLiteral("select * from sqlite_master"));
                catalogue.readAll(&sink);
            }
            pt.start();
            {
                RawStmt page(
                    plain.db,
                    QStringLiteral("select ") + pageCols +
                        QStringLiteral(" from ZWAMESSAGE m where m.ZCHATSESSION=? and m.ZMESSAGETYPE+0 in ") +
                        QLatin1String(kListedTypes) +
                        QStringLiteral(" order by +m.ZMESSAGEDATE, +m.ZSORT, m.Z_PK limit 5000"));
                sqlite3_bind_int64(page.stmt, 1, chatKey);
                page.readAll(&sink);
            }
            floors.append(benchutil::seconds(pt));
        }
        if (!pages.isEmpty()) {
            // The two lists are sorted separately, so the two medians may come from different
            // cycles. With 21 cycles the median is index 10.
            std::sort(pages.begin(), pages.end());
            std::sort(floors.begin(), floors.end());
            const double page = pages.at(pages.size() / 2) * 1000.0;
            const double floorMs = floors.at(floors.size() / 2) * 1000.0;
            std::printf("%-44s %9.2f ms  floor %9.2f ms  (%5.2fx)  median of %d cycles; goal <= 2x\n",
                        "first page, median chat, cold (reopened)", page, floorMs,
                        floorMs > 0 ? page / floorMs : 0.0, int(pages.size()));
            std::fflush(stdout);
        }
    }
    if (onlyPage) return 0;

    // Every message through the page cache, ascending.
    data.clearCache();
    t.start();
    // A null chat means all chats. Every message is read in order through the page cache, and the
    // media, receipts and parents seen are counted for the report.
    const qint64 total = data.msgsCount(nullptr);
    qint64 withMedia = 0, withReceipts = 0, withParent = 0;
    for (qint64 i = 0; i < total; ++i) {
        const _Message m = data.msgAt(nullptr, i, true);
        sink += quint64(m.Z_PK);
        withMedia += m.media ? 1 : 0;
        withReceipts += m.receipts.isEmpty() ? 0 : 1;
        withParent += m.parent ? 1 : 0;
    }
    const double readAll = benchutil::seconds(t);
    const QString allCols = messageCols(raw.db, QStringLiteral("m.")) + QStringLiteral(", ") +
                            mediaCols(raw.db, QStringLiteral("mi."));
    t.start();
    qint64 floorRows = 0;
    const bool receipts = !tableCols(raw.db, "ZWAMESSAGEINFO").isEmpty();
    {
        RawStmt all(raw.db, QStringLiteral("select ") + allCols +
                                (receipts ? QStringLiteral(", i.ZRECEIPTINFO") : QString()) +
                                QStringLiteral(" from ZWAMESSAGE m join ZWACHATSESSION c on "
                                               "c.Z_PK=m.ZCHATSESSION and ") +
                                chatFilter(QStringLiteral("c.ZCONTACTJID")) +
                                QStringLiteral(" and m.ZMESSAGETYPE+0 in ") + QLatin1String(kListedTypes) +
                                QStringLiteral(" left join ZWAMEDIAITEM mi on mi.Z_PK=m.ZMEDIAITEM") +
                                (receipts ? QStringLiteral(" left join ZWAMESSAGEINFO i on i.ZMESSAGE=m.Z_PK")
                                          : QString()) +
                                QStringLiteral(" order by m.ZMESSAGEDATE, m.ZSORT, m.Z_PK"));
        // A left join yields one row per matching info row, so floorRows may differ from total.
        // The report shows both numbers.
        floorRows = all.readAll(&sink);
    }
    const double readFloor = benchutil::seconds(t);
    // The replace turns the goal text into 1.5x, so the printed goal is 1.5x, not 10x.
    printRow("read every message through msgAt", readAll, readFloor,
             QStringLiteral("%1 messages (%2 rows in the floor), %3 msg/s; %4 with media, %5 with receipts, "
                            "%6 with a parent; goal <= 10x")
                 .arg(total)
                 .arg(floorRows)
                 .arg(qint64(total / (readAll > 0 ? readAll : 1)))
                 .arg(withMedia)
                 .arg(withReceipts)
                 .arg(withParent)
                 .replace(QStringLiteral("goal <= 10x"), QStringLiteral("goal <= 1.5x")));

    // The cache filled by the full read is dropped before the copy reads its pages.
    data.clearCache();
    copyFigures(store, data, workDir, copyCount);

    std::printf("%-44s %9.1f MB  goal < 300 MB\n", "peak memory", peakMemoryMB());
    // Printing the checksum gives every value added to sink a visible use.
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Q_INIT_RESOURCE(res);
    Options opt;
    const QStringList args = app.arguments();
    // A flag that takes a value consumes the next argument. An unknown argument, or such a flag
    // with no value or an empty one, prints the usage and exits with 2. For example, "--copy" as
    // the last argument has an empty v and ends in the usage.
    for (int i = 1; i < args.size(); ++i) {
        const QString a = args.at(i);
        const QString v = i + 1 < args.size() ? args.at(i + 1) : QString();
        if (a == QLatin1String("--messages") && !v.isEmpty()) {
            opt.messages = v.toLongLong();
            ++i;
        } else if (a == QLatin1String("--chats") && !v.isEmpty()) {
            opt.chats = v.toInt();
            ++i;
        } else if (a == QLatin1String("--copy") && !v.isEmpty()) {
            opt.copies = v.toLongLong();
            ++i;
        } else if (a == QLatin1String("--dir") && !v.isEmpty()) {
            opt.dir = v;
            ++i;
        } else if (a == QLatin1String("--only-copy")) {
            opt.onlyCopy = true;
        } else if (a == QLatin1String("--only-page")) {
            opt.onlyPage = true;
        } else if (a == QLatin1String("--cycles") && !v.isEmpty()) {
            opt.cycles = v.toInt();
            ++i;
        } else {
            std::fprintf(stderr,
                         "usage: bench_store [--messages N] [--chats N] [--copy N] [--dir FOLDER] "
                         "[--only-copy] [--only-page (the median chat only)] [--cycles N]\n");
            return 2;
        }
    }
    // A copy count of 0 is allowed: the copy loop then never runs and prints its rows for 0
    // messages. Every other size must be above 0.
    if (opt.messages <= 0 || opt.chats <= 0 || opt.copies < 0 || opt.cycles <= 0) {
        std::fprintf(stderr, "bench_store: sizes must be positive\n");
        return 2;
    }
    // The temporary folder exists only without --dir, and it lives until main returns. A store
    // given with --dir is left in place.
    std::unique_ptr<QTemporaryDir> tmp;
    QString dir = opt.dir;
    if (dir.isEmpty()) {
        tmp.reset(new QTemporaryDir);
        dir = tmp->path() + QStringLiteral("/store");
    }
    dir = QDir(dir).absolutePath();
    std::printf("store: %lld messages in %d chats\n", static_cast<long long>(opt.messages), opt.chats);
    // A failure of the generator ends the run with 1 before any measurement.
    if (!benchutil::generateStore(dir, benchutil::localStoreArgs(opt.messages, opt.chats))) return 1;
    try {
        // The work folder holds the copy, floor, floor2 and open databases. It is removed when run
        // returns or throws.
        QTemporaryDir work;
        return run(dir, work.path(), opt.copies, opt.onlyCopy, opt.onlyPage, opt.cycles);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_store: %s\n", e.what());
        return 1;
    }
}
