// The Manifest.mbdb file list: reading generated lists, cut and hostile ones, and writing
// them back.
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "generatedbackup.h"
#include "itunes/MBDBParser.h"
#include "listwrite.h"
#include "testutil.h"

using Item = MBDBParser::_MBDBItem;

namespace {

using backupplan::rec;

// A described string field as the reader must give it: null for absent.
void compareBinary(const MBDBParser::_MBDBBinary& b, const QJsonValue& hex, const char* what) {
    if (hex.isNull()) {
        QVERIFY2(b.length == 0xFFFF, what);
    } else {
        QCOMPARE(b.length, quint16(hex.toString().size() / 2));
        QCOMPARE(QString::fromLatin1(b.val.toHex()), hex.toString());
    }
}

QStringList folderListing(const QString& path) {
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace

class TestMbdb : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;
    int m_count = 0;

    QString newDir() { return m_tmp.filePath(QString("bk%1").arg(++m_count)); }

    GeneratedBackup generate(const QJsonObject& plan) {
        GeneratedBackup bk;
        QString error;
        if (!bk.generate(newDir(), plan, &error)) qFatal("make_backup.py: %s", qPrintable(error));
        return bk;
    }

    // Files with every kind of field: strings of all three kinds, properties, a 64-bit
    // inode field, the largest numbers.
    static QJsonArray richFiles() {
        QJsonArray props;
        for (int i = 0; i < 200; ++i)
            props.append(QJsonArray{QString("name%1").arg(i), QString("value%1").arg(i)});
        QJsonArray oddProps{QJsonArray{"", QJsonValue()},
                            QJsonArray{QJsonValue(), QJsonObject{{"hex", "00ff10"}}}};
        return QJsonArray{
            rec("SysContainerDomain-x", "Library", {{"kind", "dir"}}),
            rec("AppDomain-net.whatsapp.WhatsApp", "Documents/ChatStorage.sqlite",
                {{"content", "store"}, {"key_hex", "03000000" + QString(80, 'a')}, {"pclass", 4}}),
            rec("AppDomain-net.whatsapp.WhatsApp", "", {{"kind", "dir"}, {"mode", 0x41C0}}),
            rec("MediaDomain", "link", {{"kind", "link"}, {"target", "../Media/x"}}),
            rec("HomeDomain", "props", {{"properties", props}}),
            rec("HomeDomain", "odd props", {{"properties", oddProps}, {"digest_hex", ""}}),
            rec("HomeDomain", QString::fromUtf8("Caf\xc3\xa9 \xe2\x9c\x93"),
                {{"inode", double((quint64(1) << 32) | 2)},
                 {"uid", 4294967295.0},
                 {"mtime", 4294967295.0},
                 {"size", double(quint64(1) << 40)},
                 {"pclass", 255}}),
        };
    }

private slots:
    void initTestCase() { QVERIFY(m_tmp.isValid()); }

    // Every field the generator wrote comes back; nothing is written into the folder.
    void readsEveryField() {
        const GeneratedBackup bk = generate({{"files", richFiles()}, {"system_records", true}});
        const QStringList before = folderListing(bk.folder);
        const MBDBParser::MBDBItemMap map = MBDBParser::parseMbdbThrow(QDir(bk.folder));
        QCOMPARE(folderListing(bk.folder), before);

        const QJsonArray described = bk.records();
        QCOMPARE(map.items.size(), described.size());
        quint32 maxLow = 0;
        for (const QJsonValue& v : described) {
            const QJsonObject r = v.toObject();
            const QString id = r.value("file_id").toString();
            QVERIFY2(map.items.contains(id), qPrintable(id));
            const Item it = map.items.value(id);
            QCOMPARE(it.domain.toString(), r.value("domain").toString());
            QCOMPARE(it.relativePath.toString(), r.value("path").toString());
            QCOMPARE(it.backupFileName(), id);
            compareBinary(it.Target,
                          r.value("target").isNull()
                              ? QJsonValue()
                              : QJsonValue(QString(r.value("target").toString().toUtf8().toHex())),
                          "target");
            compareBinary(it.Digest, r.value("digest_hex"), "digest");
            compareBinary(it.EncryptionKey, r.value("key_hex"), "key");
            QCOMPARE(int(it.Mode), r.value("mode").toInt());
            QCOMPARE(double(it.inodeHigh), r.value("inode_high").toDouble());
            QCOMPARE(double(it.InodeNumber), r.value("inode_low").toDouble());
            QCOMPARE(double(it.UserID), r.value("uid").toDouble());
            QCOMPARE(double(it.GroupID), r.value("gid").toDouble());
            QCOMPARE(double(it.LastModified), r.value("mtime").toDouble());
            QCOMPARE(double(it.LastStatusChange), r.value("ctime").toDouble());
            QCOMPARE(double(it.Birth), r.value("btime").toDouble());
            QCOMPARE(double(it.Size), r.value("size").toDouble());
            QCOMPARE(int(it.ProtectionClass), r.value("pclass").toInt());
            QVERIFY(!it.added && !it.updated && !it.removed);
            const QJsonArray props = r.value("properties").toArray();
            QCOMPARE(it.properties.size(), props.size());
            for (int i = 0; i < props.size(); ++i) {
                compareBinary(it.properties.at(i).name, props.at(i).toArray().at(0), "property name");
                compareBinary(it.properties.at(i).value, props.at(i).toArray().at(1), "property value");
            }
            maxLow = qMax(maxLow, quint32(r.value("inode_low").toDouble()));
        }
        QCOMPARE(map.maxInode, qint32(maxLow));
        QCOMPARE(map.maxInode64, (quint64(1) << 32) | 2);
    }

    // A header alone, or less, is an empty list; the header is not checked.
    void headerOnly_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty file") << QByteArray();
        QTest::newRow("3 bytes") << QByteArray("mbd");
        QTest::newRow("header") << QByteArray("mbdb\x05\x00", 6);
        QTest::newRow("other header") << QByteArray("XXXX\x01\x02", 6);
    }
    void headerOnly() {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        QVERIFY(testutil::writeFile(dir.filePath("Manifest.mbdb"), content));
        const MBDBParser::MBDBItemMap map = MBDBParser::parseMbdbThrow(QDir(dir.path()));
        QVERIFY(map.items.isEmpty());
        QCOMPARE(map.maxInode, 0);
        QCOMPARE(map.maxInode64, quint64(0));
    }

