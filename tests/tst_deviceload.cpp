// The file-date cache database and the direct load thread with its AFC download,
// against the simulated iPhone's AFC folder.
#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QSharedPointer>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "app/DeviceCacheFiles.h"
#include "common/DataFolder.h"
#include "common/ProgressForm.h"
#include "device/BkCacheDb.h"
#include "device/IOSDevice.h"
#include "device/IOSLoadWhatsAppThread.h"
#include "formrun.h"
#include "generatedbackup.h"
#include "itunes/IOSLoadWAFromiTunesThread.h"
#include "rawsql.h"
#include "simphone/simphone.h"
#include "testutil.h"

namespace {

// Builds deterministic test bytes where byte i is (i*7 + i/509) & 0xff. The i/509 term shifts the
// sequence every 509 bytes, so equal-sized blocks at different offsets differ. For example, i =
// 510 gives (3570 + 1) & 0xff = 243. A block written at the wrong place in a copy therefore fails
// the comparison.
QByteArray pattern(int size) {
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) data[i] = char((i * 7 + i / 509) & 0xff);
    return data;
}

// Keeps only the entries of the simulated phone's "afc" record whose "op" equals op, in recorded
// order. An empty list means that operation did not happen since the record was last cleared.
QList<QJsonObject> afcOps(const SimPhone& phone, const QString& op) {
    QList<QJsonObject> found;
    for (const QJsonObject& o : phone.record("afc"))
        if (o.value("op").toString() == op) found << o;
    return found;
}

// The load thread with a run that downloads one device folder, as a direct load would.
class CopyRunner : public IOSLoadWhatsAppThread {
public:
    // from is the path on the device and to the local folder. cached chooses whether copy consults
    // and updates the file-date cache.
    CopyRunner(QSharedPointer<IOSDevice> dev, ProgressForm& progress, const QString& from, const QString& to,
               bool cached = false)
        : IOSLoadWhatsAppThread(dev, progress, nullptr), devicePath(from), localDir(to), useCache(cached) {}

    QString devicePath;
    QString localDir;
    bool useCache;
    // How many times one thread run calls copy. copyWithoutService sets 2 to check what is
    // repeated inside a single thread.
    int runs = 1;
    // Outcome of the last run.
    QString error;
    // Set when copy throws an int, which run treats as the user's cancel.
    bool cancelled = false;
    bool completed = false;

    // Exposes the base thread's cache so tests can read the dates a run recorded.
    BkCacheDb& cacheDb() { return cache; }
    QDir root() const { return whatsAppRoot; }

protected:
    // The outcome fields are reset first because tests start the same runner more than once. A
    // stale completed flag or error would otherwise pass a later check. completed is set only
    // after every one of the runs copies has returned. A thrown int ends the run as cancelled. A
    // std::exception leaves its message in error. Anything else is not caught here.
    void run() override {
        error.clear();
        cancelled = completed = false;
        try {
            for (int i = 0; i < runs; ++i) copy(devicePath, QDir(localDir), useCache);
            completed = true;
        } catch (int) {
            cancelled = true;
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
    }
};

// Every folder and file from path down (path included, links not followed) whose mode is not
// that of private data (folders 0700, files 0600), as "path mode"; *files counts the files.
QStringList notPrivate(const QString& path, int* files) {
    QStringList out;
    auto check = [&](const QString& p) {
        struct stat st;
        // lstat looks at the entry itself, so a link is judged as a link and never followed. An
        // entry that cannot be examined is reported as "missing" rather than skipped.
        if (::lstat(QFile::encodeName(p).constData(), &st) != 0) {
            out << p + " missing";
            return;
        }
        // Links are neither counted as files nor checked for their mode.
        if (S_ISLNK(st.st_mode)) return;
        if (!S_ISDIR(st.st_mode)) ++*files;
        // The 07777 mask drops the file-type bits but keeps setuid, setgid and sticky. A folder
        // with mode 01700 is therefore still reported. The mode is printed in octal, for example
        // "…/old.jpg 644".
        const uint mode = st.st_mode & 07777;
        if (mode != (S_ISDIR(st.st_mode) ? 0700u : 0600u)) out << QString("%1 %2").arg(p).arg(mode, 0, 8);
    };
    // QDirIterator does not return its starting path, so the root is checked on its own first.
    check(path);
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) check(it.next());
    return out;
}

// Folders and a file as an earlier version left them below root: open to every local user.
bool makeOlderTree(const QString& root, const QString& udid) {
    // The file gets 0644 first. Then the loop walks upward with QFileInfo::path, chmod-ing each
    // folder to 0755 while the path still starts with root. For root + "/x/y" it changes y, x and
    // root itself, then stops at root's parent. Any failed write or chmod returns false.
    const QString media =
        root + "/" + udid + "/net.whatsapp.WhatsApp/Library/Media/4915550100@s.whatsapp.net";
    if (!testutil::writeFile(media + "/old.jpg", "old")) return false;
    bool ok = ::chmod(QFile::encodeName(media + "/old.jpg").constData(), 0644) == 0;
    for (QString at = media; ok && at.startsWith(root); at = QFileInfo(at).path())
        ok = ::chmod(QFile::encodeName(at).constData(), 0755) == 0;
    return ok;
}

