// The device backup and restore jobs behind their progress dialog, against the simulated
// iPhone: the staging folder, a partial backup of WhatsApp opened and copied into the device's
// cache, the reuse of a staged backup, the texts of failures, cancel, the restore's options
// and failures, and the whole transfer of a merged message back to the phone.
#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>
#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/DataFolder.h"
#include "common/ProgressForm.h"
#include "common/ServerBase.h"
#include "db/IOSWhatsAppDb.h"
#include "db/WhatsAppDbThreads.h"
#include "device/IOSDevice.h"
#include "device/IOSMobileBackupThread.h"
#include "device/LateDeviceRuns.h"
#include "device/WhatsAppTransfer.h"
#include "device/backup2tool.h"
#include "formrun.h"
#include "generatedbackup.h"
#include "itunes/BackupManifest.h"
#include "itunes/IOSLoadWAFromiTunesThread.h"
#include "rawsql.h"
#include "simphone/simphone.h"
#include "testutil.h"
#include "whatsapp/WAMsgsSource.h"

namespace {

const QString kWa = QStringLiteral("net.whatsapp.WhatsApp");
const QString kWaDomain = QStringLiteral("AppDomain-net.whatsapp.WhatsApp");
const QString kWaGroupDomain = QStringLiteral("AppDomainGroup-group.net.whatsapp.WhatsApp.shared");
const QString kKeptId = QStringLiteral("80fa782261261e54bb73c0253e5b6beefb6a2f39");
const QStringList kFixedIds{"70765829101933f25994c71bbee6dfd685535bff",
                            "c159d5c126017800b79c85665222fbe894c3dd77",
                            "5f5e43af7970eafdc1329b189f273793e709c809", kKeptId};
const char kServer[] = "https://help.tamberlinox.test";
const QString kRestartNote = QStringLiteral("<br/><br/>Note: You can restart your device to try again.");
const QString kTutorialLink = QStringLiteral(
    "<a href=\"https://help.tamberlinox.test/tutorial/transfer-whatsapp-messages-with-itunes.html\">"
    "<b>tutorial</b></a>");
const QString kTutorialNote = "<br/><br/>Note: You can follow this " + kTutorialLink + " to try.";
const QString kTutorialTip = "<br/><br/>Tip: You can follow this " + kTutorialLink + " to try.";
const QString kTextA = QStringLiteral(
    "A:<br/>Step 1) Restart your iPhone.<br/>Step 2) Connect your iPhone to iTunes to backup your iPhone on "
    "computer. <br/>Step 3) Run Tamberlinox software to try again. <br/><br/>");
const QString kTextB = QStringLiteral(
    "B:<br/>Step 1) Delete the lockdown folder from your computer.(<a "
    "href=\"https://help.tamberlinox.test/tutorial/reset-lockdown-folder.html\">How to</a>) <br/>Step 2) "
    "Connect "
    "your iPhone to iTunes to backup your iPhone on computer.<br/>Step 3) Run Tamberlinox software to try "
    "again. "
    "<br/>");

// WhatsApp (its app and group containers) and another app.
QJsonArray twoApps() {
    QJsonObject wa{
        {"CFBundleIdentifier", kWa},
        {"CFBundleDisplayName", "WhatsApp"},
        {"ApplicationType", "User"},
        {"Container", "/private/var/mobile/Containers/Data/Application/3F1C2A9E-5B7D-4E21-9C3A-0D8F6B2E1A47"},
        {"GroupContainers", QJsonObject{{"group.net.whatsapp.WhatsApp.shared",
                                         "/private/var/mobile/Containers/Shared/AppGroup/"
                                         "8A4E6C12-7F3B-4D95-B1E0-2C9D5A7F3E68"}}}};
    QJsonObject other{
        {"CFBundleIdentifier", "com.example.other"},
        {"ApplicationType", "User"},
        {"Container",
         "/private/var/mobile/Containers/Data/Application/A1B2C3D4-0000-4000-8000-ABCDEFABCDEF"}};
    return QJsonArray{wa, other};
}

using backupplan::file;

QString sha1Of(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

QList<QJsonObject> events(const SimPhone& phone, const QString& event) {
    QList<QJsonObject> out;
    for (const QJsonObject& o : phone.record("mobilebackup2"))
        if (o.value("event").toString() == event) out << o;
    return out;
}

// Whether the backup service has come to a point a test holds it at.
bool heldAt(const SimPhone& phone, const QString& point) {
    for (const QJsonObject& o : events(phone, "held"))
        if (o.value("at").toString() == point) return true;
    return false;
}

// Does something from its own thread once a generous bound has passed, unless dismissed
// before: a test whose fault would leave the phone or the run waiting for ever fails instead
// of hanging. What it did is told by fired().
class Watchdog {
public:
    Watchdog(int seconds, std::function<void()> action)
        : m_thread([this, seconds, action] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_dismissed; })) {
                  m_fired = true;
                  lock.unlock();
                  action();
              }
          }) {}
    ~Watchdog() { dismiss(); }
    void dismiss() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_dismissed = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    bool fired() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fired;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_dismissed = false;
    bool m_fired = false;
    std::thread m_thread;
};

// The phone's stored file of domain/path as the content lists it.
QJsonObject contentFile(const SimPhone& phone, const QString& domain, const QString& path) {
    for (const QJsonValue& v : phone.control({{"cmd", "content_files"}}).value("files").toArray()) {
        const QJsonObject f = v.toObject();
        if (f.value("domain").toString() == domain && f.value("path").toString() == path) return f;
    }
    return QJsonObject();
}

// Runs a job behind its dialog; the tool it made is deleted before this returns, so that the
// received-file records of a backup are committed.
template <class Job>
guitest::FormRun runJob(Job& job, ProgressForm& form,
                        std::function<void(ProgressForm*)> whileRunning = nullptr) {
    return guitest::runUnderForm(job, form, std::move(whileRunning));
}

// A file of the phone's own state folder (the first phone's, or its folder among several).
QString phoneFile(const SimPhone& phone, const QString& rel) {
    const QString first = phone.stateDir() + "/" + rel;
    if (QFileInfo::exists(first)) return first;
    return phone.stateDir() + "/phones/" + phone.udid() + "/" + rel;
}

void flushDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