    void missingListThrows() {
        QTemporaryDir dir;
        QVERIFY_EXCEPTION_THROWN(MBDBParser::parseMbdbThrow(QDir(dir.path())), std::runtime_error);
    }

    // Records without a domain (absent or empty) are read whole and left out; the records
    // around them read correctly.
    void domainlessRecordsAreSkipped() {
        const QJsonArray files{
            rec("A", "first"),
            QJsonObject{{"domain", QJsonValue()}, {"path", "no domain"}, {"content", "x"}},
            rec("", "empty domain", {{"properties", QJsonArray{QJsonArray{"n", "v"}}}}),
            rec("B", "last", {{"uid", 77}}),
        };
        const GeneratedBackup bk = generate({{"files", files}});
        const MBDBParser::MBDBItemMap map = MBDBParser::parseMbdbThrow(QDir(bk.folder));
        QCOMPARE(map.items.size(), 2);
        QVERIFY(map.items.contains(MBDBParser::getFileHashName("A", "first")));
        const Item last = map.items.value(MBDBParser::getFileHashName("B", "last"));
        QCOMPARE(last.relativePath.toString(), QString("last"));
        QCOMPARE(last.UserID, quint32(77));
    }

    // A list cut at any byte gives the records before the cut when the cut falls between two
    // records, and an error otherwise (inside a string, its length, the 40-byte block or a
    // property).
    void cutAnywhere() {
        const GeneratedBackup bk = generate({{"files", richFiles()}});
        const QByteArray whole = testutil::readFile(QDir(bk.folder).filePath("Manifest.mbdb"));
        QList<int> ends;
        for (const QJsonValue& v : bk.records()) ends.append(v.toObject().value("mbdb_end").toInt());
        std::sort(ends.begin(), ends.end());
        QCOMPARE(ends.last(), whole.size());
        for (int n = 0; n <= whole.size(); ++n) {
            const QByteArray cut = whole.left(n);
            const int complete = int(std::count_if(ends.begin(), ends.end(), [n](int e) { return e <= n; }));
            const bool boundary = n <= 6 || ends.contains(n);
            try {
                const MBDBParser::MBDBItemMap map = MBDBParser::parseMbdbThrow(cut);
                QVERIFY2(boundary, qPrintable(QString("no error for a cut at %1").arg(n)));
                QCOMPARE(map.items.size(), complete);
            } catch (const std::runtime_error&) {
                QVERIFY2(!boundary, qPrintable(QString("error for a cut at record end %1").arg(n)));
            }
        }
    }