// qWaitFor keeps the event loop running while it waits, so the thread's queued updates reach the
// form. It returns false after 60 s and leaves the thread running.
bool runAndWait(QThread& thread) {
    thread.start();
    return QTest::qWaitFor([&] { return thread.isFinished(); }, 60000);
}

}  // namespace

// QtTest runs the private slots in their declared order. The texts compared below depend on the
// translator and locale set in initTestCase.
class TestDeviceLoad : public QObject {
    Q_OBJECT

private:
    QTranslator m_translator;

    // A simulated phone paired with an IOSDevice. afc maps a device path to the host file inside
    // the phone's AFC folder, so tests place what the phone will serve by writing there.
    struct Phone {
        SimPhone sim;
        QSharedPointer<IOSDevice> device{new IOSDevice};
        QString afc(const QString& rel) const { return sim.afcDir() + rel; }
    };
    // Order matters. The phone must be started and bound to this process before its udid can be
    // handed to the device. The cache file is then removed through the device's cacheDir. A start
    // failure is logged and returns false. Otherwise the result of the pairing command is
    // returned.
    static bool startPhone(Phone& p) {
        if (!p.sim.start()) {
            qWarning("%s", qPrintable(p.sim.errorString()));
            return false;
        }
        p.sim.useInThisProcess();
        p.device->udid = p.sim.udid();
        // Every test starts without the dates an earlier one recorded for the same phone.
        QFile::remove(p.device->cacheDir().absoluteFilePath("net.whatsapp.WhatsApp.manifest.db"));
        return p.sim.command({{"cmd", "seed_pair"}});
    }
    // Reads the current text of a named label on the form, as the thread last set it.
    static QString labelText(ProgressForm& form, const char* name) {
        return form.findChild<QLabel*>(name)->text();
    }

private slots:
    void initTestCase();
    void cacheCreatedOnFirstLookup();
    void cacheKeepsTimesAcrossObjects();
    void cacheMatchesOnlyTheName_data();
    void cacheMatchesOnlyTheName();
    void cacheLeavesNoFileUnused();
    void cacheOnDamagedFiles_data();
    void cacheOnDamagedFiles();
    void runLoadsNothing();
    void copyTree();
    void copySkipsNamesLeavingTheFolder();
    void copyProgressOfLargeFile();
    void copyWithCache();
    void copyFileOfTheEpoch();
    void copyUnreadableFiles_data();
    void copyUnreadableFiles();
    void copyCancelledInFile();
    void copyWithoutService();
    void cacheFoldersPrivate_data();
    void cacheFoldersPrivate();
};

