// The local side of a device backup: where a phone's path may lead, the default file
// operations, the record database "dname.sqlite" and the partial-backup hook's choices.
#include <QTemporaryDir>
#include <QtTest>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "device/Backup2ToolHook.h"
#include "device/FakeBackup2ToolHook.h"
#include "device/FakeDNameDb.h"
#include "rawsql.h"
#include "testutil.h"

namespace {

// Qt Test cases for the local side of a device backup, each run against a fresh temporary folder
// whose "served" root holds the phone's folder, with a secret file outside it. Path rows check
// that devicePathResolve keeps every accepted path inside that root. The default-hook tests call
// Backup2ToolHook's move, remove, mkdir, copy, listing and open-for-write directly, expecting 0 on
// success or a refusal code with an error text. Record tests read what FakeDNameDb has committed
// through a second connection. The partial-backup tests call beginThrow on a FakeBackup2ToolHook,
// then fill its app lists by hand before asking which files are kept and what listings show.
const QString kUdid = QStringLiteral("00008020-001A2B3C4D5E6F70");
// kWaData and kWaGroup are the data and group container uuids given to the wanted bundle in the
// partial tests. kOther belongs to another app there, and in linksIntoAnotherPhone it names the
// folder of a second phone beside this one.
const QString kWaData = QStringLiteral("3F1C2A9E-5B7D-4E21-9C3A-0D8F6B2E1A47");
const QString kWaGroup = QStringLiteral("8A4E6C12-7F3B-4D95-B1E0-2C9D5A7F3E68");
const QString kOther = QStringLiteral("11111111-2222-3333-4444-555555555555");

// Rows of "dname.sqlite" as a second connection sees them.
int committedRows(const QString& path) {
    // A separate connection sees only committed rows, so rows still pending in an open FakeDNameDb
    // count as absent; -1 means the query returned no row at all.
    const QList<QStringList> count = rawsql::rows(path, "select count(*) from dname");
    return count.isEmpty() ? -1 : count[0][0].toInt();
}

QString fileId(int i, const QString& prefix = QStringLiteral("00")) {
    // Pads i in hexadecimal to 38 digits after the prefix, so a two-character prefix gives a
    // 40-character name; fileId(1, "ab") is "ab", 37 zeros, then "1".
    return prefix + QString("%1").arg(i, 38, 16, QLatin1Char('0'));
}

}  // namespace

// The _data slots feed rows to the slot of the same name without the suffix; init runs before each
// test function and each of its rows.
class TestBackupHook : public QObject {
    Q_OBJECT

private:
    // Replaced by init for every test; the last one is freed in cleanupTestCase, and deleting it
    // removes its folder tree.
    QTemporaryDir* m_tmp = nullptr;
    // The served root, m_tmp's path plus "/served", so the sibling "outside" folder lies one ".."
    // above it.
    QString m_root;
    QString root(const QString& rel) const { return m_root + "/" + rel; }

private slots:
    // Freeing the previous temporary folder first gives each row an empty tree, so links and files
    // from one row never reach the next.
    void init() {
        delete m_tmp;
        m_tmp = new QTemporaryDir;
        m_root = m_tmp->path() + "/served";
        QVERIFY(QDir().mkpath(m_root + "/" + kUdid));
        // This file lies outside the served root and must stay unchanged; the escape rows and the
        // refused open check against it.
        QVERIFY(testutil::writeFile(m_tmp->path() + "/outside/secret.txt", "secret"));
    }
    void cleanupTestCase() { delete m_tmp; }

    void devicePaths_data();
    void devicePaths();
    void defaultMoves();
    void defaultRemovalsAndFolders();
    void defaultCopies();
    void linksIntoAnotherPhone_data();
    void linksIntoAnotherPhone();
    void intoItselfBySecondPath_data();
    void intoItselfBySecondPath();
    void defaultListingAndOpen();
    void recordsCommitEvery10000();
    void recordsPrefixesAndListing();
    void recordsWhenClosed();
    void includedFiles_data();
    void includedFiles();
    void partialListings();
    void partialRemovalsCopiesFolders();
    void recordFileOfAnEarlierRun();
};

// ---- paths ------------------------------------------------------------------------------------