    // String lengths that run past the end are errors, never reads beyond the data.
    void lengthsBeyondTheEnd_data() {
        QTest::addColumn<QByteArray>("content");
        const QByteArray header("mbdb\x05\x00", 6);
        QTest::newRow("domain") << header + QByteArray("\xff\xfe", 2) + "abc";
        QTest::newRow("path") << header + QByteArray("\x00\x01", 2) + "D" + QByteArray("\x12\x34", 2);
        QTest::newRow("property value")
            << header + QByteArray("\x00\x01", 2) + "D" + QByteArray(8, '\xff') + QByteArray(39, '\0') +
                   QByteArray("\x01", 1) + QByteArray("\x00\x01", 2) + "n" + QByteArray("\x40\x00", 2) + "v";
    }
    void lengthsBeyondTheEnd() {
        QFETCH(QByteArray, content);
        QVERIFY_EXCEPTION_THROWN(MBDBParser::parseMbdbThrow(content), std::runtime_error);
    }

    // A list written in sorted order comes back byte for byte: every string kind, the 64-bit
    // inode field and 200 properties included.
    void unchangedSortedListIsRewrittenByteForByte() {
        const GeneratedBackup bk =
            generate({{"files", richFiles()}, {"system_records", true}, {"order", "sorted"}});
        const QString path = QDir(bk.folder).filePath("Manifest.mbdb");
        const QByteArray before = testutil::readFile(path);
        const MBDBParser::MBDBItemMap map = MBDBParser::parseMbdbThrow(QDir(bk.folder));
        listwrite::putThrow(map.items.values(), QDir(bk.folder));
        const QByteArray after = testutil::readFile(path);
        QCOMPARE(after.size(), before.size());
        QVERIFY(after == before);
        // The inode field 00000001 00000002 and the count byte 0xC8 are among those bytes.
        QVERIFY(after.contains(QByteArray::fromHex("0000000100000002")));
        const Item many = map.items.value(MBDBParser::getFileHashName("HomeDomain", "props"));
        QCOMPARE(many.properties.size(), 200);
        QCOMPARE(folderListing(bk.folder).filter("Manifest").size(), 2);  // no temporary file left
    }

    // Records come out by domain, then path, without the removed ones; the changed fields are
    // what is read back.
    void writesSortedWithoutRemoved() {
        QTemporaryDir dir;
        QList<Item> items;
        const QList<QPair<QByteArray, QByteArray>> names{
            {"b", "1"}, {"a", "2"}, {"a", "1"}, {"B", "9"}, {"c", "0"}};
        for (const auto& n : names) {
            Item it;
            it.domain.setVal(n.first);
            it.relativePath.setVal(n.second);
            it.Size = 5;
            it.removed = n.first == "c";
            it.added = n.first == "B";
            items.append(it);
        }
        listwrite::putThrow(items, QDir(dir.path()));  // no list yet: a new one
        const QByteArray written = testutil::readFile(QDir(dir.path()).filePath("Manifest.mbdb"));
        QVERIFY(written.startsWith(QByteArray("mbdb\x05\x00", 6)));
        QStringList order;
        int pos = 6;
        while (pos < written.size()) {
            const int len = (uchar(written[pos]) << 8) | uchar(written[pos + 1]);
            const QString domain = QString::fromUtf8(written.mid(pos + 2, len));
            pos += 2 + len;
            const int plen = (uchar(written[pos]) << 8) | uchar(written[pos + 1]);
            order.append(domain + "/" + QString::fromUtf8(written.mid(pos + 2, plen)));
            pos += 2 + plen + 3 * 2 + 40;  // three absent strings, the block (no properties)
        }
        QCOMPARE(pos, written.size());
        QCOMPARE(order, (QStringList{"B/9", "a/1", "a/2", "b/1"}));
        const MBDBParser::MBDBItemMap back = MBDBParser::parseMbdbThrow(QDir(dir.path()));
        QCOMPARE(back.items.size(), 4);
        QCOMPARE(back.items.value(MBDBParser::getFileHashName("a", "2")).Size, quint64(5));
    }