class TestDeviceJobs : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;
    QTranslator m_translator;
    int m_next = 0;
    QList<WhatsAppData> m_loaded;

    QString newFolder() { return m_tmp.filePath(QString("d%1").arg(++m_next)); }

    static bool startPhone(SimPhone& phone) {
        if (!phone.start()) {
            qWarning("%s", qPrintable(phone.errorString()));
            return false;
        }
        phone.useInThisProcess();
        return phone.command({{"cmd", "seed_pair"}}) && phone.command({{"cmd", "apps"}, {"apps", twoApps()}});
    }

    // A started phone whose backup holds a small file and a big one that it uploads slowly
    // (200 ms between blocks), so that a run can be stopped in the middle of it.
    bool startSlowUpload(SimPhone& phone) {
        if (!startPhone(phone)) return false;
        const QString big = newFolder() + ".bin";
        if (!testutil::writeFile(big, QByteArray(40 * 32768, 'b'))) return false;
        GeneratedBackup bk;
        const QJsonArray files{
            file(kWaDomain, "Documents/a.txt", "first"),
            QJsonObject{{"domain", kWaDomain}, {"path", "Documents/big.bin"}, {"content_file", big}}};
        return bk.generate(newFolder(), QJsonObject{{"list", "db"}, {"files", files}}) &&
               phone.command({{"cmd", "backup"}, {"content", bk.folder}, {"block_delay_ms", 200}});
    }

    // A phone backup with WhatsApp's store (with an old log beside it), another app, a system
    // file and a file under a fixed id; encrypted with "pw" when asked.
    bool useContent(SimPhone& phone, bool encrypted, GeneratedBackup* out = nullptr) {
        QJsonArray files{file(kWaGroupDomain, "ChatStorage.sqlite-wal", "old frames of the log"),
                         file("AppDomain-com.example.other", "Documents/other.db", "the other app's data"),
                         file("AppDomain-com.example.other", "Documents/50%2 off %1.db", "place markers"),
                         file("HomeDomain", "Library/Preferences/com.apple.springboard.plist", "home")};
        QJsonObject classFour =
            file("HomeDomain", "Library/Preferences/com.apple.locked.plist", "class four");
        classFour.insert("pclass", 4);
        files << classFour;
        // A system file that a restore always brings back (its id is one of the fixed ones).
        files << file("HomeDomain", "Library/Preferences/com.apple.purplebuddy.plist", "always kept");
        QJsonObject plan{
            {"list", "db"},
            {"device", QJsonObject{{"ProductVersion", "12.4.1"}}},
            {"whatsapp", QJsonObject{{"store_args", QJsonArray{"--chats", "3", "--messages", "30"}}}},
            {"files", files}};
        if (encrypted) plan.insert("encryption", QJsonObject{{"password", "pw"}});
        GeneratedBackup bk;
        QString error;
        if (!bk.generate(newFolder(), plan, &error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        // The phone knows its own files without the password: the list of an encrypted content
        // in the clear beside it.
        if (encrypted && !writePlainRows(bk)) return false;
        QJsonObject cmd{{"cmd", "backup"}, {"content", bk.folder}};
        if (encrypted) cmd.insert("password", "pw");
        if (out) *out = bk;
        return phone.command(cmd);
    }

    // "Manifest-plain-rows.plist" of a content folder: file id, domain, path and flags of each
    // record, as the generator described them.
    static bool writePlainRows(const GeneratedBackup& bk) {
        QString rows;
        for (const QJsonValue& v : bk.records()) {
            const QJsonObject r = v.toObject();
            const QString kind = r.value("kind").toString();
            const int flags = kind == "dir" ? 2 : kind == "link" ? 4 : 1;
            // One arg() for all four: a "%1" in a name is no place marker of the row.
            rows +=
                QString(
                    "<array><string>%1</string><string>%2</string><string>%3</string><integer>%4</integer>"
                    "</array>")
                    .arg(r.value("file_id").toString().toHtmlEscaped(),
                         r.value("domain").toString().toHtmlEscaped(),
                         r.value("path").toString().toHtmlEscaped(), QString::number(flags));
        }
        return writePlist(bk.folder + "/Manifest-plain-rows.plist",
                          "<dict><key>rows</key><array>" + rows + "</array></dict>");
    }

    static QSharedPointer<IOSDevice> deviceOf(const SimPhone& phone) {
        auto device = QSharedPointer<IOSDevice>::create();
        device->udid = phone.udid();
        device->productVersion = "12.4.1";
        return device;
    }

    // The window's backup of WhatsApp into the staging folder "wa".
    static guitest::FormRun backupJob(QSharedPointer<IOSDevice> device, bool tutorialNote = true,
                                      std::function<void(ProgressForm*)> whileRunning = nullptr,
                                      QDir* root = nullptr) {
        ProgressForm form(QString(), nullptr);
        guitest::FormRun r;
        {
            IOSMobileBackupThread job(tutorialNote, device, false, "wa", form, nullptr);
            job.bundleIds << kWa;
            r = runJob(job, form, std::move(whileRunning));
            if (root) *root = job.root();
        }
        flushDeletes();
        return r;
    }

    // The window's restore of the staged backup with "Manifest-wa.db".
    static guitest::FormRun restoreJob(QSharedPointer<IOSDevice> device, bool systemMode = false,
                                       bool tutorialTip = true) {
        ProgressForm form(QString(), nullptr);
        guitest::FormRun r;
        {
            IOSMobileRestoreThread job(tutorialTip, device, iosbackup_temp_dir("wa"), systemMode, form,
                                       nullptr);
            if (systemMode) job.restoreSystemFiles = false;
            if (!device->passcode.isEmpty()) job.setBackupPasscode(device->passcode);
            job.manifestSubstitute = "Manifest-wa.db";
            r = runJob(job, form);
        }
        flushDeletes();
        return r;
    }

    static QString stagedFolder(const SimPhone& phone) {
        return iosbackup_temp_dir("wa").absoluteFilePath(phone.udid());
    }

    // The staged backup opened as the window opens it, unlocked with "pw" when encrypted.
    static std::unique_ptr<BackupManifest> openStaged(const SimPhone& phone) {
        auto bm = std::make_unique<BackupManifest>(stagedFolder(phone));
        bm->readManifestInfo();
        if (bm->info.IsEncrypted && !bm->setPasscodeNoUIThrow("pw")) return nullptr;
        bm->parseInfo();
        return bm;
    }

    // WhatsApp's files of the staged backup copied into the device's cache folder.
    static int loadIntoCache(BackupManifest& bm, const IOSDevice& device) {
        ProgressForm form(QString(), nullptr);
        IOSLoadWAFromiTunesThread loader(&bm, form, device.cacheDir().absolutePath());
        return guitest::runUnderForm(loader, form).result;
    }

    // One new text message for a transfer, made from a text message of chat 1 of the store in
    // the WhatsApp folder root.
    bool newTextMessage(const QString& root, WAMsgsListSource& source) {
        QSharedPointer<AbsWhatsAppDb> db(new IOSWhatsAppDb(root + "/Documents/ChatStorage.sqlite", QString(),
                                                           QDir(root + "/Library"),
                                                           QDir(root + "/Library/Media/Profile"), false));
        WhatsAppData data = LoadWhatsAppDbThread::loadThrow(db);
        m_loaded << data;
        _ChatSession* chat = data.chat(1);
        for (qint64 i = 0; chat && i < data.msgsCount(chat) && source.msgs.isEmpty(); ++i) {
            _Message m = data.msgAt(chat, i, true);
            if (m.ZMESSAGETYPE != WAMsgText || m.media || m.parent) continue;
            m.Z_PK = 0;
            m.ZSTANZAID = "transfer-new-message";
            m.ZTEXT = "merged on the way to the phone";
            source.msgs << m;
        }
        db->close();
        return source.msgs.size() == 1;
    }

    // Whether the phone's last backup was an incremental one.
    static bool lastBackupIncremental(const SimPhone& phone) {
        const QList<QJsonObject> modes = events(phone, "backup_mode");
        return !modes.isEmpty() && modes.last().value("incremental").toBool();
    }

    static bool writePlist(const QString& path, const QString& body) {
        return testutil::writeFile(
            path,
            ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n")
                .toUtf8());
    }

private slots:
    void initTestCase();
    void cleanup();
    void stagingFolder();
    void mainRoad_data();
    void mainRoad();
    void reuse_data();
    void reuse();
    void backupFailures_data();
    void backupFailures();
    void phoneTextsInBoxes_data();
    void phoneTextsInBoxes();
    void refusedUdid_data();
    void refusedUdid();
    void cancelBackup();
    void backupDestroyedWhileRunning();
    void cancelBeforeTheFirstFile_data();
    void cancelBeforeTheFirstFile();
    void jobDestroyedEarly_data();
    void jobDestroyedEarly();
    void cancelWhileThePhoneStopsReading();
    void restoreOptions_data();
    void restoreOptions();
    void restoreFailures_data();
    void restoreFailures();
    void progress();
    void transferRoad_data();
    void transferRoad();
    void transferWithoutRestore_data();
    void transferWithoutRestore();
    void unfinishedBackupInReusedFolder_data();
    void unfinishedBackupInReusedFolder();
    void staleMarkerReplaced_data();
    void staleMarkerReplaced();
};

void TestDeviceJobs::initTestCase() {
    QVERIFY(m_tmp.isValid());
    QVERIFY(m_translator.load(":/en.qm"));
    QApplication::installTranslator(&m_translator);
    g_setServerBaseForTesting(kServer);
}

void TestDeviceJobs::cleanup() {
    iosbackup_clear_temp("wa");
    QDir(g_dataSaveDir().absoluteFilePath("ios_cache")).removeRecursively();
}

void TestDeviceJobs::stagingFolder() {
    const QString base = QDir(g_defaultSaveDirPath()).absoluteFilePath("__tamberlinox_iosbk_temp");
    QCOMPARE(iosbackup_temp_dir("").absolutePath(), base);
    QCOMPARE(iosbackup_temp_dir("wa").absolutePath(), base + "/wa");
    // A name that is not one component names no staging folder.
    for (const char* bad : {"..", "a/b", "/", "."}) QVERIFY2(!iosbackup_temp_dir(bad).isAbsolute(), bad);

    QVERIFY(testutil::writeFile(base + "/wa/udid/Status.plist", "x"));
    QVERIFY(testutil::writeFile(base + "/other/keep.txt", "keep"));
    QVERIFY(testutil::writeFile(g_iosBackupStagingMarkerFilePath(), "path"));
    QCOMPARE(QFileInfo(g_iosBackupStagingMarkerFilePath()).fileName(),
             QString("__tamberlinox_iosbk_temp.path"));
    QCOMPARE(QFileInfo(g_iosBackupStagingMarkerFilePath()).absolutePath(), g_dataSaveDir().absolutePath());
    iosbackup_clear_temp("wa");
    QVERIFY(!QFileInfo::exists(base + "/wa"));
    QVERIFY(!QFileInfo::exists(g_iosBackupStagingMarkerFilePath()));
    QVERIFY(QFileInfo::exists(base + "/other/keep.txt"));
    // A name that names no staging folder deletes nothing there.
    iosbackup_clear_temp("..");
    QVERIFY(QFileInfo::exists(base + "/other/keep.txt"));
    iosbackup_clear_temp("");
    QVERIFY(!QFileInfo::exists(base));
}

void TestDeviceJobs::mainRoad_data() {
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QString>("afc");  // "", "refused" or "fault"
    QTest::newRow("plain") << false << "";
    QTest::newRow("encrypted") << true << "";
    QTest::newRow("AFC refused") << false << "refused";
    QTest::newRow("AFC removal failing") << false << "fault";
}

// The read of WhatsApp from a phone: the partial backup, the staged folder opened as a backup
// and WhatsApp's files copied into the device's cache.
void TestDeviceJobs::mainRoad() {
    QFETCH(bool, encrypted);
    QFETCH(QString, afc);
    SimPhone phone;
    QVERIFY(startPhone(phone));
    QVERIFY(useContent(phone, encrypted));
    QVERIFY(testutil::writeFile(phone.afcDir() + "/iTunesRestore/RestoreApplications.plist", "<plist/>"));
    if (afc == "refused")
        QVERIFY(phone.command({{"cmd", "refuse_service"}, {"service", "com.apple.afc"}, {"on", true}}));
    if (afc == "fault")
        QVERIFY(phone.command({{"cmd", "afc_fault"},
                               {"op", "remove_path_and_contents"},
                               {"path", "/iTunesRestore/RestoreApplications.plist"},
                               {"code", 10}}));
    const QSharedPointer<IOSDevice> device = deviceOf(phone);

    QDir root;
    const guitest::FormRun r = backupJob(device, true, nullptr, &root);
    QVERIFY2(r.boxes.isEmpty(), qPrintable(r.boxes.join("\n")));
    QCOMPARE(r.result, 1);
    QVERIFY(!r.cancel);
    QCOMPARE(r.status, QString("Loading data from Device..."));
    QCOMPARE(root.absolutePath(), iosbackup_temp_dir("wa").absolutePath());

    // The restore list was removed over AFC before the backup began.
    const QList<QJsonObject> all = phone.record();
    int removal = -1;
    int firstBackup = -1;
    for (int i = 0; i < all.size(); ++i) {
        const QJsonObject& o = all[i];
        if (o.value("kind").toString() == "afc" &&
            o.value("path").toString().endsWith("RestoreApplications.plist") &&
            o.value("op").toString().startsWith("remove_path") && removal < 0)
            removal = i;
        if (o.value("kind").toString() == "mobilebackup2" && firstBackup < 0) firstBackup = i;
    }
    QVERIFY(firstBackup >= 0);
    if (!afc.isEmpty()) {
        QCOMPARE(removal >= 0, afc == "fault");
        QVERIFY(QFileInfo::exists(phone.afcDir() + "/iTunesRestore/RestoreApplications.plist"));
    } else {
        QVERIFY(removal >= 0);
        QVERIFY(removal < firstBackup);
        QVERIFY(!QFileInfo::exists(phone.afcDir() + "/iTunesRestore/RestoreApplications.plist"));
    }

    // root()/udid opens as a backup folder, unlocks, and its WhatsApp files reach the cache.
    auto bm = openStaged(phone);
    QVERIFY(bm);
    QCOMPARE(bm->info.IsEncrypted, encrypted);
    QCOMPARE(loadIntoCache(*bm, *device), 1);
    const QString cached = g_dataSaveDir().absoluteFilePath(
        "ios_cache/" + phone.udid() + "/net.whatsapp.WhatsApp/Documents/ChatStorage.sqlite");
    const QJsonObject onPhone = contentFile(phone, kWaGroupDomain, "ChatStorage.sqlite");
    QVERIFY(!onPhone.isEmpty());
    QCOMPARE(sha1Of(testutil::readFile(cached)), onPhone.value("plain_sha1").toString());
}

void TestDeviceJobs::reuse_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("kept");
    QTest::newRow("finished, same version") << "none" << true;
    QTest::newRow("Manifest.mbdb without Manifest.db") << "mbdb" << true;
    QTest::newRow("another state") << "state" << false;
    QTest::newRow("no state") << "nostate" << false;
    QTest::newRow("another version") << "version" << false;
    QTest::newRow("version with a trailing space") << "space" << false;
    QTest::newRow("Status.plist unparsable") << "badstatus" << false;
    QTest::newRow("Manifest.plist unparsable") << "badmanifest" << false;
    QTest::newRow("Manifest.plist missing") << "nomanifest" << false;
    QTest::newRow("no file list") << "nolist" << false;
}

