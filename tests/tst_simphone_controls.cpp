// The controls of the simulated iPhone that the device tests steer it with: each one is
// checked with the stock client or with a minimal host on libimobiledevice's own calls.
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <libimobiledevice/afc.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>

#include "simphone/simhost.h"
#include "simphone/simphone.h"
#include "testutil.h"

// Qt Test runs each private slot below as one test. A slot ending in _data only fills a table, and
// its partner runs once per row, reading the columns with QFETCH. Every test builds its own
// SimPhone, so no phone state, record or file carries over from one test to the next.
class TestSimPhoneControls : public QObject {
    Q_OBJECT

private slots:
    void remoteError_data();
    void remoteError();
    void movesBeforeTheFinalMessage();
    void scriptedMessagesAndAnswers();
    void cancelledUploadIsRecordedAsClosed();
    void finalMessageFaults_data();
    void finalMessageFaults();
    void restoreRecordsBlocksAndFirstRequests();
    void uploadNamesOfApps();
    void afcFaultAndInformation();
    void afcAnswersTheLibraryMisreads_data();
    void afcAnswersTheLibraryMisreads();
    void secondPhone();
    void oldPhoneBacksUpWithMbdb();
    void keptAliveWhenStartedByHand();
};

// Lower-case hex of the SHA-1 of the bytes, the same form as the sha1 field of the phone's
// content_files answer, so the two compare as plain strings.
static QString sha1Of(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

// mode goes to the phone as its remote_error setting. reported says whether the client's output
// carries the error text, and hasData says whether the file the error cut off had received bytes
// first.
void TestSimPhoneControls::remoteError_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("reported");
    QTest::addColumn<bool>("hasData");
    // Before any data the stock host reports the text; after data it is the file's end mark.
    QTest::newRow("first") << "first" << true << false;
    QTest::newRow("after data") << "after_data" << false << true;
}

void TestSimPhoneControls::remoteError() {
    QFETCH(QString, mode);
    QFETCH(bool, reported);
    QFETCH(bool, hasData);
    SimPhone phone;
    QVERIFY2(phone.startTrusted(), qPrintable(phone.errorString()));
    QVERIFY(phone.command({{"cmd", "backup"}, {"remote_error", mode}}));
    QTemporaryDir dir;
    QString out;
    // The exit code is 0 in both rows: the error does not stop the backup, as the success line
    // checked next confirms.
    QCOMPARE(runTool(phone, "idevicebackup2", {"backup", "--full", dir.path()}, &out), 0);
    QCOMPARE(out.contains("Received an error message from device: Simulated failure"), reported);
    QVERIFY2(out.contains("Backup Successful."), qPrintable(out));
    const QList<QJsonObject> ups = phone.events("upload_file");
    QVERIFY(!ups.isEmpty());
    QVERIFY(ups.first().contains("remote_error"));
    QCOMPARE(ups.first().value("size").toInt() > 0, hasData);
    // The file the error ended holds what came before it.
    const QString name = ups.first().value("name").toString();
    // The host file is looked up under the name the phone gave in its upload event. With no data
    // before the error it is either empty or absent, and QFileInfo reports size 0 for both.
    QCOMPARE(QFileInfo(dir.path() + "/" + name).size() > 0, hasData);
}