    // The saved list holds its records in the order of compareMBDBItemLess, records of equal
    // texts in the order they were given, whatever that order: texts that differ in case, in
    // characters beyond ASCII (above and below the surrogate pairs), after a zero byte, in
    // bytes that are no UTF-8; empty and absent ones, prefixes of each other, and runs of
    // paths long alike.
    void savedOrderFollowsTheComparison_data() {
        QTest::addColumn<QByteArrayList>("domains");  // one a record; "-" for absent
        QTest::addColumn<QByteArrayList>("paths");
        const auto each = [](const QByteArray& domain, const QByteArrayList& paths) {
            QByteArrayList domains;
            for (int i = 0; i < paths.size(); ++i) domains << domain;
            return domains;
        };
        const QByteArrayList cases{"a", "A", "b", "B", "aa", "Ab", "_", "a"};
        QTest::newRow("case") << each("D", cases) << cases;
        const QByteArrayList nonAscii{"e",    "\xc3\xa9", "z", "\xc3\xa4", "Z", "\xe6\x97\xa5\xe6\x9c\xac",
                                      "\x7f", "\xc2\x80"};
        QTest::newRow("beyond ASCII") << each("D", nonAscii) << nonAscii;
        // U+1F600 and U+10000 (surrogate pairs) sort below U+E000 and U+FF41, above U+D7FF.
        const QByteArrayList surrogates{
            "\xf0\x9f\x98\x80", "\xef\xbd\x81",      "\xee\x80\x80",  "\xed\x9f\xbf",
            "\xf0\x90\x80\x80", "a\xf0\x9f\x98\x80", "a\xef\xbd\x81", "a"};
        QTest::newRow("surrogate pairs") << each("D", surrogates) << surrogates;
        const QByteArrayList empty{"-", "", "a", "-", "", "\x01"};
        QTest::newRow("empty and absent paths") << each("D", empty) << empty;
        QTest::newRow("empty and absent domains")
            << QByteArrayList{"-", "", "D", "-", "", "D"} << QByteArrayList{"b", "a", "a", "a", "b", ""};
        const QByteArrayList prefixes{"abcdefghijklmnopq",
                                      "abcdefghijklmnop",
                                      "abcdefghijklmno",
                                      "abc",
                                      "ab",
                                      "abcdefghijklmnopqrstuvwxyz0123456789",
                                      "abcdefghijklmnopqrstuvwxyz0123456788",
                                      "abcdefghijklmnopqrstuvwxyz012345678",
                                      "abcdefghijklmnopqrstuvwxyz01234567\xc3\xa9",
                                      "abcdefgh\xc3\xa9",
                                      "abcdefgh"};
        QTest::newRow("prefixes") << each("D", prefixes) << prefixes;
        // Texts end at a zero byte; bytes that are no UTF-8 decode as U+FFFD.
        const QByteArrayList cut{QByteArray("a\0b", 3),
                                 QByteArray("a\0c", 3),
                                 "a",
                                 QByteArray("a\0", 2),
                                 "\xff",
                                 "\xfe",
                                 "\xc3",
                                 "\xef\xbf\xbd",
                                 "\xef\xbf\xbe",
                                 "\xc3\xa9\xff"};
        QTest::newRow("zero bytes and no UTF-8") << each("D", cut) << cut;
        QTest::newRow("domains")
            << QByteArrayList{"Home", "home",       "Hom\xc3\xa9",      QByteArray("Home\0x", 6),
                              "Home", "HomeDomain", "\xf0\x9f\x98\x80", "\xef\xbd\x81",
                              "Home", "home"}
            << QByteArrayList{"b", "a", "a", "a", "a", "a", "a", "a", "c", "a"};
        // Many records alike far into their paths, in runs longer than a few; one run holds a
        // path beyond ASCII, and paths end inside and at the ends of 16-byte pieces.
        QByteArrayList domains;
        QByteArrayList paths;
        for (int i = 0; i < 600; ++i) {
            domains << (i % 3 ? "AppDomainGroup-group.net.whatsapp.WhatsApp.shared" : "HomeDomain");
            QByteArray path = "Message/Media/" + QByteArray::number(i % 7 * 1111) + "@s.whatsapp.net/" +
                              QByteArray::number(i % 16, 16) + "/" + QByteArray::number(i % 50);
            if (i % 5 == 0) path += ".jpg";
            if (i % 97 == 0) path += "\xc3\xa9";
            if (i % 89 == 0) path = path.left(16 + i % 3);
            paths << path;
        }
        QTest::newRow("many alike") << domains << paths;
        // Enough records for the work to be shared among threads: domains of equal texts (one
        // only after a zero byte) and domains beyond ASCII in every share, paths of all kinds.
        domains.clear();
        paths.clear();
        const QByteArrayList shared{"HomeDomain",       QByteArray("HomeDomain\0x", 12),
                                    "MediaDomain",      "AppDomain-\xc3\xa9",
                                    "\xf0\x9f\x98\x80", "\xef\xbd\x81"};
        for (int i = 0; i < 30000; ++i) {
            domains << shared.at(i * 7 % shared.size());
            QByteArray path =
                "Library/" + QByteArray::number(i % 13) + "/" + QByteArray::number(i % 977 * 31);
            if (i % 3 == 0) path += "/Attachments/" + QByteArray::number(i % 5);
            if (i % 41 == 0) path += "\xc3\xa9";
            if (i % 43 == 0) path += "\xf0\x9f\x98\x80";
            if (i % 47 == 0) path = QByteArray("Library/") + QByteArray(i % 5, 'x');
            paths << path;
        }
        QTest::newRow("many records") << domains << paths;
    }
    void savedOrderFollowsTheComparison() {
        QFETCH(QByteArrayList, domains);
        QFETCH(QByteArrayList, paths);
        QCOMPARE(domains.size(), paths.size());
        const auto binary = [](const QByteArray& bytes) {
            MBDBParser::_MBDBBinary b;
            if (bytes != "-") b.setVal(bytes);
            return b;
        };
        QList<Item> given;
        for (int i = 0; i < domains.size(); ++i) {
            Item it;
            it.domain = binary(domains.at(i));
            it.relativePath = binary(paths.at(i));
            it.Size = quint64(i);  // tells records of equal texts apart
            it.removed = i % 11 == 10;
            given.append(it);
        }
        std::mt19937 random(31);
        for (int round = 0; round < 4; ++round) {
            QList<Item> items = given;
            if (round == 1) std::reverse(items.begin(), items.end());
            if (round > 1) std::shuffle(items.begin(), items.end(), random);
            QList<Item> sorted = items;
            std::stable_sort(sorted.begin(), sorted.end(), compareMBDBItemLess);
            QByteArray expected;
            QBuffer buf(&expected);
            QVERIFY(buf.open(QIODevice::WriteOnly));
            MBDBParser::writeMbdbThrow(buf, sorted);

            QTemporaryDir dir;
            listwrite::putThrow(items, QDir(dir.path()));
            const QByteArray saved = testutil::readFile(QDir(dir.path()).filePath("Manifest.mbdb"));
            QVERIFY2(saved == expected, qPrintable(QString("round %1").arg(round)));
        }
    }

