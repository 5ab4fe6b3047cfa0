// Device backups and restores against the simulated iPhone: a partial backup of WhatsApp's
// containers, restores from a staged folder, and the faults the phone can show.
#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QThread>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <memory>

#include "device/FakeBackup2ToolHook.h"
#include "device/backup2tool.h"
#include "device/mobiledevice.h"
#include "generatedbackup.h"
#include "itunes/BackupManifest.h"
#include "itunes/MBDBParser.h"
#include "rawsql.h"
#include "simphone/simphone.h"
#include "testutil.h"

namespace {

// Bundle id put in the partial-backup hook's wantedBundles. The two domain constants below are the
// backup domains its files arrive under.
const QString kWa = QStringLiteral("net.whatsapp.WhatsApp");
const QString kWaDomain = QStringLiteral("AppDomain-net.whatsapp.WhatsApp");
// Shared group container domain. A partial backup of WhatsApp stores files from this domain as
// well as from kWaDomain.
const QString kWaGroupDomain = QStringLiteral("AppDomainGroup-group.net.whatsapp.WhatsApp.shared");
// Domain of the second app. Its files must end up only as records, never stored, even when non-app
// data is asked for.
const QString kOtherDomain = QStringLiteral("AppDomain-com.example.other");
// File id given by hand to the always-kept HomeDomain file. Partial backups store it whatever its
// domain. Its first two characters, "80", name the subfolder it is stored in.
const QString kKeptId = QStringLiteral("80fa782261261e54bb73c0253e5b6beefb6a2f39");
// WhatsApp's data container path is 84 characters: the 48-character prefix up to the last slash
// plus a 36-character UUID. uploadNamesAndSizes depends on this length to build names of an exact
// byte size.
const QString kWaContainer =
    QStringLiteral("/private/var/mobile/Containers/Data/Application/3F1C2A9E-5B7D-4E21-9C3A-0D8F6B2E1A47");

// WhatsApp and another app; with lowerCase the installation proxy names their containers
// in lower case.
QJsonArray twoApps(bool lowerCase = false) {
    // With lowerCase only the data container changes case; the group container path is the same in
    // both forms.
    QJsonObject wa{{"CFBundleIdentifier", kWa},
                   {"CFBundleDisplayName", "WhatsApp"},
                   {"ApplicationType", "User"},
                   {"Container", lowerCase ? kWaContainer.toLower() : kWaContainer},
                   {"GroupContainers", QJsonObject{{"group.net.whatsapp.WhatsApp.shared",
                                                    "/private/var/mobile/Containers/Shared/AppGroup/"
                                                    "8A4E6C12-7F3B-4D95-B1E0-2C9D5A7F3E68"}}}};
    // The second app's UUID switches case together with WhatsApp's, so both containers follow
    // lowerCase.
    const QString otherUuid =
        lowerCase ? "a1b2c3d4-0000-4000-8000-abcdefabcdef" : "A1B2C3D4-0000-4000-8000-ABCDEFABCDEF";
    QJsonObject other{{"CFBundleIdentifier", "com.example.other"},
                      {"ApplicationType", "User"},
                      {"Container", "/private/var/mobile/Containers/Data/Application/" + otherUuid}};
    // WhatsApp must stay element 0. sharedPhone and partialBackupFilters take apps[0] as its
    // entry.
    return QJsonArray{wa, other};
}

using backupplan::file;

// A backup of a phone with WhatsApp and one other app.
QJsonObject phonePlan(bool withKeptId = true) {
    // With the kept entry the plan has eight entries, seven without it. One of them is the
    // Documents directory; all the others are files.
    QJsonArray files;
    files << QJsonObject{{"domain", kWaDomain}, {"path", "Documents"}, {"kind", "dir"}};
    // 5015 bytes: the 15-character "SQLite format 3" prefix followed by 5000 'c' characters.
    files << file(kWaDomain, "Documents/ChatStorage.sqlite", "SQLite format 3" + QString(5000, 'c'));
    files << file(kWaDomain, "Library/Preferences/net.whatsapp.WhatsApp.plist", "<plist/>");
    files << file(kWaGroupDomain, "Message/Media/a/b/photo.jpg", QString(70000, 'p'));
    // A zero-byte file, so records and stored copies also cover an empty upload.
    files << file(kWaGroupDomain, "Message/empty.txt", "");
    files << file(kOtherDomain, "Documents/other.db", "the other app's data");
    // A system file outside both WhatsApp domains. It is stored only when non-app data is wanted.
    files << file("HomeDomain", "Library/Preferences/com.apple.springboard.plist", "home");
    if (withKeptId) {
        QJsonObject kept = file("HomeDomain", "Library/kept.plist", "always kept");
        // Overrides the generated id so the record carries kKeptId. useContent then moves its
        // stored file to match.
        kept.insert("file_id", kKeptId);
        files << kept;
    }
    return QJsonObject{{"list", "db"}, {"files", files}};
}

// Hex text form, the same form as the "plain_sha1" values the phone reports for its content files.
QString sha1Of(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

// Rows of dname.sqlite through SQLite itself: name -> (size, incl).
QHash<QString, QPair<qint64, int>> records(const QString& path) {
    QHash<QString, QPair<qint64, int>> out;
    // Keyed by column f, which holds file ids and also the backup's own names such as Manifest.db.
    // incl is 1 when the file was stored and 0 when it is only a record.
    for (const QStringList& r : rawsql::rows(path, "select f, size, incl from dname"))
        out.insert(r[0], qMakePair(r[1].toLongLong(), r[2].toInt()));
    return out;
}

int filesRows(const QString& manifestDb) {
    const QList<QStringList> count = rawsql::rows(manifestDb, "select count(*) from Files");
    // -1 when the query yields no row, so a failed read can never equal a real count.
    return count.isEmpty() ? -1 : count[0][0].toInt();
}

// Turns the tool's exceptions into return values. A failure gives the exception's text; a success
// gives an empty string. Cancelled runs in these tests also end with an empty string.
QString runConversation(backup2tool& tool, const _backup2tool_req& req) {
    try {
        tool.runThrow(req);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

QList<QJsonObject> events(const SimPhone& phone, const QString& event) {
    QList<QJsonObject> out;
    // Only the mobilebackup2 record is searched, and the matches keep the phone's recording order.
    for (const QJsonObject& o : phone.record("mobilebackup2"))
        if (o.value("event").toString() == event) out << o;
    return out;
}

// The status answers the scripted phone recorded, in order: "<message name> <code>, ...".
QString scriptCodes(const QList<QJsonObject>& answers) {
    QStringList out;
    for (const QJsonObject& o : answers)
        out << o.value("message").toString() + " " +
                   QString::number(o.value("answer").toArray().at(1).toInt());
    return out.join(", ");
}

// Peak resident set size of this process in kB, read from Linux's /proc/self/status. Returns -1
// when the file or its VmHWM line is missing.
qint64 peakMemoryKb() {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

}  // namespace

// QtTest runs the private slots below in their declared order. Data-driven tests share one phone
// through sharedPhone; the others each start their own SimPhone.
class TestDeviceBackup : public QObject {
    Q_OBJECT

private:
    // Root of every folder newFolder hands out. Everything under it is removed when the test
    // object goes.
    QTemporaryDir m_tmp;
    // Numbers the folders, so every call to newFolder in the run yields a distinct path.
    int m_next = 0;
    // Created on the first sharedPhone call and destroyed in cleanupTestCase.
    QScopedPointer<SimPhone> m_shared;

    // One phone for the rows of a table, set back to its defaults for each: started once,
    // attached, every app, service and backup setting the tests change as it came.
    SimPhone* sharedPhone() {
        // Starts and pairs the phone only once. On failure the pointer is cleared, so this row
        // gets nullptr and the next call tries to start a phone again.
        if (!m_shared) {
            m_shared.reset(new SimPhone);
            if (!m_shared->start() || !m_shared->command({{"cmd", "seed_pair"}})) {
                m_shared.reset();
                return nullptr;
            }
        }
        SimPhone& phone = *m_shared;
        // Called on every use, before any command is sent to the phone.
        phone.useInThisProcess();
        // One backup command that puts back every backup setting a row can change. Empty content
        // drops any generated content, and full/describe go back to true and "snapshot".
        const QJsonObject defaults{{"cmd", "backup"},
                                   {"final_code", 0},
                                   {"final_description", ""},
                                   {"purge", false},
                                   {"remote_error", false},
                                   {"oversized", false},
                                   {"oversized_length", QJsonValue()},
                                   {"unknown_message", false},
                                   {"detach_in", ""},
                                   {"content", ""},
                                   {"describe", "snapshot"},
                                   {"full", true}};
        // Also resets the app list to WhatsApp alone and lets the installation proxy answer again.
        // If any of the three commands fails, the row gets nullptr and its QVERIFY fails.
        if (!phone.command(defaults) ||
            !phone.command({{"cmd", "apps"}, {"apps", QJsonArray{twoApps()[0]}}}) ||
            !phone.command({{"cmd", "refuse_service"},
                            {"service", "com.apple.mobile.installation_proxy"},
                            {"on", false}}))
            return nullptr;
        // A reply without "attached" counts as attached. Only a phone reported as detached, for
        // instance after detach_in in uploadFaults, is attached again.
        if (!phone.control({{"cmd", "device_id"}}).value("attached").toBool(true))
            phone.command({{"cmd", "attach"}});
        // The record is cleared last, so the events a row inspects come only from its own run.
        phone.clearRecord();
        return &phone;
    }

    // Gives d1, d2, … under m_tmp. Only the path is made; nothing is created on disk here.
    QString newFolder() { return m_tmp.path() + QString("/d%1").arg(++m_next); }

    static void startPhone(SimPhone& phone) {
        // A failed QVERIFY here returns from this helper only; the failure is already recorded for
        // the running test.
        QVERIFY2(phone.start(), qPrintable(phone.errorString()));
        phone.useInThisProcess();
        QVERIFY(phone.command({{"cmd", "seed_pair"}}));
    }

    // Generates a content backup and points the phone at it.
    void useContent(SimPhone& phone, const QJsonObject& plan, GeneratedBackup* out = nullptr) {
        // The generated folder stays under m_tmp for the rest of the run, since the phone serves
        // content from it.
        GeneratedBackup bk;
        QString error;
        QVERIFY2(bk.generate(newFolder(), plan, &error), qPrintable(error));
        // The record listed under the always-kept file id has its stored file under that id.
        const QJsonObject kept = bk.record("HomeDomain", "Library/kept.plist");
        // Only plans that hold Library/kept.plist, such as phonePlan(true), have this record.
        // Otherwise the files stay where the generator put them.
        if (!kept.isEmpty()) {
            // Matches the id.left(2)/id layout the tests expect for stored files: the kept file
            // ends up at 80/<kKeptId>.
            QVERIFY(QDir().mkpath(bk.folder + "/80"));
            QVERIFY(QFile::rename(bk.folder + "/" + kept.value("stored_path").toString(),
                                  bk.folder + "/80/" + kKeptId));
        }
        // Points the phone's backup content at the generated folder. The file ids the phone
        // reports later come from this content.
        QVERIFY(phone.command({{"cmd", "backup"}, {"content", bk.folder}}));
        if (out) *out = bk;
    }

    // A small backup of the phone staged in staging/udid, to restore from.
    void stageBackup(const SimPhone& phone, const QString& staging, GeneratedBackup* out = nullptr) {
        GeneratedBackup bk;
        QString error;
        // Uses phonePlan(false), so no kept-id rename is needed. The folder is named after the
        // phone's udid, which is where restores look for it.
        QVERIFY2(bk.generate(staging + "/" + phone.udid(), phonePlan(false), &error), qPrintable(error));
        if (out) *out = bk;
    }

    // A partial backup of WhatsApp into staging; the error text or "".
    static QString partialBackup(const SimPhone& phone, const QString& staging, bool nonAppData = false) {
        // A fresh hook for each run. Only WhatsApp is wanted, and non-app data follows the flag.
        auto hook = QSharedPointer<FakeBackup2ToolHook>::create();
        hook->includeNonAppData = nonAppData;
        hook->wantedBundles << kWa;
        // The tool writes into staging/<udid>, which is the folder the tests then read.
        backup2tool tool(phone.udid(), QDir(staging), hook);
        return runConversation(tool, _backup2tool_req(backup2tool_backup));
    }

private slots:
    // Done once, before any phone is started.
    void initTestCase() { testutil::isolateNetwork(); }
    // Destroys the shared phone after the last slot has run.
    void cleanupTestCase() { m_shared.reset(); }

    void partialBackupOfTwoApps();
    void descriptionFiles_data();
    void descriptionFiles();
    void partialBackupFilters_data();
    void partialBackupFilters();
    void serviceWithoutEscrowBagAndNoDevice();
    void phoneErrors_data();
    void phoneErrors();
    void uploadFaults_data();
    void uploadFaults();
    void uploadNamesAndSizes_data();
    void uploadNamesAndSizes();
    void restoreOptions_data();
    void restoreOptions();
    void restoreFiles();
    void cancelBeforeTheFirstMessage();
    void movesStopAtTheFirstFailure();
    void hostilePaths();
    void otherPhonesFolder_data();
    void otherPhonesFolder();
    void copyIntoItself();
    void cancelDuringAnUpload();
    void cancelBeforeTheRun_data();
    void cancelBeforeTheRun();
    void clientStartFails_data();
    void clientStartFails();
    void cancelKeepsTheOldCopy();
    void restoreRequestsAndBlocks();
    void invalidOp();
};

void TestDeviceBackup::partialBackupOfTwoApps() {
    SimPhone phone;
    startPhone(phone);
    // Its own phone, so the app list holds both apps. The shared phone's defaults give WhatsApp
    // alone.
    QVERIFY(phone.command({{"cmd", "apps"}, {"apps", twoApps()}}));
    useContent(phone, phonePlan());
    const QString staging = newFolder();
    QCOMPARE(partialBackup(phone, staging), QString());

    // The staged backup lives in a folder named after the phone's udid.
    const QString b = staging + "/" + phone.udid();
    QVERIFY(QFileInfo(b + "/dname.sqlite").isFile());
    QVERIFY(QFileInfo(b + "/Manifest.db").isFile());
    QVERIFY(QFileInfo(b + "/Manifest.plist").isFile());
    QVERIFY(QFileInfo(b + "/Status.plist").isFile());

    // Of the phone's files exactly WhatsApp's two containers and the always-kept one, byte
    // for byte; the other app's and the system's files are only records.
    const QHash<QString, QPair<qint64, int>> rows = records(b + "/dname.sqlite");
    // Seven content files: phonePlan's eight entries minus the Documents directory.
    const QJsonArray content = phone.control({{"cmd", "content_files"}}).value("files").toArray();
    QCOMPARE(content.size(), 7);
    QSet<QString> expected;
    for (const QJsonValue& v : content) {
        const QJsonObject f = v.toObject();
        const QString id = f.value("file_id").toString();
        const QString domain = f.value("domain").toString();
        // Kept means stored, not just recorded. That applies to both WhatsApp domains and to the
        // file under kKeptId.
        const bool keep = domain == kWaDomain || domain == kWaGroupDomain || id == kKeptId;
        // Stored copies are named by file id inside a folder named after its first two characters.
        // An id "80fa…" lands in b/80/80fa….
        const QString stored = b + "/" + id.left(2) + "/" + id;
        QVERIFY2(rows.contains(id), qPrintable(id));
        // The record carries the phone's size whether or not the file was stored.
        QCOMPARE(rows.value(id).first, qint64(f.value("size").toInt()));
        QCOMPARE(rows.value(id).second, keep ? 1 : 0);
        if (keep) {
            expected << id.left(2) + "/" + id;
            QCOMPARE(sha1Of(testutil::readFile(stored)), f.value("plain_sha1").toString());
        }
    }
    QSet<QString> onDisk;
    // Collects every file in the tree. Only those inside a subfolder are compared below, which
    // leaves out dname.sqlite and the three description files at the top.
    QDirIterator it(b, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString rel = QDir(b).relativeFilePath(it.next());
        if (rel.contains('/')) onDisk << rel;
    }
    QCOMPARE(onDisk, expected);
    // One row per uploaded name, also for the backup's own files.
    QCOMPARE(rows.size(), 7 + 3);
    // The record of Manifest.db has the size of the file on disk, so the record follows the final
    // write.
    QCOMPARE(rows.value("Manifest.db").first, QFileInfo(b + "/Manifest.db").size());
    QCOMPARE(rows.value("Status.plist").second, 1);

    // The staged file list reads with the program's reader and with SQLite alone.
    BackupManifest bm(b);
    // Parsed with the program's own reader. The item count must equal the Files table's row count
    // read directly by SQLite.
    const MBDBParser::MBDBItemMap map = MBDBParser::parse(bm);
    QCOMPARE(map.items.size(), filesRows(b + "/Manifest.db"));
    // Eight items: the seven files and the Documents directory entry.
    QCOMPARE(map.items.size(), 8);

    // What the phone saw.
    bool escrow = false;
    // Every mobilebackup2 start is examined, and the last one decides. Its escrow bag flag must be
    // set.
    for (const QJsonObject& o : phone.record("start_service"))
        if (o.value("service").toString() == "com.apple.mobilebackup2")
            escrow = o.value("escrow_bag").toBool();
    QVERIFY(escrow);
    const QList<QJsonObject> hello = events(phone, "hello");
    QCOMPARE(hello.size(), 1);
    // The hello offers protocol versions 2.0 and 2.1, in that order.
    QCOMPARE(hello[0].value("versions").toArray(), QJsonArray({2.0, 2.1}));
    const QList<QJsonObject> request = events(phone, "request");
    QCOMPARE(request.size(), 1);
    QCOMPARE(request[0].value("request").toString(), QString("Backup"));
    // A backup request names the phone's udid as both target and source. Its options are empty for
    // a partial backup.
    QCOMPARE(request[0].value("target").toString(), phone.udid());
    QCOMPARE(request[0].value("source").toString(), phone.udid());
    QVERIFY(request[0].value("options").toObject().isEmpty());
    // Every lockdown record must carry the label TAMBERLINOX.
    for (const QJsonObject& o : phone.record("lockdown"))
        QCOMPARE(o.value("label").toString(), QString("TAMBERLINOX"));
    // The conversation ends with a disconnect event on the phone's side.
    QVERIFY(!events(phone, "disconnect").isEmpty());
}

void TestDeviceBackup::descriptionFiles_data() {
    // How the phone delivers Manifest.db, Manifest.plist and Status.plist. The phone command below
    // takes the value as "describe".
    QTest::addColumn<QString>("describe");
    QTest::newRow("through the snapshot folder") << "snapshot";
    QTest::newRow("under their own names") << "direct";
    QTest::newRow("state under a temporary name") << "temporary";
}

void TestDeviceBackup::descriptionFiles() {
    QFETCH(QString, describe);
    SimPhone phone;
    startPhone(phone);
    QVERIFY(phone.command({{"cmd", "backup"}, {"describe", describe}}));
    const QString staging = newFolder();
    QCOMPARE(partialBackup(phone, staging), QString());
    const QString b = staging + "/" + phone.udid();
    for (const char* name : {"Manifest.db", "Manifest.plist", "Status.plist"})
        QVERIFY2(QFileInfo(b + "/" + name).isFile(), name);
    // Neither a Snapshot folder nor a Status.plist.copy is left behind, whichever way the files
    // arrived.
    QVERIFY(!QFileInfo::exists(b + "/Snapshot"));
    QVERIFY(!QFileInfo::exists(b + "/Status.plist.copy"));
    // The staged state reads as a finished backup.
    const PlistCFType status = PlistCFType::createCFPropertyListFromFile(b + "/Status.plist");
    // Status.plist is read as a property list; its SnapshotState must be "finished".
    QCOMPARE(status.get("SnapshotState").CFStringQString(), QString("finished"));
}

void TestDeviceBackup::partialBackupFilters_data() {
    // Each mode changes one thing: the proxy refused, non-app data, lower-case containers with
    // non-app data, or upload names in a different case from the proxy's.
    QTest::addColumn<QString>("mode");
    QTest::newRow("installation proxy refused") << "refused";
    QTest::newRow("non-app data") << "nonapp";
    QTest::newRow("lower-case container uuids, non-app data") << "lower";
    QTest::newRow("upload names in another letter case") << "upload-case";
}

void TestDeviceBackup::partialBackupFilters() {
    QFETCH(QString, mode);
    // Shared phone. sharedPhone has already reset the app list and the proxy refusal, so each mode
    // starts from the same state.
    SimPhone* shared = sharedPhone();
    QVERIFY(shared);
    SimPhone& phone = *shared;
    // Lower-case containers only for the "lower" row.
    QJsonArray apps = twoApps(mode == "lower");
    if (mode == "upload-case") {
        // The phone names WhatsApp's files with its container in lower case, the proxy in upper.
        QJsonObject wa = apps[0].toObject();
        // Only the upload-case row sets UploadContainer. The proxy still reports the upper-case
        // container, while the phone names uploaded files with the lower-case one.
        wa.insert("UploadContainer", kWaContainer.toLower());
        apps[0] = wa;
    }
    QVERIFY(phone.command({{"cmd", "apps"}, {"apps", apps}}));
    if (mode == "refused")
        QVERIFY(phone.command(
            {{"cmd", "refuse_service"}, {"service", "com.apple.mobile.installation_proxy"}, {"on", true}}));
    useContent(phone, phonePlan());
    const QString staging = newFolder();
    // Non-app data is asked for in the "nonapp" and "lower" rows only.
    const bool nonAppData = mode == "nonapp" || mode == "lower";
    QCOMPARE(partialBackup(phone, staging, nonAppData), QString());
    const QString b = staging + "/" + phone.udid();
    const QHash<QString, QPair<qint64, int>> rows = records(b + "/dname.sqlite");
    const QJsonArray content = phone.control({{"cmd", "content_files"}}).value("files").toArray();
    for (const QJsonValue& v : content) {
        const QJsonObject f = v.toObject();
        const QString id = f.value("file_id").toString();
        const QString domain = f.value("domain").toString();
        bool keep = false;
        // Refused: only the kept id is stored, since no WhatsApp domain file is expected on disk.
        if (mode == "refused") keep = id == kKeptId;
        // The other app's files stay records also with non-app data.
        if (nonAppData) keep = domain != kOtherDomain;
        if (mode == "upload-case") keep = domain == kWaDomain || domain == kWaGroupDomain || id == kKeptId;
        // A stored copy exists exactly when its record is marked included.
        QCOMPARE(QFileInfo::exists(b + "/" + id.left(2) + "/" + id), keep);
        QCOMPARE(rows.value(id).second, keep ? 1 : 0);
    }
    if (mode == "refused") {
        // Even with the proxy refused, the description files are staged.
        QVERIFY(QFileInfo(b + "/Manifest.db").isFile());
        QVERIFY(QFileInfo(b + "/Status.plist").isFile());
    }
    // The records of an earlier run answer again beside its Manifest.db; a backup folder
    // that lost its Manifest.db loses them at the start of the next run.
    if (mode == "nonapp") {
        sqlite3* db = nullptr;
        // A row named marker is written straight into dname.sqlite, bypassing the tool, to see
        // whether the next runs keep it.
        QCOMPARE(sqlite3_open(QString(b + "/dname.sqlite").toUtf8().constData(), &db), SQLITE_OK);
        QCOMPARE(
            sqlite3_exec(db, "insert into dname values('marker','',NULL,1,0,0)", nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(db);
        // Final code 5 makes both runs that follow fail. The setting stays until sharedPhone's
        // defaults put it back for the next row.
        QVERIFY(phone.command({{"cmd", "backup"}, {"final_code", 5}}));
        QVERIFY(!partialBackup(phone, staging).isEmpty());
        // With Manifest.db still in place, the failed run keeps the earlier records, marker
        // included.
        QVERIFY(records(b + "/dname.sqlite").contains("marker"));
        // Removing Manifest.db makes the next run start its records over.
        QVERIFY(QFile::remove(b + "/Manifest.db"));
        QVERIFY(!partialBackup(phone, staging).isEmpty());
        const QHash<QString, QPair<qint64, int>> again = records(b + "/dname.sqlite");
        QVERIFY(!again.contains("marker"));
        // After the rebuild, only this run's records remain, and there are as many as after the
        // first successful run.
        QCOMPARE(again.size(), rows.size());
    }
}

void TestDeviceBackup::serviceWithoutEscrowBagAndNoDevice() {
    SimPhone phone;
    // Started without seed_pair: pairing happens below, through mobiledevice_pair, with the phone
    // giving no escrow bag.
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    phone.useInThisProcess();
    QVERIFY(phone.command({{"cmd", "pair_escrow"}, {"on", false}}));
    mobiledevice_pair pairing(phone.udid());
    QVERIFY2(pairing.pair(), qPrintable(pairing.error));
    const QString staging = newFolder();
    // Without an escrow bag the mobilebackup2 start fails, and the text asks for a restart.
    QCOMPARE(
        partialBackup(phone, staging),
        QString(
            "backup2tool: start service com.apple.mobilebackup2 failed. Please restart your iPhone to try "
            "again."));

    // A udid no phone has and an empty hook: the tool reports that no device was found.
    backup2tool tool("00008020-0000000000000001", QDir(staging), {});
    QCOMPARE(runConversation(tool, _backup2tool_req(backup2tool_backup)),
             QString("backup2tool: No device found. Please restart your iPhone to try again."));
}

void TestDeviceBackup::phoneErrors_data() {
    // settings is merged into a backup command. op 0 runs a partial backup and 1 a restore. begins
    // and ends are the expected prefix and suffix, and an empty begins means the run must succeed.
    QTest::addColumn<QJsonObject>("settings");
    QTest::addColumn<int>("op");
    QTest::addColumn<QString>("begins");
    QTest::addColumn<QString>("ends");
    // Final code 105 comes out as "error code:-37". The description's outer spaces are trimmed and
    // it is appended after "<br/><br/>".
    QTest::newRow("find my iphone") << QJsonObject{{"final_code", 105},
                                                   {"final_description", " find my iphone must be disabled "}}
                                    << 0 << "error code:-37. Please follow "
                                    << " to disable \"Find my iPhone\" first and then restart your iPhone to "
                                       "try again.<br/><br/>find my iphone "
                                       "must be disabled";
    // With no description the text is only the code sentence, so the prefix and suffix are the
    // same string.
    QTest::newRow("code 5 without text")
        << QJsonObject{{"final_code", 5}, {"final_description", QJsonValue()}} << 0
        << "error code:5. Please restart your iPhone to try again."
        << "error code:5. Please restart your iPhone to try again.";
    // Purge gets code -36 in both operations. During a backup the wording says "drive" and
    // "computer"; the restore row below says "device" and "Device".
    QTest::newRow("purge during a backup")
        << QJsonObject{{"purge", true}} << 0
        << "error code:-36. Insufficient free disk space on drive to back up. Not enough free disk space on "
           "your "
           "computer.<br/><br/>Error: DLMessagePurgeDiskSpace(Insufficient free disk space)."
        << "";
    // An empty ends matches any suffix, so only the beginning is checked in the purge rows.
    QTest::newRow("purge during a restore")
        << QJsonObject{{"purge", true}} << 1
        << "error code:-36. Insufficient free disk space on device to back up. Not enough free disk space on "
           "your "
           "Device.<br/><br/>Error: DLMessagePurgeDiskSpace(Insufficient free disk space)."
        << "";
    // A description with a zero final code is not an error.
    QTest::newRow("success with a description")
        << QJsonObject{{"final_description", "done, all fine"}} << 0 << ""
        << "";
    // The unknown message name is quoted back in the text.
    QTest::newRow("unknown message") << QJsonObject{{"unknown_message", "DLMessageFoo"}} << 0
                                     << "Message can not handle: DLMessageFoo"
                                     << "Message can not handle: DLMessageFoo";
}

void TestDeviceBackup::phoneErrors() {
    QFETCH(QJsonObject, settings);
    QFETCH(int, op);
    QFETCH(QString, begins);
    QFETCH(QString, ends);
    SimPhone* shared = sharedPhone();
    QVERIFY(shared);
    SimPhone& phone = *shared;
    // The row's settings are sent as part of one backup command.
    QJsonObject cmd = settings;
    cmd.insert("cmd", "backup");
    const QString staging = newFolder();
    QString text;
    if (op == 0) {
        QVERIFY(phone.command(cmd));
        text = partialBackup(phone, staging);
    } else {
        // The staged backup comes first, and the phone settings are applied after it, for the
        // restore that follows.
        stageBackup(phone, staging);
        QVERIFY(phone.command(cmd));
        backup2tool tool(phone.udid(), QDir(staging), {});
        text = runConversation(tool, _backup2tool_req(backup2tool_restore));
    }
    // Rows expecting success compare against an empty string and stop here.
    if (begins.isEmpty()) {
        QCOMPARE(text, QString());
        return;
    }
    QVERIFY2(text.startsWith(begins), qPrintable(text));
    QVERIFY2(text.endsWith(ends), qPrintable(text));
}

void TestDeviceBackup::uploadFaults_data() {
    QTest::addColumn<QJsonObject>("settings");
    QTest::addColumn<QString>("begins");
    // A remote error before any data fails the run, and the text names the file read.
    QTest::newRow("remote error first")
        << QJsonObject{{"remote_error", "first"}}
        << "Please restart your iPhone to try again. backup2tool::recvFileThrow: "
           "remote error. Simulated failure reading the file";
    // 0x7FFFFFFF is the largest signed 32-bit length. The run must fail without allocating a
    // buffer of that size.
    QTest::newRow("block of 0x7FFFFFFF bytes")
        << QJsonObject{{"oversized_length", 0x7FFFFFFF}}
        << "Error attaching to device. Please Keep your iPhone connected and active.";
    // An empty begins means the run must succeed; the test checks the file's record instead.
    QTest::newRow("remote error after data") << QJsonObject{{"remote_error", "after_data"}} << "";
    QTest::newRow("detached in an upload")
        << QJsonObject{{"detach_in", "upload"}}
        << "Error attaching to device. Please Keep your iPhone connected and active.";
}

void TestDeviceBackup::uploadFaults() {
    QFETCH(QJsonObject, settings);
    QFETCH(QString, begins);
    SimPhone* shared = sharedPhone();
    QVERIFY(shared);
    SimPhone& phone = *shared;
    QJsonObject cmd = settings;
    cmd.insert("cmd", "backup");
    QVERIFY(phone.command(cmd));
    const QString staging = newFolder();
    // A file outside the staging folder. At the end it must still read "s", so the fault wrote
    // nothing outside staging.
    QVERIFY(testutil::writeFile(m_tmp.path() + "/sentinel.txt", "s"));
    const QString text = partialBackup(phone, staging);
    // Peak memory must stay below 100 MB (102400 kB). A buffer for the announced 0x7FFFFFFF bytes,
    // about 2 GB, would go far past that.
    QVERIFY(peakMemoryKb() < 100 * 1024);
    if (begins.isEmpty()) {
        // The error block after data ends that file: it keeps what arrived and the run goes on.
        QCOMPARE(text, QString());
        const QList<QJsonObject> up = events(phone, "upload_file");
        QVERIFY(!up.isEmpty());
        QCOMPARE(up[0].value("remote_error").toString(), QString("after_data"));
        // The last '/' section of the phone's upload name is the key of its record in
        // dname.sqlite.
        const QString name = up[0].value("name").toString().section('/', -1);
        const auto rows = records(staging + "/" + phone.udid() + "/dname.sqlite");
        // The record keeps the size the phone reports for that upload, which must be above zero,
        // so the bytes that arrived before the error count.
        QCOMPARE(rows.value(name).first, qint64(up[0].value("size").toInt()));
        QVERIFY(up[0].value("size").toInt() > 0);
    } else {
        QVERIFY2(text.startsWith(begins), qPrintable(text));
    }
    QCOMPARE(testutil::readFile(m_tmp.path() + "/sentinel.txt"), QByteArray("s"));
}

void TestDeviceBackup::uploadNamesAndSizes_data() {
    // The phone's name for the file is exactly nameLength bytes. size is the file's content
    // length, and expected is either a progress text or the error text.
    QTest::addColumn<int>("nameLength");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("expected");
    // 4096 bytes is still accepted, and 999 bytes is shown in bytes.
    QTest::newRow("name of 4096 bytes, 999 bytes") << 4096 << 999 << "Receiving files (size: 999 Bytes)...";
    // One byte longer is refused. The text quotes the length, 4097.
    QTest::newRow("name of 4097 bytes")
        << 4097 << 1536 << "backup2tool::recvFileNamesThrow: too large filename length (4097)!";
    // 1536 bytes is 1.5 × 1024, so it is shown as 1.5 KB.
    QTest::newRow("1536 bytes") << 200 << 1536 << "Receiving files (size: 1.5 KB)...";
}

void TestDeviceBackup::uploadNamesAndSizes() {
    QFETCH(int, nameLength);
    QFETCH(int, size);
    QFETCH(QString, expected);
    SimPhone* shared = sharedPhone();
    QVERIFY(shared);
    SimPhone& phone = *shared;
    // The phone's name of the file is its container path, a slash and its relative path.
    const QString path = "Documents/" + QString(nameLength - kWaContainer.size() - 1 - 10, 'n');
    useContent(phone,
               QJsonObject{{"list", "db"}, {"files", QJsonArray{file(kWaDomain, path, QString(size, 'z'))}}});
    const QString staging = newFolder();
    auto hook = QSharedPointer<FakeBackup2ToolHook>::create();
    hook->wantedBundles << kWa;
    backup2tool tool(phone.udid(), QDir(staging), hook);
    QStringList texts;
    // Keeps the third string of every update, the progress text, so the size text can be looked
    // for afterwards.
    connect(&tool, &backup2tool::update, &tool, [&](double, QString, QString s) { texts << s; });
    const QString text = runConversation(tool, _backup2tool_req(backup2tool_backup));
    if (expected.startsWith("Receiving")) {
        QCOMPARE(text, QString());
        QVERIFY2(texts.contains(expected), qPrintable(texts.join('|')));
        const QJsonArray content = phone.control({{"cmd", "content_files"}}).value("files").toArray();
        // The phone's own name must be exactly nameLength bytes, which confirms the arithmetic
        // above.
        QCOMPARE(content[0].toObject().value("phone_name").toString().toUtf8().size(), nameLength);
    } else {
        QCOMPARE(text, expected);
    }
}

void TestDeviceBackup::restoreOptions_data() {
    QTest::addColumn<bool>("systemMode");
    QTest::addColumn<bool>("reboot");
    QTest::addColumn<bool>("dontCopy");
    QTest::addColumn<bool>("removeNotRestored");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("keys");
    // The five restore option keys. A password adds "Password".
    const QStringList all{"RestoreSystemFiles", "RestorePreserveSettings", "RestoreShouldReboot",
                          "RestoreDontCopyBackup", "RemoveItemsNotRestored"};
    // Outside system mode all five keys are sent, whatever the flag values.
    QTest::newRow("option mode false") << false << true << true << false << "" << all;
    QTest::newRow("option mode false, password")
        << false << false << false << true << "pw" << all + QStringList{"Password"};
    // In system mode with reboot on and the other two flags off, only RestoreSystemFiles and
    // RestorePreserveSettings are sent.
    QTest::newRow("option mode true") << true << true << false << false << ""
                                      << QStringList{"RestoreSystemFiles", "RestorePreserveSettings"};
    // In system mode with reboot off and the other two flags on, all keys are sent, Password
    // included.
    QTest::newRow("option mode true, all sent")
        << true << false << true << true << "pw" << all + QStringList{"Password"};
}

void TestDeviceBackup::restoreOptions() {
    QFETCH(bool, systemMode);
    QFETCH(bool, reboot);
    QFETCH(bool, dontCopy);
    QFETCH(bool, removeNotRestored);
    QFETCH(QString, password);
    QFETCH(QStringList, keys);
    SimPhone* shared = sharedPhone();
    QVERIFY(shared);
    SimPhone& phone = *shared;
    const QString staging = newFolder();
    stageBackup(phone, staging);
    backup2tool tool(phone.udid(), QDir(staging), {});
    _backup2tool_req req(backup2tool_restore);
    req.systemMode = systemMode;
    // RestoreSystemFiles is requested off in every row.
    req.restoreSystemFiles = false;
    req.restoreShouldReboot = reboot;
    req.restoreDontCopyBackup = dontCopy;
    req.removeItemsNotRestored = removeNotRestored;
    req.password = password;
    QCOMPARE(runConversation(tool, req), QString());
    const QList<QJsonObject> request = events(phone, "request");
    QCOMPARE(request.size(), 1);
    QCOMPARE(request[0].value("request").toString(), QString("Restore"));
    const QJsonObject options = request[0].value("options").toObject();
    // Both key lists are sorted, so the order in which the options arrive does not matter.
    QStringList got = options.keys();
    got.sort();
    keys.sort();
    QCOMPARE(got, keys);
    // Must be sent and false. The default of true makes a missing key fail too.
    QCOMPARE(options.value("RestoreSystemFiles").toBool(true), false);
    // RestorePreserveSettings is always sent as true.
    QCOMPARE(options.value("RestorePreserveSettings").toBool(), true);
    // The other flags are checked only in the rows that send them.
    if (options.contains("RestoreShouldReboot"))
        QCOMPARE(options.value("RestoreShouldReboot").toBool(), reboot);
    if (options.contains("RestoreDontCopyBackup"))
        QCOMPARE(options.value("RestoreDontCopyBackup").toBool(), dontCopy);
    if (options.contains("RemoveItemsNotRestored"))
        QCOMPARE(options.value("RemoveItemsNotRestored").toBool(), removeNotRestored);
    // Only a non-empty password is checked against the options.
    if (!password.isEmpty()) QCOMPARE(options.value("Password").toString(), password);
}

void TestDeviceBackup::restoreFiles() {
    SimPhone phone;
    startPhone(phone);
    GeneratedBackup staged;
    const QString staging = newFolder();
    stageBackup(phone, staging, &staged);
    // The generated folder is staging/<udid>, the phone's own folder.
    const QString b = staged.folder;
    // The substitute: the same list without the other app's record.
    QVERIFY(QFile::copy(b + "/Manifest.db", b + "/Manifest-wa.db"));
    {
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(QString(b + "/Manifest-wa.db").toUtf8().constData(), &db), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, "delete from Files where domain = 'AppDomain-com.example.other'", nullptr,
                              nullptr, nullptr),
                 SQLITE_OK);
        sqlite3_close(db);
    }
    // One stored file the list names is missing.
    const QJsonObject gone = staged.record("HomeDomain", "Library/Preferences/com.apple.springboard.plist");
    QVERIFY(QFile::remove(b + "/" + gone.value("stored_path").toString()));

    backup2tool tool(phone.udid(), QDir(staging), {});
    // A name inside the phone's folder. The tool serves this file instead of Manifest.db.
    tool.manifestSubstitute = "Manifest-wa.db";
    QCOMPARE(runConversation(tool, _backup2tool_req(backup2tool_restore)), QString());
    // The phone saved the list it was sent as received_Manifest.db. Its bytes must be exactly the
    // substitute's.
    QCOMPARE(sha1Of(testutil::readFile(phone.stateDir() + "/received_Manifest.db")),
             sha1Of(testutil::readFile(b + "/Manifest-wa.db")));
    const QJsonObject restored = phone.control({{"cmd", "restored_files"}}).value("files").toObject();
    // restored_files maps "domain/path" to the SHA-1 of the restored content.
    QCOMPARE(restored.value(kWaGroupDomain + "/Message/Media/a/b/photo.jpg").toString(),
             sha1Of(QString(70000, 'p').toUtf8()));
    QVERIFY(!restored.contains(kOtherDomain + "/Documents/other.db"));
    // The springboard file is missing from disk, so it is not restored.
    QVERIFY(!restored.contains("HomeDomain/Library/Preferences/com.apple.springboard.plist"));
    QVERIFY(restored.contains(kWaDomain + "/Documents/ChatStorage.sqlite"));
    // The missing file was answered in a multi status.
    bool multi = false;
    for (const QJsonObject& o : events(phone, "status")) {
        // Only statuses with code -13 are examined. Each must be a multi status whose first entry
        // has DLFileErrorCode -6 and an empty error string.
        if (o.value("code").toInt() != -13) continue;
        multi = true;
        QCOMPARE(o.value("description").toString(), QString("Multi status"));
        const QJsonObject entry = o.value("value").toObject().begin().value().toObject();
        QCOMPARE(entry.value("DLFileErrorCode").toInt(), -6);
        QCOMPARE(entry.value("DLFileErrorString").toString(), QString(""));
    }
    QVERIFY(multi);

    // A substitute that is not there: the phone gets no file list and says so.
    tool.manifestSubstitute = "Manifest-none.db";
    const QString text = runConversation(tool, _backup2tool_req(backup2tool_restore));
    // The text ends naming the missing substitute.
    QVERIFY2(text.endsWith(" Manifest-none.db not exists."), qPrintable(text));
}

void TestDeviceBackup::cancelBeforeTheFirstMessage() {
    SimPhone phone;
    startPhone(phone);
    const QString staging = newFolder();
    auto hook = QSharedPointer<FakeBackup2ToolHook>::create();
    hook->wantedBundles << kWa;
    backup2tool tool(phone.udid(), QDir(staging), hook);
    // tool is the context and the run happens in this thread, so cancel() is called directly
    // inside the very first progress update.
    connect(&tool, &backup2tool::update, &tool, [&](double, QString, QString) { tool.cancel(); });
    // A cancelled run returns without an exception.
    QCOMPARE(runConversation(tool, _backup2tool_req(backup2tool_backup)), QString());
    // No file went up: the run ended at the top of its loop and closed the connection.
    QVERIFY(events(phone, "upload_file").isEmpty());
    QVERIFY(events(phone, "final").isEmpty());
    // The host ended the connection: closed, or its disconnect in place of an answer. The phone
    // notes it once it meets the end, which may come after the run has returned.
    auto ended = [&] {
        if (!events(phone, "closed").isEmpty()) return true;
        for (const QJsonObject& o : events(phone, "unexpected"))
            if (o.value("got").toArray().at(0).toString() == "DLMessageDisconnect") return true;
        return false;
    };
    // Polled for up to 60 s, since the phone may note the end only after runThrow has returned.
    QTRY_VERIFY_WITH_TIMEOUT(ended(), 60000);
}

void TestDeviceBackup::movesStopAtTheFirstFailure() {
    SimPhone phone;
    startPhone(phone);
    // The second move needs a folder where a file stands.
    QVERIFY(
        phone.command({{"cmd", "backup"},
                       {"moves", QJsonArray{QJsonArray{"{udid}/Manifest.plist", "{udid}/first"},
                                            QJsonArray{"{udid}/Status.plist", "{udid}/Manifest.db/second"},
                                            QJsonArray{"{udid}/Manifest.db", "{udid}/third"}}}}));
    const QString staging = newFolder();
    QCOMPARE(partialBackup(phone, staging), QString());
    const QString b = staging + "/" + phone.udid();
    // Trace: the first move succeeds. The second fails because Manifest.db is a file, so
    // Status.plist stays where it was. The third is never tried, so Manifest.db stays and "third"
    // does not appear.
    QVERIFY(QFileInfo(b + "/first").isFile());
    QVERIFY(QFileInfo(b + "/Status.plist").isFile());
    QVERIFY(QFileInfo(b + "/Manifest.db").isFile());
    QVERIFY(!QFileInfo::exists(b + "/third"));
    const QList<QJsonObject> statuses = events(phone, "status");
    QJsonObject last;
    // The status of the last DLMessageMoveItems is the one checked.
    for (const QJsonObject& o : statuses)
        if (o.value("asked").toString() == "DLMessageMoveItems") last = o;
    // The failure code is the negated value of QFile::RenameError, and it comes with a non-empty
    // description.
    QCOMPARE(last.value("code").toInt(), -int(QFile::RenameError));
    QVERIFY(!last.value("description").toString().isEmpty());
}

void TestDeviceBackup::hostilePaths() {
    SimPhone phone;
    startPhone(phone);
    const QString base = newFolder();
    const QString staging = base + "/staging";
    // The phone's folder exists before the run and holds inside.txt, the source for the moves and
    // copies aimed outside.
    QVERIFY(QDir().mkpath(staging + "/" + phone.udid()));
    QVERIFY(testutil::writeFile(base + "/outside/sentinel.txt", "sentinel"));
    QVERIFY(testutil::writeFile(base + "/outside/folder/inner.txt", "inner"));
    QVERIFY(testutil::writeFile(staging + "/" + phone.udid() + "/inside.txt", "inside"));
    // A hash of the whole outside tree. It must be the same after the run.
    const QByteArray before = testutil::treeHash(base + "/outside");
    const QString abs = base + "/outside";
    QJsonArray script;
    // Three ways to reach the outside folder: relative to staging, through the phone's folder with
    // two "..", and by absolute path. Each gets the same nine messages.
    for (const QString& p : {QString("../outside"), QString("{udid}/../../outside"), abs}) {
        script << QJsonArray{"DLMessageDownloadFiles", QJsonArray{p + "/sentinel.txt"}, QJsonObject{}, 0.1};
        script << QJsonArray{"DLMessageMoveItems", QJsonObject{{p + "/sentinel.txt", "{udid}/stolen"}},
                             QJsonObject{}, 0.2};
        script << QJsonArray{"DLMessageMoveFiles", QJsonObject{{"{udid}/inside.txt", p + "/moved.txt"}},
                             QJsonObject{}, 0.2};
        script << QJsonArray{"DLMessageRemoveItems", QJsonArray{p + "/sentinel.txt", p + "/folder", p},
                             QJsonObject{}, 0.3};
        script << QJsonArray{"DLMessageCopyItem", p + "/folder", "{udid}/copied"};
        script << QJsonArray{"DLMessageCopyItem", "{udid}/inside.txt", p + "/copied.txt"};
        script << QJsonArray{"DLMessageCreateDirectory", p + "/newdir"};
        script << QJsonArray{"DLContentsOfDirectory", p};
        script << QJsonArray{"DLContentsOfDirectory", p + "/folder"};
    }
    // The upload entry holds the phone's path, a host name that leaves staging, and the content.
    script << QJsonObject{
        {"upload", QJsonArray{QJsonArray{"/var/mobile/x", "../outside/sentinel.txt", "EVIL"}}}};
    QVERIFY(phone.command({{"cmd", "backup"}, {"script", script}}));
    // The base hook, not the partial-backup one.
    auto hook = QSharedPointer<Backup2ToolHook>::create();
    backup2tool tool(phone.udid(), QDir(staging), hook);
    const QString text = runConversation(tool, _backup2tool_req(backup2tool_backup));
    // The upload ends the run with a write error from recvFileThrow.
    QVERIFY2(text.startsWith("backup2tool::recvFileThrow: Write "), qPrintable(text));
    QCOMPARE(testutil::treeHash(base + "/outside"), before);
    QVERIFY(QFileInfo(staging + "/" + phone.udid() + "/inside.txt").isFile());
    QVERIFY(!QFileInfo::exists(staging + "/" + phone.udid() + "/stolen"));
    QVERIFY(!QFileInfo::exists(staging + "/" + phone.udid() + "/copied"));
    // Nothing new appears beside the two folders, for instance no moved.txt, copied.txt or newdir.
    QCOMPARE(QDir(base).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList({"outside", "staging"}));
    // Every message got its answer; the downloads sent no byte of the sentinel.
    QVERIFY(events(phone, "script_no_answer").isEmpty());
    // Every download is reported to the phone as missing, so no byte of the sentinel is sent.
    for (const QJsonObject& o : events(phone, "download_file")) QVERIFY(o.value("missing").toBool());
    for (const QJsonObject& o : events(phone, "script_answer")) {
        const QJsonArray a = o.value("answer").toArray();
        // Element 3 of a listing answer is its entries, which must be empty.
        if (o.value("message").toString() == "DLContentsOfDirectory") QVERIFY(a.at(3).toObject().isEmpty());
        // Moves, copies, removals and new folders there are refused, none answered as done.
        if (o.value("message").toString().startsWith("DLMessageMove") ||
            o.value("message").toString().startsWith("DLMessageRemove") ||
            o.value("message").toString() == "DLMessageCopyItem" ||
            o.value("message").toString() == "DLMessageCreateDirectory")
            QVERIFY2(a.at(1).toInt() != 0, qPrintable(o.value("message").toString()));
    }
}

void TestDeviceBackup::otherPhonesFolder_data() {
    QTest::addColumn<bool>("partial");  // the partial-backup hook of a backup, else the default one
    QTest::newRow("default hook") << false;
    QTest::newRow("partial-backup hook") << true;
}

// Two phones behind one socket: the second one's staged backup lies beside the first one's
// folder, and nothing the first one names reaches it.
void TestDeviceBackup::otherPhonesFolder() {
    QFETCH(bool, partial);
    SimPhone phone;
    startPhone(phone);
    // A second phone behind the same socket, with its own udid and version.
    const QString other = QStringLiteral("00008030-000A1B2C3D4E5F60");
    QVERIFY(phone.command({{"cmd", "add_phone"}, {"udid", other}, {"version", "12.4.1"}}));
    const QString staging = newFolder();
    GeneratedBackup staged;
    QString error;
    QVERIFY2(staged.generate(staging + "/" + other, phonePlan(false), &error), qPrintable(error));
    // Path of ChatStorage's stored copy inside the other phone's backup, of the form "<2
    // chars>/<id>".
    const QString chat =
        staged.record(kWaDomain, "Documents/ChatStorage.sqlite").value("stored_path").toString();
    QVERIFY(!chat.isEmpty());
    const QString own = staging + "/" + phone.udid();
    QVERIFY(testutil::writeFile(own + "/mine.txt", "the phone's own file"));
    // A link in the phone's own folder that leads into the other one's.
    QVERIFY(QFile::link(staging + "/" + other, own + "/otherlink"));
    // Snapshot of the other folder before the run. It must be identical after the run.
    const QStringList before = testutil::folderSnapshot(staging + "/" + other, true);

    const QString a = other + "/";
    QJsonArray script;
    script << QJsonArray{"DLMessageDownloadFiles",
                         QJsonArray{a + "Manifest.plist", a + "Manifest.db", a + chat}, QJsonObject{}, 0.1};
    script << QJsonArray{"DLContentsOfDirectory", other};
    // chat.section('/', 0, 0) is the two-character subfolder that holds ChatStorage's stored copy.
    script << QJsonArray{"DLContentsOfDirectory", a + chat.section('/', 0, 0)};
    script << QJsonArray{"DLMessageMoveItems", QJsonObject{{a + "Manifest.db", "{udid}/stolen.db"}},
                         QJsonObject{}, 0.2};
    script << QJsonArray{"DLMessageMoveFiles", QJsonObject{{"{udid}/mine.txt", a + "Manifest.db"}},
                         QJsonObject{}, 0.2};
    script << QJsonArray{"DLMessageCopyItem", other, "{udid}/copy"};
    script << QJsonArray{"DLMessageCopyItem", "{udid}/mine.txt", a + "planted.txt"};
    script << QJsonArray{"DLMessageCreateDirectory", a + "newdir"};
    script << QJsonArray{"DLMessageRemoveItems", QJsonArray{a + "Manifest.plist", a + chat, other},
                         QJsonObject{}, 0.3};
    // The same through the link: a new folder, a removal, a copy onto the link and one through it.
    script << QJsonArray{"DLMessageCreateDirectory", "{udid}/otherlink/newdir"};
    script << QJsonArray{"DLMessageRemoveItems", QJsonArray{"{udid}/otherlink/Manifest.plist"}, QJsonObject{},
                         0.3};
    script << QJsonArray{"DLMessageCopyItem", "{udid}/mine.txt", "{udid}/otherlink"};
    script << QJsonArray{"DLMessageCopyItem", "{udid}/mine.txt", "{udid}/otherlink/planted.txt"};
    script << QJsonObject{{"upload", QJsonArray{QJsonArray{"/var/mobile/x", a + "Manifest.db", "EVIL"}}}};
    QVERIFY(phone.command({{"cmd", "backup"}, {"script", script}}));

    QSharedPointer<Backup2ToolHook> hook;
    // The same script runs with either hook, so neither hook can open the other folder.
    if (partial) {
        auto partialHook = QSharedPointer<FakeBackup2ToolHook>::create();
        partialHook->wantedBundles << kWa;
        hook = partialHook;
    } else {
        hook = QSharedPointer<Backup2ToolHook>::create();
    }
    QString text;
    {
        // The tool lives in its own block, so it is destroyed before the hook is released.
        backup2tool tool(phone.udid(), QDir(staging), hook);
        text = runConversation(tool, _backup2tool_req(backup2tool_backup));
    }
    hook.reset();
    // The upload into the other folder is read and dropped, as one that leaves the staging folder.
    QVERIFY2(text.startsWith("backup2tool::recvFileThrow: Write "), qPrintable(text));
    QCOMPARE(testutil::folderSnapshot(staging + "/" + other, true), before);
    QVERIFY(QFileInfo(own + "/mine.txt").isFile());
    QVERIFY(!QFileInfo::exists(own + "/stolen.db"));
    QVERIFY(!QFileInfo::exists(own + "/copy"));
    QVERIFY(QFileInfo(own + "/otherlink").isSymLink());
    QVERIFY(events(phone, "script_no_answer").isEmpty());
    QList<QJsonObject> downloads = events(phone, "download_file");
    // All three downloads arrive and all of them are reported missing.
    QCOMPARE(downloads.size(), 3);
    for (const QJsonObject& o : downloads) QVERIFY(o.value("missing").toBool());
    const QList<QJsonObject> answers = events(phone, "script_answer");
    // One answer per script message after the download, in script order. Listings give 0, moves
    // −10, copies −14, and new folders and removals −10, both by name and through the link.
    QCOMPARE(scriptCodes(answers),
             (QStringList{"DLContentsOfDirectory 0", "DLContentsOfDirectory 0", "DLMessageMoveItems -10",
                          "DLMessageMoveFiles -10", "DLMessageCopyItem -14", "DLMessageCopyItem -14",
                          "DLMessageCreateDirectory -10", "DLMessageRemoveItems -10",
                          "DLMessageCreateDirectory -10", "DLMessageRemoveItems -10", "DLMessageCopyItem -14",
                          "DLMessageCopyItem -14"}
                  .join(", ")));
    // The listings are empty.
    QVERIFY(answers.at(0).value("answer").toArray().at(3).toObject().isEmpty());
    // Both listings answer with empty entries.
    QVERIFY(answers.at(1).value("answer").toArray().at(3).toObject().isEmpty());
}

// A copy whose destination is its source or lies inside it is refused at once.
void TestDeviceBackup::copyIntoItself() {
    SimPhone phone;
    startPhone(phone);
    const QString staging = newFolder();
    const QString b = staging + "/" + phone.udid();
    // A folder with two files and a subfolder, the source of every copy in the script.
    QVERIFY(testutil::writeFile(b + "/folder/a.txt", "a"));
    QVERIFY(testutil::writeFile(b + "/folder/b.txt", "b"));
    QVERIFY(testutil::writeFile(b + "/folder/sub/c.txt", "c"));
    const QStringList before = testutil::folderSnapshot(b + "/folder", true);
    QJsonArray script;
    // Trace: a copy into a new path inside the source, onto its own subfolder, onto itself, and a
    // file onto itself are each answered −14. Only the last copy, beside the source, answers 0.
    script << QJsonArray{"DLMessageCopyItem", "{udid}/folder", "{udid}/folder/zz/copy"};
    script << QJsonArray{"DLMessageCopyItem", "{udid}/folder", "{udid}/folder/sub"};
    script << QJsonArray{"DLMessageCopyItem", "{udid}/folder", "{udid}/folder"};
    script << QJsonArray{"DLMessageCopyItem", "{udid}/folder/a.txt", "{udid}/folder/a.txt"};
    script << QJsonArray{"DLMessageCopyItem", "{udid}/folder", "{udid}/copy"};
    QVERIFY(phone.command({{"cmd", "backup"}, {"script", script}}));
    // Runs as a restore with no hook; the scripted copies are answered during it.
    backup2tool tool(phone.udid(), QDir(staging), {});
    QCOMPARE(runConversation(tool, _backup2tool_req(backup2tool_restore)), QString());
    QVERIFY(events(phone, "script_no_answer").isEmpty());
    QCOMPARE(scriptCodes(events(phone, "script_answer")),
             (QStringList{"DLMessageCopyItem -14", "DLMessageCopyItem -14", "DLMessageCopyItem -14",
                          "DLMessageCopyItem -14", "DLMessageCopyItem 0"}
                  .join(", ")));
    // The source folder is byte for byte as before.
    QCOMPARE(testutil::folderSnapshot(b + "/folder", true), before);
    // A copy beside its source is made as before.
    QCOMPARE(testutil::readFile(b + "/copy/sub/c.txt"), QByteArray("c"));
    QCOMPARE(testutil::readFile(b + "/copy/a.txt"), QByteArray("a"));
}

void TestDeviceBackup::cancelDuringAnUpload() {
    SimPhone phone;
    startPhone(phone);
    // A path beside the numbered folders, outside staging.
    const QString big = newFolder() + ".bin";
    // 40 × 32768 = 1,310,720 bytes, forty full blocks of 32768 bytes.
    QVERIFY(testutil::writeFile(big, QByteArray(40 * 32768, 'b')));
    const QJsonObject bigFile{{"domain", kWaDomain}, {"path", "Documents/big.bin"}, {"content_file", big}};
    useContent(phone,
               QJsonObject{{"list", "db"},
                           {"files", QJsonArray{file(kWaDomain, "Documents/a.txt", "first file"), bigFile}}});
    // Slows the blocks so the cancel arrives while the big file is still coming.
    QVERIFY(phone.command({{"cmd", "backup"}, {"block_delay_ms", 200}}));
    const QString staging = newFolder();
    auto hook = QSharedPointer<FakeBackup2ToolHook>::create();
    hook->wantedBundles << kWa;
    // Made on the heap and deleted only after the worker thread has finished with it.
    auto tool = new backup2tool(phone.udid(), QDir(staging), hook);
    // Stays "not run" if the thread never runs the conversation.
    QString text = "not run";
    QThread* worker =
        QThread::create([&] { text = runConversation(*tool, _backup2tool_req(backup2tool_backup)); });
    worker->start();
    // Cancel once the big file's blocks are coming.
    QElapsedTimer t;
    t.start();
    // Waits up to 20 s for the first upload event, then 600 ms more before cancelling.
    while (t.elapsed() < 20000) {
        if (!events(phone, "upload_file").isEmpty()) break;
        QThread::msleep(100);
    }
    QThread::msleep(600);
    tool->cancel();
    // It ends by itself, well within the library's receive time-out.
    QVERIFY(worker->wait(30000));
    delete worker;
    // The cancelled run returns without an exception.
    QCOMPARE(text, QString());
    delete tool;
    hook.reset();
    const auto rows = records(staging + "/" + phone.udid() + "/dname.sqlite");
    // Records of the files received so far are kept.
    QVERIFY(!rows.isEmpty());
    QVERIFY(events(phone, "final").isEmpty());
    // No final message was exchanged, and no Status.plist was staged.
    QVERIFY(!QFileInfo::exists(staging + "/" + phone.udid() + "/Status.plist"));
}

void TestDeviceBackup::cancelBeforeTheRun_data() {
    QTest::addColumn<int>("op");
    // The cancel is checked for both operations.
    QTest::newRow("backup") << int(backup2tool_backup);
    QTest::newRow("restore") << int(backup2tool_restore);
}

void TestDeviceBackup::cancelBeforeTheRun() {
    QFETCH(int, op);
    SimPhone phone;
    startPhone(phone);
    const QString staging = newFolder();
    stageBackup(phone, staging);
    // Hash of the staged folder before any run.
    const QByteArray before = testutil::treeHash(staging);
    // Drops the records from starting and pairing, so any lockdown or service record seen later
    // comes from the runs.
    QVERIFY(phone.clearRecord());
    auto hook = QSharedPointer<FakeBackup2ToolHook>::create();
    hook->wantedBundles << kWa;
    backup2tool tool(phone.udid(), QDir(staging), hook);
    // Cancelled before the first run.
    tool.cancel();
    // The cancel stays for the tool's job: no run of it reaches the phone or the folder.
    for (int run = 0; run < 2; ++run)
        QCOMPARE(runConversation(tool, _backup2tool_req(backup2tool_op(op))), QString());
    // Neither run reached lockdown, started a service or sent a request.
    QVERIFY(phone.record("lockdown").isEmpty());
    QVERIFY(phone.record("start_service").isEmpty());
    QVERIFY(events(phone, "request").isEmpty());
    // The staged folder is left untouched.
    QCOMPARE(testutil::treeHash(staging), before);
}

void TestDeviceBackup::clientStartFails_data() {
    QTest::addColumn<int>("op");
    QTest::addColumn<bool>("tls");
    QTest::newRow("backup over TLS") << int(backup2tool_backup) << true;
    QTest::newRow("backup in plain") << int(backup2tool_backup) << false;
    QTest::newRow("restore over TLS") << int(backup2tool_restore) << true;
    QTest::newRow("restore in plain") << int(backup2tool_restore) << false;
}

void TestDeviceBackup::clientStartFails() {
    QFETCH(int, op);
    QFETCH(bool, tls);
    SimPhone phone;
    startPhone(phone);
    // Each row chooses whether the phone's service connection uses TLS.
    QVERIFY(phone.command({{"cmd", "tls"}, {"on", tls}}));
    // The service is started, but its connection goes before the client's handshake.
    QVERIFY(phone.command({{"cmd", "backup"}, {"refuse_connection", true}}));
    const QString staging = newFolder();
    stageBackup(phone, staging);
    backup2tool tool(phone.udid(), QDir(staging), {});
    // The failed client start gives the same text as a service start that fails.
    QCOMPARE(
        runConversation(tool, _backup2tool_req(backup2tool_op(op))),
        QString("backup2tool: start service com.apple.mobilebackup2 failed. Please restart your iPhone to "
                "try again."));
    // The service is started exactly once, its connection is dropped once, and no hello is ever
    // exchanged.
    QCOMPARE(phone.record("start_service").size(), 1);
    QCOMPARE(events(phone, "dropped").size(), 1);
    QVERIFY(events(phone, "hello").isEmpty());
}

void TestDeviceBackup::cancelKeepsTheOldCopy() {
    SimPhone phone;
    startPhone(phone);
    const QString big = newFolder() + ".bin";
    QVERIFY(testutil::writeFile(big, QByteArray(40 * 32768, 'b')));
    const QJsonObject bigFile{{"domain", kWaDomain}, {"path", "Documents/big.bin"}, {"content_file", big}};
    useContent(phone,
               QJsonObject{{"list", "db"},
                           {"files", QJsonArray{file(kWaDomain, "Documents/a.txt", "first file"), bigFile}}});
    const QString staging = newFolder();
    // A first, complete partial backup holding both files.
    QCOMPARE(partialBackup(phone, staging), QString());
    const QString b = staging + "/" + phone.udid();

    // Everything the staged backup holds of the phone (the records database is the program's).
    QHash<QString, QByteArray> held;
    // Hidden files count too. Any name starting with "dname.sqlite", journals included, is
    // skipped, since the program writes those itself.
    QDirIterator it(b, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!it.fileName().startsWith("dname.sqlite")) held.insert(path, testutil::readFile(path));
    }
    bool bigHeld = false;
    // One of the held files must be the 1,310,720-byte copy of the big file.
    for (const QByteArray& data : qAsConst(held)) bigHeld = bigHeld || data.size() == 40 * 32768;
    QVERIFY(bigHeld);

    // The next backup sends every file again, the big one slowly; it is cancelled in the middle of it.
    QVERIFY(phone.command({{"cmd", "backup"}, {"full", true}, {"block_delay_ms", 200}}));
    // Cleared so that only this run's pause events are counted below.
    QVERIFY(phone.clearRecord());
    auto hook = QSharedPointer<FakeBackup2ToolHook>::create();
    hook->wantedBundles << kWa;
    // Declared before worker, so the thread object is destroyed first; by then the thread has
    // already been joined by wait.
    auto tool = std::make_unique<backup2tool>(phone.udid(), QDir(staging), hook);
    QString text = "not run";
    std::unique_ptr<QThread> worker(
        QThread::create([&] { text = runConversation(*tool, _backup2tool_req(backup2tool_backup)); }));
    worker->start();
    // The cancel comes once the phone has recorded at least two pause events.
    QVERIFY(QTest::qWaitFor([&] { return events(phone, "pause").size() >= 2; }, 60000));
    tool->cancel();
    QVERIFY(worker->wait(60000));
    // A cancelled run returns without an exception and sends no final message.
    QCOMPARE(text, QString());
    QVERIFY(events(phone, "final").isEmpty());

    // Every file it held before is there as it was; nothing half-received is left beside them.
    for (auto i = held.constBegin(); i != held.constEnd(); ++i)
        QVERIFY2(testutil::readFile(i.key()) == i.value(), qPrintable(i.key()));
    // Only paths held before, or the program's dname.sqlite files, may remain.
    QDirIterator left(b, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (left.hasNext()) {
        const QString path = left.next();
        QVERIFY2(held.contains(path) || left.fileName().startsWith("dname.sqlite"), qPrintable(path));
    }
}

void TestDeviceBackup::restoreRequestsAndBlocks() {
    SimPhone phone;
    startPhone(phone);
    const QString staging = newFolder();
    GeneratedBackup staged;
    QString error;
    // Block boundaries: exactly one block, one byte over a block, and an empty file.
    QJsonArray files{file(kWaDomain, "Documents/f32768", QString(32768, 'a')),
                     file(kWaDomain, "Documents/f32769", QString(32769, 'b')),
                     file(kWaDomain, "Documents/empty", "")};
    QVERIFY2(
        staged.generate(staging + "/" + phone.udid(), QJsonObject{{"list", "db"}, {"files", files}}, &error),
        qPrintable(error));
    const QString b = staged.folder;
    // The real list becomes the substitute. A decoy Manifest.db is written in its place inside the
    // phone's folder, and another in staging itself, outside it.
    QVERIFY(QFile::rename(b + "/Manifest.db", b + "/Manifest-wa.db"));
    QVERIFY(testutil::writeFile(b + "/Manifest.db", "never served: the pruned list goes in its place"));
    QVERIFY(testutil::writeFile(staging + "/Manifest.db", "outside the phone's folder"));
    // Four requested names: the phone's Manifest.plist, a bare Manifest.db, an upper-case Snapshot
    // name, and the phone's Manifest.db.
    QVERIFY(phone.command(
        {{"cmd", "backup"},
         {"restore_requests", QJsonArray{"{udid}/Manifest.plist", "Manifest.db",
                                         "{udid}/Snapshot/MANIFEST.DB", "{udid}/Manifest.db"}}}));
    backup2tool tool(phone.udid(), QDir(staging), {});
    tool.manifestSubstitute = "Manifest-wa.db";
    QCOMPARE(runConversation(tool, _backup2tool_req(backup2tool_restore)), QString());
    // The substitute's size shows which requests were served the substitute.
    const qint64 pruned = QFileInfo(b + "/Manifest-wa.db").size();
    QHash<QString, QJsonObject> byName;
    // Keyed by the requested name; a later event with the same name replaces an earlier one.
    for (const QJsonObject& o : events(phone, "download_file")) byName.insert(o.value("name").toString(), o);
    // A bare name lies outside the phone's own folder.
    QVERIFY(byName.value("Manifest.db").value("missing").toBool());
    // The upper-case Snapshot/MANIFEST.DB request is also served the substitute, not the decoy.
    QCOMPARE(byName.value(phone.udid() + "/Snapshot/MANIFEST.DB").value("size").toInt(), int(pruned));
    QCOMPARE(byName.value(phone.udid() + "/Manifest.db").value("size").toInt(), int(pruned));
    // Block by block as the phone saw them.
    auto blocksOf = [&](const QString& path) {
        const QString id = staged.record(kWaDomain, path).value("file_id").toString();
        // Requests name stored files as udid/<2 chars>/<id>, so the record's id gives the name.
        return byName.value(phone.udid() + "/" + id.left(2) + "/" + id).value("blocks").toArray();
    };
    // Blocks are at most 32768 bytes. 32768 bytes goes as one block, 32769 bytes as 32768 then 1,
    // and the empty file as no block at all.
    QCOMPARE(blocksOf("Documents/f32768"), QJsonArray({32768}));
    QCOMPARE(blocksOf("Documents/f32769"), QJsonArray({32768, 1}));
    QCOMPARE(blocksOf("Documents/empty"), QJsonArray());
    const QJsonObject restored = phone.control({{"cmd", "restored_files"}}).value("files").toObject();
    // All three files are restored, the empty one included.
    QCOMPARE(restored.size(), 3);
}

void TestDeviceBackup::invalidOp() {
    SimPhone* shared = sharedPhone();
    QVERIFY(shared);
    // An empty hook and a fresh folder on the shared phone.
    backup2tool tool(shared->udid(), QDir(newFolder()), {});
    // Op 2 is neither backup nor restore, so the run fails with "invalid op".
    QCOMPARE(runConversation(tool, _backup2tool_req(backup2tool_op(2))), QString("backup2tool: invalid op."));
    // Only after the phone was reached and the versions exchanged.
    QCOMPARE(events(*shared, "hello").size(), 1);
    QVERIFY(events(*shared, "request").isEmpty());
}

// Runs the tests without a GUI application object, with this file's moc output included below.
QTEST_GUILESS_MAIN(TestDeviceBackup)
#include "tst_devicebackup.moc"
