// Keyed archives: the one-level decoder and the archived-dictionary encoder and decoder.
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "common/PlistCFType.h"
#include "testutil.h"

// Lets PlistCFType be a column type in the QTest data tables.
Q_DECLARE_METATYPE(PlistCFType)

namespace {

// A minimal archive: "$objects" and "$top" as given.
PlistCFType archiveOf(const PlistCFType& objects, const PlistCFType& top) {
    // Builds an archive with only $archiver, $objects and $top; no $version is written.
    PlistCFType a = PlistCFType::createCFDictionary();
    a.put("$archiver", PlistCFType::createCFString("NSKeyedArchiver"));
    // put returns the dictionary, so the two insertions chain.
    a.put("$objects", objects).put("$top", top);
    return a;
}

// A $top whose root is a UID pointing at index r of $objects.
PlistCFType topWithRoot(long r) {
    PlistCFType top = PlistCFType::createCFDictionary();
    top.put("root", PlistCFType::createCFKeyedArchiverUID(r));
    return top;
}

}  // namespace

class TestKeyedArchive : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void decodesBackupRecord();
    void malformedArchivesGiveNothing_data();
    void malformedArchivesGiveNothing();
    void encodesDictionaryLayout();
    void encodedArchiveReadsElsewhere_data();
    void encodedArchiveReadsElsewhere();
    void dictionaryRoundTrip_data();
    void dictionaryRoundTrip();
    void decodesForeignDictionary();
    void nullValueKeepsIndexes();
    void followsReferences_data();
    void followsReferences();

private:
    // One directory for the whole test case. initTestCase fills it with fixture files, and later
    // tests read those files and write their own beside them.
    QTemporaryDir m_dir;
};

void TestKeyedArchive::initTestCase() {
    QVERIFY(m_dir.isValid());
    QString err;
    QVERIFY2(testutil::runFixture("make_plists.py", {m_dir.path()}, &err), qPrintable(err));
}

void TestKeyedArchive::decodesBackupRecord() {
    const PlistCFType record = PlistCFType::createCFPropertyListFromFile(m_dir.filePath("mbfile.bin"));
    QVERIFY(record.isCFDictionary());
    // NSKeyedArchiver resolves the root object's fields, one level deep, into a hash keyed by
    // field name.
    const QHash<QString, PlistCFType> f = record.NSKeyedArchiver();
    // Nine fields, counting $class and Broken.
    QCOMPARE(f.size(), 9);
    QCOMPARE(f.value("RelativePath").CFStringQString(), QString("Library/Preferences/group.plist"));
    QCOMPARE(f.value("Size").CFNumberInt64(0), 1234LL);
    // 33188 does not fit a signed short. The 16-bit getter gives 33188 - 65536 = -32348, while the
    // int getter keeps 33188.
    QCOMPARE(f.value("Mode").CFNumberInt16(0), short(33188 - 65536));
    QCOMPARE(f.value("Mode").CFNumberInt(0), 33188);
    QCOMPARE(f.value("Flag").CFNumberBool(false), true);
    // UID 0 is the "$null" string.
    QCOMPARE(f.value("Target").CFStringQString(), QString("$null"));
    // One level only: the data object stays a dictionary with its own references.
    const PlistCFType digest = f.value("Digest");
    QVERIFY(digest.isCFDictionary());
    // Inside the nested dictionary, NS.data is read directly as bytes.
    QCOMPARE(digest.get("NS.data").CFDataBytes(), QByteArray("\x01\x02\x03"));
    QVERIFY(digest.get("$class").isCFKeyedArchiverUID());
    // $class is resolved like any other field, to the class dictionary with its $classname.
    QCOMPARE(f.value("$class").get("$classname").CFStringQString(), QString("MBFile"));
    // A reference past "$objects" is a null value under its key.
    QVERIFY(f.contains("Broken"));
    QVERIFY(f.value("Broken").isNull());
    // Absent fields read as a value without holder, so the getters give their defaults.
    QCOMPARE(f.value("ProtectionClass").CFNumberInt(0), 0);
    QCOMPARE(f.value("EncryptionKey").CFDataBytes(), QByteArray());
    // The values borrow the record's nodes.
    QCOMPARE(f.value("RelativePath").ref(), record.get("$objects").at(2).ref());
}

