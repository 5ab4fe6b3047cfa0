// The simulated iPhone, checked with Debian's stock libimobiledevice clients before the
// program's own device code is tested against it.
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/mobilebackup2.h>
#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "generatedbackup.h"
#include "simphone/simhost.h"
#include "simphone/simphone.h"
#include "testutil.h"

// Each slot starts its own SimPhone, sets it up through command(), runs a stock libimobiledevice
// client against it with runTool, and then checks both the client's output and what the phone
// recorded through control() and record().
class TestSimPhone : public QObject {
    Q_OBJECT

private slots:
    void listsTheUdid();
    void printsValues_data();
    void printsValues();
    void pairsThroughTheTrustPrompt();
    void oldPhoneValidatesPairing();
    void deniedPairingFails();
    void listsApps();
    void backupAndRestore_data();
    void backupAndRestore();
    void finalError_data();
    void finalError();
    void serviceNotStarted_data();
    void serviceNotStarted();
    void transferFaults_data();
    void transferFaults();
    void faultsForTheProgramsHost_data();
    void faultsForTheProgramsHost();
    void afcOperations();
};

// An empty result when the file cannot be opened means a missing file never matches a hash the
// phone reports.
static QString sha1Of(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QString();
    return QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha1).toHex());
}

void TestSimPhone::listsTheUdid() {
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    QString out;
    // runTool returns the client's exit code and fills out with its output.
    QCOMPARE(runTool(phone, "idevice_id", {"-l"}, &out), 0);
    QCOMPARE(out.trimmed(), phone.udid());

    // A detached phone is not listed; attached again, it is.
    QVERIFY(phone.command({{"cmd", "detach"}}));
    QCOMPARE(runTool(phone, "idevice_id", {"-l"}, &out), 0);
    QCOMPARE(out.trimmed(), QString());
    QVERIFY(phone.command({{"cmd", "attach"}}));
    QCOMPARE(runTool(phone, "idevice_id", {"-l"}, &out), 0);
    QCOMPARE(out.trimmed(), phone.udid());
}

void TestSimPhone::printsValues_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("absent");
    // With no arguments only the global values are printed; CloudBackupEnabled, which is set in
    // the backup domain, must not show up.
    QTest::newRow("global") << QStringList{}
                            << QStringList{"DeviceName: Test iPhone", "ProductVersion: 12.4.1",
                                           "UniqueDeviceID: " + SimPhone::defaultUdid()}
                            << QStringList{"CloudBackupEnabled"};
    // With -k the value alone is printed, with no key name.
    QTest::newRow("one key") << QStringList{"-k", "ProductType"} << QStringList{"iPhone10,4"}
                             << QStringList{"DeviceName"};
    QTest::newRow("backup domain") << QStringList{"-q", "com.apple.mobile.backup"}
                                   << QStringList{"CloudBackupEnabled: true", "WillEncrypt: false"}
                                   << QStringList{"DeviceName"};
}

void TestSimPhone::printsValues() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, absent);
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    QVERIFY(phone.command({{"cmd", "seed_pair"}}));  // no key generation on the host
    // Sets the value the "backup domain" row expects as "CloudBackupEnabled: true" and the global
    // row expects to be absent.
    QVERIFY(phone.command({{"cmd", "set_value"},
                           {"domain", "com.apple.mobile.backup"},
                           {"key", "CloudBackupEnabled"},
                           {"value", true}}));
    QString out;
    QCOMPARE(runTool(phone, "ideviceinfo", args, &out), 0);
    // Expected lines must match a whole line, while absent keys are searched in the whole output.
    const QStringList got = out.split('\n');
    for (const QString& l : lines) QVERIFY2(got.contains(l), qPrintable(l + " missing in:\n" + out));
    for (const QString& a : absent) QVERIFY2(!out.contains(a), qPrintable(a + " unexpected in:\n" + out));
}

