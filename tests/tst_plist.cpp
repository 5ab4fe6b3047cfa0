// Property-list values: creators and getters, text form, parsing and serialising, dates,
// node ownership, and hostile input.
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QtTest>

#include <ctime>

#include "common/PlistCFType.h"
#include "testutil.h"

// Lets PlistCFType serve as a QTest column type, so the rows of scalars_data can carry values.
Q_DECLARE_METATYPE(PlistCFType)

class TestPlist : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void scalars_data();
    void scalars();
    void textOfContainers();
    void roundTrip_data();
    void roundTrip();
    void readsForeignPlists_data();
    void readsForeignPlists();
    void parserChoice_data();
    void parserChoice();
    void hostileInput_data();
    void hostileInput();
    void truncatedAndCorrupted();
    void readsCharactersXmlLeavesOut_data();
    void readsCharactersXmlLeavesOut();
    void refusesZeroCharacters_data();
    void refusesZeroCharacters();
    void hiddenNesting_data();
    void hiddenNesting();
    void largeArchiveInOnePass();
    void datesCountFromUtc();

    void attachMovesNode();
    void attachedValueStaysAHandle();
    void copiesShareOneTree();
    void refusedAttachments();
    void replaceAndKeys();
    void deepCopiesAreIndependent();
    void wrongTypeLeavesThingsAlone();

private:
    // Reads one of the files that initTestCase generated into m_dir.
    QByteArray fixture(const QString& name) const;
    // Holds the generated fixtures for the whole run.
    QTemporaryDir m_dir;
};

void TestPlist::initTestCase() {
    // A local zone away from UTC, so that a date counted in local time shows.
    qputenv("TZ", "IST-5:30");
    // tzset makes the C library reread TZ after qputenv; without it local time could stay in the
    // previous zone.
    tzset();
    QVERIFY(m_dir.isValid());
    QString err;
    // The script writes into m_dir every fixture file the slots below read; its error text is
    // shown if it fails.
    QVERIFY2(testutil::runFixture("make_plists.py", {m_dir.path()}, &err), qPrintable(err));
}

QByteArray TestPlist::fixture(const QString& name) const {
    return testutil::readFile(m_dir.filePath(name));
}

// ---------------------------------------------------------------------------