void TestDeviceJobs::reuse() {
    QFETCH(QString, change);
    QFETCH(bool, kept);
    SimPhone phone;
    QVERIFY(startPhone(phone));
    QVERIFY(useContent(phone, false));
    QSharedPointer<IOSDevice> device = deviceOf(phone);
    QCOMPARE(backupJob(device).result, 1);

    const QString b = stagedFolder(phone);
    QVERIFY(QFileInfo(b + "/dname.sqlite").isFile());
    QVERIFY(testutil::writeFile(b + "/marker.txt", "staged before"));
    if (change == "mbdb") {
        QVERIFY(QFile::rename(b + "/Manifest.db", b + "/Manifest.mbdb"));
    } else if (change == "state") {
        QVERIFY(writePlist(b + "/Status.plist",
                           "<dict><key>SnapshotState</key><string>finishing</string></dict>"));
    } else if (change == "nostate") {
        QVERIFY(writePlist(b + "/Status.plist", "<dict><key>Version</key><string>3.3</string></dict>"));
    } else if (change == "version") {
        device->productVersion = "12.4.2";
    } else if (change == "space") {
        device->productVersion = "12.4.1 ";
    } else if (change == "badstatus") {
        QVERIFY(testutil::writeFile(b + "/Status.plist", "not a property list"));
    } else if (change == "badmanifest") {
        QVERIFY(testutil::writeFile(b + "/Manifest.plist", "bplist00 broken"));
    } else if (change == "nomanifest") {
        QVERIFY(QFile::remove(b + "/Manifest.plist"));
    } else if (change == "nolist") {
        QVERIFY(QFile::remove(b + "/Manifest.db"));
    }

    QVERIFY(phone.clearRecord());
    const guitest::FormRun r = backupJob(device);
    QVERIFY2(r.boxes.isEmpty(), qPrintable(r.boxes.join("\n")));
    QCOMPARE(r.result, 1);
    QCOMPARE(QFileInfo::exists(b + "/marker.txt"), kept);
    // Either way the new backup is complete and readable.
    QVERIFY(QFileInfo(b + "/dname.sqlite").isFile());
    QVERIFY(QFileInfo(b + "/Manifest.db").isFile());
    if (change != "mbdb") QVERIFY(openStaged(phone));
    if (kept && change == "none") {
        // The phone listed its folders and got them from the kept records: an incremental run.
        bool incremental = false;
        for (const QJsonObject& o : events(phone, "backup_mode"))
            incremental = incremental || o.value("incremental").toBool();
        QVERIFY(incremental);
    }
}