void TestBackupHook::devicePaths_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("follow");
    // A null QString result stands for refusal. Any ".." or "." component is refused, even one
    // that ends inside the root, and so is a NUL character.
    QTest::addColumn<QString>("expected");  // relative to the root, "" when refused
    QTest::newRow("plain") << kUdid + "/ab/file" << true << kUdid + "/ab/file";
    QTest::newRow("doubled slash") << kUdid + "//Manifest.db" << true << kUdid + "/Manifest.db";
    QTest::newRow("empty") << "" << true << "";
    QTest::newRow("absolute") << "/etc/passwd" << true << "";
    QTest::newRow("parent") << "../outside/secret.txt" << true << "";
    QTest::newRow("parent below") << "a/../../outside" << true << "";
    QTest::newRow("parent that stays inside") << kUdid + "/../" + kUdid << true << "";
    QTest::newRow("dot") << kUdid + "/./x" << true << "";
    QTest::newRow("nul") << kUdid + QString(QChar(0)) + "x" << true << "";
    QTest::newRow("below a link out") << kUdid + "/out/secret.txt" << true << "";
    QTest::newRow("new file below a link out") << kUdid + "/out/new/deeper.txt" << true << "";
    // With follow false the last component is not resolved, so the link itself is accepted; parent
    // components are still checked, as the "below a link out" rows show.
    QTest::newRow("the link out itself, not followed") << kUdid + "/out" << false << kUdid + "/out";
    QTest::newRow("the link out itself, followed") << kUdid + "/out" << true << "";
    QTest::newRow("a link inside, followed") << kUdid + "/in" << true << kUdid + "/in";
    QTest::newRow("below a link inside") << kUdid + "/in/x" << true << kUdid + "/in/x";
    QTest::newRow("dangling link, followed") << kUdid + "/dangling" << true << "";
    QTest::newRow("missing folders") << kUdid + "/x/y/z" << true << kUdid + "/x/y/z";
}

void TestBackupHook::devicePaths() {
    QFETCH(QString, path);
    QFETCH(bool, follow);
    QFETCH(QString, expected);
    // The links are remade for every row: "out" leads outside the root, "in" leads to a folder
    // inside it, and "dangling" leads to nothing.
    QVERIFY(QFile::link(m_tmp->path() + "/outside", root(kUdid + "/out")));
    QVERIFY(QDir().mkpath(root(kUdid + "/real")));
    QVERIFY(QFile::link(root(kUdid + "/real"), root(kUdid + "/in")));
    QVERIFY(QFile::link(m_tmp->path() + "/nothing-here", root(kUdid + "/dangling")));
    const DevicePath p = devicePathResolve(QDir(m_root), path, follow);
    // An accepted path comes back as an absolute path under m_root.
    QCOMPARE(p.path, expected.isEmpty() ? QString() : root(expected));
}

// ---- the default hook ---------------------------------------------------------------------------

void TestBackupHook::defaultMoves() {
    Backup2ToolHook hook;
    const QDir r(m_root);
    QString err;
    QVERIFY(testutil::writeFile(root("d/target.txt"), "old"));
    // A missing source is not an error: the result is 0 and the destination keeps its content.
    QCOMPARE(hook.moveFile(r, "missing", "d/target.txt", err), 0);
    QCOMPARE(testutil::readFile(root("d/target.txt")), QByteArray("old"));
    // Onto an existing file, a folder tree, and into a folder that does not exist yet.
    QVERIFY(testutil::writeFile(root("a.txt"), "new"));
    QCOMPARE(hook.moveFile(r, "a.txt", "d/target.txt", err), 0);
    QCOMPARE(testutil::readFile(root("d/target.txt")), QByteArray("new"));
    QVERIFY(testutil::writeFile(root("tree/sub/f"), "f"));
    QVERIFY(testutil::writeFile(root("b.txt"), "b"));
    // Moving a file onto a folder tree replaces the whole tree with the file, which is why "tree"
    // then reads as "b".
    QCOMPARE(hook.moveFile(r, "b.txt", "tree", err), 0);
    QCOMPARE(testutil::readFile(root("tree")), QByteArray("b"));
    // The destination's missing parent folders x and y are made first.
    QCOMPARE(hook.moveFile(r, "tree", "x/y/z", err), 0);
    QCOMPARE(testutil::readFile(root("x/y/z")), QByteArray("b"));
}

void TestBackupHook::defaultRemovalsAndFolders() {
    Backup2ToolHook hook;
    const QDir r(m_root);
    // Preset so the test can show that a successful removal never writes the error text.
    QString err = "untouched";
    // Removing a path that does not exist still returns 0.
    QCOMPARE(hook.removeFile(r, "nothing/here", err), 0);
    QVERIFY(testutil::writeFile(root("t/a/b.txt"), "b"));
    QVERIFY(testutil::writeFile(root("t/c.txt"), "c"));
    QCOMPARE(hook.removeFile(r, "t", err), 0);
    QVERIFY(!QFileInfo::exists(root("t")));
    QCOMPARE(err, QString("untouched"));
    // A hidden entry is not listed: it stays, and with it its folder.
    QVERIFY(testutil::writeFile(root("h/.hidden"), "h"));
    QVERIFY(testutil::writeFile(root("h/shown"), "s"));
    // rmdir_recursive removes only listed entries, so the hidden file survives, and because "h" is
    // not empty, the folder does too.
    rmdir_recursive(root("h"));
    QVERIFY(QFileInfo::exists(root("h/.hidden")));
    QVERIFY(!QFileInfo::exists(root("h/shown")));
    // New folders: made with their parents; a file or folder already there stays.
    QCOMPARE(hook.mkdir(r, "n/m", err), 0);
    QVERIFY(QFileInfo(root("n/m")).isDir());
    QVERIFY(testutil::writeFile(root("file"), "f"));
    // mkdir over an existing file returns 0 and leaves the file in place rather than turning it
    // into a folder.
    QCOMPARE(hook.mkdir(r, "file", err), 0);
    QVERIFY(QFileInfo(root("file")).isFile());
}

