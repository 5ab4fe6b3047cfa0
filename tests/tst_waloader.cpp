// Loading WhatsApp's containers out of generated backups into a cache tree: plain and
// encrypted backups in both list formats, repeated loads, cancel, failures and hostile
// file lists.
#include <QCryptographicHash>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include "common/FileUtils.h"
#include "common/PrivateTempDir.h"
#include "common/ProgressForm.h"
#include "common/tipsutil.h"
#include "formrun.h"
#include "generatedbackup.h"
#include "guitest.h"
#include "itunes/BackupManifest.h"
#include "itunes/IOSLoadWAFromiTunesThread.h"
#include "rawsql.h"
#include "testutil.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Backups key each record by domain and relative path. The loader copies only these two domains,
// the app container and its shared group container, and merges them into one cache folder named
// net.whatsapp.WhatsApp. groupContainerPlaces shows where each part of the group lands.
const char kApp[] = "AppDomain-net.whatsapp.WhatsApp";
const char kGroup[] = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";

using backupplan::dir;
using backupplan::rec;

// Every entry below a folder (links not followed) with its size and modification time.
QStringList snapshot(const QString& folder, const QString& leaveOut = QString()) {
    // Each line reads "path size mtime-in-ms". Two snapshots compare equal only if no entry was
    // added, removed, resized or touched.
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo fi = it.fileInfo();
        // A "/" goes on both sides so that only the left-out folder itself and what lies below it
        // are skipped. With leaveOut "/t/case1/cache", "/t/case1/cache" and "/t/case1/cache/x" are
        // dropped, but "/t/case1/cache2" is kept.
        if (!leaveOut.isEmpty() && (fi.absoluteFilePath() + "/").startsWith(leaveOut + "/")) continue;
        // Folders get size -1, so only their presence and time count, not the size the file system
        // reports for them.
        out << QString("%1 %2 %3")
                   .arg(fi.absoluteFilePath())
                   .arg(fi.isDir() ? -1 : fi.size())
                   .arg(fi.lastModified().toMSecsSinceEpoch());
    }
    // The iterator gives no fixed order, so the list is sorted to make two snapshots of the same
    // tree compare equal with QCOMPARE.
    out.sort();
    return out;
}

// Lower-case hex SHA-1 of the whole file. This is the form the generator's content_sha1 field is
// compared against.
QString sha1Of(const QString& path) {
    return QString::fromLatin1(
        QCryptographicHash::hash(testutil::readFile(path), QCryptographicHash::Sha1).toHex());
}

// Records every message box instead of showing it.
using BoxLog = guitest::BoxRecorder;

// The loader run behind its dialog, with the cache root it copied into.
struct LoadResult : guitest::FormRun {
    // The cache root the thread derived from the cacheDir it was given, read before the run so it
    // is known even if the run removes the folder.
    QString root;
};

// Runs one load on a fresh form and thread that both live on this stack frame. A stackSize of 0
// leaves the thread's default stack.
LoadResult runLoad(BackupManifest* m, const QString& cacheDir, uint stackSize = 0) {
    LoadResult r;
    ProgressForm form(QString(), nullptr);
    IOSLoadWAFromiTunesThread thread(m, form, cacheDir);
    if (stackSize) thread.setStackSize(stackSize);
    // With an empty cacheDir the thread picks its own root under the private temp path; load
    // checks that path below.
    r.root = thread.cacheRoot().absolutePath();
    // Assigns only the FormRun part (result, cancel flag, last status and text), so root set above
    // is kept.
    static_cast<guitest::FormRun&>(r) = guitest::runForm(thread, form);
    return r;
}

}  // namespace

// Each test generates its own backup and cache under m_tmp, so rows share no files and the whole
// lot goes when m_tmp is destroyed.
class TestWaLoader : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;
    QTranslator m_translator;
    // Counter shared by every stem, so newDir never hands out the same folder twice in one run.
    int m_count = 0;

    // For example, newDir("bk") then newDir("cache") give "<tmp>/bk1" and "<tmp>/cache2".
    QString newDir(const QString& stem) { return m_tmp.filePath(QString("%1%2").arg(stem).arg(++m_count)); }

    // A backup that cannot be generated leaves no test able to run, so the failure ends the whole
    // program with the generator's error.
    GeneratedBackup generate(const QJsonObject& plan) {
        GeneratedBackup bk;
        QString error;
        if (!bk.generate(newDir("bk"), plan, &error)) qFatal("make_backup.py: %s", qPrintable(error));
        return bk;
    }

    // Arguments for the generator's WhatsApp store: 3 chats of 30 messages. With media they also
    // yield media files, which secondLoad needs at least two of.
    static QJsonObject whatsapp(bool media = true) {
        QJsonArray args{"--chats", "3", "--messages", "30"};
        if (media)
            args << "--media-files"
                 << "yes";
        return QJsonObject{{"store_args", args}};
    }

private slots:
    // Runs before every test: isolates the network first, then installs the English translation,
    // so the message-box texts compared below are in English.
    void initTestCase();
    void load_data();
    void load();
    void secondLoad();
    void groupContainerPlaces_data();
    void groupContainerPlaces();
    void missingStoredFile();
    void noWhatsApp_data();
    void noWhatsApp();
    void lowerCaseAppNode();
    void cancel();
    void hostileFileLists_data();
    void hostileFileLists();
    void danglingLinkInCache_data();
    void danglingLinkInCache();
    void decryptionFailure_data();
    void decryptionFailure();
    void unsafeCacheRoot_data();
    void unsafeCacheRoot();
    void realEncryptedForms_data();
    void realEncryptedForms();
    void manifestInWalModeLeavesBackupAlone_data();
    void manifestInWalModeLeavesBackupAlone();
    void nameTooLongIsSkipped();
    void deepFoldersUnderASmallStack();
    void storedLinkNotFollowed_data();
    void storedLinkNotFollowed();
    void emptyFilesOfEncryptedBackup();
    void cutCopyIsNotKept_data();
    void cutCopyIsNotKept();
    void storedFileNotRegular_data();
    void storedFileNotRegular();
};