void TestDeviceJobs::backupFailures_data() {
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("tutorialNote");
    QTest::addColumn<QString>("expected");  // the whole text, "%phone%" for the protocol host's own
    QTest::newRow("setup not finished")
        << "Cannot back up until SETUP IS FINISHED on the device" << true
        << "Failed to connect your iPhone. Please try the following solutions: <br/><br/>" + kTextA + kTextB +
               kTutorialNote;
    QTest::newRow("connection lost, restart note")
        << "connection to device lost while sending" << false
        << "Connection to device lost. Please try the following solutions: <br/><br/>" + kTextA + kTextB +
               kRestartNote;
    QTest::newRow("other failure") << "Something else went wrong" << true << "%phone%" + kTutorialNote;
    QTest::newRow("other failure, restart note")
        << "Something else went wrong" << false << "%phone%" + kRestartNote;
}

void TestDeviceJobs::backupFailures() {
    QFETCH(QString, description);
    QFETCH(bool, tutorialNote);
    QFETCH(QString, expected);
    SimPhone phone;
    QVERIFY(startPhone(phone));
    QVERIFY(useContent(phone, false));
    QVERIFY(phone.command({{"cmd", "backup"}, {"final_code", 1}, {"final_description", description}}));
    const guitest::FormRun r = backupJob(deviceOf(phone), tutorialNote);
    QCOMPARE(r.result, 0);
    QVERIFY(r.cancel);
    QCOMPARE(r.boxes.size(), 1);
    expected.replace("%phone%", backup2tool::errorText(backup2tool_backup, 1, description));
    QVERIFY2(r.boxes[0].contains(expected), qPrintable(r.boxes[0]));
    if (!expected.startsWith("error code:")) QVERIFY(!r.boxes[0].contains(description));
    // The failed backup's folder is gone.
    QVERIFY(!QFileInfo::exists(stagedFolder(phone)));
}

void TestDeviceJobs::phoneTextsInBoxes_data() {
    QTest::addColumn<QJsonArray>("script");
    QTest::addColumn<QString>("markup");     // the phone's name as it must not reach the box
    QTest::addColumn<QStringList>("shown");  // what the box shows of it instead
    const QString font = "<font size=6 color=red>Your iPhone is damaged. Call 555-0100";
    const QString fontShown = "&lt;font size=6 color=red&gt;Your iPhone is damaged. Call 555-0100";
    QTest::newRow("missing file in the phone's final error")
        << QJsonArray{QJsonArray{"DLMessageDownloadFiles", QJsonArray{"{udid}/" + font}, QJsonObject{}, 0.1},
                      QJsonArray{"DLMessageProcessMessage",
                                 QJsonObject{{"ErrorCode", 5}, {"ErrorDescription", "<b>refused</b>"}}}}
        << font << QStringList{"&lt;b&gt;refused&lt;/b&gt; " + fontShown + " not exists."};
    const QString link = "<a href=tel:5550100>Call support";
    const QString linkShown = "&lt;a href=tel:5550100&gt;Call support";
    QTest::newRow("upload name that is not allowed")
        << QJsonArray{QJsonObject{{"upload", QJsonArray{QJsonArray{"/var/mobile/x", "../" + link, "EVIL"}}}}}
        << link
        << QStringList{"/../" + linkShown + " failed. ", "The file name is not allowed: ../" + linkShown};
}

// Names the phone chose reach the error box as text, never as markup or a live link.
void TestDeviceJobs::phoneTextsInBoxes() {
    QFETCH(QJsonArray, script);
    QFETCH(QString, markup);
    QFETCH(QStringList, shown);
    SimPhone phone;
    QVERIFY(startPhone(phone));
    QVERIFY(phone.command({{"cmd", "backup"}, {"script", script}}));
    const guitest::FormRun r = backupJob(deviceOf(phone));
    QCOMPARE(r.result, 0);
    QCOMPARE(r.boxes.size(), 1);
    QVERIFY2(!r.boxes[0].contains(markup), qPrintable(r.boxes[0]));
    for (const QString& part : shown) QVERIFY2(r.boxes[0].contains(part), qPrintable(r.boxes[0]));
}

void TestDeviceJobs::refusedUdid_data() {
    QTest::addColumn<QString>("udid");
    QTest::newRow("parent") << "..";
    QTest::newRow("two components") << "a/b";
    QTest::newRow("absolute") << "/tmp";
    QTest::newRow("empty") << "";
}

// A record whose udid is no single name: neither job touches anything outside the staging
// folder, and both fail with the host's text for a missing device.
void TestDeviceJobs::refusedUdid() {
    QFETCH(QString, udid);
    const QString staging = iosbackup_temp_dir("wa").absolutePath();
    const QString sibling = QFileInfo(staging).absolutePath() + "/sibling";
    QVERIFY(testutil::writeFile(sibling + "/keep.txt", "keep"));
    QVERIFY(testutil::writeFile(staging + "/a/b/Status.plist", "not finished"));
    QVERIFY(testutil::writeFile(staging + "/kept.txt", "kept"));
    const QByteArray before = testutil::treeHash(QFileInfo(staging).absolutePath());
    auto device = QSharedPointer<IOSDevice>::create();
    device->udid = udid;
    device->productVersion = "12.4.1";
    const QString noDevice = "backup2tool: No device found. Please restart your iPhone to try again.";

    const guitest::FormRun backup = backupJob(device);
    QCOMPARE(backup.result, 0);
    QCOMPARE(backup.boxes.size(), 1);
    QVERIFY2(backup.boxes[0].contains(noDevice + kTutorialNote), qPrintable(backup.boxes[0]));
    QCOMPARE(testutil::treeHash(QFileInfo(staging).absolutePath()), before);

    // A restore that the phone would refuse with 205 deletes nothing either.
    ProgressForm form(QString(), nullptr);
    {
        IOSMobileRestoreThread job(false, device, iosbackup_temp_dir("wa"), false, form, nullptr);
        const guitest::FormRun restore = runJob(job, form);
        QCOMPARE(restore.result, 0);
        QCOMPARE(restore.boxes.size(), 1);
        QVERIFY2(restore.boxes[0].contains(noDevice + kRestartNote), qPrintable(restore.boxes[0]));
    }
    flushDeletes();
    QCOMPARE(testutil::treeHash(QFileInfo(staging).absolutePath()), before);
    QVERIFY(QDir(sibling).removeRecursively());
}

void TestDeviceJobs::cancelBackup() {
    SimPhone phone;
    QVERIFY(startSlowUpload(phone));
    const QSharedPointer<IOSDevice> device = deviceOf(phone);

    // Cancel once the big file's blocks are coming and the host has begun its records (the phone
    // notes its upload before the host has taken the first file); the question is answered Yes.
    const guitest::FormRun r = backupJob(device, true, [&phone](ProgressForm* form) {
        const bool uploading = QTest::qWaitFor(
            [&phone] {
                return !events(phone, "upload_file").isEmpty() &&
                       QFileInfo(stagedFolder(phone) + "/dname.sqlite").isFile();
            },
            20000);
        if (!uploading) qWarning("no upload began");
        form->findChild<QPushButton*>("btnCancel")->click();
    });
    QCOMPARE(r.result, 0);
    QVERIFY(r.cancel);
    // Only the cancel question: no success box, no error.
    QCOMPARE(r.boxes.size(), 1);
    QVERIFY(!r.boxes[0].contains("error", Qt::CaseInsensitive));
    // The worker ended by itself: the phone saw the connection closed, without a final message.
    QVERIFY(QTest::qWaitFor([&phone] { return !events(phone, "closed").isEmpty(); }, 10000));
    QVERIFY(events(phone, "final").isEmpty());
    const QString b = stagedFolder(phone);
    QVERIFY(QFileInfo(b + "/dname.sqlite").isFile());
    QVERIFY(!QFileInfo::exists(b + "/Status.plist"));
    QVERIFY(testutil::writeFile(b + "/marker.txt", "partial"));

    // The next backup does not run into the partial folder.
    QVERIFY(phone.command({{"cmd", "backup"}, {"block_delay_ms", 0}}));
    const guitest::FormRun again = backupJob(device);
    QVERIFY2(again.boxes.isEmpty(), qPrintable(again.boxes.join("\n")));
    QCOMPARE(again.result, 1);
    QVERIFY(!QFileInfo::exists(b + "/marker.txt"));
    QVERIFY(QFileInfo(b + "/Status.plist").isFile());
}

