// File-name encodings and the file operations of pathutil.
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "common/pathutil.h"
#include "testutil.h"

using testutil::readFile;
using testutil::writeFile;

namespace {

// Replacement callback for rx_replace that turns every match into a single dash.
QString dashHandler(const QRegExp&) {
    return QStringLiteral("-");
}

}  // namespace

class TestPathutil : public QObject {
    Q_OBJECT
private slots:
    void encodeFileName_data();
    void encodeFileName();
    void decodeFileName_data();
    void decodeFileName();
    void encodeFileNameWin_data();
    void encodeFileNameWin();
    void decodeFileNameWin_data();
    void decodeFileNameWin();
    void rxReplaceEndsOnEmptyMatches();
    void rmpath();
    void cpr();
    void openHandsOverOneArgument_data();
    void openHandsOverOneArgument();
};

// Reserved device names, in any case and without an extension, get every character escaped. Names
// that only contain or extend them stay as they are. "/", "%", the forbidden marks, controls, DEL
// and non-ASCII become uppercase %XX of their UTF-8 bytes. "." and ".." are escaped, while longer
// runs of dots stay.
void TestPathutil::encodeFileName_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("encoded");
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("reserved, lower case") << "con"
                                          << "%63%6F%6E";
    QTest::newRow("reserved, upper case") << "CON"
                                          << "%43%4F%4E";
    QTest::newRow("reserved with dollar") << "clock$"
                                          << "%63%6C%6F%63%6B%24";
    QTest::newRow("reserved com9") << "Com9"
                                   << "%43%6F%6D%39";
    QTest::newRow("reserved lpt1") << "lpt1"
                                   << "%6C%70%74%31";
    QTest::newRow("not reserved: extension") << "CON.txt"
                                             << "CON.txt";
    QTest::newRow("not reserved: prefix") << "XCON"
                                          << "XCON";
    QTest::newRow("not reserved: LPT2") << "LPT2"
                                        << "LPT2";
    QTest::newRow("not reserved: COM0") << "COM0"
                                        << "COM0";
    QTest::newRow("slash") << "a/b"
                           << "a%2Fb";
    QTest::newRow("percent") << "50%"
                             << "50%25";
    QTest::newRow("combining mark") << QString::fromUtf8("A\xcc\x88") << "A%CC%88";
    QTest::newRow("Chinese") << QString::fromUtf8("\xe4\xb8\xad") << "%E4%B8%AD";
    QTest::newRow("harmless punctuation") << "Photo (1) [x]{y};z,w.jpg"
                                          << "Photo (1) [x]{y};z,w.jpg";
    QTest::newRow("all passing marks") << " `~!@#$^&()-=_+[]{};',."
                                       << " `~!@#$^&()-=_+[]{};',.";
    QTest::newRow("forbidden marks") << "\"*:<>?\\|"
                                     << "%22%2A%3A%3C%3E%3F%5C%7C";
    QTest::newRow("controls and DEL") << QString::fromLatin1("\t\n\x7f") << "%09%0A%7F";
    QTest::newRow("current folder") << "."
                                    << "%2E";
    QTest::newRow("parent folder") << ".."
                                   << "%2E%2E";
    QTest::newRow("three dots stay") << "..."
                                     << "...";
    QTest::newRow("dotted name stays") << "..x"
                                       << "..x";
}

void TestPathutil::encodeFileName() {
    QFETCH(QString, name);
    QFETCH(QString, encoded);
    QCOMPARE(pathutil::encodeFileName(name), encoded);
    // Each row is decoded again, so every encoding must round-trip to the original name.
    QCOMPARE(pathutil::decodeFileName(encoded), name);
}

void TestPathutil::decodeFileName_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("decoded");
    // Decoding accepts hex digits in either case and leaves malformed escapes as they are. It
    // stops at an escaped zero byte and drops the rest of the name.
    QTest::newRow("either case") << "%c3%A9" << QString::fromUtf8("\xc3\xa9");
    QTest::newRow("broken escapes stay") << "%4%zz%"
                                         << "%4%zz%";
    QTest::newRow("zero byte ends the name") << "ab%00cd"
                                             << "ab";
}

void TestPathutil::decodeFileName() {
    QFETCH(QString, text);
    QTEST(pathutil::decodeFileName(text), "decoded");
}

