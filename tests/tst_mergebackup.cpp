// Writing merged WhatsApp files into iTunes backups of every list format (the road of a
// transfer: merge, the items chosen by the iOS version, the files written into the backup, the
// loader reading it back), the records that appendFile makes, cancel and failure leaving the
// backup as it was, links in a backup, and the pruned file list of a device restore.
#include <sqlite3.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMetaMethod>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <memory>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "common/PrivateTempDir.h"
#include "common/ProgressForm.h"
#include "db/IOSWhatsAppDb.h"
#include "db/WhatsAppDbThreads.h"
#include "device/IOSDevice.h"
#include "device/WhatsAppTransfer.h"
#include "backupreadback.h"
#include "failingcalls.h"
#include "generatedbackup.h"
#include "formrun.h"
#include "guitest.h"
#include "itunes/BackupManifest.h"
#include "itunes/BackupWriteGuard.h"
#include "itunes/BackupWriteJournal.h"
#include "itunes/IOSLoadWAFromiTunesThread.h"
#include "itunes/IOSMergeWAFiles2iTunesBKThread.h"
#include "itunes/MBDBParser.h"
#include "rawsql.h"
#include "retime.h"
#include "syncfailure.h"
#include "testutil.h"
#include "whatsapp/WAMsgsSource.h"

namespace {

using backupreadback::linkTree;
using backupreadback::readBackFolder;
using backupreadback::unevenRecords;

const char kApp[] = "AppDomain-net.whatsapp.WhatsApp";
const char kGroup[] = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";
using Item = IOSMergeWAFiles2iTunesBKThread::_Item;

QString sha1(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

using backupplan::rec;

using Run = guitest::FormRun;

template <class Thread>
Run runThread(Thread& thread, ProgressForm& form, std::function<void(ProgressForm*)> whileRunning = nullptr) {
    return guitest::runUnderForm(thread, form, std::move(whileRunning));
}

Run writeFiles(BackupManifest& bm, const QList<Item>& items,
               std::function<void(ProgressForm*)> whileRunning = nullptr) {
    ProgressForm form(QString(), nullptr);
    IOSMergeWAFiles2iTunesBKThread thread(bm, items, form, nullptr);
    return runThread(thread, form, whileRunning);
}

// A copy of the folder as `cp -a` makes it (new inode numbers, the same bytes and times): a
// backup copied or moved to another disk after a write stopped.
bool copyTree(const QString& from, const QString& to) {
    return QProcess::execute("cp", {"-a", from, to}) == 0;
}

// The entries of a folder that a write leaves only while it runs (temporary files, journals,
// the lock).
QStringList writeLeftovers(const QString& folder) {
    QStringList left;
    for (const QString& entry : testutil::folderSnapshot(folder))
        if (entry.contains(".tlx-") || entry.contains("Tamberlinox-write")) left << entry;
    return left;
}

// The stored file of a record in either layout.
QString storedFile(const QString& folder, const QString& list, const QString& domain, const QString& path) {
    const QString id = MBDBParser::getFileHashName(domain, path);
    return list == "db" ? folder + "/" + id.left(2) + "/" + id : folder + "/" + id;
}

// The plan of a backup in one of the five forms a write meets, with a database, a media file
// and a class-4 record.
QJsonObject formPlan(const QString& form) {
    const bool mbdb = form.contains("mbdb");
    QJsonObject plan{{"list", mbdb ? "mbdb" : "db"},
                     {"files", QJsonArray{rec(kGroup, "ChatStorage.sqlite", {{"content", "old store"}}),
                                          rec(kGroup, "Message/Media/old.jpg", {{"content", "old media"}}),
                                          rec("HomeDomain", "four", {{"content", "4"}, {"pclass", 4}})}}};
    if (form.startsWith("encrypted")) plan.insert("encryption", QJsonObject{{"password", "pw"}});
    if (form == "iOS 10 form")
        plan.insert("encryption", QJsonObject{{"password", "pw"}, {"manifest_key", false}});
    return plan;
}

void addForms() {
    QTest::addColumn<QString>("form");
    for (const char* form : {"plain Manifest.db", "encrypted Manifest.db", "iOS 10 form",
                             "plain Manifest.mbdb", "encrypted Manifest.mbdb"})
        QTest::newRow(form) << QString(form);
}

// Every record and what its stored file holds, for comparing two states of a backup.
QStringList recordContents(const QHash<QString, QJsonObject>& rows) {
    QStringList out;
    for (auto it = rows.constBegin(); it != rows.constEnd(); ++it)
        out << it.key() + " " + it.value().value("plain_sha1").toString();
    out.sort();
    return out;
}

// Every record of the backup as the generator reads it back, by "domain/relativePath".
QHash<QString, QJsonObject> readBack(const GeneratedBackup& bk) {
    const QString out = bk.folder + "-readback.json";
    QString err;
    if (!testutil::runFixture(
            "backup_crypto.py",
            {"readback", "--folder", bk.folder, "--desc", bk.folder + ".json", "--describe", out}, &err))
        qFatal("backup_crypto.py readback: %s", qPrintable(err));
    QHash<QString, QJsonObject> rows;
    for (const QJsonValue& v : QJsonDocument::fromJson(testutil::readFile(out)).array()) {
        const QJsonObject r = v.toObject();
        rows.insert(r.value("domain").toString() + "/" + r.value("relativePath").toString(), r);
    }
    return rows;
}

}  // namespace

class TestMergeBackup : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;
    QTranslator m_translator;
    QList<WhatsAppData> m_loaded;
    int m_count = 0;

    QString newDir(const QString& stem) { return m_tmp.filePath(QString("%1%2").arg(stem).arg(++m_count)); }

    GeneratedBackup generate(const QJsonObject& plan) {
        GeneratedBackup bk;
        QString error;
        if (!bk.generate(newDir("bk"), plan, &error)) qFatal("make_backup.py: %s", qPrintable(error));
        return bk;
    }

    QString localFile(const QString& name, const QByteArray& content) {
        const QString path = m_tmp.filePath("local/" + name);
        testutil::writeFile(path, content);
        return path;
    }

    // The folder as a write stopped at one of its steps left it.
    struct Stop {
        QString step;
        QString folder;  // "" when the snapshot could not be made
    };

    // Writes items into bk and answers the folder as it stood at each step of the write, each
    // snapshot made by snap (links to the same files, or a copy) into a new folder named after
    // stem; run gets what the write gave.
    QList<Stop> writeWithStops(const GeneratedBackup& bk, const QList<Item>& items, const QString& stem,
                               bool (*snap)(const QString&, const QString&), Run* run) {
        QList<Stop> stops;
        IOSMergeWAFiles2iTunesBKThread::setStepHook([&](const char* step) {
            const QString folder = newDir(stem);
            stops << Stop{QString::fromLatin1(step), snap(bk.folder, folder) ? folder : QString()};
        });
        auto bm = bk.open();
        *run = writeFiles(*bm, items);
        IOSMergeWAFiles2iTunesBKThread::setStepHook(nullptr);
        return stops;
    }

    // One road of road_data() into a backup, with what it gave.
    struct Road {
        GeneratedBackup bk;
        quint64 oldMaxInode = 0;  // the highest inode number before the export
        bool loaded = false;      // WhatsApp's files came out of the backup
        int made = 0;             // new messages made from the cached store
        QStringList media;        // the two new media files (local paths)
        bool exported = false;
        QStringList boxes;  // shown during the export
        QStringList notPutBack;
        WhatsAppTransfer::Merged merged;
        QHash<QString, QJsonObject> before;  // every record as the generator read it before the export
    };
    QHash<QString, Road> m_roads;

    static void road_data();
    QJsonObject roadPlan(const QString& list, bool encrypted, const QString& ios);
    const Road& road();

private slots:
    void initTestCase();
    void appendFileAddsFolders();
    void appendFileRefusesFileAsFolder();
    void roadWritesMergedFiles_data();
    void roadWritesMergedFiles();
    void roadReloads_data();
    void roadReloads();
    void roadKeepsOtherRecords_data();
    void roadKeepsOtherRecords();
    void roadPrunedList_data();
    void roadPrunedList();
    void classFourItem_data();
    void classFourItem();
    void itemsByIosVersion();
    void emptyItemList();
    void encryptedWithoutKeys();
    void cancelLeavesBackup();
    void failureLeavesBackup_data();
    void failureLeavesBackup();
    void linkIsReplacedNotWrittenThrough();
    void stoppedWriteOpensWhole_data();
    void stoppedWriteOpensWhole();
    void copiedStopAmongMoves_data();
    void copiedStopAmongMoves();
    void coarseCopiedStopHeals_data();
    void coarseCopiedStopHeals();
    void failedSyncFailsExport_data();
    void failedSyncFailsExport();
    void replacedPlaceIsKept_data();
    void replacedPlaceIsKept();
    void secondWriterRefused_data();
    void secondWriterRefused();
    void stoppedUndoCompletes_data();
    void stoppedUndoCompletes();
    void plantedJournalStaysInside_data();
    void plantedJournalStaysInside();
    void undoNamesOnlyDamage_data();
    void undoNamesOnlyDamage();
    void journalByInodes_data();
    void journalByInodes();
    void writeKeepsModes_data();
    void writeKeepsModes();
    void prunedManifest_data();
    void prunedManifest();
    void listChangedSinceOpening_data();
    void listChangedSinceOpening();
    void manySmallFiles_data();
    void manySmallFiles();
    void failedFileFailsWrite_data();
    void failedFileFailsWrite();
};

void TestMergeBackup::initTestCase() {
    testutil::isolateNetwork();
    QVERIFY(m_translator.load(":/en.qm"));
    QApplication::installTranslator(&m_translator);
}

void TestMergeBackup::appendFileAddsFolders() {
    MBDBParser::MBDBItemMap map;
    map.maxInode64 = quint64(1) << 33;  // beyond 32 bits: new numbers follow the whole number
    MBDBParser::_MBDBItem root;
    root.domain.setVal(kGroup);
    root.relativePath.setVal("");
    root.Mode = 0x41ED;
    map.items.insert(root.backupFileName(), root);
    const QString stored = localFile("append.jpg", "picture");
    // The records take the stored file's time as it stands, in seconds since 1970.
    const quint32 mtime = 1234567890u;
    {
        QFile touch(stored);
        QVERIFY(touch.open(QIODevice::ReadWrite));
        QVERIFY(touch.setFileTime(QDateTime::fromSecsSinceEpoch(mtime, Qt::UTC),
                                  QFileDevice::FileModificationTime));
    }
    MBDBParser::ProtectionClsKeyInfo cls3;
    cls3.protectionClass = 3;
    cls3.wrappedKey.setVal(QByteArray(44, 'k'));
    QString error;
    const QString rel = "Message/Media/123@s.whatsapp.net/a/x.jpg";
    QVERIFY(MBDBParser::appendFile(map, false, stored, kGroup, rel, 7, &cls3, nullptr, &error));
    QCOMPARE(error, QString());
    QCOMPARE(map.items.size(), 6);
    const QStringList order{"Message/Media/123@s.whatsapp.net/a", "Message/Media/123@s.whatsapp.net",
                            "Message/Media", "Message", rel};
    for (int i = 0; i < order.size(); ++i) {
        const MBDBParser::_MBDBItem item = map.items.value(MBDBParser::getFileHashName(kGroup, order[i]));
        QCOMPARE(item.relativePath.toString(), order[i]);
        QCOMPARE(item.fullInodeNumber(), (quint64(1) << 33) + 1 + quint64(i));
        QCOMPARE(item.UserID, 501u);
        QCOMPARE(item.GroupID, 501u);
        QVERIFY(item.added);
        const bool file = i == order.size() - 1;
        QCOMPARE(int(item.Mode), file ? 0x81A4 : 0x41C0);
        QCOMPARE(int(item.ProtectionClass), file ? 3 : 0);
        QCOMPARE(item.Size, quint64(file ? 7 : 0));
        QCOMPARE(item.EncryptionKey.val, file ? QByteArray(44, 'k') : QByteArray());
        QCOMPARE(item.LastModified, mtime);
        QCOMPARE(item.LastStatusChange, mtime);
        QCOMPARE(item.Birth, mtime);
    }
    QCOMPARE(map.maxInode64, (quint64(1) << 33) + 5);
}

