// The Manifest.db file list (plain, salted, encrypted whole), its MBFile record archives and the
// salted-record cipher, checked against the independent backup generator.
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <sqlite3.h>

#include <stdexcept>

#include "common/PlistCFType.h"
#include "generatedbackup.h"
#include "itunes/BackupManifest.h"
#include "itunes/Keybag.h"
#include "itunes/MBDBParser.h"
#include "itunes/MBFile.h"
#include "listwrite.h"
#include "rawsql.h"
#include "testutil.h"

using Item = MBDBParser::_MBDBItem;

namespace {

using backupplan::rec;

// QByteArray::toHex yields lower-case digits, so every hex string compared against this must be
// lower case too, as the plans' key_hex and digest_hex values are.
QString hexOf(const MBDBParser::_MBDBBinary& b) {
    return QString::fromLatin1(b.val.toHex());
}

// The records every list test starts from: each kind of record and field.
QJsonArray richFiles() {
    // Nine records, one for each kind of record and field. The Unicode record carries the
    // extremes: inode (1<<33)|5 = 8589934597, uid and mtime at 2^32-1, size 2^40 and pclass 255,
    // all exact as JSON doubles. There is also a folder with an empty path, a row whose file_id
    // differs from the computed one, a row whose file column is not an archive, and a record with
    // no domain.
    return QJsonArray{
        rec("HomeDomain", "Library", {{"kind", "dir"}}),
        rec("AppDomain-net.whatsapp.WhatsApp", "Documents/ChatStorage.sqlite",
            {{"content", "store"},
             {"key_hex", "03000000" + QString(80, 'a')},
             {"pclass", 4},
             {"digest_hex", QString(40, '1')}}),
        rec("AppDomain-net.whatsapp.WhatsApp", "Documents/plain-key",
            {{"key_hex", "04000000" + QString(80, 'b')}, {"key_plain", true}}),
        rec("MediaDomain", "Media/link", {{"kind", "link"}, {"target", "../Media/x"}}),
        rec("HomeDomain", QString::fromUtf8("Caf\xc3\xa9 \xe2\x9c\x93"),
            {{"inode", double((quint64(1) << 33) | 5)},
             {"uid", 4294967295.0},
             {"mtime", 4294967295.0},
             {"btime", 0},
             {"size", double(quint64(1) << 40)},
             {"pclass", 255}}),
        rec("HomeDomain", "", {{"kind", "dir"}, {"mode", 0x41C0}}),
        rec("HomeDomain", "odd id", {{"file_id", QString(40, 'f')}}),
        rec("HomeDomain", "no archive", {{"file_blob_hex", "6e6f74206120706c697374"}}),
        rec("", "no domain", {{"content", "x"}}),
    };
}

}  // namespace

// Each test slot builds its backups under the one temporary directory. All input and output files
// stay there, so nothing outlives the run.
class TestManifestDb : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;
    // Numbers the backup folders so that every generate() call, in any slot, gets a fresh one.
    int m_count = 0;

    // The pre-increment makes the first folder "bk1". Only the path is formed here; the generator
    // is left to create the folder.
    QString newDir() { return m_tmp.filePath(QString("bk%1").arg(++m_count)); }

    // A generator failure stops the whole run with qFatal rather than failing one check, since no
    // later step could mean anything without the backup.
    GeneratedBackup generate(QJsonObject plan) {
        GeneratedBackup bk;
        QString error;
        if (!bk.generate(newDir(), plan, &error)) qFatal("make_backup.py: %s", qPrintable(error));
        return bk;
    }

    // Every row of a Manifest.db as the generator reads it, by relative path.
    QHash<QString, QJsonObject> readBack(const QString& db, const QString& password = QString()) {
        // The description is written next to the database, so each database read back keeps its
        // own rows file.
        const QString json = db + ".rows.json";
        QStringList args{"readdb", "--in", db, "--describe", json};
        // The test checks isNull, not isEmpty: the default null string passes no password, while
        // an empty string given by a caller would still be passed.
        if (!password.isNull()) args << "--password" << password;
        QString error;
        if (!testutil::runFixture("backup_crypto.py", args, &error)) qFatal("readdb: %s", qPrintable(error));
        QHash<QString, QJsonObject> rows;
        // Rows are keyed by relativePath, and QHash::insert replaces, so of two rows with one path
        // only the later survives.
        for (const QJsonValue& v : QJsonDocument::fromJson(testutil::readFile(json)).array())
            rows.insert(v.toObject().value("relativePath").toString(), v.toObject());
        return rows;
    }

    // The described record and the parsed one agree on every field of the archive.
    static void compareRecord(const Item& it, const QJsonObject& r, bool withTarget) {
        QCOMPARE(it.domain.toString(), r.value("domain").toString());
        QCOMPARE(it.relativePath.toString(), r.value("path").toString());
        QCOMPARE(it.Mode, quint16(r.value("mode").toInt()));
        QCOMPARE(it.InodeNumber, quint64(r.value("inode").toDouble()));
        QCOMPARE(it.UserID, quint32(r.value("uid").toDouble()));
        QCOMPARE(it.GroupID, quint32(r.value("gid").toDouble()));
        QCOMPARE(it.LastModified, quint32(r.value("mtime").toDouble()));
        QCOMPARE(it.LastStatusChange, quint32(r.value("ctime").toDouble()));
        QCOMPARE(it.Birth, quint32(r.value("btime").toDouble()));
        QCOMPARE(it.Size, quint64(r.value("size").toDouble()));
        // The description's class is reduced to its low byte before the comparison, so a described
        // 255 must come back as 255.
        QCOMPARE(int(it.ProtectionClass), r.value("pclass").toInt() & 0xFF);
        QCOMPARE(hexOf(it.Digest), r.value("digest_hex").toString());
        QCOMPARE(hexOf(it.EncryptionKey), r.value("key_hex").toString());
        // The program's own writer puts no target in the archive, so callers that read back what
        // this program wrote pass false.
        if (withTarget) QCOMPARE(it.Target.toString(), r.value("target").toString());
        // Right after a parse, inodeHigh is zero, and no added, updated or removed flag or
        // property is set on any record.
        QCOMPARE(it.inodeHigh, quint32(0));
        QVERIFY(!it.added && !it.updated && !it.removed && it.properties.isEmpty());
    }