void TestBackupHook::defaultCopies() {
    Backup2ToolHook hook;
    const QDir r(m_root);
    QString err;
    QVERIFY(testutil::writeFile(root("src/a"), "a"));
    QVERIFY(testutil::writeFile(root("src/sub/b"), "b"));
    QVERIFY(testutil::writeFile(root("file"), "f"));
    QVERIFY(QDir().mkpath(root("folder")));
    // 14 is the copy refusal code; the err text says which kind of destination was in the way.
    QCOMPARE(hook.copyFile(r, "file", "folder", err), 14);
    QCOMPARE(err, QString("Destination is a folder."));
    QCOMPARE(hook.copyFile(r, "src", "file", err), 14);
    QCOMPARE(err, QString("Destination is a file."));
    // As with moves, a missing source returns 0 and creates nothing.
    QCOMPARE(hook.copyFile(r, "nothing", "x", err), 0);
    QVERIFY(!QFileInfo::exists(root("x")));
    // A folder is copied with all its subfolders, and the missing parent "dst" is made.
    QCOMPARE(hook.copyFile(r, "src", "dst/deeper", err), 0);
    QCOMPARE(testutil::readFile(root("dst/deeper/sub/b")), QByteArray("b"));
    QCOMPARE(hook.copyFile(r, "file", "new/place/file", err), 0);
    QCOMPARE(testutil::readFile(root("new/place/file")), QByteArray("f"));
    // A folder copy asks the cancel check between its entries and ends on it.
    int asked = 0;
    // The check answers false on its first call and true from the second on, so the copy stops
    // after at most one entry and returns 14.
    hook.setCancelCheck([&asked]() { return ++asked > 1; });
    QCOMPARE(hook.copyFile(r, "src", "cancelled", err), 14);
    QVERIFY(asked >= 2);
    // Of the two files, the second is never copied.
    QVERIFY(QDir(root("cancelled")).entryList(QDir::Files).size() +
                QDir(root("cancelled/sub")).entryList(QDir::Files).size() <=
            1);
}

// A link in a phone's folder that leads into the folder of another phone beside it: neither
// a copy, a move, a removal nor a new folder goes through it, either way: each is refused,
// and the other phone's folder stays as it was.
void TestBackupHook::linksIntoAnotherPhone_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("from");  // below the phone's folder
    QTest::addColumn<QString>("to");
    // Refusal codes differ by operation: 14 for a copy, 10 for a move, 9 for a removal and 5 for a
    // new folder.
    QTest::addColumn<int>("code");  // 0 where the link stays inside the phone's folder
    QTest::newRow("copy a file in") << "copy"
                                    << "Status.plist"
                                    << "other/Manifest.db" << 14;
    QTest::newRow("copy a folder in") << "copy"
                                      << "dir"
                                      << "other/sub/dir" << 14;
    QTest::newRow("copy out") << "copy"
                              << "other/Manifest.db"
                              << "stolen.db" << 14;
    QTest::newRow("move a file over theirs") << "move"
                                             << "Status.plist"
                                             << "other/Manifest.db" << 10;
    QTest::newRow("move over a folder of theirs") << "move"
                                                  << "dir"
                                                  << "other/sub" << 10;
    QTest::newRow("move out") << "move"
                              << "other/sub/x"
                              << "stolen" << 10;
    QTest::newRow("remove through it") << "remove"
                                       << "other/sub"
                                       << "" << 9;
    QTest::newRow("new folder through it") << "mkdir"
                                           << "other/newdir"
                                           << "" << 5;
    QTest::newRow("new folder through a link that stays inside") << "mkdir"
                                                                 << "in/newdir"
                                                                 << "" << 0;
    QTest::newRow("copy through a link that stays inside") << "copy"
                                                           << "Status.plist"
                                                           << "in/copy" << 0;
    QTest::newRow("move through a link that stays inside") << "move"
                                                           << "dir"
                                                           << "in/moved" << 0;
}

