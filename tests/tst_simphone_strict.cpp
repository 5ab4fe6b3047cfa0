// The simulated iPhone refuses what a real phone refuses: restores that do not check out,
// sessions and services without the paired certificates, values without a session, ports
// nobody asked for, a backup without the escrow bag or the password it is to be encrypted
// with; and it backs up incrementally as a phone does. The stock clients and raw requests
// on the library's own calls show it.
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <libimobiledevice/lockdown.h>
#include <usbmuxd.h>

#include "simphone/simhost.h"
#include "simphone/simphone.h"
#include "testutil.h"

// Each private slot is one test with its own SimPhone. Slots ending in _data supply rows, and
// their partners run once per row.
class TestSimPhoneStrict : public QObject {
    Q_OBJECT

private slots:
    void restoreChecksWhatItReceives_data();
    void restoreChecksWhatItReceives();
    void sessionsAndServicesRunOverTls();
    void foreignCertificatesFailTheHandshake();
    void newDeviceIdAtEveryAttach();
    void lockdownWithoutSession();
    void readOnlyValuesInASession();
    void servicePortsTakeOneConnection();
    void backupNeedsTheEscrowBagWithAPasscode();
    void lockedPhoneRefusesPairing();
    void willEncryptAndPasswordGoTogether();
    void incrementalBackup();
    void freeSpaceAnswerIsHeeded();
    void descriptionFiles_data();
    void descriptionFiles();
};

// Hex SHA-1 of a whole file's contents, in the same form as the phone's sha1 field.
static QString sha1Of(const QString& path) {
    return QString::fromLatin1(
        QCryptographicHash::hash(testutil::readFile(path), QCryptographicHash::Sha1).toHex());
}

// Runs the fixture script on a backup folder with the given change and password, waiting at most
// 300000 ms (5 minutes). A timeout or nonzero exit yields an empty object; otherwise it returns
// the JSON the script printed, whose domain and path name the changed file.
static QJsonObject tamper(const QString& folder, const QString& op, const QString& password) {
    QProcess p;
    p.start(TLX_PYTHON, {TLX_TESTS_DIR "/fixtures/tamper_backup.py", "--folder", folder, "--op", op,
                         "--password", password});
    if (!p.waitForFinished(300000) || p.exitCode() != 0) return QJsonObject();
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

// Each row pairs a password, empty for a plain backup, with one change made to the host's copy
// between the backup and the restore.
void TestSimPhoneStrict::restoreChecksWhatItReceives_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("op");  // "" leaves the backup as it is
    QTest::newRow("plain, unchanged") << ""
                                      << "";
    QTest::newRow("plain, another file id") << ""
                                            << "file_id";
    QTest::newRow("plain, a stored file cut short") << ""
                                                    << "cut";
    QTest::newRow("plain, no Manifest.plist") << ""
                                              << "manifest";
    QTest::newRow("encrypted, unchanged") << "pass word"
                                          << "";
    QTest::newRow("encrypted, another protection class") << "pass word"
                                                         << "pclass";
    QTest::newRow("encrypted, a stored file cut short") << "pass word"
                                                        << "cut";
}

