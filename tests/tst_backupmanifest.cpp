// A backup folder's device values, display name and identity.
#include <QCryptographicHash>
#include <QJsonArray>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>

#include "generatedbackup.h"
#include "itunes/BackupManifest.h"
#include "testutil.h"

namespace {

// Device id used both as the stored value and inside folder names, so the display-name rows can
// show where it gets replaced and where it does not.
const QString kUdid = "00008030-001A2B3C4D5E6F70";

// Lists every entry below path, hidden ones included, as "path size mtime-in-ms". Two listings
// compare equal only if nothing was added, removed, resized or touched. Tests take one listing
// before a read and one after it to show that reading leaves the backup folder as it was.
QStringList listing(const QString& path) {
    QStringList all;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        all << it.filePath() + " " + QString::number(it.fileInfo().size()) + " " +
                   QString::number(it.fileInfo().lastModified().toMSecsSinceEpoch());
    }
    // Sorted because the iterator's order is not fixed, and the before/after listings must line up
    // entry by entry.
    all.sort();
    return all;
}

}  // namespace

// m_tmp is the root for every backup generated in this run. It lives as long as the test object,
// so generated folders stay valid across the slots.
class TestBackupManifest : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;

    // A backup in a folder of the given name (a fresh parent folder for each call).
    GeneratedBackup generate(const QString& name, const QJsonObject& plan) {
        // The static counter gives each call a new numbered parent folder (1, 2, 3, ...). The same
        // folder name, such as kUdid in several rows, can then be generated again without meeting
        // an earlier backup.
        static int n = 0;
        const QString parent = m_tmp.filePath(QString::number(++n));
        QDir().mkpath(parent);
        GeneratedBackup bk;
        QString error;
        QJsonObject s = plan;
        // Plans that name no list get "none", so callers pass only the values under test.
        if (!s.contains("list")) s.insert("list", "none");
        // qFatal ends the whole run, since no later check means anything without the backup.
        if (!bk.generate(parent + "/" + name, s, &error)) qFatal("make_backup.py: %s", qPrintable(error));
        return bk;
    }

