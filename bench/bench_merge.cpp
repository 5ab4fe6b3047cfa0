// Merge benchmark: 1,000 messages (with their media files and profile pictures) merged into the
// WhatsApp databases of a phone's backup whose store holds 20,000 and then 1,000,000 messages,
// through the merge worker, each beside the floor of the same run: plain SQLite inserting the
// same message and media rows into a copy of the same store in one transaction. A merge costs
// what it merges when the two merges take about the same time.
//
// A second row merges 17,000 messages with about 7,500 media files into a small store, beside
// `cp -r` of the same media folder: what copying the files into the phone's cache costs.
//
// A third row (--only-export runs it alone) is the export of a few messages into a plain backup of
// many stored files as the window runs it, beside two floors: cp -a of the backup and a copy of
// its store synced to the disk (the copy of all of WhatsApp's files out of the backup, which the
// export once began with); and the same work as the export's done by plain tools (the list's rows
// read by sqlite3, cp -a of the stored files it copies out, the store and the list written with
// fsync). With --export-encrypted the backup is encrypted (its Manifest.db too): the export then
// also takes the password, whose unlock (the key derivation and the list deciphered) is told
// beside it, and the floor of plain tools is left out (sqlite3 cannot read the list).
//
//   bench_merge [--dir FOLDER] [--sizes 20000,1000000] [--merge N] [--media N] [--only-media]
//               [--only-export] [--export-store MESSAGES] [--export-files N] [--export-messages N]
//               [--export-encrypted]
//
// With --dir, the million-message store is the one bench_store and bench_export use, and the
// other stores lie beside it ("FOLDER-merge20000", "FOLDER-merge-source"); stores already
// generated there with the same arguments are used again. The stores themselves are never
// changed: every merge runs on a fresh copy.
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "common/FileUtils.h"
#include "common/ProgressForm.h"
#include "common/tipsutil.h"
#include "db/IOSWhatsAppDb.h"
#include "device/IOSDevice.h"
#include "device/IOSRestoreWAMessagesThread.h"
#include "device/WhatsAppTransfer.h"
#include "itunes/BackupManifest.h"
#include "itunes/IOSLoadWAFromiTunesThread.h"
#include "itunes/Keybag.h"
#include "itunes/MBDBParser.h"
#include "whatsapp/WAMsgsSource.h"
#include "whatsapp/WhatsAppData.h"
#include "whatsapp/WhatsAppPlaces.h"

#include "benchutil.h"

namespace {

void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

void copyOver(const QString& from, const QString& to) {
    QFile::remove(to);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) QFile::remove(to + QLatin1String(suffix));
    if (!QFile::copy(from, to)) throw std::runtime_error("cannot copy " + from.toStdString());
}

void printRow(const char* what, double secs, double floor, const char* floorName) {
    std::printf("%-44s %8.3f s   %-28s %8.3f s   %5.2fx\n", what, secs, floorName, floor,
                floor > 0 ? secs / floor : 0.0);
}