// The English translation and the US locale make status texts and digit grouping, such as
// "1,024KB", compare exactly.
void TestDeviceLoad::initTestCase() {
    QVERIFY(m_translator.load(":/en.qm"));
    QApplication::installTranslator(&m_translator);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

// Creating the object alone makes no file. The first lookup creates the database with an empty
// manifest table and returns 0 for an unknown name.
void TestDeviceLoad::cacheCreatedOnFirstLookup() {
    QTemporaryDir dir;
    const QString path = dir.filePath("net.whatsapp.WhatsApp.manifest.db");
    {
        BkCacheDb db(path);
        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(db.fileDateSecs("/Documents/ChatStorage.sqlite"), 0);
        QVERIFY(QFileInfo(path).isFile());
    }
    // rawsql::query joins a row's columns with "|" and separate rows with ";", as the two-row
    // result further down shows.
    QCOMPARE(rawsql::query(path, "select name from sqlite_master where type='table'"), QString("manifest"));
    QCOMPARE(rawsql::query(path, "select count(*) from manifest"), QString("0"));
    // The script's columns.
    QCOMPARE(rawsql::query(path, "select name, type, \"notnull\", pk from pragma_table_info('manifest')"),
             QString("file_name|VARCHAR|0|1;last_date|INTEGER|1|0"));
    // The resource keeps the line ends it was written with.
    QFile script(":res/cache_db.sql");
    QVERIFY(script.open(QIODevice::ReadOnly));
    const QByteArray text = script.readAll();
    QVERIFY(text.contains("\r\n"));
    // Every "\n" in the script is part of a "\r\n" pair, so no line ends in a bare LF.
    QCOMPARE(text.count("\n"), text.count("\r\n"));
}

// Recording the same date twice leaves one row, and a later date replaces the earlier one. Until
// the object is destroyed, another connection sees no rows, so writes become visible only then.
void TestDeviceLoad::cacheKeepsTimesAcrossObjects() {
    QTemporaryDir dir;
    const QString path = dir.filePath("cache.db");
    {
        BkCacheDb db(path);
        db.setFileDate("/Library/Media/a.jpg", 1500000000);
        db.setFileDate("/Library/Media/a.jpg", 1500000000);
        QCOMPARE(db.fileDateSecs("/Library/Media/a.jpg"), 1500000000);
        db.setFileDate("/Library/Media/a.jpg", 1600000000);
        QCOMPARE(db.fileDateSecs("/Library/Media/a.jpg"), 1600000000);
        db.setFileDate("/Library/Media/b.jpg", 7);
        // Kept in one transaction until the object goes.
        QCOMPARE(rawsql::query(path, "select count(*) from manifest"), QString("0"));
    }
    // a.jpg appears once, with the later of its two dates.
    QCOMPARE(rawsql::query(path, "select file_name, last_date from manifest order by file_name"),
             QString("/Library/Media/a.jpg|1600000000;/Library/Media/b.jpg|7"));
    {
        BkCacheDb db(path);
        QCOMPARE(db.fileDateSecs("/Library/Media/a.jpg"), 1600000000);
        // Case of ASCII letters: found by the lookup, not removed by the exact removal.
        QCOMPARE(db.fileDateSecs("/LIBRARY/media/A.JPG"), 1600000000);
        db.remove("/LIBRARY/media/A.JPG");
        QCOMPARE(db.fileDateSecs("/Library/Media/a.jpg"), 1600000000);
        db.remove("/Library/Media/a.jpg");
        QCOMPARE(db.fileDateSecs("/Library/Media/a.jpg"), 0);
    }
    // A third object sees the removal of a.jpg and the date 7 of b.jpg, both kept from the
    // previous object.
    BkCacheDb db(path);
    QCOMPARE(db.fileDateSecs("/Library/Media/a.jpg"), 0);
    QCOMPARE(db.fileDateSecs("/Library/Media/b.jpg"), 7);
}

// Each row records one name and asks with another. "_" and "%" work as ordinary characters, not
// wildcards. A backslash is no escape. Only ASCII letters match without regard to case, so "Ä" and
// "ä" stay different.
void TestDeviceLoad::cacheMatchesOnlyTheName_data() {
    QTest::addColumn<QString>("recorded");
    QTest::addColumn<QString>("asked");
    QTest::addColumn<bool>("found");
    QTest::newRow("underscore is no wildcard") << "IMGx1.jpg"
                                               << "IMG_1.jpg" << false;
    QTest::newRow("percent is no wildcard") << "100 percent.jpg"
                                            << "100%.jpg" << false;
    QTest::newRow("percent matches itself") << "100%.jpg"
                                            << "100%.jpg" << true;
    QTest::newRow("underscore matches itself") << "IMG_1.jpg"
                                               << "img_1.JPG" << true;
    QTest::newRow("backslash matches itself") << "a\\_b"
                                              << "a\\_b" << true;
    QTest::newRow("backslash is no escape") << "a_b"
                                            << "a\\_b" << false;
    QTest::newRow("non-ASCII case differs") << "/Ärger.jpg"
                                            << "/ärger.jpg" << false;
}

// The second half checks writing with the asked name. When the names match, the recorded row takes
// 99. Otherwise a separate row is added and the recorded one keeps 1234.
void TestDeviceLoad::cacheMatchesOnlyTheName() {
    QFETCH(QString, recorded);
    QFETCH(QString, asked);
    QFETCH(bool, found);
    QTemporaryDir dir;
    BkCacheDb db(dir.filePath("cache.db"));
    db.setFileDate(recorded, 1234);
    QCOMPARE(db.fileDateSecs(asked), found ? 1234 : 0);
    // Recording the asked name updates only a row it matches.
    db.setFileDate(asked, 99);
    QCOMPARE(db.fileDateSecs(recorded), found ? 99 : 1234);
}

// An object that is never queried or written leaves no file behind. The cache folder's last path
// component is "cache".
void TestDeviceLoad::cacheLeavesNoFileUnused() {
    QTemporaryDir dir;
    const QString path = dir.filePath("unused.db");
    { BkCacheDb db(path); }
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(BkCacheDb::cacheDir().dirName(), QString("cache"));
}

// One file is plain bytes, not SQLite. The other is a valid database lacking the manifest table.
// An empty sql selects writing the raw content.
void TestDeviceLoad::cacheOnDamagedFiles_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("sql");
    QTest::newRow("not a database") << QByteArray(4096, 'x') << QString();
    QTest::newRow("a database of other tables") << QByteArray() << "create table other(a);";
}