// The Windows form escapes only the reserved names and thirteen characters, as lowercase %xx.
// Accented and Chinese letters pass unchanged.
void TestPathutil::encodeFileNameWin_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("encoded");
    QTest::newRow("reserved") << "com1"
                              << "%63%6f%6d%31";
    QTest::newRow("reserved CLOCK$") << "CLOCK$"
                                     << "%43%4c%4f%43%4b%24";
    QTest::newRow("colon and question mark") << "a:b?c"
                                             << "a%3ab%3fc";
    QTest::newRow("LPT2 stays") << "LPT2"
                                << "LPT2";
    QTest::newRow("accented and Chinese stay") << QString::fromUtf8("caf\xc3\xa9 \xe4\xb8\xad.txt")
                                               << QString::fromUtf8("caf\xc3\xa9 \xe4\xb8\xad.txt");
    QTest::newRow("all thirteen") << "%\\/:*?\"<>|\n\r\t"
                                  << "%25%5c%2f%3a%2a%3f%22%3c%3e%7c%0a%0d%09";
    QTest::newRow("the rest stays") << "a b#~!$.doc"
                                    << "a b#~!$.doc";
    QTest::newRow("empty") << ""
                           << "";
}

void TestPathutil::encodeFileNameWin() {
    QFETCH(QString, name);
    QFETCH(QString, encoded);
    QCOMPARE(pathutil::encodeFileNameWin(name), encoded);
    QCOMPARE(pathutil::decodeFileNameWin(encoded), name);
}

void TestPathutil::decodeFileNameWin_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("decoded");
    // Windows decoding reads each escape as one Latin-1 character. It drops an escaped zero
    // without ending the name, unlike decodeFileName, and accepts escapes the encoder never
    // writes, in either case.
    QTest::newRow("letter") << "%41"
                            << "A";
    QTest::newRow("Latin-1") << "%e9" << QString::fromUtf8("\xc3\xa9");
    QTest::newRow("zero gives nothing") << "a%00b"
                                        << "ab";
    QTest::newRow("any escape") << "%2F%2f%7E"
                                << "//~";
    QTest::newRow("not an escape") << "%4G%"
                                   << "%4G%";
}

void TestPathutil::decodeFileNameWin() {
    QFETCH(QString, text);
    QTEST(pathutil::decodeFileNameWin(text), "decoded");
}

void TestPathutil::rxReplaceEndsOnEmptyMatches() {
    // An empty match is replaced at every position, including before the first and after the last
    // character, and the scan still moves forward. "x+" replaces each run only once, and an empty
    // input stays empty.
    QCOMPARE(pathutil::rx_replace("abc", QRegExp("x*"), &dashHandler), QString("-a-b-c-"));
    QCOMPARE(pathutil::rx_replace("axxb", QRegExp("x+"), &dashHandler), QString("a-b"));
    QCOMPARE(pathutil::rx_replace("", QRegExp("x"), &dashHandler), QString(""));
}

void TestPathutil::rmpath() {
    QTemporaryDir tmp;
    const QString root = tmp.path() + "/tree";
    const QString outside = tmp.path() + "/outside";
    QVERIFY(QDir().mkpath(root + "/sub/deeper") && QDir().mkpath(outside));
    QVERIFY(writeFile(root + "/.hidden", "h"));
    QVERIFY(writeFile(root + "/sub/deeper/file", "f"));
    QVERIFY(writeFile(outside + "/keep", "k"));
    // Inside the tree sit links to a folder outside, to a file outside, and to a target that does
    // not exist.
    QVERIFY(QFile::link(outside, root + "/sub/link-to-outside"));
    QVERIFY(QFile::link(outside + "/keep", root + "/link-to-file"));
    QVERIFY(QFile::link(tmp.path() + "/missing", root + "/dangling"));

    // A file, or a link to a folder, is no folder to remove.
    pathutil::rmpath(outside + "/keep");
    QVERIFY(QFile::exists(outside + "/keep"));
    QVERIFY(QFile::link(outside, tmp.path() + "/top-link"));
    pathutil::rmpath(tmp.path() + "/top-link");
    QVERIFY(QFile::exists(outside + "/keep"));

    // Removing the tree takes the hidden file and every kind of link with it, but follows no link:
    // the file outside keeps its content.
    pathutil::rmpath(root);
    QVERIFY(!QFileInfo::exists(root));
    QCOMPARE(readFile(outside + "/keep"), QByteArray("k"));
}