void TestSimPhoneControls::movesBeforeTheFinalMessage() {
    SimPhone phone;
    QVERIFY2(phone.startTrusted(), qPrintable(phone.errorString()));
    // moves holds [from, to] pairs, and {udid} in each name stands for the phone's udid, as the
    // file checks under root show.
    QVERIFY(
        phone.command({{"cmd", "backup"},
                       {"moves", QJsonArray{QJsonArray{"{udid}/Manifest.plist", "{udid}/Moved.plist"}}}}));
    QTemporaryDir dir;
    QString out;
    QCOMPARE(runTool(phone, "idevicebackup2", {"backup", "--full", dir.path()}, &out), 0);
    const QString root = dir.path() + "/" + phone.udid();
    QVERIFY(QFile::exists(root + "/Moved.plist"));
    QVERIFY(!QFile::exists(root + "/Manifest.plist"));
    // The move came as one message just before the final one.
    const QList<QJsonObject> rec = phone.record("mobilebackup2");
    // Both indices keep the last match. The check below therefore needs the last
    // DLMessageMoveItems sent to come before the last final event, and needs at least one of each,
    // since -1 fails it.
    int final = -1, move = -1;
    for (int i = 0; i < rec.size(); ++i) {
        if (rec[i].value("event") == "final") final = i;
        if (rec[i].value("event") == "sent" && rec[i].value("message") == "DLMessageMoveItems") move = i;
    }
    QVERIFY(move >= 0 && final > move);
}

void TestSimPhoneControls::scriptedMessagesAndAnswers() {
    SimPhone phone;
    QVERIFY2(phone.startTrusted(true), qPrintable(phone.errorString()));
    // Each array is a message name followed by its arguments, sent with only {udid} filled in,
    // even for names outside the backup or a message the host cannot know. The object entry makes
    // the phone send DLMessageUploadFiles with [phone path, name, data] triples, here five bytes
    // under {udid}/up.bin.
    const QJsonArray script{
        QJsonArray{"DLMessageCreateDirectory", "../x"},
        QJsonArray{"DLMessageRemoveItems", QJsonArray{"/etc/passwd", ""}, QJsonObject{}, 0.5},
        QJsonArray{"DLMessageNobodyKnows", 1, "{udid}/a"},
        QJsonObject{{"upload", QJsonArray{QJsonArray{"/var/x", "{udid}/up.bin", "hello"}}}},
        QJsonArray{"DLMessageProcessMessage", QJsonObject{{"ErrorCode", 0}}},
    };
    QVERIFY(phone.command({{"cmd", "backup"}, {"script", script}}));
    SimHost host;
    const QByteArray udid = phone.udid().toUtf8();
    // SimHost steps through the backup protocol with libimobiledevice's own calls, so each message
    // can be seen and answered one at a time.
    QVERIFY(host.start(udid));
    QStringList names;
    QList<SimHost::Upload> files;
    // The loop runs at most 10 rounds, so a phone that never stops cannot hang the test. An empty
    // name means nothing more came, and the final DLMessageProcessMessage is left unanswered.
    for (int i = 0; i < 10; ++i) {
        const QString n = host.next();
        if (n.isEmpty()) break;
        names << n;
        if (n == "DLMessageProcessMessage") break;
        // The upload's files are read out before the answer, so the next message starts where
        // host.next expects it.
        if (n == "DLMessageUploadFiles") QVERIFY(host.readUpload(&files));
        // Each answer carries its own code, -(i + 1): -1 for the first message, then -2 and -3,
        // then -4 for the upload in round 3. The record can then show which answer went with which
        // message.
        QVERIFY(host.status(-(i + 1), "answered"));
    }
    QCOMPARE(names, (QStringList{"DLMessageCreateDirectory", "DLMessageRemoveItems", "DLMessageNobodyKnows",
                                 "DLMessageUploadFiles", "DLMessageProcessMessage"}));
    QCOMPARE(files.size(), 1);
    QCOMPARE(files[0].name, udid + "/up.bin");
    QCOMPARE(files[0].data, QByteArray("hello"));
    // Each answer is in the record with the message it answered, as the host sent it.
    const QList<QJsonObject> sent = phone.events("script_sent");
    QCOMPARE(sent.size(), 4);
    QCOMPARE(sent[2].value("message").toArray().at(2).toString(), QString(udid + "/a"));
    const QList<QJsonObject> answers = phone.events("script_answer");
    // Only the three plain messages produce script_answer events, with codes -1 to -3. The
    // upload's answer, -4, shows up as the single status event instead.
    QCOMPARE(answers.size(), 3);
    QCOMPARE(answers[0].value("message").toString(), QString("DLMessageCreateDirectory"));
    const QJsonArray a0 = answers[0].value("answer").toArray();
    QCOMPARE(a0.at(0).toString(), QString("DLMessageStatusResponse"));
    QCOMPARE(a0.at(1).toInt(), -1);
    QCOMPARE(a0.at(2).toString(), QString("answered"));
    QCOMPARE(answers[2].value("answer").toArray().at(1).toInt(), -3);
    const QList<QJsonObject> statuses = phone.events("status");
    QCOMPARE(statuses.size(), 1);  // the upload's
    QCOMPARE(statuses[0].value("code").toInt(), -4);
}

