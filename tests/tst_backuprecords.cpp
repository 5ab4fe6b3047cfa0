// File records of a backup's list and the names and places of their stored files.
#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

#include "itunes/MBDBParser.h"
#include "testutil.h"

namespace {

// The length is set apart from val, so tests can build pairs such as length 0xFFFF with stale
// bytes.
MBDBParser::_MBDBBinary binary(int length, const QByteArray& val = QByteArray()) {
    MBDBParser::_MBDBBinary b;
    b.length = quint16(length);
    b.val = val;
    return b;
}

// A null QByteArray leaves the field unset (absent), while an empty non-null one sets it to empty.
// This lets tests compare the two forms.
MBDBParser::_MBDBItem item(const QByteArray& domain, const QByteArray& path) {
    MBDBParser::_MBDBItem it;
    if (!domain.isNull()) it.domain.setVal(domain);
    if (!path.isNull()) it.relativePath.setVal(path);
    return it;
}

}  // namespace

class TestBackupRecords : public QObject {
    Q_OBJECT

private slots:
    // An id is the hex SHA-1 of the UTF-8 text "domain-path". An empty path keeps the dash
    // ("HomeDomain-"), and a dash inside the domain is not escaped ("AppDomain-X-Café/A").
    void fileIds_data() {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("id");
        QTest::newRow("known id") << "HomeDomain"
                                  << "Library/Preferences"
                                  << "5f5e43af7970eafdc1329b189f273793e709c809";
        QTest::newRow("domain root")
            << "HomeDomain"
            << "" << QString(QCryptographicHash::hash("HomeDomain-", QCryptographicHash::Sha1).toHex());
        QTest::newRow("UTF-8, case kept, no normalisation")
            << "AppDomain-X" << QString::fromUtf8("Caf\xc3\xa9/A")
            << QString(
                   QCryptographicHash::hash("AppDomain-X-Caf\xc3\xa9/A", QCryptographicHash::Sha1).toHex());
    }
    void fileIds() {
        QFETCH(QString, domain);
        QFETCH(QString, path);
        QFETCH(QString, id);
        QCOMPARE(MBDBParser::getFileHashName(domain, path), id);
        // An empty path is passed as a null array, so the record's path is absent; it must still
        // give the same id as the string form.
        QCOMPARE(item(domain.toUtf8(), path.isEmpty() ? QByteArray() : path.toUtf8()).backupFileName(), id);
    }

    // An absent and an empty relative path (and the same for the domain) name the same file.
    void absentAndEmptyStringsGiveOneId() {
        const QString id = MBDBParser::getFileHashName("HomeDomain", "");
        MBDBParser::_MBDBItem absent = item("HomeDomain", QByteArray());
        MBDBParser::_MBDBItem empty = item("HomeDomain", "");
        // Length 0xFFFF marks an absent string; setting an empty value gives length 0.
        QCOMPARE(absent.relativePath.length, quint16(0xFFFF));
        QCOMPARE(empty.relativePath.length, quint16(0));
        QCOMPARE(absent.backupFileName(), id);
        QCOMPARE(empty.backupFileName(), id);
    }