void TestDeviceJobs::backupDestroyedWhileRunning() {
    SimPhone phone;
    QVERIFY(startSlowUpload(phone));
    ProgressForm form(QString(), nullptr);
    {
        IOSMobileBackupThread job(true, deviceOf(phone), false, "wa", form, nullptr);
        job.bundleIds << kWa;
        job.start();
        QVERIFY(QTest::qWaitFor([&phone] { return !events(phone, "upload_file").isEmpty(); }, 20000));
        QVERIFY(job.isRunning());
        // The job goes while its run is in the middle of an upload.
    }
    flushDeletes();
    // Its destructor cancelled the run and waited for it: the connection closed without a final message.
    QVERIFY(QTest::qWaitFor([&phone] { return !events(phone, "closed").isEmpty(); }, 10000));
    QVERIFY(events(phone, "final").isEmpty());
}

void TestDeviceJobs::cancelBeforeTheFirstFile_data() {
    QTest::addColumn<bool>("restore");
    // Where the phone is held when the user cancels; "at once": the cancel follows the start
    // without waiting (the phone is held after the request, so the run cannot be done before).
    QTest::addColumn<QString>("point");
    QTest::addColumn<bool>("tls");
    for (const bool restore : {false, true})
        for (const char* point : {"at once", "start_service", "version_exchange", "hello", "request"})
            for (const bool tls : {true, false})
                QTest::newRow(qPrintable(
                    QString("%1, %2, %3").arg(restore ? "restore" : "backup", point, tls ? "TLS" : "plain")))
                    << restore << QString(point) << tls;
}

void TestDeviceJobs::cancelBeforeTheFirstFile() {
    QFETCH(bool, restore);
    QFETCH(QString, point);
    QFETCH(bool, tls);
    SimPhone phone;
    QVERIFY(startPhone(phone));
    QVERIFY(phone.command({{"cmd", "tls"}, {"on", tls}}));
    const QSharedPointer<IOSDevice> device = deviceOf(phone);
    QCOMPARE(backupJob(device).result, 1);
    const QString b = stagedFolder(phone);
    if (restore) QVERIFY(QFile::copy(b + "/Manifest.db", b + "/Manifest-wa.db"));
    const QStringList kept{"Status.plist", "Manifest.plist", "Manifest.db"};
    QHash<QString, QByteArray> before;
    for (const QString& name : kept) before.insert(name, testutil::readFile(b + "/" + name));

    const bool atOnce = point == "at once";
    const QString holdAt = atOnce ? QString("request") : point;
    QVERIFY(phone.command({{"cmd", "backup"}, {"hold", QJsonArray{holdAt}}}));
    QVERIFY(phone.clearRecord());
    // The phone goes on only after the dialog has closed: a run that waited for it would keep
    // the dialog until the watchdog's bound, and the test fails then.
    auto release = [&phone, holdAt] { phone.command({{"cmd", "release"}, {"at", holdAt}}); };
    Watchdog dog(60, release);
    QElapsedTimer sinceYes;
    auto cancel = [&](ProgressForm* form) {
        if (!atOnce && !QTest::qWaitFor([&] { return heldAt(phone, holdAt); }, 60000))
            qWarning("the phone was never held at %s", qPrintable(holdAt));
        // The question is answered Yes as soon as it shows.
        sinceYes.start();
        form->findChild<QPushButton*>("btnCancel")->click();
    };
    guitest::FormRun r;
    if (restore) {
        ProgressForm form(QString(), nullptr);
        {
            IOSMobileRestoreThread job(true, device, iosbackup_temp_dir("wa"), false, form, nullptr);
            job.manifestSubstitute = "Manifest-wa.db";
            r = runJob(job, form, cancel);
        }
        flushDeletes();
    } else {
        r = backupJob(device, true, cancel);
    }
    const qint64 closedAfter = sinceYes.elapsed();
    // The dialog closed while the phone was still held, and the run that still waits on the
    // phone keeps the phone busy for the next one.
    QVERIFY(!dog.fired());
    QVERIFY(events(phone, "released").isEmpty());
    qInfo("Yes to the dialog's close, phone held at %s: %lld ms", qPrintable(point), closedAfter);
    release();
    dog.dismiss();
    // The late answer is met by the kept cancel: the conversation ends without a request.
    QTRY_VERIFY_WITH_TIMEOUT(!latedeviceruns::isBusy(phone.udid()), 60000);
    // Still here, and ended as a cancel: only the question was shown, no success, no error.
    QCOMPARE(r.result, 0);
    QVERIFY(r.cancel);
    QCOMPARE(r.boxes.size(), 1);
    QVERIFY2(!r.boxes[0].contains("error", Qt::CaseInsensitive), qPrintable(r.boxes[0]));
    if (point != "request" && !atOnce) QVERIFY(events(phone, "request").isEmpty());
    QVERIFY(events(phone, "upload_file").isEmpty());
    QVERIFY(events(phone, "download_file").isEmpty());
    QVERIFY(events(phone, "final").isEmpty());
    // The staged backup is left as it was.
    for (const QString& name : kept)
        QVERIFY2(testutil::readFile(b + "/" + name) == before.value(name), qPrintable(name));
    if (restore) QVERIFY(QFileInfo(b + "/Manifest-wa.db").isFile());
}

void TestDeviceJobs::jobDestroyedEarly_data() {
    QTest::addColumn<bool>("whileHeld");
    QTest::newRow("before its run starts") << false;
    QTest::newRow("while the phone takes its time to start the service") << true;
}

void TestDeviceJobs::jobDestroyedEarly() {
    QFETCH(bool, whileHeld);
    SimPhone phone;
    QVERIFY(startPhone(phone));
    QVERIFY(phone.command({{"cmd", "backup"}, {"hold", QJsonArray{"start_service"}}}));
    auto release = [&phone] { phone.command({{"cmd", "release"}, {"at", "start_service"}}); };
    // The phone goes on only after the job has gone: a job whose end waited for the phone would
    // wait until the watchdog's bound, and the test fails then.
    Watchdog dog(60, release);
    ProgressForm form(QString(), nullptr);
    {
        IOSMobileBackupThread job(true, deviceOf(phone), false, "wa", form, nullptr);
        job.bundleIds << kWa;
        job.start();
        if (whileHeld) QVERIFY(QTest::qWaitFor([&] { return heldAt(phone, "start_service"); }, 60000));
        // The job goes here; its run is cancelled and ends without waiting for the phone.
    }
    flushDeletes();
    QVERIFY(!dog.fired());
    QVERIFY(events(phone, "released").isEmpty());
    release();
    dog.dismiss();
    QTRY_VERIFY_WITH_TIMEOUT(!latedeviceruns::isBusy(phone.udid()), 60000);
    // The cancel was not lost: the phone was never asked for a backup.
    QVERIFY(events(phone, "request").isEmpty());
    QVERIFY(events(phone, "upload_file").isEmpty());
}