void TestWaLoader::initTestCase() {
    testutil::isolateNetwork();
    QVERIFY(m_translator.load(":/en.qm"));
    QApplication::installTranslator(&m_translator);
}

// Six rows cover both file lists, plain and encrypted, and the iOS 8.2 layout that the row names
// give as databases in the app container.
void TestWaLoader::load_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QString>("iosVersion");
    QTest::newRow("plain Manifest.mbdb") << "mbdb" << false << "13.3";
    QTest::newRow("plain Manifest.db") << "db" << false << "13.3";
    QTest::newRow("encrypted Manifest.mbdb") << "mbdb" << true << "13.3";
    QTest::newRow("encrypted Manifest.db") << "db" << true << "13.3";
    QTest::newRow("databases in the app container") << "mbdb" << false << "8.2";
    QTest::newRow("encrypted, databases in the app container") << "db" << true << "8.2";
}

// One full load into the default cache root. It checks every copied file against its record and
// checks that the backup folder is untouched.
void TestWaLoader::load() {
    QFETCH(QString, list);
    QFETCH(bool, encrypted);
    QFETCH(QString, iosVersion);
    QJsonObject plan{
        {"list", list},
        {"device", QJsonObject{{"ProductVersion", iosVersion}}},
        {"whatsapp", whatsapp()},
        {"system_records", true},
        // Sorts after every other top-level entry of the group: the last node copied.
        {"files", QJsonArray{rec(kGroup, "a:b.jpg", {{"content", "colon"}, {"mtime", 1600000000}})}}};
    // Only encrypted rows get a password; the others stay plain.
    if (encrypted) plan.insert("encryption", QJsonObject{{"password", "pw"}});
    const GeneratedBackup bk = generate(plan);
    const QStringList backupBefore = snapshot(bk.folder);
    auto m = bk.open();

    BoxLog boxes;
    const LoadResult r = runLoad(m.get(), QString());
    QCOMPARE(boxes.texts, QStringList());
    QCOMPARE(r.result, 1);
    QVERIFY(!r.cancel);
    QCOMPARE(r.status, QString("Loading data from iTunes Backup..."));
    // The last text the form showed names a:b.jpg, because the plan makes it the last node copied.
    QCOMPARE(r.text, QString("Loading a:b.jpg..."));
    QCOMPARE(r.root, g_privateTempPath() + "/tamberlinox-itunes_cache/" + m->dirPathMd5());

    const QDir wa(r.root + "/net.whatsapp.WhatsApp");
    // ":" is stored percent-encoded, as "%3A", in the cache name. The raw name must not appear.
    QCOMPARE(testutil::readFile(wa.filePath("Documents/a%3Ab.jpg")), QByteArray("colon"));
    QVERIFY(!QFileInfo::exists(wa.filePath("Documents/a:b.jpg")));
    int files = 0;
    // Every record the generator gave a cache_path must arrive with identical bytes and the same
    // mtime in whole seconds. Records without one, such as other domains and system records, are
    // skipped.
    for (const QJsonValue& v : bk.records()) {
        const QJsonObject rcd = v.toObject();
        const QString cachePath = rcd.value("cache_path").toString();
        if (cachePath.isEmpty()) continue;
        ++files;
        const QString path = wa.filePath(cachePath);
        QVERIFY2(QFileInfo(path).isFile(), qPrintable(cachePath));
        QCOMPARE(sha1Of(path), rcd.value("content_sha1").toString());
        QCOMPARE(QFileInfo(path).lastModified().toSecsSinceEpoch(), qint64(rcd.value("mtime").toInt()));
    }
    // Guards the loop above: with ten or fewer matches the check would prove little.
    QVERIFY(files > 10);
    QVERIFY(QFileInfo(wa.filePath("Documents/ChatStorage.sqlite")).size() > 0);
    QVERIFY(QFileInfo(wa.filePath("Library/Media/Profile")).isDir());
    // Nothing of the other domains, and nothing in the backup folder changed.
    QCOMPARE(QDir(r.root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{"net.whatsapp.WhatsApp"});
    QCOMPARE(snapshot(bk.folder), backupBefore);
    // The default root lies outside m_tmp, so it is removed here by hand.
    g_delDirCascade(r.root);
}

// A second load over an existing cache. A file no longer in the backup goes, a changed database
// and preferences file are restored, an emptied media file is copied again, and a media file with
// content is kept even though it differs from the backup.
void TestWaLoader::secondLoad() {
    const GeneratedBackup bk = generate(QJsonObject{{"whatsapp", whatsapp()}});
    auto m = bk.open();
    const QString cache = newDir("cache");
    QCOMPARE(runLoad(m.get(), cache).result, 1);

    const QDir wa(cache + "/net.whatsapp.WhatsApp");
    QStringList media;
    for (const QJsonValue& v : bk.records()) {
        const QString p = v.toObject().value("cache_path").toString();
        if (p.startsWith("Library/Media/") && v.toObject().value("size").toInt() > 0) media << p;
    }
    QVERIFY(media.size() >= 2);
    // Where the group container's Library/Preferences plist lands. After the reload it must again
    // start with the binary plist magic "bplist", not "replaced".
    const QString prefs = "Library/Preferences/group.net.whatsapp.WhatsApp.shared.plist";
    const QByteArray chatStorage = testutil::readFile(wa.filePath("Documents/ChatStorage.sqlite"));
    const QByteArray emptied = testutil::readFile(wa.filePath(media.at(0)));
    QVERIFY(testutil::writeFile(wa.filePath("Documents/Old.sqlite"), "deleted from the backup"));
    QVERIFY(testutil::writeFile(wa.filePath("Documents/ChatStorage.sqlite"), "changed"));
    QVERIFY(testutil::writeFile(wa.filePath(media.at(0)), ""));
    QVERIFY(testutil::writeFile(wa.filePath(media.at(1)), "kept"));
    QVERIFY(testutil::writeFile(wa.filePath(prefs), "replaced"));

    QCOMPARE(runLoad(m.get(), cache).result, 1);
    QVERIFY(!QFileInfo::exists(wa.filePath("Documents/Old.sqlite")));
    QCOMPARE(testutil::readFile(wa.filePath("Documents/ChatStorage.sqlite")), chatStorage);
    QCOMPARE(testutil::readFile(wa.filePath(media.at(0))), emptied);
    QCOMPARE(testutil::readFile(wa.filePath(media.at(1))), QByteArray("kept"));
    QVERIFY(testutil::readFile(wa.filePath(prefs)).startsWith("bplist"));
}

void TestWaLoader::groupContainerPlaces_data() {
    QTest::addColumn<QStringList>("names");  // Media, Message, Library as the backup spells them
    QTest::addColumn<bool>("mediaLeftOut");
    QTest::addColumn<QStringList>("copied");
    // The group's top-level files go to Documents. Its Media and Message/Media go to
    // Library/Media, and its Library goes to Library. Message/Other and the group's Other are not
    // copied, while the app's own Library/Media stays where it is.
    QTest::newRow("as WhatsApp names them")
        << QStringList{"Media", "Message", "Library"} << false
        << QStringList{"Documents/top.sqlite", "Library/Caches/f.dat", "Library/Media/a.jpg",
                       "Library/Media/b.jpg",  "Library/Media/e.jpg",  "Library/Preferences/p.plist"};
    // The folders are recognised whatever their letter case; each keeps its own name.
    QTest::newRow("other letter case")
        << QStringList{"MEDIA", "message", "LIBRARY"} << false
        << QStringList{"Documents/top.sqlite", "Library/Caches/f.dat", "Library/MEDIA/a.jpg",
                       "Library/MEDIA/e.jpg",  "Library/Media/b.jpg",  "Library/Preferences/p.plist"};
    // The copy a merge into a backup works on: no media of either container.
    QTest::newRow("media left out") << QStringList{"Media", "Message", "Library"} << true
                                    << QStringList{"Documents/top.sqlite", "Library/Caches/f.dat",
                                                   "Library/Preferences/p.plist"};
    QTest::newRow("media left out, other letter case")
        << QStringList{"MEDIA", "message", "LIBRARY"} << true
        << QStringList{"Documents/top.sqlite", "Library/Caches/f.dat", "Library/Preferences/p.plist"};
}

// Where each part of the app and group containers lands, and what is left out.
void TestWaLoader::groupContainerPlaces() {
    QFETCH(QStringList, names);
    QFETCH(bool, mediaLeftOut);
    QFETCH(QStringList, copied);
    const QString media = names.at(0);
    const QString message = names.at(1);
    const QString library = names.at(2);
    const QJsonArray files{dir(kApp, ""),
                           dir(kApp, "Library"),
                           dir(kApp, "Library/" + media),
                           rec(kApp, "Library/" + media + "/e.jpg", {{"content", "e"}}),
                           dir(kApp, "Library/Caches"),
                           rec(kApp, "Library/Caches/f.dat", {{"content", "f"}}),
                           dir(kGroup, ""),
                           rec(kGroup, "top.sqlite", {{"content", "top"}}),
                           dir(kGroup, media),
                           rec(kGroup, media + "/a.jpg", {{"content", "a"}}),
                           dir(kGroup, message),
                           dir(kGroup, message + "/Media"),
                           rec(kGroup, message + "/Media/b.jpg", {{"content", "b"}}),
                           dir(kGroup, message + "/Other"),
                           rec(kGroup, message + "/Other/c.jpg", {{"content", "c"}}),
                           dir(kGroup, library),
                           dir(kGroup, library + "/Preferences"),
                           rec(kGroup, library + "/Preferences/p.plist", {{"content", "p"}}),
                           dir(kGroup, "Other"),
                           rec(kGroup, "Other/d.jpg", {{"content", "d"}})};
    auto m = generate(QJsonObject{{"files", files}}).open();
    const QString cache = newDir("cache");
    // Built inline rather than through runLoad, because setMediaLeftOut has to be called on the
    // thread before the run. The scope destroys form and thread before the checks.
    LoadResult r;
    {
        ProgressForm form(QString(), nullptr);
        IOSLoadWAFromiTunesThread thread(m.get(), form, cache);
        thread.setMediaLeftOut(mediaLeftOut);
        static_cast<guitest::FormRun&>(r) = guitest::runForm(thread, form);
    }
    QCOMPARE(r.result, 1);

    const QString wa = cache + "/net.whatsapp.WhatsApp/";
    QStringList found;
    // Lists files only, as paths relative to the container, so the comparison with copied ignores
    // the folders that were made.
    QDirIterator it(wa, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) found << it.next().mid(wa.size());
    found.sort();
    QCOMPARE(found, copied);
    // Content equals the file name's stem. "Library/Media/a.jpg" takes its last section "a.jpg",
    // then the part before the first dot, "a".
    for (const QString& rel : copied)
        QCOMPARE(testutil::readFile(wa + rel), rel.section('/', -1).section('.', 0, 0).toUtf8());
}

// A record whose stored file is absent from the backup folder is passed over without a message
// box. Its parent folder is still made, and the load still returns 1.
void TestWaLoader::missingStoredFile() {
    const GeneratedBackup bk = generate(QJsonObject{
        {"whatsapp", whatsapp(false)},
        {"files", QJsonArray{rec(kApp, "Library/missing.dat", {{"stored", false}, {"content", "x"}})}}});
    auto m = bk.open();
    const QString cache = newDir("cache");
    BoxLog boxes;
    QCOMPARE(runLoad(m.get(), cache).result, 1);
    QCOMPARE(boxes.texts, QStringList());
    QVERIFY(QFileInfo(cache + "/net.whatsapp.WhatsApp/Library").isDir());
    QVERIFY(!QFileInfo::exists(cache + "/net.whatsapp.WhatsApp/Library/missing.dat"));
}

void TestWaLoader::noWhatsApp_data() {
    QTest::addColumn<QJsonObject>("plan");
    // Group container alone: without the app container the backup counts as having no WhatsApp
    // data.
    QTest::newRow("group container only") << QJsonObject{
        {"files", QJsonArray{dir(kGroup, ""), rec(kGroup, "ChatStorage.sqlite", {{"content", "db"}})}}};
    // Domains that only begin with the app's name, plus system records, are not taken for
    // WhatsApp.
    QTest::newRow("other apps") << QJsonObject{
        {"system_records", true},
        {"files", QJsonArray{dir("AppDomain-net.whatsapp.WhatsAppSMB", ""),
                             rec("AppDomain-net.whatsapp.WhatsAppSMB", "Documents/ChatStorage.sqlite")}}};
}

// When no WhatsApp data is found, the load ends with result 0 and one box, and a cache from an
// earlier run is left exactly as it was.
void TestWaLoader::noWhatsApp() {
    QFETCH(QJsonObject, plan);
    const GeneratedBackup bk = generate(plan);
    auto m = bk.open();
    const QString cache = newDir("cache");
    QVERIFY(testutil::writeFile(cache + "/net.whatsapp.WhatsApp/Documents/ChatStorage.sqlite", "earlier"));
    const QStringList before = snapshot(cache);
    BoxLog boxes;
    const LoadResult r = runLoad(m.get(), cache);
    QCOMPARE(r.result, 0);
    QCOMPARE(boxes.texts.size(), 1);
    QVERIFY2(
        boxes.texts.at(0).contains(
            "Found no WhatsApp data in your iTunes Backup. Please check if you have installed and logined "
            "WhatsApp Messenger on your iPhone."),
        qPrintable(boxes.texts.at(0)));
    QCOMPARE(snapshot(cache), before);
}

// An app domain spelled in lower case is still recognised, and its files land under the usual
// net.whatsapp.WhatsApp spelling.
void TestWaLoader::lowerCaseAppNode() {
    const QString app = "AppDomain-net.whatsapp.whatsapp";
    const GeneratedBackup bk = generate(
        QJsonObject{{"files", QJsonArray{dir(app, ""), dir(app, "Documents"),
                                         rec(app, "Documents/ChatStorage.sqlite", {{"content", "store"}})}}});
    auto m = bk.open();
    const QString cache = newDir("cache");
    QCOMPARE(runLoad(m.get(), cache).result, 1);
    QCOMPARE(testutil::readFile(cache + "/net.whatsapp.WhatsApp/Documents/ChatStorage.sqlite"),
             QByteArray("store"));
}

// A cancelled load removes the whole cache folder, including the complete cache the first load
// left, and shows no box.
void TestWaLoader::cancel() {
    const GeneratedBackup bk = generate(QJsonObject{{"whatsapp", whatsapp()}});
    auto m = bk.open();
    const QString cache = newDir("cache");
    QCOMPARE(runLoad(m.get(), cache).result, 1);
    QVERIFY(QFileInfo(cache + "/net.whatsapp.WhatsApp/Documents/ChatStorage.sqlite").size() > 0);

    // The user cancelled: the form ended with result 0 before the worker reached a node.
    BoxLog boxes;
    ProgressForm form(QString(), nullptr);
    // Ending the form with 0 before the thread starts marks it cancelled, so the worker sees the
    // cancel before its first node.
    form.done(0);
    QVERIFY(form.isCancel());
    IOSLoadWAFromiTunesThread thread(m.get(), form, cache);
    thread.start();
    // Waits at most 20000 ms; a thread that hangs fails the test instead of blocking it.
    QVERIFY(thread.wait(20000));
    // Delivers the events the finished thread posted to this thread before anything is checked.
    QCoreApplication::processEvents();
    QVERIFY(!QFileInfo::exists(cache));
    QCOMPARE(boxes.texts, QStringList());
}

void TestWaLoader::hostileFileLists_data() {
    QTest::addColumn<QJsonArray>("files");
    QTest::addColumn<bool>("linkInCache");
    QTest::addColumn<QStringList>("inside");
    const QString app = kApp;
    // Dot segments are kept inside the container by encoding the dots as %2E: "../../sentinel"
    // becomes "%2E%2E/%2E%2E/sentinel". For the leading and doubled slashes, the test only checks
    // that nothing is written at "/abs.txt".
    QTest::newRow("dot-dot, leading and doubled slashes")
        << QJsonArray{dir(app, ""),
                      dir(app, ".."),
                      dir(app, "../.."),
                      dir(app, "../../sentinel"),
                      rec(app, "../../sentinel/evil.txt", {{"content", "evil"}}),
                      rec(app, "/abs.txt", {{"content", "abs"}}),
                      rec(app, "//dbl.txt", {{"content", "dbl"}}),
                      dir(app, "."),
                      rec(app, "./dot.txt", {{"content", "dot"}}),
                      dir(app, "Documents"),
                      dir(app, "Documents/.."),
                      rec(app, "Documents/../x.txt", {{"content", "x"}})}
        << false << QStringList{"%2E%2E/%2E%2E/sentinel/evil.txt", "%2E/dot.txt", "Documents/%2E%2E/x.txt"};
    // A link already standing where Library would go points at the sentinel folder. Media must not
    // go through it, and top.txt must still arrive.
    QTest::newRow("link in the cache tree")
        << QJsonArray{dir(app, ""), dir(app, "Library"), dir(app, "Library/Media"),
                      rec(app, "Library/Media/m.jpg", {{"content", "media"}}),
                      rec(app, "top.txt", {{"content", "t"}})}
        << true << QStringList{"top.txt"};
}

// The sentinel lies beside the cache under one base folder, so any write that escapes the cache
// shows up in the snapshot of base.
void TestWaLoader::hostileFileLists() {
    QFETCH(QJsonArray, files);
    QFETCH(bool, linkInCache);
    QFETCH(QStringList, inside);
    const GeneratedBackup bk = generate(QJsonObject{{"files", files}});
    auto m = bk.open();
    const QString base = newDir("case");
    const QString cache = base + "/cache";
    QVERIFY(testutil::writeFile(base + "/sentinel/keep.txt", "sentinel"));
    QVERIFY(QDir().mkpath(cache + "/net.whatsapp.WhatsApp"));
    if (linkInCache) QVERIFY(QFile::link(base + "/sentinel", cache + "/net.whatsapp.WhatsApp/Library"));
    // Leaves out the cache, which the load is meant to change, so the snapshot covers only what
    // lies outside it.
    const QStringList outsideBefore = snapshot(base, cache);

    BoxLog boxes;
    QCOMPARE(runLoad(m.get(), cache).result, 1);
    QCOMPARE(boxes.texts, QStringList());
    QCOMPARE(snapshot(base, cache), outsideBefore);
    QVERIFY(!QFileInfo::exists("/abs.txt"));
    for (const QString& rel : inside)
        QVERIFY2(QFileInfo(cache + "/net.whatsapp.WhatsApp/" + rel).isFile(), qPrintable(rel));
}

void TestWaLoader::danglingLinkInCache_data() {
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain copy") << false;
    QTest::newRow("decryption") << true;
}

// A link whose target does not exist stands where top.txt goes. Writing through it would create
// sentinel/planted.txt. Both rows check that the load replaces the link with a regular file
// instead.
void TestWaLoader::danglingLinkInCache() {
    QFETCH(bool, encrypted);
    QJsonObject plan{
        {"files",
         QJsonArray{dir(kApp, ""), rec(kApp, "top.txt", {{"content", "from the backup"}, {"pclass", 3}})}}};
    if (encrypted) plan.insert("encryption", QJsonObject{{"password", "pw"}});
    const GeneratedBackup bk = generate(plan);
    auto m = bk.open();
    const QString base = newDir("case");
    const QString cache = base + "/cache";
    QVERIFY(QDir().mkpath(base + "/sentinel"));
    QVERIFY(QDir().mkpath(cache + "/net.whatsapp.WhatsApp"));
    // A link left where a file of the backup goes, to a file that does not exist (yet).
    QVERIFY(QFile::link(base + "/sentinel/planted.txt", cache + "/net.whatsapp.WhatsApp/top.txt"));

    QCOMPARE(runLoad(m.get(), cache).result, 1);
    QVERIFY(QDir(base + "/sentinel").isEmpty());
    const QFileInfo top(cache + "/net.whatsapp.WhatsApp/top.txt");
    QVERIFY(!top.isSymLink());
    QCOMPARE(testutil::readFile(top.filePath()), QByteArray("from the backup"));
}

void TestWaLoader::decryptionFailure_data() {
    QTest::addColumn<QString>("damage");
    // "tail" appends 5 bytes, so the stored length is no longer a multiple of the 16-byte block.
    // "block" appends one whole 16-byte block beyond what Size and padding allow.
    QTest::newRow("length not a multiple of 16") << "tail";
    QTest::newRow("a block more than Size and padding") << "block";
    // The two plist rows overwrite Manifest.plist, so the backup's key cannot be read.
    QTest::newRow("Manifest.plist unreadable, Manifest.mbdb") << "plist-mbdb";
    QTest::newRow("Manifest.plist unreadable, early Manifest.db") << "plist-db";
}

// Stored bytes of an encrypted backup whose key cannot be read, or that cannot be ciphertext
// of their record, are never handed on as plaintext: the load fails with "can not decrypt" and
// leaves no cache.
void TestWaLoader::decryptionFailure() {
    QFETCH(QString, damage);
    QJsonObject plan{{"whatsapp", whatsapp(false)}, {"encryption", QJsonObject{{"password", "pw"}}}};
    if (damage == "plist-mbdb") plan.insert("list", "mbdb");
    if (damage == "plist-db") {
        // A Manifest.db of records with keys and no encryption of its own.
        plan.insert("list", "db");
        // Records carry their own keys while the Manifest.db itself is left unencrypted, so the
        // file list can still be read without the plist.
        plan.insert("encryption", QJsonObject{{"password", "pw"}, {"manifest_key", false}});
    }
    const GeneratedBackup bk = generate(plan);
    // The database record, whose stored file the first two rows damage.
    const QJsonObject store = bk.record(kGroup, "ChatStorage.sqlite");
    if (damage == "tail" || damage == "block") {
        QFile stored(QDir(bk.folder).filePath(store.value("stored_path").toString()));
        QVERIFY(stored.open(QIODevice::Append));
        stored.write(damage == "tail" ? QByteArray("12345") : QByteArray(16, 'p'));
        stored.close();
    } else {
        QVERIFY(testutil::writeFile(QDir(bk.folder).filePath("Manifest.plist"), "not a property list"));
    }
    auto m = bk.open();
    // With the plist unreadable, info no longer says the backup is encrypted. The load must still
    // refuse to hand on the encrypted bytes.
    QCOMPARE(m->info.IsEncrypted, !damage.startsWith("plist"));
    const QString cache = newDir("cache");
    QVERIFY(testutil::writeFile(cache + "/earlier.txt", "from an earlier run"));

    BoxLog boxes;
    const LoadResult r = runLoad(m.get(), cache);
    QCOMPARE(r.result, 0);
    QCOMPARE(boxes.texts.size(), 1);
    QVERIFY2(boxes.texts.at(0).contains("can not decrypt AppDomain"), qPrintable(boxes.texts.at(0)));
    QVERIFY(!QFileInfo::exists(cache));
}

void TestWaLoader::realEncryptedForms_data() {
    QTest::addColumn<bool>("padding");    // Manifest.db with a padding block
    QTest::addColumn<bool>("reference");  // file keys held by reference
    QTest::addColumn<bool>("escName");    // a device name with an ESC byte in an XML Manifest.plist
    QTest::newRow("Manifest.db with its padding block (real backups)") << true << false << false;
    QTest::newRow("Manifest.db of whole pages, no padding block") << false << false << false;
    QTest::newRow("file keys by reference") << true << true << false;
    QTest::newRow("ESC in the device name") << true << true << true;
}

// Encrypted backups in the forms real ones take import with readable messages.
void TestWaLoader::realEncryptedForms() {
    QFETCH(bool, padding);
    QFETCH(bool, reference);
    QFETCH(bool, escName);
    const GeneratedBackup bk = generate(QJsonObject{
        {"list", "db"},
        {"whatsapp", whatsapp(false)},
        {"encryption",
         QJsonObject{{"password", "pw"}, {"manifest_padding", padding}, {"key_reference", reference}}}});
    const qint64 plainSize = QFileInfo(QDir(bk.folder).filePath("Manifest.db")).size();
    // The plain Manifest.db is whole 4096-byte pages, plus one 16-byte block when padding is asked
    // for. For example, 10 pages give 40960 bytes, and with padding 40976, whose remainder is 16.
    QCOMPARE(plainSize % 4096, padding ? 16 : 0);
    if (escName) {
        const QString plist = QDir(bk.folder).filePath("Manifest.plist");
        QByteArray bytes = testutil::readFile(plist);
        QVERIFY(bytes.startsWith("<?xml") && bytes.contains("<string>Bob's iPhone</string>"));
        bytes.replace("<string>Bob's iPhone</string>", "<string>Bob\x1b[1m iPhone</string>");
        QVERIFY(testutil::writeFile(plist, bytes));
    }
    auto m = bk.open();
    QVERIFY(m->info.IsEncrypted);
    if (escName) QCOMPARE(m->info.DeviceName, QString("Bob\x1b[1m iPhone"));
    const QString cache = newDir("cache");
    BoxLog boxes;
    QCOMPARE(runLoad(m.get(), cache).result, 1);
    QCOMPARE(boxes.texts, QStringList());
    const QString db = cache + "/net.whatsapp.WhatsApp/Documents/ChatStorage.sqlite";
    // The number of messages the generator says it wrote, which must equal the row count of
    // ZWAMESSAGE in the decrypted copy.
    const int messages =
        bk.desc["whatsapp"].toObject()["store"].toObject()["counts"].toObject()["messages"].toInt();
    QCOMPARE(rawsql::query(db, "select count(*) from ZWAMESSAGE"), QString::number(messages));
    // The decrypted database is byte for byte the generator's plaintext.
    QCOMPARE(sha1Of(db), bk.record(kGroup, "ChatStorage.sqlite").value("content_sha1").toString());
}

void TestWaLoader::manifestInWalModeLeavesBackupAlone_data() {
    QTest::addColumn<bool>("readOnly");
    QTest::newRow("writable folder") << false;
    QTest::newRow("read-only folder") << true;
}

// Reading a backup never writes into it: a Manifest.db in WAL mode gets no "-wal" or "-shm"
// beside it, the folder keeps its times, and a folder the user cannot write reads all the same.
void TestWaLoader::manifestInWalModeLeavesBackupAlone() {
    QFETCH(bool, readOnly);
    const GeneratedBackup bk =
        generate(QJsonObject{{"list", "db"}, {"manifest_wal", true}, {"whatsapp", whatsapp(false)}});
    // Bytes 18 and 19 of an SQLite header are its write and read versions, which the SQLite file
    // format sets to 2 for WAL. This confirms the manifest really is in WAL mode before the test
    // relies on it.
    QCOMPARE(testutil::readFile(QDir(bk.folder).filePath("Manifest.db")).mid(18, 2), QByteArray("\x02\x02"));
    const QByteArray before = testutil::treeState(bk.folder);
    QStringList folders{bk.folder};
    // Collects every folder of the backup so that owner write permission can be taken from all of
    // them, and later given back.
    QDirIterator it(bk.folder, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) folders << it.next();
    const auto setWritable = [&folders](bool on) {
        for (const QString& f : folders)
            QFile::setPermissions(
                f, QFile::ReadOwner | QFile::ExeOwner | (on ? QFile::WriteOwner : QFile::Permission(0)));
    };
    if (readOnly) setWritable(false);
    auto m = bk.open();
    const QString cache = newDir("cache");
    BoxLog boxes;
    const LoadResult r = runLoad(m.get(), cache);
    // Write permission is given back before any check, because a failing QCOMPARE returns at once,
    // and m_tmp could then not delete the read-only tree.
    if (readOnly) setWritable(true);
    QCOMPARE(boxes.texts, QStringList());
    QCOMPARE(r.result, 1);
    QVERIFY(QFileInfo(cache + "/net.whatsapp.WhatsApp/Documents/ChatStorage.sqlite").size() > 0);
    // treeState of the backup is unchanged, so no "-wal" or "-shm" file was left and no folder
    // time moved.
    QCOMPARE(testutil::treeState(bk.folder), before);
}

// A name too long for the file system once encoded (28 Chinese characters: each byte becomes
// "%XX") skips that one file with a log line; the rest of the load goes on.
void TestWaLoader::nameTooLongIsSkipped() {
    // "漢" is 3 bytes in UTF-8, and each byte becomes "%XX". That gives 28 × 3 × 3 = 252
    // characters, plus ".jpg" makes 256, one past the usual 255-byte name limit.
    const QString longName = QString::fromUtf8("漢").repeated(28) + ".jpg";
    const GeneratedBackup bk = generate(
        QJsonObject{{"whatsapp", whatsapp(false)},
                    {"files", QJsonArray{dir(kGroup, "Message"), dir(kGroup, "Message/Media"),
                                         rec(kGroup, "Message/Media/" + longName, {{"content", "long"}}),
                                         rec(kGroup, "Message/Media/short.jpg", {{"content", "short"}})}}});
    auto m = bk.open();
    const QString cache = newDir("cache");
    BoxLog boxes;
    // QtTest fails the test if this warning is never emitted, so the skip must really be logged.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("skipped .*: the name is too long"));
    QCOMPARE(runLoad(m.get(), cache).result, 1);
    QCOMPARE(boxes.texts, QStringList());
    const QString media = cache + "/net.whatsapp.WhatsApp/Library/Media/";
    QCOMPARE(testutil::readFile(media + "short.jpg"), QByteArray("short"));
    // No encoded name at all is left in Media, not even a shortened or partial one.
    QCOMPARE(QDir(media).entryList(QStringList{"*%*"}, QDir::Files), QStringList());
    QVERIFY(QFileInfo(cache + "/net.whatsapp.WhatsApp/Documents/ChatStorage.sqlite").size() > 0);
}

// Folders thousands deep are walked without recursion: the worker copes with a 512 KiB stack
// (the default of a worker thread on macOS), and what the file system cannot hold is skipped.
void TestWaLoader::deepFoldersUnderASmallStack() {
    // A folder chain 3000 deep makes paths longer than the file system allows, so the deepest
    // levels are skipped with the same warning.
    const GeneratedBackup bk =
        generate(QJsonObject{{"list", "db"}, {"deep_folders", QJsonObject{{"depth", 3000}}}});
    auto m = bk.open();
    const QString cache = newDir("cache");
    BoxLog boxes;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("skipped .*: the name is too long"));
    // 512 × 1024 = 524288 bytes of stack for the worker thread.
    QCOMPARE(runLoad(m.get(), cache, 512 * 1024).result, 1);
    QCOMPARE(boxes.texts, QStringList());
    QCOMPARE(testutil::readFile(cache + "/net.whatsapp.WhatsApp/Library/Deep/top.txt"), QByteArray("top"));
    QVERIFY(QFileInfo(cache + "/net.whatsapp.WhatsApp/Library/Deep/d/d/d").isDir());
    // The cascade delete must also remove a tree this deep.
    g_delDirCascade(cache);
    QVERIFY(!QFileInfo::exists(cache));
}

