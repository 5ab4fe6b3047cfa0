// Contact cards of a media item: display name, file names and the saved photo and card files.
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include "testutil.h"
#include "whatsapp/WARecords.h"

namespace {

// A picture-like byte string and a card that carries it as folded base64, with the
// blank line that vCard 2.1 puts after such a value.
QByteArray photoBytes() {
    // Four fixed leading bytes followed by 3000 bytes of (i*31+7)&0xFF, 3004 bytes in all. Their
    // base64 is ceil(3004/3)*4 = 4008 characters, enough to be folded over many lines.
    QByteArray b("\xff\xd8\xff\xe0", 4);
    for (int i = 0; i < 3000; ++i) b.append(char((i * 31 + 7) & 0xFF));
    return b;
}

// Builds a vCard 2.1 text with CRLF line ends whose PHOTO value holds photo as base64, folded
// below the property name.
QString cardWithPhoto(const QString& name, const QByteArray& photo) {
    const QByteArray b64 = photo.toBase64();
    // The PHOTO value is empty on its own line, so all of the base64 follows on continuation
    // lines.
    QString card = "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:" + name + "\r\nPHOTO;ENCODING=BASE64;TYPE=JPEG:";
    // Each continuation line starts with CRLF and two spaces and carries up to 76 characters. The
    // 4008 characters of photoBytes make 52 full lines and a last one of 56.
    for (int i = 0; i < b64.size(); i += 76) card += "\r\n  " + QString::fromLatin1(b64.mid(i, 76));
    // The TEL line after the blank line must stay outside the photo value, since saveVCard
    // compares the written photo file with the exact bytes.
    return card + "\r\n\r\nTEL;CELL:+1 555\r\nEND:VCARD\r\n";
}

// A vCard 3.0 text with LF line ends and no PHOTO property, for rows where only the number of
// cards or the stored name matters.
QString plainCard(const QString& name) {
    return "BEGIN:VCARD\nVERSION:3.0\nFN:" + name + "\nTEL;type=CELL:+1 555\nEND:VCARD\n";
}

}  // namespace

class TestContactCards : public QObject {
    Q_OBJECT
private slots:
    void displayName_data();
    void displayName();
    void fileNamePrefix_data();
    void fileNamePrefix();
    void saveVCard_data();
    void saveVCard();
};

void TestContactCards::displayName_data() {
    QTest::addColumn<QStringList>("cards");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    // Without cards the stored name ZVCARDNAME is shown as it is.
    QTest::newRow("no card") << QStringList{} << "Stored"
                             << "Stored";
    // With one card the stored name wins over the card's own FN value.
    QTest::newRow("one card") << QStringList{plainCard("A")} << "Bob"
                              << "Bob";
    // With two or more cards the stored name is ignored and the count is shown, even when the
    // stored name already lists the cards' names.
    QTest::newRow("two cards") << QStringList{plainCard("A"), plainCard("B")}
                               << "2_$!<Name-Separator>!$_A_$!<Name-Separator>!$_B"
                               << "2 contacts";
    // Twelve copies of the same card still count one by one, giving a two-digit count.
    QTest::newRow("twelve cards") << QStringList(QVector<QString>(12, plainCard("A")).toList()) << "x"
                                  << "12 contacts";
}

void TestContactCards::displayName() {
    QFETCH(QStringList, cards);
    QFETCH(QString, name);
    QFETCH(QString, shown);
    _MediaItem item;
    item.vCards = cards;
    item.ZVCARDNAME = name;
    QCOMPARE(item.vcardDisplayName(), shown);
}