void TestMergeBackup::appendFileRefusesFileAsFolder() {
    MBDBParser::MBDBItemMap map;
    MBDBParser::_MBDBItem media;
    media.domain.setVal(kGroup);
    media.relativePath.setVal("Message/Media");
    media.Mode = 0x81A4;
    map.insert(media);
    QString error;
    QVERIFY(!MBDBParser::appendFile(map, false, localFile("refused.jpg", "x"), kGroup,
                                    "Message/Media/c/x.jpg", 1, nullptr, nullptr, &error));
    QCOMPARE(
        error,
        QString("MBDBParser::appendFile(Message/Media/c/x.jpg) error. \"Message/Media\" is not a folder."));
}

void TestMergeBackup::road_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QString>("ios");
    QTest::newRow("Manifest.mbdb") << "mbdb" << false << "14.2";
    QTest::newRow("plain Manifest.db") << "db" << false << "14.2";
    QTest::newRow("Manifest.db encrypted whole") << "db" << true << "14.2";
    QTest::newRow("encrypted Manifest.mbdb") << "mbdb" << true << "14.2";
    QTest::newRow("iOS 8.2.1: databases in the app container") << "mbdb" << false << "8.2.1";
}

// A backup of the row's list format, encryption and iOS version, with WhatsApp's store and
// search index, old companions of both, and a file of protection class 4.
QJsonObject TestMergeBackup::roadPlan(const QString& list, bool encrypted, const QString& ios) {
    const bool appDbs = ios == "8.2.1";
    const QString dbDomain = appDbs ? kApp : kGroup;
    const QString dbDir = appDbs ? "Documents/" : "";
    const QString search = m_tmp.filePath(QString("search%1.sqlite").arg(++m_count));
    if (!testutil::runFixture("make_chatsearch.py", {"create", search})) qFatal("make_chatsearch.py failed");
    QJsonObject plan{
        {"list", list},
        {"device", QJsonObject{{"ProductVersion", ios}}},
        {"whatsapp",
         QJsonObject{{"store_args", QJsonArray{"--chats", "3", "--messages", "30", "--media-files", "yes"}}}},
        {"files",
         QJsonArray{rec(dbDomain, dbDir + "ChatSearch.sqlite", {{"content_file", search}}),
                    rec(dbDomain, dbDir + "ChatStorage.sqlite-wal", {{"content", "old frames"}}),
                    rec(dbDomain, dbDir + "ChatSearch.sqlite-shm", {{"content", "old index"}}),
                    rec("HomeDomain", "Library/four", {{"content", "4"}, {"pclass", 4}}),
                    // The highest inode number lies in a domain the export does not write,
                    // beyond 32 bits: new records are numbered above it all the same.
                    rec("HomeDomain", "Library/highest", {{"content", "h"}, {"inode", 6000000000.0}}),
                    rec(kGroup, "Message/Media/kept.jpg", {{"content", "kept"}})}}};
    if (encrypted) plan.insert("encryption", QJsonObject{{"password", "pw"}});
    return plan;
}

// The road into a backup of the current row, run once per row: WhatsApp's files loaded out of
// it as the window loads them, then the window's export (WhatsAppTransfer::intoITunesBackup) of
// two new messages with two new media files (one of them empty).
const TestMergeBackup::Road& TestMergeBackup::road() {
    QFETCH(QString, list);
    QFETCH(bool, encrypted);
    QFETCH(QString, ios);
    const QString row = QTest::currentDataTag();
    if (m_roads.contains(row)) return m_roads[row];
    Road& out = m_roads[row];
    out.bk = generate(roadPlan(list, encrypted, ios));
    for (const QJsonValue& v : out.bk.records())
        out.oldMaxInode = qMax(out.oldMaxInode, quint64(v.toObject()["inode"].toDouble()));

    out.before = readBack(out.bk);
    auto bm = out.bk.openForExport();
    auto device = QSharedPointer<IOSDevice>::create();
    device->udid = QString("road-%1").arg(m_count);
    {
        ProgressForm form(QString(), nullptr);
        IOSLoadWAFromiTunesThread loader(bm.get(), form, device->cacheDir().absolutePath());
        loader.setMediaLeftOut(true);
        out.loaded = runThread(loader, form).result == 1;
    }
    if (!out.loaded) return out;
    const QString root = device->whatsAppRootDir().absolutePath();

    // Two new messages made from text messages of the cached store.
    auto source = QSharedPointer<WAMsgsListSource>::create();
    {
        QSharedPointer<AbsWhatsAppDb> db(new IOSWhatsAppDb(root + "/Documents/ChatStorage.sqlite", QString(),
                                                           QDir(root + "/Library"),
                                                           QDir(root + "/Library/Media/Profile"), false));
        WhatsAppData data = LoadWhatsAppDbThread::loadThrow(db);
        m_loaded << data;
        _ChatSession* chat = data.chat(1);
        for (qint64 i = 0; chat && i < data.msgsCount(chat) && source->msgs.size() < 2; ++i) {
            _Message m = data.msgAt(chat, i, true);
            if (m.ZMESSAGETYPE != WAMsgText || m.media || m.parent) continue;
            m.Z_PK = 0;
            m.ZSTANZAID = QString("road-new-%1").arg(source->msgs.size());
            source->msgs << m;
        }
        db->close();
    }
    out.made = source->msgs.size();
    if (out.made != 2) return out;
    auto picture = QSharedPointer<_MediaItem>::create();
    picture->ZMEDIALOCALPATH = "/Media/road/a.jpg";
    picture->mediaPath = localFile("road/a.jpg", QByteArray(5000, 'a'));
    auto empty = QSharedPointer<_MediaItem>::create();
    empty->ZMEDIALOCALPATH = "/Media/road/empty.jpg";
    empty->mediaPath = localFile("road/empty.jpg", QByteArray());
    source->msgs[0].media = picture;
    source->msgs[0].ZMESSAGETYPE = WAMsgImage;
    source->msgs[1].media = empty;
    out.media = QStringList{picture->mediaPath, empty->mediaPath};

    guitest::BoxRecorder boxes(true);
    WhatsAppTransfer transfer(device, nullptr);
    out.exported = transfer.intoITunesBackup(source, *bm, &out.notPutBack);
    out.boxes = boxes.texts;
    out.merged = transfer.merged();
    return out;
}

#define ROAD(name)                       \
    const Road& name = road();           \
    QVERIFY(name.loaded);                \
    QCOMPARE(name.made, 2);              \
    QCOMPARE(name.boxes, QStringList()); \
    QVERIFY(name.exported);              \
    QCOMPARE(name.merged.count, 2)

void TestMergeBackup::roadWritesMergedFiles_data() {
    road_data();
}

// The generator reads every new and updated record back and decrypts its stored file with the
// key the record carries: the databases with empty companions, the media and their folders.
void TestMergeBackup::roadWritesMergedFiles() {
    QFETCH(QString, list);
    QFETCH(bool, encrypted);
    QFETCH(QString, ios);
    ROAD(r);
    const bool appDbs = ios == "8.2.1";
    const QString dbDomain = appDbs ? kApp : kGroup;
    const QString dbDir = appDbs ? "Documents/" : "";
    const QString mediaDomain = appDbs ? kApp : r.merged.domain;
    const QHash<QString, QJsonObject> rows = readBack(r.bk);
    if (list == "db" && encrypted) QCOMPARE(QFileInfo(r.bk.folder + "/Manifest.db").size() % 512, qint64(16));
    auto expectFile = [&](const QString& key, const QString& localPath) {
        QVERIFY2(rows.contains(key), qPrintable(key));
        const QJsonObject row = rows.value(key);
        const QByteArray content = testutil::readFile(localPath);
        QCOMPARE(row.value("plain_sha1").toString(), sha1(content));
        QCOMPARE(qint64(row.value("size").toDouble()), qint64(content.size()));
        if (encrypted) {
            QCOMPARE(row.value("key_class").toInt(), row.value("protectionClass").toInt());
            QVERIFY(row.value("stored_size").toInt() > content.size());
        } else {
            QVERIFY(!row.contains("key_class"));
        }
    };
    expectFile(dbDomain + "/" + dbDir + "ChatStorage.sqlite", r.merged.chatStoragePath);
    expectFile(dbDomain + "/" + dbDir + "ChatSearch.sqlite", r.merged.chatSearchPath);
    for (const char* companion : {"ChatStorage.sqlite-wal", "ChatStorage.sqlite-shm", "ChatSearch.sqlite-wal",
                                  "ChatSearch.sqlite-shm"}) {
        const QString key = dbDomain + "/" + dbDir + QLatin1String(companion);
        expectFile(key, r.merged.chatStoragePath + "-wal");
        QCOMPARE(rows.value(key).value("size").toInt(), 0);
    }
    QCOMPARE(r.merged.files.value(r.media[0]), QString("Message/Media/road/a.jpg"));
    const QString picturePath = r.merged.files.value(r.media[0]);
    expectFile(mediaDomain + "/" + picturePath, r.media[0]);
    expectFile(mediaDomain + "/" + r.merged.files.value(r.media[1]), r.media[1]);
    const QJsonObject folder = rows.value(mediaDomain + "/" + picturePath.section('/', 0, -2));
    QCOMPARE(folder.value("mode").toInt(), 0x41C0);
    QVERIFY(quint64(folder.value("inode").toDouble()) > r.oldMaxInode);
    QSet<qint64> inodes;
    for (const QJsonObject& row : rows) inodes.insert(qint64(row.value("inode").toDouble()));
    QCOMPARE(inodes.size(), rows.size());
    // The copy the export works on holds no media: none came out of the backup, and the merge
    // put none of the new messages' files there (the backup took them from their source).
    const QDir root(QFileInfo(r.merged.chatStoragePath).absolutePath() + "/..");
    QVERIFY(QFileInfo(root.filePath("Documents/ChatStorage.sqlite")).isFile());
    QVERIFY(!QFileInfo::exists(root.filePath("Library/Media")));
}

void TestMergeBackup::roadKeepsOtherRecords_data() {
    road_data();
}

// Every record the export did not write (other domains, WhatsApp's own untouched media and
// folders) reads back through the generator's reader as it did before, in every list form: a
// Manifest.mbdb, which the write rewrites whole, as much as a Manifest.db whose rows it changes.
void TestMergeBackup::roadKeepsOtherRecords() {
    QFETCH(QString, ios);
    ROAD(r);
    const bool appDbs = ios == "8.2.1";
    const QString dbPrefix = QString(appDbs ? kApp : kGroup) + "/" + (appDbs ? "Documents/" : "");
    const QHash<QString, QJsonObject> rows = readBack(r.bk);
    int kept = 0;
    for (auto it = r.before.constBegin(); it != r.before.constEnd(); ++it) {
        const QString name = it.key().mid(dbPrefix.size());
        if (it.key().startsWith(dbPrefix) && name.startsWith("ChatS")) continue;  // written by the export
        QVERIFY2(rows.contains(it.key()), qPrintable(it.key()));
        QCOMPARE(rows.value(it.key()), it.value());
        ++kept;
    }
    QVERIFY(kept >= 4);
}

void TestMergeBackup::roadReloads_data() {
    road_data();
}

// The loader reads the backup back; the store it copies out holds the new messages.
void TestMergeBackup::roadReloads() {
    ROAD(r);
    auto again = r.bk.open();
    const QString cache = newDir("reloaded");
    {
        ProgressForm form(QString(), nullptr);
        IOSLoadWAFromiTunesThread loader(again.get(), form, cache);
        QCOMPARE(runThread(loader, form).result, 1);
    }
    QCOMPARE(rawsql::query(cache + "/net.whatsapp.WhatsApp/Documents/ChatStorage.sqlite",
                           "select count(*) from ZWAMESSAGE where ZSTANZAID like 'road-new-%'"),
             QString("2"));
}