void TestSimPhoneControls::cancelledUploadIsRecordedAsClosed() {
    SimPhone phone;
    QVERIFY2(phone.startTrusted(true), qPrintable(phone.errorString()));
    // The delay setting keeps the upload running long enough for the host to leave partway through
    // it.
    QVERIFY(phone.command({{"cmd", "backup"}, {"block_delay_ms", 300}}));
    {
        SimHost host;
        QVERIFY(host.start(phone.udid().toUtf8()));
        // Every message before the upload is answered with status 0 so the phone moves on to it.
        // The bound of 20 rounds limits the wait.
        for (int i = 0; i < 20; ++i) {
            const QString n = host.next();
            QVERIFY(!n.isEmpty());
            if (n == "DLMessageUploadFiles") break;
            QVERIFY(host.status(0));
        }
        // Reads the first names and block, then goes away in the middle of the upload.
        uint32_t n = 0;
        QByteArray b;
        // Each read is a 4-byte length into n followed by that many bytes into b. n and b are
        // reused, because only the act of reading matters here, not the content.
        QVERIFY(host.length(&n) && host.bytes(n, &b) && host.length(&n) && host.bytes(n, &b));
        QVERIFY(host.length(&n) && host.bytes(n, &b));
    }
    // The phone may take up to 60 s to notice. A closed event with no disconnect event means it
    // saw the connection end without a goodbye, and no final message went to the host that left.
    QTRY_VERIFY_WITH_TIMEOUT(!phone.events("closed").isEmpty(), 60000);
    QVERIFY(phone.events("disconnect").isEmpty());
    QVERIFY(phone.events("final").isEmpty());
}

void TestSimPhoneControls::finalMessageFaults_data() {
    // Each row merges one setting into the backup command: a message name the host cannot know, a
    // final message whose description is null with code 3, or an upload length of 123456789
    // announced ahead of its data.
    QTest::addColumn<QJsonObject>("setting");
    QTest::newRow("unknown message by name") << QJsonObject{{"unknown_message", "DLMessageSomethingNew"}};
    QTest::newRow("no description") << QJsonObject{{"final_description", QJsonValue::Null},
                                                   {"final_code", 3}};
    QTest::newRow("announced length") << QJsonObject{{"oversized_length", 123456789}};
}