void TestWaLoader::storedLinkNotFollowed_data() {
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain backup") << false;
    QTest::newRow("encrypted backup") << true;
}

// A link planted in the backup folder as a stored file is not followed: what it names never
// lands in the cache.
void TestWaLoader::storedLinkNotFollowed() {
    QFETCH(bool, encrypted);
    const QString secret = newDir("secret");
    // 32 bytes that must never turn up in the cache; the planted record's stored file is a link to
    // them.
    QVERIFY(testutil::writeFile(secret, QByteArray(32, 's')));
    QJsonObject plan{{"whatsapp", whatsapp(false)},
                     {"files", QJsonArray{rec(kApp, "Library/planted.txt", {{"stored_link", secret}}),
                                          rec(kApp, "Library/real.txt", {{"content", "real"}})}}};
    if (encrypted) plan.insert("encryption", QJsonObject{{"password", "pw"}});
    const GeneratedBackup bk = generate(plan);
    auto m = bk.open();
    const QString cache = newDir("cache");
    BoxLog boxes;
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("skipped .*planted.txt: its stored file is no regular file"));
    QCOMPARE(runLoad(m.get(), cache).result, 1);
    QCOMPARE(boxes.texts, QStringList());
    QVERIFY(!QFileInfo::exists(cache + "/net.whatsapp.WhatsApp/Library/planted.txt"));
    QCOMPARE(testutil::readFile(cache + "/net.whatsapp.WhatsApp/Library/real.txt"), QByteArray("real"));
    // Nor does a direct copy of the record follow it.
    const MBDBParser::_MBDBItem* planted = nullptr;
    for (const MBDBParser::_MBDBItem& item : m->records.items)
        if (item.relativePath.toString() == "Library/planted.txt") planted = &item;
    QVERIFY(planted);
    // A direct copy of the record throws std::runtime_error and leaves no file at the target.
    QVERIFY_EXCEPTION_THROWN(m->copyItemThrow(*planted, cache + "/direct", nullptr, nullptr),
                             std::runtime_error);
    QVERIFY(!QFileInfo::exists(cache + "/direct"));
}