// The rows of road_data() with a Manifest.db, the list a restore prunes.
void TestMergeBackup::roadPrunedList_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QString>("ios");
    QTest::newRow("plain Manifest.db") << "db" << false << "14.2";
    QTest::newRow("Manifest.db encrypted whole") << "db" << true << "14.2";
}

// The pruned list of a restore lists the empty companions only.
void TestMergeBackup::roadPrunedList() {
    QFETCH(bool, encrypted);
    ROAD(r);
    auto again = r.bk.open();
    const QString pruned = r.bk.folder + "/Manifest-wa.db";
    again->saveManifestDbAsThrow(false, {kApp, kGroup}, pruned, nullptr);
    QString plain = pruned;
    if (encrypted) {
        plain = m_tmp.filePath(QString("pruned%1.db").arg(++m_count));
        QVERIFY(testutil::runFixture(
            "backup_crypto.py",
            {"decryptdb", "--key", r.bk.desc["encryption"].toObject()["manifest_key_hex"].toString(), "--in",
             pruned, "--out", plain}));
    }
    QCOMPARE(rawsql::query(plain, QString("select count(*) from Files where relativePath like '%.sqlite-%'")),
             QString("4"));
    const QString out = plain + ".json";
    QVERIFY(testutil::runFixture("backup_crypto.py", {"readdb", "--in", plain, "--describe", out}));
    for (const QJsonValue& v : QJsonDocument::fromJson(testutil::readFile(out)).array())
        if (v.toObject()["relativePath"].toString().contains(".sqlite-"))
            QCOMPARE(v.toObject()["size"].toInt(), 0);
}

void TestMergeBackup::classFourItem_data() {
    road_data();
}

// An item of protection class 4 is written with a key of that class, beside the class 3 ones.
void TestMergeBackup::classFourItem() {
    QFETCH(QString, list);
    QFETCH(bool, encrypted);
    QFETCH(QString, ios);
    const GeneratedBackup bk = generate(roadPlan(list, encrypted, ios));
    auto bm = bk.open();
    const QString mediaDomain = ios == "8.2.1" ? kApp : kGroup;
    const QString classFour = localFile("road/four.bin", "class four");
    const Run r = writeFiles(*bm, {Item(mediaDomain, localFile("road/three.bin", "class three"),
                                        "Library/three.bin", false, false),
                                   Item(mediaDomain, classFour, "Library/four.bin", false, true)});
    QCOMPARE(r.boxes, QStringList());
    QCOMPARE(r.result, 1);
    QCOMPARE(r.status, QString("Transferring files..."));
    QCOMPARE(r.text, QString("File: four.bin"));
    const QHash<QString, QJsonObject> rows = readBack(bk);
    const QJsonObject four = rows.value(mediaDomain + "/Library/four.bin");
    QCOMPARE(four.value("plain_sha1").toString(), sha1("class four"));
    QCOMPARE(qint64(four.value("size").toDouble()), qint64(10));
    QCOMPARE(four.value("protectionClass").toInt(), 4);
    QCOMPARE(four.value("digest").toString(), four.value("stored_sha1").toString());
    if (encrypted) {
        QCOMPARE(four.value("key_class").toInt(), 4);
        QVERIFY(four.value("stored_size").toInt() > 10);
        QCOMPARE(rows.value(mediaDomain + "/Library/three.bin").value("key_class").toInt(), 3);
    } else {
        QVERIFY(!four.contains("key_class"));
    }
}

void TestMergeBackup::itemsByIosVersion() {
    const QHash<QString, QString> files{{"/local/b.jpg", "Message/Media/b.jpg"},
                                        {"/local/a.jpg", "Message/Media/a.jpg"}};
    const QString store = localFile("items/ChatStorage.sqlite", "s");
    auto describe = [](const QList<Item>& items) {
        QStringList out;
        for (const Item& i : items)
            out << QString("%1|%2|%3|%4|%5")
                       .arg(i.domain, i.localPath, i.relativePath)
                       .arg(i.overwrite)
                       .arg(i.class4);
        return out;
    };
    const QString search = m_tmp.filePath("items/none.sqlite");  // not on the computer: no companions
    using For = IOSMergeWAFiles2iTunesBKThread::ItemsFor;
    QCOMPARE(describe(IOSMergeWAFiles2iTunesBKThread::whatsAppItems("8.2.1", store, search, kGroup, files,
                                                                    For::Backup)),
             (QStringList{QString(kApp) + "|" + store + "|Documents/ChatStorage.sqlite|1|0",
                          QString(kApp) + "|" + store + "-wal|Documents/ChatStorage.sqlite-wal|1|0",
                          QString(kApp) + "|" + store + "-shm|Documents/ChatStorage.sqlite-shm|1|0",
                          QString(kApp) + "|" + search + "|Documents/ChatSearch.sqlite|1|0",
                          QString(kApp) + "|/local/a.jpg|Message/Media/a.jpg|0|0",
                          QString(kApp) + "|/local/b.jpg|Message/Media/b.jpg|0|0"}));
    const QStringList from83{QString(kGroup) + "|" + store + "|ChatStorage.sqlite|1|0",
                             QString(kGroup) + "|" + store + "-wal|ChatStorage.sqlite-wal|1|0",
                             QString(kGroup) + "|" + store + "-shm|ChatStorage.sqlite-shm|1|0",
                             QString(kGroup) + "|" + search + "|ChatSearch.sqlite|1|0",
                             QString(kGroup) + "|/local/a.jpg|Message/Media/a.jpg|0|0",
                             QString(kGroup) + "|/local/b.jpg|Message/Media/b.jpg|0|0"};
    QCOMPARE(describe(IOSMergeWAFiles2iTunesBKThread::whatsAppItems("8.3", store, search, kGroup, files,
                                                                    For::Backup)),
             from83);
    // A restore to a phone below iOS 8.3 takes the two databases alone; from 8.3 on the items
    // are those of a backup.
    QCOMPARE(describe(IOSMergeWAFiles2iTunesBKThread::whatsAppItems("8.2.1", store, search, kGroup, files,
                                                                    For::Restore)),
             (QStringList{QString(kApp) + "|" + store + "|Documents/ChatStorage.sqlite|1|0",
                          QString(kApp) + "|" + search + "|Documents/ChatSearch.sqlite|1|0",
                          QString(kApp) + "|/local/a.jpg|Message/Media/a.jpg|0|0",
                          QString(kApp) + "|/local/b.jpg|Message/Media/b.jpg|0|0"}));
    QCOMPARE(describe(IOSMergeWAFiles2iTunesBKThread::whatsAppItems("8.3", store, search, kGroup, files,
                                                                    For::Restore)),
             from83);
}

void TestMergeBackup::emptyItemList() {
    const GeneratedBackup bk = generate(QJsonObject{{"list", "db"}, {"system_records", true}});
    const QByteArray before =
        rawsql::query(bk.folder + "/Manifest.db", "select * from Files order by fileID").toUtf8();
    auto bm = bk.open();
    // Skipped: an item without a local file, and one whose local path is a folder (a file that
    // is gone fails the write instead).
    const QString folder = QFileInfo(localFile("skipped-folder/x", "x")).absolutePath();
    const Run r =
        writeFiles(*bm, {Item(kGroup, "", "x", true, false), Item(kGroup, folder, "x", true, false)});
    QCOMPARE(r.boxes, QStringList());
    QCOMPARE(r.result, 1);
    QCOMPARE(rawsql::query(bk.folder + "/Manifest.db", "select * from Files order by fileID").toUtf8(),
             before);
}

void TestMergeBackup::encryptedWithoutKeys() {
    const GeneratedBackup bk = generate(QJsonObject{
        {"list", "db"},
        {"encryption", QJsonObject{{"password", "pw"}}},
        {"files", QJsonArray{rec(kGroup, "ChatStorage.sqlite", {{"content", "three"}, {"pclass", 3}})}}});
    const QStringList before = testutil::folderSnapshot(bk.folder);
    auto bm = bk.open();
    const Run r =
        writeFiles(*bm, {Item(kGroup, localFile("nokeys.sqlite", "x"), "ChatStorage.sqlite", true, false)});
    QCOMPARE(r.result, 0);
    QCOMPARE(r.boxes.size(), 1);
    QVERIFY2(r.boxes[0].contains("BackupManifest::firstEncryptedItem, no valid keys"),
             qPrintable(r.boxes[0]));
    QCOMPARE(testutil::folderSnapshot(bk.folder), before);
}

void TestMergeBackup::cancelLeavesBackup() {
    const GeneratedBackup bk = generate(
        QJsonObject{{"list", "db"},
                    {"encryption", QJsonObject{{"password", "pw"}}},
                    {"files", QJsonArray{rec(kGroup, "ChatStorage.sqlite", {{"content", "old store"}}),
                                         rec("HomeDomain", "four", {{"content", "4"}, {"pclass", 4}})}}});
    const QStringList before = testutil::folderSnapshot(bk.folder);
    QList<Item> items{Item(kGroup, localFile("cancel/ChatStorage.sqlite", QByteArray(100000, 's')),
                           "ChatStorage.sqlite", true, false)};
    const QByteArray chunk(20000, 'm');
    for (int i = 0; i < 400; ++i)
        items << Item(kGroup, localFile(QString("cancel/m%1.jpg").arg(i), chunk + QByteArray::number(i)),
                      QString("Message/Media/c/m%1.jpg").arg(i), false, false);
    auto bm = bk.open();
    // The user cancels once the media files are on their way (the form may show any of them
    // first: it shows the last report it handled).
    const Run r = writeFiles(*bm, items, [](ProgressForm* form) {
        QLabel* text = form->findChild<QLabel*>("lbProgress");
        if (!QTest::qWaitFor([text] { return text->text().startsWith("File: m"); }, 60000))
            qWarning("no media file was reported");
        form->findChild<QPushButton*>("btnCancel")->click();
    });
    QCOMPARE(r.result, 0);
    QVERIFY(r.cancel);
    QCOMPARE(r.boxes, QStringList{"Are You Sure You Want To Cancel?"});
    QCOMPARE(testutil::folderSnapshot(bk.folder), before);
}

void TestMergeBackup::failureLeavesBackup_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("Manifest.mbdb") << "mbdb" << false;
    QTest::newRow("plain Manifest.db") << "db" << false;
    QTest::newRow("Manifest.db encrypted whole") << "db" << true;
}

// The third item needs a folder where the list holds a file: the run fails after two stored
// files were written, one of them replacing "ChatStorage.sqlite".
void TestMergeBackup::failureLeavesBackup() {
    QFETCH(QString, list);
    QFETCH(bool, encrypted);
    QJsonObject plan{{"list", list},
                     {"files", QJsonArray{rec(kGroup, "ChatStorage.sqlite", {{"content", "old store"}}),
                                          rec(kGroup, "Message", {{"content", "a file"}}),
                                          rec("HomeDomain", "four", {{"content", "4"}, {"pclass", 4}})}}};
    if (encrypted) plan.insert("encryption", QJsonObject{{"password", "pw"}});
    const GeneratedBackup bk = generate(plan);
    const QStringList before = testutil::folderSnapshot(bk.folder);
    auto bm = bk.open();
    const Run r = writeFiles(
        *bm,
        {Item(kGroup, localFile("fail/ChatStorage.sqlite", "new store"), "ChatStorage.sqlite", true, false),
         Item(kGroup, localFile("fail/new.jpg", "new"), "new.jpg", false, false),
         Item(kGroup, localFile("fail/x.jpg", "x"), "Message/Media/x.jpg", false, false)});
    QCOMPARE(r.result, 0);
    QCOMPARE(r.boxes.size(), 1);
    QVERIFY2(r.boxes[0].contains(
                 "MBDBParser::appendFile(Message/Media/x.jpg) error. \"Message\" is not a folder."),
             qPrintable(r.boxes[0]));
    QCOMPARE(testutil::folderSnapshot(bk.folder), before);
}