void TestSimPhoneControls::finalMessageFaults() {
    QFETCH(QJsonObject, setting);
    SimPhone phone;
    QVERIFY2(phone.startTrusted(true), qPrintable(phone.errorString()));
    setting.insert("cmd", "backup");
    QVERIFY(phone.command(setting));
    SimHost host;
    QVERIFY(host.start(phone.udid().toUtf8()));
    QStringList names;
    // final owns a copy of the second item of the DLMessageProcessMessage array and is freed at
    // the end. announced receives the upload length the phone declared.
    plist_t final = nullptr;
    uint32_t announced = 0;
    for (int i = 0; i < 40; ++i) {
        plist_t msg = nullptr;
        const QString n = host.next(&msg);
        if (n.isEmpty()) break;
        names << n;
        if (n == "DLMessageProcessMessage") {
            // The item is copied because msg is freed on the next line. A missing second item
            // leaves final null, which the description row then rejects.
            final = plist_array_get_item(msg, 1) ? plist_copy(plist_array_get_item(msg, 1)) : nullptr;
            plist_free(msg);
            break;
        }
        plist_free(msg);
        if (n == "DLMessageUploadFiles") {
            QList<SimHost::Upload> files;
            // The read is capped at 1u << 20 = 1048576 bytes, well below the 123456789 the
            // oversized row announces. When readUpload returns false the loop ends without an
            // answer, yet announced still holds the length the phone claimed.
            if (!host.readUpload(&files, 1u << 20, &announced)) break;
        }
        QVERIFY(host.status(0));
    }
    // The key the row set decides which check runs: a name in the message list, ErrorCode kept
    // with ErrorDescription dropped, or the announced length.
    if (setting.contains("unknown_message")) {
        QVERIFY2(names.contains("DLMessageSomethingNew"), qPrintable(names.join(',')));
    } else if (setting.contains("final_description")) {
        QVERIFY(final);
        QVERIFY(plist_dict_get_item(final, "ErrorCode"));
        QVERIFY(!plist_dict_get_item(final, "ErrorDescription"));
    } else {
        QCOMPARE(announced, uint32_t(123456789));
    }
    if (final) plist_free(final);
}

void TestSimPhoneControls::restoreRecordsBlocksAndFirstRequests() {
    SimPhone phone;
    QVERIFY2(phone.startTrusted(), qPrintable(phone.errorString()));
    QTemporaryDir dir;
    QString out;
    QCOMPARE(runTool(phone, "idevicebackup2", {"backup", "--full", dir.path()}, &out), 0);
    // The record is cleared after the backup so that only the restore's events reach the checks
    // below.
    QVERIFY(phone.clearRecord());
    // The phone asks for these names first and in this order. The first download event is then the
    // Snapshot name, marked missing with an error text, and the second is Manifest.plist.
    QVERIFY(phone.command({{"cmd", "backup"},
                           {"restore_requests", QJsonArray{"{udid}/Snapshot/MANIFEST.DB",
                                                           "{udid}/Manifest.plist", "{udid}/Manifest.db"}}}));
    QCOMPARE(runTool(phone, "idevicebackup2", {"restore", "--system", "--no-reboot", dir.path()}, &out), 0);
    QVERIFY2(out.contains("Restore Successful."), qPrintable(out));
    const QList<QJsonObject> downloads = phone.events("download_file");
    // More than three means the three requested names plus at least one file asked for after them.
    QVERIFY(downloads.size() > 3);
    QCOMPARE(downloads[0].value("name").toString(), phone.udid() + "/Snapshot/MANIFEST.DB");
    QVERIFY(downloads[0].value("missing").toBool());
    QVERIFY(!downloads[0].value("error").toString().isEmpty());
    QCOMPARE(downloads[1].value("name").toString(), phone.udid() + "/Manifest.plist");
    // Every received file's blocks add up to its length.
    for (const QJsonObject& d : downloads) {
        if (d.value("missing").toBool()) continue;
        int sum = 0;
        for (const QJsonValue& b : d.value("blocks").toArray()) {
            QVERIFY(b.toInt() > 0);
            sum += b.toInt();
        }
        QCOMPARE(sum, d.value("size").toInt());
    }
    // The stock host says goodbye before it closes: no "closed" event.
    QVERIFY(!phone.events("disconnect").isEmpty());
    // Here disconnect is present and closed is absent, the opposite of the host that left
    // mid-upload in the cancelled-upload test.
    QVERIFY(phone.events("closed").isEmpty());
}