    // A string is valid only when its length is neither 0xFFFF nor 0, whatever bytes val holds.
    // toString stops at the first zero byte, so "ab\0cd" reads "ab". Invalid strings read as empty
    // text.
    void binaryValidity_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<QByteArray>("val");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("text");
        QTest::newRow("absent") << 0xFFFF << QByteArray() << false << "";
        QTest::newRow("absent with stale bytes") << 0xFFFF << QByteArray("x") << false << "";
        QTest::newRow("empty") << 0 << QByteArray("x") << false << "";
        QTest::newRow("text") << 3 << QByteArray("abc") << true << "abc";
        QTest::newRow("up to the first zero byte") << 5 << QByteArray("ab\0cd", 5) << true << "ab";
    }
    void binaryValidity() {
        QFETCH(int, length);
        QFETCH(QByteArray, val);
        QFETCH(bool, valid);
        QFETCH(QString, text);
        const MBDBParser::_MBDBBinary b = binary(length, val);
        QCOMPARE(b.isValid(), valid);
        QCOMPARE(b.toString(), text);
    }

    // In these rows, files sit in a subfolder named by the id's first two characters only when
    // Manifest.db exists and Manifest.mbdb does not. Any Manifest.mbdb, or no list at all, keeps
    // the flat layout.
    void storedFilePath_data() {
        QTest::addColumn<bool>("mbdb");
        QTest::addColumn<bool>("db");
        QTest::addColumn<bool>("nested");
        QTest::newRow("only Manifest.db") << false << true << true;
        QTest::newRow("only Manifest.mbdb") << true << false << false;
        QTest::newRow("both lists") << true << true << false;
        QTest::newRow("neither") << false << false << false;
    }
    void storedFilePath() {
        QFETCH(bool, mbdb);
        QFETCH(bool, db);
        QFETCH(bool, nested);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QDir folder(tmp.path());
        if (mbdb) QVERIFY(testutil::writeFile(folder.filePath("Manifest.mbdb"), "mbdb\x05\x00"));
        if (db) QVERIFY(testutil::writeFile(folder.filePath("Manifest.db"), ""));
        QCOMPARE(MBDBParser::isIos10Mbdb(folder), nested);

        const QString id = "5f5e43af7970eafdc1329b189f273793e709c809";
        const QString expected = nested ? folder.absoluteFilePath("5f/" + id) : folder.absoluteFilePath(id);
        // With the last argument false, the path is only computed. With true, the two-character
        // folder is created in the nested layout; the file itself is never created.
        QCOMPARE(MBDBParser::getBKFilePath(folder, id, false), expected);
        QVERIFY(!QFileInfo::exists(folder.filePath("5f")));
        QCOMPARE(MBDBParser::getBKFilePath(folder, id, true), expected);
        QCOMPARE(QFileInfo(folder.filePath("5f")).isDir(), nested);
        QVERIFY(!QFileInfo::exists(expected));
    }

    // A folder named Manifest.db is no list: the flat layout stays.
    void listThatIsAFolderDoesNotCount() {
        QTemporaryDir tmp;
        const QDir folder(tmp.path());
        QVERIFY(folder.mkdir("Manifest.db"));
        QVERIFY(!MBDBParser::isIos10Mbdb(folder));
    }

    // The digest is the SHA-1 of the file's bytes as 20 raw bytes, and a missing file gives an
    // empty array. The 100000-byte row checks that content spread over several reads hashes as a
    // whole.
    void fileHash_data() {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("digestHex");
        QTest::newRow("missing") << false << QByteArray() << QByteArray();
        QTest::newRow("empty") << true << QByteArray()
                               << QByteArray("da39a3ee5e6b4b0d3255bfef95601890afd80709");
        QTest::newRow("abc") << true << QByteArray("abc")
                             << QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d");
        QTest::newRow("larger than one read")
            << true << QByteArray(100000, 'a')
            << QCryptographicHash::hash(QByteArray(100000, 'a'), QCryptographicHash::Sha1).toHex();
    }
    void fileHash() {
        QFETCH(bool, exists);
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, digestHex);
        QTemporaryDir tmp;
        const QString path = tmp.filePath("f");
        if (exists) QVERIFY(testutil::writeFile(path, content));
        const QByteArray digest = MBDBParser::readFileHash(path);
        QCOMPARE(digest.toHex(), digestHex);
        QCOMPARE(digest.size(), exists ? 20 : 0);
    }

    // Records order by domain first, then path, case-sensitively by code unit: "B" (0x42) sorts
    // before "a" (0x61). In the last row, U+FF41 is one UTF-16 unit 0xFF41, while U+1F600 starts
    // with the surrogate 0xD83D. So the first is not less, although its UTF-8 lead byte 0xEF is
    // below 0xF0.
    void sortOrder_data() {
        QTest::addColumn<QByteArray>("domainA");
        QTest::addColumn<QByteArray>("pathA");
        QTest::addColumn<QByteArray>("domainB");
        QTest::addColumn<QByteArray>("pathB");
        QTest::addColumn<bool>("less");
        QTest::newRow("domain first")
            << QByteArray("A") << QByteArray("z") << QByteArray("B") << QByteArray("a") << true;
        QTest::newRow("then path") << QByteArray("A") << QByteArray("a") << QByteArray("A") << QByteArray("b")
                                   << true;
        QTest::newRow("equal is not less")
            << QByteArray("A") << QByteArray("a") << QByteArray("A") << QByteArray("a") << false;
        QTest::newRow("case-sensitive: upper first")
            << QByteArray("a") << QByteArray() << QByteArray("B") << QByteArray() << false;
        QTest::newRow("absent path equals empty")
            << QByteArray("A") << QByteArray() << QByteArray("A") << QByteArray("") << false;
        QTest::newRow("UTF-16 units, not bytes") << QByteArray("\xef\xbd\x81") /* U+FF41 */ << QByteArray()
                                                 << QByteArray("\xf0\x9f\x98\x80") /* U+1F600 */
                                                 << QByteArray() << false;
    }
    void sortOrder() {
        QFETCH(QByteArray, domainA);
        QFETCH(QByteArray, pathA);
        QFETCH(QByteArray, domainB);
        QFETCH(QByteArray, pathB);
        QFETCH(bool, less);
        QCOMPARE(compareMBDBItemLess(item(domainA, pathA), item(domainB, pathB)), less);
    }

    // Each reader stores a record under its id; the later one with the same id wins, and the
    // highest inode number is kept both cut to 32 bits and whole.
    void mapFollowsInodes() {
        MBDBParser::MBDBItemMap map;
        QCOMPARE(map.maxInode, 0);
        QCOMPARE(map.maxInode64, quint64(0));
        MBDBParser::_MBDBItem a = item("D", "a");
        a.InodeNumber = 7;
        map.insert(a);
        MBDBParser::_MBDBItem again = item("D", "a");
        again.InodeNumber = 3;
        again.Size = 99;
        map.insert(again);
        QCOMPARE(map.items.size(), 1);
        QCOMPARE(map.items.value(MBDBParser::getFileHashName("D", "a")).Size, quint64(99));
        // maxInode stays 7 although the replacing record has inode 3: the maximum covers every
        // insert, not only the records kept.
        QCOMPARE(map.maxInode, 7);

        MBDBParser::_MBDBItem big = item("D", "big");
        big.InodeNumber = 0x100000005ULL;  // a Manifest.db number beyond 32 bits
        map.insert(big);
        // maxInode is the low 32 bits of the largest full number. 0x100000005 gives 5, which
        // replaces 7 although 5 is smaller.
        QCOMPARE(map.maxInode, 5);
        QCOMPARE(map.maxInode64, quint64(0x100000005ULL));

        MBDBParser::_MBDBItem high = item("D", "high");  // a Manifest.mbdb field 00000002 00000001
        high.inodeHigh = 2;
        high.InodeNumber = 1;
        map.insert(high);
        // inodeHigh and InodeNumber combine as high shifted left 32 bits plus low: 2 and 1 give
        // 0x200000001.
        QCOMPARE(map.maxInode64, quint64(0x200000001ULL));
    }
};

TLX_TEST_MAIN(TestBackupRecords)
#include "tst_backuprecords.moc"