// A stored file that is a link (a real backup holds none) is replaced itself: the file it
// points to stays as it was.
void TestMergeBackup::linkIsReplacedNotWrittenThrough() {
    const GeneratedBackup bk = generate(
        QJsonObject{{"list", "db"},
                    {"files", QJsonArray{rec(kGroup, "ChatStorage.sqlite", {{"content", "old store"}}),
                                         rec(kGroup, "Message/Media/kept.jpg", {{"content", "kept"}})}}});
    const QString decoy = m_tmp.filePath("decoy.txt");
    QVERIFY(testutil::writeFile(decoy, "decoy"));
    const QString id = MBDBParser::getFileHashName(kGroup, "ChatStorage.sqlite");
    const QString stored = bk.folder + "/" + id.left(2) + "/" + id;
    QVERIFY(QFile::remove(stored));
    QVERIFY(QFile::link(decoy, stored));
    const QString keptId = MBDBParser::getFileHashName(kGroup, "Message/Media/kept.jpg");
    const QString keptStored = bk.folder + "/" + keptId.left(2) + "/" + keptId;
    QVERIFY(QFile::remove(keptStored));
    QVERIFY(QFile::link(decoy, keptStored));
    auto bm = bk.open();
    const Run r = writeFiles(
        *bm,
        {Item(kGroup, localFile("link/ChatStorage.sqlite", "new store"), "ChatStorage.sqlite", true, false),
         Item(kGroup, localFile("link/kept.jpg", "new kept"), "Message/Media/kept.jpg", false, false)});
    QCOMPARE(r.result, 1);
    QCOMPARE(testutil::readFile(decoy), QByteArray("decoy"));
    QVERIFY(!QFileInfo(stored).isSymLink());
    QCOMPARE(testutil::readFile(stored), QByteArray("new store"));
    QVERIFY(!QFileInfo(keptStored).isSymLink());
    QCOMPARE(testutil::readFile(keptStored), QByteArray("new kept"));
}

void TestMergeBackup::stoppedWriteOpensWhole_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("Manifest.mbdb") << "mbdb" << false;
    QTest::newRow("plain Manifest.db") << "db" << false;
    QTest::newRow("Manifest.db encrypted whole") << "db" << true;
}

// A write stopped at any step (after each stored file, after the list, after the journal,
// after each move: what a crash leaves) leaves a backup whose records and stored files agree,
// once the next write into it has run: that write completes the moves or drops what never
// reached them, and removes every temporary file of the stopped run.
void TestMergeBackup::stoppedWriteOpensWhole() {
    QFETCH(QString, list);
    QFETCH(bool, encrypted);
    QJsonObject plan{{"list", list},
                     {"files", QJsonArray{rec(kGroup, "ChatStorage.sqlite", {{"content", "old store"}}),
                                          rec(kGroup, "Message/Media/old.jpg", {{"content", "old media"}}),
                                          rec("HomeDomain", "four", {{"content", "4"}, {"pclass", 4}})}}};
    if (encrypted) plan.insert("encryption", QJsonObject{{"password", "pw"}});
    const GeneratedBackup bk = generate(plan);
    const QString desc = bk.folder + ".json";
    const QByteArray newStore(5000, 'n');
    const QList<Item> items{
        Item(kGroup, localFile("stop/ChatStorage.sqlite", newStore), "ChatStorage.sqlite", true, false),
        Item(kGroup, localFile("stop/new.jpg", "new media"), "Message/Media/c/new.jpg", false, false)};

    Run written;
    const QList<Stop> stops = writeWithStops(bk, items, "stop", linkTree, &written);
    QCOMPARE(written.boxes, QStringList());
    QCOMPARE(written.result, 1);
    QStringList steps;
    for (const Stop& s : stops) steps << s.step;
    QCOMPARE(steps, (QStringList{"file", "file", "list", "journal", "move", "move", "move"}));
    QCOMPARE(unevenRecords(readBack(bk)), QStringList());

    const QString storeKey = QString(kGroup) + "/ChatStorage.sqlite";
    const QString newKey = QString(kGroup) + "/Message/Media/c/new.jpg";
    for (int i = 0; i < stops.size(); ++i) {
        const Stop& stop = stops.at(i);
        const bool journaled = i >= 3;
        QVERIFY2(!stop.folder.isEmpty(), qPrintable(stop.step));
        QVERIFY(QFile::copy(desc, stop.folder + ".json"));
        QHash<QString, QJsonObject> rows;
        QString err;
        if (!journaled) {
            // Before the journal nothing of the backup has changed but the temporary files.
            QVERIFY2(readBackFolder(stop.folder, stop.folder + ".json", &rows, &err), qPrintable(err));
            QCOMPARE(unevenRecords(rows), QStringList());
            QCOMPARE(rows.value(storeKey).value("plain_sha1").toString(), sha1("old store"));
        }
        // A run killed while it enciphered leaves a cut file under a second temporary name.
        const QString storeId = MBDBParser::getFileHashName(kGroup, "ChatStorage.sqlite");
        const QString storeStored =
            list == "db" ? stop.folder + "/" + storeId.left(2) + "/" + storeId : stop.folder + "/" + storeId;
        QVERIFY(testutil::writeFile(storeStored + ".tlx-Ab12Cd.tlx-Ef34Gh", "cut"));

        // The next write into that backup.
        GeneratedBackup again = bk;
        again.folder = stop.folder;
        {
            auto bm = again.open();
            const Run r =
                writeFiles(*bm, {Item(kGroup, localFile(QString("stop/second%1.jpg").arg(i), "second"),
                                      QString("Message/Media/second%1.jpg").arg(i), false, false)});
            QCOMPARE(r.boxes, QStringList());
            QCOMPARE(r.result, 1);
        }
        QStringList left;
        for (const QString& entry : testutil::folderSnapshot(stop.folder))
            if (entry.contains(".tlx-") || entry.contains("journal")) left << entry;
        QVERIFY2(left.isEmpty(), qPrintable(stop.step + ": " + left.join(", ")));
        QVERIFY2(readBackFolder(stop.folder, stop.folder + ".json", &rows, &err), qPrintable(err));
        QVERIFY2(unevenRecords(rows).isEmpty(),
                 qPrintable(stop.step + ": " + unevenRecords(rows).join(", ")));
        // The stopped write is there whole once its journal was written, and not at all before.
        QCOMPARE(rows.value(storeKey).value("plain_sha1").toString(),
                 journaled ? sha1(newStore) : sha1("old store"));
        QCOMPARE(rows.contains(newKey), journaled);
        QVERIFY(rows.contains(QString(kGroup) + QString("/Message/Media/second%1.jpg").arg(i)));
    }
}

void TestMergeBackup::copiedStopAmongMoves_data() {
    addForms();
}

// A write stopped at each step and the backup then copied (new inode numbers): as it stands,
// every record the list in place names reads (the new stored files move first and are listed
// nowhere, a replaced one keeps its record's key), and the next write completes the stopped one
// once its journal was written.
void TestMergeBackup::copiedStopAmongMoves() {
    QFETCH(QString, form);
    QJsonObject plan = formPlan(form);
    // Many class-3 records, each with its own key: the key a write takes for new files is
    // rarely the store's own.
    QJsonArray files = plan.value("files").toArray();
    for (int i = 0; i < 40; ++i)
        files.append(rec("HomeDomain", QString("Library/p%1").arg(i),
                         {{"content", QString("p%1").arg(i)}, {"pclass", 3}}));
    plan.insert("files", files);
    const QString list = plan.value("list").toString();
    const GeneratedBackup bk = generate(plan);
    const QByteArray newStore(5000, 'n');
    const QList<Item> items{
        Item(kGroup, localFile("copy/ChatStorage.sqlite", newStore), "ChatStorage.sqlite", true, false),
        Item(kGroup, localFile("copy/new.jpg", "new media"), "Message/Media/c/new.jpg", false, false)};
    const QString storeStored = storedFile(bk.folder, list, kGroup, "ChatStorage.sqlite");
    const QString newStored = storedFile(bk.folder, list, kGroup, "Message/Media/c/new.jpg");
    const QByteArray oldStoreBytes = testutil::readFile(storeStored);

    Run written;
    const QList<Stop> stops = writeWithStops(bk, items, "copy", copyTree, &written);
    QCOMPARE(written.boxes, QStringList());
    QCOMPARE(written.result, 1);
    QStringList steps;
    for (const Stop& s : stops) steps << s.step;
    QCOMPARE(steps, (QStringList{"file", "file", "list", "journal", "move", "move", "move"}));

    const QString storeKey = QString(kGroup) + "/ChatStorage.sqlite";
    const QString newKey = QString(kGroup) + "/Message/Media/c/new.jpg";
    for (int i = 0; i < stops.size(); ++i) {
        const Stop& stop = stops.at(i);
        const QString at = QString("%1 %2").arg(i).arg(stop.step);
        QVERIFY2(!stop.folder.isEmpty(), qPrintable(at));
        QVERIFY(QFile::copy(bk.folder + ".json", stop.folder + ".json"));
        const int moved = qMax(0, i - 3);  // moves done: the new media file, the store, the list
        auto here = [&](const QString& path) { return stop.folder + path.mid(bk.folder.size()); };

        // As the stop left it.
        QHash<QString, QJsonObject> rows;
        QString err;
        QVERIFY2(readBackFolder(stop.folder, stop.folder + ".json", &rows, &err),
                 qPrintable(at + ": " + err));
        QCOMPARE(QFileInfo::exists(here(newStored)), moved >= 1);
        QCOMPARE(testutil::readFile(here(storeStored)) == oldStoreBytes, moved < 2);
        QCOMPARE(rows.contains(newKey), moved >= 3);
        QCOMPARE(rows.value(storeKey).value("plain_sha1").toString(),
                 moved >= 2 ? sha1(newStore) : sha1("old store"));
        // Until the list moves, only the replaced store's size differs from its old record.
        QStringList uneven = unevenRecords(rows);
        if (moved == 2) uneven.removeAll(storeKey);
        QVERIFY2(uneven.isEmpty(), qPrintable(at + ": " + uneven.join(", ")));

        // The next write into the copy.
        GeneratedBackup again = bk;
        again.folder = stop.folder;
        {
            auto bm = again.open();
            const Run r =
                writeFiles(*bm, {Item(kGroup, localFile(QString("copy/second%1.jpg").arg(i), "second"),
                                      QString("Message/Media/second%1.jpg").arg(i), false, false)});
            QCOMPARE(r.boxes, QStringList());
            QCOMPARE(r.result, 1);
        }
        QVERIFY2(writeLeftovers(stop.folder).isEmpty(),
                 qPrintable(at + ": " + writeLeftovers(stop.folder).join(", ")));
        QVERIFY2(readBackFolder(stop.folder, stop.folder + ".json", &rows, &err), qPrintable(err));
        QVERIFY2(unevenRecords(rows).isEmpty(), qPrintable(at + ": " + unevenRecords(rows).join(", ")));
        const bool journaled = i >= 3;
        QCOMPARE(rows.value(storeKey).value("plain_sha1").toString(),
                 journaled ? sha1(newStore) : sha1("old store"));
        QCOMPARE(rows.contains(newKey), journaled);
    }
}

void TestMergeBackup::coarseCopiedStopHeals_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("times");
    for (const char* times : {"1 us", "100 ns", "10 ms", "2 s", "2 s rounded up", "times reset"})
        QTest::newRow((QByteArray("encrypted Manifest.db, ") + times).constData())
            << QString("encrypted Manifest.db") << QString(times);
    for (const char* times : {"1 us", "times reset"})
        QTest::newRow((QByteArray("plain Manifest.mbdb, ") + times).constData())
            << QString("plain Manifest.mbdb") << QString(times);
}