void TestPlist::scalars_data() {
    // A row gives a value, the letters of the kinds it must report, its type id and text, then
    // what each getter returns; a getter on a value of another kind returns the default noted
    // beside its column.
    QTest::addColumn<PlistCFType>("value");
    QTest::addColumn<QString>(
        "kinds");  // B boolean, N number, S string, A array, D dict, T date, X data, U uid
    QTest::addColumn<quint64>("typeId");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("asBool");        // CFNumberBool(false)
    QTest::addColumn<int>("asInt8");         // CFNumberInt8(0)
    QTest::addColumn<int>("asInt16");        // CFNumberInt16(0)
    QTest::addColumn<int>("asInt");          // CFNumberInt(7)
    QTest::addColumn<qlonglong>("asInt64");  // CFNumberInt64(0)
    QTest::addColumn<double>("asDouble");    // CFNumberDouble(1.5)
    QTest::addColumn<QString>("asString");
    QTest::addColumn<QByteArray>("asBytes");
    QTest::addColumn<int>("asUid");

    using P = PlistCFType;
    // Expected bytes for every value that is not data.
    const QByteArray none;
    QTest::newRow("true") << P::createCFBoolean(true) << "B" << quint64(21) << "1" << true << 0 << 0 << 7
                          << 0LL << 1.5 << "" << none << 0;
    QTest::newRow("false") << P::createCFBoolean(false) << "B" << quint64(21) << "0" << false << 0 << 0 << 7
                           << 0LL << 1.5 << "" << none << 0;
    // A char of -1 reads as -1 through every integer getter, so the byte is sign-extended.
    QTest::newRow("int8 sign-extended") << P::createCFNumberInt8(char(-1)) << "N" << quint64(22) << "-1"
                                        << false << -1 << -1 << -1 << -1LL << 1.5 << "" << none << 0;
    // Read as an int8, -300 keeps only its low byte: -300 is 0xFED4, 0xD4 is 212, and 212 - 256
    // gives -44.
    QTest::newRow("int16") << P::createCFNumberInt16(-300) << "N" << quint64(22) << "-300" << false << -44
                           << -300 << -300 << -300LL << 1.5 << "" << none << 0;
    // 255 is 0xFF, which as an int8 reads -1 while the wider getters keep 255.
    QTest::newRow("255 as int8") << P::createCFNumberInt32(255) << "N" << quint64(22) << "255" << false << -1
                                 << 255 << 255 << 255LL << 1.5 << "" << none << 0;
    // 65537 is 0x10001, so both the int8 and the int16 getter keep only the low 1.
    QTest::newRow("65537 as int16") << P::createCFNumberInt32(65537) << "N" << quint64(22) << "65537" << false
                                    << 1 << 1 << 65537 << 65537LL << 1.5 << "" << none << 0;
    // 0x10000000005 keeps its low bits 5 in the 8-, 16- and 32-bit getters and its full value only
    // in the 64-bit one.
    QTest::newRow("int64 low bits") << P::createCFNumberInt64(0x10000000005LL) << "N" << quint64(22)
                                    << "1099511627781" << false << 5 << 5 << 5 << 0x10000000005LL << 1.5 << ""
                                    << none << 0;
    // -5000000000 modulo 2^32 is 3589934592, which as a signed int is -705032704; its low 16 bits
    // are 0x0E00 = 3584 and its low byte 0.
    QTest::newRow("CFIndex negative")
        << P::createCFNumberCFIndex(-5000000000L) << "N" << quint64(22) << "-5000000000" << false << 0 << 3584
        << -705032704 << -5000000000LL << 1.5 << "" << none << 0;
    // A real is not truncated for the integer getters: they all return their defaults.
    QTest::newRow("real is no integer") << P::createCFNumberDouble(2.5) << "N" << quint64(22) << "2.5"
                                        << false << 0 << 0 << 7 << 0LL << 2.5 << "" << none << 0;
    // The text of a real uses %g, six significant digits, so 1234567 reads 1.23457e+06.
    QTest::newRow("real %g") << P::createCFNumberDouble(1234567.0) << "N" << quint64(22) << "1.23457e+06"
                             << false << 0 << 0 << 7 << 0LL << 1234567.0 << "" << none << 0;
    // The text shows 0.1, but the double getter returns the widened float, which differs from the
    // double 0.1.
    QTest::newRow("float widened") << P::createCFNumberFloat(0.1f) << "N" << quint64(22) << "0.1" << false
                                   << 0 << 0 << 7 << 0LL << double(0.1f) << "" << none << 0;
    QTest::newRow("string") << P::createCFString(QString::fromUtf8("Zo\xc3\xab \xe6\xbc\xa2")) << "S"
                            << quint64(7) << QString::fromUtf8("Zo\xc3\xab \xe6\xbc\xa2") << false << 0 << 0
                            << 7 << 0LL << 1.5 << QString::fromUtf8("Zo\xc3\xab \xe6\xbc\xa2") << none << 0;
    // The string is made from five characters with a NUL in the middle and reads only as "ab",
    // length 2.
    QTest::newRow("string ends at NUL")
        << P::createCFString(QString::fromLatin1("ab\0cd", 5)) << "S" << quint64(7) << "ab" << false << 0 << 0
        << 7 << 0LL << 1.5 << "ab" << none << 0;
    // The text of data is the Base64 form of its bytes.
    QTest::newRow("data") << P::createCFData(QByteArray("\x00\x01\xfe\xff", 4)) << "X" << quint64(20)
                          << "AAH+/w==" << false << 0 << 0 << 7 << 0LL << 1.5 << ""
                          << QByteArray("\x00\x01\xfe\xff", 4) << 0;
    QTest::newRow("uid") << P::createCFKeyedArchiverUID(3) << "U" << quint64(35) << "3" << false << 0 << 0
                         << 7 << 0LL << 1.5 << "" << none << 3;
    // Only the low 32 bits of the uid are kept, read as signed: 0x1FFFFFFFF gives 0xFFFFFFFF, that
    // is -1.
    QTest::newRow("uid low 32 bits signed") << P::createCFKeyedArchiverUID(0x1FFFFFFFFL) << "U" << quint64(35)
                                            << "-1" << false << 0 << 0 << 7 << 0LL << 1.5 << "" << none << -1;
    QTest::newRow("dictionary") << P::createCFDictionary() << "D" << quint64(18) << "{}" << false << 0 << 0
                                << 7 << 0LL << 1.5 << "" << none << 0;
    QTest::newRow("array") << P::createCFArray() << "A" << quint64(19) << "[]" << false << 0 << 0 << 7 << 0LL
                           << 1.5 << "" << none << 0;
    // An empty holder and a holder of a null node behave alike: no kind, type id 16, text NULL.
    QTest::newRow("no holder") << P() << "" << quint64(16) << "NULL" << false << 0 << 0 << 7 << 0LL << 1.5
                               << "" << none << 0;
    QTest::newRow("null node") << P(nullptr, true) << "" << quint64(16) << "NULL" << false << 0 << 0 << 7
                               << 0LL << 1.5 << "" << none << 0;
}

void TestPlist::scalars() {
    QFETCH(PlistCFType, value);
    QFETCH(QString, kinds);
    QFETCH(quint64, typeId);
    QFETCH(QString, text);

    // One letter per kind test that answers true, so a value claiming two kinds or none fails the
    // comparison.
    QString seen;
    if (value.isCFBoolean()) seen += "B";
    if (value.isCFNumber()) seen += "N";
    if (value.isCFString()) seen += "S";
    if (value.isCFArray()) seen += "A";
    if (value.isCFDictionary()) seen += "D";
    if (value.isCFDate()) seen += "T";
    if (value.isCFData()) seen += "X";
    if (value.isCFKeyedArchiverUID()) seen += "U";
    QCOMPARE(seen, kinds);
    QCOMPARE(value.typeId(), typeId);
    QCOMPARE(value.toString(), text);

    // QTEST compares against the column of that name in the current row.
    QTEST(value.CFNumberBool(false), "asBool");
    QTEST(int(value.CFNumberInt8(0)), "asInt8");
    QTEST(int(value.CFNumberInt16(0)), "asInt16");
    QTEST(value.CFNumberInt(7), "asInt");
    QTEST(qlonglong(value.CFNumberInt64(0)), "asInt64");
    QTEST(value.CFNumberDouble(1.5), "asDouble");
    QFETCH(QString, asString);
    QCOMPARE(value.CFStringQString(), asString);
    QCOMPARE(value.CFStringLength(), asString.size());
    QFETCH(QByteArray, asBytes);
    QCOMPARE(value.CFDataBytes(), asBytes);
    QCOMPARE(value.CFDataLength(), asBytes.size());
    QTEST(value.CFKeyedArchiverUIDGetValue(), "asUid");
    // Defaults of the getters that the rows above do not reach.
    QFETCH(double, asDouble);
    // Rows whose double getter showed its default 1.5 are not numbers and get the float default
    // 0.5; the others expect the float of their double.
    QCOMPARE(value.CFNumberFloat(0.5f), asDouble == 1.5 ? 0.5f : float(asDouble));
    // No row holds a date, so the date getter always yields an invalid QDateTime here.
    QVERIFY(!value.CFDateToDateTime(0).isValid());
    QCOMPARE(value.array_size(), 0);
    QCOMPARE(value.dict_size(), 0);
    // Serialising gives bytes for every value except a null one.
    QCOMPARE(value.CFPropertyListToBytes(100).isEmpty(), value.isNull());
}

