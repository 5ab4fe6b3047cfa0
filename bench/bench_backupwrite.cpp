// Times the write into an iTunes backup folder and the first step of every read of one, each
// beside its floor, the plainest tool doing the same work in the same run:
//  (a) writing a large message store into a plain backup of many stored files (the records
//      read, the store written under its temporary name, the list rewritten, the journal and
//      the moves), beside cp of the store into the folder and one fsync;
//  (b) writing many small media files into a staged backup, beside cp -r of the same files
//      and one sync of the file system;
//  (c) opening a clean backup (BackupWriteJournal::completeBeforeReading), beside one stat.
//
//   bench_backupwrite [--files N] [--store-mb M] [--small K] [--dir D]
//                     (defaults 100000, 256, 20280, a temporary folder beside the build)
//
// Backups are written by the fixture generator. Each figure is the best of three runs. The
// program's own log handler is installed, as the program runs it (a log folder in the work
// folder; the debug lines it also prints go to /dev/null while a write runs).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QVector>

#include <cstdio>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/ProgressForm.h"
#include "common/logsaver.h"
#include "itunes/BackupManifest.h"
#include "itunes/BackupWriteJournal.h"
#include "itunes/IOSMergeWAFiles2iTunesBKThread.h"
#include "itunes/MBDBParser.h"
#include "whatsapp/WhatsAppPlaces.h"