// A write stopped after its journal and the backup then copied by a file system or tool that keeps
// coarser times (or none) heals when it is opened, as the original does: the whole write is
// there, the encrypted forms agree, and no box calls a file the write needs deletable.
void TestMergeBackup::coarseCopiedStopHeals() {
    QFETCH(QString, form);
    QFETCH(QString, times);
    const QJsonObject plan = formPlan(form);
    const QString list = plan.value("list").toString();
    const GeneratedBackup bk = generate(plan);
    const QByteArray newStore(5000, 'n');
    const QList<Item> items{
        Item(kGroup, localFile("coarse/ChatStorage.sqlite", newStore), "ChatStorage.sqlite", true, false),
        Item(kGroup, localFile("coarse/new.jpg", "new media"), "Message/Media/c/new.jpg", false, false)};

    Run written;
    const QList<Stop> stops = writeWithStops(bk, items, "coarse", copyTree, &written);
    QCOMPARE(written.result, 1);
    QCOMPARE(stops.size(), 7);
    const QString storeKey = QString(kGroup) + "/ChatStorage.sqlite";
    const QString newKey = QString(kGroup) + "/Message/Media/c/new.jpg";
    // From the journal on: after it, after the new media file's move, the store's, the list's.
    for (int i = 3; i < stops.size(); ++i) {
        const Stop& stop = stops.at(i);
        const QString at = QString("%1 %2").arg(i).arg(stop.step);
        QVERIFY2(!stop.folder.isEmpty(), qPrintable(at));
        QVERIFY(retime::tree(stop.folder, times));
        QVERIFY(QFile::copy(bk.folder + ".json", stop.folder + ".json"));
        // Opened as every road opens a backup: a stopped write is completed first.
        BackupManifest opened(stop.folder);
        opened.readManifestInfo();
        QCOMPARE(opened.completeStoppedWrite(), QString());
        QStringList left;
        for (const QString& entry : testutil::folderSnapshot(stop.folder))
            if (entry.contains(".tlx-") || entry.contains("Tamberlinox-write.journal")) left << entry;
        QVERIFY2(left.isEmpty(), qPrintable(at + ": " + left.join(", ")));
        QHash<QString, QJsonObject> rows;
        QString err;
        QVERIFY2(readBackFolder(stop.folder, stop.folder + ".json", &rows, &err),
                 qPrintable(at + ": " + err));
        QVERIFY2(unevenRecords(rows).isEmpty(), qPrintable(at + ": " + unevenRecords(rows).join(", ")));
        QCOMPARE(rows.value(storeKey).value("plain_sha1").toString(), sha1(newStore));
        QVERIFY2(rows.contains(newKey), qPrintable(at));
    }
}

void TestMergeBackup::failedSyncFailsExport_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("kernel");
    QTest::newRow("a file") << int(syncfailure::Kind::File) << "6.1.0";
    QTest::newRow("a folder") << int(syncfailure::Kind::Folder) << "6.1.0";
    QTest::newRow("the file system") << int(syncfailure::Kind::FileSystem) << "6.1.0";
    QTest::newRow("a file, kernel before 5.8") << int(syncfailure::Kind::File) << "5.4.0";
    QTest::newRow("a folder, kernel before 5.8") << int(syncfailure::Kind::Folder) << "5.4.0";
}

// Each sync of a write that fails (EIO) fails the write: no success is reported, and the backup
// opens whole afterwards, with the old records or the new ones. On a kernel whose syncfs answers
// success whatever failed, every file and folder is synced itself.
void TestMergeBackup::failedSyncFailsExport() {
    QFETCH(int, kind);
    QFETCH(QString, kernel);
    BackupWriteJournal::setKernelRelease(kernel);
    auto cleanup = qScopeGuard([] {
        syncfailure::disarm();
        BackupWriteJournal::setKernelRelease(QString());
    });
    const bool oldKernel = !BackupWriteJournal::syncfsReportsErrors(kernel);
    const GeneratedBackup pristine = generate(formPlan("encrypted Manifest.db"));
    const QByteArray newStore(5000, 'n');
    // The store replaced, and media enough to sync many files at once.
    QList<Item> items{
        Item(kGroup, localFile("sync/ChatStorage.sqlite", newStore), "ChatStorage.sqlite", true, false)};
    for (int i = 0; i < 9; ++i)
        items << Item(kGroup, localFile(QString("sync/m%1.jpg").arg(i), "media " + QByteArray::number(i)),
                      QString("Message/Media/c/m%1.jpg").arg(i), false, false);
    const QString storeKey = QString(kGroup) + "/ChatStorage.sqlite";
    const QString mediaKey = QString(kGroup) + "/Message/Media/c/m0.jpg";

    // A write into a fresh copy of the backup whose failAt-th sync of the kind fails (0: none).
    auto attempt = [&](int failAt, Run* run) {
        const QString folder = newDir("sync");
        if (!copyTree(pristine.folder, folder) || !QFile::copy(pristine.folder + ".json", folder + ".json"))
            return QString();
        GeneratedBackup bk = pristine;
        bk.folder = folder;
        auto bm = bk.open();
        syncfailure::arm(folder, syncfailure::Kind(kind), failAt, oldKernel);
        *run = writeFiles(*bm, items);
        syncfailure::disarm();
        return folder;
    };
    Run clean;
    QVERIFY(!attempt(0, &clean).isEmpty());
    QCOMPARE(clean.result, 1);
    if (oldKernel) QCOMPARE(syncfailure::count(syncfailure::Kind::FileSystem), 0);
    const int syncs = syncfailure::count(syncfailure::Kind(kind));
    QVERIFY(syncs >= 1);
    for (int failAt = 1; failAt <= syncs; ++failAt) {
        const QString at = QString("sync %1 of %2").arg(failAt).arg(syncs);
        Run failed;
        const QString folder = attempt(failAt, &failed);
        QVERIFY2(!folder.isEmpty(), qPrintable(at));
        QVERIFY2(failed.result != 1, qPrintable(at));
        QVERIFY2(!failed.boxes.isEmpty(), qPrintable(at));
        // The next open completes what the journal holds, or finds the backup as it was.
        BackupManifest opened(folder);
        opened.readManifestInfo();
        QCOMPARE(opened.completeStoppedWrite(), QString());
        QHash<QString, QJsonObject> rows;
        QString err;
        QVERIFY2(readBackFolder(folder, folder + ".json", &rows, &err), qPrintable(at + ": " + err));
        QVERIFY2(unevenRecords(rows).isEmpty(), qPrintable(at + ": " + unevenRecords(rows).join(", ")));
        const QString store = rows.value(storeKey).value("plain_sha1").toString();
        QVERIFY2(store == sha1(newStore) || store == sha1("old store"), qPrintable(at));
        QCOMPARE(rows.contains(mediaKey), store == sha1(newStore));
    }
}

void TestMergeBackup::replacedPlaceIsKept_data() {
    QTest::addColumn<QString>("form");
    QTest::newRow("plain Manifest.db") << "plain Manifest.db";
    QTest::newRow("encrypted Manifest.mbdb") << "encrypted Manifest.mbdb";
}

// A write stopped after its first move, then a place it had still to fill replaced by another
// file: its journal no longer fits. Nothing it names is deleted, the other file stays, and the
// box names the place, once.
void TestMergeBackup::replacedPlaceIsKept() {
    QFETCH(QString, form);
    const QJsonObject plan = formPlan(form);
    const QString list = plan.value("list").toString();
    const GeneratedBackup bk = generate(plan);
    const QList<Item> items{
        Item(kGroup, localFile("kept/ChatStorage.sqlite", "new store"), "ChatStorage.sqlite", true, false),
        Item(kGroup, localFile("kept/new.jpg", "new media"), "Message/Media/c/new.jpg", false, false)};
    QStringList stops;
    IOSMergeWAFiles2iTunesBKThread::setStepHook([&](const char* step) {
        if (QByteArray(step) != "move" || stops.size() >= 2) return;
        const QString folder = newDir("kept");
        if (copyTree(bk.folder, folder)) stops << folder;
    });
    {
        auto bm = bk.open();
        const Run r = writeFiles(*bm, items);
        IOSMergeWAFiles2iTunesBKThread::setStepHook(nullptr);
        QCOMPARE(r.result, 1);
    }
    QCOMPARE(stops.size(), 2);
    const QByteArray other = "a file put there since";
    for (int i = 0; i < stops.size(); ++i) {
        const QString folder = stops.at(i);
        const QString store = storedFile(folder, list, kGroup, "ChatStorage.sqlite");
        QVERIFY(testutil::writeFile(store, other));
        const QStringList waiting = writeLeftovers(folder);
        // The new list waits, and after the first stop the new store too.
        QCOMPARE(waiting.filter(".tlx-").size(), 2 - i);
        QVERIFY(!waiting.filter("Tamberlinox-write.journal").isEmpty());

        if (i == 0) {
            // A road that reads the backup.
            const QString box = BackupWriteJournal::completeBeforeReading(QDir(folder));
            QVERIFY2(box.contains(store), qPrintable(box));
            QCOMPARE(BackupWriteJournal::completeBeforeReading(QDir(folder)), QString());
        } else {
            // A reader that goes straight to the list, as a write does before it writes.
            GeneratedBackup again = bk;
            again.folder = folder;
            QString text;
            try {
                again.open();
            } catch (const std::exception& e) {
                text = QString::fromUtf8(e.what());
            }
            QVERIFY2(text.contains(store), qPrintable(text));
        }
        QCOMPARE(testutil::readFile(store), other);
        // What the journal named is all still there, under a journal set aside; a later write
        // goes on and leaves it alone.
        GeneratedBackup again = bk;
        again.folder = folder;
        {
            auto bm = again.open();
            const Run r =
                writeFiles(*bm, {Item(kGroup, localFile("kept/y.jpg", "y"), "y.jpg", false, false)});
            QCOMPARE(r.boxes, QStringList());
            QCOMPARE(r.result, 1);
        }
        const QStringList after = writeLeftovers(folder);
        QCOMPARE(after.filter(".tlx-"), waiting.filter(".tlx-"));
        QCOMPARE(after.filter("Tamberlinox-write.journal.kept-").size(), 1);
        QCOMPARE(testutil::readFile(store), other);
    }
}

void TestMergeBackup::secondWriterRefused_data() {
    QTest::addColumn<bool>("otherProgram");
    QTest::newRow("another program holds the lock") << true;
    QTest::newRow("a write of this program is under way") << false;
}