// A pending prompt makes pairing fail and stores no record; once accepted, pairing stores a
// trusted record with a positive escrow_bag and each listed key.
void TestSimPhone::pairsThroughTheTrustPrompt() {
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    QVERIFY(phone.command({{"cmd", "trust"}, {"mode", "pending"}}));
    QString out;
    QVERIFY(runTool(phone, "idevicepair", {"pair"}, &out) != 0);
    QVERIFY2(out.contains("accept the trust dialog"), qPrintable(out));
    QVERIFY(!phone.control({{"cmd", "pair_record"}}).value("exists").toBool());

    QVERIFY(phone.command({{"cmd", "trust"}, {"mode", "accepted"}}));
    QCOMPARE(runTool(phone, "idevicepair", {"pair"}, &out), 0);
    QVERIFY2(out.contains("SUCCESS: Paired with device " + phone.udid()), qPrintable(out));
    const QJsonObject rec = phone.control({{"cmd", "pair_record"}});
    QVERIFY(rec.value("exists").toBool());
    QVERIFY(rec.value("trusted").toBool());
    QVERIFY(rec.value("escrow_bag").toInt() > 0);
    for (const char* key : {"DeviceCertificate", "HostCertificate", "RootCertificate", "HostID", "SystemBUID",
                            "HostPrivateKey", "RootPrivateKey", "WiFiMACAddress"})
        QVERIFY2(rec.value("keys").toArray().contains(QString(key)), key);

    // validate and unpair both need the record stored by the pair above; unpair must then remove
    // it.
    QCOMPARE(runTool(phone, "idevicepair", {"validate"}, &out), 0);
    QVERIFY2(out.contains("SUCCESS: Validated pairing"), qPrintable(out));
    QCOMPARE(runTool(phone, "idevicepair", {"unpair"}, &out), 0);
    QVERIFY2(out.contains("SUCCESS: Unpaired"), qPrintable(out));
    QVERIFY(!phone.control({{"cmd", "pair_record"}}).value("exists").toBool());
    // Every Pair request the phone saw came with a host id and the labelled client.
    const QList<QJsonObject> pairs = phone.lockdownRequests("Pair");
    // Both pair attempts, the pending one and the accepted one, count; validate and unpair do not
    // add Pair requests.
    QCOMPARE(pairs.size(), 2);
    for (const QJsonObject& p : pairs) QCOMPARE(p.value("label").toString(), QString("idevicepair"));
}

void TestSimPhone::oldPhoneValidatesPairing() {
    // An older ProductVersion of 6.1.3 makes the client validate the seeded pairing before it
    // starts a session, once each.
    SimPhone phone(SimPhone::defaultUdid(), "6.1.3");
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    QVERIFY(phone.command({{"cmd", "seed_pair"}}));
    QString out;
    QCOMPARE(runTool(phone, "ideviceinfo", {"-k", "ProductVersion"}, &out), 0);
    QCOMPARE(out.trimmed(), QString("6.1.3"));
    QCOMPARE(phone.lockdownRequests("ValidatePair").size(), 1);
    QCOMPARE(phone.lockdownRequests("StartSession").size(), 1);
}

void TestSimPhone::deniedPairingFails() {
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    // A denied prompt makes pairing fail with "denied" in the output.
    QVERIFY(phone.command({{"cmd", "trust"}, {"mode", "denied"}}));
    QString out;
    QVERIFY(runTool(phone, "idevicepair", {"pair"}, &out) != 0);
    QVERIFY2(out.contains("denied"), qPrintable(out));
    // A pending prompt that is answered after two tries.
    QVERIFY(phone.command({{"cmd", "trust"}, {"mode", "pending"}, {"tries", 2}}));
    QVERIFY(runTool(phone, "idevicepair", {"pair"}, &out) != 0);
    QVERIFY(runTool(phone, "idevicepair", {"pair"}, &out) != 0);
    // With tries set to 2, the first two pair runs fail and the third succeeds.
    QCOMPARE(runTool(phone, "idevicepair", {"pair"}, &out), 0);
}

