// Attachment extraction: what each kind of message gives, free names, file times in
// 64-bit seconds, failures that are reported, and a cancel that keeps what was copied.
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <sys/stat.h>

#include "exportfixture.h"
#include "testutil.h"
#include "view/ExtractMediaFilesThread.h"

using namespace exporttest;

namespace {

// Builds a version 2.1 card with the photo as base64 in its PHOTO line. extractsEveryKind expects
// the decoded bytes back as a .jpg next to the .vcf.
QString cardWithPhoto(const QString& name, const QByteArray& photo) {
    return "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:" + name +
           "\r\nPHOTO;ENCODING=BASE64;TYPE=JPEG:" + QString::fromLatin1(photo.toBase64()) +
           "\r\n\r\nTEL;CELL:+1 555\r\nEND:VCARD\r\n";
}

// Reads st_mtime through stat, so times past 2038 compare as 64-bit seconds. Returns -1 when stat
// fails.
qint64 mtimeOf(const QString& path) {
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return qint64(st.st_mtime);
}

qint64 unixOf(const char* utc) {
    // Adds the unix time of the store's zero, the same offset as the "2001 start" row of
    // fileTimes_data.
    return qint64(storeTime(utc)) + 978307200;
}

}  // namespace

class TestExtract : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void fileTimes_data();
    void fileTimes();
    void extractsEveryKind();
    void emptySourceMakesTheFolder();
    void failuresAreReported();
    void failedCopiesAreSkipped_data();
    void failedCopiesAreSkipped();
    void cancelKeepsWhatWasCopied();

private:
    // Shared by all tests, which each work in their own subfolder or file name.
    QTemporaryDir m_tmp;
    Chat m_chat{"Alice", "491511234567@s.whatsapp.net", false, 1};
};

void TestExtract::initTestCase() {
    auto* translator = new QTranslator(qApp);
    QVERIFY(translator->load(":/en.qm"));
    QCoreApplication::installTranslator(translator);
    QVERIFY(m_tmp.isValid());
}

void TestExtract::fileTimes_data() {
    QTest::addColumn<double>("storeSeconds");
    QTest::addColumn<qint64>("unixSeconds");
    QTest::newRow("2001 start") << 0.0 << qint64(978307200);
    // Truncation toward zero: 599627045.9 becomes 599627045, and adding 978307200 gives
    // 1577934245.
    QTest::newRow("fraction cut toward zero") << 599627045.9 << qint64(1577934245);
    // Negative times are also cut toward zero: -315619200.5 becomes -315619200, which gives
    // 662688000.
    QTest::newRow("before 2001") << -315619200.5 << qint64(662688000);
    // 2147483648 is one past the largest signed 32-bit value, so a 32-bit time would wrap here.
    QTest::newRow("just past 32 bits") << double(2147483648LL - 978307200) << qint64(2147483648LL);
    QTest::newRow("2100") << double(4102444800LL - 978307200) << qint64(4102444800LL);
}

void TestExtract::fileTimes() {
    QFETCH(double, storeSeconds);
    QFETCH(qint64, unixSeconds);
    const QString path = m_tmp.filePath("times.bin");
    QVERIFY(testutil::writeFile(path, "x"));
    // The result must also set the access time, as the second stat checks.
    QVERIFY(ExtractMediaFilesThread::setFileTimes(path, storeSeconds));
    QCOMPARE(mtimeOf(path), unixSeconds);
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
    QCOMPARE(qint64(st.st_atime), unixSeconds);
}

