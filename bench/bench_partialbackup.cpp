// Times a partial device backup against the simulated iPhone, whose content is a backup
// written by the fixture generator: WhatsApp's app and group containers holding --files
// files of --mb MB in all (four large databases and many small media files) beside a
// second app's container. In the same run:
//  (a) backup2tool with the partial-backup hook for "net.whatsapp.WhatsApp" into an empty
//      staging folder (wall time, bytes received from the phone per second, files stored,
//      the peak memory of this process);
//  (b) Debian's "idevicebackup2 backup --full" against the same phone into another folder;
//  (c) the simulator's own send rate: the same files read whole and sent in 32 KiB blocks
//      to a plain reader of a socket (it bounds both runs).
//
//   bench_partialbackup [--files N] [--mb M] [--dir DIR] [--no-stock]
//
// The content is generated once into DIR (default /tmp/tlx-bench-backup) and re-used.
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>

#include <sys/resource.h>

#include <cstdio>
#include <stdexcept>

#include "benchutil.h"
#include "device/FakeBackup2ToolHook.h"
#include "device/backup2tool.h"
#include "simphone/simphone.h"
#include "whatsapp/WhatsAppPlaces.h"

namespace {

bool writeRandom(const QString& path, qint64 size) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    QByteArray buf(1 << 20, '\0');
    while (size > 0) {
        const int n = int(qMin<qint64>(size, buf.size()));
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(buf.data()), buf.size() / 4);
        if (f.write(buf.constData(), n) != n) return false;
        size -= n;
    }
    return true;
}

// The phone's content: a backup folder written by make_backup.py from a plan, unless the
// same one is there already.
bool generateContent(const QString& dir, int files, int mb) {
    const QString content = dir + "/content";
    const QString key = QString("files=%1 mb=%2").arg(files).arg(mb);
    QFile marker(dir + "/content-args.txt");
    if (QFile::exists(content + "/Manifest.db") && marker.open(QIODevice::ReadOnly) &&
        QString::fromUtf8(marker.readAll()).trimmed() == key) {
        std::printf("content: re-using %s\n", qPrintable(content));
        return true;
    }
    marker.close();
    QDir(dir).removeRecursively();
    QDir().mkpath(dir + "/templates");
    QElapsedTimer t;
    t.start();

    // Four databases of 15 % each, the rest in small media files of 16 sizes.
    const qint64 total = qint64(mb) * 1000 * 1000;
    const qint64 dbSize = total * 15 / 100;
    const int media = files - 4;
    const qint64 mediaAvg = (total - 4 * dbSize) / qMax(1, media);
    QStringList mediaTemplates;
    for (int i = 0; i < 16; ++i) {
        const QString p = QString("%1/templates/media%2.jpg").arg(dir).arg(i);
        if (!writeRandom(p, mediaAvg * (i + 1) * 2 / 17)) return false;
        mediaTemplates << p;
    }
    QJsonArray records;
    const QString waDomain = waplaces::appDomain(), groupDomain = waplaces::groupDomain();
    const QString dbs[4] = {waplaces::chatStoragePath(), waplaces::chatSearchPath(), waplaces::contactsPath(),
                            QString("%1/%2").arg(waplaces::kDocuments, waplaces::kContactsV2)};
    for (int i = 0; i < 4; ++i) {
        const QString p = QString("%1/templates/db%2").arg(dir).arg(i);
        if (!writeRandom(p, dbSize)) return false;
        records.append(
            QJsonObject{{"domain", i < 2 ? groupDomain : waDomain}, {"path", dbs[i]}, {"content_file", p}});
    }
    for (int i = 0; i < media; ++i)
        records.append(QJsonObject{{"domain", i % 4 ? groupDomain : waDomain},
                                   {"path", QString("%1/%2/%3@s.whatsapp.net/%4/%5/%6.jpg")
                                                .arg(waplaces::kMessage, waplaces::kMedia)
                                                .arg(i % 500)
                                                .arg(i % 16, 0, 16)
                                                .arg(i % 7)
                                                .arg(i)},
                                   {"content_file", mediaTemplates.at(i % 16)}});
    // The second app.
    for (int i = 0; i < 200; ++i)
        records.append(QJsonObject{{"domain", "AppDomain-com.example.other"},
                                   {"path", QString("Documents/item%1.bin").arg(i)},
                                   {"content_file", mediaTemplates.at(i % 16)}});
    const QString plan = dir + "/plan.json";
    QFile pf(plan);
    if (!pf.open(QIODevice::WriteOnly)) return false;
    pf.write(QJsonDocument(QJsonObject{{"list", "db"}, {"files", records}}).toJson(QJsonDocument::Compact));
    pf.close();
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(QStringLiteral(TLX_PYTHON),
            {QStringLiteral(TLX_FIXTURES_DIR "/make_backup.py"), "--out", content, "--plan", plan});
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "the backup generator failed\n");
        return false;
    }
    QDir(dir + "/templates").removeRecursively();
    if (marker.open(QIODevice::WriteOnly)) marker.write(key.toUtf8());
    std::printf("content: %s generated in %.1f s\n", qPrintable(content), benchutil::seconds(t));
    return true;
}

// Bytes of every file the phone uploaded, from its record.
qint64 uploadedBytes(const SimPhone& phone) {
    qint64 n = 0;
    for (const QJsonObject& o : phone.record("mobilebackup2"))
        if (o.value("event").toString() == "upload_file") n += qint64(o.value("size").toDouble());
    return n;
}

