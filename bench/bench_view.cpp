// Message presentation benchmark: the message list filling its rows 500 at a time and
// the bubble view building pages of 50, over a generated store, each printed beside
// the floor of the same reads through the message source and through plain SQLite.
//
//   bench_view [--messages N] [--chats N] [--rows N] [--dir FOLDER]
//
// Defaults: 1,000,000 messages in 2,000 chats in a temporary folder; the list fetches
// its first 50,000 rows. With --dir, a store already generated there with the same
// size is used again (the folder layout of bench_store).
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

#include "db/IOSWhatsAppDb.h"
#include "db/StoreFactory.h"
#include "view/ItemModelSms.h"
#include "view/WABubbleViewMgr.h"
#include "whatsapp/WAMsgsSource.h"
#include "whatsapp/WhatsAppData.h"

#include "benchutil.h"

namespace {

struct Options {
    qint64 messages = 1000000;
    int chats = 2000;
    int rows = 50000;
    QString dir;
};

void printRow(const char* what, double secs, double floorSecs, const char* floorName) {
    std::printf("%-40s %9.4f s   %-22s %9.4f s  (%5.1fx)\n", what, secs, floorName, floorSecs,
                floorSecs > 0 ? secs / floorSecs : 0.0);
    std::fflush(stdout);
}

// Plain SQLite: n message rows from offset in date order (of one chat when chat > 0),
// every column read.
double sqliteFloor(const QString& path, qint64 chat, qint64 offset, qint64 n) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open the store");
    const QString sql =
        QStringLiteral("SELECT * FROM ZWAMESSAGE %1 ORDER BY ZMESSAGEDATE, ZSORT LIMIT %2 OFFSET %3")
            .arg(chat > 0 ? QStringLiteral("WHERE ZCHATSESSION = %1").arg(chat) : QString())
            .arg(n)
            .arg(offset);
    QElapsedTimer t;
    t.start();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    quint64 sink = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            if (sqlite3_column_type(st, i) == SQLITE_TEXT || sqlite3_column_type(st, i) == SQLITE_BLOB)
                sink += quint64(sqlite3_column_bytes(st, i));
            else
                sink += quint64(sqlite3_column_int64(st, i));
        }
    }
    sqlite3_finalize(st);
    const double secs = benchutil::seconds(t);
    sqlite3_close(db);
    if (sink == 42) std::printf(" ");
    return secs;
}

// The same reads through a fresh message source (no cached page).
double sourceFloor(const WhatsAppData& data, _ChatSession* chat, qint64 first, qint64 n) {
    WhatsAppData fresh = data;
    fresh.clearCache();
    WAMsgsDataSource src(fresh, chat, true);
    QElapsedTimer t;
    t.start();
    qint64 sink = 0;
    for (qint64 i = first; i < first + n; ++i) sink += src.msg(i).Z_PK;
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

    // The list over every chat: loadSMS, then batches of 500 up to opt.rows rows.
    {
        WhatsAppData fresh = data;
        fresh.clearCache();
        ItemModelSms model;
        QElapsedTimer t;
        t.start();
        model.loadSMS(PAbsWAMsgsSource(new WAMsgsDataSource(fresh, nullptr, true)));
        const double load = benchutil::seconds(t);
        t.restart();
        model.fetchMore(QModelIndex());
        const double first = benchutil::seconds(t);
        t.restart();
        while (model.rowCount() < opt.rows && model.canFetchMore(QModelIndex()))
            model.fetchMore(QModelIndex());
        const double rest = benchutil::seconds(t);
        const qint64 rows = model.rowCount();
        std::printf("message list over %lld messages\n", static_cast<long long>(model.total));
        printRow("  loadSMS (count)", load, 0, "");
        printRow("  first batch of 500 rows", first, sourceFloor(data, nullptr, 0, 500), "source reads");
        printRow("  first batch of 500 rows", first, sqliteFloor(dbPath, 0, 0, 500), "plain SQLite");
        const QByteArray label = QStringLiteral("  rows 500 to %1").arg(rows).toUtf8();
        printRow(label.constData(), rest, sourceFloor(data, nullptr, 500, rows - 500), "source reads");
        printRow(label.constData(), rest, sqliteFloor(dbPath, 0, 500, rows - 500), "plain SQLite");
    }

    // Bubble pages of the largest chat (the generator's first chat).
    _ChatSession* chat = nullptr;
    for (_ChatSession* c : data.chatSessions())
        if (!chat || c->Z_PK < chat->Z_PK) chat = c;
    if (!chat) return 0;
    WhatsAppData fresh = data;
    WABubbleViewMgr mgr;
    PAbsWAMsgsSource src(new WAMsgsDataSource(fresh, chat, true));
    mgr.showBubble(src);
    std::printf("bubble pages of a chat of %lld messages (%d pages)\n", static_cast<long long>(mgr.count),
                mgr.pageCount);
    for (int page : {1, (mgr.pageCount + 1) / 2, mgr.pageCount}) {
        fresh.clearCache();
        QElapsedTimer t;
        t.start();
        const QString html = mgr.pageHtml(page);
        const double secs = benchutil::seconds(t);
        const qint64 first = qint64(page - 1) * WABubbleViewMgr::kPageSize;
        const qint64 n = qMin<qint64>(WABubbleViewMgr::kPageSize, mgr.count - first);
        const QByteArray label =
            QStringLiteral("  page %1 (%2 kB)").arg(page).arg(html.size() / 1024).toUtf8();
        printRow(label.constData(), secs, sourceFloor(data, chat, first, n), "source reads");
        printRow(label.constData(), secs, sqliteFloor(dbPath, chat->Z_PK, first, n), "plain SQLite");
    }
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
        else if (args[i] == QLatin1String("--rows"))
            opt.rows = args[i + 1].toInt();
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