int countFiles(const QString& folder) {
    int n = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

// The floor: the source's message and media rows inserted under new keys into a copy of the
// store, in one transaction, then checkpointed and closed.
double plainInsert(const QString& store, const QString& source) {
    QElapsedTimer t;
    t.start();
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(QFile::encodeName(store).constData(), &db, SQLITE_OPEN_READWRITE, nullptr), db,
          "open");
    const QByteArray attach = "attach database '" + source.toUtf8().replace('\'', "''") + "' as src";
    check(sqlite3_exec(db, attach.constData(), nullptr, nullptr, nullptr), db, "attach");
    const char* sql =
        "begin;"
        "create temp table k as select (select max(Z_PK) from main.ZWAMESSAGE) as m,"
        " (select ifnull(max(Z_PK),0) from main.ZWAMEDIAITEM) as i;"
        "insert into "
        "main.ZWAMEDIAITEM(Z_PK,Z_ENT,Z_OPT,ZMESSAGE,ZFILESIZE,ZMEDIALOCALPATH,ZTHUMBNAILLOCALPATH,"
        " ZTITLE,ZMOVIEDURATION) select Z_PK+(select i from k),Z_ENT,Z_OPT,ZMESSAGE+(select m from "
        "k),ZFILESIZE,"
        " ZMEDIALOCALPATH,ZTHUMBNAILLOCALPATH,ZTITLE,ZMOVIEDURATION from src.ZWAMEDIAITEM;"
        "insert into "
        "main.ZWAMESSAGE(Z_PK,Z_ENT,Z_OPT,ZCHATSESSION,ZGROUPMEMBER,ZMEDIAITEM,ZMESSAGEDATE,ZSORT,"
        " ZMESSAGETYPE,ZISFROMME,ZMESSAGESTATUS,ZTEXT,ZSTANZAID,ZFROMJID,ZTOJID,ZPUSHNAME)"
        " select Z_PK+(select m from k),Z_ENT,Z_OPT,ZCHATSESSION,ZGROUPMEMBER,ZMEDIAITEM+(select i from k),"
        " ZMESSAGEDATE,ZSORT,ZMESSAGETYPE,ZISFROMME,ZMESSAGESTATUS,ZTEXT,ZSTANZAID,ZFROMJID,ZTOJID,ZPUSHNAME"
        " from src.ZWAMESSAGE;"
        "commit;";
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, "insert");
    sqlite3_wal_checkpoint(db, nullptr);
    sqlite3_close(db);
    return benchutil::seconds(t);
}

// The merge worker on a phone whose WhatsApp store is a fresh copy of `prepared`; *files, when
// asked, the files of the phone's media folder afterwards.
double merge(const QString& prepared, PAbsWAMsgsSource source, int* count, int* files = nullptr) {
    auto device = QSharedPointer<IOSDevice>::create();
    device->udid = QStringLiteral("bench-merge");
    QDir root = device->whatsAppRootDir();
    root.removeRecursively();
    root = device->whatsAppRootDir();
    QDir().mkpath(root.absoluteFilePath(QLatin1String(waplaces::kDocuments)));
    QDir().mkpath(root.absoluteFilePath(waplaces::profilePictureFolder()));
    copyOver(prepared, root.absoluteFilePath(waplaces::chatStoragePath()));

    ProgressForm form(QString(), nullptr);
    IOSRestoreWAMessagesThread thread(device, source, form, nullptr);
    thread.sendDirect = false;
    const double secs = benchutil::runBehindForm(thread, form, "the merge did not succeed");
    *count = thread.count;
    if (files) *files = countFiles(root.absoluteFilePath(QLatin1String(waplaces::kLibrary)));
    return secs;
}

// The floor of the media copy: `cp -r` of the source's media folder; *files the files it copied.
double copyFloor(const QString& from, const QString& to, int* files) {
    QDir(to).removeRecursively();
    QElapsedTimer t;
    t.start();
    QProcess p;
    p.start(QStringLiteral("cp"), {QStringLiteral("-r"), from, to});
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error("cp -r failed");
    const double secs = benchutil::seconds(t);
    *files = countFiles(to);
    QDir(to).removeRecursively();
    return secs;
}