    // Of records that cannot be stored, the one that comes first in the list's order is
    // reported, in a short list and in one long enough to be shared among threads.
    void firstRecordInOrderThatCannotBeStored_data() {
        QTest::addColumn<int>("count");
        QTest::newRow("few records") << 10;
        QTest::newRow("many records") << 30000;
    }
    void firstRecordInOrderThatCannotBeStored() {
        QFETCH(int, count);
        QList<Item> items;
        for (int i = 0; i < count; ++i) {
            Item it;
            it.domain.setVal("D");
            it.relativePath.setVal("p" + QByteArray::number(i));
            items.append(it);
        }
        // "p1" comes before "p2" in the list's order, but after it in the given order.
        items[2].properties = QList<MBDBParser::_MBDBProperty>() << MBDBParser::_MBDBProperty();
        for (int i = 0; i < 256; ++i) items[2].properties.append(MBDBParser::_MBDBProperty());
        items[1].relativePath.length = 9;
        std::reverse(items.begin(), items.end());
        QTemporaryDir dir;
        try {
            listwrite::putThrow(items, QDir(dir.path()));
            QFAIL("a list with records that cannot be stored was saved");
        } catch (const std::runtime_error& e) {
            QCOMPARE(QString::fromUtf8(e.what()),
                     QStringLiteral("Manifest.mbdb: a string of 2 bytes is stored with the length 9."));
        }
        QVERIFY(folderListing(dir.path()).isEmpty());
    }