private slots:
    // Qt Test runs each slot once per row of its _data slot, and runs the _data slot first.
    void mbFileLayout_data();
    void mbFileLayout();
    void mbFileFieldsReadBack();
    void readsGeneratedList_data();
    void readsGeneratedList();
    void savesByFlags();
    void saltedRoundTrip();
    void bothListsAndNeither();
    void recordCipher();
    void encryptedBackup();
    void encryptedSaveFailures_data();
    void encryptedSaveFailures();
    void partialRead_data();
    void partialRead();
};

// In the expected counts, objects 0 to 2 are always $null, the root and the path string. A digest
// adds a data object at 3. A key adds its wrapper object and the NSMutableData class object. The
// MBFile class object comes last, so with both present: digest 3, key 4, key class 5, MBFile 6,
// seven objects in all.
void TestManifestDb::mbFileLayout_data() {
    QTest::addColumn<QByteArray>("digest");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<int>("objects");
    QTest::addColumn<int>("classUid");
    QTest::addColumn<int>("digestUid");  // -1: no entry
    QTest::addColumn<int>("keyUid");
    QTest::addColumn<int>("keyClassUid");
    const QByteArray digest(20, '\x11');
    const QByteArray key = QByteArray::fromHex("03000000") + QByteArray(40, '\x22');
    // With neither value, only the MBFile class object follows the path, at uid 3 of 4.
    QTest::newRow("neither") << QByteArray() << QByteArray() << 4 << 3 << -1 << -1 << -1;
    QTest::newRow("digest only") << digest << QByteArray() << 5 << 4 << 3 << -1 << -1;
    // The key's bytes sit inside its wrapper under NS.data rather than as a separate object, so a
    // key costs two objects (3 and 4), not three.
    QTest::newRow("key only") << QByteArray() << key << 6 << 5 << -1 << 3 << 4;
    QTest::newRow("digest and key") << digest << key << 7 << 6 << 3 << 4 << 5;
    // QByteArray("") is empty but not null, so the test does set the digest. The archive must
    // still leave the Digest entry and its object out.
    QTest::newRow("empty digest counts as none") << QByteArray("") << key << 6 << 5 << -1 << 3 << 4;
}

void TestManifestDb::mbFileLayout() {
    QFETCH(QByteArray, digest);
    QFETCH(QByteArray, key);
    QFETCH(int, objects);
    QFETCH(int, classUid);
    QFETCH(int, digestUid);
    QFETCH(int, keyUid);
    QFETCH(int, keyClassUid);
    Item item;
    item.domain.setVal("HomeDomain");
    item.relativePath.setVal("a/b.txt");
    // The digest is tested with isNull and the key with isEmpty, so only the digest column can
    // reach the writer as an empty, set value.
    if (!digest.isNull()) item.Digest.setVal(digest);
    if (!key.isEmpty()) item.EncryptionKey.setVal(key);
    // The archive is serialised as a binary plist, which the "bplist00" check then confirms.
    const QByteArray bytes = MBDBParser::mbFilePlist(item);
    QVERIFY(bytes.startsWith("bplist00"));
    const PlistCFType archive = PlistCFType::createCFPropertyList(bytes);
    const PlistCFType objs = archive.get("$objects");
    QCOMPARE(objs.array_size(), objects);
    QCOMPARE(archive.get("$archiver").CFStringQString(), QStringLiteral("NSKeyedArchiver"));
    QCOMPARE(archive.get("$version").CFNumberInt64(0), 100000LL);
    // The root object is always at uid 1, just after $null.
    QCOMPARE(archive.get("$top").get("root").CFKeyedArchiverUIDGetValue(), 1);
    QCOMPARE(objs.at(0).CFStringQString(), QStringLiteral("$null"));
    QCOMPARE(objs.at(2).CFStringQString(), QStringLiteral("a/b.txt"));
    const PlistCFType root = objs.at(1);
    QCOMPARE(root.get("$class").CFKeyedArchiverUIDGetValue(), classUid);
    QCOMPARE(objs.at(classUid).get("$classname").CFStringQString(), QStringLiteral("MBFile"));
    // A missing entry is mapped to -1, the same convention the data rows use for "no entry".
    QCOMPARE(root.get("Digest").isNull() ? -1 : root.get("Digest").CFKeyedArchiverUIDGetValue(), digestUid);
    QCOMPARE(root.get("EncryptionKey").isNull() ? -1 : root.get("EncryptionKey").CFKeyedArchiverUIDGetValue(),
             keyUid);
    if (digestUid > 0) QCOMPARE(objs.at(digestUid).CFDataBytes(), digest);
    if (keyUid > 0) {
        QCOMPARE(objs.at(keyUid).get("$class").CFKeyedArchiverUIDGetValue(), keyClassUid);
        QCOMPARE(objs.at(keyUid).get("NS.data").CFDataBytes(), key);
        QCOMPARE(objs.at(keyClassUid).get("$classname").CFStringQString(), QStringLiteral("NSMutableData"));
    }
    // The keys are compared as an ordered list, so the root dictionary must yield them in exactly
    // this order: "$class" first, then the names alphabetically. Flags is written even though the
    // item never sets it. There is no key for the link target.
    QStringList keys;
    for (const PlistCFType& k : root.dict_keys()) keys << k.CFStringQString();
    QStringList expected{
        "$class",      "Birth",        "Digest",           "EncryptionKey", "Flags",           "GroupID",
        "InodeNumber", "LastModified", "LastStatusChange", "Mode",          "ProtectionClass", "RelativePath",
        "Size",        "UserID"};
    if (digestUid < 0) expected.removeOne("Digest");
    if (keyUid < 0) expected.removeOne("EncryptionKey");
    QCOMPARE(keys, expected);
}