void TestExtract::extractsEveryKind() {
    const QString src = m_tmp.filePath("src");
    // Two different files named x.jpg collide in the target, so the second one is numbered.
    QVERIFY(testutil::writeFile(src + "/a/x.jpg", "first"));
    QVERIFY(testutil::writeFile(src + "/b/x.jpg", "second"));
    QVERIFY(testutil::writeFile(src + "/t/only-thumb.jpg", "thumb of a missing file"));
    QVERIFY(testutil::writeFile(src + "/loc/map.png", "map"));
    QVERIFY(testutil::writeFile(src + "/loc/place.dat", "not the map"));
    QVERIFY(testutil::writeFile(src + "/late.mp4", "after 2038"));
    QVERIFY(testutil::writeFile(src + "/:colon.jpg", "colon"));

    QList<_Message> msgs;
    msgs << message(1, &m_chat.chat, "2020-01-01 00:00:00", WAMsgText, false, "no attachment");
    _Message a = message(2, &m_chat.chat, "2020-03-04 05:06:07", WAMsgImage, false, "");
    a.media = media(20, src + "/a/x.jpg");
    _Message b = message(3, &m_chat.chat, "2020-03-05 05:06:07", WAMsgImage, true, "");
    b.media = media(21, src + "/b/x.jpg");
    _Message again = message(4, &m_chat.chat, "2020-03-06 05:06:07", WAMsgVideo, true, "");
    // The same source again is copied again under the next free name, not skipped.
    again.media = media(22, src + "/a/x.jpg");
    _Message missing = message(5, &m_chat.chat, "2020-03-07 05:06:07", WAMsgImage, false, "");
    // The main file does not exist, so its thumbnail is copied under the thumbnail's own name.
    missing.media = media(23, src + "/gone.jpg", src + "/t/only-thumb.jpg");
    _Message location = message(6, &m_chat.chat, "2020-03-08 05:06:07", WAMsgLocation, false, "");
    // For a location, the second path (map.png) is copied and place.dat is not.
    location.media = media(24, src + "/loc/place.dat", src + "/loc/map.png");
    _Message card = message(7, &m_chat.chat, "2020-03-09 05:06:07", WAMsgContact, false, "");
    // A card with no file gives a .vcf file, plus a .jpg of its photo. Both are named from message
    // 7, media 25 and the card name.
    card.media = media(25, QString());
    card.media->ZVCARDNAME = "Carol";
    const QByteArray photo("\xff\xd8\xff\xe0 photo bytes", 16);
    card.media->vCards = QStringList{cardWithPhoto("Carol", photo)};
    _Message empty = message(8, &m_chat.chat, "2020-03-10 05:06:07", WAMsgDocument, false, "");
    // A document with no path gives no file at all.
    empty.media = media(26, QString());
    _Message late = message(9, &m_chat.chat, "2040-06-01 12:00:00", WAMsgVideo, false, "");
    late.media = media(27, src + "/late.mp4");
    // A card whose name is too long for a file name still gives its card file.
    _Message longCard = message(10, &m_chat.chat, "2020-03-11 05:06:07", WAMsgContact, false, "");
    longCard.media = media(28, QString());
    // 140 characters of one letter. The expected name keeps 87 of them.
    longCard.media->ZVCARDNAME = QString(140, QChar(0x03A9));
    longCard.media->vCards = QStringList{"BEGIN:VCARD\nVERSION:3.0\nFN:Long\nEND:VCARD\n"};
    // A name that starts with ':' is a plain file name, not a resource path.
    _Message colon = message(11, &m_chat.chat, "2020-03-12 05:06:07", WAMsgImage, false, "");
    // The source name starts with ':'. The checks below require it to be read and written as a
    // plain file.
    colon.media = media(29, src + "/:colon.jpg");
    msgs << a << b << again << missing << location << card << empty << late << longCard << colon;

    // The target does not exist yet, so the worker must create it along with its parent.
    const QString target = m_tmp.filePath("chosen/attachments(20200101-000000)");
    RunResult run = runWorker<ExtractMediaFilesThread>(listOf(msgs), QDir(target));
    QCOMPARE(run.result, 1);
    QCOMPARE(run.boxes, QStringList{QString("Successfully extracted attachments to %1.").arg(target)});
    QCOMPARE(run.progress, QString("Progress:100%"));

    QStringList names = QDir(target).entryList(QDir::Files);
    names.sort();
    const QString prefix = "tamberlinox-wavcard-7-25-Carol";
    const QString longPrefix = "tamberlinox-wavcard-10-28-" + QString(87, QChar(0x03A9));
    QStringList expected{"late.mp4", "map.png",  "only-thumb.jpg", prefix + ".jpg",     prefix + ".vcf",
                         "x(1).jpg", "x(2).jpg", "x.jpg",          longPrefix + ".vcf", ":colon.jpg"};
    expected.sort();
    QCOMPARE(names, expected);
    QCOMPARE(testutil::readFile(target + "/x.jpg"), QByteArray("first"));
    QCOMPARE(testutil::readFile(target + "/x(1).jpg"), QByteArray("second"));
    QCOMPARE(testutil::readFile(target + "/x(2).jpg"), QByteArray("first"));
    QCOMPARE(testutil::readFile(target + "/map.png"), QByteArray("map"));
    QCOMPARE(testutil::readFile(target + "/:colon.jpg"), QByteArray("colon"));
    // Shows that the ':' name was joined to the target and was not resolved against the working
    // directory.
    QVERIFY(!QFileInfo::exists(QDir::current().filePath(":colon.jpg")));
    QCOMPARE(testutil::readFile(target + "/" + prefix + ".jpg"), photo);
    QVERIFY(testutil::readFile(target + "/" + prefix + ".vcf").startsWith("BEGIN:VCARD"));

    // Each copy carries its message time; of a contact card only the card file.
    QCOMPARE(mtimeOf(target + "/x.jpg"), unixOf("2020-03-04 05:06:07"));
    QCOMPARE(mtimeOf(target + "/x(1).jpg"), unixOf("2020-03-05 05:06:07"));
    QCOMPARE(mtimeOf(target + "/x(2).jpg"), unixOf("2020-03-06 05:06:07"));
    QCOMPARE(mtimeOf(target + "/only-thumb.jpg"), unixOf("2020-03-07 05:06:07"));
    QCOMPARE(mtimeOf(target + "/map.png"), unixOf("2020-03-08 05:06:07"));
    QCOMPARE(mtimeOf(target + "/" + prefix + ".vcf"), unixOf("2020-03-09 05:06:07"));
    // The photo extracted from the card does not carry the message time.
    QVERIFY(mtimeOf(target + "/" + prefix + ".jpg") != unixOf("2020-03-09 05:06:07"));
    // This is the message time of 2040-06-01 12:00:00 in unix seconds, which is above the signed
    // 32-bit range.
    QCOMPARE(mtimeOf(target + "/late.mp4"), qint64(2222164800LL));
    QCOMPARE(mtimeOf(target + "/" + longPrefix + ".vcf"), unixOf("2020-03-11 05:06:07"));
}