    // A write that fails part-way leaves the old list byte-identical and no temporary file.
    void failedWriteKeepsTheOldList_data() {
        QTest::addColumn<int>("fault");
        QTest::newRow("256 properties") << 0;
        QTest::newRow("length that does not match the bytes") << 1;
    }
    void failedWriteKeepsTheOldList() {
        QFETCH(int, fault);
        const GeneratedBackup bk = generate({{"files", richFiles()}});
        const QString path = QDir(bk.folder).filePath("Manifest.mbdb");
        const QByteArray before = testutil::readFile(path);
        const QStringList listing = folderListing(bk.folder);
        QList<Item> items = MBDBParser::parseMbdbThrow(QDir(bk.folder)).items.values();
        std::stable_sort(items.begin(), items.end(), compareMBDBItemLess);
        Item& bad = items.last();  // written last, after everything else
        if (fault == 0) {
            bad.properties.clear();
            for (int i = 0; i < 256; ++i) bad.properties.append(MBDBParser::_MBDBProperty());
        } else {
            bad.relativePath.length = quint16(bad.relativePath.val.size() + 3);
        }
        QVERIFY_EXCEPTION_THROWN(listwrite::putThrow(items, QDir(bk.folder)), std::runtime_error);
        QVERIFY(testutil::readFile(path) == before);
        QCOMPARE(folderListing(bk.folder), listing);
    }