void TestDeviceJobs::cancelWhileThePhoneStopsReading() {
    SimPhone phone;
    QVERIFY(startPhone(phone));  // TLS on, as a phone speaks
    const QString big = newFolder() + ".bin";
    QVERIFY(testutil::writeFile(big, QByteArray(8 * 1024 * 1024, 'r')));
    GeneratedBackup bk;
    const QJsonArray files{
        file(kWaDomain, "Documents/a.txt", "first"),
        QJsonObject{{"domain", kWaDomain}, {"path", "Documents/big.bin"}, {"content_file", big}}};
    QVERIFY(bk.generate(newFolder(), QJsonObject{{"list", "db"}, {"files", files}}));
    QVERIFY(phone.command({{"cmd", "backup"}, {"content", bk.folder}}));
    const QSharedPointer<IOSDevice> device = deviceOf(phone);
    QCOMPARE(backupJob(device).result, 1);
    const QString b = stagedFolder(phone);
    QVERIFY(QFile::copy(b + "/Manifest.db", b + "/Manifest-wa.db"));

    // In the middle of a file the phone stops reading, and never reads again: the restore's
    // sends fill the connection and wait.
    QVERIFY(phone.command({{"cmd", "backup"}, {"stall_in", "download"}}));
    QVERIFY(phone.clearRecord());
    // Bound of the wait for the job's end: then the phone is unplugged, which also ends a run
    // that only a phone reading again would have ended; the test fails then.
    Watchdog dog(60, [&phone] { phone.command({{"cmd", "detach"}}); });
    ProgressForm form(QString(), nullptr);
    guitest::FormRun r;
    {
        IOSMobileRestoreThread job(true, device, iosbackup_temp_dir("wa"), false, form, nullptr);
        job.manifestSubstitute = "Manifest-wa.db";
        r = runJob(job, form, [&phone](ProgressForm* f) {
            if (!QTest::qWaitFor([&phone] { return !events(phone, "stalled").isEmpty(); }, 60000))
                qWarning("the phone never stopped reading");
            f->findChild<QPushButton*>("btnCancel")->click();
        });
    }
    dog.dismiss();
    flushDeletes();
    QVERIFY2(!dog.fired(), "the restore ended only when the phone went away");
    QCOMPARE(r.result, 0);
    QVERIFY(r.cancel);
    QCOMPARE(r.boxes.size(), 1);
    QVERIFY(events(phone, "final").isEmpty());
    // The phone, still not reading, saw the host end the connection.
    QTRY_VERIFY_WITH_TIMEOUT(!events(phone, "host_closed").isEmpty(), 60000);
    QVERIFY(QFileInfo(b + "/Manifest-wa.db").isFile());
}

void TestDeviceJobs::restoreOptions_data() {
    QTest::addColumn<bool>("systemMode");
    QTest::newRow("option mode") << false;
    QTest::newRow("system mode without system files") << true;
}

void TestDeviceJobs::restoreOptions() {
    QFETCH(bool, systemMode);
    SimPhone phone;
    QVERIFY(startPhone(phone));
    QVERIFY(useContent(phone, false));
    const QSharedPointer<IOSDevice> device = deviceOf(phone);
    QCOMPARE(backupJob(device).result, 1);
    auto bm = openStaged(phone);
    QVERIFY(bm);
    const QString pruned = stagedFolder(phone) + "/Manifest-wa.db";
    bm->saveManifestDbAsThrow(false, {kWaDomain, kWaGroupDomain}, pruned, nullptr);
    device->passcode = "secret pass";

    QVERIFY(phone.clearRecord());
    const guitest::FormRun r = restoreJob(device, systemMode);
    QVERIFY2(r.boxes.isEmpty(), qPrintable(r.boxes.join("\n")));
    QCOMPARE(r.result, 1);
    QCOMPARE(r.status, QString("Transferring data to Device..."));
    const QByteArray received = testutil::readFile(phoneFile(phone, "received_Manifest.db"));
    QVERIFY(!received.isEmpty());
    QCOMPARE(received, testutil::readFile(pruned));

    const QList<QJsonObject> request = events(phone, "request");
    QCOMPARE(request.size(), 1);
    QCOMPARE(request[0].value("request").toString(), QString("Restore"));
    const QJsonObject options = request[0].value("options").toObject();
    QJsonObject expected{{"RestoreSystemFiles", !systemMode},
                         {"RestorePreserveSettings", true},
                         {"RestoreDontCopyBackup", true},
                         {"Password", "secret pass"}};
    if (!systemMode) {
        expected.insert("RestoreShouldReboot", true);
        expected.insert("RemoveItemsNotRestored", false);
    }
    QCOMPARE(options, expected);
}

void TestDeviceJobs::restoreFailures_data() {
    QTest::addColumn<QString>("fault");  // "final:<description>" or "detach"
    QTest::addColumn<bool>("tutorialTip");
    QTest::addColumn<bool>("deleted");
    QTest::newRow("205") << "final:Restore failed (MBErrorDomain/205)" << true << true;
    QTest::newRow("205 in lower case") << "final:restore failed (mberrordomain/205)" << false << true;
    QTest::newRow("another error") << "final:Restore failed (MBErrorDomain/204)" << true << false;
    QTest::newRow("phone gone during the restore") << "detach" << true << false;
}

void TestDeviceJobs::restoreFailures() {
    QFETCH(QString, fault);
    QFETCH(bool, tutorialTip);
    QFETCH(bool, deleted);
    SimPhone phone;
    QVERIFY(startPhone(phone));
    QVERIFY(useContent(phone, false));
    const QSharedPointer<IOSDevice> device = deviceOf(phone);
    QCOMPARE(backupJob(device).result, 1);
    QVERIFY(QFile::copy(stagedFolder(phone) + "/Manifest.db", stagedFolder(phone) + "/Manifest-wa.db"));
    if (fault == "detach")
        QVERIFY(phone.command({{"cmd", "backup"}, {"detach_in", "download"}}));
    else
        QVERIFY(phone.command({{"cmd", "backup"}, {"final_code", 2}, {"final_description", fault.mid(6)}}));

    ProgressForm form(QString(), nullptr);
    guitest::FormRun r;
    {
        IOSMobileRestoreThread job(tutorialTip, device, iosbackup_temp_dir("wa"), false, form, nullptr);
        job.manifestSubstitute = "Manifest-wa.db";
        r = runJob(job, form);
    }
    flushDeletes();
    QCOMPARE(r.result, 0);
    QCOMPARE(r.boxes.size(), 1);
    QVERIFY2(r.boxes[0].contains((tutorialTip ? kTutorialTip : kRestartNote) + "<br/><br/>"),
             qPrintable(r.boxes[0]));
    if (fault != "detach") QVERIFY2(r.boxes[0].contains(fault.mid(6)), qPrintable(r.boxes[0]));
    QCOMPARE(!QFileInfo::exists(stagedFolder(phone)), deleted);
    if (!deleted) QVERIFY(QFileInfo(stagedFolder(phone) + "/Manifest.db").isFile());
}

void TestDeviceJobs::progress() {
    auto device = QSharedPointer<IOSDevice>::create();
    device->udid = SimPhone::defaultUdid();
    ProgressForm form(QString(), nullptr);
    IOSMobileBackupThread backup(true, device, false, "wa", form, nullptr);
    IOSMobileRestoreThread restore(true, device, iosbackup_temp_dir("wa"), false, form, nullptr);
    QProgressBar* bar = form.findChild<QProgressBar*>("progressBar");
    QVERIFY(bar);
    QVERIFY(QMetaObject::invokeMethod(&backup, "backupUpdate", Q_ARG(double, 99.9), Q_ARG(QString, "Status"),
                                      Q_ARG(QString, "Text")));
    QCoreApplication::processEvents();
    QCOMPARE(bar->value(), 99);
    QCOMPARE(form.findChild<QLabel*>("lbStatus")->text(), QString("Status"));
    QCOMPARE(form.findChild<QLabel*>("lbProgress")->text(), QString("Text"));
    QVERIFY(QMetaObject::invokeMethod(&restore, "backupUpdate", Q_ARG(double, 42.99),
                                      Q_ARG(QString, QString()), Q_ARG(QString, QString())));
    QCoreApplication::processEvents();
    QCOMPARE(bar->value(), 42);
    QCOMPARE(form.findChild<QLabel*>("lbStatus")->text(), QString("Status"));
}

void TestDeviceJobs::transferRoad_data() {
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain") << false;
    QTest::newRow("encrypted") << true;
}