void TestPlist::textOfContainers() {
    PlistCFType d = PlistCFType::createCFDictionary();
    d.put("a", PlistCFType::createCFBoolean(true));
    PlistCFType b = PlistCFType::createCFArray();
    // append returns something that accepts another append, so calls can be chained.
    b.append(PlistCFType::createCFNumberInt32(1)).append(PlistCFType::createCFNumberDouble(2.5));
    // b is filled before it is put, and the dictionary shows its items.
    d.put("b", b);
    // A dictionary reads "{key : value, …}" in insertion order, an array "[…]", and true reads 1.
    QCOMPARE(d.toString(), QString("{a : 1, b : [1, 2.5]}"));
    QCOMPARE(d.dict_size(), 2);
    QCOMPARE(b.array_size(), 2);

    // Dates read in Qt's text form, in local time.
    const QDateTime when = QDateTime::fromSecsSinceEpoch(1589711400);  // 2020-05-17 10:30:00 UTC
    const PlistCFType date = PlistCFType::createCFDate(when);
    QCOMPARE(date.typeId(), quint64(37));
    QVERIFY(date.isCFDate());
    // With TZ at UTC+05:30 the local text differs from the UTC one, so a date shown in UTC would
    // fail here.
    QCOMPARE(date.toString(), when.toLocalTime().toString(Qt::TextDate));
}

// ---------------------------------------------------------------------------

void TestPlist::roundTrip_data() {
    // 100 writes XML, 200 binary, and any other code is written as binary, as the row for 7
    // checks.
    QTest::addColumn<int>("format");
    QTest::newRow("xml") << 100;
    QTest::newRow("binary") << 200;
    QTest::newRow("any other value is binary") << 7;
}

void TestPlist::roundTrip() {
    QFETCH(int, format);
    PlistCFType root = PlistCFType::createCFDictionary();
    // The string holds & and <tag>, which the XML form must escape and read back unchanged.
    root.put("s", PlistCFType::createCFString(QString::fromUtf8("\xe6\xbc\xa2\xe5\xad\x97 & <tag>")))
        .put("i", PlistCFType::createCFNumberInt64(-123456789012LL))
        .put("r", PlistCFType::createCFNumberDouble(0.25))
        .put("t", PlistCFType::createCFBoolean(true))
        .put("x", PlistCFType::createCFData(QByteArray(300, '\xab')))
        .put("d", PlistCFType::createCFDate(QDateTime::fromSecsSinceEpoch(1589711400)))
        .put("u", PlistCFType::createCFKeyedArchiverUID(12));
    PlistCFType list = PlistCFType::createCFArray();
    list.append(PlistCFType::createCFString("one")).append(PlistCFType::createCFDictionary());
    root.put("list", list);

    // The bytes start with "bplist" for every code except 100, which starts with "<?xml".
    const QByteArray bytes = root.CFPropertyListToBytes(format);
    QCOMPARE(bytes.startsWith("bplist"), format != 100);
    QCOMPARE(bytes.startsWith("<?xml"), format == 100);
    // The reader picks the format from the bytes themselves; no code is passed.
    const PlistCFType back = PlistCFType::createCFPropertyList(bytes);
    QVERIFY(back.isCFDictionary());
    QCOMPARE(back.get("s").CFStringQString(), QString::fromUtf8("\xe6\xbc\xa2\xe5\xad\x97 & <tag>"));
    QCOMPARE(back.get("i").CFNumberInt64(0), -123456789012LL);
    QCOMPARE(back.get("r").CFNumberDouble(0), 0.25);
    QCOMPARE(back.get("t").CFNumberBool(false), true);
    QCOMPARE(back.get("x").CFDataBytes(), QByteArray(300, '\xab'));
    QCOMPARE(back.get("d").CFDateToDateTime(0).toSecsSinceEpoch(), qint64(1589711400));
    if (format == 100) {
        // XML has no UID element: the reference is written as a CF$UID dictionary and read back as one.
        QCOMPARE(back.get("u").toString(), QString("{CF$UID : 12}"));
    } else {
        QCOMPARE(back.get("u").CFKeyedArchiverUIDGetValue(), 12);
        // In binary the whole tree, keys and order included, reads back with the same text as the
        // original.
        QCOMPARE(back.toString(), root.toString());
    }

    // Wraps the same serialised bytes in a data value.
    const PlistCFType asData = root.CFPropertyListToData(format);
    QVERIFY(asData.isCFData());
    QCOMPARE(asData.CFDataBytes(), bytes);
}

