// Message search benchmark: one search for a keyword that no message holds, over every
// message of a generated store, printed beside the floor of the same reads through the
// message source and of one plain SQLite pass over the message texts.
//
//   bench_search [--messages N] [--chats N] [--dir FOLDER]
//
// Defaults: 1,000,000 messages in 2,000 chats in a temporary folder. With --dir, a store
// already generated there with the same size is used again (the layout of bench_store).
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "app/BrowseSearch.h"
#include "db/IOSWhatsAppDb.h"
#include "db/StoreFactory.h"
#include "whatsapp/WAMsgsSource.h"
#include "whatsapp/WhatsAppData.h"

#include "benchutil.h"

namespace {

struct Options {
    qint64 messages = 1000000;
    int chats = 2000;
    QString dir;
};

void printRow(const char* what, double secs, double floorSecs, const char* floorName) {
    std::printf("%-38s %9.4f s   %-22s %9.4f s  (%5.1fx)\n", what, secs, floorName, floorSecs,
                floorSecs > 0 ? secs / floorSecs : 0.0);
    std::fflush(stdout);
}

// Plain SQLite: every message text in date order, each looked at for the keyword.
double sqliteFloor(const QString& path, const QString& keyword) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open the store");
    QElapsedTimer t;
    t.start();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT ZTEXT FROM ZWAMESSAGE ORDER BY ZMESSAGEDATE, ZSORT", -1, &st,
                           nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    qint64 hits = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        if (text && QString::fromUtf8(text).contains(keyword, Qt::CaseInsensitive)) ++hits;
    }
    sqlite3_finalize(st);
    const double secs = benchutil::seconds(t);
    sqlite3_close(db);
    if (hits == 42) std::printf(" ");
    return secs;
}

// The floor of the table: one SQLite LIKE scan of the listed messages' texts.
double likeFloor(const QString& path, const QString& keyword, qint64* rows) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open the store");
    QElapsedTimer t;
    t.start();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "select m.Z_PK from ZWAMESSAGE as m inner join ZWACHATSESSION as c on "
                           "c.Z_PK=m.ZCHATSESSION and (c.ZCONTACTJID like '%@s.whatsapp.net' or "
                           "c.ZCONTACTJID like '%@g.us') and m.ZMESSAGETYPE+0 in (0,1,2,3,4,5,7,8,11,15) "
                           "where m.ZTEXT like ?",
                           -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    const QByteArray pattern = ('%' + keyword + '%').toUtf8();
    sqlite3_bind_text(st, 1, pattern.constData(), pattern.size(), SQLITE_TRANSIENT);
    *rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++*rows;
    sqlite3_finalize(st);
    const double secs = benchutil::seconds(t);
    sqlite3_close(db);
    return secs;
}

// The reads alone: every message through a fresh source.
double sourceFloor(const WhatsAppData& data) {
    WhatsAppData fresh = data;
    fresh.clearCache();
    WAMsgsDataSource src(fresh, nullptr, true);
    QElapsedTimer t;
    t.start();
    qint64 sink = 0;
    const qint64 n = src.size();
    for (qint64 i = 0; i < n; ++i) sink += src.msg(i).Z_PK;
    const double secs = benchutil::seconds(t);
    if (sink == 42) std::printf(" ");
    return secs;
}

int run(const Options& opt) {
    QTemporaryDir tmp;
    const QString dir = opt.dir.isEmpty() ? tmp.path() + QStringLiteral("/store") : opt.dir;
    if (!benchutil::generateStore(dir, benchutil::localStoreArgs(opt.messages, opt.chats))) return 1;
    const QString dbPath = benchutil::storeFile(dir);
    QSharedPointer<AbsWhatsAppDb> db = localFolderStore(QDir(dir), false);
    WhatsAppData data(db, 5000);
    db->loadDataThrow(data);

    const QString keyword = QStringLiteral("zzz-not-there");
    WhatsAppData fresh = data;
    fresh.clearCache();
    PAbsWAMsgsSource src(new WAMsgsDataSource(fresh, nullptr, true));
    qint64 steps = 0;
    MessageSearch search(src,
                         [&steps](qint64, int) {
                             ++steps;
                             return true;
                         },
                         {});
    QElapsedTimer t;
    t.start();
    const qint64 found = search.find(keyword, -1);
    const double secs = benchutil::seconds(t);
    std::printf("message search over %lld messages (%s)\n", static_cast<long long>(steps),
                found == MessageSearch::NotFound ? "nothing found" : "found");
    qint64 likeRows = 0;
    const double like = likeFloor(dbPath, keyword, &likeRows);
    printRow("  search, no match (goal within 3x)", secs, like, "SQLite LIKE scan");
    printRow("  search, no match", secs, sqliteFloor(dbPath, keyword), "plain SQLite + match");
    printRow("  search, no match", secs, sourceFloor(data), "source reads");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Options opt;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--messages"))
            opt.messages = args[i + 1].toLongLong();
        else if (args[i] == QLatin1String("--chats"))
            opt.chats = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--dir"))
            opt.dir = args[i + 1];
    }
    try {
        return run(opt);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