void TestSimPhone::listsApps() {
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    QVERIFY(phone.command({{"cmd", "seed_pair"}}));  // no key generation on the host
    QJsonArray apps;
    for (int i = 0; i < 3; ++i)
        apps.append(
            QJsonObject{{"CFBundleIdentifier", QString("com.example.app%1").arg(i)},
                        {"CFBundleDisplayName", QString("App %1").arg(i)},
                        {"CFBundleVersion", "1.0"},
                        {"ApplicationType", "User"},
                        {"Container", QString("/private/var/mobile/Containers/Data/Application/%1").arg(i)}});
    // A system app, which the listing must leave out.
    apps.append(QJsonObject{{"CFBundleIdentifier", "com.apple.mobilesafari"},
                            {"CFBundleDisplayName", "Safari"},
                            {"CFBundleVersion", "1.0"},
                            {"ApplicationType", "System"}});
    QVERIFY(phone.command({{"cmd", "apps"}, {"apps", apps}}));
    QString out;
    QCOMPARE(runTool(phone, "ideviceinstaller", {"-l"}, &out), 0);
    for (int i = 0; i < 3; ++i)
        QVERIFY2(out.contains(QString("com.example.app%1, \"1.0\", \"App %1\"").arg(i)), qPrintable(out));
    QVERIFY2(!out.contains("mobilesafari"), qPrintable(out));
}

void TestSimPhone::backupAndRestore_data() {
    // "own" backs up the phone's built-in content, "generated" loads a GeneratedBackup folder into
    // the phone first, and the encrypted row uses the built-in content with a password.
    QTest::addColumn<QString>("content");  // "own", "generated"
    QTest::addColumn<QString>("password");
    QTest::newRow("the phone's own backup") << "own"
                                            << "";
    QTest::newRow("a generated backup") << "generated"
                                        << "";
    QTest::newRow("encrypted") << "own"
                               << "secret pass";
}