// The merge of many messages with their media files into a small store (generated once, then
// opened once as the phone keeps it), beside `cp -r` of the source's media folder.
void mediaRow(const QString& base, const QTemporaryDir& tmp, qint64 messages) {
    const QString sourceDir = base + QStringLiteral("-merge-media-source");
    if (!benchutil::generateStore(
            sourceDir, {QStringLiteral("--schema"), QStringLiteral("whatsapp"), QStringLiteral("--layout"),
                        QStringLiteral("local"), QStringLiteral("--chats"), QStringLiteral("20"),
                        QStringLiteral("--messages"), QString::number(messages), QStringLiteral("--seed"),
                        QStringLiteral("12"), QStringLiteral("--media-files"), QStringLiteral("yes"),
                        QStringLiteral("--media-ratio"), QStringLiteral("0.32")}))
        throw std::runtime_error("the fixture generator failed");
    const QString targetDir = base + QStringLiteral("-merge-media-target");
    if (!benchutil::generateStore(targetDir, benchutil::localStoreArgs(2000, 5)))
        throw std::runtime_error("the fixture generator failed");

    const QString sourceDb = tmp.filePath(QStringLiteral("media-source.sqlite"));
    copyOver(benchutil::storeFile(sourceDir), sourceDb);
    const QString library = sourceDir + QLatin1Char('/') + QLatin1String(waplaces::kLibrary);
    QSharedPointer<AbsWhatsAppDb> sourceStore(
        new IOSWhatsAppDb(sourceDb, QString(), QDir(library),
                          QDir(sourceDir + QLatin1Char('/') + waplaces::profilePictureFolder()), false));
    WhatsAppData data(sourceStore, 5000);
    sourceStore->loadDataThrow(data);

    const QString prepared = tmp.filePath(QStringLiteral("media-target.sqlite"));
    copyOver(benchutil::storeFile(targetDir), prepared);
    {
        IOSWhatsAppDb store(prepared, QString(), QDir(tmp.filePath(QStringLiteral("none"))),
                            QDir(tmp.filePath(QStringLiteral("none"))), false);
        store.beginEdit();
        store.endEdit(false);
        store.close();
    }
    int floorFiles = 0;
    const double floor = copyFloor(library, tmp.filePath(QStringLiteral("cp-floor")), &floorFiles);
    int count = 0;
    int files = 0;
    const double secs =
        merge(prepared, PAbsWAMsgsSource(new WAMsgsDataSource(data, nullptr, true)), &count, &files);
    QFile::remove(prepared);
    const QByteArray label = QStringLiteral("merge %1 messages, %2 files").arg(count).arg(files).toUtf8();
    const QByteArray floorName = QStringLiteral("cp -r of the %1 files").arg(floorFiles).toUtf8();
    printRow(label.constData(), secs, floor, floorName.constData());
    std::fflush(stdout);
}

// Runs a program to its end; throws when it fails.
void runTool(const QString& program, const QStringList& args, const QString& output = QString()) {
    QProcess p;
    p.setProcessChannelMode(output.isEmpty() ? QProcess::ForwardedChannels : QProcess::ForwardedErrorChannel);
    if (!output.isEmpty()) p.setStandardOutputFile(output);
    p.start(program, args);
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error((program + QLatin1Char(' ') + args.join(QLatin1Char(' '))).toStdString() +
                                 " failed");
}

// The password of the encrypted export backup.
const char kExportPassword[] = "bench-password";