void TestPlist::readsForeignPlists_data() {
    QTest::addColumn<QString>("file");
    QTest::newRow("xml") << "sample.xml";
    QTest::newRow("binary") << "sample.bin";
}

void TestPlist::readsForeignPlists() {
    QFETCH(QString, file);
    // Read from files written by the fixture script, not by PlistCFType.
    const PlistCFType p = PlistCFType::createCFPropertyListFromFile(m_dir.filePath(file));
    QVERIFY(p.isCFDictionary());
    QCOMPARE(p.get("name").CFStringQString(), QString::fromUtf8("Zo\xc3\xab \xe6\xbc\xa2\xe5\xad\x97"));
    QCOMPARE(p.get("count").CFNumberInt(0), 42);
    QCOMPARE(p.get("negative").CFNumberInt(0), -7);
    QCOMPARE(p.get("big").CFNumberInt64(0), 1LL << 40);
    QCOMPARE(p.get("ratio").CFNumberDouble(0), 2.5);
    QCOMPARE(p.get("flag").CFNumberBool(false), true);
    // The default passed is true, so a result of false shows the stored false was read.
    QCOMPARE(p.get("off").CFNumberBool(true), false);
    QCOMPARE(p.get("blob").CFDataBytes(), QByteArray("\x00\x01\xfe\xff", 4));
    QCOMPARE(p.get("when").CFDateToDateTime(0).toUTC(),
             QDateTime(QDate(2020, 5, 17), QTime(10, 30), Qt::UTC));
    QCOMPARE(p.get("list").toString(), QString("[1, two, {three : 3}]"));
    QCOMPARE(p.get("list").at(2).get("three").CFNumberInt(0), 3);
    QCOMPARE(p.get("empty").dict_size(), 0);
    // A missing key gives a null value, not an error.
    QVERIFY(p.get("missing").isNull());
    QVERIFY(PlistCFType::createCFPropertyListFromFile(m_dir.filePath("no-such-file")).isNull());
}

void TestPlist::parserChoice_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("parses");
    const QByteArray xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>";
    // The rows separate what reaches a parser and parses from what is refused.
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("bplist alone goes to the XML parser") << QByteArray("bplist") << false;
    QTest::newRow("bplist and junk") << QByteArray("bplist00 not really") << false;
    QTest::newRow("plain text") << QByteArray("hello") << false;
    QTest::newRow("xml") << xml << true;
    QTest::newRow("xml with a comment") << QByteArray("<!-- <array> --><plist><array/></plist>") << true;
}

void TestPlist::parserChoice() {
    QFETCH(QByteArray, data);
    QFETCH(bool, parses);
    const PlistCFType p = PlistCFType::createCFPropertyList(data);
    QCOMPARE(!p.isNull(), parses);
    // Type id 16 appears exactly when nothing was parsed, as for the null rows of scalars_data.
    QCOMPARE(p.typeId() == 16, !parses);
}

void TestPlist::hostileInput_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("parses");
    // The outer array is the value itself, so 100 nested levels give 99 steps inward.
    QTest::addColumn<int>("depth");  // of the nesting read back, when it parses
    QTest::newRow("binary nested 100 deep") << "deep_ok.bin" << true << 99;
    QTest::newRow("xml nested 100 deep") << "deep_ok.xml" << true << 99;
    QTest::newRow("binary nested 100000 deep") << "deep.bin" << false << 0;
    QTest::newRow("xml nested 100000 deep") << "deep.xml" << false << 0;
    QTest::newRow("binary array holding itself") << "cycle.bin" << false << 0;
    QTest::newRow("binary shared arrays, 2^40 nodes expanded") << "bomb.bin" << false << 0;
    QTest::newRow("binary shared data, 1.3 GB expanded") << "data_bomb.bin" << false << 0;
    QTest::newRow("binary shared keys and strings") << "shared_ok.bin" << true << 0;
}

void TestPlist::hostileInput() {
    QFETCH(QString, file);
    QFETCH(bool, parses);
    QFETCH(int, depth);
    const PlistCFType p = PlistCFType::createCFPropertyListFromFile(m_dir.filePath(file));
    // Anything parsed is an array; anything refused is a null value.
    QCOMPARE(p.isCFArray(), parses);
    QCOMPARE(p.isNull(), !parses);
    if (parses) {
        // The whole depth is there and can be written again.
        PlistCFType node = p;
        int seen = 0;
        // Walks down through arrays of one item, counting each step inward.
        while (node.array_size() == 1) {
            node = node.at(0);
            ++seen;
        }
        QVERIFY(seen >= depth);
        // The parsed tree can be serialised again as binary.
        QVERIFY(!p.CFPropertyListToBytes(200).isEmpty());
    }
    if (file == "shared_ok.bin") {
        QCOMPARE(p.array_size(), 20000);
        QCOMPARE(p.at(19999).get("path").CFStringLength(), 120);
        // The default -1 cannot match: 19999 is 7 × 2857, so the stored n is 0.
        QCOMPARE(p.at(19999).get("n").CFNumberInt(-1), 19999 % 7);
    }
}