void TestSimPhone::backupAndRestore() {
    QFETCH(QString, content);
    QFETCH(QString, password);
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    QVERIFY(phone.command({{"cmd", "seed_pair"}}));  // no key generation on the host
    QTemporaryDir work;
    // Kept for the whole test because its folder and records are read after the backup.
    GeneratedBackup generated;
    if (content == "generated") {
        QString error;
        QVERIFY2(
            generated.generate(
                work.path() + "/content",
                QJsonObject{{"list", "db"}, {"whatsapp", QJsonObject()}, {"system_records", true}}, &error),
            qPrintable(error));
        QVERIFY(phone.command({{"cmd", "backup"}, {"content", generated.folder}}));
    }
    // The password is set on the phone before the backup, and the same password is passed to the
    // restore below.
    if (!password.isEmpty()) QVERIFY(phone.command({{"cmd", "backup"}, {"password", password}}));
    const QString dir = work.path() + "/backups";
    QVERIFY(QDir().mkpath(dir));
    QString out;
    QCOMPARE(runTool(phone, "idevicebackup2", {"backup", "--full", dir}, &out), 0);
    QVERIFY2(out.contains("Backup Successful."), qPrintable(out));

    // Every stored file of the phone arrived byte for byte under its file id.
    const QJsonArray files = phone.control({{"cmd", "content_files"}}).value("files").toArray();
    // content_files lists each stored file with its file_id and sha1; at least five are expected.
    QVERIFY(files.size() >= 5);
    const QString root = dir + "/" + phone.udid();
    for (const QJsonValue& v : files) {
        const QJsonObject f = v.toObject();
        const QString id = f.value("file_id").toString();
        // Files lie under a folder named by the first two characters of their id, e.g. id "ab12…"
        // is at root/ab/ab12….
        QCOMPARE(sha1Of(root + "/" + id.left(2) + "/" + id), f.value("sha1").toString());
    }
    for (const char* name : {"Manifest.db", "Manifest.plist", "Status.plist", "Info.plist"})
        QVERIFY2(QFile::exists(root + "/" + name), name);
    // No temporary copy of Status.plist may be left after a successful backup.
    QVERIFY(!QFile::exists(root + "/Status.plist.tmp"));
    QVERIFY(!QFile::exists(root + "/Status.plist.copy"));
    if (content == "generated") {
        // Read back by the generator's own description: every stored file and the list.
        int stored = 0;
        for (const QJsonValue& v : generated.records()) {
            const QJsonObject r = v.toObject();
            // Records with a null stored_path have no stored file; the others must match the
            // phone's file count.
            if (r.value("stored_path").isNull()) continue;
            ++stored;
            QCOMPARE(sha1Of(root + "/" + r.value("stored_path").toString()),
                     r.value("content_sha1").toString());
        }
        QCOMPARE(stored, files.size());
        // The Manifest.db received must be byte for byte the one the generator wrote.
        QCOMPARE(sha1Of(root + "/Manifest.db"), sha1Of(generated.folder + "/Manifest.db"));
    }

    // The phone named its files below the apps' containers, and saw every status as 0.
    QStringList phoneNames;
    for (const QJsonObject& r : phone.record("mobilebackup2")) {
        const QString ev = r.value("event").toString();
        if (ev == "upload_file") phoneNames << r.value("phone_name").toString();
        // Each status the host sent must be 0; on failure the message shows what was asked.
        if (ev == "status") QVERIFY2(r.value("code").toInt() == 0, qPrintable(r.value("asked").toString()));
    }
    bool app = false, group = false;
    // Both an application container and an app group container must appear among the uploaded
    // names.
    for (const QString& n : phoneNames) {
        app = app || n.startsWith(
                         "/private/var/mobile/Containers/Data/Application/"
                         "3F1C2A9E-5B7D-4E21-9C3A-0D8F6B2E1A47/");
        group = group || n.startsWith(
                             "/private/var/mobile/Containers/Shared/AppGroup/"
                             "8A4E6C12-7F3B-4D95-B1E0-2C9D5A7F3E68/");
    }
    QVERIFY(app);
    QVERIFY(group);

    // Cleared so that the record read after the restore holds only the restore's events.
    QVERIFY(phone.clearRecord());
    QStringList args{"restore", "--system", "--no-reboot"};
    if (!password.isEmpty()) args << "--password" << password;
    // args << dir appends the backup folder as the last argument.
    QCOMPARE(runTool(phone, "idevicebackup2", args << dir, &out), 0);
    QVERIFY2(out.contains("Restore Successful."), qPrintable(out));
    const QJsonObject restored = phone.control({{"cmd", "restored_files"}}).value("files").toObject();
    // Each restored file is keyed "domain/path" and compared by its plain_sha1, not by the sha1 of
    // the stored file.
    QCOMPARE(restored.size(), files.size());
    for (const QJsonValue& v : files) {
        const QJsonObject f = v.toObject();
        const QString key = f.value("domain").toString() + "/" + f.value("path").toString();
        QCOMPARE(restored.value(key).toString(), f.value("plain_sha1").toString());
    }
    // The options the host gave, and the restore-applications file it wrote over AFC.
    QJsonObject options;
    // The last request event wins, which after clearRecord is the restore's.
    for (const QJsonObject& r : phone.record("mobilebackup2"))
        if (r.value("event").toString() == "request") options = r.value("options").toObject();
    QCOMPARE(options.value("RestoreSystemFiles").toBool(), true);
    // The default of true makes a missing RestoreShouldReboot fail the check.
    QCOMPARE(options.value("RestoreShouldReboot").toBool(true), false);
    QCOMPARE(options.value("Password").toString(), password);
    QVERIFY(QFile::exists(phone.afcDir() + "/iTunesRestore/RestoreApplications.plist"));
}