int countFiles(const QString& folder, const QString& leaveOut = QString()) {
    int n = 0;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        if (QFileInfo(it.next()).fileName() != leaveOut) ++n;
    return n;
}

void report(const char* what, double secs, qint64 bytes, int stored) {
    std::printf("%s: %.2f s, %.1f MB/s received (%.1f MB), %d files stored\n", what, secs,
                bytes / 1e6 / qMax(secs, 1e-9), bytes / 1e6, stored);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    auto value = [&](const char* name, const QString& def) {
        const int at = args.indexOf(name);
        return at > 0 && at + 1 < args.size() ? args.at(at + 1) : def;
    };
    const int files = value("--files", "20000").toInt();
    const int mb = value("--mb", "500").toInt();
    const QString dir = value("--dir", "/tmp/tlx-bench-backup");
    const bool stock = !args.contains("--no-stock");

    if (!generateContent(dir, files, mb)) return 1;
    SimPhone phone;
    if (!phone.start()) {
        std::fprintf(stderr, "the simulated iPhone did not start: %s\n", qPrintable(phone.errorString()));
        return 1;
    }
    phone.useInThisProcess();
    const QJsonArray apps{
        QJsonObject{{"CFBundleIdentifier", waplaces::kBundleId},
                    {"ApplicationType", "User"},
                    {"Container",
                     "/private/var/mobile/Containers/Data/Application/3F1C2A9E-5B7D-4E21-9C3A-0D8F6B2E1A47"},
                    {"GroupContainers", QJsonObject{{waplaces::kGroupId,
                                                     "/private/var/mobile/Containers/Shared/AppGroup/"
                                                     "8A4E6C12-7F3B-4D95-B1E0-2C9D5A7F3E68"}}}},
        QJsonObject{
            {"CFBundleIdentifier", "com.example.other"},
            {"ApplicationType", "User"},
            {"Container",
             "/private/var/mobile/Containers/Data/Application/A1B2C3D4-0000-4000-8000-ABCDEFABCDEF"}}};
    if (!phone.command({{"cmd", "seed_pair"}}) || !phone.command({{"cmd", "apps"}, {"apps", apps}}) ||
        !phone.command({{"cmd", "backup"}, {"content", dir + "/content"}, {"full", true}})) {
        std::fprintf(stderr, "the simulated iPhone refused its set-up\n");
        return 1;
    }

    // (a) The partial backup.
    const QString ours = dir + "/ours";
    QDir(ours).removeRecursively();
    QDir().mkpath(ours);
    phone.clearRecord();
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    QElapsedTimer t;
    t.start();
    try {
        auto hook = QSharedPointer<FakeBackup2ToolHook>::create();
        hook->wantedBundles << QString::fromLatin1(waplaces::kBundleId);
        backup2tool tool(phone.udid(), QDir(ours), hook);
        tool.runThrow(_backup2tool_req(backup2tool_backup));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "partial backup failed: %s\n", e.what());
        return 1;
    }
    const double oursSecs = benchutil::seconds(t);
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    const qint64 oursBytes = uploadedBytes(phone);
    report("(a) partial backup (backup2tool + partial-backup hook)", oursSecs, oursBytes,
           countFiles(ours + "/" + phone.udid(), "dname.sqlite"));
    auto cpu = [](const struct rusage& r) {
        return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    std::printf(
        "    peak memory of this process: %.1f MB; its CPU time in the run: %.2f s (the rest is waiting "
        "for the phone)\n",
        ru.ru_maxrss / 1024.0, cpu(ru) - cpu(before));

    // (b) The stock host, a full backup of the same phone.
    double stockSecs = 0;
    qint64 stockBytes = 0;
    if (stock) {
        const QString theirs = dir + "/stock";
        QDir(theirs).removeRecursively();
        QDir().mkpath(theirs);
        phone.clearRecord();
        QString out;
        t.restart();
        const int rc = runTool(phone, "idevicebackup2", {"-u", phone.udid(), "backup", "--full", theirs},
                               &out, 3600 * 1000);
        stockSecs = benchutil::seconds(t);
        stockBytes = uploadedBytes(phone);
        if (rc != 0) std::printf("    idevicebackup2 ended with %d: %s\n", rc, qPrintable(out.right(300)));
        report("(b) idevicebackup2 backup --full", stockSecs, stockBytes,
               countFiles(theirs + "/" + phone.udid()));
    }

    // (c) The simulator's own send rate.
    QProcess p;
    p.start(QStringLiteral(TLX_PYTHON), {QStringLiteral(TLX_BENCH_DIR "/sendrate.py"), dir + "/content"});
    if (p.waitForFinished(-1) && p.exitCode() == 0) {
        const QStringList parts = QString::fromUtf8(p.readAllStandardOutput()).split(' ');
        const double bytes = parts.value(0).toDouble(), secs = parts.value(1).toDouble();
        std::printf("(c) the simulator's framing to a plain socket reader: %.2f s, %.1f MB/s (%.1f MB)\n",
                    secs, bytes / 1e6 / qMax(secs, 1e-9), bytes / 1e6);
    }
    if (stock && stockSecs > 0 && oursSecs > 0)
        std::printf("ours / idevicebackup2 throughput: %.2fx (goal: at least 1.0x)\n",
                    (oursBytes / oursSecs) / (stockBytes / stockSecs));
    return 0;
}