void TestExtract::emptySourceMakesTheFolder() {
    const QString target = m_tmp.filePath("empty/attachments(1)");
    // Even with no messages, the folder is created and the run counts as a success.
    RunResult run = runWorker<ExtractMediaFilesThread>(listOf({}), QDir(target));
    QCOMPARE(run.result, 1);
    QCOMPARE(run.boxes, QStringList{QString("Successfully extracted attachments to %1.").arg(target)});
    QVERIFY(QFileInfo(target).isDir());
}

void TestExtract::failuresAreReported() {
    QTemporaryDir parent(m_tmp.filePath("fail-XXXXXX"));
    QVERIFY(testutil::writeFile(parent.filePath("plain"), "a plain file"));
    const QString src = m_tmp.filePath("src-fail");
    QVERIFY(testutil::writeFile(src + "/short.jpg", "short"));
    // The target's parent is a plain file, so the folder cannot be created.
    const QString target = parent.filePath("plain/attachments(1)");
    _Message first = message(1, &m_chat.chat, "2020-01-01 00:00:00", WAMsgImage, false, "");
    first.media = media(10, src + "/short.jpg");
    // Read beforehand, to prove the failed run left the plain file untouched.
    const QByteArray plainBefore = testutil::readFile(parent.filePath("plain"));

    // The target folder itself cannot be made: the run ends with the error.
    RunResult run = runWorker<ExtractMediaFilesThread>(listOf({first}), QDir(target));
    QCOMPARE(run.result, 0);
    QCOMPARE(run.boxes.size(), 1);
    QVERIFY2(run.boxes.first().contains("Can not create folder"), qPrintable(run.boxes.first()));
    QVERIFY(!run.boxes.first().contains("Successfully"));
    QVERIFY(!QFileInfo::exists(target));
    QCOMPARE(testutil::readFile(parent.filePath("plain")), plainBefore);
}

void TestExtract::failedCopiesAreSkipped_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("failed");
    // The counts are failed copies: one, one, and all 129 for the deep path.
    QTest::newRow("file over the size limit") << "size" << 1;
    QTest::newRow("name made too long by (1)") << "name" << 1;
    QTest::newRow("path too long for every copy") << "deep" << 129;
}

