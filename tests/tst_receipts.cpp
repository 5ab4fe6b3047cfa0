// Receipt blob: decoding both layouts, encoding the newer one, and broken blobs.
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "testutil.h"
#include "whatsapp/WAReceipts.h"

namespace {

QDateTime at(qint64 secs) {
    return QDateTime::fromSecsSinceEpoch(secs);
}

// Builds one receipt; passing an invalid QDateTime means that time was not recorded, which
// describe prints as "-".
_ReceiptInfo receipt(const QString& jid, const QDateTime& delivered, const QDateTime& read) {
    _ReceiptInfo r;
    r.jid = jid;
    r.deliveredTime = delivered;
    r.readTime = read;
    return r;
}

// One receipt per line as "jid|delivered|read", seconds since 1970 or "-" when not recorded.
QStringList describe(const QList<_ReceiptInfo>& list) {
    QStringList out;
    for (const _ReceiptInfo& r : list) {
        // Valid times become whole seconds since 1970, and invalid ones become "-", so a row can
        // compare missing and present times as plain text.
        auto t = [](const QDateTime& dt) {
            return dt.isValid() ? QString::number(dt.toSecsSinceEpoch()) : QStringLiteral("-");
        };
        // The multi-argument arg() fills all three places in one pass, so a JID that itself
        // contains "%2" is not substituted a second time.
        out << QStringLiteral("%1|%2|%3").arg(r.jid, t(r.deliveredTime), t(r.readTime));
    }
    return out;
}

}  // namespace

// The typedef gives the list a name that the test column macros can use, and Q_DECLARE_METATYPE
// lets QTest::addColumn store it as column data.
typedef QList<_ReceiptInfo> ReceiptList;
Q_DECLARE_METATYPE(ReceiptList)

class TestReceipts : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void parse_data();
    void parse();
    void encode_data();
    void encode();
    void packedPhoneForms_data();
    void packedPhoneForms();
    void roundTripKeepsEveryRecipient();
    void brokenBlobsGiveNothing();

private:
    QByteArray fixture(const QString& name) const;
    QTemporaryDir m_dir;
};

// Every fixture test depends on this step: the script writes its blobs into the temporary
// directory, and if it fails, its error text becomes the failure message.
void TestReceipts::initTestCase() {
    QVERIFY(m_dir.isValid());
    QString err;
    QVERIFY2(testutil::runFixture("make_receipts.py", {m_dir.path()}, &err), qPrintable(err));
}

// Reads the fixture "<name>.bin" from the temporary directory, so it only finds data after
// initTestCase has generated the files there.
QByteArray TestReceipts::fixture(const QString& name) const {
    return testutil::readFile(m_dir.filePath(name + ".bin"));
}

void TestReceipts::parse_data() {
    QTest::addColumn<QString>("blob");  // fixture name, or hex when it starts with "hex:"
    QTest::addColumn<QStringList>("receipts");
    QTest::newRow("worked example") << "hex:12100a048112345f2001283d52040800100218ff93ebdc032002"
                                    << QStringList{"12345|1000000000|1000000060"};
    QTest::newRow("older layout") << "rec1"
                                  << QStringList{"12345|1000000000|1000000060", "member@s.whatsapp.net|-|-",
                                                 "98|7|-"};
    QTest::newRow("newer layout") << "rec2" << QStringList{"1200345|1000|1005", "1234|-|1001", "5|1002|-"};
    QTest::newRow("older layout first") << "mixed" << QStringList{"555|20|-", "77|110|-"};
    QTest::newRow("empty blob") << "hex:" << QStringList();
}

void TestReceipts::parse() {
    QFETCH(QString, blob);
    QFETCH(QStringList, receipts);
    // A "hex:" row decodes the rest of its text as bytes, so "hex:" alone gives an empty blob; any
    // other row is read from a fixture file.
    const QByteArray bytes =
        blob.startsWith("hex:") ? QByteArray::fromHex(blob.mid(4).toLatin1()) : fixture(blob);
    // Only hex rows may be empty: an empty fixture means the file was never written, and without
    // this check it would parse to nothing and could pass by accident.
    QVERIFY(blob.startsWith("hex:") || !bytes.isEmpty());
    const QList<_ReceiptInfo> list = parseIOSWAReceipts(bytes);
    QCOMPARE(describe(list), receipts);
    for (const _ReceiptInfo& r : list) {
        // Decoded delivery times must carry local time, not UTC or an offset; invalid times are
        // exempt.
        QVERIFY(!r.deliveredTime.isValid() || r.deliveredTime.timeSpec() == Qt::LocalTime);
    }
}

void TestReceipts::encode_data() {
    QTest::addColumn<ReceiptList>("receipts");
    QTest::addColumn<QByteArray>("blob");
    // These are the same bytes as the "worked example" row in parse_data, so decoding and encoding
    // are checked against one shared blob.
    QTest::newRow("worked example") << ReceiptList{receipt("12345", at(1000000000), at(1000000060))}
                                    << QByteArray::fromHex(
                                           "12100a048112345f2001283d52040800100218ff93ebdc032002");
    QTest::newRow("empty JID adds nothing but sets the base")
        << ReceiptList{receipt("", at(500), QDateTime()), receipt("7", QDateTime(), at(1000))}
        << QByteArray::fromHex("120d0a02817f28f50352040800100218f3032002");
    QTest::newRow("a name that is no phone keeps the older layout")
        << ReceiptList{receipt("abc", at(2000), at(2100)), receipt("42", at(2050), QDateTime())}
        << QByteArray::fromHex("0a0b0a0361626310d00f18b410120c0a028142203352040800100218cf0f2002");
    // A list where no receipt has any recorded time encodes to an empty blob, the same as an empty
    // list.
    QTest::newRow("no recorded time") << ReceiptList{receipt("1", QDateTime(), QDateTime())} << QByteArray();
    QTest::newRow("no receipts") << ReceiptList() << QByteArray();
}

