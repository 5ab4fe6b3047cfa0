// Times reading and writing a large Manifest.mbdb beside the floor that plain library calls
// reach in the same run:
//  (a) parseMbdbThrow, beside reading the file whole and hashing every record's id alone
//      (SHA-1 of domain-path, the work each record needs at the least);
//  (b) writeListThrow (sort, write beside, flush) and the rename into place, beside QFile::copy of the list
//      into the same folder.
//
//   bench_mbdb [--records N]      (default 200000)
//
// The list is written by the fixture generator; best of three for each figure.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <stdexcept>

#include "itunes/BackupManifest.h"
#include "itunes/MBDBParser.h"
#include "whatsapp/WhatsAppPlaces.h"

namespace {

double bestOfThree(const std::function<void()>& run) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer t;
        t.start();
        run();
        best = qMin(best, double(t.nsecsElapsed()) / 1e6);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int records = 200000;
    const QStringList args = app.arguments();
    const int at = args.indexOf("--records");
    if (at > 0 && at + 1 < args.size()) records = args.at(at + 1).toInt();

    QTemporaryDir tmp;
    const QString folder = QDir(tmp.path()).filePath("backup");
    QJsonArray files;
    const QString groupDomain = waplaces::groupDomain();
    const QString mediaFolder = QString("%1/%2/").arg(waplaces::kMessage, waplaces::kMedia);
    for (int i = 0; i < records; ++i)
        files.append(QJsonObject{
            {"domain", i % 3 ? groupDomain : QString("HomeDomain")},
            {"path",
             mediaFolder + QString("%1@s.whatsapp.net/%2/%3.jpg").arg(i % 997).arg(i % 16, 0, 16).arg(i)},
            {"stored", false},
            {"size", 4096}});
    const QString planPath = QDir(tmp.path()).filePath("plan.json");
    {
        QFile plan(planPath);
        if (!plan.open(QIODevice::WriteOnly)) return 1;
        plan.write(QJsonDocument(QJsonObject{{"files", files}, {"status_plist", "none"}})
                       .toJson(QJsonDocument::Compact));
    }
    QProcess gen;
    gen.setProcessChannelMode(QProcess::ForwardedChannels);
    gen.start(QStringLiteral(TLX_PYTHON),
              {QStringLiteral(TLX_FIXTURES_DIR "/make_backup.py"), "--out", folder, "--plan", planPath});
    if (!gen.waitForFinished(-1) || gen.exitCode() != 0) {
        std::fprintf(stderr, "make_backup.py failed\n");
        return 1;
    }
    const QDir dir(folder);
    const QString list = dir.filePath("Manifest.mbdb");
    std::printf("Manifest.mbdb: %d records, %lld bytes\n", records, QFile(list).size());

    MBDBParser::MBDBItemMap map;
    const double parse = bestOfThree([&] { map = MBDBParser::parseMbdbThrow(dir); });
    const double parseFloor = bestOfThree([&] {
        QFile f(list);
        f.open(QIODevice::ReadOnly);
        const QByteArray all = f.readAll();
        QByteArray sink;
        for (const MBDBParser::_MBDBItem& item : map.items)
            sink = QCryptographicHash::hash(item.domain.val + '-' + item.relativePath.val,
                                            QCryptographicHash::Sha1);
        (void)all;
    });
    std::printf("read:  parseMbdbThrow %.1f ms   floor (readAll + one SHA-1 per record) %.1f ms  (%.1fx)\n",
                parse, parseFloor, parseFloor > 0 ? parse / parseFloor : 0.0);

    const QList<MBDBParser::_MBDBItem> items = map.items.values();
    BackupManifest manifest(dir.absolutePath());
    const double save = bestOfThree([&] {
        const QString written = list + QStringLiteral(".tlx-Bench1");
        QString plain;
        MBDBParser::writeListThrow(items, manifest, written, &plain);
        std::rename(QFile::encodeName(written).constData(), QFile::encodeName(list).constData());
    });
    const double copyFloor = bestOfThree([&] {
        const QString copy = dir.filePath("copy.mbdb");
        QFile::remove(copy);
        QFile::copy(list, copy);
    });
    // The floor of the table: the same bytes written beside the list and put in place
    // the way the save puts its list in place (QSaveFile: written, synced, renamed).
    QByteArray saved;
    {
        QFile f(list);
        if (!f.open(QIODevice::ReadOnly)) return 1;
        saved = f.readAll();
    }
    const double writeFloor = bestOfThree([&] {
        QSaveFile f(dir.filePath("same-bytes.mbdb"));
        if (!f.open(QIODevice::WriteOnly) || f.write(saved) != saved.size() || !f.commit())
            std::fprintf(stderr, "cannot write the floor file\n");
    });
    std::printf(
        "write: writeListThrow and rename %.1f ms   floor (the same bytes through QSaveFile) %.1f ms  "
        "(%.1fx, goal "
        "within 3x)\n",
        save, writeFloor, writeFloor > 0 ? save / writeFloor : 0.0);
    std::printf("       floor (QFile::copy of the list, no sync) %.1f ms  (%.1fx)\n", copyFloor,
                copyFloor > 0 ? save / copyFloor : 0.0);
    return map.items.size() == records ? 0 : 1;
}