// An encrypted backup keeps no stored file, or an empty one, for an empty file: both give an
// empty file.
void TestWaLoader::emptyFilesOfEncryptedBackup() {
    const GeneratedBackup bk = generate(QJsonObject{
        {"whatsapp", whatsapp(false)},
        {"encryption", QJsonObject{{"password", "pw"}}},
        {"files", QJsonArray{rec(kApp, "Library/none.txt", {{"stored", false}, {"mtime", 1500000000}}),
                             rec(kApp, "Library/zero.txt", {{"stored_hex", ""}}),
                             rec(kApp, "Library/full.txt", {{"content", "full"}})}}});
    auto m = bk.open();
    const QString cache = newDir("cache");
    BoxLog boxes;
    QCOMPARE(runLoad(m.get(), cache).result, 1);
    QCOMPARE(boxes.texts, QStringList());
    const QString lib = cache + "/net.whatsapp.WhatsApp/Library/";
    for (const char* name : {"none.txt", "zero.txt"}) {
        QVERIFY2(QFileInfo(lib + name).isFile(), name);
        QCOMPARE(QFileInfo(lib + name).size(), qint64(0));
    }
    QCOMPARE(QFileInfo(lib + "none.txt").lastModified().toSecsSinceEpoch(), qint64(1500000000));
    QCOMPARE(testutil::readFile(lib + "full.txt"), QByteArray("full"));
}