void TestBackupHook::linksIntoAnotherPhone() {
    QFETCH(QString, op);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(int, code);
    // own is this phone's folder and other is the neighbour's, both directly below the served
    // root.
    const QString own = root(kUdid), other = root(kOther);
    QVERIFY(testutil::writeFile(own + "/Status.plist", "mine"));
    QVERIFY(testutil::writeFile(own + "/dir/f", "f"));
    QVERIFY(testutil::writeFile(other + "/Manifest.db", "theirs"));
    QVERIFY(testutil::writeFile(other + "/sub/x", "x"));
    QVERIFY(QDir().mkpath(own + "/real"));
    // Relative links, as a phone's own folder would hold them.
    QVERIFY(QFile::link("../" + kOther, own + "/other"));
    QVERIFY(QFile::link("real", own + "/in"));
    // Snapshots taken after the links exist, so a refused call must leave both trees exactly as
    // they were, links included.
    const QStringList otherBefore = testutil::folderSnapshot(other, true);
    const QStringList ownBefore = testutil::folderSnapshot(own, true);

    Backup2ToolHook hook;
    const QDir r(m_root);
    QString err;
    int result = -1;
    if (op == "copy") result = hook.copyFile(r, kUdid + "/" + from, kUdid + "/" + to, err);
    if (op == "move") result = hook.moveFile(r, kUdid + "/" + from, kUdid + "/" + to, err);
    if (op == "remove") result = hook.removeFile(r, kUdid + "/" + from, err);
    if (op == "mkdir") result = hook.mkdir(r, kUdid + "/" + from, err);
    QCOMPARE(result, code);
    QCOMPARE(testutil::folderSnapshot(other, true), otherBefore);
    // A refusal writes the same text for every operation and changes nothing in the phone's own
    // folder either.
    if (code != 0) {
        QCOMPARE(err, QString("The path is not allowed."));
        QCOMPARE(testutil::folderSnapshot(own, true), ownBefore);
    }
    // The removal goes through the link and is refused; the link itself must stay as a link.
    if (op == "remove") QVERIFY(QFileInfo(own + "/other").isSymLink());
    if (op == "mkdir" && code == 0) QVERIFY(QFileInfo(own + "/real/newdir").isDir());
    // Allowed operations land in the link's target, "real".
    if (op == "copy" && code == 0) QCOMPARE(testutil::readFile(own + "/real/copy"), QByteArray("mine"));
    if (op == "move" && code == 0) {
        QCOMPARE(testutil::readFile(own + "/real/moved/f"), QByteArray("f"));
        QVERIFY(!QFileInfo::exists(own + "/dir"));
    }
}