void TestSimPhoneStrict::restoreChecksWhatItReceives() {
    QFETCH(QString, password);
    QFETCH(QString, op);
    SimPhone phone;
    QVERIFY2(phone.startTrusted(), qPrintable(phone.errorString()));
    // The same password that is set on the phone here is passed to the restore as --password.
    if (!password.isEmpty()) QVERIFY(phone.command({{"cmd", "backup"}, {"password", password}}));
    QTemporaryDir dir;
    QString out;
    // A full backup runs first, so the restore has a folder to read.
    QCOMPARE(runTool(phone, "idevicebackup2", {"backup", "--full", dir.path()}, &out), 0);
    QVERIFY2(out.contains("Backup Successful."), qPrintable(out));
    QJsonObject row;
    if (op == "manifest") {
        // The phone asks only for the file list, so it has no Manifest.plist to read.
        QVERIFY(phone.command({{"cmd", "backup"}, {"restore_requests", QJsonArray{"{udid}/Manifest.db"}}}));
    } else if (!op.isEmpty()) {
        row = tamper(dir.path() + "/" + phone.udid(), op, password);
        QVERIFY(!row.isEmpty());
    }
    // The record is cleared so that the restore's events stand alone.
    QVERIFY(phone.clearRecord());
    QStringList args{"restore", "--system", "--no-reboot"};
    if (!password.isEmpty()) args << "--password" << password;
    // args << dir.path() appends the folder as the last argument and passes the list on.
    const int rc = runTool(phone, "idevicebackup2", args << dir.path(), &out);
    const QJsonObject restored = phone.control({{"cmd", "restored_files"}}).value("files").toObject();
    // An unchanged backup must succeed and produce one restored entry per content file.
    if (op.isEmpty()) {
        QCOMPARE(rc, 0);
        QVERIFY2(out.contains("Restore Successful."), qPrintable(out));
        QCOMPARE(restored.size(), phone.control({{"cmd", "content_files"}}).value("files").toArray().size());
        return;
    }
    // Any change must be refused as a whole: a nonzero exit, ErrorCode 2 with the changed file's
    // domain/path in the output (the manifest row changes no file), nothing restored, no restoring
    // file left in the state folder, and exactly one restore_refused event.
    QVERIFY(rc != 0);
    QVERIFY2(out.contains("ErrorCode 2:"), qPrintable(out));
    if (op != "manifest")
        QVERIFY2(out.contains(row.value("domain").toString() + "/" + row.value("path").toString()),
                 qPrintable(out));
    QVERIFY(restored.isEmpty());
    QVERIFY(!QFile::exists(phone.stateDir() + "/restoring"));
    QCOMPARE(phone.events("restore_refused").size(), 1);
}

void TestSimPhoneStrict::sessionsAndServicesRunOverTls() {
    SimPhone phone;
    QVERIFY2(phone.startTrusted(true), qPrintable(phone.errorString()));
    // A raw StartSession: the phone asks for TLS.
    SimHost h;
    QVERIFY(h.openPlain(phone.udid().toUtf8()));
    // The session is started with the host id from the phone's own pair record.
    const QString hostId = phone.control({{"cmd", "pair_record"}}).value("host_id").toString();
    char* session = nullptr;
    int ssl = 0;
    QCOMPARE(lockdownd_start_session(h.lockdown.get(), hostId.toUtf8().constData(), &session, &ssl),
             LOCKDOWN_E_SUCCESS);
    // The session id is copied before the library's string is freed, then used again to stop the
    // session.
    const QByteArray sessionId(session);
    free(session);
    QCOMPARE(ssl, 1);
    // Inside it a value of a named domain reads, and a service started from it is TLS too.
    plist_t v = nullptr;
    QCOMPARE(lockdownd_get_value(h.lockdown.get(), "com.apple.mobile.backup", "WillEncrypt", &v),
             LOCKDOWN_E_SUCCESS);
    plist_free(v);
    QCOMPARE(lockdownd_stop_session(h.lockdown.get(), sessionId.constData()), LOCKDOWN_E_SUCCESS);
    // After the session the connection goes on in plain.
    QCOMPARE(lockdownd_get_value(h.lockdown.get(), nullptr, "ProductVersion", &v), LOCKDOWN_E_SUCCESS);
    QVERIFY(!phone.record("tls_ended").isEmpty());
    plist_free(v);
    h.close();
    QString out;
    // For the stock installer client, both lockdown and the installation_proxy service must show
    // up in the tls record, with no tls_failed entry.
    QCOMPARE(runTool(phone, "ideviceinstaller", {"-l"}, &out), 0);
    QStringList tls;
    for (const QJsonObject& r : phone.record("tls")) tls << r.value("on").toString();
    QVERIFY2(tls.contains("lockdown") && tls.contains("com.apple.mobile.installation_proxy"),
             qPrintable(tls.join(',')));
    QVERIFY(phone.record("tls_failed").isEmpty());
}