// A backup (Manifest.db) whose group container holds a store of `messages` messages and `files`
// small media files, written once by the fixture generator into `dir`; plain, or encrypted with
// kExportPassword (every stored file and the list).
QString generateExportBackup(const QString& dir, const QString& storeDir, int files, bool encrypted) {
    const QString backup = dir + QStringLiteral("/backup");
    const QString key = QStringLiteral("files=%1 store=%2 folders=1").arg(files).arg(storeDir) +
                        (encrypted ? QStringLiteral(" encrypted class4") : QString());
    QFile marker(dir + QStringLiteral("/backup-args.txt"));
    if (QFile::exists(backup + QStringLiteral("/Manifest.db")) && marker.open(QIODevice::ReadOnly) &&
        QString::fromUtf8(marker.readAll()).trimmed() == key) {
        std::printf("backup: re-using %s\n", qPrintable(backup));
        return backup;
    }
    marker.close();
    QDir(dir).removeRecursively();
    QDir().mkpath(dir + QStringLiteral("/templates"));
    QElapsedTimer t;
    t.start();
    // The store as the phone keeps it: opened once.
    const QString store = dir + QStringLiteral("/templates/ChatStorage.sqlite");
    copyOver(benchutil::storeFile(storeDir), store);
    {
        IOSWhatsAppDb opened(store, QString(), QDir(dir + QStringLiteral("/none")),
                             QDir(dir + QStringLiteral("/none")), false);
        opened.beginEdit();
        opened.endEdit(false);
        opened.close();
    }
    QStringList templates;
    for (int i = 0; i < 8; ++i) {
        const QString path = dir + QStringLiteral("/templates/media%1.jpg").arg(i);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(256 + i * 350, char('a' + i))) < 0)
            throw std::runtime_error("cannot write a media template");
        templates << path;
    }
    const QString group = waplaces::groupDomain();
    QJsonArray records{
        QJsonObject{
            {"domain", group}, {"path", QLatin1String(waplaces::kChatStorage)}, {"content_file", store}},
        QJsonObject{{"domain", waplaces::appDomain()},
                    {"path", QStringLiteral("Library/Preferences/net.whatsapp.WhatsApp.plist")},
                    {"content_file", templates.at(0)}}};
    // The folders' own records, as a real backup lists them.
    auto folder = [&records](const QString& domain, const QString& path) {
        records.append(QJsonObject{{"domain", domain}, {"path", path}, {"kind", "dir"}});
    };
    const QString media =
        QStringLiteral("%1/%2").arg(QLatin1String(waplaces::kMessage), QLatin1String(waplaces::kMedia));
    for (const QString& path : {QString(), QStringLiteral("Library"), QStringLiteral("Library/Preferences")})
        folder(waplaces::appDomain(), path);
    for (const QString& path : {QString(), QString(QLatin1String(waplaces::kMessage)), media})
        folder(group, path);
    for (int chat = 0; chat < qMin(400, files); ++chat) {
        const QString chatFolder = QStringLiteral("%1/%2@s.whatsapp.net").arg(media).arg(chat);
        folder(group, chatFolder);
        for (int sub = 0; sub < 16 && chat + 400 * sub < files; ++sub)
            folder(group, QStringLiteral("%1/%2").arg(chatFolder).arg(sub, 0, 16));
    }
    for (int i = 0; i < files - 2; ++i)
        records.append(
            QJsonObject{{"domain", group},
                        {"path", QStringLiteral("%1/%2/%3@s.whatsapp.net/%4/%5.jpg")
                                     .arg(QLatin1String(waplaces::kMessage), QLatin1String(waplaces::kMedia))
                                     .arg(i % 400)
                                     .arg((i / 400) % 16, 0, 16)
                                     .arg(i)},
                        {"content_file", templates.at(i % templates.size())}});
    const QString plan = dir + QStringLiteral("/plan.json");
    QFile pf(plan);
    if (!pf.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the plan");
    if (encrypted) {
        // A file of protection class 4 beside WhatsApp's class-3 files, as real backups hold: a write
        // into an encrypted backup reuses a key of each class.
        records.append(QJsonObject{{"domain", "HomeDomain"},
                                   {"path", QStringLiteral("Library/Keychains/class4")},
                                   {"content_file", templates.at(1)},
                                   {"pclass", 4}});
    }
    QJsonObject planObject{{"list", "db"}, {"files", records}};
    if (encrypted) planObject.insert("encryption", QJsonObject{{"password", QLatin1String(kExportPassword)}});
    pf.write(QJsonDocument(planObject).toJson(QJsonDocument::Compact));
    pf.close();
    runTool(QStringLiteral(TLX_PYTHON), {QStringLiteral(TLX_FIXTURES_DIR "/make_backup.py"),
                                         QStringLiteral("--out"), backup, QStringLiteral("--plan"), plan});
    QDir(dir + QStringLiteral("/templates")).removeRecursively();
    if (marker.open(QIODevice::WriteOnly)) marker.write(key.toUtf8());
    std::printf("backup: %s generated in %.1f s\n", qPrintable(backup), benchutil::seconds(t));
    return backup;
}