void TestPlist::truncatedAndCorrupted() {
    // Every prefix and every single-byte change of a valid plist is read without harm.
    for (const char* name : {"sample.bin", "mbfile.bin", "sample.xml"}) {
        const QByteArray good = fixture(name);
        QVERIFY(!good.isEmpty());
        // Each prefix from empty up to one byte short is parsed and turned to text; nothing is
        // asserted, the run only has to finish without fault.
        for (int n = 0; n < good.size(); ++n) PlistCFType::createCFPropertyList(good.left(n)).toString();
        for (int i = 0; i < good.size(); ++i) {
            // XOR with 0x00 keeps the byte, so the intact file is read as well; 0xff flips every
            // bit, 0x0f the low four, 0x80 the top one.
            for (char x : {char(0x00), char(0xff), char(0x0f), char(0x80)}) {
                QByteArray bad = good;
                bad[i] = char(bad[i] ^ x);
                PlistCFType::createCFPropertyList(bad).CFPropertyListToBytes(200);
            }
        }
    }
    // A 100-byte prefix of the binary sample is refused as a whole, not read in part.
    QVERIFY(PlistCFType::createCFPropertyList(fixture("sample.bin").left(100)).isNull());
}

void TestPlist::readsCharactersXmlLeavesOut_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("text");  // what the string reads as
    // The literal is split after \x01 so that "b" is not taken into the hex escape as \x01b.
    QTest::newRow("control character, 35 bytes") << QByteArray(
                                                        "<plist><string>a\x01"
                                                        "b</string></plist>")
                                                 << QString(
                                                        "a\x01"
                                                        "b");
    QTest::newRow("ESC in a device name")
        << QByteArray(
               "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>DeviceName</key>"
               "<string>Bob\x1b[1m iPhone</string></dict></plist>")
        << QString("Bob\x1b[1m iPhone");
    // The bytes EF BF BE are U+FFFE in UTF-8, and EF BF BF in the next row are U+FFFF.
    QTest::newRow("U+FFFE") << QByteArray("<plist><string>x\xef\xbf\xbe</string></plist>")
                            << QString("x") + QChar(0xFFFE);
    QTest::newRow("U+FFFF") << QByteArray("<plist><string>\xef\xbf\xbfy</string></plist>")
                            << QChar(0xFFFF) + QString("y");
}

// Characters that XML leaves out but that libplist reads safely inside a string are read.
void TestPlist::readsCharactersXmlLeavesOut() {
    QFETCH(QByteArray, data);
    QFETCH(QString, text);
    const PlistCFType p = PlistCFType::createCFPropertyList(data);
    QVERIFY(!p.isNull());
    // The device-name row holds a dictionary; the other rows are a bare string.
    const PlistCFType s = p.isCFDictionary() ? p.get("DeviceName") : p;
    QCOMPARE(s.CFStringQString(), text);
}

void TestPlist::refusesZeroCharacters_data() {
    QTest::addColumn<QByteArray>("data");
    // Lengths are given so the QByteArray keeps the NUL and the bytes after it instead of stopping
    // at the NUL.
    QTest::newRow("xml string, 18 bytes") << QByteArray("<string>\0</string>", 18);
    QTest::newRow("xml key") << QByteArray("<plist><dict><key>a\0b</key><true/></dict></plist>", 50);
    // The binary cases come from the fixture script.
    QTest::newRow("binary UTF-16 string") << fixture("nul_utf16.bin");
    QTest::newRow("binary ASCII string in an array") << fixture("nul_ascii.bin");
    QTest::newRow("binary dictionary key") << fixture("nul_key.bin");
}

// libplist aborts on a string holding U+0000 when it is read, and a copy writes heap bytes:
// such lists are refused before libplist sees them, as any malformed list.
void TestPlist::refusesZeroCharacters() {
    QFETCH(QByteArray, data);
    // Makes sure the row was not cut to nothing, so the null result comes from the NUL.
    QVERIFY(data.size() > 0);
    const PlistCFType p = PlistCFType::createCFPropertyList(data);
    QVERIFY(p.isNull());
    // A refused list behaves as any null value: text NULL, nothing to serialise, even from a
    // clone, and no archive fields.
    QCOMPARE(p.toString(), QStringLiteral("NULL"));
    QVERIFY(PlistCFType::clone(p).CFPropertyListToBytes(200).isEmpty());
    QVERIFY(p.NSKeyedArchiver().isEmpty());
}

void TestPlist::hiddenNesting_data() {
    // The open part and its close are each repeated depth times around one <true/>.
    QTest::addColumn<QByteArray>("open");   // one level, repeated
    QTest::addColumn<QByteArray>("close");  // its end, repeated
    QTest::addColumn<QByteArray>("prolog");
    QTest::addColumn<int>("depth");
    QTest::addColumn<bool>("parses");
    // The "</array>" sits inside a processing instruction, so each repetition opens a real level;
    // 100 levels parse and 300 are refused.
    const QByteArray pi = "<array><?x </array> ?>";
    const QByteArray comment = "<array><!-- </array> -->";
    QTest::newRow("processing instructions, 300")
        << pi << QByteArray("</array>") << QByteArray() << 300 << false;
    QTest::newRow("processing instructions, 100")
        << pi << QByteArray("</array>") << QByteArray() << 100 << true;
    QTest::newRow("comments, 100") << comment << QByteArray("</array>") << QByteArray() << 100 << true;
    // The entity value holds 300 closing tags, so a count of tags in the bytes would see the
    // nesting balanced.
    QTest::newRow("DOCTYPE internal subset, 300")
        << QByteArray("<array>") << QByteArray("</array>")
        << QByteArray("<!DOCTYPE plist [ <!ENTITY e \"") + QByteArray("</array>").repeated(300) +
               QByteArray("\"> ]>")
        << 300 << false;
    QTest::newRow("attribute values, 300")
        << QByteArray("<array a=\"</array>\">") << QByteArray("</array>") << QByteArray() << 300 << false;
    // The > inside the quoted attribute does not end the tag; each level is a dictionary whose key
    // k leads to the next one.
    QTest::newRow("quoted > in attribute values, 300")
        << QByteArray("<dict a=\"x>\"><key>k</key>") << QByteArray("</dict>") << QByteArray() << 300 << false;
    QTest::newRow("quoted > in attribute values, 100")
        << QByteArray("<dict a=\"x>\"><key>k</key>") << QByteArray("</dict>") << QByteArray() << 100 << true;
    // The closing tag inside CDATA is string text and closes nothing.
    QTest::newRow("CDATA, 300") << QByteArray("<array><string><![CDATA[</array>]]></string>")
                                << QByteArray("</array>") << QByteArray() << 300 << false;
}