void TestSimPhone::finalError_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("description");
    // Each row sets the code and text the phone ends the backup with; the client must print both,
    // then its own failure line.
    QTest::newRow("105") << 105 << "Insufficient free disk space on drive to back up";
    QTest::newRow("100") << 100 << "Failed to set up backup";
    // Code 1 with "205" only inside the description.
    QTest::newRow("205 in the text") << 1 << "MBErrorDomain/205 Operation not permitted";
    QTest::newRow("setup") << 211 << "Cannot back up until Setup is finished";
}

void TestSimPhone::finalError() {
    QFETCH(int, code);
    QFETCH(QString, description);
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    QVERIFY(phone.command({{"cmd", "seed_pair"}}));  // no key generation on the host
    QVERIFY(phone.command({{"cmd", "backup"}, {"final_code", code}, {"final_description", description}}));
    QTemporaryDir dir;
    QString out;
    // The exit code is not checked here, only the output.
    runTool(phone, "idevicebackup2", {"backup", "--full", dir.path()}, &out);
    QVERIFY2(out.contains(QString("ErrorCode %1: %2").arg(code).arg(description)), qPrintable(out));
    QVERIFY2(out.contains(QString("Backup Failed (Error Code %1).").arg(code)), qPrintable(out));
}

void TestSimPhone::serviceNotStarted_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("requested");
    QTest::newRow("refused service") << "refuse" << true;
    // Pairing without an escrow bag still succeeds, but then the client never asks for the
    // service, though it prints the same error as when the service is refused.
    QTest::newRow("pair answer without escrow bag") << "no escrow" << false;
}

void TestSimPhone::serviceNotStarted() {
    QFETCH(QString, fault);
    QFETCH(bool, requested);
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    if (fault == "refuse")
        QVERIFY(phone.command({{"cmd", "refuse_service"}, {"service", "com.apple.mobilebackup2"}}));
    else
        QVERIFY(phone.command({{"cmd", "pair_escrow"}, {"on", false}}));
    QString out;
    QCOMPARE(runTool(phone, "idevicepair", {"pair"}, &out), 0);
    // A positive escrow_bag is stored only in the "refuse" row.
    QCOMPARE(phone.control({{"cmd", "pair_record"}}).value("escrow_bag").toInt() > 0, fault == "refuse");
    QTemporaryDir dir;
    runTool(phone, "idevicebackup2", {"backup", "--full", dir.path()}, &out);
    QVERIFY2(out.contains("ERROR: Could not start service com.apple.mobilebackup2."), qPrintable(out));
    bool sawStart = false;
    // Each start request for the backup service that the phone saw carried an escrow bag.
    for (const QJsonObject& r : phone.record("start_service"))
        if (r.value("service").toString() == "com.apple.mobilebackup2") {
            sawStart = true;
            QVERIFY(r.value("escrow_bag").toBool());
        }
    QCOMPARE(sawStart, requested);
}

void TestSimPhone::transferFaults_data() {
    QTest::addColumn<QJsonObject>("fault");
    QTest::addColumn<bool>("restore");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("detached");
    // Each row sets a fault on the phone's next transfer; detached tells whether the phone must be
    // gone afterwards.
    QTest::newRow("remote error block")
        << QJsonObject{{"remote_error", true}} << false
        << "Received an error message from device: Simulated failure" << false;
    QTest::newRow("detached in an upload")
        << QJsonObject{{"detach_in", "upload"}} << false << "Backup Aborted." << true;
    QTest::newRow("no common protocol version")
        << QJsonObject{{"hello_error", 1}} << false << "Could not perform backup protocol version exchange"
        << false;
    QTest::newRow("detached in a download")
        << QJsonObject{{"detach_in", "download"}} << true << "Restore Aborted." << true;
}

