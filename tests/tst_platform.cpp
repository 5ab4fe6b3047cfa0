// The platform layer: the private temporary folder, opening files and addresses
// with the desktop's opener, the vendor server's base address, and the advice given
// when the phone or the backups cannot be reached.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include "common/FileUtils.h"
#include "common/PlatformAdvice.h"
#include "common/PrivateTempDir.h"
#include "common/ServerBase.h"
#include "testutil.h"

// QtTest runs each private slot below as a test; a slot ending in _data fills the rows that the
// slot of the same name reads with QFETCH.
class TestPlatform : public QObject {
    Q_OBJECT
private slots:
    void privateTemp_data();
    void privateTemp();
    void opener_data();
    void opener();
    void serverBase();
    void advice_data();
    void advice();
};

namespace {

// Mode bits and owner of path itself (a link is not followed).
bool statOf(const QString& path, mode_t* mode, uid_t* uid) {
    struct stat st;
    // lstat rather than stat, so a symbolic link reports its own mode and owner; a path that does
    // not exist gives false and the caller's QVERIFY fails.
    if (lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
    *mode = st.st_mode;
    *uid = st.st_uid;
    return true;
}

}  // namespace

// Each row names the state left at the cache entry before the call and where the private folder is
// expected to end up.
void TestPlatform::privateTemp_data() {
    QTest::addColumn<QString>("before");  // state of the cache entry before the call
    QTest::addColumn<QString>("where");   // "cache" or "runtime"
    QTest::newRow("made fresh") << "none"
                                << "cache";
    QTest::newRow("loose mode is tightened") << "mode 0755"
                                             << "cache";
    // A link at the cache entry makes the code choose the runtime entry instead, so the expected
    // path differs from the other rows.
    QTest::newRow("a link in its place is not used") << "link"
                                                     << "runtime";
}

void TestPlatform::privateTemp() {
    QFETCH(QString, before);
    QFETCH(QString, where);

    const QString home = testutil::tempHome();
    const QString cacheEntry = home + "/.cache/tamberlinox-tmp";
    const QString runtimeEntry = home + "/.run/tamberlinox-tmp";
    // Both entries are cleared first, so each row starts from nothing whatever the row before it
    // left: QFile::remove takes a file or link, removeRecursively a folder.
    QFile::remove(cacheEntry);
    QDir(cacheEntry).removeRecursively();
    QDir(runtimeEntry).removeRecursively();
    // Target of the link in the "link" row; it is removed when the row ends.
    QTemporaryDir elsewhere;
    if (before == "mode 0755") {
        QVERIFY(QDir().mkpath(cacheEntry));
        // The folder already exists but is readable by others, so the call has to narrow it to
        // 0700 and not just reuse it.
        QVERIFY(chmod(QFile::encodeName(cacheEntry).constData(), 0755) == 0);
    }
    if (before == "link") {
        QVERIFY(QDir().mkpath(home + "/.cache"));
        // The cache entry becomes a link to another existing folder.
        QVERIFY(QFile::link(elsewhere.path(), cacheEntry));
    }

    const QString path = g_privateTempPath();
    QCOMPARE(path, where == "cache" ? cacheEntry : runtimeEntry);
    mode_t mode = 0;
    uid_t uid = 0;
    // The path itself must be a real folder, not a link to one.
    QVERIFY(statOf(path, &mode, &uid));
    QVERIFY(S_ISDIR(mode));
    // Only the permission bits are compared: a folder of mode 040700 gives 040700 & 0777 = 0700.
    QCOMPARE(int(mode & 0777), 0700);
    QCOMPARE(uid, geteuid());
    // A second call returns the same path.
    QCOMPARE(g_privateTempPath(), path);
}

void TestPlatform::opener_data() {
    QTest::addColumn<bool>("isLink");
    // %D is replaced with the path of a temporary folder in opener(), in both the target and the
    // expected argument.
    QTest::addColumn<QString>("target");    // "%D" stands for a temporary folder
    QTest::addColumn<QString>("expected");  // the opener's single argument

    // The name holds a space, ";", "$(…)" and backticks; the opener receives one file URL in which
    // spaces and backticks are percent-encoded and the rest stay as written.
    QTest::newRow("file with shell characters") << false << "%D/a b;$(touch pwned)`touch pwned2`.txt"
                                                << "file://%D/a%20b;$(touch%20pwned)%60touch%20pwned2%60.txt";
    QTest::newRow("folder") << false << "%D"
                            << "file://%D";
    // A relative target is resolved against the working directory, which opener() sets to the
    // temporary folder.
    QTest::newRow("relative path") << false << "rel/x.txt"
                                   << "file://%D/rel/x.txt";
    QTest::newRow("non-ASCII file") << false << QString::fromUtf8("%D/Fotó.jpg") << "file://%D/Fot%C3%B3.jpg";
    QTest::newRow("web address as it is") << true << "https://www.example.com/a?b=c&d=e#f"
                                          << "https://www.example.com/a?b=c&d=e#f";
    QTest::newRow("mail address") << true << "mailto:support@tamberlinox.example"
                                  << "mailto:support@tamberlinox.example";
}

void TestPlatform::opener() {
    QFETCH(bool, isLink);
    QFETCH(QString, target);
    QFETCH(QString, expected);

    // The recording opener captures the arguments the desktop opener would receive.
    const testutil::RecordingOpener opener;
    QTemporaryDir dir;
    const QString oldCwd = QDir::currentPath();
    // The working directory is the temporary folder, so the relative row resolves there and any
    // touch command run through a shell would leave pwned or pwned2 exactly where the last check
    // looks.
    QDir::setCurrent(dir.path());

    target.replace("%D", dir.path());
    expected.replace("%D", dir.path());
    if (isLink)
        g_openLink(target);
    else
        g_openFileOrFolder(target);
    const QStringList args = opener.waitForCall();
    // Restored before the comparisons, since a failing QCOMPARE returns from the slot and would
    // leave the directory changed for later slots.
    QDir::setCurrent(oldCwd);

    // Exactly one argument, the encoded URL, with nothing split at spaces or shell characters.
    QCOMPARE(args, QStringList{expected});
    QVERIFY(!QFileInfo::exists(dir.path() + "/pwned") && !QFileInfo::exists(dir.path() + "/pwned2"));
}

void TestPlatform::serverBase() {
    // The tests' start-up pointed the address at loopback; an empty text restores the built-in one.
    QCOMPARE(g_serverBase(), QStringLiteral("http://127.0.0.1:9"));
    // An empty text drops the override set by the test start-up.
    g_setServerBaseForTesting(QString());
    QCOMPARE(g_serverBase(), QStringLiteral(TLX_SERVER_BASE));
    // The built-in base is expected to use https.
    QVERIFY(g_serverBase().startsWith("https://"));

    // The base ends in a slash and the path begins with one; the joined URL has a single slash
    // between them.
    g_setServerBaseForTesting("http://127.0.0.1:8080/");
    QCOMPARE(g_serverUrl("/err_report.php"), QUrl("http://127.0.0.1:8080/err_report.php"));
    g_setServerBaseForTesting(QString());
    QCOMPARE(g_serverUrl("/adv.php"), QUrl(QStringLiteral(TLX_SERVER_BASE) + "/adv.php"));
    testutil::isolateNetwork();
}

void TestPlatform::advice_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("names");
    const QString folder = QStringLiteral("/home/r&d/<b>backups</b>");
    // The same folder with &, < and > written as HTML entities, which is how it should appear in
    // the advice text.
    const QString shown = QStringLiteral("/home/r&amp;d/&lt;b&gt;backups&lt;/b&gt;");
    // Words every device advice text must mention.
    const QStringList device{"usbmuxd", "cable", "\"Trust\""};
    // The device events cannot be subscribed to: the start-up warning.
    QTest::newRow("device events") << platformadvice::deviceEventsFailed() << device;
    QTest::newRow("pairing") << platformadvice::pairingFailed() << device;
    QTest::newRow("no phone") << platformadvice::noPhoneSteps() << device;
    // The backup rows must show the escaped folder followed by a full stop, and the word "read".
    QTest::newRow("backup file missing")
        << platformadvice::backupFileMissing(folder) << QStringList{shown + ".", "read"};
    QTest::newRow("no backups") << platformadvice::noBackupsFound(folder) << QStringList{shown + ".", "read"};
}

void TestPlatform::advice() {
#ifdef Q_OS_MACOS
    QSKIP("macOS keeps the catalogue's iTunes and Finder advice");
#endif
    QFETCH(QString, text);
    QFETCH(QStringList, names);
    // Every expected word or escaped path must occur in the text.
    for (const QString& name : names) QVERIFY2(text.contains(name), qPrintable(text));
    // Nothing of another system, and no path as markup.
    QVERIFY2(!text.contains("iTunes") && !text.contains("Finder") && !text.contains("MacOS"),
             qPrintable(text));
    // The raw markup of the folder must not occur, so the path cannot render as bold.
    QVERIFY(!text.contains("<b>backups"));
}

TLX_TEST_MAIN(TestPlatform)
#include "tst_platform.moc"