// What the program writes, Foundation's reading of it (the generator) gives back, and so does
// the program's own reader, except a link's target, which the archive does not carry.
void TestManifestDb::mbFileFieldsReadBack() {
    Item item;
    item.domain.setVal("HomeDomain");
    // The path is stored as its UTF-8 bytes. The generator must decode it back to the same text.
    item.relativePath.setVal(QString::fromUtf8("Caf\xc3\xa9/x").toUtf8());
    item.Target.setVal("elsewhere");
    item.Digest.setVal(QByteArray(20, '\x05'));
    item.EncryptionKey.setVal(QByteArray::fromHex("04000000") + QByteArray(40, '\x06'));
    item.Mode = 0x81A4;
    item.InodeNumber = (quint64(1) << 35) + 9;
    item.UserID = 501;
    // These two values have the top bit set, to show how a signed reader widens them.
    item.GroupID = 0xFFFFFFFE;
    item.LastModified = 1600000000;
    // 0x80000000 read as a signed 32-bit number is -2147483648, the value the generator's ctime
    // check expects.
    item.LastStatusChange = 0x80000000u;
    item.Birth = 7;
    item.Size = (quint64(1) << 41) + 1;
    item.ProtectionClass = 3;
    const QString path = m_tmp.filePath("archive.bin");
    QVERIFY(testutil::writeFile(path, MBDBParser::mbFilePlist(item)));
    QString error;
    QVERIFY2(testutil::runFixture("backup_crypto.py",
                                  {"readmbfile", "--in", path, "--describe", path + ".json"}, &error),
             qPrintable(error));
    const QJsonObject r = QJsonDocument::fromJson(testutil::readFile(path + ".json")).object();
    // 0x81A4 is 33188.
    QCOMPARE(r.value("mode").toInt(), 33188);
    QCOMPARE(r.value("uid").toInt(), 501);
    QCOMPARE(r.value("gid").toDouble(), -2.0);  // signed 32-bit, widened with its sign
    QCOMPARE(r.value("ctime").toDouble(), -2147483648.0);
    QCOMPARE(r.value("mtime").toDouble(), 1600000000.0);
    QCOMPARE(r.value("btime").toInt(), 7);
    // 2^35+9 = 34359738377 and 2^41+1 = 2199023255553 both lie below 2^53, so the double
    // comparisons are exact.
    QCOMPARE(r.value("inode").toDouble(), double((quint64(1) << 35) + 9));
    QCOMPARE(r.value("size").toDouble(), double((quint64(1) << 41) + 1));
    QCOMPARE(r.value("protectionClass").toInt(), 3);
    // The item never sets Flags, so the archive carries zero.
    QCOMPARE(r.value("archiveFlags").toInt(), 0);
    QCOMPARE(r.value("relativePath").toString(), QString::fromUtf8("Caf\xc3\xa9/x"));
    QCOMPARE(r.value("digest").toString(), hexOf(item.Digest));
    QCOMPARE(r.value("encryptionKey").toString(), hexOf(item.EncryptionKey));

    Item back;
    // The program's own reader takes back the unsigned values the generator saw as negative:
    // GroupID returns as 0xFFFFFFFE and the ctime as 0x80000000.
    readMBFileArchive(MBDBParser::mbFilePlist(item), back);
    QVERIFY(!back.Target.isValid());
    QCOMPARE(back.Mode, item.Mode);
    QCOMPARE(back.InodeNumber, item.InodeNumber);
    QCOMPARE(back.GroupID, item.GroupID);
    QCOMPARE(back.LastStatusChange, item.LastStatusChange);
    QCOMPARE(back.Size, item.Size);
    QCOMPARE(hexOf(back.Digest), hexOf(item.Digest));
    QCOMPARE(hexOf(back.EncryptionKey), hexOf(item.EncryptionKey));
}

void TestManifestDb::readsGeneratedList_data() {
    QTest::addColumn<bool>("salted");
    QTest::newRow("plain") << false;
    QTest::newRow("salted") << true;
}