void TestSimPhoneControls::uploadNamesOfApps() {
    SimPhone phone;
    QVERIFY2(phone.startTrusted(), qPrintable(phone.errorString()));
    const QString container =
        "/private/var/mobile/Containers/Data/Application/3F1C2A9E-5B7D-4E21-9C3A-0D8F6B2E1A47";
    // Container is the app's path on the phone. The uploads are named under UploadContainer, its
    // lower-case form, as the ChatStorage.sqlite check shows.
    const QJsonArray apps{
        QJsonObject{{"CFBundleIdentifier", "net.whatsapp.WhatsApp"},
                    {"ApplicationType", "User"},
                    {"Container", container},
                    {"UploadContainer", container.toLower()}},
    };
    QVERIFY(phone.command({{"cmd", "apps"}, {"apps", apps}}));
    QTemporaryDir dir;
    QString out;
    QCOMPARE(runTool(phone, "idevicebackup2", {"backup", "--full", dir.path()}, &out), 0);
    QStringList names;
    for (const QJsonObject& u : phone.events("upload_file")) names << u.value("phone_name").toString();
    QVERIFY2(names.contains(container.toLower() + "/Documents/ChatStorage.sqlite"),
             qPrintable(names.join('\n')));
    // The group has no app that names its container now: a home-relative name.
    QVERIFY2(names.contains("/private/var/mobile/Message/Media/a/b/photo.jpg"), qPrintable(names.join('\n')));
    QVERIFY2(names.contains("/private/var/mobile/Library/Preferences/com.apple.springboard.plist"),
             qPrintable(names.join('\n')));
}

void TestSimPhoneControls::afcFaultAndInformation() {
    SimPhone phone;
    QVERIFY2(phone.startTrusted(true), qPrintable(phone.errorString()));
    // Files under afcDir are what AFC serves: /d/f.txt over AFC is d/f.txt there, holding three
    // bytes.
    QVERIFY(QDir().mkpath(phone.afcDir() + "/d"));
    QVERIFY(testutil::writeFile(phone.afcDir() + "/d/f.txt", "abc"));
    // A time with nanoseconds that a double would not hold.
    const struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
    // Sets both the access and the modification time to 1700000000 s plus 123456789 ns. The path
    // goes through encodeName to get the local byte form.
    QCOMPARE(utimensat(AT_FDCWD, QFile::encodeName(phone.afcDir() + "/d/f.txt").constData(), times, 0), 0);
    // file_open of /d/f.txt now answers code 10, which the library's call turns into
    // AFC_E_PERM_DENIED below.
    QVERIFY(phone.command({{"cmd", "afc_fault"}, {"op", "file_open"}, {"path", "/d/f.txt"}, {"code", 10}}));
    // afc_info replaces only the named pairs of /d's information with these strings and leaves the
    // other pairs in place, as the st_nlink check shows.
    QVERIFY(
        phone.command({{"cmd", "afc_info"},
                       {"path", "/d"},
                       {"pairs", QJsonObject{{"st_ifmt", "s_ifdir"}, {"st_mtime", "1494244521000000007"}}}}));
    SimHost c;
    QVERIFY(c.openAfc(phone.udid().toUtf8()));
    afc_client_t afc = c.afc.get();
    auto info = [&](const char* path) { return SimHost::afcInfo(afc, path); };
    uint64_t h = 0;
    QCOMPARE(afc_file_open(afc, "/d/f.txt", AFC_FOPEN_RDONLY, &h), AFC_E_PERM_DENIED);
    // The relative, dotted spelling of the same path hits the same error.
    QCOMPARE(afc_file_open(afc, "d/./f.txt", AFC_FOPEN_RDONLY, &h), AFC_E_PERM_DENIED);
    // Seconds and nanoseconds are joined: 1700000000 × 1000000000 + 123456789 =
    // 1700000000123456789. The value is passed as a string, so no digit is lost.
    QCOMPARE(info("/d/f.txt").value("st_mtime"), QString("1700000000123456789"));
    QCOMPARE(info("/d").value("st_ifmt"), QString("s_ifdir"));
    QCOMPARE(info("/d").value("st_mtime"), QString("1494244521000000007"));
    QVERIFY(info("/d").contains("st_nlink"));
    // Cleared, the file opens.
    QVERIFY(phone.command(
        {{"cmd", "afc_fault"}, {"op", "file_open"}, {"path", "/d/f.txt"}, {"code", QJsonValue()}}));
    QCOMPARE(afc_file_open(afc, "/d/f.txt", AFC_FOPEN_RDONLY, &h), AFC_E_SUCCESS);
    QCOMPARE(afc_file_close(afc, h), AFC_E_SUCCESS);
    bool faulted = false;
    for (const QJsonObject& r : phone.record("afc"))
        if (r.value("op") == "file_open" && r.value("fault").toInt() == 10) faulted = true;
    QVERIFY(faulted);
}

