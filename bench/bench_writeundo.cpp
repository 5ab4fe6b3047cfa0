// The undo guard of a write into an iTunes backup, for the write of a transfer's 20,280 small
// files (a replaced store and new media files) into a plain backup: what it costs to keep the
// backup before the write and let go after (prepare + release), beside `cp -r` of the same
// files, and to undo the write once its files stand in the backup (prepare + restore: the store
// put back, the new files removed), beside `rm -r` of a copy of the same files; floors of the
// same run.
//
//   bench_writeundo [--files N]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "itunes/BackupWriteGuard.h"
#include "itunes/IOSMergeWAFiles2iTunesBKThread.h"
#include "itunes/MBDBParser.h"

#include "benchutil.h"

namespace {

using Item = IOSMergeWAFiles2iTunesBKThread::_Item;

const char kGroup[] = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";

void printRow(const char* what, double secs, double floor, const char* floorName) {
    std::printf("%-44s %8.3f s   %-28s %8.3f s   %5.2fx\n", what, secs, floorName, floor,
                floor > 0 ? secs / floor : 0.0);
}

void writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

// A plain backup with a store and one media file, written by the fixture generator.
void generateBackup(const QString& folder) {
    const QJsonObject plan{
        {"list", "db"},
        {"files",
         QJsonArray{QJsonObject{{"domain", kGroup}, {"path", "ChatStorage.sqlite"}, {"content", "old store"}},
                    QJsonObject{{"domain", kGroup}, {"path", "Message/Media/old.jpg"}, {"content", "old"}}}}};
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(QStringLiteral(TLX_PYTHON),
            {QStringLiteral(TLX_FIXTURES_DIR "/make_backup.py"), "--out", folder, "--plan-json",
             QString::fromUtf8(QJsonDocument(plan).toJson(QJsonDocument::Compact)), "--describe",
             folder + ".json"});
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error("the fixture generator failed");
}

double rmFloor(const QString& folder) {
    QElapsedTimer t;
    t.start();
    if (QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-r"), folder}) != 0)
        throw std::runtime_error("rm -r failed");
    return benchutil::seconds(t);
}

double cpFloor(const QString& from, const QString& to) {
    QElapsedTimer t;
    t.start();
    if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-r"), from, to}) != 0)
        throw std::runtime_error("cp -r failed");
    return benchutil::seconds(t);
}

// Puts each item's file where the write puts it (what a write leaves that failed after its
// moves, in a plain backup).
void placeFiles(const QString& folder, const QList<Item>& items) {
    for (const Item& item : items) {
        const QString stored = MBDBParser::getBKFilePath(
            QDir(folder), MBDBParser::getFileHashName(item.domain, item.relativePath), false);
        QDir().mkpath(QFileInfo(stored).path());
        QFile::remove(stored);
        if (!QFile::copy(item.localPath, stored))
            throw std::runtime_error("cannot place " + stored.toStdString());
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int files = 20280;
    const QStringList args = app.arguments();
    const int at = args.indexOf(QStringLiteral("--files"));
    if (at > 0 && at + 1 < args.size()) files = args.at(at + 1).toInt();
    try {
        QTemporaryDir tmp;
        if (!tmp.isValid()) throw std::runtime_error("no temporary folder");
        const QString local = tmp.filePath(QStringLiteral("local"));
        QDir().mkpath(local);
        QList<Item> items;
        writeFile(local + "/ChatStorage.sqlite", QByteArray(200000, 's'));
        items << Item(kGroup, local + "/ChatStorage.sqlite", QStringLiteral("ChatStorage.sqlite"), true,
                      false);
        for (int i = 1; i < files; ++i) {
            const QString path = local + QStringLiteral("/m%1.jpg").arg(i);
            writeFile(path, QByteArray(500 + (i * 37) % 3000, char('a' + i % 26)));
            items << Item(kGroup, path, QStringLiteral("Message/Media/bench/m%1.jpg").arg(i), false, false);
        }
        std::printf("%d items: a replaced store and %d new media files, in a plain backup\n", files,
                    files - 1);

        const QString folder = tmp.filePath(QStringLiteral("backup"));
        generateBackup(folder);
        const double floor = cpFloor(local, tmp.filePath(QStringLiteral("cp-floor")));
        const QByteArray floorName = QStringLiteral("cp -r of the %1 files").arg(files).toUtf8();

        {
            QElapsedTimer t;
            t.start();
            BackupWriteGuard guard(QDir(folder), items);
            guard.prepareThrow();
            guard.release();
            printRow("undo guard: prepare + release", benchutil::seconds(t), floor, floorName.constData());
        }
        {
            BackupWriteGuard guard(QDir(folder), items);
            QElapsedTimer t;
            t.start();
            guard.prepareThrow();
            const double prepare = benchutil::seconds(t);
            placeFiles(folder, items);
            t.restart();
            const QStringList left = guard.restore();
            const double restore = benchutil::seconds(t);
            if (!left.isEmpty()) throw std::runtime_error("the undo left " + left.join(", ").toStdString());
            const double removal = rmFloor(tmp.filePath(QStringLiteral("cp-floor")));
            const QByteArray rmName = QStringLiteral("rm -r of the %1 files").arg(files).toUtf8();
            printRow("undo guard: prepare + restore", prepare + restore, removal, rmName.constData());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_writeundo: %s\n", e.what());
        return 1;
    }
    return 0;
}