// Nesting is measured as an XML parser reads the document, not by counting tags in the
// bytes: markup inside other constructs neither opens nor closes a level.
void TestPlist::hiddenNesting() {
    QFETCH(QByteArray, open);
    QFETCH(QByteArray, close);
    QFETCH(QByteArray, prolog);
    QFETCH(int, depth);
    QFETCH(bool, parses);
    const QByteArray xml = prolog + "<plist version=\"1.0\">" + open.repeated(depth) + "<true/>" +
                           close.repeated(depth) + "</plist>";
    const PlistCFType p = PlistCFType::createCFPropertyList(xml);
    QCOMPARE(p.isNull(), !parses);
    if (!parses) return;
    int seen = 0;
    // Each container on the way counts once; the walk follows the last array item or the last
    // dictionary value until it meets the <true/>.
    for (PlistCFType node = p; node.isCFArray() || node.isCFDictionary(); ++seen) {
        node = node.isCFArray() ? node.array_items().constLast() : node.dict_items().constLast().second;
    }
    QCOMPARE(seen, depth);
    QVERIFY(!p.toString().isEmpty());
}

// A keyed archive of 50000 objects is decoded, written as text and walked in one pass each
// (figures printed, not asserted).
void TestPlist::largeArchiveInOnePass() {
    const QByteArray bytes = fixture("big_archive.bin");
    QVERIFY(bytes.size() > 2000000);
    QElapsedTimer timer;
    timer.start();
    const PlistCFType archive = PlistCFType::createCFPropertyList(bytes);
    // restart returns the milliseconds since the last start and begins counting again.
    const qint64 parsed = timer.restart();
    const QHash<QString, PlistCFType> entries = PlistCFType::parseNSDictionaryStringCFType(archive);
    const qint64 decoded = timer.restart();
    const QHash<QString, PlistCFType> fields = archive.NSKeyedArchiver();
    const qint64 rootFields = timer.restart();
    const QString text = archive.toString();
    const qint64 texted = timer.restart();
    qInfo("archive of %d bytes: parse %lld ms, dictionary %lld ms, root fields %lld ms, text %lld ms",
          bytes.size(), parsed, decoded, rootFields, texted);

    // The archive holds 25000 key/value pairs.
    QCOMPARE(entries.size(), 25000);
    QCOMPARE(entries.value("key-00000").CFStringQString(), QStringLiteral("value-0-") + QString(40, 'x'));
    QCOMPARE(entries.value("key-24999").CFStringQString(), QStringLiteral("value-24999-") + QString(40, 'x'));
    QCOMPARE(fields.value("NS.keys").array_size(), 25000);
    QCOMPARE(fields.value("$class").get("$classname").CFStringQString(), QStringLiteral("NSDictionary"));
    QVERIFY(text.contains(QStringLiteral("key-24999")));
    const QVector<PlistCFType> objects = archive.get("$objects").array_items();
    // 50003 objects: 25000 key strings, 25000 value strings and three others; index 50001 holds
    // the last value.
    QCOMPARE(objects.size(), 50003);
    QCOMPARE(objects.at(50001).CFStringQString(), QStringLiteral("value-24999-") + QString(40, 'x'));
    const QHash<QString, PlistCFType> index = archive.dict_index();
    // The top-level dictionary has four entries, $archiver among them.
    QCOMPARE(index.size(), 4);
    QCOMPARE(index.value("$archiver").CFStringQString(), QStringLiteral("NSKeyedArchiver"));
}