private slots:
    void initTestCase() { QVERIFY(m_tmp.isValid()); }

    // Construction only records the folder. Every value read from the backup stays empty or null
    // until readManifestInfo runs.
    void newObjectIsEmpty() {
        BackupManifest m(m_tmp.path());
        QCOMPARE(m.folder.absolutePath(), QDir(m_tmp.path()).absolutePath());
        QVERIFY(m.info.UniqueDeviceID.isEmpty() && m.info.ProductVersion.isEmpty());
        QVERIFY(m.info.BackupKeyBag.isEmpty() && m.info.ManifestKey.isEmpty());
        QVERIFY(m.info.Date.isNull());
        QVERIFY(m.displayName.isEmpty() && m.passcode.isEmpty() && m.manifestKey.isEmpty());
        QVERIFY(m.decryptedManifestPath.isEmpty());
        // The browse tree starts as a lone root with no parent, name or children.
        QVERIFY(m.root.parent == nullptr && m.root.name.isEmpty() && m.root.children.isEmpty());
        QVERIFY(!m.root.item.domain.isValid());
        QVERIFY(m.records.items.isEmpty());
        QCOMPARE(m.records.maxInode, 0);
        QVERIFY(m.smsDb == nullptr && m.callHistoryStore == nullptr);
        QVERIFY(m.keybag.classKeys.isEmpty());
        QCOMPARE(QString(m.metaObject()->className()), QString("BackupManifest"));
    }

    // Traces the naming rule. Each case-sensitive occurrence of the device id in the folder name
    // becomes the device name (kUdid-kUdid gives "Bob-Bob"). A folder without the id, or with it
    // in lower case, gets the name and a dash in front ("my backup" gives "Bob-my backup").
    // Without a name, the folder name stays when the id is all there is.
    void displayName_data() {
        QTest::addColumn<QString>("folderName");
        QTest::addColumn<QJsonValue>("udid");
        QTest::addColumn<QJsonValue>("deviceName");
        QTest::addColumn<QString>("shown");
        QTest::newRow("id and time stamp")
            << kUdid + "-20200101-000000" << QJsonValue(kUdid) << QJsonValue("Bob") << "Bob-20200101-000000";
        QTest::newRow("exactly the id") << kUdid << QJsonValue(kUdid) << QJsonValue("Bob") << "Bob";
        QTest::newRow("without the id")
            << "my backup" << QJsonValue(kUdid) << QJsonValue("Bob") << "Bob-my backup";
        QTest::newRow("id in another case")
            << kUdid.toLower() << QJsonValue(kUdid) << QJsonValue("Bob") << "Bob-" + kUdid.toLower();
        QTest::newRow("every occurrence")
            << kUdid + "-" + kUdid << QJsonValue(kUdid) << QJsonValue("Bob") << "Bob-Bob";
        QTest::newRow("empty device name removes the id")
            << kUdid + "-20200101-000000" << QJsonValue(kUdid) << QJsonValue("") << "-20200101-000000";
        QTest::newRow("no id: name and folder") << "abc" << QJsonValue() << QJsonValue("Bob") << "Bob-abc";
        QTest::newRow("no id, no name: the folder") << "abc" << QJsonValue() << QJsonValue() << "abc";
        QTest::newRow("only the id, no name: the folder")
            << kUdid << QJsonValue(kUdid) << QJsonValue("") << kUdid;
        QTest::newRow("non-ASCII name") << kUdid << QJsonValue(kUdid)
                                        << QJsonValue(QString::fromUtf8("B\xc3\xb6"
                                                                        "b"))
                                        << QString::fromUtf8(
                                               "B\xc3\xb6"
                                               "b");
    }
    // A null JSON value reads back as an empty string, because QJsonValue::toString of null is
    // empty; the missing-key rows compare against that.
    void displayName() {
        QFETCH(QString, folderName);
        QFETCH(QJsonValue, udid);
        QFETCH(QJsonValue, deviceName);
        QFETCH(QString, shown);
        const GeneratedBackup bk = generate(
            folderName, {{"device", QJsonObject{{"UniqueDeviceID", udid}, {"DeviceName", deviceName}}}});
        BackupManifest m(bk.folder);
        m.readManifestInfo();
        QCOMPARE(m.displayName, shown);
        QCOMPARE(m.info.UniqueDeviceID, udid.toString());
        QCOMPARE(m.info.DeviceName, deviceName.toString());
    }

    // Both forms of "Manifest.plist" give every value; the date is the plist's unless
    // "Status.plist" is a file.
    void values_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("status");
        QTest::newRow("xml, status file") << "xml"
                                          << "file";
        QTest::newRow("binary, status file") << "binary"
                                             << "file";
        QTest::newRow("xml, no status") << "xml"
                                        << "none";
        // A folder named Status.plist does not count as a status file, so the plist's own date is
        // expected.
        QTest::newRow("binary, status folder") << "binary"
                                               << "folder";
    }
    void values() {
        QFETCH(QString, format);
        QFETCH(QString, status);
        const QJsonObject device{{"UniqueDeviceID", kUdid},
                                 {"DeviceName", "Bob"},
                                 {"ProductType", "iPhone12,1"},
                                 {"ProductVersion", "14.2.1"},
                                 {"SerialNumber", "F17ZX0000001"}};
        // Two distinct times, so the compared date shows which source it came from.
        const qint64 date = 1577836800 + 12345;
        const qint64 statusTime = 1600000000;
        const GeneratedBackup bk = generate(kUdid, {{"device", device},
                                                    {"plist_format", format},
                                                    {"date", double(date)},
                                                    {"is_encrypted", true},
                                                    {"backup_keybag_hex", "0102030405"},
                                                    {"manifest_key_hex", "0300000011223344"},
                                                    {"status_plist", status},
                                                    {"status_mtime", double(statusTime)}});
        // Reading must not create, change or touch anything in the backup folder; the second
        // listing checks that.
        const QStringList before = listing(bk.folder);
        BackupManifest m(bk.folder);
        m.readManifestInfo();
        QCOMPARE(listing(bk.folder), before);
        QCOMPARE(m.info.UniqueDeviceID, kUdid);
        QCOMPARE(m.info.DeviceName, QString("Bob"));
        QCOMPARE(m.info.ProductType, QString("iPhone12,1"));
        QCOMPARE(m.info.ProductVersion, QString("14.2.1"));
        QCOMPARE(m.info.SerialNumber, QString("F17ZX0000001"));
        QCOMPARE(m.info.IsEncrypted, true);
        QCOMPARE(m.info.BackupKeyBag, QByteArray::fromHex("0102030405"));
        QCOMPARE(m.info.ManifestKey, QByteArray::fromHex("0300000011223344"));
        // The date is expected in local time whichever source it came from.
        QCOMPARE(m.info.Date.timeSpec(), Qt::LocalTime);
        QCOMPARE(m.info.Date.toSecsSinceEpoch(), status == "file" ? statusTime : date);
        QCOMPARE(m.displayName, QString("Bob"));
    }

    // Only a plist boolean true gives an encrypted backup. The integer 1, the text "true" and a
    // missing key all read as false.
    void isEncrypted_data() {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<bool>("encrypted");
        QTest::newRow("true") << QJsonValue(true) << true;
        QTest::newRow("false") << QJsonValue(false) << false;
        QTest::newRow("integer 1") << QJsonValue(1) << false;
        QTest::newRow("text") << QJsonValue("true") << false;
        QTest::newRow("missing") << QJsonValue() << false;
    }
    void isEncrypted() {
        QFETCH(QJsonValue, stored);
        QFETCH(bool, encrypted);
        const GeneratedBackup bk = generate("enc", {{"is_encrypted", stored}});
        BackupManifest m(bk.folder);
        m.info.IsEncrypted = !encrypted;  // overwritten, never merged
        m.readManifestInfo();
        QCOMPARE(m.info.IsEncrypted, encrypted);
    }

    // Any content of "Manifest.plist" that is not the expected plist gives empty values and no
    // error; reading again replaces every earlier value.
    void badContentGivesEmptyValues_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty file") << QByteArray();
        QTest::newRow("not a plist") << QByteArray("\x00\xffgarbage", 9);
        QTest::newRow("cut binary plist") << QByteArray("bplist00\xd1\x01\x02", 11);
        QTest::newRow("array at the top") << QByteArray("<?xml version=\"1.0\"?><plist><array/></plist>");
        QTest::newRow("no Lockdown") << QByteArray(
            "<?xml version=\"1.0\"?><plist><dict><key>IsEncrypted</key><integer>1</integer></dict></plist>");
        QTest::newRow("wrong types") << QByteArray(
            "<?xml version=\"1.0\"?><plist><dict><key>Lockdown</key><dict>"
            "<key>UniqueDeviceID</key><integer>5</integer><key>DeviceName</key><data>Qm9i</data>"
            "<key>ProductVersion</key><array/></dict>"
            "<key>Date</key><string>2020-01-01</string><key>BackupKeyBag</key><string>x</string>"
            "<key>ManifestKey</key><integer>3</integer></dict></plist>");
        QTest::newRow("Lockdown not a dictionary") << QByteArray(
            "<?xml version=\"1.0\"?><plist><dict><key>Lockdown</key><array><string>a</string></array>"
            "</dict></plist>");
    }
    void badContentGivesEmptyValues() {
        QFETCH(QByteArray, content);
        // Encryption and a key bag are set so the first read fills values that the bad content
        // must then clear.
        const GeneratedBackup bk = generate("bad", {{"is_encrypted", true}, {"backup_keybag_hex", "01"}});
        BackupManifest m(bk.folder);
        m.readManifestInfo();  // good values first
        // The generator's device name confirms the first read filled the values.
        QCOMPARE(m.info.DeviceName, QString("Bob's iPhone"));
        QVERIFY(testutil::writeFile(QDir(bk.folder).filePath("Manifest.plist"), content));
        m.readManifestInfo();
        QVERIFY(m.info.UniqueDeviceID.isEmpty() && m.info.DeviceName.isEmpty() &&
                m.info.ProductType.isEmpty());
        QVERIFY(m.info.ProductVersion.isEmpty() && m.info.SerialNumber.isEmpty());
        QVERIFY(!m.info.IsEncrypted);
        QVERIFY(m.info.BackupKeyBag.isEmpty() && m.info.ManifestKey.isEmpty());
        // With no usable date left, Date equals Status.plist's modification time, and displayName
        // falls back to the bare folder name because no device name or id remains.
        QCOMPARE(m.info.Date, QFileInfo(QDir(bk.folder).filePath("Status.plist")).lastModified());
        QCOMPARE(m.displayName, QString("bad"));
    }

    // Without "Manifest.plist": an error that names the file and links the help page, the
    // folder untouched and the earlier values kept.
    void missingManifestPlist_data() {
        QTest::addColumn<bool>("asFolder");
        QTest::newRow("missing") << false;
        QTest::newRow("a folder of that name") << true;
    }
    void missingManifestPlist() {
        QFETCH(bool, asFolder);
        const GeneratedBackup bk = generate("gone", {});
        BackupManifest m(bk.folder);
        m.readManifestInfo();
        // A copy taken before the failing read, to show the failure changes nothing.
        const BackupManifest::_InfoPlist earlier = m.info;
        const QString path = QDir(bk.folder).absoluteFilePath("Manifest.plist");
        QVERIFY(QFile::remove(path));
        // A directory with the file's name counts as missing too.
        if (asFolder) QVERIFY(QDir().mkdir(path));
        const QStringList before = listing(bk.folder);
        QString text;
        try {
            m.readManifestInfo();
            // Reached only if readManifestInfo returned instead of throwing.
            QFAIL("no error");
        } catch (const std::runtime_error& e) {
            text = QString::fromUtf8(e.what());
        }
        // What helps on this system: a complete folder the user may read, and where the
        // program looks for backups.
        QCOMPARE(text, "Cannot find " + path +
                           "<br/>Please make sure the backup folder is complete and that your user may read "
                           "it. Tamberlinox looks for iPhone backups in " +
                           BackupManifest::iTunesBackupDirs().at(0).absolutePath().toHtmlEscaped() + ".");
        QCOMPARE(listing(bk.folder), before);
        QCOMPARE(m.info.UniqueDeviceID, earlier.UniqueDeviceID);
        QCOMPARE(m.info.Date, earlier.Date);
        // The earlier display name survives: "gone" holds no id, so it is the device name, a dash
        // and the folder.
        QCOMPARE(m.displayName, QString("Bob's iPhone-gone"));
    }

    // The hash is the lowercase hex MD5 of the UTF-8 absolute folder path. A spelling with ".."
    // and "." must hash the same, so the path is normalised before hashing; a different folder
    // gives a different hash.
    void dirPathMd5() {
        const GeneratedBackup bk = generate("md5", {});
        BackupManifest a(bk.folder);
        BackupManifest b(bk.folder + "/../md5/.");
        BackupManifest other(m_tmp.path());
        QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(a.dirPathMd5()).hasMatch());
        QCOMPARE(b.dirPathMd5(), a.dirPathMd5());
        QCOMPARE(a.dirPathMd5(), QString(QCryptographicHash::hash(QDir(bk.folder).absolutePath().toUtf8(),
                                                                  QCryptographicHash::Md5)
                                             .toHex()));
        QVERIFY(other.dirPathMd5() != a.dirPathMd5());
    }

    // The search list has exactly one folder, GenericDataLocation plus "/MobileSync/Backup", even
    // when that folder does not exist. Asking for it does not create it.
    void backupDirsEvenWhenMissing() {
        const QString expected =
            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/MobileSync/Backup";
        QVERIFY(!QFileInfo::exists(expected));
        const QList<QDir> dirs = BackupManifest::iTunesBackupDirs();
        QCOMPARE(dirs.size(), 1);
        QCOMPARE(dirs.first().absolutePath(), expected);
        // The location lies under the test's temporary home, so the real user data location is
        // never read or written here.
        QVERIFY(expected.startsWith(testutil::tempHome()));
        QVERIFY(!QFileInfo::exists(expected));
    }

    // The browse tree's root owns its nodes; a node copies its record.
    void treeNodesOwnTheirChildren() {
        // A _FileNode constructor takes its parent and record but does not add itself to the
        // parent's children.
        auto* m = new BackupManifest(m_tmp.path());
        MBDBParser::_MBDBItem rec;
        rec.domain.setVal("HomeDomain");
        rec.Mode = 0x41ED;
        auto* child = new BackupManifest::_FileNode(&m->root, rec, "HomeDomain");
        QVERIFY(m->root.children.isEmpty());  // the builder appends it
        m->root.children.append(child);
        child->children.append(new BackupManifest::_FileNode(child, MBDBParser::_MBDBItem(), "Library"));
        // The node keeps its own copy of the record, so changing rec afterwards must not show in
        // child->item.
        rec.domain.setVal("changed");
        QCOMPARE(child->item.domain.toString(), QString("HomeDomain"));
        QCOMPARE(child->children.first()->parent, child);
        delete m;  // frees the tree (checked under the address sanitizer)
    }
};

TLX_TEST_MAIN(TestBackupManifest)
#include "tst_backupmanifest.moc"