    // A backup holding WhatsApp's containers: every record the generator wrote is in the list
    // (Manifest.mbdb) and its stored file lies where the program looks for it, in both layouts;
    // the store and the media lie in the domains the iOS and WhatsApp versions choose.
    void whatsappBackup_data() {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("iosVersion");
        QTest::addColumn<QJsonValue>("waVersion");
        QTest::addColumn<QString>("storePath");  // domain|path of ChatStorage.sqlite
        QTest::addColumn<QString>("mediaPrefix");
        QTest::newRow("mbdb, iOS 14, new WhatsApp")
            << "mbdb"
            << "14.2" << QJsonValue("2.20.121")
            << "AppDomainGroup-group.net.whatsapp.WhatsApp.shared|ChatStorage.sqlite"
            << "AppDomainGroup-group.net.whatsapp.WhatsApp.shared|Message/Media/";
        QTest::newRow("mbdb, iOS 8.2, old WhatsApp")
            << "mbdb"
            << "8.2" << QJsonValue("2.18.39")
            << "AppDomain-net.whatsapp.WhatsApp|Documents/ChatStorage.sqlite"
            << "AppDomain-net.whatsapp.WhatsApp|Library/Media/";
        QTest::newRow("db, iOS 8.3, no version")
            << "db"
            << "8.3" << QJsonValue() << "AppDomainGroup-group.net.whatsapp.WhatsApp.shared|ChatStorage.sqlite"
            << "AppDomainGroup-group.net.whatsapp.WhatsApp.shared|Message/Media/";
    }
    void whatsappBackup() {
        QFETCH(QString, list);
        QFETCH(QString, iosVersion);
        QFETCH(QJsonValue, waVersion);
        QFETCH(QString, storePath);
        QFETCH(QString, mediaPrefix);
        const GeneratedBackup bk = generate(
            {{"list", list},
             {"device", QJsonObject{{"ProductVersion", iosVersion}}},
             {"whatsapp", QJsonObject{{"version", waVersion},
                                      {"store_args", QJsonArray{"--chats", "3", "--messages", "40"}}}},
             {"hostile_records", true}});
        const QDir folder(bk.folder);
        QCOMPARE(MBDBParser::isIos10Mbdb(folder), list == "db");
        int media = 0;
        for (const QJsonValue& v : bk.records()) {
            const QJsonObject r = v.toObject();
            const QString id = r.value("file_id").toString();
            if (r.value("stored_path").isNull()) continue;
            const QString stored = MBDBParser::getBKFilePath(folder, id, false);
            QCOMPARE(stored, folder.absoluteFilePath(r.value("stored_path").toString()));
            QCOMPARE(QString(MBDBParser::readFileHash(stored).toHex()), r.value("content_sha1").toString());
            const QString where = r.value("domain").toString() + "|" + r.value("path").toString();
            if (where.startsWith(mediaPrefix)) ++media;
        }
        QVERIFY(media > 0);
        const QStringList store = storePath.split('|');
        const QJsonObject db = bk.record(store[0], store[1]);
        QCOMPARE(db.value("cache_path").toString(), QString("Documents/ChatStorage.sqlite"));
        const QString dbFile = MBDBParser::getBKFilePath(folder, db.value("file_id").toString(), false);
        QVERIFY(testutil::readFile(dbFile).startsWith("SQLite format 3"));

        if (list == "mbdb") {
            const MBDBParser::MBDBItemMap map = MBDBParser::parseMbdbThrow(folder);
            int withDomain = 0;
            for (const QJsonValue& v : bk.records()) {
                const QJsonObject r = v.toObject();
                if (r.value("domain").toString().isEmpty()) continue;
                ++withDomain;
                QVERIFY(map.items.contains(r.value("file_id").toString()));
            }
            QCOMPARE(map.items.size(), withDomain);
            QVERIFY(map.items.contains(
                MBDBParser::getFileHashName("AppDomain-net.whatsapp.WhatsApp", "Library/../../escape.txt")));
        }
    }

    // Strings kept absent or empty are written back as they were read (length only).
    void absentAndEmptyStringsKeepTheirForm() {
        QList<Item> items;
        Item it;
        it.domain.setVal("D");
        it.relativePath.length = 0;  // empty
        it.Target.length = 0xFFFF;   // absent
        it.Digest.length = 0;        // empty
        it.EncryptionKey.length = 0xFFFF;
        items.append(it);
        QByteArray out;
        QBuffer buf(&out);
        QVERIFY(buf.open(QIODevice::WriteOnly));
        MBDBParser::writeMbdbThrow(buf, items);
        QCOMPARE(out.mid(6, 3 + 8).toHex(), QByteArray("000144"
                                                       "0000"
                                                       "ffff"
                                                       "0000"
                                                       "ffff"));
        const Item back = MBDBParser::parseMbdbThrow(out).items.values().value(0);
        QCOMPARE(back.relativePath.length, quint16(0));
        QCOMPARE(back.Target.length, quint16(0xFFFF));
        QCOMPARE(back.Digest.length, quint16(0));
    }
};

TLX_TEST_MAIN(TestMbdb)
#include "tst_mbdb.moc"