// The export of a few messages into a plain backup of many stored files, as the window runs it
// (WhatsApp's files copied out, the merge and the write into the backup, the cache removed),
// beside its floor in the same run: `cp -a` of the backup folder (every stored file of it is
// one the export copies out) and a copy of its store synced to the disk.
void backupExportRow(const QString& base, const QTemporaryDir& tmp, qint64 storeMessages, int files,
                     int exported, bool encrypted) {
    const QString storeDir = base + QStringLiteral("-export-store%1").arg(storeMessages);
    if (!benchutil::generateStore(
            storeDir, benchutil::localStoreArgs(storeMessages, int(qMax<qint64>(5, storeMessages / 500)))))
        throw std::runtime_error("the fixture generator failed");
    const QString sourceDir = base + QStringLiteral("-export-source%1").arg(exported);
    if (!benchutil::generateStore(
            sourceDir, {QStringLiteral("--schema"), QStringLiteral("whatsapp"), QStringLiteral("--layout"),
                        QStringLiteral("local"), QStringLiteral("--chats"), QStringLiteral("3"),
                        QStringLiteral("--messages"), QString::number(exported), QStringLiteral("--seed"),
                        QStringLiteral("13")}))
        throw std::runtime_error("the fixture generator failed");
    const QString pristine = generateExportBackup(
        base + QStringLiteral("-export-backup%1%2").arg(files).arg(encrypted ? "-enc" : ""), storeDir, files,
        encrypted);

    const QString sourceDb = tmp.filePath(QStringLiteral("export-source.sqlite"));
    copyOver(benchutil::storeFile(sourceDir), sourceDb);
    QSharedPointer<AbsWhatsAppDb> sourceStore(new IOSWhatsAppDb(
        sourceDb, QString(), QDir(sourceDir + QLatin1Char('/') + QLatin1String(waplaces::kLibrary)),
        QDir(sourceDir + QLatin1Char('/') + waplaces::profilePictureFolder()), false));
    WhatsAppData data(sourceStore, 5000);
    sourceStore->loadDataThrow(data);

    // The floor: cp -a of the backup, then a copy of its store synced.
    const QString work = tmp.filePath(QStringLiteral("export-backup"));
    QDir(work).removeRecursively();
    runTool(QStringLiteral("sync"), {});
    QElapsedTimer t;
    t.start();
    runTool(QStringLiteral("cp"), {QStringLiteral("-a"), pristine, work});
    const double cpSecs = benchutil::seconds(t);
    const QString storeId =
        MBDBParser::getFileHashName(waplaces::groupDomain(), QLatin1String(waplaces::kChatStorage));
    const QString storedStore = work + QLatin1Char('/') + storeId.left(2) + QLatin1Char('/') + storeId;
    t.start();
    runTool(QStringLiteral("dd"),
            {QStringLiteral("if=") + storedStore,
             QStringLiteral("of=") + tmp.filePath(QStringLiteral("store-copy")), QStringLiteral("bs=1M"),
             QStringLiteral("conv=fsync"), QStringLiteral("status=none")});
    const double storeSecs = benchutil::seconds(t);
    QFile::remove(tmp.filePath(QStringLiteral("store-copy")));
    const double floor = cpSecs + storeSecs;

    // The same work as the export's by plain tools (for a plain list, which sqlite3 reads).
    double sameWork = 0;
    double listReadSecs = 0;
    double copiedOutSecs = 0;
    double writtenSecs = 0;
    int copiedOutFiles = 0;
    if (!encrypted) {
        // The same work as the export's by plain tools: every row of the list read; the stored files
        // the export copies out (WhatsApp's files but its media) copied; the store and the list each
        // written with fsync.
        const QString listFile = work + QStringLiteral("/Manifest.db");
        const QString ids = tmp.filePath(QStringLiteral("copied-out.txt"));
        runTool(
            QStringLiteral("sqlite3"),
            {listFile, QStringLiteral("select fileID from Files where flags=1 and domain in ('%1','%2') and "
                                      "relativePath not like 'Media/%' and relativePath not like "
                                      "'Message/Media/%' and relativePath not like 'Library/Media/%'")
                           .arg(waplaces::appDomain(), waplaces::groupDomain())},
            ids);
        QStringList copiedOut;
        QFile idFile(ids);
        if (!idFile.open(QIODevice::ReadOnly))
            throw std::runtime_error("the list of stored files was not written");
        for (const QByteArray& id : idFile.readAll().split('\n'))
            if (!id.trimmed().isEmpty())
                copiedOut << work + QLatin1Char('/') + QString::fromLatin1(id.trimmed().left(2)) +
                                 QLatin1Char('/') + QString::fromLatin1(id.trimmed());
        const QString plainOut = tmp.filePath(QStringLiteral("plain-out"));
        QDir().mkpath(plainOut);
        runTool(QStringLiteral("sync"), {});
        t.start();
        runTool(QStringLiteral("sqlite3"), {listFile, QStringLiteral("select * from Files")},
                QStringLiteral("/dev/null"));
        listReadSecs = benchutil::seconds(t);
        t.start();
        runTool(QStringLiteral("cp"), QStringList{QStringLiteral("-a")} + copiedOut + QStringList{plainOut});
        copiedOutSecs = benchutil::seconds(t);
        t.start();
        for (const QString& written : {storedStore, listFile})
            runTool(QStringLiteral("dd"),
                    {QStringLiteral("if=") + written,
                     QStringLiteral("of=") + plainOut + QStringLiteral("/written"), QStringLiteral("bs=1M"),
                     QStringLiteral("conv=fsync"), QStringLiteral("status=none")});
        writtenSecs = benchutil::seconds(t);
        QDir(plainOut).removeRecursively();
        sameWork = listReadSecs + copiedOutSecs + writtenSecs;
        copiedOutFiles = int(copiedOut.size());
        runTool(QStringLiteral("sync"), {});
    }

    // The export into the copy the floor made, step by step as the window takes them.
    t.start();
    BackupManifest backup(work);
    backup.readManifestInfo();
    const QString unfinished = backup.completeStoppedWrite();
    if (!unfinished.isEmpty()) throw std::runtime_error(unfinished.toStdString());
    const double completeSecs = benchutil::seconds(t);
    double unlockSecs = 0;
    if (encrypted) {
        QElapsedTimer u;
        u.start();
        if (!backup.setPasscodeNoUIThrow(QLatin1String(kExportPassword)))
            throw std::runtime_error("the password was not accepted");
        unlockSecs = benchutil::seconds(u);
    }
    backup.parseExportInfo();
    const double openSecs = benchutil::seconds(t);
    auto device = QSharedPointer<IOSDevice>::create();
    device->udid = QStringLiteral("virtual_") + backup.dirPathMd5();
    // The export copies out, merges and writes under the backup's lock, and removes its cache
    // before it lets go: its steps are timed through its step hook.
    QElapsedTimer w;
    double copySecs = 0;
    double writeSecs = 0;
    WhatsAppTransfer::setStepHook([&](const char* step) {
        if (qstrcmp(step, "locked") == 0) w.start();
        if (qstrcmp(step, "copied") == 0) {
            copySecs = benchutil::seconds(w);
            w.start();
        }
    });
    WhatsAppTransfer transfer(device, nullptr);
    QStringList left;
    const bool done = transfer.intoITunesBackup(PAbsWAMsgsSource(new WAMsgsDataSource(data, nullptr, true)),
                                                backup, &left, nullptr, true);
    WhatsAppTransfer::setStepHook(nullptr);
    if (!done) throw std::runtime_error("the export did not succeed");
    writeSecs = benchutil::seconds(w);
    const double secs = benchutil::seconds(t);
    // What removing as many files costs on this disk: rm -rf of the backup copy.
    w.start();
    runTool(QStringLiteral("rm"), {QStringLiteral("-rf"), work});
    const double rmSecs = benchutil::seconds(w);

    // The password's key derivation alone, as the unlock runs it: what an encrypted export may
    // cost beyond the floor.
    double kdfSecs = 0;
    if (encrypted) {
        const _KeybagInfo keybag = parseKeybag(backup.info.BackupKeyBag);
        QElapsedTimer k;
        k.start();
        if (derivePasswordKey(QByteArray(kExportPassword), keybag).isEmpty())
            throw std::runtime_error("the keybag gives no password key");
        kdfSecs = benchutil::seconds(k);
    }

    const qint64 storeBytes = QFileInfo(benchutil::storeFile(storeDir)).size();
    std::printf("export of %d messages into %s backup of %d stored files (%.0f MB store):\n",
                transfer.messagesDone(), encrypted ? "an encrypted" : "a plain", files, storeBytes / 1e6);
    std::printf(
        "  open %.3f s (of which the check for a stopped write %.3f s, the unlock %.3f s), copy out %.3f s, "
        "merge and write %.3f s (with the cache removed)\n",
        openSecs, completeSecs, unlockSecs, copySecs, writeSecs);
    std::printf("  floor: cp -a of the backup %.3f s + store copied with fsync %.3f s\n", cpSecs, storeSecs);
    std::printf("  (rm -rf of the backup's copy, beside the cache removal: %.3f s)\n", rmSecs);
    const QByteArray label =
        QStringLiteral("export %1 messages, %2 files").arg(transfer.messagesDone()).arg(files).toUtf8();
    if (encrypted) {
        std::printf("  the password's key derivation alone %.3f s\n", kdfSecs);
        printRow(label.constData(), secs, floor + kdfSecs, "cp -a + store copy + KDF");
        std::printf("export / (floor + key derivation): %.2fx (goal: within 2x)\n",
                    floor + kdfSecs > 0 ? secs / (floor + kdfSecs) : 0.0);
    } else {
        std::printf(
            "  the same work by plain tools %.3f s: the list's rows read by sqlite3 %.3f s, cp -a of the %d "
            "stored files copied out %.3f s, store and list written with fsync %.3f s\n",
            sameWork, listReadSecs, copiedOutFiles, copiedOutSecs, writtenSecs);
        printRow(label.constData(), secs, floor, "cp -a + store copy, fsync");
        std::printf("export / floor: %.2fx (goal: within 2x)\n", floor > 0 ? secs / floor : 0.0);
        printRow(label.constData(), secs, sameWork, "same work by plain tools");
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The phone's folders go into a data folder of this run only.
    QTemporaryDir home;
    if (!home.isValid()) return 1;
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("share"))));
    QApplication app(argc, argv);
    Q_INIT_RESOURCE(res);
    g_setMessageBoxHook([](QMessageBox& box) {
        std::fprintf(stderr, "box: %s\n", qUtf8Printable(box.text()));
        return int(QMessageBox::Ok);
    });

    QString dir;
    QList<qint64> sizes{20000, 1000000};
    qint64 merged = 1000;
    qint64 mediaMessages = 17000;
    bool onlyMedia = false;
    bool onlyExport = false;
    bool exportEncrypted = false;
    qint64 exportStore = 250000;
    int exportFiles = 112000;
    int exportMessages = 60;
    QStringList args = app.arguments();
    if (args.removeAll(QStringLiteral("--only-media")) > 0) onlyMedia = true;
    if (args.removeAll(QStringLiteral("--only-export")) > 0) onlyExport = true;
    if (args.removeAll(QStringLiteral("--export-encrypted")) > 0) exportEncrypted = true;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--media")) {
            mediaMessages = args[i + 1].toLongLong();
        } else if (args[i] == QLatin1String("--export-store")) {
            exportStore = args[i + 1].toLongLong();
        } else if (args[i] == QLatin1String("--export-files")) {
            exportFiles = args[i + 1].toInt();
        } else if (args[i] == QLatin1String("--export-messages")) {
            exportMessages = args[i + 1].toInt();
        } else if (args[i] == QLatin1String("--dir")) {
            dir = args[i + 1];
        } else if (args[i] == QLatin1String("--merge")) {
            merged = args[i + 1].toLongLong();
        } else if (args[i] == QLatin1String("--sizes")) {
            sizes.clear();
            for (const QString& s : args[i + 1].split(QLatin1Char(','))) sizes << s.toLongLong();
        }
    }
    QTemporaryDir tmp;
    const QString base = dir.isEmpty() ? tmp.filePath(QStringLiteral("store")) : dir;

    try {
        if (onlyExport) {
            backupExportRow(base, tmp, exportStore, exportFiles, exportMessages, exportEncrypted);
            return 0;
        }
        if (mediaMessages > 0) mediaRow(base, tmp, mediaMessages);
        if (onlyMedia) return 0;
        // The messages to merge: a store of their own, with media files and profile pictures;
        // one of its chats (the broadcast list) is in every target store too.
        const QString sourceDir = base + QStringLiteral("-merge-source");
        if (!benchutil::generateStore(
                sourceDir,
                {QStringLiteral("--schema"), QStringLiteral("whatsapp"), QStringLiteral("--layout"),
                 QStringLiteral("local"), QStringLiteral("--chats"), QStringLiteral("5"),
                 QStringLiteral("--messages"), QString::number(merged), QStringLiteral("--seed"),
                 QStringLiteral("11"), QStringLiteral("--media-files"), QStringLiteral("yes")}))
            return 1;
        const QString sourceDb = tmp.filePath(QStringLiteral("source.sqlite"));
        copyOver(benchutil::storeFile(sourceDir), sourceDb);
        QSharedPointer<AbsWhatsAppDb> sourceStore(new IOSWhatsAppDb(
            sourceDb, QString(), QDir(sourceDir + QLatin1Char('/') + QLatin1String(waplaces::kLibrary)),
            QDir(sourceDir + QLatin1Char('/') + waplaces::profilePictureFolder()), false));
        WhatsAppData data(sourceStore, 5000);
        sourceStore->loadDataThrow(data);

        QList<double> merges;
        for (const qint64 size : sizes) {
            const QString storeDir =
                size == 1000000 && !dir.isEmpty() ? base : base + QStringLiteral("-merge%1").arg(size);
            const int chats = int(qMax<qint64>(5, size / 500));
            if (!benchutil::generateStore(storeDir, benchutil::localStoreArgs(size, chats))) return 1;
            // The store as the phone keeps it: opened once, so that what a first open does (the
            // purge of a removed chat) is not part of the merge.
            const QString prepared = tmp.filePath(QStringLiteral("prepared%1.sqlite").arg(size));
            copyOver(benchutil::storeFile(storeDir), prepared);
            {
                IOSWhatsAppDb store(prepared, QString(), QDir(tmp.filePath(QStringLiteral("none"))),
                                    QDir(tmp.filePath(QStringLiteral("none"))), false);
                store.beginEdit();
                store.endEdit(false);
                store.close();
            }
            const QString plainCopy = tmp.filePath(QStringLiteral("plain.sqlite"));
            copyOver(prepared, plainCopy);
            const double floor = plainInsert(plainCopy, sourceDb);
            QFile::remove(plainCopy);
            int count = 0;
            data.clearCache();
            const double secs =
                merge(prepared, PAbsWAMsgsSource(new WAMsgsDataSource(data, nullptr, true)), &count);
            QFile::remove(prepared);
            merges << secs;
            const QByteArray label =
                QStringLiteral("merge %1 messages into %2").arg(count).arg(size).toUtf8();
            printRow(label.constData(), secs, floor, "sqlite3 inserts of the rows");
            std::fflush(stdout);
        }
        if (merges.size() == 2 && merges[0] > 0)
            std::printf("merge into %lld / merge into %lld: %.2fx (goal: within 2x)\n",
                        static_cast<long long>(sizes[1]), static_cast<long long>(sizes[0]),
                        merges[1] / merges[0]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