void TestContactCards::fileNamePrefix_data() {
    QTest::addColumn<QStringList>("cards");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("prefix");
    // The prefix is a fixed start, then the number passed to vCardFileNamePrefix (12), then the
    // item's Z_PK (34), then the name, joined by '-'.
    QTest::newRow("plain") << QStringList{plainCard("A")} << "Bob"
                           << "tamberlinox-wavcard-12-34-Bob";
    // Each character of this set, '%' itself included, becomes '%' and two lower-case hex digits,
    // so every '%' in the result starts an escape.
    QTest::newRow("forbidden characters") << QStringList{plainCard("A")} << "A/B:C*?\"<>|%"
                                          << "tamberlinox-wavcard-12-34-A%2fB%3aC%2a%3f%22%3c%3e%7c%25";
    // A precomposed letter is written decomposed: é becomes e followed by a combining acute
    // accent.
    QTest::newRow("decomposed accent") << QStringList{plainCard("A")} << QString::fromUtf8("Jos\xc3\xa9")
                                       << QString::fromUtf8("tamberlinox-wavcard-12-34-Jose\xcc\x81");
    // With two cards the count text replaces the stored name, and its space is kept.
    QTest::newRow("two cards") << QStringList{plainCard("A"), plainCard("B")} << "ignored"
                               << "tamberlinox-wavcard-12-34-2 contacts";
    // A name too long for a file name is cut to 200 bytes of UTF-8 in all, never inside
    // a character, a percent escape or an accented letter.
    const QString start = "tamberlinox-wavcard-12-34-";  // 26 bytes
    // Each Ω is 2 bytes of UTF-8: 26 + 87*2 = 200. An 88th letter would give 202, so 87 remain.
    QTest::newRow("long name cut") << QStringList{plainCard("A")} << QString(140, QChar(0x03A9))
                                   << start + QString(87, QChar(0x03A9));
    // Each '<' becomes the 3-byte escape %3c: 26 + 1 + 57*3 = 198. A 58th escape would give 201,
    // and part of an escape is never kept.
    QTest::newRow("long name of escapes cut") << QStringList{plainCard("A")} << "a" + QString(100, '<')
                                              << start + "a" + QString("%3c").repeated(57);
    // Each emoji is 4 bytes of UTF-8: 26 + 43*4 = 198. A 44th would give 202, so 43 remain whole.
    QTest::newRow("long name of emoji cut")
        << QStringList{plainCard("A")} << QString::fromUtf8("\xf0\x9f\x98\x80").repeated(60)
        << start + QString::fromUtf8("\xf0\x9f\x98\x80").repeated(43);
    // Each é becomes e plus a 2-byte combining accent, 3 bytes together: 26 + 58*3 = 200 exactly.
    // A letter is never parted from its accent.
    QTest::newRow("long name of accented letters cut")
        << QStringList{plainCard("A")} << QString::fromUtf8("\xc3\xa9").repeated(80)
        << start + QString::fromUtf8("e\xcc\x81").repeated(58);
}

void TestContactCards::fileNamePrefix() {
    QFETCH(QStringList, cards);
    QFETCH(QString, name);
    QFETCH(QString, prefix);
    _MediaItem item;
    item.Z_PK = 34;
    item.vCards = cards;
    item.ZVCARDNAME = name;
    // Z_PK 34 and the argument 12 give the "-12-34-" part of every expected prefix.
    QCOMPARE(item.vCardFileNamePrefix(12), prefix);
}