// Both the lookup and the write throw std::exception on either file. The comparison of file bytes
// before and after shows the damaged file is neither repaired nor overwritten.
void TestDeviceLoad::cacheOnDamagedFiles() {
    QFETCH(QByteArray, content);
    QFETCH(QString, sql);
    QTemporaryDir dir;
    const QString path = dir.filePath("cache.db");
    if (sql.isEmpty())
        QVERIFY(testutil::writeFile(path, content));
    else
        QVERIFY(rawsql::exec(path, sql));
    const QByteArray before = testutil::readFile(path);
    {
        BkCacheDb db(path);
        QVERIFY_EXCEPTION_THROWN(db.fileDateSecs("/a"), std::exception);
        QVERIFY_EXCEPTION_THROWN(db.setFileDate("/a", 1), std::exception);
    }
    QCOMPARE(testutil::readFile(path), before);
}

// The base thread with loadedDirectly set finishes with result 1. It clears the flag, shows the
// iPhone status text, leaves the bar at 99 and creates no cache database.
void TestDeviceLoad::runLoadsNothing() {
    QSharedPointer<IOSDevice> device(new IOSDevice);
    device->udid = SimPhone::defaultUdid();
    ProgressForm form(QString(), nullptr);
    IOSLoadWhatsAppThread thread(device, form, nullptr);
    thread.loadedDirectly = true;
    // The work cache exists once the thread is built; its cache database does not.
    QVERIFY(device->cacheDir().exists());
    QCOMPARE(form.runWorker(thread), 1);
    QVERIFY(thread.isFinished());
    QVERIFY(!form.isCancel());
    QVERIFY(!thread.loadedDirectly);
    QCOMPARE(labelText(form, "lbStatus"), QString("Loading WhatsApp Messages from iPhone..."));
    QCOMPARE(form.findChild<QProgressBar*>("progressBar")->value(), 99);
    QVERIFY(!QFileInfo::exists(device->cacheDir().absoluteFilePath("net.whatsapp.WhatsApp.manifest.db")));
}

// The 70000-byte store checks exact content across reads. The folder also holds a name with ":",
// an empty file, an empty folder, a link and an entry reported as a device node, each handled
// differently by the copy.
void TestDeviceLoad::copyTree() {
    Phone p;
    QVERIFY(startPhone(p));
    const QByteArray store = pattern(70000);
    QVERIFY(testutil::writeFile(p.afc("/wa/Documents/ChatStorage.sqlite"), store));
    QVERIFY(testutil::writeFile(p.afc("/wa/Library/Media/a:b.jpg"), "picture"));
    QVERIFY(testutil::writeFile(p.afc("/wa/Library/Media/x.THUMB"), "thumb"));
    QVERIFY(testutil::writeFile(p.afc("/wa/Library/Media/empty.bin"), QByteArray()));
    QVERIFY(QDir().mkpath(p.afc("/wa/Library/Empty")));
    QVERIFY(QFile::link(p.afc("/wa/Documents/ChatStorage.sqlite"), p.afc("/wa/Documents/link.sqlite")));
    QVERIFY(QDir().mkpath(p.afc("/void")));
    // An entry the phone calls a device node is no file either.
    QVERIFY(testutil::writeFile(p.afc("/wa/Documents/node"), "n"));
    // afc_info overrides what the phone reports for the path. The host file stays regular, but the
    // phone describes it as S_IFCHR.
    QVERIFY(p.sim.command({{"cmd", "afc_info"},
                           {"path", "/wa/Documents/node"},
                           {"pairs", QJsonObject{{"st_ifmt", "S_IFCHR"}}}}));

    QTemporaryDir local;
    ProgressForm form(QString(), nullptr);
    CopyRunner runner(p.device, form, "/wa", local.filePath("out/wa"));
    QVERIFY(runAndWait(runner));
    QVERIFY2(runner.completed, qPrintable(runner.error));
    const QDir out(runner.localDir);
    QCOMPARE(testutil::readFile(out.filePath("Documents/ChatStorage.sqlite")), store);
    // The ":" is dropped from the local name, so "a:b.jpg" arrives as "ab.jpg".
    QCOMPARE(testutil::readFile(out.filePath("Library/Media/ab.jpg")), QByteArray("picture"));
    QCOMPARE(testutil::readFile(out.filePath("Library/Media/x.THUMB")), QByteArray("thumb"));
    QVERIFY(QFileInfo(out.filePath("Library/Media/empty.bin")).isFile());
    QVERIFY(QFileInfo(out.filePath("Library/Empty")).isDir());
    // A link on the device is no file to fetch.
    QVERIFY(!QFileInfo::exists(out.filePath("Documents/link.sqlite")));
    // Only the store is left in Documents: neither the link nor the device node was fetched.
    QCOMPARE(
        QDir(out.filePath("Documents")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
        QStringList({"ChatStorage.sqlite"}));
    // Without the cache nothing was recorded.
    QVERIFY(!QFileInfo::exists(p.device->cacheDir().absoluteFilePath("net.whatsapp.WhatsApp.manifest.db")));
    // The thread's root is the device's WhatsApp root directory, independent of where the copy
    // wrote.
    QCOMPARE(runner.root().absolutePath(), p.device->whatsAppRootDir().absolutePath());

    // An empty device folder gives the local folder and nothing else.
    runner.devicePath = "/void";
    runner.localDir = local.filePath("void/deeper");
    QVERIFY(runAndWait(runner));
    QVERIFY(runner.completed);
    QVERIFY(QDir(runner.localDir).exists());
    QVERIFY(
        QDir(runner.localDir).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden));
}