namespace {

// A second path to a folder that no comparison of names can see: the folder mounted again
// elsewhere. Needs the right to mount; ok() is false without it.
class BindMount {
public:
    // The mount point is kept in its encoded form because the destructor passes it to umount2.
    BindMount(const QString& folder, const QString& at) : m_at(QFile::encodeName(at)) {
        // MS_BIND makes the folder appear at the second place as well; this needs the right to
        // mount, and without it the constructor sets m_ok false instead of throwing.
        m_ok = QDir().mkpath(at) && ::mount(QFile::encodeName(folder).constData(), m_at.constData(), nullptr,
                                            MS_BIND, nullptr) == 0;
        // The errno text is kept so the skipped row can say why the mount failed.
        if (!m_ok) m_error = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~BindMount() {
        // A lazy detach, done only when the mount succeeded, so the temporary tree can then be
        // deleted.
        if (m_ok) ::umount2(m_at.constData(), MNT_DETACH);
    }
    // Copying is deleted so each mount is undone exactly once.
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool ok() const { return m_ok; }
    QString error() const { return m_error; }

private:
    QByteArray m_at;
    bool m_ok = false;
    QString m_error;
};

}  // namespace

// A destination that is the source, or lies inside it, reached by a path other than the
// source's: refused by what the folders are, whatever their names say, and nothing changes.
void TestBackupHook::intoItselfBySecondPath_data() {
    QTest::addColumn<QString>("op");
    // "link" makes alias a relative symbolic link to folder; "mount" binds folder onto alias, so
    // no link shows in the path.
    QTest::addColumn<QString>("second");  // how the second path is made: "link" or "mount"
    QTest::addColumn<QString>("from");    // below the phone's folder; "alias" is the second path
    QTest::addColumn<QString>("to");
    QTest::addColumn<int>("code");
    // Codes match the earlier ones: 14 for a refused copy, 10 for a refused move.
    QTest::newRow("copy a folder into itself through a link") << "copy"
                                                              << "link"
                                                              << "folder"
                                                              << "alias/copy" << 14;
    QTest::newRow("copy a file onto itself through a link") << "copy"
                                                            << "link"
                                                            << "folder/a.txt"
                                                            << "alias/a.txt" << 14;
    QTest::newRow("move a folder onto itself through a link") << "move"
                                                              << "link"
                                                              << "folder/sub"
                                                              << "alias/sub" << 10;
    QTest::newRow("move a folder into itself through a link") << "move"
                                                              << "link"
                                                              << "folder"
                                                              << "alias/sub" << 10;
    // Here source and destination are the same spelling; the link is still made but neither path
    // uses it.
    QTest::newRow("move a file onto itself") << "move"
                                             << "link"
                                             << "folder/a.txt"
                                             << "folder/a.txt" << 10;
    QTest::newRow("copy a folder into itself, mounted again") << "copy"
                                                              << "mount"
                                                              << "folder"
                                                              << "alias/copy" << 14;
    QTest::newRow("move a folder onto itself, mounted again") << "move"
                                                              << "mount"
                                                              << "folder/sub"
                                                              << "alias/sub" << 10;
}

void TestBackupHook::intoItselfBySecondPath() {
    QFETCH(QString, op);
    QFETCH(QString, second);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(int, code);
    const QString own = root(kUdid);
    QVERIFY(testutil::writeFile(own + "/folder/a.txt", "a"));
    QVERIFY(testutil::writeFile(own + "/folder/sub/c.txt", "c"));
    std::unique_ptr<BindMount> mount;
    if (second == "link") {
        QVERIFY(QFile::link("folder", own + "/alias"));
    } else {
        mount = std::make_unique<BindMount>(own + "/folder", own + "/alias");
        // A row that cannot mount is skipped rather than failed.
        if (!mount->ok()) QSKIP(qPrintable("the folder cannot be mounted again here: " + mount->error()));
    }
    // Alias and folder are the same folder, so any write through either one would change this
    // snapshot.
    const QStringList before = testutil::folderSnapshot(own + "/folder", true);

    Backup2ToolHook hook;
    const QDir r(m_root);
    QString err;
    const int result = op == "copy" ? hook.copyFile(r, kUdid + "/" + from, kUdid + "/" + to, err)
                                    : hook.moveFile(r, kUdid + "/" + from, kUdid + "/" + to, err);
    QCOMPARE(result, code);
    QCOMPARE(err, QString("Destination is the source or lies inside it."));
    QCOMPARE(testutil::folderSnapshot(own + "/folder", true), before);
}

void TestBackupHook::defaultListingAndOpen() {
    Backup2ToolHook hook;
    const QDir r(m_root);
    QString err;
    QVERIFY(testutil::writeFile(root("l/.dot"), "x"));
    // Hidden entries are not listed, so a folder holding only ".dot" lists as empty, and so does a
    // missing folder.
    QVERIFY(hook.dirContents(r, "l").isEmpty());
    QVERIFY(hook.dirContents(r, "missing").isEmpty());
    QVERIFY(testutil::writeFile(root("l/f"), "12"));
    const QList<Backup2ToolHook::DirItem> items = hook.dirContents(r, "l");
    QCOMPARE(items.size(), 1);
    QCOMPARE(items[0].name, QString("f"));
    // Type 1 marks a file, and size is its byte count, two for "12".
    QCOMPARE(items[0].type, 1);
    QCOMPARE(items[0].size, 2);
    // Two missing folder levels are made; an existing file is emptied.
    QFile f;
    // The missing "p" and "q" folders are made, and the file is returned open.
    QCOMPARE(hook.recvFileOpenWrite(r, "p/q/file", f, err), 0);
    QVERIFY(f.isOpen());
    f.close();
    QVERIFY(QFileInfo(root("p/q/file")).isFile());
    QFile g;
    // Opening an existing file truncates it to zero bytes.
    QCOMPARE(hook.recvFileOpenWrite(r, "l/f", g, err), 0);
    g.close();
    QCOMPARE(QFileInfo(root("l/f")).size(), 0);
    QFile h;
    // A path that leaves the root gives a non-zero result, leaves the QFile closed and does not
    // touch the target.
    QVERIFY(hook.recvFileOpenWrite(r, "../outside/secret.txt", h, err) != 0);
    QVERIFY(!h.isOpen());
    QCOMPARE(testutil::readFile(m_tmp->path() + "/outside/secret.txt"), QByteArray("secret"));
}

// ---- dname.sqlite ---------------------------------------------------------------------------------

void TestBackupHook::recordsCommitEvery10000() {
    const QString path = root("dname.sqlite");
    FakeDNameDb db;
    QString err;
    QVERIFY(db.open(path, &err));
    const QDateTime now = QDateTime::currentDateTime();
    // The first 9999 inserts stay in one open transaction, so the second connection sees none of
    // them.
    for (int i = 1; i <= 9999; ++i) db.insert(fileId(i), "/d", true, now);
    QCOMPARE(committedRows(path), 0);
    // The 10000th insert commits all 10000 at once.
    db.insert(fileId(10000), "/d", true, now);
    QCOMPARE(committedRows(path), 10000);
    // The next insert opens a new transaction, so the committed count stays at 10000.
    db.insert(fileId(10001), "/d", false, now);
    QCOMPARE(committedRows(path), 10000);
}

void TestBackupHook::recordsPrefixesAndListing() {
    const QString path = root("dname.sqlite");
    {
        FakeDNameDb db;
        // A null error pointer is accepted.
        QVERIFY(db.open(path, nullptr));
        const QDateTime t1 = QDateTime::fromSecsSinceEpoch(1600000000);
        const QDateTime t2 = QDateTime::fromSecsSinceEpoch(1600000500);
        // 31 and 32 characters are the two sides of the prefix rule: prefixOf returns nothing for
        // n31 and "ab" for n32.
        const QString n31(31, QLatin1Char('a'));
        const QString n32 = "ab" + QString(30, QLatin1Char('c'));
        db.insert(n31, "/d31", true, t1);
        db.insert(n32, "/d32", false, t1);
        db.insert("ab" + QString(38, QLatin1Char('0')), "/d40", true, t2);
        db.insert("Manifest.db", "/m", true, t1);
        // update sets the size and time of an existing name; a name never inserted gets no row, as
        // the final count of 3 shows.
        db.update("Manifest.db", t2, 777);
        db.update("never-inserted", t2, 5);
        // Inserted twice: one record, with size 0 again.
        db.insert(n31, "/again", false, t2);
        QCOMPARE(db.getDName(n31), QString("/again"));
        QCOMPARE(db.getDName("unknown"), QString());
        QCOMPARE(FakeDNameDb::prefixOf(n31), QString());
        QCOMPARE(FakeDNameDb::prefixOf(n32), QString("ab"));

        // An empty prefix lists the unprefixed names as files and each prefix once as a folder of
        // type 2 with size 0, dated by its newest record (t2 from the 40-character name).
        const QList<Backup2ToolHook::DirItem> top = db.items(QString());
        QCOMPARE(top.size(), 3);
        QCOMPARE(top[0].name, QString("ab"));
        QCOMPARE(top[0].type, 2);
        QCOMPARE(top[0].size, 0);
        QCOMPARE(top[0].lastModified, t2);
        QSet<QString> names;
        for (int i = 1; i < top.size(); ++i) {
            names << top[i].name;
            QCOMPARE(top[i].type, 1);
            if (top[i].name == "Manifest.db") QCOMPARE(top[i].size, 777);
            if (top[i].name == n31) QCOMPARE(top[i].size, 0);
        }
        QCOMPARE(names, QSet<QString>({n31, "Manifest.db"}));
        // "ab" holds n32 and the 40-character name.
        QCOMPARE(db.items("ab").size(), 2);
        QVERIFY(db.items("zz").isEmpty());
        db.remove(n32);
        // Removal takes n32's row out of the prefix listing.
        QCOMPARE(db.items("ab").size(), 1);
    }
    // The destructor committed.
    QCOMPARE(committedRows(path), 3);
}

void TestBackupHook::recordsWhenClosed() {
    FakeDNameDb db;
    // Without open, inserts are ignored, and reads return empty results instead of failing.
    db.insert("x", "d", true, QDateTime::currentDateTime());
    QVERIFY(db.items(QString()).isEmpty());
    QCOMPARE(db.getDName("x"), QString());
    QString err;
    // open does not create missing folders; it fails and fills err.
    QVERIFY(!db.open(m_tmp->path() + "/no/such/folder/dname.sqlite", &err));
    QVERIFY(!err.isEmpty());
}

// ---- the partial-backup hook ----------------------------------------------------------------------

void TestBackupHook::includedFiles_data() {
    QTest::addColumn<bool>("nonAppData");
    QTest::addColumn<QString>("fname");
    QTest::addColumn<QString>("dname");
    QTest::addColumn<bool>("included");
    const QString wa =
        "/private/var/mobile/Containers/Data/Application/" + kWaData + "/Documents/ChatStorage.sqlite";
    // A dname in the wanted bundle's group container, which also counts as the bundle's.
    const QString grp = "/private/var/mobile/Containers/Shared/AppGroup/" + kWaGroup + "/Message/Media/x.jpg";
    const QString other = "/private/var/mobile/Containers/Data/Application/" + kOther + "/Documents/a";
    // A 40-character file id with prefix "00", placed under "ab"; only the dname decides these
    // rows.
    const QString f = kUdid + "/ab/" + fileId(0xab);
    // Manifest.db and Status.plist are kept whatever their dname and letter case.
    QTest::newRow("Manifest.db") << false << kUdid + "/Manifest.db"
                                 << "" << true;
    QTest::newRow("status in capitals") << false << kUdid + "/STATUS.PLIST"
                                        << "" << true;
    // This file id is kept even though its dname "/x" names no app.
    QTest::newRow("kept file id") << false << kUdid + "/80/80fa782261261e54bb73c0253e5b6beefb6a2f39"
                                  << "/x" << true;
    QTest::newRow("wanted app") << false << f << wa << true;
    // Container uuids match in either letter case.
    QTest::newRow("wanted app, lower-case uuid") << false << f << wa.toLower() << true;
    QTest::newRow("wanted group container") << false << f << grp << true;
    QTest::newRow("other app") << false << f << other << false;
    // Another app's files stay out even when non-app data is wanted.
    QTest::newRow("other app with non-app data") << true << f << other << false;
    QTest::newRow("no uuid") << false << f << "/private/var/mobile/Library/SMS/sms.db" << false;
    // A dname without a uuid counts as non-app data and is kept only when that is wanted.
    QTest::newRow("no uuid with non-app data")
        << true << f << "/private/var/mobile/Library/SMS/sms.db" << true;
    // A uuid that belongs to no known app also counts as non-app data.
    QTest::newRow("uuid of no app with non-app data")
        << true << f << "/var/x/" + kOther.left(8) + "-aaaa-bbbb-cccc-dddddddddddd" << true;
    // Only the first uuid in the dname is compared, so the wanted uuid after kOther does not help.
    QTest::newRow("first uuid counts") << false << f << "/" + kOther + "/" + kWaData << false;
    // The temporary name is judged by its dname: the backup's own Status.plist description is
    // kept, an app file is not.
    QTest::newRow("description under a temporary name") << false << kUdid + "/Status.plist.tmp"
                                                        << "/var/mobile/Library/Backup/Status.plist" << true;
    QTest::newRow("temporary name of an app file") << false << kUdid + "/Status.plist.tmp" << other << false;
}

void TestBackupHook::includedFiles() {
    QFETCH(bool, nonAppData);
    QFETCH(QString, fname);
    QFETCH(QString, dname);
    QFETCH(bool, included);
    FakeBackup2ToolHook hook;
    // With no phone to ask, beginThrow leaves the app lists empty, so the fields below set them
    // directly.
    hook.beginThrow(QDir(m_root), kUdid);  // no phone: no app list
    QVERIFY(hook.appContainers.isEmpty());
    hook.includeNonAppData = nonAppData;
    hook.wantedBundles << "net.whatsapp.WhatsApp";
    hook.appContainers.insert("net.whatsapp.WhatsApp", {kWaData, kWaGroup});
    hook.appContainers.insert("com.example.other", {kOther});
    hook.allAppUuids = {kWaData, kWaGroup, kOther};
    QCOMPARE(hook.isFileIncluded(QDir(m_root), fname, dname), included);
}

void TestBackupHook::partialListings() {
    const QDir r(m_root);
    FakeBackup2ToolHook hook;
    hook.beginThrow(r, kUdid);
    hook.wantedBundles << "net.whatsapp.WhatsApp";
    hook.appContainers.insert("net.whatsapp.WhatsApp", {kWaData});
    hook.allAppUuids = {kWaData, kOther};
    const QString wa = "/private/var/mobile/Containers/Data/Application/" + kWaData + "/a";
    const QString other = "/private/var/mobile/Containers/Data/Application/" + kOther + "/b";
    const QString kept = fileId(1, "ab"), dropped = fileId(2, "ab"), gone = fileId(3, "ab");
    // Each file is received in the usual order: begin with its dname, open, write five bytes, then
    // end with size 5.
    for (const auto& p : {qMakePair(kept, wa), qMakePair(dropped, other), qMakePair(gone, wa)}) {
        const QString fname = kUdid + "/ab/" + p.first.right(40);
        hook.recvFileBegin(r, kUdid, fname, p.second);
        QFile f;
        QString err;
        QCOMPARE(hook.recvFileOpenWrite(r, fname, f, err), 0);
        if (f.isOpen()) f.write("12345");
        f.close();
        hook.recvFileEnd(r, fname, 5);
    }
    hook.recvFileBegin(r, kUdid, kUdid + "/Manifest.db", "/var/mobile/Library/Backup/Manifest.db");
    hook.recvFileEnd(r, kUdid + "/Manifest.db", 99);
    // The other app's file is dropped, so nothing of it reaches the disk.
    QVERIFY(!QFileInfo::exists(root(kUdid + "/ab/" + dropped)));
    QVERIFY(QFile::remove(root(kUdid + "/ab/" + gone)));
    QVERIFY(testutil::writeFile(root(kUdid + "/ab/" + kept), "longer content"));

    // The backup folder: from the records alone (nothing on disk is looked at).
    QVERIFY(QFile::remove(root(kUdid + "/ab/" + kept)));
    QList<Backup2ToolHook::DirItem> top = hook.dirContents(r, kUdid);
    QCOMPARE(top.size(), 2);
    QCOMPARE(top[0].name, QString("ab"));
    QCOMPARE(top[0].type, 2);
    QCOMPARE(top[1].name, QString("Manifest.db"));
    // Manifest.db's size, 99, is what recvFileEnd reported; no such file was written.
    QCOMPARE(top[1].size, 99);
    QVERIFY(testutil::writeFile(root(kUdid + "/ab/" + kept), "longer content"));

    // A prefix folder: dropped files as recorded, stored ones from the disk, gone ones left out.
    QHash<QString, Backup2ToolHook::DirItem> byName;
    // The prefix listing merges both sources: dropped files as recorded, stored files from the
    // disk.
    for (const auto& i : hook.dirContents(r, kUdid + "/ab")) byName.insert(i.name, i);
    QCOMPARE(byName.size(), 2);
    QCOMPARE(byName.value(dropped).size, 5);
    // 14 bytes, the length of "longer content", comes from the disk rather than the recorded 5.
    QCOMPARE(byName.value(kept).size, 14);
    // The removed file is neither on disk nor dropped, so it is not listed.
    QVERIFY(!byName.contains(gone));

    // Snapshot, in any letter case, from the disk.
    QVERIFY(testutil::writeFile(root(kUdid + "/Snapshot/x"), "x"));
    // Snapshot is read from the disk, where only "Snapshot" exists, so the upper-case path lists
    // nothing.
    QVERIFY(hook.dirContents(r, kUdid + "/SNAPSHOT").isEmpty());
    const QList<Backup2ToolHook::DirItem> snap = hook.dirContents(r, kUdid + "/Snapshot");
    QCOMPARE(snap.size(), 1);
    QCOMPARE(snap[0].name, QString("x"));
}

void TestBackupHook::partialRemovalsCopiesFolders() {
    const QDir r(m_root);
    FakeBackup2ToolHook hook;
    hook.beginThrow(r, kUdid);
    const QString name = fileId(1, "cd");
    hook.recvFileBegin(r, kUdid, kUdid + "/cd/" + name, "/x");
    // A file under Snapshot is recorded in the same "cd" prefix as one under the top folder, hence
    // two items.
    hook.recvFileBegin(r, kUdid, kUdid + "/Snapshot/" + fileId(2, "cd"), "/x");
    QCOMPARE(hook.dnameDb.items("cd").size(), 2);
    QString err;
    // Removing the Snapshot file and the prefix folder itself leave both records in place.
    QCOMPARE(hook.removeFile(r, kUdid + "/Snapshot/" + fileId(2, "cd"), err), 0);
    QCOMPARE(hook.removeFile(r, kUdid + "/cd", err), 0);
    QCOMPARE(hook.dnameDb.items("cd").size(), 2);
    // Removing a file under its prefix folder drops its record.
    QCOMPARE(hook.removeFile(r, kUdid + "/cd/" + name, err), 0);
    QCOMPARE(hook.dnameDb.items("cd").size(), 1);
    // New folders and copies change nothing on disk.
    QVERIFY(testutil::writeFile(root(kUdid + "/Status.plist"), "s"));
    // A hash of the whole served tree, so any change anywhere, not just below the phone's folder,
    // would show.
    const QByteArray before = testutil::treeHash(m_root);
    // Both calls return 0 but leave the disk as it was.
    QCOMPARE(hook.mkdir(r, kUdid + "/ef", err), 0);
    QCOMPARE(hook.copyFile(r, kUdid + "/Status.plist", kUdid + "/copy", err), 0);
    QCOMPARE(testutil::treeHash(m_root), before);
    QVERIFY(!QFileInfo::exists(root(kUdid + "/ef")));
}

void TestBackupHook::recordFileOfAnEarlierRun() {
    const QDir r(m_root);
    // The record file lives in the phone's own folder.
    const QString records = root(kUdid + "/dname.sqlite");
    {
        FakeBackup2ToolHook hook;
        hook.beginThrow(r, kUdid);
        hook.recvFileBegin(r, kUdid, kUdid + "/ab/" + fileId(1), "/x");
    }
    // Destroying the hook committed the single pending record.
    QCOMPARE(committedRows(records), 1);
    // Beside a Manifest.db the records answer again; without one they are deleted.
    QVERIFY(testutil::writeFile(root(kUdid + "/Manifest.db"), "m"));
    {
        FakeBackup2ToolHook hook;
        hook.beginThrow(r, kUdid);
        // With a Manifest.db beside it, the next run reopens the records; fileId(1) has prefix
        // "00".
        QCOMPARE(hook.dnameDb.items("00").size(), 1);
    }
    QVERIFY(QFile::remove(root(kUdid + "/Manifest.db")));
    {
        FakeBackup2ToolHook hook;
        hook.beginThrow(r, kUdid);
        // Without a Manifest.db the earlier records file is deleted, and the database is left
        // unopened.
        QVERIFY(!QFileInfo::exists(records));
        QVERIFY(!hook.dnameDb.handle());
    }
}

// Runs the tests with a non-GUI application object; the moc include below supplies the Q_OBJECT
// code for a class declared in this .cpp file.
QTEST_GUILESS_MAIN(TestBackupHook)
#include "tst_backuphook.moc"