void TestManifestDb::readsGeneratedList() {
    QFETCH(bool, salted);
    QJsonArray files = richFiles();
    // As real backups hold it: "NS.data" a reference to the key's data object.
    files.append(rec("AppDomain-net.whatsapp.WhatsApp", "Documents/key-by-reference",
                     {{"key_hex", "03000000" + QString(80, 'c')}, {"key_reference", true}}));
    QJsonObject plan{{"list", "db"}, {"files", files}};
    if (salted)
        plan.insert("salted",
                    QJsonObject{{"password", QString::fromUtf8("pässword")}, {"salt_hex", "a1b2c3"}});
    const GeneratedBackup bk = generate(plan);
    BackupManifest bm(bk.folder);
    // A salted list is read only when the passcode is set before the parse.
    if (salted) bm.passcode = QString::fromUtf8("pässword");
    const MBDBParser::MBDBItemMap map = MBDBParser::parse(bm);
    int compared = 0;
    for (const QJsonValue& v : bk.records()) {
        const QJsonObject r = v.toObject();
        // The map is keyed by the name computed from domain and path, not by the row's fileID. The
        // "odd id" record, whose row carries forty 'f's, is still found under its computed name.
        const QString id =
            MBDBParser::getFileHashName(r.value("domain").toString(), r.value("path").toString());
        // A record with an empty domain is left out of the parsed map altogether.
        if (r.value("domain").toString().isEmpty()) {
            QVERIFY(!map.items.contains(id));
            continue;
        }
        QVERIFY2(map.items.contains(id), qPrintable(r.value("path").toString()));
        const Item it = map.items.value(id);
        if (r.value("path").toString() == "no archive") {
            // Not a keyed archive: the columns' domain and path, every other field as new.
            QCOMPARE(it.relativePath.toString(), QStringLiteral("no archive"));
            QCOMPARE(it.Mode, quint16(0));
            QCOMPARE(it.Size, quint64(0));
            QVERIFY(!it.EncryptionKey.isValid());
            // A length of 0xFFFF is what an unset binary field holds. The key stays unset because
            // the file column could not be decoded.
            QCOMPARE(it.EncryptionKey.length, quint16(0xFFFF));
            continue;
        }
        compareRecord(it, r, true);
        ++compared;
    }
    // There are ten described records. Leaving out the one without a domain gives the nine in the
    // map, and leaving out "no archive" gives eight compared.
    QCOMPARE(compared, 8);
    QCOMPARE(map.items.size(), 9);

    if (salted) {
        // Without the password the salted values are no archives: records with defaults only.
        BackupManifest locked(bk.folder);
        // Without a passcode the parse does not throw: all nine records appear, with only their
        // columns' domain and path filled in.
        const MBDBParser::MBDBItemMap plain = MBDBParser::parse(locked);
        QCOMPARE(plain.items.size(), 9);
        QCOMPARE(plain.items.value(MBDBParser::getFileHashName("HomeDomain", "Library")).Mode, quint16(0));
        // With a wrong one, the record cipher fails.
        locked.passcode = "wrong";
        try {
            MBDBParser::parse(locked);
            QFAIL("no error");
        } catch (const std::runtime_error& e) {
            QVERIFY2(QString::fromUtf8(e.what()).startsWith("MBDBParser::decryptFileDescThrow, "), e.what());
        }
    }
}

void TestManifestDb::savesByFlags() {
    const GeneratedBackup bk = generate(QJsonObject{{"list", "db"}, {"files", richFiles()}});
    const QString db = QDir(bk.folder).filePath("Manifest.db");
    // A snapshot of the row with no domain, which the save must leave byte for byte as it was.
    const QString noDomainBefore =
        rawsql::query(db, "select fileID, hex(file), flags from Files where domain=''");
    BackupManifest bm(bk.folder);
    MBDBParser::MBDBItemMap map = MBDBParser::parse(bm);
    auto take = [&map](const char* domain, const QString& path) {
        return map.items.value(MBDBParser::getFileHashName(domain, path));
    };
    // Every parsed record is passed along unchanged. The changed copies appended later share ids
    // with some of these, so the save has to apply the flagged copy and ignore the unflagged
    // duplicate.
    QList<Item> items = map.items.values();  // unchanged records cost nothing

    Item store = take("AppDomain-net.whatsapp.WhatsApp", "Documents/ChatStorage.sqlite");
    store.Size = 4096;
    store.updated = true;
    Item gone = take("MediaDomain", "Media/link");
    // A record flagged as both removed and added ends up with no row at all.
    gone.removed = gone.added = true;
    Item folder;
    folder.domain.setVal("HomeDomain");
    folder.relativePath.setVal("new folder");
    folder.Mode = 0x41ED;
    // A folder's target is not written: the row gets flags 2 and no target.
    folder.Target.setVal("ignored");
    folder.added = true;
    Item link;
    link.domain.setVal("HomeDomain");
    link.relativePath.setVal("new link");
    // Mode 0xA1ED is a symbolic link, written with flags 4. A regular file, 0x81A4, gets flags 1.
    link.Mode = 0xA1ED;
    link.Target.setVal("/x");
    link.added = true;
    Item newFile = link;
    newFile.relativePath.setVal("new file");
    newFile.Mode = 0x81A4;
    // The default-constructed binary clears the target copied over from the link.
    newFile.Target = MBDBParser::_MBDBBinary();
    Item notThere = newFile;
    notThere.relativePath.setVal("added and updated");
    // Added together with updated, the record is not written at all (checked below).
    notThere.updated = true;
    // The update goes to the computed fileID, and no row has that id, so the row with forty 'f's
    // keeps size 0.
    Item odd = take("HomeDomain", "odd id");  // its row's fileID is not the computed one
    odd.Size = 99;
    odd.updated = true;
    items << store << gone << folder << link << newFile << notThere << odd;
    listwrite::putThrow(items, bm);

    const QHash<QString, QJsonObject> rows = readBack(db);
    QCOMPARE(rows.value("Documents/ChatStorage.sqlite").value("size").toInt(), 4096);
    QCOMPARE(rows.value("Documents/ChatStorage.sqlite").value("flags").toInt(), 1);
    QCOMPARE(rows.value("Documents/ChatStorage.sqlite").value("encryptionKey").toString(),
             hexOf(store.EncryptionKey));
    QVERIFY(!rows.contains("Media/link"));
    QCOMPARE(rows.value("new folder").value("flags").toInt(), 2);
    QCOMPARE(rows.value("new link").value("flags").toInt(), 4);
    QCOMPARE(rows.value("new file").value("flags").toInt(), 1);
    QCOMPARE(rows.value("new file").value("fileID").toString(), newFile.backupFileName());
    QCOMPARE(rows.value("new file").value("mode").toInt(), 0x81A4);
    QVERIFY(!rows.contains("added and updated"));
    QCOMPARE(rows.value("odd id").value("size").toInt(), 0);
    QCOMPARE(rows.value("odd id").value("fileID").toString(), QString(40, 'f'));
    QCOMPARE(rows.value("Library").value("mode").toInt(), 0x41ED);  // untouched rows stay
    QCOMPARE(rawsql::query(db, "select fileID, hex(file), flags from Files where domain=''"), noDomainBefore);
    // Nine generated rows, less the removed link, plus the new folder, link and file, make 11.
    QCOMPARE(rawsql::query(db, "select count(*) from Files"), QStringLiteral("11"));
}