void TestWaLoader::unsafeCacheRoot_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("link") << "link";
    QTest::newRow("another user's folder") << "foreign";
}

// The cache root is either a link or a folder owned by another user. Either way the load ends with
// result 0 and one box, and writes nothing into the watched folder.
void TestWaLoader::unsafeCacheRoot() {
    QFETCH(QString, kind);
    const GeneratedBackup bk = generate(QJsonObject{{"whatsapp", whatsapp(false)}});
    auto m = bk.open();
    const QString base = newDir("case");
    const QString cache = base + "/cache";
    QString watched;
    if (kind == "link") {
        QVERIFY(QDir().mkpath(base + "/elsewhere"));
        QVERIFY(QFile::link(base + "/elsewhere", cache));
        watched = base + "/elsewhere";
    } else {
        // Only the superuser can change a folder's owner, so this row is skipped for everyone
        // else.
        if (geteuid() != 0) QSKIP("only the superuser can give a folder to another user");
        QVERIFY(QDir().mkpath(cache));
        QCOMPARE(chown(QFile::encodeName(cache).constData(), 65534, 65534), 0);
        watched = cache;
    }
    BoxLog boxes;
    const LoadResult r = runLoad(m.get(), cache);
    QCOMPARE(r.result, 0);
    QCOMPARE(boxes.texts.size(), 1);
    QVERIFY2(boxes.texts.at(0).contains("is a link or belongs to another user"),
             qPrintable(boxes.texts.at(0)));
    // Nothing was written through the link or into the other user's folder.
    QVERIFY(QDir(watched).isEmpty());
}