void TestSimPhoneControls::afcAnswersTheLibraryMisreads_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<QJsonValue>("code");
    QTest::addColumn<int>("result");    // what the library's call answers
    QTest::addColumn<bool>("done");     // the rename took place, or the write kept all bytes
    QTest::addColumn<bool>("dropped");  // the connection is gone afterwards
    // 4294967296 is 2^32, one past the largest 32-bit value. The library's call still reports
    // success, yet no rename takes place.
    QTest::newRow("status beyond 32 bits")
        << "rename_path" << QJsonValue(4294967296.0) << int(AFC_E_SUCCESS) << false << false;
    QTest::newRow("data for a status")
        << "rename_path" << QJsonValue("data") << int(AFC_E_SUCCESS) << false << false;
    // -1 marks rows where any error code passes, since only a failure is required once the
    // connection is gone. In these rows the rename did take place.
    QTest::newRow("drop after the rename") << "rename_path" << QJsonValue("drop_after") << -1 << true << true;
    QTest::newRow("unplugged after the rename")
        << "rename_path" << QJsonValue("detach_after") << -1 << true << true;
    // The phone keeps only the first five of ten bytes, while the library reports success and 10
    // written, as the write branch checks.
    QTest::newRow("short write") << "file_write" << QJsonValue("short") << int(AFC_E_SUCCESS) << false
                                 << false;
}

// The answers a phone can give that libimobiledevice takes for success, or loses with the
// connection: what the simulated phone sends for them and what it does.
void TestSimPhoneControls::afcAnswersTheLibraryMisreads() {
    QFETCH(QString, op);
    QFETCH(QJsonValue, code);
    QFETCH(int, result);
    QFETCH(bool, done);
    QFETCH(bool, dropped);
    SimPhone phone;
    QVERIFY2(phone.startTrusted(true), qPrintable(phone.errorString()));
    QVERIFY(QDir().mkpath(phone.afcDir() + "/d"));
    QVERIFY(testutil::writeFile(phone.afcDir() + "/d/f.txt", "abcdef"));
    QVERIFY(phone.command({{"cmd", "afc_fault"}, {"op", op}, {"path", "/d/f.txt"}, {"code", code}}));
    SimHost c;
    QVERIFY(c.openAfc(phone.udid().toUtf8()));
    afc_client_t afc = c.afc.get();
    if (op == "rename_path") {
        const int rc = afc_rename_path(afc, "/d/f.txt", "/d/g.txt");
        if (result == -1)
            QVERIFY(rc != AFC_E_SUCCESS);
        else
            QCOMPARE(rc, result);
        QCOMPARE(QFileInfo::exists(phone.afcDir() + "/d/g.txt"), done);
        QCOMPARE(QFileInfo::exists(phone.afcDir() + "/d/f.txt"), !done);
    } else {
        uint64_t h = 0;
        // The file is opened write-only, and the check below expects the new bytes to replace the
        // old six-byte content entirely.
        QCOMPARE(afc_file_open(afc, "/d/f.txt", AFC_FOPEN_WRONLY, &h), AFC_E_SUCCESS);
        uint32_t written = 0;
        QCOMPARE(int(afc_file_write(afc, h, "0123456789", 10, &written)), result);
        QCOMPARE(written, 10u);
        QCOMPARE(afc_file_close(afc, h), AFC_E_SUCCESS);
        QCOMPARE(testutil::readFile(phone.afcDir() + "/d/f.txt"), QByteArray(done ? "0123456789" : "01234"));
    }
    // Listing /d probes whether the AFC connection still answers. The list is freed only when the
    // call filled it.
    char** list = nullptr;
    const int after = afc_read_directory(afc, "/d", &list);
    if (list) afc_dictionary_free(list);
    QCOMPARE(after != AFC_E_SUCCESS, dropped);
    // The phone reports attached in every row except detach_after, which unplugs it.
    QCOMPARE(phone.control({{"cmd", "device_id"}}).value("attached").toBool(),
             code != QJsonValue("detach_after"));
}