// The local target sits two levels down ("a/b/wa"). A name escaping via ".." would then land
// inside the temporary folder, where the listing below catches it. Only kept.txt and its folders
// may appear.
void TestDeviceLoad::copySkipsNamesLeavingTheFolder() {
    Phone p;
    QVERIFY(startPhone(p));
    // Names that clean to "..", "." or nothing; each would lead out of or onto its folder.
    QVERIFY(testutil::writeFile(p.afc("/wa/.. /escaped-1.txt"), "1"));
    QVERIFY(testutil::writeFile(p.afc("/wa/..:/escaped-2.txt"), "2"));
    QVERIFY(testutil::writeFile(p.afc("/wa/. /same-3.txt"), "3"));
    QVERIFY(testutil::writeFile(p.afc("/wa/:/nothing-4.txt"), "4"));
    // A file, not a folder, whose name also cleans to "..". It is skipped like the folders.
    QVERIFY(testutil::writeFile(p.afc("/wa/..|"), "file named like the parent"));
    QVERIFY(testutil::writeFile(p.afc("/wa/kept.txt"), "kept"));

    QTemporaryDir local;
    const QString base = local.filePath("a/b");
    ProgressForm form(QString(), nullptr);
    CopyRunner runner(p.device, form, "/wa", base + "/wa");
    QVERIFY(runAndWait(runner));
    QVERIFY2(runner.completed, qPrintable(runner.error));
    QCOMPARE(testutil::readFile(base + "/wa/kept.txt"), QByteArray("kept"));
    QDirIterator it(local.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    QStringList all;
    while (it.hasNext()) all << QDir(local.path()).relativeFilePath(it.next());
    all.sort();
    QCOMPARE(all, QStringList({"a", "a/b", "a/b/wa", "a/b/wa/kept.txt"}));
}

// A 1048576-byte file is read in two 524288-byte reads plus a final read of size 0 that ends the
// file. The label shows 1048576 / 1024 = 1024 as "1,024KB".
void TestDeviceLoad::copyProgressOfLargeFile() {
    Phone p;
    QVERIFY(startPhone(p));
    const QByteArray data = pattern(1048576);
    QVERIFY(testutil::writeFile(p.afc("/wa/big.bin"), data));
    QVERIFY(p.sim.clearRecord());
    QTemporaryDir local;
    ProgressForm form(QString(), nullptr);
    CopyRunner runner(p.device, form, "/wa", local.filePath("wa"));
    QVERIFY(runAndWait(runner));
    QVERIFY2(runner.completed, qPrintable(runner.error));
    QCOMPARE(testutil::readFile(local.filePath("wa/big.bin")), data);
    // Delivers the label updates the thread queued before its end, so the last progress text is
    // visible.
    QCoreApplication::processEvents();
    QCOMPARE(labelText(form, "lbProgress"), QString("Loading big.bin, 1,024KB / 1,024KB"));
    QList<int> reads;
    for (const QJsonObject& o : afcOps(p.sim, "file_read")) reads << o.value("size").toInt();
    QCOMPARE(reads, QList<int>({524288, 524288, 0}));
}

void TestDeviceLoad::copyWithCache() {
    Phone p;
    QVERIFY(startPhone(p));
    QVERIFY(testutil::writeFile(p.afc("/wa/Documents/ChatStorage.sqlite"), "store"));
    QVERIFY(testutil::writeFile(p.afc("/wa/Library/Media/a.jpg"), "picture"));
    // QFile::setFileTime needs an open file, hence the open and close around it. The date
    // 1500000000 becomes the modification time the phone reports.
    QFile a(p.afc("/wa/Library/Media/a.jpg"));
    QVERIFY(a.open(QIODevice::ReadWrite));
    QVERIFY(
        a.setFileTime(QDateTime::fromSecsSinceEpoch(1500000000, Qt::UTC), QFileDevice::FileModificationTime));
    a.close();

    QTemporaryDir local;
    const QString cachePath = p.device->cacheDir().absoluteFilePath("net.whatsapp.WhatsApp.manifest.db");
    {
        ProgressForm form(QString(), nullptr);
        CopyRunner runner(p.device, form, "/wa", local.filePath("wa"), true);
        QVERIFY(runAndWait(runner));
        QVERIFY2(runner.completed, qPrintable(runner.error));
        // The date is recorded under the device path, not the local one.
        QCOMPARE(runner.cacheDb().fileDateSecs("/wa/Library/Media/a.jpg"), 1500000000);

        // A second copy of the unchanged folder reads nothing.
        QVERIFY(p.sim.clearRecord());
        QVERIFY(runAndWait(runner));
        QVERIFY(runner.completed);
        QVERIFY(afcOps(p.sim, "file_open").isEmpty());
        QVERIFY(afcOps(p.sim, "file_read").isEmpty());
    }
    // The times stay for the next load; a changed file is fetched again, the other not.
    QCOMPARE(
        rawsql::query(cachePath, "select last_date from manifest where file_name='/wa/Library/Media/a.jpg'"),
        QString("1500000000"));
    // The store gets new content and the date 1700000000. It differs from the recorded date, so
    // only the store is opened. a.jpg keeps 1500000000 and is not fetched again.
    QVERIFY(testutil::writeFile(p.afc("/wa/Documents/ChatStorage.sqlite"), "store, changed"));
    QFile s(p.afc("/wa/Documents/ChatStorage.sqlite"));
    QVERIFY(s.open(QIODevice::ReadWrite));
    QVERIFY(
        s.setFileTime(QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC), QFileDevice::FileModificationTime));
    s.close();
    QVERIFY(p.sim.clearRecord());
    ProgressForm form(QString(), nullptr);
    CopyRunner runner(p.device, form, "/wa", local.filePath("wa"), true);
    QVERIFY(runAndWait(runner));
    QVERIFY(runner.completed);
    const QList<QJsonObject> opened = afcOps(p.sim, "file_open");
    QCOMPARE(opened.size(), 1);
    QCOMPARE(opened.first().value("path").toString(), QString("/wa/Documents/ChatStorage.sqlite"));
    QCOMPARE(testutil::readFile(local.filePath("wa/Documents/ChatStorage.sqlite")),
             QByteArray("store, changed"));
}