namespace {

using Item = IOSMergeWAFiles2iTunesBKThread::_Item;

double bestOf(int runs, const std::function<double()>& run) {
    double best = 1e18;
    for (int i = 0; i < runs; ++i) best = qMin(best, run());
    return best;
}

double msSince(const QElapsedTimer& t) {
    return double(t.nsecsElapsed()) / 1e6;
}

// A plain backup with a Manifest.db listing the store and `files` small stored media files.
bool makeBackup(const QString& folder, const QString& work, int files) {
    QJsonArray records;
    records.append(QJsonObject{{"domain", waplaces::groupDomain()},
                               {"path", QString::fromLatin1(waplaces::kChatStorage)},
                               {"content", "old store"}});
    for (int i = 0; i < files; ++i)
        records.append(QJsonObject{
            {"domain", waplaces::groupDomain()},
            {"path",
             QString("Message/Media/%1@s.whatsapp.net/%2/%3.jpg").arg(i % 997).arg(i % 16, 0, 16).arg(i)},
            {"content", QString("media %1").arg(i)}});
    const QString planPath = work + "/plan.json";
    QFile plan(planPath);
    if (!plan.open(QIODevice::WriteOnly)) return false;
    plan.write(QJsonDocument(QJsonObject{{"list", "db"}, {"files", records}}).toJson(QJsonDocument::Compact));
    plan.close();
    QProcess gen;
    gen.setProcessChannelMode(QProcess::ForwardedChannels);
    gen.start(QStringLiteral(TLX_PYTHON),
              {QStringLiteral(TLX_FIXTURES_DIR "/make_backup.py"), "--out", folder, "--plan", planPath});
    return gen.waitForFinished(-1) && gen.exitStatus() == QProcess::NormalExit && gen.exitCode() == 0;
}

bool writeBytes(const QString& path, qint64 size) {
    static const QByteArray chunk = [] {
        QByteArray bytes(1 << 20, Qt::Uninitialized);
        for (int i = 0; i < bytes.size(); i += 4) {
            const quint32 r = QRandomGenerator::global()->generate();
            memcpy(bytes.data() + i, &r, 4);
        }
        return bytes;
    }();
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    for (qint64 done = 0; done < size; done += chunk.size())
        if (f.write(chunk.constData(), qMin<qint64>(chunk.size(), size - done)) < 0) return false;
    return true;
}

// One write of items into the backup, as the window runs it; its milliseconds, or -1.
// When the last run's steps began, in ms from its start: files, list, journal, moves, end.
QVector<double> g_steps;

double timeWrite(const QString& folder, const QList<Item>& items) {
    BackupManifest manifest(folder);
    manifest.readManifestInfo();
    manifest.parseInfo();
    ProgressForm form(QString(), nullptr);
    IOSMergeWAFiles2iTunesBKThread thread(manifest, items, form, nullptr);
    // The handler prints each debug line too; the program's output goes nowhere the user sees.
    std::fflush(stdout);
    const int savedOut = ::dup(STDOUT_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) ::dup2(devNull, STDOUT_FILENO);
    QElapsedTimer t;
    t.start();
    g_steps = QVector<double>(4, -1);
    IOSMergeWAFiles2iTunesBKThread::setStepHook([&](const char* step) {
        const int at = QByteArray(step) == "file"      ? 0
                       : QByteArray(step) == "list"    ? 1
                       : QByteArray(step) == "journal" ? 2
                                                       : 3;
        if (g_steps[at] < 0) g_steps[at] = msSince(t);
    });
    const int result = form.runWorker(thread);
    IOSMergeWAFiles2iTunesBKThread::setStepHook(nullptr);
    g_steps << msSince(t);
    const double ms = msSince(t);
    std::fflush(stdout);
    if (savedOut >= 0) ::dup2(savedOut, STDOUT_FILENO);
    if (savedOut >= 0) ::close(savedOut);
    if (devNull >= 0) ::close(devNull);
    return result == 1 ? ms : -1;
}

bool syncFileSystemOf(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::syncfs(fd) == 0;
    if (fd >= 0) ::close(fd);
    return synced;
}

void row(const char* what, double ms, const char* floorWhat, double floorMs, const char* goal) {
    std::printf("%-50s %10.3f ms   floor (%s) %10.3f ms   %.1fx%s\n", what, ms, floorWhat, floorMs,
                floorMs > 0 ? ms / floorMs : 0.0, goal);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    auto option = [&](const char* name, int fallback) {
        const int at = args.indexOf(QString::fromLatin1(name));
        return at > 0 && at + 1 < args.size() ? args.at(at + 1).toInt() : fallback;
    };
    const int files = option("--files", 100000);
    const qint64 storeMb = option("--store-mb", 256);
    const int small = option("--small", 20280);
    const int dirAt = args.indexOf("--dir");
    // On the disk, not in memory: syncs cost what they cost on a user's disk.
    QTemporaryDir tmp(dirAt > 0 && dirAt + 1 < args.size()
                          ? args.at(dirAt + 1) + "/bench-backupwrite-XXXXXX"
                          : QDir::currentPath() + "/bench-backupwrite-XXXXXX");
    if (!tmp.isValid()) return 1;
    const QString work = tmp.path();
    logsaver_install_msghandler(work + "/logs", 10);

    // (c) and (a): a backup of `files` stored files.
    const QString big = work + "/big";
    QElapsedTimer gen;
    gen.start();
    if (!makeBackup(big, work, files)) {
        std::fprintf(stderr, "make_backup.py failed\n");
        return 1;
    }
    std::printf("backup: %d stored files, plain Manifest.db, generated in %.1f s\n", files,
                msSince(gen) / 1000);

    const double open = bestOf(3, [&] {
        QElapsedTimer t;
        t.start();
        const QString box = BackupWriteJournal::completeBeforeReading(QDir(big));
        if (!box.isEmpty()) std::fprintf(stderr, "unexpected box: %s\n", qPrintable(box));
        return msSince(t);
    });
    const double stat = bestOf(3, [&] {
        QElapsedTimer t;
        t.start();
        struct stat st;
        ::stat(QFile::encodeName(big + "/Manifest.db").constData(), &st);
        return msSince(t);
    });
    row(qPrintable(QString("(c) open a clean backup of %1 files").arg(files)), open, "one stat", stat, "");

    const QString store = work + "/ChatStorage.sqlite";
    if (!writeBytes(store, storeMb << 20)) return 1;
    const QList<Item> storeItems{
        Item(waplaces::groupDomain(), store, QString::fromLatin1(waplaces::kChatStorage), true, false)};
    const double storeWrite = bestOf(3, [&] { return timeWrite(big, storeItems); });
    const double storeFloor = bestOf(3, [&] {
        const QString copy = big + "/floor-copy";
        QFile::remove(copy);
        QElapsedTimer t;
        t.start();
        QProcess::execute("cp", {store, copy});
        const int fd = ::open(QFile::encodeName(copy).constData(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
        const double ms = msSince(t);
        QFile::remove(copy);
        return ms;
    });
    row(qPrintable(QString("(a) write a %1 MiB store into it").arg(storeMb)), storeWrite,
        "cp + fsync of the store", storeFloor, "");
    // The write also writes a new list of every record: the same floor with the list copied too.
    const double listFloor = bestOf(3, [&] {
        const QString copy = big + "/floor-list";
        QFile::remove(copy);
        QElapsedTimer t;
        t.start();
        QProcess::execute("cp", {big + "/Manifest.db", copy});
        const int fd = ::open(QFile::encodeName(copy).constData(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
        const double ms = msSince(t);
        QFile::remove(copy);
        return ms;
    });
    row("    the same", storeWrite, "also cp + fsync of Manifest.db", storeFloor + listFloor, "");

    // (b): small files into a staged backup.
    const QString staged = work + "/staged";
    if (!makeBackup(staged, work, 100)) return 1;
    const QString media = work + "/media";
    QList<Item> mediaItems;
    for (int i = 0; i < small; ++i) {
        const QString name = QString("%1/%2/%3.jpg").arg(media).arg(i % 64).arg(i);
        QDir().mkpath(QFileInfo(name).path());
        if (!writeBytes(name, 1024 + (i % 16) * 1024)) return 1;
        mediaItems << Item(waplaces::groupDomain(), name,
                           QString("Message/Media/new/%1/%2.jpg").arg(i % 64).arg(i), false, false);
    }
    // Each run writes into a fresh copy of the staged backup: new files, as a transfer writes.
    int run = 0;
    const double smallWrite = bestOf(3, [&] {
        const QString target = QString("%1/staged-run%2").arg(work).arg(++run);
        QProcess::execute("cp", {"-a", staged, target});
        syncFileSystemOf(target);
        return timeWrite(target, mediaItems);
    });
    const double smallFloor = bestOf(3, [&] {
        const QString target = QString("%1/cp-run%2").arg(work).arg(++run);
        QElapsedTimer t;
        t.start();
        QProcess::execute("cp", {"-r", media, target});
        syncFileSystemOf(target);
        return msSince(t);
    });
    std::printf(
        "    last run: first file written %.0f ms, list written %.0f ms, journal %.0f ms, first move %.0f "
        "ms, "
        "end %.0f ms\n",
        g_steps.value(0), g_steps.value(1), g_steps.value(2), g_steps.value(3), g_steps.value(4));
    row(qPrintable(QString("(b) write %1 small files into a staged backup").arg(small)), smallWrite,
        "cp -r + one sync", smallFloor, " (goal within 3x)");
    return storeWrite > 0 && smallWrite > 0 ? 0 : 1;
}