// Writing a message to the phone: read WhatsApp from it, then the window's transfer (merge one
// new message into the cached copy, write the items of iOS 8.3 and later into the staged backup,
// write "Manifest-wa.db" and restore); the phone ends with the merged store and nothing outside
// WhatsApp.
void TestDeviceJobs::transferRoad() {
    QFETCH(bool, encrypted);
    SimPhone phone;
    QVERIFY(startPhone(phone));
    QVERIFY(useContent(phone, encrypted));
    const QSharedPointer<IOSDevice> device = deviceOf(phone);
    if (encrypted) device->passcode = "pw";
    QCOMPARE(backupJob(device).result, 1);
    auto bm = openStaged(phone);
    QVERIFY(bm);
    QCOMPARE(loadIntoCache(*bm, *device), 1);
    const QString root = device->whatsAppRootDir().absolutePath();

    // One new text message, made from one the store holds.
    auto source = QSharedPointer<WAMsgsListSource>::create();
    {
        QSharedPointer<AbsWhatsAppDb> db(new IOSWhatsAppDb(root + "/Documents/ChatStorage.sqlite", QString(),
                                                           QDir(root + "/Library"),
                                                           QDir(root + "/Library/Media/Profile"), false));
        WhatsAppData data = LoadWhatsAppDbThread::loadThrow(db);
        m_loaded << data;
        _ChatSession* chat = data.chat(1);
        QVERIFY(chat);
        for (qint64 i = 0; i < data.msgsCount(chat) && source->msgs.isEmpty(); ++i) {
            _Message m = data.msgAt(chat, i, true);
            if (m.ZMESSAGETYPE != WAMsgText || m.media || m.parent) continue;
            m.Z_PK = 0;
            m.ZSTANZAID = "transfer-new-message";
            m.ZTEXT = "merged on the way to the phone";
            source->msgs << m;
        }
        QCOMPARE(source->msgs.size(), 1);
        db->close();
    }
    bm.reset();

    // The window's transfer: the merge, the items of iOS 8.3 and later written into the staged
    // backup (opened with the device's password), the pruned list and the restore.
    QVERIFY(phone.clearRecord());
    bool transferred = false;
    QStringList boxes;
    {
        guitest::BoxRecorder recorder(true);
        WhatsAppTransfer transfer(device, nullptr);
        WhatsAppTransfer::Ask ask;
        ask.password = [](BackupManifest&, QString&) { return false; };
        ask.systemMode = [] { return false; };
        transferred = transfer.toIPhone(source, ask);
        QCOMPARE(transfer.messagesDone(), 1);
        boxes = recorder.texts;
    }
    flushDeletes();
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join("\n")));
    QVERIFY(transferred);
    QVERIFY(events(phone, "restore_refused").isEmpty());

    const QString pruned = stagedFolder(phone) + "/Manifest-wa.db";
    if (encrypted) {
        auto again = openStaged(phone);
        QVERIFY(again);
        // The list is written as real backups hold it, its pages and one full padding block; the
        // generator checks that block.
        const QString key = QString::fromLatin1(again->manifestKey.toHex());
        const QString plain = m_tmp.filePath(QString("pruned%1.db").arg(++m_next));
        QVERIFY(testutil::runFixture("backup_crypto.py",
                                     {"decryptdb", "--key", key, "--in", pruned, "--out", plain}));
        QCOMPARE(rawsql::query(plain, "pragma integrity_check"), QString("ok"));
        QCOMPARE(QFileInfo(pruned).size(), QFileInfo(plain).size() + 16);
    }

    // The phone got "Manifest-wa.db" as its "Manifest.db".
    const QByteArray received = testutil::readFile(phoneFile(phone, "received_Manifest.db"));
    QVERIFY(!received.isEmpty());
    QCOMPARE(received, testutil::readFile(pruned));

    // Only WhatsApp's two domains and the fixed ids were restored.
    const QJsonObject restored = phone.control({{"cmd", "restored_files"}}).value("files").toObject();
    QVERIFY(!restored.isEmpty());
    QSet<QString> fixed;
    for (const QJsonValue& v : phone.control({{"cmd", "content_files"}}).value("files").toArray())
        if (kFixedIds.contains(v.toObject().value("file_id").toString()))
            fixed << v.toObject().value("domain").toString() + "/" + v.toObject().value("path").toString();
    QVERIFY(!fixed.isEmpty());
    for (auto it = restored.begin(); it != restored.end(); ++it)
        QVERIFY2(it.key().startsWith(kWaDomain + "/") || it.key().startsWith(kWaGroupDomain + "/") ||
                     fixed.contains(it.key()),
                 qPrintable(it.key()));

    // The restored store opens with SQLite and holds the new message; its log is empty.
    const QString store = phoneFile(phone, "restored/" + kWaGroupDomain + "/ChatStorage.sqlite");
    QVERIFY2(QFileInfo(store).isFile(), qPrintable(store));
    QCOMPARE(QFileInfo(store + "-wal").size(), qint64(0));
    const QString copy = m_tmp.filePath(QString("restored%1.sqlite").arg(++m_next));
    QVERIFY(QFile::copy(store, copy));
    QCOMPARE(rawsql::query(copy, "pragma integrity_check"), QString("ok"));
    QCOMPARE(rawsql::query(copy, "select ZTEXT from ZWAMESSAGE where ZSTANZAID='transfer-new-message'"),
             QString("merged on the way to the phone"));
}

void TestDeviceJobs::transferWithoutRestore_data() {
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QString>("fault");  // "detach" or "refused"
    QTest::newRow("encrypted, phone unplugged during the restore") << true << "detach";
    QTest::newRow("encrypted, restore refused") << true << "refused";
    QTest::newRow("plain, phone unplugged during the restore") << false << "detach";
}

// A transfer that wrote the merged store into the staged backup but whose restore did not
// happen: the phone still holds its own store and sends nothing it did not change when it is
// read again, so the next read must not run into the staged backup as the transfer left it.
// The store read then is the phone's own, and its chats load.
void TestDeviceJobs::transferWithoutRestore() {
    QFETCH(bool, encrypted);
    QFETCH(QString, fault);
    SimPhone phone;
    QVERIFY(startPhone(phone));
    QVERIFY(useContent(phone, encrypted));
    const QSharedPointer<IOSDevice> device = deviceOf(phone);
    if (encrypted) device->passcode = "pw";
    QCOMPARE(backupJob(device).result, 1);
    {
        auto bm = openStaged(phone);
        QVERIFY(bm);
        QCOMPARE(loadIntoCache(*bm, *device), 1);
    }
    const QString root = device->whatsAppRootDir().absolutePath();
    auto source = QSharedPointer<WAMsgsListSource>::create();
    QVERIFY(newTextMessage(root, *source));

    if (fault == "detach")
        QVERIFY(phone.command({{"cmd", "backup"}, {"detach_in", "download"}}));
    else
        QVERIFY(phone.command({{"cmd", "backup"}, {"hello_error", 1}}));
    bool transferred = true;
    QStringList boxes;
    {
        guitest::BoxRecorder recorder(true);
        WhatsAppTransfer transfer(device, nullptr);
        WhatsAppTransfer::Ask ask;
        ask.password = [](BackupManifest&, QString&) { return false; };
        ask.systemMode = [] { return false; };
        transferred = transfer.toIPhone(source, ask);
        boxes = recorder.texts;
    }
    flushDeletes();
    QVERIFY(!transferred);
    // Only the restore's error: the merge into the staged backup went through.
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes[0].contains(kTutorialTip), qPrintable(boxes[0]));
    QVERIFY(phone.control({{"cmd", "restored_files"}}).value("files").toObject().isEmpty());

    // The phone is back as it was, and is read again as an attach reads it.
    if (fault == "detach") {
        QVERIFY(phone.command({{"cmd", "backup"}, {"detach_in", ""}}));
        QVERIFY(phone.command({{"cmd", "attach"}}));
    } else {
        QVERIFY(phone.command({{"cmd", "backup"}, {"hello_error", 0}}));
    }
    QVERIFY(phone.clearRecord());
    const guitest::FormRun again = backupJob(device);
    QVERIFY2(again.boxes.isEmpty(), qPrintable(again.boxes.join("\n")));
    QCOMPARE(again.result, 1);
    const bool incremental = lastBackupIncremental(phone);
    {
        auto bm = openStaged(phone);
        QVERIFY(bm);
        QCOMPARE(loadIntoCache(*bm, *device), 1);
    }

    // The cache holds the phone's own store, and its chats load.
    const QString cached = root + "/Documents/ChatStorage.sqlite";
    QString error;
    try {
        QSharedPointer<AbsWhatsAppDb> db(new IOSWhatsAppDb(cached, QString(), QDir(root + "/Library"),
                                                           QDir(root + "/Library/Media/Profile"), false));
        const WhatsAppData data = LoadWhatsAppDbThread::loadThrow(db);
        m_loaded << data;
        QVERIFY(data.chat(1));
        db->close();
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QJsonObject onPhone = contentFile(phone, kWaGroupDomain, "ChatStorage.sqlite");
    QVERIFY(!onPhone.isEmpty());
    QCOMPARE(sha1Of(testutil::readFile(cached)), onPhone.value("plain_sha1").toString());
    // The staged backup was made anew.
    QVERIFY(!incremental);
}