void TestSimPhoneControls::secondPhone() {
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    const QString second = "00008030-000A1B2C3D4E5F60";
    // add_phone answers with ok and the new phone's DeviceID, which is compared below with the
    // first phone's.
    const QJsonObject added = phone.control({{"cmd", "add_phone"}, {"udid", second}, {"version", "15.1"}});
    QVERIFY(added.value("ok").toBool());
    QVERIFY(phone.command({{"cmd", "seed_pair"}}));
    QVERIFY(phone.command({{"cmd", "seed_pair"}, {"phone", second}}));
    QString out;
    QCOMPARE(runTool(phone, "idevice_id", {"-l"}, &out), 0);
    QCOMPARE(out.split('\n', Qt::SkipEmptyParts).size(), 2);
    QVERIFY(out.contains(second) && out.contains(phone.udid()));
    QCOMPARE(runTool(phone, "ideviceinfo", {"-u", second, "-k", "ProductVersion"}, &out), 0);
    QCOMPARE(out.trimmed(), QString("15.1"));
    QCOMPARE(runTool(phone, "ideviceinfo", {"-u", phone.udid(), "-k", "ProductVersion"}, &out), 0);
    QCOMPARE(out.trimmed(), QString("12.4.1"));
    // Each phone has its own DeviceID, values and record.
    QVERIFY(added.value("device_id").toInt() !=
            phone.control({{"cmd", "device_id"}}).value("device_id").toInt());
    QVERIFY(phone.command(
        {{"cmd", "set_value"}, {"phone", second}, {"domain", ""}, {"key", "DeviceName"}, {"value", "B"}}));
    QCOMPARE(runTool(phone, "ideviceinfo", {"-u", phone.udid(), "-k", "DeviceName"}, &out), 0);
    QCOMPARE(out.trimmed(), QString("Test iPhone"));
    // The name was asked of the first phone only.
    auto askedName = [&](const QJsonArray& rec) {
        int n = 0;
        for (const QJsonValue& v : rec)
            if (v.toObject().value("request") == "GetValue" &&
                v.toObject().value("args").toObject().value("Key") == "DeviceName")
                ++n;
        return n;
    };
    QCOMPARE(askedName(phone.control({{"cmd", "record"}, {"phone", second}}).value("record").toArray()), 0);
    QCOMPARE(askedName(phone.control({{"cmd", "record"}}).value("record").toArray()), 1);
    QVERIFY(phone.command({{"cmd", "detach"}, {"phone", second}}));
    QCOMPARE(runTool(phone, "idevice_id", {"-l"}, &out), 0);
    QCOMPARE(out.trimmed(), phone.udid());
}