// The phone reports a modification time of 0, the same value a lookup returns for an unrecorded
// name. With the cache on, the file must still be fetched, so 0 cannot count as "already have it".
void TestDeviceLoad::copyFileOfTheEpoch() {
    Phone p;
    QVERIFY(startPhone(p));
    QVERIFY(testutil::writeFile(p.afc("/wa/epoch.bin"), "from 1970"));
    QVERIFY(p.sim.command(
        {{"cmd", "afc_info"}, {"path", "/wa/epoch.bin"}, {"pairs", QJsonObject{{"st_mtime", "0"}}}}));
    QTemporaryDir local;
    ProgressForm form(QString(), nullptr);
    CopyRunner runner(p.device, form, "/wa", local.filePath("wa"), true);
    QVERIFY(runAndWait(runner));
    QVERIFY2(runner.completed, qPrintable(runner.error));
    QCOMPARE(testutil::readFile(local.filePath("wa/epoch.bin")), QByteArray("from 1970"));
}

// afc_fault makes the named operation fail on one path. A failing lowercase ".thumb" file is
// passed over. Any other failing file stops the copy. The last row puts HTML markup into the name
// to check its escaping in the error text.
void TestDeviceLoad::copyUnreadableFiles_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("stops");
    QTest::newRow("thumbnail not opened") << "file_open"
                                          << "/wa/b/x.thumb" << false;
    QTest::newRow("thumbnail read fails") << "file_read"
                                          << "/wa/b/x.thumb" << false;
    QTest::newRow("file not opened") << "file_open"
                                     << "/wa/b/y.jpg" << true;
    QTest::newRow("read fails") << "file_read"
                                << "/wa/b/y.jpg" << true;
    QTest::newRow("read fails, name with markup")
        << "file_read"
        << "/wa/b/<font size=6 color=red>Damaged & <a href=tel:1>x.jpg" << true;
}