void TestKeyedArchive::malformedArchivesGiveNothing_data() {
    QTest::addColumn<PlistCFType>("archive");
    using P = PlistCFType;
    // A well-formed $objects with $null at index 0 and a root dictionary at index 1, so each row
    // that uses it breaks exactly one thing.
    auto objects = [] {
        P o = P::createCFArray();
        P root = P::createCFDictionary();
        root.put("x", P::createCFNumberInt32(1));
        o.append(P::createCFString("$null")).append(root);
        return o;
    };
    QTest::newRow("not a dictionary") << P::createCFArray();
    // A default PlistCFType with no value held.
    QTest::newRow("null") << P();
    QTest::newRow("no $objects") << archiveOf(P(), topWithRoot(1));
    QTest::newRow("$objects not an array") << archiveOf(P::createCFString("x"), topWithRoot(1));
    QTest::newRow("$top without root") << archiveOf(objects(), P::createCFDictionary());
    QTest::newRow("root not a UID") << [&] {
        P top = P::createCFDictionary();
        top.put("root", P::createCFNumberInt32(1));
        return archiveOf(objects(), top);
    }();
    // Index 7 in an array of two objects.
    QTest::newRow("root past the end") << archiveOf(objects(), topWithRoot(7));
    // Index 0 is the $null string, not a dictionary.
    QTest::newRow("root is $null") << archiveOf(objects(), topWithRoot(0));
}

void TestKeyedArchive::malformedArchivesGiveNothing() {
    QFETCH(PlistCFType, archive);
    QVERIFY(archive.NSKeyedArchiver().isEmpty());
    // Both decoders must give an empty hash for every row.
    QVERIFY(PlistCFType::parseNSDictionaryStringCFType(archive).isEmpty());
}

void TestKeyedArchive::encodesDictionaryLayout() {
    // An empty map still gives the full layout: $null, the root with empty key and value arrays,
    // and the class at index 2.
    const PlistCFType empty = PlistCFType::createNSDictionaryStringCFType({}, false);
    QCOMPARE(
        empty.toString(),
        QString(
            "{$archiver : NSKeyedArchiver, $objects : [$null, {NS.keys : [], NS.objects : [], $class : 2}, "
            "{$classes : [NSDictionary, NSObject], $classname : NSDictionary}], $top : {root : 1}, "
            "$version : 100000}"));

    QHash<QString, PlistCFType> map;
    PlistCFType a = PlistCFType::createCFString("value A");
    map.insert("A", a);
    map.insert("B", PlistCFType::createCFNumberInt32(2));
    const PlistCFType archive = PlistCFType::createNSDictionaryStringCFType(map, true);
    const PlistCFType objects = archive.get("$objects");
    // Seven objects for two entries: $null, the root, two keys, two values and the class.
    QCOMPARE(objects.array_size(), 7);
    const PlistCFType root = objects.at(1);
    // The class dictionary comes last, after the keys and values.
    QCOMPARE(root.get("$class").CFKeyedArchiverUIDGetValue(), 6);
    QCOMPARE(
        objects.at(6).toString(),
        QString(
            "{$classes : [NSMutableDictionary, NSDictionary, NSObject], $classname : NSMutableDictionary}"));
    // Keys at 2 and 3, values at 4 and 5, in the same order.
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(root.get("NS.keys").at(i).CFKeyedArchiverUIDGetValue(), 2 + i);
        QCOMPARE(root.get("NS.objects").at(i).CFKeyedArchiverUIDGetValue(), 4 + i);
        const QString key = objects.at(2 + i).CFStringQString();
        // QHash order is unspecified, so each value is checked against whichever key sits at its
        // slot.
        QCOMPARE(objects.at(4 + i).toString(), key == "A" ? QString("value A") : QString("2"));
    }
    // The map's value moved into the archive: the caller's value is now a handle on it.
    QVERIFY(a.ref() == objects.at(4).ref() || a.ref() == objects.at(5).ref());
}

