// Times the closing repair pass (sort numbers, chat statistics, key counters) on a store of a
// million messages, beside the floor that plain SQLite reaches on the same rows: one pass that
// reads every message's chat, date and sort number and writes its ZSORT.
//
//   bench_repair [--store ChatStorage.sqlite] [--chats N] [--messages N]
//
// Without --store the store is written by the fixture generator. The given store is never
// changed: both passes run on copies of it.
#include <sqlite3.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <stdexcept>

#include "db/IOSWhatsAppDb.h"
#include "db/StoreFactory.h"
#include "whatsapp/WhatsAppPlaces.h"

namespace {

void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// The floor: one read of every message in chat order and one prepared update per message that
// writes its place within its chat, all in one transaction.
qint64 plainPass(const QString& file, qint64* rows) {
    QElapsedTimer timer;
    timer.start();
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READWRITE, nullptr), db,
          "open");
    check(sqlite3_exec(db, "begin", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt* sel = nullptr;
    sqlite3_stmt* upd = nullptr;
    check(sqlite3_prepare_v2(
              db, "select Z_PK,ZCHATSESSION,ZMESSAGEDATE,ZSORT from ZWAMESSAGE order by ZCHATSESSION asc", -1,
              &sel, nullptr),
          db, "prepare select");
    check(sqlite3_prepare_v2(db, "update ZWAMESSAGE set ZSORT=? where Z_PK=?", -1, &upd, nullptr), db,
          "prepare update");
    long long chat = -1;
    long long place = 0;
    double dates = 0;
    long long sorts = 0;
    *rows = 0;
    while (sqlite3_step(sel) == SQLITE_ROW) {
        const long long pk = sqlite3_column_int64(sel, 0);
        const long long c = sqlite3_column_int64(sel, 1);
        dates += sqlite3_column_double(sel, 2);
        sorts += sqlite3_column_int64(sel, 3);
        place = c == chat ? place + 1 : 1;
        chat = c;
        sqlite3_bind_int64(upd, 1, place);
        sqlite3_bind_int64(upd, 2, pk);
        check(sqlite3_step(upd), db, "update");
        sqlite3_reset(upd);
        ++*rows;
    }
    sqlite3_finalize(sel);
    sqlite3_finalize(upd);
    check(sqlite3_exec(db, "commit", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_wal_checkpoint(db, nullptr);
    sqlite3_close(db);
    if (dates < 0 && sorts < 0) std::printf("(unusual store)\n");  // keeps the reads from being dropped
    return timer.elapsed();
}

qint64 repairPass(const QString& folder) {
    const QSharedPointer<IOSWhatsAppDb> opened = localFolderStore(QDir(folder), false);
    IOSWhatsAppDb& store = *opened;
    // The first open of a store may purge or upgrade it; that is not part of the pass.
    store.beginEdit();
    store.endEdit(false);
    QElapsedTimer timer;
    timer.start();
    store.reOpenUpdateMsgZSortAndDbStatClose();
    return timer.elapsed();
}

long peakMemoryMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Q_INIT_RESOURCE(res);
    QString store;
    QString chats = "2000";
    QString messages = "1000000";
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--store")
            store = args[i + 1];
        else if (args[i] == "--chats")
            chats = args[i + 1];
        else if (args[i] == "--messages")
            messages = args[i + 1];
    }

    QTemporaryDir tmp;
    if (!tmp.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    if (store.isEmpty()) {
        const QString gen = tmp.filePath("generated");
        std::printf("writing a store of %s messages in %s chats...\n", qPrintable(messages),
                    qPrintable(chats));
        std::fflush(stdout);
        QElapsedTimer timer;
        timer.start();
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(TLX_PYTHON, {QStringLiteral(TLX_FIXTURES_DIR "/make_store.py"), "--out", gen, "--chats",
                             chats, "--messages", messages, "--media-files", "no"});
        if (!p.waitForFinished(-1) || p.exitCode() != 0) {
            std::fprintf(stderr, "the fixture generator failed\n");
            return 1;
        }
        std::printf("generator: %.1f s\n", timer.elapsed() / 1000.0);
        store = gen + '/' + waplaces::kChatStorage;
    }

    const QString plainFile = tmp.filePath("plain.sqlite");
    const QString repairFolder = tmp.filePath("repair");
    QDir().mkpath(repairFolder + '/' + waplaces::profilePictureFolder());
    if (!QFile::copy(store, plainFile) || !QFile::copy(store, repairFolder + '/' + waplaces::kChatStorage)) {
        std::fprintf(stderr, "cannot copy %s\n", qPrintable(store));
        return 1;
    }

    try {
        qint64 rows = 0;
        const qint64 plainMs = plainPass(plainFile, &rows);
        const qint64 repairMs = repairPass(repairFolder);
        const double ratio = plainMs > 0 ? double(repairMs) / plainMs : 0;
        std::printf("messages:                        %lld\n", rows);
        std::printf("plain pass (read, write ZSORT):  %.3f s  (%.0f messages/s)\n", plainMs / 1000.0,
                    plainMs > 0 ? rows * 1000.0 / plainMs : 0.0);
        std::printf("repair pass:                     %.3f s  (%.0f messages/s)\n", repairMs / 1000.0,
                    repairMs > 0 ? rows * 1000.0 / repairMs : 0.0);
        std::printf("repair / plain:                  %.2fx  (goal: within 5x, %s)\n", ratio,
                    ratio <= 5.0 ? "met" : "missed");
        std::printf("peak memory:                     %ld MB\n", peakMemoryMb());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