void TestContactCards::saveVCard_data() {
    QTest::addColumn<QStringList>("cards");
    QTest::addColumn<bool>("filesExist");
    QTest::addColumn<QByteArray>("photo");  // expected photo file; null: no file
    QTest::addColumn<bool>("cardFile");     // a card file is written

    const QByteArray photo = photoBytes();
    QTest::newRow("photo and card") << QStringList{cardWithPhoto("Ann", photo)} << false << photo << true;
    // Only the first text of vCards is searched for a photo. A photo in the second text gives no
    // photo file, while the card file is still written.
    QTest::newRow("photo from first text only")
        << QStringList{plainCard("A"), cardWithPhoto("Ann", photo)} << false << QByteArray() << true;
    // When the first text holds two cards, the first card's photo is the one saved.
    QTest::newRow("two cards in first text: first card's photo")
        << QStringList{cardWithPhoto("Ann", photo) + plainCard("B")} << false << photo << true;
    // A photo in the second card of the first text is not used either.
    QTest::newRow("photo of second card in first text is not used")
        << QStringList{plainCard("B") + cardWithPhoto("Ann", photo)} << false << QByteArray() << true;
    QTest::newRow("no photo property") << QStringList{plainCard("A")} << false << QByteArray() << true;
    // A lower-case BEGIN line is not taken as the start of a card, so no photo is found, yet the
    // card file is still written.
    QTest::newRow("lower-case begin: no card")
        << QStringList{cardWithPhoto("Ann", photo).replace("BEGIN:VCARD", "begin:vcard")} << false
        << QByteArray() << true;
    // A PHOTO given by reference instead of encoded data is saved with the reference text as its
    // bytes.
    QTest::newRow("photo by reference kept as written")
        << QStringList{"BEGIN:VCARD\nPHOTO;VALUE=URL:http://example.com/a.jpg\nEND:VCARD"} << false
        << QByteArray("http://example.com/a.jpg") << true;
    // When the base64 cannot be decoded, no photo file is made at all, not even an empty one.
    QTest::newRow("broken base64: no empty photo file")
        << QStringList{"BEGIN:VCARD\r\nPHOTO;ENCODING=BASE64:QUJD*EVG\r\n\r\nEND:VCARD\r\n"} << false
        << QByteArray() << true;
    QTest::newRow("no cards: nothing written") << QStringList{} << false << QByteArray() << false;
    // When both files already exist, neither is overwritten: this row expects no new files and the
    // "old" contents to remain.
    QTest::newRow("existing files stay")
        << QStringList{cardWithPhoto("Ann", photo)} << true << QByteArray() << false;
}

void TestContactCards::saveVCard() {
    QFETCH(QStringList, cards);
    QFETCH(bool, filesExist);
    QFETCH(QByteArray, photo);
    QFETCH(bool, cardFile);
    // A fresh temporary folder, so the listing at the end holds only what saveVCard wrote.
    QTemporaryDir dir;
    _MediaItem item;
    item.Z_PK = 34;
    item.ZVCARDNAME = "Ann";
    item.vCards = cards;
    // The files of a card item are named by its prefix, as the views and the export name them.
    const QString prefix = item.vCardFileNamePrefix(12);
    // Cross-checks the prefix rule: with two or more cards, the name gives way to the count.
    QCOMPARE(prefix, cards.size() >= 2 ? QString("tamberlinox-wavcard-12-34-2 contacts")
                                       : QString("tamberlinox-wavcard-12-34-Ann"));
    const QString photoPath = dir.filePath(prefix + ".jpg");
    const QString vcfPath = dir.filePath(prefix + ".vcf");
    if (filesExist) {
        // Both paths hold "old" before saveVCard runs.
        for (const QString& p : {photoPath, vcfPath}) QVERIFY(testutil::writeFile(p, "old"));
    }
    item.saveVCard(photoPath, vcfPath);

    const auto read = &testutil::readFile;
    if (filesExist) {
        QCOMPARE(read(photoPath), QByteArray("old"));
        QCOMPARE(read(vcfPath), QByteArray("old"));
        return;
    }
    // The expected file list in name order: for the same prefix, the .jpg name sorts before the
    // .vcf one.
    QStringList written;
    if (!photo.isNull()) written << prefix + ".jpg";
    if (cardFile) written << prefix + ".vcf";
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files, QDir::Name), written);
    QCOMPARE(QFile::exists(photoPath), !photo.isNull());
    if (!photo.isNull()) QCOMPARE(read(photoPath), photo);
    QCOMPARE(QFile::exists(vcfPath), cardFile);
    // The card file holds every card text of the item joined by newlines, as UTF-8.
    if (cardFile) QCOMPARE(read(vcfPath), cards.join('\n').toUtf8());
}

TLX_TEST_MAIN(TestContactCards)
#include "tst_contactcards.moc"