void TestSimPhoneStrict::foreignCertificatesFailTheHandshake() {
    SimPhone phone;
    // start(), not startTrusted(): the pairing comes only from the seed_pair commands below.
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    // usbmuxd holds a record whose certificates are not those the phone paired with.
    QVERIFY(phone.command({{"cmd", "seed_pair"}, {"foreign", true}}));
    QString out;
    // The client fails, and the phone records a failed handshake.
    QVERIFY(runTool(phone, "ideviceinfo", {"-q", "com.apple.mobile.backup"}, &out) != 0);
    QVERIFY(!phone.record("tls_failed").isEmpty());
    // With TLS switched off the same record reads the values: the certificates made the difference.
    QVERIFY(phone.command({{"cmd", "tls"}, {"on", false}}));
    QCOMPARE(runTool(phone, "ideviceinfo", {"-q", "com.apple.mobile.backup"}, &out), 0);
    QVERIFY2(out.contains("WillEncrypt: false"), qPrintable(out));
    // A record whose certificates sign and verify passes with TLS on.
    QVERIFY(phone.command({{"cmd", "tls"}, {"on", true}}));
    QVERIFY(phone.command({{"cmd", "seed_pair"}}));
    QCOMPARE(runTool(phone, "ideviceinfo", {"-q", "com.apple.mobile.backup"}, &out), 0);
}

