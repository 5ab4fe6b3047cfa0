// The data folder with its redirect file, and the small file utilities.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "common/DataFolder.h"
#include "common/FileUtils.h"
#include "testutil.h"

// Each slot resolves paths under a temporary home. The redirect file in the default base moves the
// data folder and is read only when no path is cached.
class TestDataFolder : public QObject {
    Q_OBJECT
private slots:
    void init();
    void defaultLocation();
    void redirect_data();
    void redirect();
    void writeRedirect();
    void stateNames_data();
    void stateNames();
    void deviceNamesStayInside_data();
    void deviceNamesStayInside();
    void validFilePath_data();
    void validFilePath();
    void formatFileName_data();
    void formatFileName();
    void md5_data();
    void md5();
    void htmlEncode_data();
    void htmlEncode();
    void delDirCascade();
    void delDirCascadeLeavesOthersAlone_data();
    void delDirCascadeLeavesOthersAlone();
};

namespace {

// The name of the data folder below whichever base folder is used, matched literally in every
// expected path.
const char kDataName[] = "7C1E93A05B2D4F68A9E0C3D15B7F2A46";

// The per-user data location under the test's temporary home. g_osAppDir must resolve to this, so
// no test touches the real home.
QString appSupport() {
    return testutil::tempHome() + "/.local/share";
}

// The redirect file lies in the default base folder and is named after the data folder with a
// ".redirect" suffix.
QString redirectFile() {
    return appSupport() + "/TamberLinox/" + kDataName + ".redirect";
}

}  // namespace

// Runs before every test. Clearing the cached path makes the next g_dataSaveDir resolve again, and
// removing the redirect file starts from the default base.
void TestDataFolder::init() {
    g_curDataSaveDirPath.clear();
    QFile::remove(redirectFile());
}

void TestDataFolder::defaultLocation() {
    const QString expected = appSupport() + "/TamberLinox/" + kDataName;
    // Starts with no data folder, so the checks below prove that g_dataSaveDir creates it. The
    // condition passes whether or not the folder existed.
    QVERIFY(!QFileInfo::exists(expected) || QDir(expected).removeRecursively());

    QCOMPARE(g_osAppDir().absolutePath(), appSupport());
    QCOMPARE(g_defaultSaveDirPath(), appSupport() + "/TamberLinox");
    QCOMPARE(g_dataSaveDir().absolutePath(), expected);
    QVERIFY(QFileInfo(expected).isDir());
    // Resolving the local databases folder creates it as well.
    QCOMPARE(g_localDbDir().absolutePath(), expected + "/local_databases");
    QVERIFY(QFileInfo(expected + "/local_databases").isDir());

    // Every call creates the folder again when something removed it.
    QVERIFY(QDir(expected).removeRecursively());
    QCOMPARE(g_dataSaveDir().absolutePath(), expected);
    QVERIFY(QFileInfo(expected).isDir());
}

void TestDataFolder::redirect_data() {
    QTest::addColumn<QByteArray>("content");  // "%T" stands for the target's path
    QTest::addColumn<QString>("target");      // made below a temporary folder; "" for none
    // Whether the redirect is followed, so that g_dataSaveDirLink returns the target and the data
    // folder moves below it.
    QTest::addColumn<bool>("honoured");

    QTest::newRow("folder, no line break") << QByteArray("%T") << "base" << true;
    // The file is taken as the path byte for byte. A trailing line break names a folder that does
    // not exist, so the redirect is ignored.
    QTest::newRow("trailing line break") << QByteArray("%T\n") << "base" << false;
    QTest::newRow("path that does not exist") << QByteArray("%T") << "" << false;
    // The length 7 is "%T" (2) plus the zero byte (1) plus "junk" (4). Reading stops at the zero
    // byte, so "junk" never becomes part of the path.
    QTest::newRow("zero byte ends the path") << QByteArray("%T\0junk", 7) << "base" << true;
    QTest::newRow("non-ASCII folder name") << QByteArray("%T") << QString::fromUtf8("Daten ä 数据") << true;
    // An empty file names no folder, and the default base is used.
    QTest::newRow("empty file") << QByteArray() << "base" << false;
}

void TestDataFolder::redirect() {
    QFETCH(QByteArray, content);
    QFETCH(QString, target);
    QFETCH(bool, honoured);

    QTemporaryDir tmp;
    // With no target, the path names a "missing" folder that is never made, so the redirect points
    // at nothing.
    const QString targetPath = tmp.path() + "/" + (target.isEmpty() ? QStringLiteral("missing") : target);
    if (!target.isEmpty()) QVERIFY(QDir().mkpath(targetPath));
    // The redirect file holds the path as UTF-8, which the non-ASCII row needs to survive.
    content.replace("%T", targetPath.toUtf8());
    QVERIFY(testutil::writeFile(redirectFile(), content));

    // When the redirect is not followed, the data folder falls back to the default base. In both
    // cases it must be created.
    const QString base = honoured ? targetPath : appSupport() + "/TamberLinox";
    // An ignored redirect makes g_dataSaveDirLink return an empty string, not the file's content.
    QCOMPARE(g_dataSaveDirLink(), honoured ? targetPath : QString());
    QCOMPARE(g_dataSaveDir().absolutePath(), base + "/" + kDataName);
    QVERIFY(QFileInfo(base + "/" + kDataName).isDir());
}