// One attachment that cannot be written costs that attachment alone: the others are
// copied and stay, and one box names what is missing, with the names escaped.
void TestExtract::failedCopiesAreSkipped() {
    QFETCH(QString, kind);
    QFETCH(int, failed);
    QTemporaryDir parent(m_tmp.filePath("skip-XXXXXX"));
    const QString src = m_tmp.filePath("src-skip-" + kind);
    // 129 attachments, the one that cannot be written in the middle.
    QList<_Message> msgs;
    QStringList expected;
    QString failing;
    for (int i = 0; i < 129; ++i) {
        // Names are p000.jpg to p128.jpg. For "deep", 96 x's are inserted after the digits, giving
        // 104-character names.
        QString name = QString("p%1.jpg").arg(i, 3, 10, QChar('0'));
        if (kind == "deep") name.insert(4, QString(96, 'x'));
        QByteArray data = "picture";
        if (i == 60 && kind == "size") {
            // Message 61 is 3 MiB, over the 2 MiB limit set below. Its name carries markup, to
            // test escaping.
            name = failing = "<b>video<i>.mp4";
            data = QByteArray(3 * 1024 * 1024, 'v');
        } else if ((i == 60 || i == 61) && kind == "name") {
            // 255 bytes fit; the second copy's "(1)" does not.
            name = QString(248, 'n') + "<i>.jpg";
            failing = name;
        }
        QVERIFY(testutil::writeFile(src + "/" + name, data));
        _Message m = message(i + 1, &m_chat.chat, "2020-01-01 00:00:00", WAMsgImage, false, "");
        m.media = media(100 + i, src + "/" + name);
        msgs << m;
        // Every file except the failing one is expected. For "name", the first of the two equal
        // names is still copied.
        if (name != failing || (kind == "name" && i == 60)) expected << name;
    }
    QString target = parent.filePath("attachments(1)");
    if (kind == "deep") {
        // The folder can be made, but every copy's path is longer than the system allows.
        QString deep = parent.path();
        while (deep.size() < 3780) deep += "/" + QString(200, 'd');
        deep += "/" + QString(3990 - deep.size() - 1, 'e');
        QVERIFY(QDir().mkpath(deep));
        target = deep + "/attachments(1)";
        // No file is expected in the deep target, only the folder.
        expected.clear();
    }

    RunResult run;
    {
        // The size limit applies only inside this block. The other kinds pass no limit.
        FileSizeLimit limit(kind == "size" ? 2 * 1024 * 1024 : RLIM_INFINITY);
        QVERIFY(limit.isSet());
        run = runWorker<ExtractMediaFilesThread>(listOf(msgs), QDir(target));
    }
    // A run with any failed copy ends with result 0, even when the other files were copied.
    QCOMPARE(run.result, 0);
    QCOMPARE(run.boxes.size(), 1);
    const QString box = run.boxes.first();
    QVERIFY2(!box.contains("Successfully"), qPrintable(box));
    QVERIFY2(box.contains(QString("Attachments that could not be copied: %1").arg(failed)), qPrintable(box));
    if (kind == "deep") {
        // Only the first five names are listed, which for "deep" is p000 to p004, and the rest are
        // counted as "and 124 more.".
        QVERIFY2(box.contains(QString("and %1 more.").arg(failed - 5)), qPrintable(box));
        QVERIFY(box.contains("p004xx") && !box.contains("p005xx"));
    } else {
        // The name is in the box as text: its markup shows, it does not format the box.
        // A very long one is shortened in its middle.
        const QString shown =
            failing.size() > 80 ? failing.left(39) + QChar(0x2026) + failing.right(39) : failing;
        QVERIFY2(box.contains(shown.toHtmlEscaped() + ": "), qPrintable(box));
        QVERIFY(!box.contains("<i>") && !box.contains("<b>video"));
        QVERIFY(!box.contains("more."));
    }
    // The failure removes nothing: the other copies stay, and the target folder remains even when
    // it is empty.
    QStringList names = QDir(target).entryList(QDir::Files);
    names.sort();
    expected.sort();
    QCOMPARE(names, expected);
    QVERIFY(QFileInfo(target).isDir());
}

void TestExtract::cancelKeepsWhatWasCopied() {
    const QString src = m_tmp.filePath("src-cancel");
    QList<_Message> msgs;
    for (int i = 0; i < 10; ++i) {
        QVERIFY(testutil::writeFile(src + QString("/f%1.jpg").arg(i), "data"));
        _Message m = message(i + 1, &m_chat.chat, "2020-01-01 00:00:00", WAMsgImage, false, "");
        m.media = media(100 + i, src + QString("/f%1.jpg").arg(i));
        msgs << m;
    }
    auto* source = new HookSource;
    source->msgs = msgs;
    // The hook cancels the run when the source reaches the fifth message.
    source->before = cancelAt(4);
    const QString target = m_tmp.filePath("cancel/attachments(1)");
    RunResult run = runWorker<ExtractMediaFilesThread>(PAbsWAMsgsSource(source), QDir(target));
    // A cancel gives result 0 and shows no box.
    QCOMPARE(run.result, 0);
    QVERIFY(run.boxes.isEmpty());
    // Messages 0 to 3 were copied before the cancel; the one being read when it came too.
    const QStringList names = QDir(target).entryList(QDir::Files);
    // Four or five files: the copies before the cancel, and perhaps the one in progress, but never
    // the later ones.
    QVERIFY2(names.size() >= 4 && names.size() <= 5, qPrintable(names.join(' ')));
    QVERIFY(names.contains("f0.jpg") && names.contains("f3.jpg") && !names.contains("f9.jpg"));
}

TLX_EXPORT_TEST_MAIN(TestExtract)
#include "tst_extract.moc"