void TestKeyedArchive::encodedArchiveReadsElsewhere_data() {
    QTest::addColumn<bool>("mutableDict");
    QTest::newRow("NSDictionary") << false;
    QTest::newRow("NSMutableDictionary") << true;
}

// Written with the encoder, then read back by the Python fixture, which is given the expected
// class name and each key=value pair.
void TestKeyedArchive::encodedArchiveReadsElsewhere() {
    QFETCH(bool, mutableDict);
    QHash<QString, PlistCFType> map;
    map.insert("name", PlistCFType::createCFString("Ann"));
    map.insert(QString::fromUtf8("\xe9\x8d\xb5"), PlistCFType::createCFString("key in CJK"));
    map.insert("path", PlistCFType::createCFString("a/b"));
    const QString file = m_dir.filePath(QString("written-%1.bin").arg(mutableDict));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(PlistCFType::createNSDictionaryStringCFType(map, mutableDict).CFPropertyListToBytes(200));
    f.close();
    QString err;
    QVERIFY2(
        testutil::runFixture("make_plists.py",
                             {"--check-nsdict", file, mutableDict ? "NSMutableDictionary" : "NSDictionary",
                              "name=Ann", QString::fromUtf8("\xe9\x8d\xb5=key in CJK"), "path=a/b"},
                             &err),
        qPrintable(err));
}

void TestKeyedArchive::dictionaryRoundTrip_data() {
    QTest::addColumn<bool>("mutableDict");
    QTest::newRow("immutable") << false;
    QTest::newRow("mutable") << true;
}

void TestKeyedArchive::dictionaryRoundTrip() {
    QFETCH(bool, mutableDict);
    QHash<QString, PlistCFType> map;
    map.insert("s", PlistCFType::createCFString("text"));
    // 1 << 35 needs more than 32 bits, so this entry goes through the 64-bit number path.
    map.insert("n", PlistCFType::createCFNumberInt64(1LL << 35));
    map.insert("d", PlistCFType::createCFData(QByteArray("\x00\x10", 2)));
    PlistCFType inner = PlistCFType::createCFDictionary();
    inner.put("k", PlistCFType::createCFBoolean(true));
    map.insert("dict", inner);

    QHash<QString, PlistCFType> back;
    {
        // The archive is destroyed at the end of this block, so values that are still readable
        // afterwards show that the decoder made copies.
        const PlistCFType archive = PlistCFType::createNSDictionaryStringCFType(map, mutableDict);
        back = PlistCFType::parseNSDictionaryStringCFType(
            PlistCFType::createCFPropertyList(archive.CFPropertyListToBytes(200)));
    }
    // The decoded values are copies that outlive the archive.
    QCOMPARE(back.keys().size(), 4);
    QCOMPARE(back.value("s").CFStringQString(), QString("text"));
    QCOMPARE(back.value("n").CFNumberInt64(0), 1LL << 35);
    QCOMPARE(back.value("d").CFDataBytes(), QByteArray("\x00\x10", 2));
    // The nested dictionary comes back whole, with its boolean shown as 1.
    QCOMPARE(back.value("dict").toString(), QString("{k : 1}"));
    // Owning copies: they can be attached elsewhere.
    PlistCFType list = PlistCFType::createCFArray();
    // Appending to a fresh array only works with a value that is not still held by the destroyed
    // archive.
    list.append(back.value("s"));
    QCOMPARE(list.toString(), QString("[text]"));
}

void TestKeyedArchive::decodesForeignDictionary() {
    // Three keys, two objects: two entries.
    const PlistCFType archive = PlistCFType::createCFPropertyListFromFile(m_dir.filePath("nsdict.bin"));
    const QHash<QString, PlistCFType> d = PlistCFType::parseNSDictionaryStringCFType(archive);
    QCOMPARE(d.size(), 2);
    QCOMPARE(d.value("alpha").CFStringQString(), QString("first value"));
    QCOMPARE(d.value("beta").CFNumberInt(0), 17);
    // gamma has no object to pair with, so it is dropped rather than given a null value.
    QVERIFY(!d.contains("gamma"));
    // The one-level decoder sees the dictionary's own fields.
    const QHash<QString, PlistCFType> fields = archive.NSKeyedArchiver();
    // The raw key array still holds three references, although only two entries were decoded.
    QCOMPARE(fields.value("NS.keys").array_size(), 3);
    QCOMPARE(fields.value("$class").get("$classname").CFStringQString(), QString("NSMutableDictionary"));
}