void TestDataFolder::stateNames_data() {
    QTest::addColumn<bool>("redirected");
    QTest::newRow("default base") << false;
    QTest::newRow("redirect file moves the data folder") << true;
}

// Every state name of the data folder, with and without a redirect file: the data
// folder moves, the staging folder of device backups stays in the default base.
void TestDataFolder::stateNames() {
    QFETCH(bool, redirected);
    QTemporaryDir tmp;
    const QString defaultBase = appSupport() + "/TamberLinox";
    QString base = defaultBase;
    if (redirected) {
        base = tmp.path() + "/moved";
        QVERIFY(QDir().mkpath(base));
        // The bare path without a line break, the form that redirect() shows is followed.
        QVERIFY(testutil::writeFile(redirectFile(), base.toUtf8()));
    }
    const QString data = base + "/" + kDataName;
    QCOMPARE(g_dataSaveDir().absolutePath(), data);

    QCOMPARE(g_localDbDir().absolutePath(), data + "/local_databases");
    QCOMPARE(g_logDirPath(), data + "/qlogs");
    QCOMPARE(g_iosCacheRootPath(), data + "/ios_cache");
    QCOMPARE(g_iosCacheDirPath("00008030-001A2B3C4D5E"), data + "/ios_cache/00008030-001A2B3C4D5E");
    QCOMPARE(g_iosStaticCacheRootPath(), data + "/ios_static_cache");
    QCOMPARE(g_iosStaticCacheDirPath("abc"), data + "/ios_static_cache/abc");
    QCOMPARE(g_virtualIosDirPath(), data + "/virtual_ios");
    QCOMPARE(g_lastCheckVersionTimeFilePath(), data + "/last-check-version-time");
    QCOMPARE(g_lastAdvFilePath(), data + "/last-adv");
    QCOMPARE(g_iosBackupStagingMarkerFilePath(), data + "/__tamberlinox_iosbk_temp.path");
    // The staging folder stays in the default base even when the data folder moves. Only its
    // marker file follows the data folder.
    QCOMPARE(g_iosBackupStagingDirPath(), defaultBase + "/__tamberlinox_iosbk_temp");
    QCOMPARE(g_iosBackupStagingDirPath("wa"), defaultBase + "/__tamberlinox_iosbk_temp/wa");

    // Only the data folder itself and the local databases' folder are created here.
    QVERIFY(!QFileInfo::exists(data + "/qlogs"));
    QVERIFY(!QFileInfo::exists(data + "/ios_cache"));
    QVERIFY(!QFileInfo::exists(defaultBase + "/__tamberlinox_iosbk_temp"));
}

void TestDataFolder::deviceNamesStayInside_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("empty") << QString();
    QTest::newRow("parent") << "..";
    QTest::newRow("current") << ".";
    // A name with a slash would reach into a subfolder.
    QTest::newRow("slash") << "a/b";
    QTest::newRow("absolute") << "/etc";
}

// A udid or staging name that would leave its folder gives no path at all.
void TestDataFolder::deviceNamesStayInside() {
    QFETCH(QString, name);
    // Each of these names would resolve outside the per-device folder, so the getters return an
    // empty string rather than a path.
    QCOMPARE(g_iosCacheDirPath(name), QString());
    QCOMPARE(g_iosStaticCacheDirPath(name), QString());
    // Only non-empty names are checked for staging, since the call without a name gives the
    // staging root.
    if (!name.isEmpty()) QCOMPARE(g_iosBackupStagingDirPath(name), QString());
}