void TestSimPhone::transferFaults() {
    QFETCH(QJsonObject, fault);
    QFETCH(bool, restore);
    QFETCH(QString, expected);
    QFETCH(bool, detached);
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    QVERIFY(phone.command({{"cmd", "seed_pair"}}));
    QTemporaryDir dir;
    QString out;
    // Restore rows first make a clean backup, before the fault is set, so there is something to
    // restore.
    if (restore) QCOMPARE(runTool(phone, "idevicebackup2", {"backup", "--full", dir.path()}, &out), 0);
    // The fault object becomes a "backup" command by adding cmd to it.
    fault.insert("cmd", "backup");
    QVERIFY(phone.command(fault));
    if (restore)
        runTool(phone, "idevicebackup2", {"restore", "--system", "--no-reboot", dir.path()}, &out);
    else
        runTool(phone, "idevicebackup2", {"backup", "--full", dir.path()}, &out);
    QVERIFY2(out.contains(expected), qPrintable(out));
    // A detached event is recorded, and idevice_id lists nothing, exactly in the rows that detach.
    QCOMPARE(!phone.record("detached").isEmpty(), detached);
    QString ids;
    QCOMPARE(runTool(phone, "idevice_id", {"-l"}, &ids), 0);
    QCOMPARE(ids.trimmed().isEmpty(), detached);
}

// These faults are driven with SimHost in this process instead of a stock client.
void TestSimPhone::faultsForTheProgramsHost_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("expected");
    QTest::newRow("purge request") << "purge"
                                   << "DLMessagePurgeDiskSpace";
    QTest::newRow("unknown message") << "unknown_message"
                                     << "DLMessageUnknownToTheHost";
    // The expected value "oversized" is set by the test loop itself, not read from a message.
    QTest::newRow("oversized block length") << "oversized"
                                            << "oversized";
}

void TestSimPhone::faultsForTheProgramsHost() {
    QFETCH(QString, fault);
    QFETCH(QString, expected);
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    // Needed before SimHost connects, so that it reaches this phone.
    phone.useInThisProcess();
    QVERIFY(phone.command({{"cmd", "seed_pair"}}));
    QVERIFY(phone.command({{"cmd", "backup"}, {fault, true}}));
    SimHost c;
    QVERIFY(c.start(phone.udid().toUtf8()));
    QString seen;
    // At most 100 messages are read; any other message is answered with status 0 so the phone goes
    // on, and DLMessageProcessMessage ends the loop with seen still empty, which fails the
    // comparison below.
    for (int i = 0; i < 100 && seen.isEmpty(); ++i) {
        const QString n = c.next();
        QVERIFY(!n.isEmpty());
        if (n == expected) {
            seen = n;
        } else if (n == "DLMessageUploadFiles") {
            QList<SimHost::Upload> files;
            uint32_t announced = 0;
            // readUpload is limited to 1u << 20, that is 1048576 bytes; a failure with a nonzero
            // announced length counts as the oversized block.
            if (!c.readUpload(&files, 1u << 20, &announced) && announced)
                seen = "oversized";
            else
                QVERIFY(c.status(0));
        } else if (n == "DLMessageProcessMessage") {
            break;
        } else {
            QVERIFY(c.status(0));
        }
    }
    QCOMPARE(seen, expected);
}