void TestSimPhoneStrict::newDeviceIdAtEveryAttach() {
    SimPhone phone;
    QVERIFY2(phone.startTrusted(true), qPrintable(phone.errorString()));
    const QByteArray udid = phone.udid().toUtf8();
    // usbmuxd_get_device_by_udid returns 1 when it finds the device, filling in the handle of the
    // current attach.
    usbmuxd_device_info_t before{};
    QCOMPARE(usbmuxd_get_device_by_udid(udid.constData(), &before), 1);
    // kept is an idevice made under the first attach and held across the detach and the attach.
    idevice_t kept = nullptr;
    QCOMPARE(idevice_new_with_options(&kept, udid.constData(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    QVERIFY(phone.command({{"cmd", "detach"}}));
    QVERIFY(phone.command({{"cmd", "attach"}}));
    usbmuxd_device_info_t after{};
    QCOMPARE(usbmuxd_get_device_by_udid(udid.constData(), &after), 1);
    QVERIFY(after.handle != before.handle);
    // The handle of the first attach names no device now.
    idevice_connection_t conn = nullptr;
    // The same port is tried through each handle: the old idevice and the old handle both fail,
    // while the new handle connects and its socket is then closed.
    QVERIFY(idevice_connect(kept, 62078, &conn) != IDEVICE_E_SUCCESS);
    idevice_free(kept);
    QVERIFY(usbmuxd_connect(before.handle, 62078) < 0);
    const int sock = usbmuxd_connect(after.handle, 62078);
    QVERIFY(sock >= 0);
    usbmuxd_disconnect(sock);
}

void TestSimPhoneStrict::lockdownWithoutSession() {
    SimPhone phone;
    QVERIFY2(phone.startTrusted(true), qPrintable(phone.errorString()));
    // openPlain gives a lockdown connection with no session, as the SetValue record below
    // confirms.
    SimHost h;
    QVERIFY(h.openPlain(phone.udid().toUtf8()));
    plist_t v = nullptr;
    // Outside a session only some global keys can be read. The backup domain, whole or by key, and
    // SerialNumber are refused.
    QCOMPARE(lockdownd_get_value(h.lockdown.get(), nullptr, "ProductVersion", &v), LOCKDOWN_E_SUCCESS);
    plist_free(v);
    v = nullptr;
    QCOMPARE(lockdownd_get_value(h.lockdown.get(), "com.apple.mobile.backup", nullptr, &v),
             LOCKDOWN_E_GET_PROHIBITED);
    QCOMPARE(lockdownd_get_value(h.lockdown.get(), "com.apple.mobile.backup", "WillEncrypt", &v),
             LOCKDOWN_E_GET_PROHIBITED);
    QCOMPARE(lockdownd_get_value(h.lockdown.get(), nullptr, "SerialNumber", &v), LOCKDOWN_E_GET_PROHIBITED);
    // The whole global domain: only the public values.
    QCOMPARE(lockdownd_get_value(h.lockdown.get(), nullptr, nullptr, &v), LOCKDOWN_E_SUCCESS);
    QVERIFY(plist_dict_get_item(v, "UniqueDeviceID"));
    QVERIFY(!plist_dict_get_item(v, "SerialNumber"));
    QVERIFY(!plist_dict_get_item(v, "PasswordProtected"));
    plist_free(v);
    // Setting and removing values are refused as well without a session.
    QCOMPARE(lockdownd_set_value(h.lockdown.get(), nullptr, "DeviceName", plist_new_string("x")),
             LOCKDOWN_E_SET_PROHIBITED);
    QCOMPARE(lockdownd_remove_value(h.lockdown.get(), "com.apple.mobile.backup", "WillEncrypt"),
             LOCKDOWN_E_REMOVE_PROHIBITED);
    // The record tells the connection and that no session was active.
    const QList<QJsonObject> sets = phone.lockdownRequests("SetValue");
    QCOMPARE(sets.size(), 1);
    QCOMPARE(sets[0].value("session").toBool(true), false);
    QVERIFY(sets[0].value("connection").toInt() > 0);
    // The refused SetValue left DeviceName unchanged.
    QCOMPARE(phone.control({{"cmd", "get_value"}, {"domain", ""}, {"key", "DeviceName"}})
                 .value("value")
                 .toString(),
             QString("Test iPhone"));
}

void TestSimPhoneStrict::readOnlyValuesInASession() {
    SimPhone phone;
    QVERIFY2(phone.startTrusted(true), qPrintable(phone.errorString()));
    SimHost h;
    // openLockdown, unlike openPlain, works inside a session, as the test's last check shows.
    QVERIFY(h.openLockdown(phone.udid().toUtf8()));
    // Read-only keys answer LOCKDOWN_E_IMMUTABLE_VALUE while DeviceName can be written, and the
    // phone's own values confirm which change took effect.
    QCOMPARE(lockdownd_set_value(h.lockdown.get(), nullptr, "ProductVersion", plist_new_string("99.0")),
             LOCKDOWN_E_IMMUTABLE_VALUE);
    QCOMPARE(lockdownd_set_value(h.lockdown.get(), nullptr, "UniqueDeviceID", plist_new_string("x")),
             LOCKDOWN_E_IMMUTABLE_VALUE);
    QCOMPARE(lockdownd_remove_value(h.lockdown.get(), nullptr, "SerialNumber"), LOCKDOWN_E_REMOVE_PROHIBITED);
    QCOMPARE(lockdownd_set_value(h.lockdown.get(), nullptr, "DeviceName", plist_new_string("Renamed")),
             LOCKDOWN_E_SUCCESS);
    QCOMPARE(phone.control({{"cmd", "get_value"}, {"domain", ""}, {"key", "ProductVersion"}})
                 .value("value")
                 .toString(),
             QString("12.4.1"));
    QCOMPARE(phone.control({{"cmd", "get_value"}, {"domain", ""}, {"key", "DeviceName"}})
                 .value("value")
                 .toString(),
             QString("Renamed"));
    // A key of the wrong type is refused as an invalid request and the phone goes on.
    plist_t req = plist_new_dict();
    plist_dict_set_item(req, "Request", plist_new_string("GetValue"));
    plist_dict_set_item(req, "Key", plist_new_uint(5));
    QCOMPARE(lockdownd_send(h.lockdown.get(), req), LOCKDOWN_E_SUCCESS);
    plist_free(req);
    plist_t answer = nullptr;
    QCOMPARE(lockdownd_receive(h.lockdown.get(), &answer), LOCKDOWN_E_SUCCESS);
    char* error = nullptr;
    plist_get_string_val(plist_dict_get_item(answer, "Error"), &error);
    QCOMPARE(QString(error), QString("InvalidRequest"));
    free(error);
    plist_free(answer);
    // The connection still answers after the refused request.
    plist_t v = nullptr;
    QCOMPARE(lockdownd_get_value(h.lockdown.get(), nullptr, "DeviceName", &v), LOCKDOWN_E_SUCCESS);
    plist_free(v);
    QVERIFY(phone.lockdownRequests("SetValue").last().value("session").toBool());
}

void TestSimPhoneStrict::servicePortsTakeOneConnection() {
    SimPhone phone;
    QVERIFY2(phone.startTrusted(true), qPrintable(phone.errorString()));
    usbmuxd_device_info_t dev{};
    QCOMPARE(usbmuxd_get_device_by_udid(phone.udid().toUtf8().constData(), &dev), 1);
    SimHost h;
    QVERIFY(h.openLockdown(phone.udid().toUtf8()));
    QCOMPARE(lockdownd_start_service(h.lockdown.get(), "com.apple.afc", handleOut(h.service)),
             LOCKDOWN_E_SUCCESS);
    const uint16_t port = h.service->port;
    // A port no StartService handed out is refused, as usbmuxd refuses a closed port.
    QVERIFY(usbmuxd_connect(dev.handle, uint16_t(port + 7)) < 0);
    // The first connect to the handed-out port succeeds, and a second one to the same port is
    // refused.
    const int first = usbmuxd_connect(dev.handle, port);
    QVERIFY(first >= 0);
    QVERIFY(usbmuxd_connect(dev.handle, port) < 0);
    usbmuxd_disconnect(first);
    QCOMPARE(phone.record("refused_connect").size(), 2);
    // A second StartService hands out a fresh port.
    lockdownd_service_descriptor_t again = nullptr;
    QCOMPARE(lockdownd_start_service(h.lockdown.get(), "com.apple.afc", &again), LOCKDOWN_E_SUCCESS);
    QVERIFY(again->port != port);
    lockdownd_service_descriptor_free(again);
}

void TestSimPhoneStrict::backupNeedsTheEscrowBagWithAPasscode() {
    SimPhone phone;
    QVERIFY2(phone.startTrusted(true), qPrintable(phone.errorString()));
    // With a passcode on, only a service start that sends the escrow bag is let through.
    QVERIFY(phone.command({{"cmd", "passcode"}, {"on", true}}));
    SimHost h;
    QVERIFY(h.openLockdown(phone.udid().toUtf8()));
    QCOMPARE(lockdownd_start_service(h.lockdown.get(), "com.apple.mobilebackup2", handleOut(h.service)),
             LOCKDOWN_E_ESCROW_LOCKED);
    QCOMPARE(lockdownd_start_service_with_escrow_bag(h.lockdown.get(), "com.apple.mobilebackup2",
                                                     handleOut(h.service)),
             LOCKDOWN_E_SUCCESS);
    // The connection is closed before the stock client runs and opened again for the last check.
    h.close();
    // The stock client sends the bag and backs up.
    QTemporaryDir dir;
    QString out;
    QCOMPARE(runTool(phone, "idevicebackup2", {"backup", "--full", dir.path()}, &out), 0);
    QVERIFY2(out.contains("Backup Successful."), qPrintable(out));
    // Without a passcode no bag is needed.
    QVERIFY(phone.command({{"cmd", "passcode"}, {"on", false}}));
    QVERIFY(h.openLockdown(phone.udid().toUtf8()));
    QCOMPARE(lockdownd_start_service(h.lockdown.get(), "com.apple.mobilebackup2", handleOut(h.service)),
             LOCKDOWN_E_SUCCESS);
}

void TestSimPhoneStrict::lockedPhoneRefusesPairing() {
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    // Locked trust mode makes pairing fail with text about a passcode and leaves no pair record.
    // Accepted mode lets the same command pair.
    QVERIFY(phone.command({{"cmd", "trust"}, {"mode", "locked"}}));
    QString out;
    QVERIFY(runTool(phone, "idevicepair", {"pair"}, &out) != 0);
    QVERIFY2(out.contains("passcode is set"), qPrintable(out));
    QVERIFY(!phone.control({{"cmd", "pair_record"}}).value("exists").toBool());
    QVERIFY(phone.command({{"cmd", "trust"}, {"mode", "accepted"}}));
    QCOMPARE(runTool(phone, "idevicepair", {"pair"}, &out), 0);
}

void TestSimPhoneStrict::willEncryptAndPasswordGoTogether() {
    SimPhone phone;
    QVERIFY2(phone.startTrusted(), qPrintable(phone.errorString()));
    // Setting a backup password makes WillEncrypt read true.
    QVERIFY(phone.command({{"cmd", "backup"}, {"password", "secret"}}));
    QString out;
    QCOMPARE(runTool(phone, "ideviceinfo", {"-q", "com.apple.mobile.backup", "-k", "WillEncrypt"}, &out), 0);
    QCOMPARE(out.trimmed(), QString("true"));
    // WillEncrypt without a password: the phone will not back up.
    QVERIFY(phone.command({{"cmd", "backup"}, {"password", ""}}));
    // Clearing the password and then forcing WillEncrypt true puts the two out of step. The backup
    // then fails with ErrorCode 1 naming the password, before any file is uploaded.
    QVERIFY(phone.command({{"cmd", "set_value"},
                           {"domain", "com.apple.mobile.backup"},
                           {"key", "WillEncrypt"},
                           {"value", true}}));
    QTemporaryDir dir;
    QVERIFY(runTool(phone, "idevicebackup2", {"backup", "--full", dir.path()}, &out) != 0);
    QVERIFY2(out.contains("ErrorCode 1:") && out.contains("password"), qPrintable(out));
    QVERIFY(phone.events("upload_file").isEmpty());
}

void TestSimPhoneStrict::incrementalBackup() {
    SimPhone phone;
    QVERIFY2(phone.startTrusted(), qPrintable(phone.errorString()));
    QTemporaryDir dir;
    QString out;
    QCOMPARE(runTool(phone, "idevicebackup2", {"backup", "--full", dir.path()}, &out), 0);
    // all counts every upload of the full backup, for comparison with the incremental one.
    const int all = phone.events("upload_file").size();
    const QString root = dir.path() + "/" + phone.udid();
    const QJsonArray before = phone.control({{"cmd", "content_files"}}).value("files").toArray();
    // One file changes, one goes, one comes; the host loses one unchanged file of its copy.
    QVERIFY(phone.command(
        {{"cmd", "content_edit"},
         {"changes", QJsonArray{QJsonObject{{"domain", "AppDomain-net.whatsapp.WhatsApp"},
                                            {"path", "Library/Preferences/net.whatsapp.WhatsApp.plist"},
                                            {"text", "changed"}},
                                QJsonObject{{"domain", "HomeDomain"},
                                            {"path", "Library/Preferences/com.apple.springboard.plist"},
                                            {"text", QJsonValue()}},
                                QJsonObject{{"domain", "AppDomain-net.whatsapp.WhatsApp"},
                                            {"path", "Documents/new.txt"},
                                            {"text", "new file"}}}}}));
    QString lostId, goneId;
    // lostId is the file the host loses. goneId ends up as the last HomeDomain entry in the list,
    // whose copy must be gone after the backup.
    for (const QJsonValue& v : before) {
        const QJsonObject f = v.toObject();
        if (f.value("path").toString() == "Documents/ChatStorage.sqlite")
            lostId = f.value("file_id").toString();
        if (f.value("domain").toString() == "HomeDomain") goneId = f.value("file_id").toString();
    }
    QVERIFY(!lostId.isEmpty() && !goneId.isEmpty());
    // Host copies live at root/<first two characters of the id>/<id>, so an id starting with ab
    // sits in root/ab.
    QVERIFY(QFile::remove(root + "/" + lostId.left(2) + "/" + lostId));
    QVERIFY(phone.clearRecord());
    // Without --full, the client backs up incrementally against the earlier backup in the folder.
    QCOMPARE(runTool(phone, "idevicebackup2", {"backup", dir.path()}, &out), 0);
    QVERIFY2(out.contains("Incremental backup mode."), qPrintable(out));
    QVERIFY2(out.contains("Backup Successful."), qPrintable(out));
    QCOMPARE(phone.events("backup_mode").value(0).value("incremental").toBool(), true);
    QStringList data;
    // Uploads whose phone name lies under /var/mobile/Library/Backup/ are the description files;
    // all the others are content.
    for (const QJsonObject& u : phone.events("upload_file"))
        if (!u.value("phone_name").toString().startsWith("/var/mobile/Library/Backup/"))
            data << u.value("name").toString();
    QCOMPARE(data.size(), 3);  // the changed, the new and the one the host lost
    QVERIFY(data.size() < all);
    // Counts the status answers to DLMessageUploadFiles.
    int batches = 0;
    for (const QJsonObject& s : phone.events("status"))
        if (s.value("asked").toString() == "DLMessageUploadFiles") ++batches;
    QVERIFY(batches >= 3);  // two batches of files, then the description files
    // The host's copy is the phone's content now, and the removed file is gone.
    const QJsonArray files = phone.control({{"cmd", "content_files"}}).value("files").toArray();
    for (const QJsonValue& v : files) {
        const QString id = v.toObject().value("file_id").toString();
        QCOMPARE(sha1Of(root + "/" + id.left(2) + "/" + id), v.toObject().value("sha1").toString());
    }
    // The removed HomeDomain file's copy is deleted, and no Snapshot folder is left.
    QVERIFY(!QFile::exists(root + "/" + goneId.left(2) + "/" + goneId));
    QVERIFY(!QFile::exists(root + "/Snapshot"));
    // It restores, and a forced backup is a full one again.
    QCOMPARE(runTool(phone, "idevicebackup2", {"restore", "--system", "--no-reboot", dir.path()}, &out), 0);
    QVERIFY2(out.contains("Restore Successful."), qPrintable(out));
    QCOMPARE(phone.control({{"cmd", "restored_files"}}).value("files").toObject().size(), files.size());
    QVERIFY(phone.clearRecord());
    QCOMPARE(runTool(phone, "idevicebackup2", {"backup", "--full", dir.path()}, &out), 0);
    // With --full the phone reports a non-incremental mode and the request carries ForceFullBackup
    // true. toBool(true) makes a missing mode field fail the check.
    QCOMPARE(phone.events("backup_mode").value(0).value("incremental").toBool(true), false);
    QCOMPARE(phone.events("request").value(0).value("options").toObject().value("ForceFullBackup").toBool(),
             true);
}

void TestSimPhoneStrict::freeSpaceAnswerIsHeeded() {
    SimPhone phone;
    QVERIFY2(phone.startTrusted(true), qPrintable(phone.errorString()));
    SimHost host;
    QVERIFY(host.start(phone.udid().toUtf8()));
    plist_t final = nullptr;
    // The loop reads at most 10 messages and ends as soon as final is set.
    for (int i = 0; i < 10 && !final; ++i) {
        plist_t msg = nullptr;
        const QString n = host.next(&msg);
        QVERIFY(!n.isEmpty());
        // final keeps a copy of the message's second item, the dictionary holding ErrorCode.
        if (n == "DLMessageProcessMessage") {
            final = plist_copy(plist_array_get_item(msg, 1));
        } else if (n == "DLMessageGetFreeDiskSpace") {
            // The free-space request is answered with 1000 as the status response's content
            // instead of a plain status.
            plist_t little = plist_new_uint(1000);
            QCOMPARE(mobilebackup2_send_status_response(host.client.get(), 0, nullptr, little),
                     MOBILEBACKUP2_E_SUCCESS);
            plist_free(little);
        } else {
            QVERIFY(host.status(0));
        }
        // msg is freed in every round, after final has copied what it needs.
        plist_free(msg);
    }
    QVERIFY(final);
    uint64_t code = 0;
    // code stays 0 if ErrorCode is missing, which fails the comparison with 105, the code the
    // phone must end with after this answer. No file may have been uploaded.
    plist_get_uint_val(plist_dict_get_item(final, "ErrorCode"), &code);
    plist_free(final);
    QCOMPARE(code, uint64_t(105));
    QVERIFY(phone.events("upload_file").isEmpty());
}

void TestSimPhoneStrict::descriptionFiles_data() {
    // describe is the backup setting, and names lists the description files in the order the phone
    // must upload them. The names are built from defaultUdid, which the comparison below needs to
    // equal phone.udid().
    QTest::addColumn<QString>("describe");
    QTest::addColumn<QStringList>("names");
    const QString u = SimPhone::defaultUdid();
    QTest::newRow("snapshot") << "snapshot"
                              << QStringList{u + "/Snapshot/Manifest.db", u + "/Snapshot/Manifest.plist",
                                             u + "/Snapshot/Status.plist"};
    QTest::newRow("direct") << "direct"
                            << QStringList{u + "/Manifest.db", u + "/Manifest.plist", u + "/Status.plist"};
    // The temporary row uploads Status.plist.tmp, which must not remain in the host's folder
    // afterwards.
    QTest::newRow("temporary") << "temporary"
                               << QStringList{u + "/Manifest.db", u + "/Manifest.plist",
                                              u + "/Status.plist.tmp"};
}

void TestSimPhoneStrict::descriptionFiles() {
    QFETCH(QString, describe);
    QFETCH(QStringList, names);
    SimPhone phone;
    QVERIFY2(phone.startTrusted(), qPrintable(phone.errorString()));
    QVERIFY(phone.command({{"cmd", "backup"}, {"describe", describe}}));
    QTemporaryDir dir;
    QString out;
    QCOMPARE(runTool(phone, "idevicebackup2", {"backup", "--full", dir.path()}, &out), 0);
    QVERIFY2(out.contains("Backup Successful."), qPrintable(out));
    QStringList uploaded;
    // Only description uploads are collected, picked out by their phone path prefix.
    for (const QJsonObject& u : phone.events("upload_file"))
        if (u.value("phone_name").toString().startsWith("/var/mobile/Library/Backup/"))
            uploaded << u.value("name").toString();
    QCOMPARE(uploaded, names);
    const QString root = dir.path() + "/" + phone.udid();
    // Whichever route the row takes, the folder must end with all three files, no Snapshot folder
    // and no .tmp file, and must still restore.
    for (const char* n : {"Manifest.db", "Manifest.plist", "Status.plist"})
        QVERIFY2(QFile::exists(root + "/" + n), n);
    QVERIFY(!QFile::exists(root + "/Snapshot"));
    QVERIFY(!QFile::exists(root + "/Status.plist.tmp"));
    QCOMPARE(runTool(phone, "idevicebackup2", {"restore", "--system", "--no-reboot", dir.path()}, &out), 0);
    QVERIFY2(out.contains("Restore Successful."), qPrintable(out));
}

QTEST_GUILESS_MAIN(TestSimPhoneStrict)
#include "tst_simphone_strict.moc"