void TestDataFolder::writeRedirect() {
    QTemporaryDir tmp;
    const QString target = tmp.path() + QString::fromUtf8("/other ä");
    QVERIFY(QDir().mkpath(target));

    // Without the default base folder there is nowhere to write: nothing happens.
    QVERIFY(QDir(appSupport() + "/TamberLinox").removeRecursively());
    g_setDataSaveDirLink(target);
    QVERIFY(!QFileInfo::exists(redirectFile()));

    // This call recreates the default base and caches the data folder's path, so the next
    // g_setDataSaveDirLink can write its file.
    const QString fixed = g_dataSaveDir().absolutePath();
    QCOMPARE(fixed, appSupport() + "/TamberLinox/" + kDataName);
    g_setDataSaveDirLink(target);
    QFile f(redirectFile());
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The file holds the target's UTF-8 bytes with no line break, the form that redirect()
    // accepts.
    QCOMPARE(f.readAll(), target.toUtf8());
    QCOMPARE(g_dataSaveDirLink(), target);

    // The running process keeps its data folder; the next start follows the redirect.
    QCOMPARE(g_dataSaveDir().absolutePath(), fixed);
    // Clearing the cached path stands for a new start, which reads the redirect file again.
    g_curDataSaveDirPath.clear();
    QCOMPARE(g_dataSaveDir().absolutePath(), target + "/" + kDataName);
}

void TestDataFolder::validFilePath_data() {
    QTest::addColumn<QStringList>("taken");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    QTest::newRow("free") << QStringList{"other.jpg"} << "photo.jpg"
                          << "photo.jpg";
    // A taken name gets "(n)" inserted before its extension.
    QTest::newRow("taken") << QStringList{"photo.jpg"} << "photo.jpg"
                           << "photo(1).jpg";
    // The counter goes up until a free name is found: (1) is taken too, so (2) is used.
    QTest::newRow("first candidate taken too") << QStringList{"photo.jpg", "photo(1).jpg"} << "photo.jpg"
                                               << "photo(2).jpg";
    // The base ends at the first dot and the extension starts at the last, so ".b" is lost: a.b.c
    // becomes a(1).c.
    QTest::newRow("inner dotted parts dropped") << QStringList{"a.b.c"} << "a.b.c"
                                                << "a(1).c";
    QTest::newRow("no extension") << QStringList{"README"} << "README"
                                  << "README(1)";
    // An empty base gives just the counter before the extension: "(1).profile".
    QTest::newRow("only an extension") << QStringList{".profile"} << ".profile"
                                       << "(1).profile";
    // An existing folder counts as a taken name, just like a file.
    QTest::newRow("a folder takes the name") << QStringList{"export/"} << "export"
                                             << "export(1)";
    // Percent sequences stay literal: they are neither decoded nor filled in as arguments.
    QTest::newRow("a name holding escapes") << QStringList{"a%2fb%1.pdf"} << "a%2fb%1.pdf"
                                            << "a%2fb%1(1).pdf";
    // The row's name becomes a link to a file that does not exist. Such a dangling link still
    // takes the name.
    QTest::newRow("a dangling link takes the name") << QStringList{"link->nowhere"} << "link.txt"
                                                    << "link(1).txt";
}

void TestDataFolder::validFilePath() {
    QFETCH(QStringList, taken);
    QFETCH(QString, name);
    QFETCH(QString, expected);

    QTemporaryDir tmp;
    for (const QString& t : taken) {
        // A trailing slash marks a folder to create instead of a file.
        if (t.endsWith('/')) {
            QVERIFY(QDir(tmp.path()).mkdir(t.chopped(1)));
        } else if (t.startsWith("link->")) {
            // QFile::link(target, linkName): the link is named after the tested name and points at
            // a "nowhere" file that is never created.
            QVERIFY(QFile::link(tmp.path() + "/" + t.mid(6), tmp.path() + "/" + name));
        } else {
            QVERIFY(testutil::writeFile(tmp.path() + "/" + t, "x"));
        }
    }
    QCOMPARE(g_getValidFilePath(tmp.path() + "/" + name), tmp.path() + "/" + expected);
}

void TestDataFolder::formatFileName_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    // Outer spaces are trimmed and ':' is removed, so " a:b " becomes "ab".
    QTest::newRow("spaces around a:b") << " a:b "
                                       << "ab";
    QTest::newRow("percent stays") << "50%"
                                   << "50%";
    QTest::newRow("all twelve removed") << "a\\b/c:d*e?f\"g<h>i|j\nk\rl\tm"
                                        << "abcdefghijklm";
    QTest::newRow("inner white space stays") << "My  file (1).jpg"
                                             << "My  file (1).jpg";
    // Removing everything gives an empty string, not a placeholder name.
    QTest::newRow("nothing left") << " /:* "
                                  << "";
    QTest::newRow("non-ASCII stays") << QString::fromUtf8("Fotó 照片.png")
                                     << QString::fromUtf8("Fotó 照片.png");
}

void TestDataFolder::formatFileName() {
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(g_formatFileName(name), expected);
}

void TestDataFolder::md5_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("hex");
    // Well-known MD5 test vectors, written in lowercase hex.
    QTest::newRow("empty") << QByteArray() << "d41d8cd98f00b204e9800998ecf8427e";
    QTest::newRow("abc") << QByteArray("abc") << "900150983cd24fb0d6963f7d28e17f72";
    QTest::newRow("UTF-8 of a-umlaut") << QByteArray("\xc3\xa4") << "8419b71c87a225a2c70b50486fbee545";
    QTest::newRow("fox") << QByteArray("The quick brown fox jumps over the lazy dog")
                         << "9e107d9d372bb6826bd81d3542a419d6";
}