void TestManifestDb::saltedRoundTrip() {
    const QString password = QString::fromUtf8("s\xc3\xa4lt pw");
    const GeneratedBackup bk =
        generate(QJsonObject{{"list", "db"},
                             {"files", richFiles()},
                             {"salted", QJsonObject{{"password", password}, {"salt_hex", "00ff"}}}});
    BackupManifest bm(bk.folder);
    bm.passcode = password;
    const MBDBParser::MBDBItemMap first = MBDBParser::parse(bm);
    QList<Item> items;
    for (Item it : first.items) {
        // The record with no archive is left out, as it has nothing to write back.
        if (it.relativePath.toString() == "no archive") continue;
        // With every remaining record flagged, each salted value is encrypted again by this
        // program.
        it.updated = true;  // every record written again
        items << it;
    }
    Item added;
    added.domain.setVal("HomeDomain");
    added.relativePath.setVal("added");
    added.Size = 12;
    added.added = true;
    items << added;
    listwrite::putThrow(items, bm);

    const QString db = QDir(bk.folder).filePath("Manifest.db");
    // The nine generated rows and the added one make ten, and all ten still hold text.
    QCOMPARE(rawsql::query(db, "select count(*) from Files where typeof(file)='text'"), QStringLiteral("10"));
    const QHash<QString, QJsonObject> rows = readBack(db, password);
    QCOMPARE(rows.value("added").value("size").toInt(), 12);
    // No archiveError means the generator decrypted the added record's value with the password and
    // decoded it as an archive.
    QVERIFY(!rows.value("added").contains("archiveError"));

    const MBDBParser::MBDBItemMap second = MBDBParser::parse(bm);
    // The rewrite keeps every earlier record and adds one.
    QCOMPARE(second.items.size(), first.items.size() + 1);
    for (const QJsonValue& v : bk.records()) {
        const QJsonObject r = v.toObject();
        if (r.value("domain").toString().isEmpty() || r.value("path").toString() == "no archive") continue;
        const Item it = second.items.value(
            MBDBParser::getFileHashName(r.value("domain").toString(), r.value("path").toString()));
        compareRecord(it, r, false);
        QVERIFY(!it.Target.isValid());  // the archive written here carries no target
    }
}

void TestManifestDb::bothListsAndNeither() {
    // Both lists: Manifest.mbdb is read and written; Manifest.db is not even opened.
    const GeneratedBackup both = generate(QJsonObject{{"list", "both"}, {"files", richFiles()}});
    const QString db = QDir(both.folder).filePath("Manifest.db");
    // The database is overwritten with junk. An unchanged file afterwards shows that neither the
    // parse nor the save touched it.
    QVERIFY(testutil::writeFile(db, "not a database"));
    BackupManifest bm(both.folder);
    MBDBParser::MBDBItemMap map = MBDBParser::parse(bm);
    // When both lists exist, parse gives what Manifest.mbdb alone gives.
    QCOMPARE(map.items.size(), MBDBParser::parseMbdbThrow(QDir(both.folder)).items.size());
    QVERIFY(map.items.size() >= 8);
    Item& store = map.items[MBDBParser::getFileHashName("AppDomain-net.whatsapp.WhatsApp",
                                                        "Documents/ChatStorage.sqlite")];
    store.Size = 777;
    store.updated = true;
    listwrite::putThrow(map.items.values(), bm);
    QCOMPARE(testutil::readFile(db), QByteArray("not a database"));
    QCOMPARE(MBDBParser::parseMbdbThrow(QDir(both.folder))
                 .items
                 .value(MBDBParser::getFileHashName("AppDomain-net.whatsapp.WhatsApp",
                                                    "Documents/ChatStorage.sqlite"))
                 .Size,
             quint64(777));

    // Neither list: parsing fails as opening Manifest.mbdb does; saving creates one.
    const GeneratedBackup none = generate(QJsonObject{{"list", "none"}});
    BackupManifest empty(none.folder);
    QFile mbdb(QDir(none.folder).filePath("Manifest.mbdb"));
    // The failed open provides the exact error text that the parse's message must contain.
    QVERIFY(!mbdb.open(QIODevice::ReadOnly));
    try {
        MBDBParser::parse(empty);
        QFAIL("no error");
    } catch (const std::runtime_error& e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains(mbdb.errorString()), e.what());
    }
    Item one;
    one.domain.setVal("HomeDomain");
    one.relativePath.setVal("x");
    // Saving into a folder with no list creates Manifest.mbdb, not Manifest.db.
    listwrite::putThrow({one}, empty);
    QVERIFY(QFile::exists(mbdb.fileName()));
    QVERIFY(!QFile::exists(QDir(none.folder).filePath("Manifest.db")));
    QCOMPARE(MBDBParser::parse(empty).items.size(), 1);
}