void TestPathutil::cpr() {
    QTemporaryDir tmp;
    const QString src = tmp.path() + "/src";
    QVERIFY(QDir().mkpath(src + "/inner/empty"));
    QVERIFY(writeFile(src + "/a.txt", "new a"));
    QVERIFY(writeFile(src + "/.hidden", "h"));
    QVERIFY(writeFile(src + "/inner/b.txt", "b"));
    QVERIFY(QFile::link(src, src + "/inner/loop"));  // a cycle of links
    QVERIFY(QDir().mkpath(tmp.path() + "/dest/src"));
    // A file already present at the destination shows whether the copy overwrites.
    QVERIFY(writeFile(tmp.path() + "/dest/src/a.txt", "old a"));

    QString err = "untouched";
    // On success the error string is left exactly as it was passed in.
    QVERIFY(pathutil::cpr(src, QDir(tmp.path() + "/dest"), &err));
    QCOMPARE(err, QString("untouched"));
    QCOMPARE(readFile(tmp.path() + "/dest/src/a.txt"), QByteArray("old a"));  // never overwritten
    QCOMPARE(readFile(tmp.path() + "/dest/src/inner/b.txt"), QByteArray("b"));
    // Hidden files are not copied.
    QVERIFY(!QFileInfo::exists(tmp.path() + "/dest/src/.hidden"));
    QVERIFY(!QFileInfo::exists(tmp.path() + "/dest/src/inner/empty"));  // nothing copyable in it
    // The link back to src is not copied, so the cycle does not make the copy recurse.
    QVERIFY(!QFileInfo::exists(tmp.path() + "/dest/src/inner/loop"));

    // A single file; a new destination folder is created.
    QVERIFY(pathutil::cpr(src + "/inner/b.txt", QDir(tmp.path() + "/new/place"), nullptr));
    QCOMPARE(readFile(tmp.path() + "/new/place/b.txt"), QByteArray("b"));
    // A source that does not exist copies nothing and succeeds.
    QVERIFY(pathutil::cpr(tmp.path() + "/nothing", QDir(tmp.path() + "/dest"), nullptr));

    // A destination that cannot be a folder: the copy fails and says why.
    QVERIFY(writeFile(tmp.path() + "/blocker", "x"));
    // A regular file in the destination's place makes the copy fail, both for a single file and
    // for a folder; the error string may be null.
    QVERIFY(!pathutil::cpr(src + "/a.txt", QDir(tmp.path() + "/blocker"), nullptr));
    err.clear();
    QVERIFY(!pathutil::cpr(src, QDir(tmp.path() + "/blocker"), &err));
    QVERIFY(!err.isEmpty());
}

// Each row gives the target passed to open() and the single argument the opener must receive.
// Local paths arrive as fully encoded file URLs, resolved against the current folder when
// relative, and web addresses arrive unchanged.
void TestPathutil::openHandsOverOneArgument_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("argument");
    const QString odd = testutil::tempHome() + "/a b;$(touch pwned) 'q'";
    QTest::newRow("path with shell marks") << odd << QUrl::fromLocalFile(odd).toString(QUrl::FullyEncoded);
    QTest::newRow("option-like name")
        << "-rf" << QUrl::fromLocalFile(QDir::current().absoluteFilePath("-rf")).toString(QUrl::FullyEncoded);
    QTest::newRow("web address") << "https://example.com/a?b=1&c=2"
                                 << "https://example.com/a?b=1&c=2";
}

void TestPathutil::openHandsOverOneArgument() {
    QFETCH(QString, target);
    QFETCH(QString, argument);
    // RecordingOpener captures what open() launches. The test expects exactly one argument, and no
    // "pwned" file, which would appear only if the command inside the name had run.
    const testutil::RecordingOpener opener;
    pathutil::open(target);
    QCOMPARE(opener.waitForCall(), QStringList{argument});
    QVERIFY(!QFileInfo::exists(QDir::current().absoluteFilePath("pwned")));
}

TLX_TEST_MAIN(TestPathutil)
#include "tst_pathutil.moc"