void TestKeyedArchive::nullValueKeepsIndexes() {
    // A value that cannot move into the archive refers to "$null"; every other UID still names its object.
    PlistCFType inTree = PlistCFType::createCFString("already placed");
    PlistCFType elsewhere = PlistCFType::createCFArray();
    elsewhere.append(inTree);
    QHash<QString, PlistCFType> map;
    // A null value cannot move into the archive either.
    map.insert("null", PlistCFType());
    map.insert("taken", inTree);
    map.insert("fine", PlistCFType::createCFString("ok"));
    const PlistCFType archive = PlistCFType::createNSDictionaryStringCFType(map, false);
    const QHash<QString, PlistCFType> back = PlistCFType::parseNSDictionaryStringCFType(archive);
    // All three keys are kept, even though two of them have no real value.
    QCOMPARE(back.size(), 3);
    QCOMPARE(back.value("fine").CFStringQString(), QString("ok"));
    QCOMPARE(back.value("null").CFStringQString(), QString("$null"));
    QCOMPARE(back.value("taken").CFStringQString(), QString("$null"));
    const PlistCFType root = archive.get("$objects").at(1);
    QCOMPARE(archive.get("$objects")
                 .at(root.get("$class").CFKeyedArchiverUIDGetValue())
                 .get("$classname")
                 .toString(),
             QString("NSDictionary"));
    // The value that was already placed stays untouched in its own array.
    QCOMPARE(elsewhere.toString(), QString("[already placed]"));
}

void TestKeyedArchive::followsReferences_data() {
    QTest::addColumn<QList<int>>("chain");  // objects 3, 4, ...: a UID to that index, or -1 for the data
    QTest::addColumn<bool>("found");
    QTest::newRow("data held by reference") << QList<int>{-1} << true;
    QTest::newRow("a reference to a reference") << QList<int>{4, -1} << true;
    QTest::newRow("a reference to itself") << QList<int>{3} << false;
    // Index 3 points to 4 and 4 points back to 3, a loop with no data in it.
    QTest::newRow("two references to each other") << QList<int>{4, 3} << false;
    QTest::newRow("a reference past the end") << QList<int>{9} << false;
}

// A value held by reference ("NS.data" of an archived NSData, as real backups write a file
// record's key) is followed to its object; a chain that loops or leaves the array names nothing.
void TestKeyedArchive::followsReferences() {
    QFETCH(QList<int>, chain);
    QFETCH(bool, found);
    using P = PlistCFType;
    P objects = P::createCFArray();
    P root = P::createCFDictionary();
    root.put("EncryptionKey", P::createCFKeyedArchiverUID(2));
    P data = P::createCFDictionary();
    data.put("NS.data", P::createCFKeyedArchiverUID(3));
    // Objects 0 to 2 are fixed, so each chain starts at index 3, where NS.data points.
    objects.append(P::createCFString("$null")).append(root).append(data);
    for (int ref : chain)
        objects.append(ref < 0 ? P::createCFData(QByteArray("key bytes")) : P::createCFKeyedArchiverUID(ref));
    const P archive = archiveOf(objects, topWithRoot(1));
    const QHash<QString, P> f = archive.NSKeyedArchiver();
    QVERIFY(f.value("EncryptionKey").isCFDictionary());
    // NSKeyedArchiverObject follows references until it reaches an object that is not a UID. A
    // loop, or a reference past the end, must give a value that is not data.
    const P bytes = archive.NSKeyedArchiverObject(f.value("EncryptionKey").get("NS.data"));
    QCOMPARE(bytes.isCFData(), found);
    if (found) QCOMPARE(bytes.CFDataBytes(), QByteArray("key bytes"));
    // A value that is no reference is itself.
    QCOMPARE(archive.NSKeyedArchiverObject(f.value("EncryptionKey")).ref(), f.value("EncryptionKey").ref());
}

TLX_TEST_MAIN(TestKeyedArchive)
#include "tst_keyedarchive.moc"