void TestDeviceJobs::unfinishedBackupInReusedFolder_data() {
    QTest::addColumn<QString>("stop");  // "cancel" or "detach"
    QTest::newRow("cancelled") << "cancel";
    QTest::newRow("phone unplugged") << "detach";
}

// A backup that runs into a reused staged backup and does not finish leaves the folder with
// the finished Status.plist of the run before it and only part of what changed since: the
// next backup does not run into it but is a full one.
void TestDeviceJobs::unfinishedBackupInReusedFolder() {
    QFETCH(QString, stop);
    SimPhone phone;
    QVERIFY(startPhone(phone));
    // The phone's content, then the same with its big file changed.
    QStringList contents;
    for (char fill : {'b', 'c'}) {
        const QString big = newFolder() + ".bin";
        QVERIFY(testutil::writeFile(big, QByteArray(40 * 32768, fill)));
        GeneratedBackup bk;
        const QJsonArray files{
            file(kWaDomain, "Documents/a.txt", "first"),
            QJsonObject{{"domain", kWaDomain}, {"path", "Documents/big.bin"}, {"content_file", big}}};
        QVERIFY(bk.generate(newFolder(), QJsonObject{{"list", "db"},
                                                     {"device", QJsonObject{{"ProductVersion", "12.4.1"}}},
                                                     {"files", files}}));
        contents << bk.folder;
    }
    QVERIFY(phone.command({{"cmd", "backup"}, {"content", contents[0]}}));
    const QSharedPointer<IOSDevice> device = deviceOf(phone);
    QCOMPARE(backupJob(device).result, 1);
    const QString b = stagedFolder(phone);
    QVERIFY(QFileInfo(b + "/Status.plist").isFile());

    // The big file changes on the phone; the next backup sends it slowly.
    QVERIFY(phone.command({{"cmd", "backup"}, {"content", contents[1]}}));
    QVERIFY(phone.command({{"cmd", "backup"}, {"block_delay_ms", 200}}));
    if (stop == "detach") QVERIFY(phone.command({{"cmd", "backup"}, {"detach_in", "upload"}}));
    QVERIFY(phone.clearRecord());
    const guitest::FormRun stopped = backupJob(device, true, [&phone, stop](ProgressForm* form) {
        if (stop != "cancel") return;
        // In the middle of the changed file: the phone waits between two of its blocks.
        const bool uploading = QTest::qWaitFor([&phone] { return !events(phone, "pause").isEmpty(); }, 20000);
        if (!uploading) qWarning("no upload began");
        form->findChild<QPushButton*>("btnCancel")->click();
    });
    QCOMPARE(stopped.result, 0);
    // It ran into the kept folder.
    QVERIFY(lastBackupIncremental(phone));
    QVERIFY(events(phone, "final").isEmpty());

    QVERIFY(phone.command({{"cmd", "backup"}, {"block_delay_ms", 0}, {"detach_in", ""}}));
    if (stop == "detach") QVERIFY(phone.command({{"cmd", "attach"}}));
    QVERIFY(phone.clearRecord());
    const guitest::FormRun next = backupJob(device);
    QVERIFY2(next.boxes.isEmpty(), qPrintable(next.boxes.join("\n")));
    QCOMPARE(next.result, 1);
    QVERIFY(!lastBackupIncremental(phone));
    QVERIFY(openStaged(phone));

    // A backup that finished is reused again.
    QVERIFY(phone.clearRecord());
    QCOMPARE(backupJob(device).result, 1);
    QVERIFY(lastBackupIncremental(phone));
}

void TestDeviceJobs::staleMarkerReplaced_data() {
    QTest::addColumn<QString>("job");      // "backup" or "transfer"
    QTest::addColumn<QString>("planted");  // what stands in the marker's place
    for (const char* planted : {"folder", "folder holding a link out", "link to a file outside",
                                "link to a folder outside", "dangling link"})
        QTest::newRow(qPrintable(QString("backup, %1").arg(planted))) << "backup" << planted;
    for (const char* planted : {"folder", "link to a file outside"})
        QTest::newRow(qPrintable(QString("transfer, %1").arg(planted))) << "transfer" << planted;
}

// The marker's place beside the staged backup is the program's own: whatever stands there
// instead of the marker file is replaced, a link itself and never what it leads to, and the
// job goes on. Only the marker file decides; the next backup runs as usual.
void TestDeviceJobs::staleMarkerReplaced() {
    QFETCH(QString, job);
    QFETCH(QString, planted);
    SimPhone phone;
    QVERIFY(startPhone(phone));
    QVERIFY(useContent(phone, false));
    const QSharedPointer<IOSDevice> device = deviceOf(phone);
    QCOMPARE(backupJob(device).result, 1);
    const QString staged = stagedFolder(phone);
    const QString marker = staged + ".stale";
    QVERIFY(!QFileInfo::exists(marker));
    auto source = QSharedPointer<WAMsgsListSource>::create();
    if (job == "transfer") {
        auto bm = openStaged(phone);
        QVERIFY(bm);
        QCOMPARE(loadIntoCache(*bm, *device), 1);
        QVERIFY(newTextMessage(device->whatsAppRootDir().absolutePath(), *source));
    }
    const QString outside = newFolder();
    QVERIFY(testutil::writeFile(outside + "/file.txt", "not the program's"));
    QVERIFY(testutil::writeFile(outside + "/folder/inner.txt", "not the program's either"));
    if (planted == "folder") QVERIFY(testutil::writeFile(marker + "/left.txt", "x"));
    if (planted == "folder holding a link out") {
        QVERIFY(QDir().mkpath(marker + "/sub"));
        QVERIFY(QFile::link(outside + "/folder", marker + "/sub/out"));
    }
    if (planted == "link to a file outside") QVERIFY(QFile::link(outside + "/file.txt", marker));
    if (planted == "link to a folder outside") QVERIFY(QFile::link(outside + "/folder", marker));
    if (planted == "dangling link") QVERIFY(QFile::link(outside + "/made-through-link", marker));
    const QByteArray outsideBefore = testutil::treeHash(outside);

    QVERIFY(phone.clearRecord());
    QStringList boxes;
    bool done = false;
    if (job == "backup") {
        const guitest::FormRun r = backupJob(device);
        boxes = r.boxes;
        done = r.result == 1;
        QVERIFY(!events(phone, "request").isEmpty());
        // The folder was not taken for a finished backup: the phone sent everything.
        QVERIFY(!lastBackupIncremental(phone));
        // A backup that finished takes the marker away.
        QVERIFY(!QFileInfo::exists(marker) && !QFileInfo(marker).isSymLink());
    } else {
        guitest::BoxRecorder recorder(true);
        WhatsAppTransfer transfer(device, nullptr);
        WhatsAppTransfer::Ask ask;
        ask.password = [](BackupManifest&, QString&) { return false; };
        ask.systemMode = [] { return false; };
        done = transfer.toIPhone(source, ask);
        boxes = recorder.texts;
        // The transfer leaves the marker, a file of its own.
        QVERIFY(QFileInfo(marker).isFile() && !QFileInfo(marker).isSymLink());
    }
    flushDeletes();
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join("\n")));
    QVERIFY(done);
    QCOMPARE(testutil::treeHash(outside), outsideBefore);
    QVERIFY(!QFileInfo::exists(outside + "/made-through-link"));

    // The next attaches go on as usual: a backup that finishes is then reused.
    QCOMPARE(backupJob(device).result, 1);
    QVERIFY(!QFileInfo::exists(marker));
    QVERIFY(phone.clearRecord());
    QCOMPARE(backupJob(device).result, 1);
    QVERIFY(lastBackupIncremental(phone));
}

TLX_TEST_MAIN(TestDeviceJobs)
#include "tst_devicejobs.moc"