// Two writers into one backup: the second is refused with a box and touches nothing, a read
// meanwhile is told the backup is being written, and the backup reads whole afterwards.
void TestMergeBackup::secondWriterRefused() {
    QFETCH(bool, otherProgram);
    const GeneratedBackup bk = generate(formPlan("plain Manifest.db"));
    const QList<Item> items{
        Item(kGroup, localFile("two/ChatStorage.sqlite", "new store"), "ChatStorage.sqlite", true, false)};
    const QString busy =
        "Another program is writing into this iTunes Backup. Please try again when it has finished.";
    if (otherProgram) {
        // Opened before the other program takes the folder: a read meanwhile is refused too.
        auto bm = bk.open();
        QProcess holder;
        holder.start("flock", {"-n", bk.folder + "/Tamberlinox-write.lock", "-c", "echo locked; read line"});
        QVERIFY(holder.waitForStarted());
        // The holder says when it has the lock.
        QByteArray said;
        while (!said.contains("locked") && holder.waitForReadyRead(60000))
            said += holder.readAllStandardOutput();
        QVERIFY2(said.contains("locked"), holder.readAllStandardError().constData());
        const QStringList before = testutil::folderSnapshot(bk.folder);
        {
            const Run r = writeFiles(*bm, items);
            QCOMPARE(r.result, 0);
            QCOMPARE(r.boxes.size(), 1);
            QVERIFY2(r.boxes[0].contains(busy), qPrintable(r.boxes[0]));
        }
        QCOMPARE(BackupWriteJournal::completeBeforeReading(QDir(bk.folder)), busy);
        BackupWriteGuard guard(QDir(bk.folder), items);
        QVERIFY_EXCEPTION_THROWN(guard.prepareThrow(), std::runtime_error);
        QCOMPARE(testutil::folderSnapshot(bk.folder), before);
        holder.write("\n");
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(60000));
    } else {
        QSemaphore go;
        QAtomicInt held(0);
        QString writerRead = "not called";
        IOSMergeWAFiles2iTunesBKThread::setStepHook([&](const char* step) {
            if (QByteArray(step) != "journal") return;
            // A read made by the writer itself finds nothing to complete and touches nothing.
            writerRead = BackupWriteJournal::completeBeforeReading(QDir(bk.folder));
            held.storeRelease(1);
            go.tryAcquire(1, 120000);
        });
        QString readBox;
        QString guardError;
        auto bm = bk.open();
        const Run r = writeFiles(*bm, items, [&](ProgressForm*) {
            if (!QTest::qWaitFor([&] { return held.loadAcquire() == 1; }, 60000))
                qWarning("the write did not stop");
            readBox = BackupWriteJournal::completeBeforeReading(QDir(bk.folder));
            BackupWriteGuard guard(QDir(bk.folder), items);
            try {
                guard.prepareThrow();
            } catch (const std::exception& e) {
                guardError = QString::fromUtf8(e.what());
            }
            go.release();
        });
        IOSMergeWAFiles2iTunesBKThread::setStepHook(nullptr);
        QCOMPARE(writerRead, QString());
        // A read in the window while this program's own write runs is told so.
        // So is a second write of its own.
        const QString ownWrite(
            "This program is writing into this iTunes Backup now. Please try again when "
            "the write has finished.");
        QCOMPARE(readBox, ownWrite);
        QCOMPARE(guardError, ownWrite);
        QCOMPARE(r.boxes, QStringList());
        QCOMPARE(r.result, 1);
    }
    QCOMPARE(BackupWriteJournal::completeBeforeReading(QDir(bk.folder)), QString());
    {
        auto bm = bk.open();
        const Run r = writeFiles(*bm, items);
        QCOMPARE(r.boxes, QStringList());
        QCOMPARE(r.result, 1);
    }
    QCOMPARE(writeLeftovers(bk.folder), QStringList());
    const QHash<QString, QJsonObject> rows = readBack(bk);
    QCOMPARE(unevenRecords(rows), QStringList());
    QCOMPARE(rows.value(QString(kGroup) + "/ChatStorage.sqlite").value("plain_sha1").toString(),
             sha1("new store"));
}

void TestMergeBackup::stoppedUndoCompletes_data() {
    QTest::addColumn<QString>("form");
    QTest::newRow("plain Manifest.db") << "plain Manifest.db";
    QTest::newRow("encrypted Manifest.db") << "encrypted Manifest.db";
    QTest::newRow("plain Manifest.mbdb") << "plain Manifest.mbdb";
}

// The undo of a complete write, stopped after each file it put back (the backup copied then):
// the next read completes it into the old backup, every record as it was.
void TestMergeBackup::stoppedUndoCompletes() {
    QFETCH(QString, form);
    const GeneratedBackup bk = generate(formPlan(form));
    const QStringList oldRecords = recordContents(readBack(bk));
    const QStringList before = testutil::folderSnapshot(bk.folder);
    const QList<Item> items{
        Item(kGroup, localFile("undo/ChatStorage.sqlite", QByteArray(3000, 'u')), "ChatStorage.sqlite", true,
             false),
        Item(kGroup, localFile("undo/new.jpg", "new media"), "Message/Media/c/new.jpg", false, false)};
    QStringList steps;
    QStringList stops;
    {
        BackupWriteGuard guard(QDir(bk.folder), items);
        guard.prepareThrow();
        auto bm = bk.open();
        const Run r = writeFiles(*bm, items);
        QCOMPARE(r.result, 1);
        QVERIFY(recordContents(readBack(bk)) != oldRecords);
        BackupWriteGuard::setStepHook([&](const char* step) {
            steps << step;
            const QString folder = newDir("undo");
            if (QByteArray(step) == "move" && copyTree(bk.folder, folder)) stops << folder;
        });
        QCOMPARE(guard.restore(), QStringList());
        BackupWriteGuard::setStepHook(nullptr);
    }
    // The list goes back first, then the store; then the media file the write added goes.
    QCOMPARE(steps, (QStringList{"journal", "move", "move", "remove"}));
    QCOMPARE(testutil::folderSnapshot(bk.folder), before);
    QCOMPARE(stops.size(), 2);
    for (const QString& folder : stops) {
        QCOMPARE(BackupWriteJournal::completeBeforeReading(QDir(folder)), QString());
        QCOMPARE(writeLeftovers(folder), QStringList());
        QVERIFY(QFile::copy(bk.folder + ".json", folder + ".json"));
        QHash<QString, QJsonObject> rows;
        QString err;
        QVERIFY2(readBackFolder(folder, folder + ".json", &rows, &err), qPrintable(err));
        QCOMPARE(recordContents(rows), oldRecords);
    }
}

void TestMergeBackup::plantedJournalStaysInside_data() {
    QTest::addColumn<QString>("plant");
    QTest::newRow("a journal through a linked two-digit folder, replacing") << "linked folder";
    QTest::newRow("a journal through a linked two-digit folder, creating") << "linked folder, nothing there";
    QTest::newRow("a journal that is a link") << "linked journal";
    QTest::newRow("a folder named like the journal") << "journal folder";
    QTest::newRow("a link named like the lock") << "linked lock";
}

// A journal planted in a backup (a phone can fill its staged folder with anything) reaches
// nothing outside the backup: a folder beside it stays byte- and time-identical, and the folder
// can be read and written afterwards.
void TestMergeBackup::plantedJournalStaysInside() {
    QFETCH(QString, plant);
    const GeneratedBackup bk = generate(formPlan("plain Manifest.db"));
    const QString sentinel = bk.folder + "-sentinel";
    QVERIFY(QDir().mkpath(sentinel));
    // The file ids of the planted paths: a free two-digit folder in the backup.
    QString id;
    for (int i = 0; id.isEmpty(); ++i) {
        const QString candidate = MBDBParser::getFileHashName("HomeDomain", QString("planted%1").arg(i));
        if (!QFileInfo::exists(bk.folder + "/" + candidate.left(2))) id = candidate;
    }
    const QString journalPath = bk.folder + "/Tamberlinox-write.journal";
    const QByteArray waitingContent = "the planted new content";
    const QByteArray victimContent = "the user's own file";
    auto identity = [](const QByteArray& content) {
        return "file:" + QByteArray::number(content.size()) + ":" +
               QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
    };
    const QByteArray journal =
        "tamberlinox backup write journal 2\nmove\t" + (id.left(2) + "/" + id).toUtf8() + ".tlx-Ab12Cd\t" +
        (id.left(2) + "/" + id).toUtf8() + "\t" + identity(waitingContent) + "\t" +
        (plant == "linked folder" ? identity(victimContent) : QByteArray("none")) + "\nend\n";
    QVERIFY(testutil::writeFile(sentinel + "/" + id + ".tlx-Ab12Cd", waitingContent));
    if (plant == "linked folder") QVERIFY(testutil::writeFile(sentinel + "/" + id, victimContent));
    if (plant.startsWith("linked folder")) {
        QVERIFY(QFile::link(sentinel, bk.folder + "/" + id.left(2)));
        QVERIFY(testutil::writeFile(journalPath, journal));
    } else if (plant == "linked lock") {
        QVERIFY(testutil::writeFile(sentinel + "/lock", victimContent));
        QVERIFY(QFile::link(sentinel + "/lock", bk.folder + "/Tamberlinox-write.lock"));
    } else if (plant == "linked journal") {
        QVERIFY(testutil::writeFile(sentinel + "/journal", journal));
        QVERIFY(QFile::link(sentinel + "/journal", journalPath));
    } else {
        QVERIFY(QDir().mkpath(journalPath));
        QVERIFY(testutil::writeFile(journalPath + "/inside", "x"));
    }
    // The sentinel's own times settle before they are taken.
    const QStringList sentinelBefore = testutil::folderSnapshot(sentinel, true);
    const QDateTime sentinelTime = QFileInfo(sentinel).lastModified();

    BackupWriteJournal::completeBeforeReading(QDir(bk.folder));
    for (int i = 0; i < 2; ++i) {
        auto bm = bk.open();
        const Run r = writeFiles(*bm, {Item(kGroup, localFile(QString("plant/m%1.jpg").arg(i), "m"),
                                            QString("m%1.jpg").arg(i), false, false)});
        QCOMPARE(r.boxes, QStringList());
        QCOMPARE(r.result, 1);
    }
    QCOMPARE(testutil::folderSnapshot(sentinel, true), sentinelBefore);
    QCOMPARE(QFileInfo(sentinel).lastModified(), sentinelTime);
    QVERIFY(!QFileInfo::exists(journalPath) && !QFileInfo(journalPath).isSymLink());
    QVERIFY(!QFileInfo(bk.folder + "/Tamberlinox-write.lock").isSymLink());
    QCOMPARE(unevenRecords(readBack(bk)), QStringList());
}

void TestMergeBackup::undoNamesOnlyDamage_data() {
    QTest::addColumn<bool>("pinStoreFolder");
    QTest::newRow("an added media file cannot be removed") << false;
    QTest::newRow("the store's folder takes nothing new") << true;
}