void TestPlist::datesCountFromUtc() {
    // The local zone is UTC+05:30 here: a date must keep its instant, not its clock reading.
    const QDateTime local(QDate(2020, 5, 17), QTime(12, 0, 0, 250), Qt::LocalTime);
    const PlistCFType d = PlistCFType::createCFDate(local);
    const QByteArray xml = d.CFPropertyListToBytes(100);
    // Noon at UTC+05:30 is 06:30 UTC, and the XML date is written in UTC with whole seconds.
    QVERIFY2(xml.contains("<date>2020-05-17T06:30:00Z</date>"), xml.constData());
    const QDateTime back = d.CFDateToDateTime(0);
    // Read from the value itself, the date comes back in local time with the same instant and its
    // 250 ms.
    QCOMPARE(back.timeSpec(), Qt::LocalTime);
    QCOMPARE(back, local);
    QCOMPARE(back.time().msec(), 250);
    // Through the binary form the fraction survives too.
    QCOMPARE(PlistCFType::createCFPropertyList(d.CFPropertyListToBytes(200)).CFDateToDateTime(0), local);

    // The origin is 2001-01-01 00:00 UTC; the offset argument shifts in seconds.
    const PlistCFType origin = PlistCFType::createCFDate(QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
    // 978307200 seconds lie between the Unix epoch and 2001-01-01 00:00 UTC.
    QCOMPARE(origin.CFDateToDateTime(0).toSecsSinceEpoch(), qint64(978307200));
    QCOMPARE(origin.CFDateToDateTime(60).toSecsSinceEpoch(), qint64(978307260));
    // At UTC+05:30 the origin reads 05:30 local time.
    QCOMPARE(origin.CFDateToDateTime(0).toLocalTime().time(), QTime(5, 30));
    // An invalid QDateTime gives a null value, not a date.
    QVERIFY(PlistCFType::createCFDate(QDateTime()).isNull());
}

// ---------------------------------------------------------------------------
// Ownership. Run under valgrind or AddressSanitizer: a node freed twice or never shows there.

void TestPlist::attachMovesNode() {
    PlistCFType str = PlistCFType::createCFString("kept");
    // ref returns the node the value holds, used below to compare nodes by address.
    void* node = str.ref();
    {
        PlistCFType dict = PlistCFType::createCFDictionary();
        dict.put("k", str);
        // The dictionary's tree now holds the very node; the value borrows it.
        QCOMPARE(dict.get("k").ref(), node);
        QCOMPARE(str.CFStringQString(), QString("kept"));
        // A copy holds the same node, not a new one.
        PlistCFType copyOfStr = str;
        QCOMPARE(copyOfStr.ref(), node);
    }
    // The dictionary freed the node once; the value still holds its (now unused) handle and
    // frees nothing when it goes.
    QCOMPARE(str.ref(), node);
}

void TestPlist::attachedValueStaysAHandle() {
    PlistCFType objects = PlistCFType::createCFArray();
    PlistCFType inner = PlistCFType::createCFDictionary();
    objects.append(PlistCFType::createCFString("$null")).append(inner);
    inner.put("name", PlistCFType::createCFString("filled later"));
    PlistCFType nested = PlistCFType::createCFArray();
    inner.put("list", nested);
    nested.append(PlistCFType::createCFNumberInt32(5));

    QCOMPARE(objects.toString(), QString("[$null, {name : filled later, list : [5]}]"));
    const PlistCFType back = PlistCFType::createCFPropertyList(objects.CFPropertyListToBytes(200));
    QCOMPARE(back.at(1).get("list").at(0).CFNumberInt(0), 5);

    // The list-taking creators attach the same way.
    PlistCFType a = PlistCFType::createCFString("a");
    // The list creator attaches a's node itself, so the array's first item is that node.
    PlistCFType arr = PlistCFType::createCFArray({a, PlistCFType::createCFNumberInt32(2)});
    QCOMPARE(arr.toString(), QString("[a, 2]"));
    QCOMPARE(arr.at(0).ref(), a.ref());
    // Three keys but two values: pairs are made as far as both lists go, so z is dropped and the
    // key 9 reads as text.
    PlistCFType dict = PlistCFType::createCFDictionary(
        {PlistCFType::createCFString("x"), PlistCFType::createCFNumberInt32(9),
         PlistCFType::createCFString("z")},
        {PlistCFType::createCFNumberInt32(1), PlistCFType::createCFString("nine")});
    QCOMPARE(dict.toString(), QString("{x : 1, 9 : nine}"));
}

void TestPlist::copiesShareOneTree() {
    PlistCFType survivor;
    {
        PlistCFType original = PlistCFType::createCFDictionary();
        original.put("a", PlistCFType::createCFNumberInt32(1));
        // Assignment and copy construction share one tree, so the put through third shows in
        // survivor.
        survivor = original;
        PlistCFType third(original);
        third.put("b", PlistCFType::createCFNumberInt32(2));
    }
    // The last copy keeps the tree alive, with changes made through any copy.
    QCOMPARE(survivor.toString(), QString("{a : 1, b : 2}"));
    survivor = PlistCFType();  // frees the tree here
    QVERIFY(survivor.isNull());

    // A value on a node made elsewhere frees it only when told to own it.
    PlistCFType owned = PlistCFType::createCFString("x");
    // The second argument false makes the value non-owning, so resetting it leaves the node to
    // owned.
    PlistCFType borrowed(owned.ref(), false);
    borrowed = PlistCFType();
    QCOMPARE(owned.CFStringQString(), QString("x"));
}

void TestPlist::refusedAttachments() {
    PlistCFType first = PlistCFType::createCFArray();
    PlistCFType second = PlistCFType::createCFArray();
    PlistCFType item = PlistCFType::createCFString("once");
    first.append(item);
    second.append(item);  // already in a tree: refused, or the node would be freed twice
    QCOMPARE(second.array_size(), 0);
    // Appending a node already in this same array is refused too; the size stays 1.
    first.append(item);
    QCOMPARE(first.array_size(), 1);

    PlistCFType self = PlistCFType::createCFDictionary();
    self.put("me", self);  // a cycle would never be freed
    QCOMPARE(self.dict_size(), 0);
    PlistCFType child = PlistCFType::createCFArray();
    self.put("child", child);
    // An indirect cycle, self to child to self, is refused as well.
    child.append(self);
    QCOMPARE(child.array_size(), 0);

    PlistCFType owner = PlistCFType::createCFString("owned elsewhere");
    PlistCFType notMine(owner.ref(), false);
    first.append(notMine);  // somebody else frees it
    // The non-owning value was refused: the size is still the 1 from item.
    QCOMPARE(first.array_size(), 1);

    first.append(PlistCFType()).append(PlistCFType(nullptr, true));
    // A null value and a null key are refused; self keeps only "child", since "me" was refused.
    self.put("n", PlistCFType()).put(PlistCFType(), PlistCFType::createCFString("null key"));
    QCOMPARE(first.array_size(), 1);
    QCOMPARE(self.dict_size(), 1);
}

void TestPlist::replaceAndKeys() {
    PlistCFType d = PlistCFType::createCFDictionary();
    d.put("one", PlistCFType::createCFNumberInt32(1))
        .put("two", PlistCFType::createCFNumberInt32(2))
        .put("three", PlistCFType::createCFNumberInt32(3));
    d.put("two", PlistCFType::createCFString("II"));  // in place, the old node freed
    // Replacing a key that is absent adds it at the end.
    d.dict_replace(PlistCFType::createCFString("four"), PlistCFType::createCFNumberInt32(4));
    QCOMPARE(d.toString(), QString("{one : 1, two : II, three : 3, four : 4}"));
    // Keys come in insertion order as string values of type id 7, so the second one is "two".
    const QList<PlistCFType> keys = d.dict_keys();
    QCOMPARE(keys.size(), 4);
    for (const PlistCFType& k : keys) QVERIFY(k.isCFString() && k.typeId() == 7);
    QCOMPARE(d.get(keys.at(1)).CFStringQString(), QString("II"));
    // A null key reads the entry "NULL".
    d.put("NULL", PlistCFType::createCFBoolean(true));
    // A null key matches the entry stored under the text "NULL".
    QCOMPARE(d.get(PlistCFType()).CFNumberBool(false), true);

    PlistCFType a = PlistCFType::createCFArray();
    a.append(PlistCFType::createCFString("x")).append(PlistCFType::createCFString("y"));
    a.array_replace(0, PlistCFType::createCFNumberInt32(0));
    PlistCFType spare = PlistCFType::createCFString("spare");
    a.array_replace(2, spare).array_replace(-1, spare);  // outside: the value keeps its node
    QCOMPARE(a.toString(), QString("[0, y]"));
    // An index outside the array gives a null value, whose getters return their empty defaults.
    QVERIFY(a.at(-1).isNull());
    QVERIFY(a.at(2).isNull());
    QCOMPARE(a.at(2).CFKeyedArchiverUIDGetValue(), 0);
    QCOMPARE(a.at(2).CFStringQString(), QString());
    PlistCFType holder = PlistCFType::createCFArray();
    holder.append(spare);  // still owning, so it can still be attached
    QCOMPARE(holder.toString(), QString("[spare]"));
}

void TestPlist::deepCopiesAreIndependent() {
    PlistCFType d = PlistCFType::createCFDictionary();
    d.put("a", PlistCFType::createCFNumberInt32(1));
    // Both the mutable copy and the clone copy the tree, so changes stay in each one.
    PlistCFType copy = PlistCFType::createCFDictionaryCreateMutableCopy(d);
    PlistCFType cl = PlistCFType::clone(d);
    copy.put("b", PlistCFType::createCFNumberInt32(2));
    cl.put("c", PlistCFType::createCFNumberInt32(3));
    QCOMPARE(d.toString(), QString("{a : 1}"));
    QCOMPARE(copy.toString(), QString("{a : 1, b : 2}"));
    QCOMPARE(cl.toString(), QString("{a : 1, c : 3}"));
    // A clone of an attached node is a standalone tree that can be attached elsewhere.
    PlistCFType other = PlistCFType::createCFArray();
    other.append(PlistCFType::clone(d.get("a")));
    QCOMPARE(other.toString(), QString("[1]"));
    // Freeing the original leaves the copy's tree readable.
    d = PlistCFType();
    QCOMPARE(copy.get("a").CFNumberInt(0), 1);

    // A mutable dictionary copy of an array is an empty dictionary.
    QCOMPARE(PlistCFType::createCFDictionaryCreateMutableCopy(PlistCFType::createCFArray()).toString(),
             QString("{}"));
    QVERIFY(PlistCFType::clone(PlistCFType()).isNull());
}

void TestPlist::wrongTypeLeavesThingsAlone() {
    PlistCFType s = PlistCFType::createCFString("s");
    // put and append on a string are ignored, and lookups on it give null values.
    s.put("k", PlistCFType::createCFNumberInt32(1));
    s.append(PlistCFType::createCFNumberInt32(1));
    QCOMPARE(s.toString(), QString("s"));
    QVERIFY(s.get("k").isNull());
    QVERIFY(s.at(0).isNull());
    QVERIFY(s.dict_keys().isEmpty());
    PlistCFType none;
    // A value with no node ignores put as well.
    none.put("k", PlistCFType::createCFNumberInt32(1));
    QVERIFY(none.get("k").isNull());
    QVERIFY(none.CFPropertyListToBytes(200).isEmpty());
    // A null value serialises to no bytes, yet CFPropertyListToData still returns a data value.
    QVERIFY(none.CFPropertyListToData(100).isCFData());
}

TLX_TEST_MAIN(TestPlist)
#include "tst_plist.moc"