void TestReceipts::encode() {
    QFETCH(ReceiptList, receipts);
    QFETCH(QByteArray, blob);
    // Comparing hex text rather than raw bytes makes a failure print readable byte strings.
    QCOMPARE(genIOSWAReceipts2(receipts).toHex(), blob.toHex());
}

void TestReceipts::packedPhoneForms_data() {
    // The phone of a newer entry: "81", decimal digits, at most one "f" that pads them to whole
    // bytes. Anything else is no phone and its entry is left out.
    QTest::addColumn<QString>("phoneHex");
    QTest::addColumn<QString>("jid");  // "-" for an entry left out
    QTest::newRow("even digits") << "8112"
                                 << "12";
    QTest::newRow("padded") << "811f"
                            << "1";
    QTest::newRow("zeros") << "810000"
                           << "0000";
    QTest::newRow("long") << "81491234567890"
                          << "491234567890";
    QTest::newRow("nothing after 81") << "81"
                                      << "-";
    QTest::newRow("only padding") << "81ff"
                                  << "-";
    QTest::newRow("padding first") << "81f1"
                                   << "-";
    QTest::newRow("padding inside") << "811f23"
                                    << "-";
    QTest::newRow("hex digit") << "811a"
                               << "-";
    QTest::newRow("capital padding digit") << "81bF"
                                           << "-";
    QTest::newRow("other prefix") << "801234"
                                  << "-";
    QTest::newRow("empty") << ""
                           << "-";
}

void TestReceipts::packedPhoneForms() {
    QFETCH(QString, phoneHex);
    QFETCH(QString, jid);
    // One newer entry delivered one second after the base, then a plain second entry.
    const QByteArray phone = QByteArray::fromHex(phoneHex.toLatin1());
    // Each entry is written with a single length byte, which is enough for these short phone
    // fields; the entry's delivered field is set right after the phone.
    QByteArray entry = QByteArray("\x0a", 1) + char(phone.size()) + phone + QByteArray("\x20\x01", 2);
    const QByteArray second = QByteArray::fromHex("0a02813520022802");
    // Both entries are wrapped as 0x12, a one-byte length and the entry itself, and a fixed
    // trailer follows them.
    const QByteArray blob = QByteArray("\x12", 1) + char(entry.size()) + entry + QByteArray("\x12", 1) +
                            char(second.size()) + second + QByteArray::fromHex("18ff93ebdc03");
    QStringList expected;
    // Rows marked "-" expect only the second entry, so an invalid phone drops just its own entry,
    // not the whole blob.
    if (jid != "-") expected << jid + "|1000000000|-";
    expected << "35|1000000001|1000000001";
    QCOMPARE(describe(parseIOSWAReceipts(blob)), expected);
}

void TestReceipts::roundTripKeepsEveryRecipient() {
    // Receipts read from the older layout are written again: digits in the packed form (odd and
    // even lengths, a zero byte inside), anything else as it was.
    QList<_ReceiptInfo> list = parseIOSWAReceipts(fixture("rec1"));
    // The added phones have seven and four digits, and "1200345" has a zero inside; "+49 170" is
    // not all digits and so keeps the older form.
    list << receipt("1200345", at(1500000000), QDateTime()) << receipt("1234", QDateTime(), at(1500000001))
         << receipt("+49 170", at(1600000000), at(1600000100));
    const QByteArray blob = genIOSWAReceipts2(list);
    QVERIFY(!blob.isEmpty());
    const QStringList back = describe(parseIOSWAReceipts(blob));
    // The order that comes back is not the input order: the entries kept in the older form come
    // first, then the packed phone entries.
    QCOMPARE(back, (QStringList{"member@s.whatsapp.net|-|-", "+49 170|1600000000|1600000100",
                                "12345|1000000000|1000000060", "98|7|-", "1200345|1500000000|-",
                                "1234|-|1500000001"}));
}

void TestReceipts::brokenBlobsGiveNothing() {
    QVERIFY(parseIOSWAReceipts(QByteArray("\xff\xff\xff", 3)).isEmpty());
    // The declared length runs past the end of the data, and the parser returns nothing rather
    // than reading beyond it.
    QVERIFY(parseIOSWAReceipts(QByteArray("\x12\x7f\x00", 3)).isEmpty());  // length past the end
    // Every prefix of real blobs decodes to nothing or to some receipts, never further.
    for (const char* name : {"rec1", "rec2", "mixed"}) {
        const QByteArray good = fixture(name);
        // Each cut-off prefix must decode without crashing and yield at most ten receipts, more
        // than any of these fixtures holds.
        for (int n = 0; n < good.size(); ++n) QVERIFY(parseIOSWAReceipts(good.left(n)).size() <= 10);
    }
}

TLX_TEST_MAIN(TestReceipts)
#include "tst_receipts.moc"