void TestManifestDb::recordCipher() {
    const QByteArray k16(16, '\x01');
    // Even an empty record encrypts to one full 16-byte block, so padding is always added.
    QCOMPARE(MBDBParser::encryptFileDescThrow(QByteArray(), k16).size(), 16);
    QCOMPARE(MBDBParser::decryptFileDescThrow(MBDBParser::encryptFileDescThrow(QByteArray(), k16), k16),
             QByteArray());
    // Empty input decrypts to empty under any key length, even 0, 5 or 20. The key size is not
    // checked in that case.
    for (int n : {0, 5, 16, 20, 32})
        QCOMPARE(MBDBParser::decryptFileDescThrow(QByteArray(), QByteArray(n, 'k')), QByteArray());
    // 13000 bytes, spread over many blocks, round-trip under 24- and 32-byte keys.
    for (int n : {24, 32}) {
        const QByteArray key(n, '\x07');
        const QByteArray data = QByteArray("record bytes ").repeated(1000);
        QCOMPARE(MBDBParser::decryptFileDescThrow(MBDBParser::encryptFileDescThrow(data, key), key), data);
    }
    const struct {
        bool encrypt;
        QByteArray data;
        QByteArray key;
        const char* message;
    } failures[] = {
        {true, QByteArray(), QByteArray(20, 'k'), "MBDBParser::encryptFileDescThrow, invalid key size."},
        {true, "x", QByteArray(), "MBDBParser::encryptFileDescThrow, invalid key size."},
        {false, QByteArray(16, 'x'), QByteArray(20, 'k'),
         "MBDBParser::decryptFileDescThrow, invalid key size."},
        {false, MBDBParser::encryptFileDescThrow("some record", k16), QByteArray(16, '\x02'),
         "MBDBParser::decryptFileDescThrow, QOpenSSLEVPAES::finalAll, EVP_CipherFinal return false."},
        {false, QByteArray(15, 'x'), k16,
         "MBDBParser::decryptFileDescThrow, QOpenSSLEVPAES::finalAll, EVP_CipherFinal return false."},
    };
    for (const auto& f : failures) {
        try {
            if (f.encrypt)
                MBDBParser::encryptFileDescThrow(f.data, f.key);
            else
                MBDBParser::decryptFileDescThrow(f.data, f.key);
            QFAIL(f.message);
        } catch (const std::runtime_error& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QString::fromLatin1(f.message));
        }
    }
    // The record key: the first 16 bytes of SHA-1 over the password and the salt.
    QCOMPARE(MBDBParser::fileDescKey("abc", "").toHex(), QByteArray("a9993e364706816aba3e25717850c26c"));
    // The key depends only on password and salt joined together, so "ab" with "c" gives the same
    // key as "abc" with no salt.
    QCOMPARE(MBDBParser::fileDescKey("ab", "c"), MBDBParser::fileDescKey("abc", ""));
}

namespace {

// An encrypted backup opened as the password unlock does it: keybag unlocked, manifest key
// unwrapped, Manifest.db decrypted into a copy.
void openEncrypted(BackupManifest& bm, const QString& password, const QString& copyPath) {
    // The steps must run in this order. The keybag comes from the manifest info, it must be
    // unlocked before any key is unwrapped, and the manifest key is needed to decrypt the
    // database.
    bm.readManifestInfo();
    QVERIFY(bm.info.IsEncrypted);
    bm.keybag = parseKeybag(bm.info.BackupKeyBag);
    QVERIFY(unlockWithPasscode(password.toUtf8(), bm.keybag));
    const QByteArray wrapped = bm.info.ManifestKey;
    // 44 bytes: a 4-byte little-endian protection class, then the 40-byte wrapped key.
    QCOMPARE(wrapped.size(), 44);
    bm.manifestKey =
        unwrapKeyForClass(bm.keybag, qFromLittleEndian<qint32>(wrapped.constData()), wrapped.mid(4));
    QCOMPARE(bm.manifestKey.size(), 32);
    // The encrypted Manifest.db stays as it is. The plaintext goes to copyPath, which parse then
    // reads through decryptedManifestPath.
    bm.decryptManifestDbThrow(bm.manifestKey, bm.folder.absoluteFilePath("Manifest.db"), copyPath);
    bm.decryptedManifestPath = copyPath;
    // The passcode is stored as well, as the salted-list tests above do before parsing.
    bm.passcode = password;
}

}  // namespace