// The undo of a write in a folder that stops taking changes halfway names only the files of the
// backup that are not as they were: a stored file the write added, listed nowhere once the old
// list is back, and its folder are no damage.
void TestMergeBackup::undoNamesOnlyDamage() {
    QFETCH(bool, pinStoreFolder);
    const GeneratedBackup bk = generate(formPlan("plain Manifest.db"));
    const QStringList oldRecords = recordContents(readBack(bk));
    // A media file whose two-digit folder the backup does not hold yet.
    QString media;
    for (int i = 0; media.isEmpty(); ++i) {
        const QString path = QString("Message/Media/c/n%1.jpg").arg(i);
        if (!QFileInfo::exists(QFileInfo(storedFile(bk.folder, "db", kGroup, path)).path())) media = path;
    }
    const QString store = storedFile(bk.folder, "db", kGroup, "ChatStorage.sqlite");
    const QString added = storedFile(bk.folder, "db", kGroup, media);
    const QList<Item> items{
        Item(kGroup, localFile("damage/ChatStorage.sqlite", "new store"), "ChatStorage.sqlite", true, false),
        Item(kGroup, localFile("damage/new.jpg", "new media"), media, false, false)};
    const QString pinned = pinStoreFolder ? QFileInfo(store).path() : added;
    QStringList left;
    bool pinnedOk = true;
    {
        BackupWriteGuard guard(QDir(bk.folder), items);
        guard.prepareThrow();
        auto bm = bk.open();
        QCOMPARE(writeFiles(*bm, items).result, 1);
        // Nothing can be removed from (or created in) the pinned place: a read-only folder, or
        // for root an immutable file or folder.
        if (::geteuid() == 0)
            pinnedOk = QProcess::execute("chattr", {"+i", pinned}) == 0;
        else
            pinnedOk = QFile::setPermissions(QFileInfo(pinStoreFolder ? store : added).path(),
                                             QFile::ReadOwner | QFile::ExeOwner);
        if (pinnedOk) left = guard.restore();
    }
    if (::geteuid() == 0)
        QProcess::execute("chattr", {"-i", pinned});
    else
        QFile::setPermissions(QFileInfo(pinStoreFolder ? store : added).path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (!pinnedOk) QSKIP("no way to pin a file here");
    if (pinStoreFolder) {
        QCOMPARE(left, QStringList{store});
        QCOMPARE(testutil::readFile(store), QByteArray("new store"));
    } else {
        QCOMPARE(left, QStringList());
        QVERIFY(QFileInfo::exists(added));
        QCOMPARE(recordContents(readBack(bk)), oldRecords);
    }
    // The list is back in either case: the added file is listed nowhere.
    QVERIFY(!readBack(bk).contains(QString(kGroup) + "/" + media));
}

void TestMergeBackup::journalByInodes_data() {
    QTest::addColumn<bool>("fits");
    QTest::newRow("in the folder it was written in") << true;
    QTest::newRow("after the folder was copied") << false;
}

// A journal of the earlier form knew its files by inode numbers only: it is completed where they
// still match, and otherwise nothing it names is removed.
void TestMergeBackup::journalByInodes() {
    QFETCH(bool, fits);
    const GeneratedBackup bk = generate(formPlan("plain Manifest.db"));
    const QString store = storedFile(bk.folder, "db", kGroup, "ChatStorage.sqlite");
    const QByteArray oldStore = testutil::readFile(store);
    const QString temp = store + ".tlx-Ab12Cd";
    QVERIFY(testutil::writeFile(temp, "new store"));
    auto inode = [](const QString& path) {
        struct stat st;
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? QByteArray::number(quint64(st.st_ino))
                                                                      : QByteArray("0");
    };
    const QString rel = QDir(bk.folder).relativeFilePath(store);
    const QByteArray newInode = fits ? inode(temp) : QByteArray::number(inode(temp).toULongLong() + 7);
    QVERIFY(testutil::writeFile(bk.folder + "/Tamberlinox-write.journal",
                                "tamberlinox backup write journal 1\nmove\t" + rel.toUtf8() +
                                    ".tlx-Ab12Cd\t" + rel.toUtf8() + "\t" + newInode + "\t" + inode(store) +
                                    "\nend\n"));
    const QString box = BackupWriteJournal::completeBeforeReading(QDir(bk.folder));
    if (fits) {
        QCOMPARE(box, QString());
        QCOMPARE(testutil::readFile(store), QByteArray("new store"));
        QVERIFY(!QFileInfo::exists(temp));
        QCOMPARE(writeLeftovers(bk.folder), QStringList());
    } else {
        QVERIFY2(box.contains(store), qPrintable(box));
        QCOMPARE(testutil::readFile(store), oldStore);
        QCOMPARE(testutil::readFile(temp), QByteArray("new store"));
        // Later reads and writes leave it so.
        QCOMPARE(BackupWriteJournal::completeBeforeReading(QDir(bk.folder)), QString());
        QCOMPARE(testutil::readFile(temp), QByteArray("new store"));
    }
}

void TestMergeBackup::writeKeepsModes_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<int>("mode");
    QTest::newRow("plain Manifest.db, 0644") << "plain Manifest.db" << 0644;
    QTest::newRow("encrypted Manifest.db, 0644") << "encrypted Manifest.db" << 0644;
    QTest::newRow("plain Manifest.mbdb, 0640") << "plain Manifest.mbdb" << 0640;
    // More than the usual umask (022) lets a new file have.
    QTest::newRow("plain Manifest.db, 0666") << "plain Manifest.db" << 0666;
}

// A write gives the list and each replaced stored file the permissions they had, and a new
// stored file those its backup's files have.
void TestMergeBackup::writeKeepsModes() {
    QFETCH(QString, form);
    QFETCH(int, mode);
    const QJsonObject plan = formPlan(form);
    const QString list = plan.value("list").toString();
    const GeneratedBackup bk = generate(plan);
    QDirIterator it(bk.folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) QCOMPARE(::chmod(QFile::encodeName(it.next()).constData(), mode_t(mode)), 0);
    {
        auto bm = bk.open();
        const Run r = writeFiles(
            *bm, {Item(kGroup, localFile("modes/ChatStorage.sqlite", "new store"), "ChatStorage.sqlite", true,
                       false),
                  Item(kGroup, localFile("modes/new.jpg", "new"), "Message/Media/c/new.jpg", false, false)});
        QCOMPARE(r.result, 1);
    }
    for (const QString& path : {bk.folder + (list == "db" ? "/Manifest.db" : "/Manifest.mbdb"),
                                storedFile(bk.folder, list, kGroup, "ChatStorage.sqlite"),
                                storedFile(bk.folder, list, kGroup, "Message/Media/c/new.jpg")}) {
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(QString::number(st.st_mode & 07777, 8), QString::number(mode, 8));
    }
}

void TestMergeBackup::prunedManifest_data() {
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<bool>("keepOthers");
    QTest::newRow("plain, WhatsApp only") << false << false;
    QTest::newRow("plain, other system domains kept") << false << true;
    QTest::newRow("encrypted, WhatsApp only") << true << false;
}

void TestMergeBackup::prunedManifest() {
    QFETCH(bool, encrypted);
    QFETCH(bool, keepOthers);
    const QString tmpName = QFileInfo(m_tmp.path()).fileName();
    QVERIFY(testutil::writeFile(m_tmp.filePath("sentinel"), "outside the backup"));
    // The same escape in 40 characters (as long as a file id) where the folder's name allows.
    QString fortyLong = "../" + tmpName + "/";
    while (fortyLong.size() + 8 < 40) fortyLong += fortyLong.size() + 10 <= 40 ? "./" : "/";
    fortyLong += "sentinel";
    // Each record with whether it stays: with the window's arguments, and with other system
    // domains kept as well.
    struct Case {
        QJsonObject record;
        bool kept;
        bool keptWithOthers;
    };
    const QList<Case> cases{
        {rec(kApp, "", {{"kind", "dir"}}), true, true},
        {rec(kApp, "Documents/ChatStorage.sqlite", {{"content", "s"}}), true, true},
        {rec(kGroup, "Message/Media/a.jpg", {{"content", "a"}}), true, true},
        {rec(kGroup, "Message/Media/missing.jpg", {{"stored", false}}), false, false},
        {rec(kGroup, "Message/link", {{"kind", "link"}}), false, false},
        {rec("appdomain-net.whatsapp.whatsapp", "x", {{"content", "x"}}), false, false},
        {rec("HomeDomain", "", {{"kind", "dir"}}), true, true},
        {rec("HomeDomain", "Library", {{"kind", "dir"}}), true, true},
        {rec("HomeDomain", "Library/Preferences", {{"kind", "dir"}}), true, true},
        {rec("HomeDomain", "Library/Preferences/other.plist", {{"content", "p"}}), false, true},
        {rec("MediaDomain", "Library/SMS/a.jpg", {{"content", "m"}}), false, true},
        {rec("HomeDomain", "Library/gone", {{"stored", false}}), false, false},
        {rec("KeychainDomain", "fixed",
             {{"kind", "dir"}, {"file_id", "80FA782261261E54BB73C0253E5B6BEEFB6A2F39"}}),
         true, true},
        {rec("AppDomain-com.apple.mobilesafari", "Library/s", {{"content", "s"}}), false, true},
        {rec("AppDomain-com.example.app", "Library/e", {{"content", "e"}}), false, false},
        {rec("AppDomainGroup-group.com.example", "e", {{"content", "e"}}), false, false},
        {QJsonObject{{"domain", QJsonValue::Null}, {"path", "no domain"}, {"content", "n"}}, true, true},
        {rec("", "empty domain", {{"content", "n"}}), false, true},
        {rec("CameraRollDomain", "short", {{"content", "c"}, {"file_id", "ab"}}), true, true},
        // Ids that are no file ids name no stored file, even where their path leads to a file
        // (the sentinel beside the backup folder).
        {rec(kApp, "escape one", {{"stored", false}, {"file_id", "../" + tmpName + "/sentinel"}}), false,
         false},
        {rec(kGroup, "escape two", {{"stored", false}, {"file_id", "ab/../../../sentinel"}}), false, false},
        {rec("HomeDomain", "escape three", {{"stored", false}, {"file_id", fortyLong}}), false, false},
    };
    QJsonArray files;
    for (const Case& c : cases) files.append(c.record);
    QJsonObject plan{{"list", "db"}, {"files", files}};
    if (encrypted) plan.insert("encryption", QJsonObject{{"password", "pw"}});
    const GeneratedBackup bk = generate(plan);
    QVERIFY(QDir(bk.folder).mkpath("ab/ab"));
    auto bm = bk.open();
    const QStringList before =
        QDir(bk.folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    const QStringList privateBefore = QDir(g_privateTempPath()).entryList(QDir::Files | QDir::Hidden);
    const QString output = bk.folder + "/Manifest-wa.db";
    bm->saveManifestDbAsThrow(keepOthers, {kApp, kGroup}, output, nullptr);

    // Nothing but the output joins the backup folder; no work file stays anywhere.
    QStringList after = QDir(bk.folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    QStringList expectedEntries = before;
    expectedEntries << "Manifest-wa.db";
    after.sort();
    expectedEntries.sort();
    QCOMPARE(after, expectedEntries);
    QCOMPARE(QDir(g_privateTempPath()).entryList(QDir::Files | QDir::Hidden), privateBefore);
    QString plain = output;
    if (encrypted) {
        QCOMPARE(QFileInfo(output).size() % 512, qint64(16));
        plain = m_tmp.filePath(QString("pruned-plain%1.db").arg(m_count));
        QVERIFY(testutil::runFixture(
            "backup_crypto.py",
            {"decryptdb", "--key", bk.desc["encryption"].toObject()["manifest_key_hex"].toString(), "--in",
             output, "--out", plain}));
    }
    QStringList expected;
    for (int i = 0; i < cases.size(); ++i) {
        const QJsonObject r = cases[i].record;
        const QString id = r.contains("file_id")
                               ? r["file_id"].toString()
                               : MBDBParser::getFileHashName(r["domain"].toString(), r["path"].toString());
        if (keepOthers ? cases[i].keptWithOthers : cases[i].kept) expected << id;
    }
    expected.sort();
    const QStringList kept = rawsql::query(plain, "select fileID from Files order by fileID").split(';');
    QVERIFY2(kept == expected,
             qPrintable(QString("kept %1 / expected %2")
                            .arg(QStringList((QSet<QString>(kept.begin(), kept.end()) -
                                              QSet<QString>(expected.begin(), expected.end()))
                                                 .values())
                                     .join(","),
                                 QStringList((QSet<QString>(expected.begin(), expected.end()) -
                                              QSet<QString>(kept.begin(), kept.end()))
                                                 .values())
                                     .join(","))));
}

void TestMergeBackup::listChangedSinceOpening_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<bool>("changed");
    for (const char* form : {"plain Manifest.db", "encrypted Manifest.db", "iOS 10 form",
                             "plain Manifest.mbdb", "encrypted Manifest.mbdb"}) {
        QTest::newRow(qPrintable(QString("%1, unchanged").arg(form))) << QString(form) << false;
        QTest::newRow(qPrintable(QString("%1, written since").arg(form))) << QString(form) << true;
    }
}

// A write takes the records read when the backup was opened only while the list is still
// the one they were read from: a list another opening wrote meanwhile is read again, so that
// no record of that write is lost and no inode number is given twice.
void TestMergeBackup::listChangedSinceOpening() {
    QFETCH(QString, form);
    QFETCH(bool, changed);
    const GeneratedBackup bk = generate(formPlan(form));
    auto first = bk.open();
    if (changed) {
        auto second = bk.open();
        const Run other = writeFiles(*second, {Item(kGroup, localFile("since/o.jpg", "other"),
                                                    "Message/Media/chat/o.jpg", false, false)});
        QCOMPARE(other.result, 1);
    }
    const Run r = writeFiles(
        *first,
        {Item(kGroup, localFile("since/ChatStorage.sqlite", "new store"), "ChatStorage.sqlite", true, false),
         Item(kGroup, localFile("since/mine.jpg", "mine"), "Message/Media/chat/mine.jpg", false, false)});
    QCOMPARE(r.boxes, QStringList());
    QCOMPARE(r.result, 1);

    const QHash<QString, QJsonObject> rows = readBack(bk);
    const QString group = QString(kGroup) + "/";
    QCOMPARE(rows.value(group + "ChatStorage.sqlite").value("plain_sha1").toString(), sha1("new store"));
    QCOMPARE(rows.value(group + "Message/Media/chat/mine.jpg").value("plain_sha1").toString(), sha1("mine"));
    QCOMPARE(rows.contains(group + "Message/Media/chat/o.jpg"), changed);
    if (changed)
        QCOMPARE(rows.value(group + "Message/Media/chat/o.jpg").value("plain_sha1").toString(),
                 sha1("other"));
    QMap<qint64, QString> byInode;
    for (auto it = rows.constBegin(); it != rows.constEnd(); ++it) {
        const qint64 inode = qint64(it.value().value("inode").toDouble());
        QVERIFY2(
            !byInode.contains(inode),
            qPrintable(QString("%1 and %2 share inode %3").arg(byInode.value(inode), it.key()).arg(inode)));
        byInode.insert(inode, it.key());
    }
}

void TestMergeBackup::manySmallFiles_data() {
    addForms();
}

// Hundreds of small files, and places written twice in one run (small and large files, the
// second written anew or kept): each record names what its stored file holds, with the stored
// file's own time, and the write leaves nothing of its own behind.
void TestMergeBackup::manySmallFiles() {
    QFETCH(QString, form);
    const QJsonObject plan = formPlan(form);
    const QString list = plan.value("list").toString();
    const GeneratedBackup bk = generate(plan);
    const QString stem = QString("many%1/").arg(++m_count);
    QList<Item> items;
    QHash<QString, QByteArray> expected;  // relative path -> the content its record must name
    for (int i = 0; i < 300; ++i) {
        const QString rel = QString("Message/Media/many/%1.jpg").arg(i);
        const QByteArray content =
            QByteArray("file ") + QByteArray::number(i) + QByteArray(i * 7, char('a' + i % 26));
        items << Item(kGroup, localFile(stem + rel, content), rel, false, false);
        expected.insert(rel, content);
    }
    const QByteArray large = QByteArray((1 << 20) + 1, 'L');
    struct Twice {
        const char* name;
        QByteArray first;
        QByteArray second;
        bool secondOverwrites;
    };
    for (const Twice& t :
         {Twice{"small then small", "first", "second one", true},
          Twice{"small then large", "first", large, true}, Twice{"large then small", large, "second", true},
          Twice{"second kept", "first", "second, not written", false}}) {
        const QString rel = QString("Message/Media/twice/%1.jpg").arg(t.name);
        items << Item(kGroup, localFile(stem + "1/" + rel, t.first), rel, true, false)
              << Item(kGroup, localFile(stem + "2/" + rel, t.second), rel, t.secondOverwrites, false);
        expected.insert(rel, t.secondOverwrites ? t.second : t.first);
    }
    {
        auto bm = bk.open();
        const Run r = writeFiles(*bm, items);
        QVERIFY2(r.result == 1, qPrintable(r.text + " " + r.boxes.join(" | ")));
    }
    QCOMPARE(writeLeftovers(bk.folder), QStringList());
    const QHash<QString, QJsonObject> rows = readBack(bk);
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
        const QJsonObject row = rows.value(QString(kGroup) + "/" + it.key());
        QVERIFY2(!row.isEmpty(), qPrintable(it.key()));
        QCOMPARE(row.value("plain_sha1").toString(), sha1(it.value()));
        QCOMPARE(row.value("size").toInt(), it.value().size());
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(storedFile(bk.folder, list, kGroup, it.key())).constData(), &st),
                 0);
        QCOMPARE(qint64(row.value("mtime").toDouble()), qint64(st.st_mtime));
    }
}