// The phone holds a.txt, then b/ with x.thumb and y.jpg, then c.txt. The checks below show which
// of them a failure in b/ lets through.
void TestDeviceLoad::copyUnreadableFiles() {
    QFETCH(QString, op);
    QFETCH(QString, path);
    QFETCH(bool, stops);
    Phone p;
    QVERIFY(startPhone(p));
    QVERIFY(testutil::writeFile(p.afc("/wa/a.txt"), "first"));
    QVERIFY(testutil::writeFile(p.afc("/wa/b/x.thumb"), "thumb"));
    QVERIFY(testutil::writeFile(p.afc("/wa/b/y.jpg"), pattern(5000)));
    QVERIFY(testutil::writeFile(p.afc("/wa/c.txt"), "last"));
    // Only the markup row names a file not yet seeded, so it is created here.
    if (!QFileInfo::exists(p.afc(path))) QVERIFY(testutil::writeFile(p.afc(path), pattern(5000)));
    QVERIFY(p.sim.command({{"cmd", "afc_fault"}, {"op", op}, {"path", path}, {"code", 10}}));

    QTemporaryDir local;
    ProgressForm form(QString(), nullptr);
    CopyRunner runner(p.device, form, "/wa", local.filePath("wa"), true);
    QVERIFY(runAndWait(runner));
    QCOMPARE(runner.completed, !stops);
    // The error's file name has "&", "<" and ">" escaped as entities, so the markup shows as text.
    QCOMPARE(runner.error,
             stops ? QString("Please restart your phone to try again.<br/><br/>can not read %1.")
                         .arg(QString(path).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;"))
                   : QString());
    // Files done before stay, with their dates; the failed file leaves nothing, not even
    // a shortened copy or a date that would skip it next time.
    QCOMPARE(testutil::readFile(local.filePath("wa/a.txt")), QByteArray("first"));
    // path.mid(3) drops "/wa", so "/wa/b/y.jpg" becomes "<local>/wa/b/y.jpg".
    QVERIFY(!QFileInfo::exists(local.filePath("wa") + path.mid(3)));
    // a.txt was copied before the failure and keeps its date, while the failed path has none.
    // c.txt exists only when the copy went on past b/.
    QVERIFY(runner.cacheDb().fileDateSecs("/wa/a.txt") > 0);
    QCOMPARE(runner.cacheDb().fileDateSecs(path), 0);
    QCOMPARE(QFileInfo::exists(local.filePath("wa/c.txt")), !stops);
    if (!stops) QCOMPARE(testutil::readFile(local.filePath("wa/b/y.jpg")), pattern(5000));
}

void TestDeviceLoad::copyCancelledInFile() {
    Phone p;
    QVERIFY(startPhone(p));
    QVERIFY(testutil::writeFile(p.afc("/wa/a.txt"), "done before"));
    // A pipe on the phone's side: the phone answers a read only as the test feeds it.
    const QString fifo = p.afc("/wa/b.bin");
    QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const int feed = ::open(QFile::encodeName(fifo).constData(), O_RDWR);
    QVERIFY(feed >= 0);

    QTemporaryDir local;
    ProgressForm form(QString(), nullptr);
    CopyRunner runner(p.device, form, "/wa", local.filePath("wa"));
    runner.start();
    const QByteArray block = pattern(524288);
    // Exactly one 524288-byte block is fed. The label then reads 524288 / 1024 = 512KB.
    QCOMPARE(::write(feed, block.constData(), size_t(block.size())), ssize_t(block.size()));
    // The first block arrived; the cancel comes while the next read waits on the phone.
    QVERIFY(QTest::qWaitFor([&] { return labelText(form, "lbProgress").startsWith("Loading b.bin, 512KB"); },
                            30000));
    QVERIFY(QFileInfo::exists(local.filePath("wa/b.bin")));
    // Closing the form with 0 is the user's cancel. The four extra bytes let the read the phone
    // waits on return, so the run can end.
    form.done(0);
    QVERIFY(form.isCancel());
    QCOMPARE(::write(feed, "tail", 4), ssize_t(4));
    ::close(feed);
    QVERIFY(QTest::qWaitFor([&] { return runner.isFinished(); }, 30000));
    QVERIFY(runner.cancelled);
    // The partly written b.bin is removed on cancel, while the finished a.txt stays.
    QVERIFY(!QFileInfo::exists(local.filePath("wa/b.bin")));
    QCOMPARE(testutil::readFile(local.filePath("wa/a.txt")), QByteArray("done before"));
}

// The phone refuses the AFC service. The run still completes without error and copies nothing.
void TestDeviceLoad::copyWithoutService() {
    Phone p;
    QVERIFY(startPhone(p));
    QVERIFY(testutil::writeFile(p.afc("/wa/a.txt"), "a"));
    QVERIFY(p.sim.command({{"cmd", "refuse_service"}, {"service", "com.apple.afc"}, {"on", true}}));
    QTemporaryDir local;
    ProgressForm form(QString(), nullptr);
    CopyRunner runner(p.device, form, "/wa", local.filePath("wa"));
    // Two copies in one thread. The record then shows whether the refused service is asked for
    // again.
    runner.runs = 2;
    QVERIFY(runAndWait(runner));
    QVERIFY(runner.completed);
    QVERIFY(QDir(local.filePath("wa")).isEmpty());
    // The service is asked for once per thread.
    int starts = 0;
    for (const QJsonObject& o : p.sim.record("start_service"))
        if (o.value("service").toString() == "com.apple.afc") ++starts;
    QCOMPARE(starts, 1);
}

// road names how the cache was filled: "backup" by the backup thread, "direct" by the AFC copy,
// "saved" by copying to the static cache. older first leaves a tree open to others below that
// road's root.
void TestDeviceLoad::cacheFoldersPrivate_data() {
    QTest::addColumn<QString>("road");
    QTest::addColumn<bool>("older");  // an earlier version left the device's folders open to others
    QTest::newRow("load from the staged backup") << "backup" << false;
    QTest::newRow("load over an older cache") << "backup" << true;
    QTest::newRow("direct load from the phone") << "direct" << false;
    QTest::newRow("saved copy") << "saved" << false;
    QTest::newRow("saved copy over an older one") << "saved" << true;
}

// The cache holds the decrypted chats, in folders named after phone numbers: after a load or a
// save, every folder from the cache's root down is the user's alone (0700) and every file 0600.
void TestDeviceLoad::cacheFoldersPrivate() {
    QFETCH(QString, road);
    QFETCH(bool, older);
    // Both roots are emptied, so the checks see only what this row wrote.
    QVERIFY(QDir(g_iosCacheRootPath()).removeRecursively());
    QVERIFY(QDir(g_iosStaticCacheRootPath()).removeRecursively());
    const QString udid = SimPhone::defaultUdid();
    if (older) {
        QVERIFY(makeOlderTree(road == "saved" ? g_iosStaticCacheRootPath() : g_iosCacheRootPath(), udid));
    }

    if (road == "direct") {
        Phone p;
        QVERIFY(startPhone(p));
        QVERIFY(testutil::writeFile(p.afc("/wa/Documents/ChatStorage.sqlite"), pattern(5000)));
        QVERIFY(testutil::writeFile(p.afc("/wa/Library/Media/4915550100@s.whatsapp.net/a/b.jpg"), "picture"));
        ProgressForm form(QString(), nullptr);
        // The direct road copies straight into the device's WhatsApp root, below the cache root
        // checked afterward.
        CopyRunner runner(p.device, form, "/wa", p.device->whatsAppRootDir().absolutePath());
        QVERIFY(runAndWait(runner));
        QVERIFY2(runner.completed, qPrintable(runner.error));
    } else {
        // As the window loads a phone: the device's cache folder, then the copy out of its backup.
        QSharedPointer<IOSDevice> device(new IOSDevice);
        device->udid = udid;
        QTemporaryDir tmp;
        GeneratedBackup bk;
        QString error;
        // The generated backup holds two chats with media files, and so more than one file below
        // the cache.
        QVERIFY2(bk.generate(tmp.filePath("bk"),
                             QJsonObject{{"whatsapp",
                                          QJsonObject{{"store_args",
                                                       QJsonArray{"--chats", "2", "--media-files", "yes"}}}}},
                             &error),
                 qPrintable(error));
        auto m = bk.open();
        ProgressForm form(QString(), nullptr);
        IOSLoadWAFromiTunesThread thread(m.get(), form, device->cacheDir().absolutePath());
        const guitest::FormRun run = guitest::runUnderForm(thread, form);
        // The load showed no message box and ended with result 1.
        QCOMPARE(run.boxes, QStringList());
        QCOMPARE(run.result, 1);
        if (road == "saved") {
            // As "Save messages cache" copies it.
            const QDir from = device->whatsAppRootDir();
            const QDir to(device->staticCacheDir().absoluteFilePath("net.whatsapp.WhatsApp"));
            QVERIFY(copyDirCascade(QDir(from.filePath("Documents")), QDir(to.filePath("Documents")), true,
                                   error));
            QVERIFY(
                copyDirCascade(QDir(from.filePath("Library")), QDir(to.filePath("Library")), false, error));
        }
    }

    // The static root is checked only on the "saved" road, since other roads do not write there.
    // Each checked root must be private throughout, hold a non-empty ChatStorage.sqlite and
    // contain at least two files.
    for (const QString& root : {g_iosCacheRootPath(), g_iosStaticCacheRootPath()}) {
        if (road != "saved" && root == g_iosStaticCacheRootPath()) continue;
        int files = 0;
        const QStringList open = notPrivate(root, &files);
        QVERIFY2(open.isEmpty(), qPrintable(open.join("\n")));
        QVERIFY(QFileInfo(root + "/" + udid + "/net.whatsapp.WhatsApp/Documents/ChatStorage.sqlite").size() >
                0);
        QVERIFY(files >= 2);
    }
    // The older file is still there with its content. Its mode was changed (the check above
    // passed) while its data was kept.
    if (older) {
        const QString root = road == "saved" ? g_iosStaticCacheRootPath() : g_iosCacheRootPath();
        QCOMPARE(testutil::readFile(root + "/" + udid +
                                    "/net.whatsapp.WhatsApp/Library/Media/4915550100@s.whatsapp.net/old.jpg"),
                 QByteArray("old"));
    }
}

TLX_TEST_MAIN(TestDeviceLoad)
#include "tst_deviceload.moc"