// An encrypted backup: the list and the stored files open with the keys the keybag gives, and
// a save leaves a Manifest.db that the generator decrypts and reads with the changes.
void TestManifestDb::encryptedBackup() {
    const QString password = "backup pw";
    const GeneratedBackup bk = generate(QJsonObject{
        {"list", "db"},
        {"encryption", QJsonObject{{"password", password}}},
        {"files", QJsonArray{rec("HomeDomain", "Library", {{"kind", "dir"}}),
                             rec("AppDomain-net.whatsapp.WhatsApp", "Documents/ChatStorage.sqlite",
                                 {{"content", QString("message store ").repeated(700)}, {"pclass", 3}}),
                             rec("HomeDomain", "class four", {{"content", "four"}, {"pclass", 4}})}}});
    BackupManifest bm(bk.folder);
    openEncrypted(bm, password, bm.folder.absoluteFilePath("Manifest-decrypted.db"));
    MBDBParser::MBDBItemMap map = MBDBParser::parse(bm);
    QCOMPARE(map.items.size(), 3);
    for (const QJsonValue& v : bk.records()) {
        const QJsonObject r = v.toObject();
        // Here the generator's file_id equals the computed name, so it finds the parsed record.
        const Item it = map.items.value(r.value("file_id").toString());
        compareRecord(it, r, true);
        // Folders have no stored content and no file key to check.
        if (it.isFolder()) continue;
        // The key's leading four bytes are skipped, and the rest is unwrapped under the record's
        // own protection class.
        const QByteArray key = unwrapKeyForClass(bm.keybag, it.ProtectionClass, it.EncryptionKey.val.mid(4));
        QCOMPARE(key.toHex(), r.value("file_key_hex").toString().toLatin1());
        const QString out = m_tmp.filePath("plain/" + r.value("file_id").toString());
        bm.decryptFileThrow(key, bm.folder.absoluteFilePath(r.value("stored_path").toString()), out, nullptr,
                            nullptr);
        // The SHA-1 of the decrypted content must match the generator's, which shows the right key
        // and a complete decryption.
        QCOMPARE(QCryptographicHash::hash(testutil::readFile(out), QCryptographicHash::Sha1).toHex(),
                 r.value("content_sha1").toString().toLatin1());
    }

    Item& store = map.items[MBDBParser::getFileHashName("AppDomain-net.whatsapp.WhatsApp",
                                                        "Documents/ChatStorage.sqlite")];
    store.Size = 123456;
    store.updated = true;
    Item added;
    added.domain.setVal("AppDomain-net.whatsapp.WhatsApp");
    added.relativePath.setVal("Documents/added");
    added.added = true;
    listwrite::putThrow(map.items.values() << added, bm);

    const QString manifestKeyHex =
        bk.desc.value("encryption").toObject().value("manifest_key_hex").toString();
    // Written back as real backups hold it: the SQLite file and one full PKCS#7 padding block,
    // which the generator checks.
    QCOMPARE(QFileInfo(bm.folder.absoluteFilePath("Manifest.db")).size() % 512, qint64(16));
    QVERIFY(testutil::runFixture("backup_crypto.py", {"decryptdb", "--key", manifestKeyHex, "--in",
                                                      bm.folder.absoluteFilePath("Manifest.db"), "--out",
                                                      m_tmp.filePath("generator.db")}));
    const QHash<QString, QJsonObject> rows = readBack(m_tmp.filePath("generator.db"));
    // The three generated rows plus the added one.
    QCOMPARE(rows.size(), 4);
    QCOMPARE(rows.value("Documents/ChatStorage.sqlite").value("size").toInt(), 123456);
    QVERIFY(rows.contains("Documents/added"));
    // The save leaves no work or journal file beside the three expected.
    QCOMPARE(QDir(bk.folder).entryList({"*.db*", "*Manifest*"}, QDir::Files | QDir::Hidden),
             (QStringList{"Manifest-decrypted.db", "Manifest.db", "Manifest.plist"}));
}

void TestManifestDb::encryptedSaveFailures_data() {
    QTest::addColumn<bool>("afterCommit");
    QTest::newRow("failure before the commit") << false;
    QTest::newRow("failure while enciphering, after the commit") << true;
}