void TestMergeBackup::failedFileFailsWrite_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<int>("call");   // a failingcalls::Call
    QTest::addColumn<int>("error");  // its errno
    QTest::addColumn<bool>("shortWrites");
    QTest::addColumn<QList<int>>("failing");  // the items whose file meets it (0: the database)
    QTest::addColumn<int>("count");           // media files after the database
    QTest::addColumn<bool>("large");          // the failing files are too large for the helpers
    QTest::addColumn<QString>("named");  // what the box names: the "record", the "stored" file, the "backup"
    QTest::addColumn<QString>("why");    // the reason it gives; empty: not looked at
    struct Case {
        const char* name;
        failingcalls::Call call;
        int error;
        bool shortWrites;
        QList<int> failing;
        int count;
        const char* named;
        QString why;
        bool large = false;
    };
    using failingcalls::Call;
    const QString io = QString::fromLocal8Bit(std::strerror(EIO));
    const QString full = "The disk is full.";
    const QList<Case> cases{
        {"write fails, a file among many", Call::Write, EIO, false, {20}, 40, "record", io},
        {"disk full, the replaced database", Call::Write, ENOSPC, false, {0}, 40, "record", full},
        {"quota used up after a short write, the last file",
         Call::Write,
         EDQUOT,
         true,
         {40},
         40,
         "record",
         full},
        {"times can not be set", Call::Futimens, EIO, false, {20}, 40, "record", io},
        {"close reports a lost write", Call::Close, EIO, false, {40}, 40, "record", io},
        {"two files fail, the earlier is told", Call::Write, EIO, false, {3, 10}, 40, "record", io},
        {"the new file can not be made", Call::OpenAt, EIO, false, {20}, 40, "stored", io},
        {"a written file can not be synced", Call::Fsync, EIO, false, {2}, 5, "backup", QString()},
        {"short writes lose nothing", Call::Write, 0, true, {0, 1, 20, 40}, 40, "", QString()},
        {"disk full, a large file", Call::Write, ENOSPC, false, {20}, 40, "record", full, true},
    };
    for (const char* form : {"plain Manifest.db", "encrypted Manifest.db", "iOS 10 form",
                             "plain Manifest.mbdb", "encrypted Manifest.mbdb"}) {
        for (const Case& c : cases)
            QTest::newRow(qPrintable(QString("%1, %2").arg(form, c.name)))
                << QString(form) << int(c.call) << c.error << c.shortWrites << c.failing << c.count << c.large
                << QString(c.named) << c.why;
    }
}

// A stored file that cannot be written in full (its new file not made, a write failing or
// cut short, its times, its close or its sync failing), wherever it stands among the files and
// whoever writes it (a helper, or the write itself for a large one), fails the whole write with its own
// reason, names the backup's file and never the write's temporary one, and leaves the backup as it was; of
// two such files the earlier is told. Writes cut short but going on lose nothing.
void TestMergeBackup::failedFileFailsWrite() {
    QFETCH(QString, form);
    QFETCH(int, call);
    QFETCH(int, error);
    QFETCH(bool, shortWrites);
    QFETCH(QList<int>, failing);
    QFETCH(int, count);
    QFETCH(bool, large);
    QFETCH(QString, named);
    QFETCH(QString, why);
    const GeneratedBackup bk = generate(formPlan(form));
    const QString stem = QString("failing%1/").arg(++m_count);
    QList<Item> items{Item(kGroup, localFile(stem + "ChatStorage.sqlite", QByteArray(5000, 's')),
                           "ChatStorage.sqlite", true, false)};
    for (int i = 1; i <= count; ++i) {
        const QString rel = QString("Message/Media/failing/%1.jpg").arg(i);
        const int size = large && failing.contains(i) ? (1 << 20) + 100 : 100 + 37 * i;
        items << Item(kGroup, localFile(stem + rel, QByteArray(size, char('a' + i % 26))), rel, false, false);
    }
    failingcalls::Fault fault;
    fault.call = failingcalls::Call(call);
    fault.error = error;
    fault.shortWrites = shortWrites;
    for (int at : failing)
        fault.names << MBDBParser::getFileHashName(items.at(at).domain, items.at(at).relativePath).toLatin1();
    const QStringList before = testutil::folderSnapshot(bk.folder);
    Run r;
    {
        const failingcalls::Armed armed(fault);
        auto bm = bk.open();
        r = writeFiles(*bm, items);
        QVERIFY(armed.struck() > 0);
    }
    if (named.isEmpty()) {
        QVERIFY2(r.result == 1, qPrintable(r.boxes.join(" | ")));
        QCOMPARE(writeLeftovers(bk.folder), QStringList());
        const QHash<QString, QJsonObject> rows = readBack(bk);
        for (const Item& item : items) {
            const QJsonObject row = rows.value(item.domain + "/" + item.relativePath);
            QCOMPARE(row.value("plain_sha1").toString(), sha1(testutil::readFile(item.localPath)));
        }
        return;
    }
    QCOMPARE(r.result, 0);
    QCOMPARE(r.boxes.size(), 1);
    const QString box = r.boxes.at(0);
    QVERIFY2(!box.contains(".tlx-"), qPrintable(box));
    const Item& first = items.at(failing.first());
    if (named == "record") {
        QVERIFY2(box.contains(QString("can not write %1/%2. %3").arg(first.domain, first.relativePath, why)),
                 qPrintable(box));
    } else if (named == "stored") {
        QVERIFY2(box.contains(MBDBParser::getFileHashName(first.domain, first.relativePath)),
                 qPrintable(box));
        QVERIFY2(box.contains(why), qPrintable(box));
    } else {
        QVERIFY2(box.contains(bk.folder), qPrintable(box));
    }
    QCOMPARE(testutil::folderSnapshot(bk.folder), before);
}

namespace {

// The cases run as four executables built from this file (TLX_MERGEBACKUP_PART 1 to 4), so
// that each stays well within its time limit on a loaded machine. Parts 2 to 4 run the
// functions listed for them; part 1 runs every other one, a new function among them.
const char* const kPart2[] = {"copiedStopAmongMoves", "journalByInodes", "manySmallFiles",
                              "failedFileFailsWrite"};
const char* const kPart3[] = {"roadWritesMergedFiles", "roadReloads",          "roadKeepsOtherRecords",
                              "roadPrunedList",        "stoppedUndoCompletes", "undoNamesOnlyDamage",
                              "stoppedWriteOpensWhole"};
const char* const kPart4[] = {"coarseCopiedStopHeals", "failedSyncFailsExport"};

int partOf(const QByteArray& function) {
    for (const char* name : kPart2)
        if (function == name) return 2;
    for (const char* name : kPart3)
        if (function == name) return 3;
    for (const char* name : kPart4)
        if (function == name) return 4;
    return 1;
}

// The test functions of one part, in the order the class declares them.
QStringList functionsOfPart(const QObject& test, int part) {
    QStringList names;
    const QMetaObject* meta = test.metaObject();
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        const QByteArray name = method.name();
        if (method.methodType() != QMetaMethod::Slot || method.access() != QMetaMethod::Private ||
            name.endsWith("_data") || name == "initTestCase" || name == "cleanupTestCase" || name == "init" ||
            name == "cleanup")
            continue;
        if (partOf(name) == part) names << QString::fromLatin1(name);
    }
    return names;
}

// The fixtures of these cases are written, copied and read many times over, and what a crash
// of the machine keeps is not what they test: they live in memory when a RAM folder is there.
void useRamTempFolder() {
    const QByteArray ram("/dev/shm");
    if (qEnvironmentVariableIsSet("TLX_TEST_KEEP_TMPDIR") || ::access(ram.constData(), W_OK | X_OK) != 0)
        return;
    qputenv("TMPDIR", ram);
}

}  // namespace

int main(int argc, char** argv) {
    useRamTempFolder();
    testutil::setupTempHome();
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    testutil::initResources();
    testutil::isolateNetwork();
    TestMergeBackup tc;
    QTEST_SET_MAIN_SOURCE_PATH
    QStringList args = app.arguments();
    // Functions named on the command line run in any part; otherwise this part's own.
    QStringList all;
    for (int part = 1; part <= 4; ++part) all << functionsOfPart(tc, part);
    bool named = false;
    for (int i = 1; i < args.size(); ++i)
        named = named || all.contains(args.at(i).section(QLatin1Char(':'), 0, 0));
    if (!named) args << functionsOfPart(tc, TLX_MERGEBACKUP_PART);
    return QTest::qExec(&tc, args);
}

#include "tst_mergebackup.moc"