void TestSimPhoneControls::oldPhoneBacksUpWithMbdb() {
    // With version 8.4.1 the phone writes its manifest as Manifest.mbdb instead of Manifest.db and
    // leaves no Snapshot folder behind.
    SimPhone phone(SimPhone::defaultUdid(), "8.4.1");
    QVERIFY2(phone.startTrusted(), qPrintable(phone.errorString()));
    QTemporaryDir dir;
    QString out;
    QCOMPARE(runTool(phone, "idevicebackup2", {"backup", "--full", dir.path()}, &out), 0);
    QVERIFY2(out.contains("Backup Successful."), qPrintable(out));
    const QString root = dir.path() + "/" + phone.udid();
    QVERIFY(QFile::exists(root + "/Manifest.mbdb"));
    QVERIFY(!QFile::exists(root + "/Manifest.db"));
    QVERIFY(!QFile::exists(root + "/Snapshot"));
    // Six bytes are compared with a fixed header. The explicit length keeps the zero byte in the
    // literal.
    QCOMPARE(testutil::readFile(root + "/Manifest.mbdb").left(6), QByteArray("mbdb\x05\x00", 6));
    const QJsonArray files = phone.control({{"cmd", "content_files"}}).value("files").toArray();
    // Content files are stored flat under root by file_id, unlike the two-character subfolders the
    // strict tests check.
    QVERIFY(files.size() >= 5);
    for (const QJsonValue& v : files) {
        const QString id = v.toObject().value("file_id").toString();
        QCOMPARE(sha1Of(testutil::readFile(root + "/" + id)), v.toObject().value("sha1").toString());
    }
    // Uploads went into the snapshot folder and were moved into place.
    for (const QJsonObject& u : phone.events("upload_file"))
        QVERIFY2(u.value("name").toString().startsWith(phone.udid() + "/Snapshot/"),
                 qPrintable(u.value("name").toString()));
    QVERIFY(phone.clearRecord());
    QCOMPARE(runTool(phone, "idevicebackup2", {"restore", "--system", "--no-reboot", dir.path()}, &out), 0);
    QVERIFY2(out.contains("Restore Successful."), qPrintable(out));
    QCOMPARE(phone.events("download_file").at(1).value("name").toString(), phone.udid() + "/Manifest.mbdb");
    // Every content file is restored, one restored entry per content file.
    QCOMPARE(phone.control({{"cmd", "restored_files"}}).value("files").toObject().size(), files.size());
}

void TestSimPhoneControls::keptAliveWhenStartedByHand() {
    QTemporaryDir dir;
    const QString sock = dir.path() + "/mux.sock", state = dir.path() + "/state";
    // A shell starts the phone in the background and ends at once, as a person's shell would.
    QProcess sh;
    // The trailing & puts the phone in the background, and echo $! prints its pid. The phone's own
    // output goes to /dev/null, so standard output holds the pid alone. TLX_PYTHON and
    // TLX_TESTS_DIR are compile-time strings.
    sh.start("sh",
             {"-c", QString("'%1' '%2' --socket '%3' --state '%4' --udid %5 --keep-alive >/dev/null 2>&1 & "
                            "echo $!")
                        .arg(TLX_PYTHON, TLX_TESTS_DIR "/simphone/simphone.py", sock, state,
                             SimPhone::defaultUdid())});
    QVERIFY(sh.waitForFinished(60000));
    const qint64 pid = QString::fromLatin1(sh.readAllStandardOutput()).trimmed().toLongLong();
    QVERIFY(pid > 0);
    // Returns true only if control.sock accepts within 1 s and the one-line ping is answered with
    // ok true within 5 s. Any timeout gives false.
    auto ping = [&] {
        QLocalSocket s;
        s.connectToServer(state + "/control.sock");
        if (!s.waitForConnected(1000)) return false;
        s.write("{\"cmd\": \"ping\"}\n");
        s.waitForBytesWritten(1000);
        return s.waitForReadyRead(5000) && s.readAll().contains("\"ok\": true");
    };
    QTRY_VERIFY_WITH_TIMEOUT(ping(), 60000);
    QTest::qWait(1500);  // longer than the watch of the starting process would take
    QVERIFY(ping());
    // The signal goes to the pid the shell printed. The phone must then stop answering within 60
    // s.
    QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!ping(), 60000);
}

QTEST_GUILESS_MAIN(TestSimPhoneControls)
#include "tst_simphone_controls.moc"