void TestSimPhone::afcOperations() {
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    phone.useInThisProcess();
    QVERIFY(phone.command({{"cmd", "seed_pair"}}));
    SimHost c;
    QVERIFY(c.openAfc(phone.udid().toUtf8()));
    afc_client_t afc = c.afc.get();
    auto info = [&](const char* path) { return SimHost::afcInfo(afc, path); };

    QCOMPARE(afc_make_directory(afc, "/a/b"), AFC_E_SUCCESS);
    QByteArray data(100000, 0);
    // A pattern of i * 7 makes a read from a wrong offset show up as a mismatch.
    for (int i = 0; i < data.size(); ++i) data[i] = char(i * 7);
    uint64_t h = 0;
    QCOMPARE(afc_file_open(afc, "/a/b/f.bin", AFC_FOPEN_WRONLY, &h), AFC_E_SUCCESS);
    uint32_t n = 0;
    QCOMPARE(afc_file_write(afc, h, data.constData(), uint32_t(data.size()), &n), AFC_E_SUCCESS);
    QCOMPARE(int(n), data.size());
    QCOMPARE(afc_file_lock(afc, h, AFC_LOCK_EX), AFC_E_SUCCESS);
    QCOMPARE(afc_file_close(afc, h), AFC_E_SUCCESS);
    // The written file must arrive byte for byte in the phone's AFC folder.
    QCOMPARE(testutil::readFile(phone.afcDir() + "/a/b/f.bin"), data);
    QCOMPARE(info("/a/b/f.bin").value("st_size"), QString("100000"));
    QCOMPARE(info("/a/b/f.bin").value("st_ifmt"), QString("S_IFREG"));
    QCOMPARE(info("/a").value("st_ifmt"), QString("S_IFDIR"));

    char** names = nullptr;
    QCOMPARE(afc_read_directory(afc, "/a/b", &names), AFC_E_SUCCESS);
    QStringList listed;
    for (int i = 0; names && names[i]; ++i) listed << names[i];
    afc_dictionary_free(names);
    // The listing includes "." and ".." before the file.
    QCOMPARE(listed, (QStringList{".", "..", "f.bin"}));

    QCOMPARE(afc_file_open(afc, "/a/b/f.bin", AFC_FOPEN_RDONLY, &h), AFC_E_SUCCESS);
    // Seeking to 10 and reading 20 bytes must give bytes 10 to 29 of the data.
    QCOMPARE(afc_file_seek(afc, h, 10, SEEK_SET), AFC_E_SUCCESS);
    uint64_t pos = 0;
    QCOMPARE(afc_file_tell(afc, h, &pos), AFC_E_SUCCESS);
    QCOMPARE(pos, uint64_t(10));
    char buf[20];
    QCOMPARE(afc_file_read(afc, h, buf, sizeof buf, &n), AFC_E_SUCCESS);
    QCOMPARE(QByteArray(buf, int(n)), data.mid(10, 20));
    QCOMPARE(afc_file_close(afc, h), AFC_E_SUCCESS);

    QCOMPARE(afc_rename_path(afc, "/a/b/f.bin", "/a/g.bin"), AFC_E_SUCCESS);
    QVERIFY(info("/a/b/f.bin").isEmpty());
    // After the rename the old name is gone both to getting info and to opening.
    QCOMPARE(afc_file_open(afc, "/a/b/f.bin", AFC_FOPEN_RDONLY, &h), AFC_E_OBJECT_NOT_FOUND);
    QCOMPARE(afc_file_open(afc, "/a/g.bin", AFC_FOPEN_RW, &h), AFC_E_SUCCESS);
    // Truncating the renamed file to 5 bytes shows in its st_size.
    QCOMPARE(afc_file_truncate(afc, h, 5), AFC_E_SUCCESS);
    QCOMPARE(afc_file_close(afc, h), AFC_E_SUCCESS);
    QCOMPARE(info("/a/g.bin").value("st_size"), QString("5"));
    // A plain remove of a folder with contents is refused; removing with its contents below
    // succeeds.
    QCOMPARE(afc_remove_path(afc, "/a"), AFC_E_DIR_NOT_EMPTY);
    // Paths stay inside the phone's folder.
    QCOMPARE(afc_file_open(afc, "/../../escape.bin", AFC_FOPEN_WRONLY, &h), AFC_E_PERM_DENIED);
    // Nothing may have been created outside the phone's folder.
    QVERIFY(!QFile::exists(phone.stateDir() + "/../escape.bin"));
    QCOMPARE(afc_remove_path_and_contents(afc, "/a"), AFC_E_SUCCESS);
    QVERIFY(!QFile::exists(phone.afcDir() + "/a"));

    // The record holds the operations with their sizes.
    bool wrote = false;
    // The record must hold the 100000-byte file_write done above.
    for (const QJsonObject& r : phone.record("afc"))
        if (r.value("op").toString() == "file_write" && r.value("size").toInt() == 100000) wrote = true;
    QVERIFY(wrote);
}

QTEST_GUILESS_MAIN(TestSimPhone)
#include "tst_simphone.moc"