void TestWaLoader::cutCopyIsNotKept_data() {
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<bool>("marked");
    QTest::addColumn<QByteArray>("expected");
    // With the mark, the media file the killed copy left is not trusted and is copied whole again.
    // Without it, the existing non-empty file "the whole" is kept.
    QTest::newRow("plain, copy killed part-way") << false << true << QByteArray("the whole media file");
    QTest::newRow("encrypted, copy killed part-way") << true << true << QByteArray("the whole media file");
    QTest::newRow("plain, an ended copy's file") << false << false << QByteArray("the whole");
    QTest::newRow("encrypted, an ended copy's file") << true << false << QByteArray("the whole");
}

// Files of the cache are written under their own names; a copy that never ended (the program
// killed) leaves its mark, and the next copy keeps none of the files that copy left, though a
// media file already there is otherwise kept. An ended copy leaves no mark.
void TestWaLoader::cutCopyIsNotKept() {
    QFETCH(bool, encrypted);
    QFETCH(bool, marked);
    QFETCH(QByteArray, expected);
    QJsonObject plan{
        {"whatsapp", whatsapp(false)},
        {"files", QJsonArray{rec(kGroup, "Message/Media/cut.jpg", {{"content", "the whole media file"}})}}};
    if (encrypted) plan.insert("encryption", QJsonObject{{"password", "pw"}});
    const GeneratedBackup bk = generate(plan);
    auto m = bk.open();
    const QString cache = newDir("cache");
    // The mark's name comes from the thread itself, so the test follows whatever name the thread
    // uses.
    const QString mark = cache + "/" + IOSLoadWAFromiTunesThread::incompleteMarkName();
    const QString media = cache + "/net.whatsapp.WhatsApp/Library/Media/cut.jpg";
    const QString stray = cache + "/net.whatsapp.WhatsApp/Library/stray.dat";
    QVERIFY(testutil::writeFile(media, "the whole"));
    QVERIFY(testutil::writeFile(stray, "left by the killed copy"));
    if (marked) QVERIFY(testutil::writeFile(mark, ""));

    BoxLog boxes;
    QCOMPARE(runLoad(m.get(), cache).result, 1);
    QCOMPARE(boxes.texts, QStringList());
    QCOMPARE(testutil::readFile(media), expected);
    // The stray file goes only when the mark says the earlier copy was cut. Without the mark it
    // stays.
    QCOMPARE(QFileInfo::exists(stray), !marked);
    // A finished load leaves no mark behind.
    QVERIFY(!QFileInfo::exists(mark));
    QVERIFY(QFileInfo(cache + "/net.whatsapp.WhatsApp/Documents/ChatStorage.sqlite").size() > 0);
    // Hidden entries are listed too, so no mark or other leftover may remain beside the container.
    QCOMPARE(QDir(cache).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"net.whatsapp.WhatsApp"});
}