// A save that fails anywhere leaves the backup's Manifest.db byte for byte as it was.
void TestManifestDb::encryptedSaveFailures() {
    QFETCH(bool, afterCommit);
    const QString password = "pw";
    QJsonArray files;
    // 200 rows give the save a database of some size. The records hold no stored files, so only
    // the list matters.
    for (int i = 0; i < 200; ++i)
        files.append(
            rec("HomeDomain", QString("Library/file %1").arg(i), {{"stored", false}, {"size", 1000}}));
    const GeneratedBackup bk = generate(
        QJsonObject{{"list", "db"}, {"encryption", QJsonObject{{"password", password}}}, {"files", files}});
    BackupManifest bm(bk.folder);
    // The decrypted copy lies outside the backup folder here, so that only the enciphering
    // writes into the folder.
    const QString copy = m_tmp.filePath(QString("copy%1.db").arg(afterCommit));
    openEncrypted(bm, password, copy);
    const QByteArray before = testutil::readFile(bm.folder.absoluteFilePath("Manifest.db"));
    const QStringList listing =
        QDir(bk.folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    MBDBParser::MBDBItemMap map = MBDBParser::parse(bm);
    Item& changed = map.items[MBDBParser::getFileHashName("HomeDomain", "Library/file 7")];
    changed.Size = 2000;  // the same width in the archive: the copy keeps its size
    changed.updated = true;

    // Kept so that the original key can be put back whichever way the save fails.
    const QByteArray manifestKey = bm.manifestKey;
    if (afterCommit) {
        // A key the cipher refuses: the commit succeeds on the work copy, the enciphering fails.
        bm.manifestKey.chop(1);
    } else {
        // A trigger in the decrypted copy aborts any update of Files, so the save fails inside its
        // transaction, before any commit.
        sqlite3* raw = nullptr;
        QCOMPARE(sqlite3_open(copy.toUtf8().constData(), &raw), SQLITE_OK);
        QCOMPARE(sqlite3_exec(raw,
                              "create trigger refuse after update on Files "
                              "begin select raise(abort, 'forced failure'); end",
                              nullptr, nullptr, nullptr),
                 SQLITE_OK);
        sqlite3_close(raw);
    }
    QString error;
    try {
        listwrite::putThrow(map.items.values(), bm);
    } catch (const std::runtime_error& e) {
        error = QString::fromUtf8(e.what());
    }
    // The key is restored before the checks, because a failed QVERIFY returns at once and the
    // reread below needs the full key.
    bm.manifestKey = manifestKey;
    QVERIFY2(!error.isEmpty(), "the save did not fail");
    QVERIFY2(afterCommit ? error.contains("invalid key size") : error.contains("forced failure"),
             qPrintable(error));
    QCOMPARE(testutil::readFile(bm.folder.absoluteFilePath("Manifest.db")), before);
    // Not even a leftover temporary file remains in the backup folder.
    QCOMPARE(QDir(bk.folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), listing);
    // The decrypted form keeps reading as Manifest.db does: the change reached neither.
    QCOMPARE(rawsql::query(copy, "select count(*) from Files"), QStringLiteral("200"));
    BackupManifest reread(bk.folder);
    reread.manifestKey = bm.manifestKey;
    reread.decryptedManifestPath = copy;
    // The copy is read as it stands. The old size 1000 shows the change was not kept there either.
    QCOMPARE(MBDBParser::parse(reread).items.value(changed.backupFileName()).Size, quint64(1000));
}

// The slots below are defined after the moc include; the declarations in the class are all the
// meta-object code needs.
TLX_TEST_MAIN(TestManifestDb)
#include "tst_manifestdb.moc"

void TestManifestDb::partialRead_data() {
    QTest::addColumn<double>("highest");
    QTest::addColumn<bool>("salted");
    // The generator writes each number in the fewest bytes that hold it, as real archives do.
    QTest::newRow("one byte") << 200.0 << false;
    // 3000000000 is above 2^31, so it cannot take a narrower signed form.
    QTest::newRow("four bytes") << 3000000000.0 << false;
    QTest::newRow("eight bytes, beyond 32 bits") << double((quint64(1) << 40) + 3) << false;
    // 9.3e18 is above 2^63 (about 9.223e18), so only the sixteen-byte form holds it.
    QTest::newRow("sixteen bytes") << 9300000000000000000.0 << false;
    QTest::newRow("salted list") << double((quint64(1) << 40) + 3) << true;
}

// A partial read decodes only the records it takes, and still counts the inode number of every
// record of the list as the whole read does, whatever form the archive holds it in; a record it
// takes is the whole read's.
void TestManifestDb::partialRead() {
    QFETCH(double, highest);
    QFETCH(bool, salted);
    const QString app = "AppDomain-net.whatsapp.WhatsApp";
    QJsonObject plan{
        {"list", "db"},
        {"files",
         QJsonArray{rec("HomeDomain", "a", {{"inode", 5}}),
                    rec(app, "Documents/taken",
                        {{"inode", 6},
                         {"key_hex", "03000000" + QString(80, 'a')},
                         {"pclass", 3},
                         {"digest_hex", QString(40, '1')}}),
                    rec("HomeDomain", "Library/highest", {{"inode", highest}}),
                    rec("HomeDomain", "by reference",
                        {{"inode", 7}, {"key_hex", "03000000" + QString(80, 'c')}, {"key_reference", true}}),
                    rec("HomeDomain", "no archive", {{"file_blob_hex", "6e6f74206120706c697374"}})}}};
    if (salted) plan.insert("salted", QJsonObject{{"password", "pw"}, {"salt_hex", "a1b2c3"}});
    const GeneratedBackup bk = generate(plan);
    BackupManifest bm(bk.folder);
    if (salted) bm.passcode = "pw";

    const MBDBParser::MBDBItemMap whole = MBDBParser::parse(bm);
    int asked = 0;
    const MBDBParser::MBDBItemMap partial =
        MBDBParser::parseWantedThrow(bm, [&asked, &app](const Item& record) {
            ++asked;
            return record.domain.toString() == app;
        });
    // All five records are offered, the one with no archive included.
    QCOMPARE(asked, 5);
    // The inode maxima match those of the whole read, though four of the five records are never
    // kept.
    QCOMPARE(partial.maxInode64, whole.maxInode64);
    QCOMPARE(partial.maxInode, whole.maxInode);
    QVERIFY(whole.maxInode64 >= 7);
    const QString taken = MBDBParser::getFileHashName(app, "Documents/taken");
    QCOMPARE(partial.items.keys(), QStringList{taken});
    // Equal serialisations show that the kept record matches the whole read's in every field the
    // archive carries.
    QCOMPARE(MBDBParser::mbFilePlist(partial.items.value(taken)),
             MBDBParser::mbFilePlist(whole.items.value(taken)));

    // The number read alone is the whole read's wherever it answers; the generator's archives
    // (integers of up to 8 bytes) it always answers.
    if (salted) return;
    const QList<QStringList> rows =
        rawsql::rows(bk.folder + "/Manifest.db", "select relativePath, hex(file) from Files");
    QCOMPARE(rows.size(), 5);
    for (const QStringList& row : rows) {
        const QByteArray archive = QByteArray::fromHex(row.value(1).toLatin1());
        Item item;
        readMBFileArchive(archive, item);
        quint64 inode = 0;
        // readMBFileInodeNumber reads only the inode number, and returns false when it cannot
        // answer.
        const bool alone = readMBFileInodeNumber(archive, &inode);
        if (alone) QCOMPARE(inode, item.InodeNumber);
        // 9223372036854775808.0 is 2^63. Only the sixteen-byte row reaches it, and that one row is
        // where the number alone gets no answer.
        const bool wide = row.value(0) == "Library/highest" && highest >= 9223372036854775808.0;
        // The check requires an answer exactly for the rows that hold a binary plist and are not
        // that wide row, so the "no archive" row must give none.
        QCOMPARE(alone, archive.startsWith("bplist") && !wide);
    }
}