void TestDataFolder::md5() {
    QFETCH(QByteArray, data);
    QFETCH(QString, hex);
    // The QString overload hashes the UTF-8 bytes, so the a-umlaut row gives the same digest as
    // the byte overload.
    QCOMPARE(g_md5(QString::fromUtf8(data)), hex);
    QCOMPARE(g_md5(data, false), hex);
    const QString dashed = g_md5(data, true);
    // The dashed form splits the 32 hex digits into groups of 8-4-4-4-12 joined by 4 dashes: 32 +
    // 4 = 36 characters.
    QCOMPARE(dashed.size(), 36);
    QCOMPARE(dashed.split('-'),
             (QStringList{hex.mid(0, 8), hex.mid(8, 4), hex.mid(12, 4), hex.mid(16, 4), hex.mid(20, 12)}));
}

void TestDataFolder::htmlEncode_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    // '<' becomes &lt;, '&' becomes &amp;, and a line break becomes <br/>.
    QTest::newRow("example") << "a<b & c\nd"
                             << "a&lt;b &amp; c<br/>d";
    // An existing entity is escaped again as text, so "&lt;" becomes "&amp;lt;". The '&' that the
    // escaping itself adds is not escaped a second time.
    QTest::newRow("ampersand first, no double escape") << "&lt;"
                                                       << "&amp;lt;";
    QTest::newRow("quotes stay") << "\"x\" 'y'"
                                 << "\"x\" 'y'";
    QTest::newRow("empty") << ""
                           << "";
}

void TestDataFolder::htmlEncode() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    // The :: selects the free function, since this slot has the same name.
    QCOMPARE(::htmlEncode(text), expected);
}

// The tree mixes hidden files, a dot folder deep inside and an empty folder. All of them must go
// along with the root, while the root's parent stays.
void TestDataFolder::delDirCascade() {
    QTemporaryDir tmp;
    const QString root = tmp.path() + "/db";
    QVERIFY(testutil::writeFile(root + "/.hidden", "h"));
    QVERIFY(testutil::writeFile(root + "/ChatStorage.sqlite", "s"));
    QVERIFY(testutil::writeFile(root + "/Library/Media/a/.b/c.jpg", "c"));
    QVERIFY(QDir().mkpath(root + "/empty"));
    g_delDirCascade(root);
    QVERIFY(!QFileInfo::exists(root));
    QVERIFY(QFileInfo(tmp.path()).isDir());
}

void TestDataFolder::delDirCascadeLeavesOthersAlone_data() {
    QTest::addColumn<QString>("what");
    QTest::newRow("link to an outside folder inside") << "inner folder link";
    QTest::newRow("link to an outside file inside") << "inner file link";
    QTest::newRow("given path is a link to a folder") << "outer link";
    QTest::newRow("given path is a file") << "file";
}

void TestDataFolder::delDirCascadeLeavesOthersAlone() {
    QFETCH(QString, what);

    QTemporaryDir tmp;
    const QString outside = tmp.path() + "/outside";
    QVERIFY(testutil::writeFile(outside + "/keep.txt", "keep"));
    const QString root = tmp.path() + "/root";
    QVERIFY(testutil::writeFile(root + "/mine.txt", "mine"));

    QString given = root;
    // A link inside the root that points outside. Removing the root must delete the link itself
    // and leave the folder it points to untouched.
    if (what == "inner folder link") QVERIFY(QFile::link(outside, root + "/to-outside"));
    if (what == "inner file link") QVERIFY(QFile::link(outside + "/keep.txt", root + "/to-keep"));
    if (what == "outer link") {
        given = tmp.path() + "/link-to-root";
        // The given path is itself a link to the root. Nothing under the root may be deleted.
        QVERIFY(QFile::link(root, given));
    }
    // The given path is a plain file, which is not a folder to delete, so the file must stay.
    if (what == "file") given = root + "/mine.txt";

    g_delDirCascade(given);

    QVERIFY(QFileInfo(outside + "/keep.txt").isFile());
    if (what.startsWith("inner")) {
        QVERIFY(!QFileInfo::exists(root));
        // exists() is false for a dangling link, so this also checks that no link was left in the
        // root's place.
        QVERIFY(!QFileInfo(root).isSymLink());
    } else {
        // For the outer link and the file case, the root's own content remains.
        QVERIFY(QFileInfo(root + "/mine.txt").isFile());
    }
}

TLX_TEST_MAIN(TestDataFolder)
#include "tst_datafolder.moc"