void TestWaLoader::storedFileNotRegular_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("a FIFO, plain backup") << "fifo" << false;
    QTest::newRow("a FIFO, encrypted backup") << "fifo" << true;
    QTest::newRow("a folder, plain backup") << "folder" << false;
    // The two-character folder of stored files itself becomes a link, with a regular stored file
    // inside it.
    QTest::newRow("a link to the folder of stored files") << "linked folder" << false;
}

// What stands where a stored file belongs and is no regular file (a FIFO, which an open would
// wait on, a folder), or lies in a folder that is a link, is skipped with a log line; the rest
// of the copy goes on.
void TestWaLoader::storedFileNotRegular() {
    QFETCH(QString, kind);
    QFETCH(bool, encrypted);
    QJsonObject plan{{"list", "db"},
                     {"whatsapp", whatsapp(false)},
                     {"files", QJsonArray{rec(kApp, "Library/odd.dat", {{"content", "odd"}, {"pclass", 3}}),
                                          rec(kApp, "Library/real.txt", {{"content", "real"}})}}};
    if (encrypted) plan.insert("encryption", QJsonObject{{"password", "pw"}});
    const GeneratedBackup bk = generate(plan);
    const QString id = MBDBParser::getFileHashName(kApp, "Library/odd.dat");
    // Stored files lie in a subfolder named by the first two characters of the record's hash name.
    const QString stored = bk.folder + "/" + id.left(2) + "/" + id;
    // The real stored file is removed first, so that the FIFO, folder or link can take its place.
    QVERIFY(QFile::remove(stored));
    if (kind == "fifo") {
        // 0600 gives the FIFO read and write for the owner only.
        QCOMPARE(::mkfifo(QFile::encodeName(stored).constData(), 0600), 0);
    } else if (kind == "folder") {
        QVERIFY(QDir().mkpath(stored));
    } else {
        // The folder moves elsewhere and a link takes its place, holding the stored file again.
        const QString elsewhere = newDir("elsewhere");
        // The move takes every stored file in that folder along, but only odd.dat's is written
        // back.
        QVERIFY(QDir().rename(bk.folder + "/" + id.left(2), elsewhere));
        QVERIFY(testutil::writeFile(elsewhere + "/" + id, "odd"));
        QVERIFY(QFile::link(elsewhere, bk.folder + "/" + id.left(2)));
    }
    auto m = bk.open();
    const QString cache = newDir("cache");
    BoxLog boxes;
    // The expected warning must appear, which proves the skip is logged and not silent.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("skipped .*odd.dat: its stored file is no regular file"));
    QCOMPARE(runLoad(m.get(), cache).result, 1);
    QCOMPARE(boxes.texts, QStringList());
    QVERIFY(!QFileInfo::exists(cache + "/net.whatsapp.WhatsApp/Library/odd.dat"));
    // Other records' stored files may share the moved folder and are not put back, so real.txt is
    // checked only in the other rows.
    if (kind != "linked folder")
        QCOMPARE(testutil::readFile(cache + "/net.whatsapp.WhatsApp/Library/real.txt"), QByteArray("real"));
}

TLX_TEST_MAIN(TestWaLoader)
#include "tst_waloader.moc"
