// The journal of a write into a backup folder at its edges: journals that cannot be read (cut
// short, of a later version, too large, no file at all), a waiting file that is not the one the
// journal names, copies of a stopped write (times kept at any precision, or not at all), backups
// on a medium that takes no change, syncs that fail, what is set aside and how the box names it,
// and who holds the folder.
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QAbstractButton>
#include <QLocale>
#include <QMessageBox>
#include <QTextEdit>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QThread>
#include <QTranslator>
#include <QtTest>

#include <sqlite3.h>

#include <memory>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/FileUtils.h"
#include "common/tipsutil.h"
#include "itunes/BackupManifest.h"
#include "itunes/BackupWriteJournal.h"
#include "itunes/BackupWriteLock.h"
#include "retime.h"
#include "syncfailure.h"
#include "testutil.h"
#include "writeholder.h"

namespace {

// Made before any thread starts: read-only bind mounts in a mount namespace of this process
// alone, which go with it whatever happens to the test.
bool g_ownMounts = false;

const char kId[] = "ab0123456789abcdef0123456789abcdef012345";
const QByteArray kOldStore = "the old store";
const QByteArray kNewStore = "the new store, longer";
const QByteArray kOldList = "the old list";
const QByteArray kNewList = "the new list!";

// A backup folder stopped between its journal and its first move: a list and a stored file, the
// new forms of both waiting beside them, and the journal of their moves.
struct Stopped {
    QString folder;
    QString store;
    QString list;
    QString waitingStore;
    QString waitingList;
    QString journal;
};

Stopped pathsIn(const QString& folder) {
    Stopped s;
    s.folder = folder;
    s.store = folder + "/ab/" + kId;
    s.list = folder + "/Manifest.db";
    s.waitingStore = s.store + ".tlx-Ab12Cd";
    s.waitingList = s.list + ".tlx-Xy34Zw";
    s.journal = folder + "/" + BackupWriteJournal::fileName();
    return s;
}

Stopped makeFolder(const QString& folder) {
    const Stopped s = pathsIn(folder);
    testutil::writeFile(s.store, kOldStore);
    testutil::writeFile(s.list, kOldList);
    testutil::writeFile(s.waitingStore, kNewStore);
    testutil::writeFile(s.waitingList, kNewList);
    // Times with a fraction of a second, as file systems keep them.
    const struct timespec times[2] = {{1600000000, 123456789}, {1600000000, 123456789}};
    for (const QString& path : {s.store, s.list})
        ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW);
    return s;
}

QByteArray sha256Hex(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// The journal as a write writes it, the new files' content given as their writer knew it.
Stopped stoppedWrite(const QString& folder) {
    Stopped s = makeFolder(folder);
    BackupWriteJournal::Move store{s.waitingStore, s.store};
    store.size = kNewStore.size();
    store.sha256 = sha256Hex(kNewStore);
    BackupWriteJournal::Move list{s.waitingList, s.list};
    BackupWriteJournal::writeThrow(QDir(folder), {store, list});
    return s;
}

QStringList keptEntries(const QString& folder) {
    return QDir(folder).entryList({"Tamberlinox-write.journal.kept-*"},
                                  QDir::AllEntries | QDir::System | QDir::Hidden, QDir::Name);
}

bool exists(const QString& path) {
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// What a write does first, holding the folder.
QString writersRecovery(const QString& folder) {
    const BackupWriteLock lock{QDir(folder), BackupWriteLock::Kind::Write};
    if (!lock.held()) return "not held";
    return BackupWriteJournal::recoverHeldBox(QDir(folder));
}

// The folder mounted onto itself read-only while the object lives.
class ReadOnlyMount {
public:
    explicit ReadOnlyMount(const QString& folder) : m_path(QFile::encodeName(folder)) {
        m_ok = ::mount(m_path.constData(), m_path.constData(), nullptr, MS_BIND, nullptr) == 0;
        if (m_ok)
            m_ok =
                ::mount(nullptr, m_path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
    ~ReadOnlyMount() { ::umount2(m_path.constData(), MNT_DETACH); }
    ReadOnlyMount(const ReadOnlyMount&) = delete;
    ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;
    bool ok() const { return m_ok; }

private:
    QByteArray m_path;
    bool m_ok = false;
};

}  // namespace

class TestWriteJournal : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QTranslator m_translator;
    int m_next = 0;
    QString newFolder() { return m_dir.path() + QString("/bk%1").arg(++m_next); }

private slots:
    void initTestCase();
    void damagedJournalIsSetAside_data();
    void damagedJournalIsSetAside();
    void waitingFileIsPinned_data();
    void waitingFileIsPinned();
    void copiedStopCompletes_data();
    void copiedStopCompletes();
    void stampHeldAtPrecision_data();
    void stampHeldAtPrecision();
    void failedSyncFailsWrite_data();
    void failedSyncFailsWrite();
    void readOnlyMedium_data();
    void readOnlyMedium();
    void holderIsNamed_data();
    void holderIsNamed();
    void cleanReadLeavesFolder_data();
    void cleanReadLeavesFolder();
    void writerKnowsContent_data();
    void writerKnowsContent();
    void laterTemporariesAreSwept_data();
    void laterTemporariesAreSwept();
    void removalRules_data();
    void removalRules();
    void setAsideBoxFitsTheScreen_data();
    void setAsideBoxFitsTheScreen();
};

void TestWriteJournal::initTestCase() {
    QVERIFY(m_dir.isValid());
    QVERIFY(m_translator.load(":/en.qm"));
    QApplication::installTranslator(&m_translator);
}

void TestWriteJournal::damagedJournalIsSetAside_data() {
    QTest::addColumn<QString>("damage");
    for (const char* d : {"cut short", "later version", "larger than a journal", "garbage", "empty", "FIFO",
                          "link", "folder"})
        QTest::newRow(d) << QString(d);
}

// A journal that cannot be read names what it names all the same: nothing is moved or removed,
// it is set aside with every temporary file, one box says so and names them with their sizes,
// and nothing hangs on a journal that is no file. Once the user deletes it, writes sweep again.
void TestWriteJournal::damagedJournalIsSetAside() {
    QFETCH(QString, damage);
    const Stopped s = stoppedWrite(newFolder());
    const QByteArray journal = testutil::readFile(s.journal);
    QVERIFY(journal.startsWith("tamberlinox backup write journal"));
    const QString outside = s.folder + "-outside";
    QVERIFY(QDir().mkpath(outside));
    if (damage == "cut short") {
        QVERIFY(testutil::writeFile(s.journal, journal.left(journal.size() / 2)));
    } else if (damage == "later version") {
        QByteArray later = journal;
        later.replace("journal 4\n", "journal 5\n");
        QVERIFY(later != journal);
        QVERIFY(testutil::writeFile(s.journal, later));
    } else if (damage == "larger than a journal") {
        QFile f(s.journal);
        QVERIFY(f.resize((64LL << 20) + 1));
    } else if (damage == "garbage") {
        QByteArray bytes;
        for (int i = 0; i < 4096; ++i) bytes += char(i * 7);
        QVERIFY(testutil::writeFile(s.journal, bytes));
    } else if (damage == "empty") {
        QVERIFY(testutil::writeFile(s.journal, QByteArray()));
    } else if (damage == "FIFO") {
        QVERIFY(QFile::remove(s.journal));
        QCOMPARE(::mkfifo(QFile::encodeName(s.journal).constData(), 0644), 0);
    } else if (damage == "link") {
        QVERIFY(QFile::rename(s.journal, outside + "/journal"));
        QVERIFY(QFile::link(outside + "/journal", s.journal));
    } else {
        QVERIFY(QFile::remove(s.journal));
        QVERIFY(testutil::writeFile(s.journal + "/inside", "x"));
    }
    const QByteArray outsideBefore = testutil::treeState(outside);

    const QString box = BackupWriteJournal::completeBeforeReading(QDir(s.folder));
    QVERIFY(!exists(s.journal));
    QCOMPARE(testutil::readFile(s.store), kOldStore);
    QCOMPARE(testutil::readFile(s.list), kOldList);
    QCOMPARE(testutil::treeState(outside), outsideBefore);
    if (damage == "folder") {
        // No write makes a folder: it is moved out of the way, and it names nothing.
        QCOMPARE(box, QString());
        QCOMPARE(QDir(s.folder).entryList({"Tamberlinox-write.journal.aside-*"}, QDir::Dirs).size(), 1);
        return;
    }
    const QStringList kept = keptEntries(s.folder);
    QCOMPARE(kept.size(), 1);
    QVERIFY2(box.contains("cannot be read"), qPrintable(box));
    // Nobody can tell what the journal named: what is kept may be what a record needs.
    QVERIFY2(!box.contains("you may delete"), qPrintable(box));
    QVERIFY2(box.contains("keep them"), qPrintable(box));
    QVERIFY2(box.contains(s.folder + "/" + kept.first()), qPrintable(box));
    QVERIFY2(box.contains(s.waitingStore + QString(" (%1 bytes)").arg(kNewStore.size())), qPrintable(box));
    QVERIFY2(box.contains(s.waitingList + QString(" (%1 bytes)").arg(kNewList.size())), qPrintable(box));
    QCOMPARE(testutil::readFile(s.waitingStore), kNewStore);
    QCOMPARE(testutil::readFile(s.waitingList), kNewList);
    struct stat st;
    QCOMPARE(::lstat(QFile::encodeName(s.folder + "/" + kept.first()).constData(), &st), 0);
    if (damage == "FIFO") QVERIFY(S_ISFIFO(st.st_mode));
    if (damage == "link") QVERIFY(S_ISLNK(st.st_mode));

    // Told once; later reads and writes go on and leave all of it.
    QCOMPARE(BackupWriteJournal::completeBeforeReading(QDir(s.folder)), QString());
    QCOMPARE(writersRecovery(s.folder), QString());
    QCOMPARE(testutil::readFile(s.waitingStore), kNewStore);
    QCOMPARE(testutil::readFile(s.waitingList), kNewList);
    QCOMPARE(keptEntries(s.folder), kept);

    // The user deletes what the box named as kept: the next write sweeps what is left.
    QVERIFY(QFile::remove(s.folder + "/" + kept.first()));
    QCOMPARE(writersRecovery(s.folder), QString());
    QVERIFY(!exists(s.waitingStore));
    QVERIFY(!exists(s.waitingList));
    QCOMPARE(testutil::readFile(s.store), kOldStore);
}

void TestWriteJournal::waitingFileIsPinned_data() {
    QTest::addColumn<QString>("which");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("store, other bytes of the same size") << "store" << QByteArray("the NEW store, longer");
    QTest::newRow("store, cut short") << "store" << QByteArray("the new");
    QTest::newRow("list, other bytes of the same size") << "list" << QByteArray("the new list?");
}

// A waiting file that is not the one the journal names (changed since, or another file under
// its name) is never moved into a place: nothing is moved, the journal is set aside, and the
// box names the place and the kept files.
void TestWriteJournal::waitingFileIsPinned() {
    QFETCH(QString, which);
    QFETCH(QByteArray, content);
    const Stopped s = stoppedWrite(newFolder());
    const QString waiting = which == "store" ? s.waitingStore : s.waitingList;
    const QString place = which == "store" ? s.store : s.list;
    QVERIFY(testutil::writeFile(waiting, content));

    const QString box = BackupWriteJournal::completeBeforeReading(QDir(s.folder));
    QVERIFY2(box.contains("could not be completed"), qPrintable(box));
    const QString shown = QString(box).remove(QChar(0x200B));
    QVERIFY2(shown.contains(place + "<br>") || shown.endsWith(place), qPrintable(box));
    QVERIFY2(box.contains(waiting + QString(" (%1 bytes)").arg(content.size())), qPrintable(box));
    QCOMPARE(testutil::readFile(waiting), content);
    QCOMPARE(testutil::readFile(s.store), kOldStore);
    QCOMPARE(testutil::readFile(s.list), kOldList);
    QCOMPARE(keptEntries(s.folder).size(), 1);
    QVERIFY(!exists(s.journal));
    // A write goes on and leaves what the kept journal names.
    QCOMPARE(writersRecovery(s.folder), QString());
    QCOMPARE(testutil::readFile(waiting), content);
    QVERIFY(exists(s.waitingStore) && exists(s.waitingList));
}

void TestWriteJournal::copiedStopCompletes_data() {
    QTest::addColumn<QString>("copy");
    QTest::addColumn<bool>("storeMoved");
    QTest::addColumn<bool>("completes");
    QTest::newRow("the folder itself") << "none" << false << true;
    QTest::newRow("a cp -a copy") << "cp -a" << false << true;
    QTest::newRow("a copy with whole seconds") << "seconds" << false << true;
    QTest::newRow("a place rewritten with as many bytes") << "rewritten" << false << false;
    // The same bytes under another time: its content says it is the file the journal noted.
    QTest::newRow("a place given another time") << "touched" << false << true;
    // Copies by file systems and tools that keep coarser times, or none, stopped before the
    // first move and between the store's move and the list's.
    const QList<QPair<const char*, const char*>> copies{
        {"1 us", "times cut to 1 us"},
        {"100 ns", "times cut to 100 ns"},
        {"10 ms", "times cut to 10 ms"},
        {"2 s", "times cut to even seconds"},
        {"2 s rounded up", "times rounded up to even seconds"},
        {"times reset", "times reset to now"}};
    for (const auto& copy : copies) {
        for (const bool moved : {false, true}) {
            const QByteArray name = QByteArray(copy.second) + (moved ? ", after the store's move" : "");
            QTest::newRow(name.constData()) << QString(copy.first) << moved << true;
        }
    }
    QTest::newRow("after the store's move, a list rewritten") << "list rewritten" << true << false;
    QTest::newRow("a journal of the earlier form, times 1 us") << "earlier form, 1 us" << true << true;
    // The earlier form knows no content: where the time says nothing, nothing is moved.
    QTest::newRow("a journal of the earlier form, times reset")
        << "earlier form, times reset" << false << false;
}

// A stopped write is completed in the folder and in copies that keep sizes and times at any
// precision down to two seconds (new inode numbers, times cut or rounded up), and by content in
// copies that keep no time; a place whose file changed since is left as it is, and what waits is
// never called deletable once part of the write stands.
void TestWriteJournal::copiedStopCompletes() {
    QFETCH(QString, copy);
    QFETCH(bool, storeMoved);
    QFETCH(bool, completes);
    const Stopped original = stoppedWrite(newFolder());
    if (storeMoved)
        QCOMPARE(::rename(QFile::encodeName(original.waitingStore).constData(),
                          QFile::encodeName(original.store).constData()),
                 0);
    if (copy.startsWith("earlier form")) {
        // The form version 3 wrote: a place by its size and time alone.
        QByteArray journal = testutil::readFile(original.journal);
        QVERIFY(journal.startsWith("tamberlinox backup write journal 4\n"));
        journal.replace("journal 4\n", "journal 3\n");
        QList<QByteArray> lines = journal.split('\n');
        for (QByteArray& line : lines) {
            QList<QByteArray> fields = line.split('\t');
            if (fields.size() != 5 || !fields.at(4).startsWith("stat:")) continue;
            QList<QByteArray> stat = fields.at(4).split(':');
            QCOMPARE(stat.size(), 5);
            stat.removeLast();
            fields[4] = stat.join(':');
            line = fields.join('\t');
        }
        QVERIFY(testutil::writeFile(original.journal, lines.join('\n')));
    }
    Stopped s = original;
    if (copy != "none") {
        const QString folder = newFolder();
        QCOMPARE(QProcess::execute("cp", {"-a", original.folder, folder}), 0);
        s = pathsIn(folder);
    }
    if (copy == "seconds") {
        const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(s.store).constData(), times, AT_SYMLINK_NOFOLLOW),
                 0);
    } else if (copy == "rewritten") {
        QVERIFY(testutil::writeFile(s.store, "THE OLD STORE"));
    } else if (copy == "list rewritten") {
        QVERIFY(testutil::writeFile(s.list, "THE OLD LIST"));
    } else if (copy == "touched") {
        const struct timespec times[2] = {{1600000001, 123456789}, {1600000001, 123456789}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(s.store).constData(), times, AT_SYMLINK_NOFOLLOW),
                 0);
    } else if (copy.startsWith("earlier form, ")) {
        QVERIFY(retime::tree(s.folder, copy.mid(14)));
    } else if (copy != "none" && copy != "cp -a") {
        QVERIFY(retime::tree(s.folder, copy));
    }
    const QByteArray storeBefore = testutil::readFile(s.store);
    const QString box = BackupWriteJournal::completeBeforeReading(QDir(s.folder));
    // Once part of the write stands, what waits is the rest of it.
    QVERIFY2(!storeMoved || !box.contains("you may delete"), qPrintable(box));
    if (completes) {
        QCOMPARE(box, QString());
        QCOMPARE(testutil::readFile(s.store), kNewStore);
        QCOMPARE(testutil::readFile(s.list), kNewList);
        QVERIFY(!exists(s.waitingStore) && !exists(s.waitingList) && !exists(s.journal));
    } else {
        const QString changed = copy == "list rewritten" ? s.list : s.store;
        QVERIFY2(box.contains(changed), qPrintable(box));
        QVERIFY2(box.contains(storeMoved ? "keep them" : "you may delete them"), qPrintable(box));
        QCOMPARE(testutil::readFile(s.store), storeBefore);
        QCOMPARE(testutil::readFile(s.list),
                 copy == "list rewritten" ? QByteArray("THE OLD LIST") : kOldList);
        QCOMPARE(testutil::readFile(s.waitingList), kNewList);
        if (!storeMoved) QCOMPARE(testutil::readFile(s.waitingStore), kNewStore);
    }
}

void TestWriteJournal::stampHeldAtPrecision_data() {
    QTest::addColumn<qint64>("sec");
    QTest::addColumn<qint64>("nsec");
    QTest::addColumn<qint64>("nowSec");
    QTest::addColumn<qint64>("nowNsec");
    QTest::addColumn<bool>("held");
    QTest::newRow("the same time") << qint64(1600000000) << qint64(123456789) << qint64(1600000000)
                                   << qint64(123456789) << true;
    QTest::newRow("cut to 100 ns") << qint64(1600000000) << qint64(123456789) << qint64(1600000000)
                                   << qint64(123456700) << true;
    QTest::newRow("rounded up to 1 us")
        << qint64(1600000000) << qint64(123456789) << qint64(1600000000) << qint64(123457000) << true;
    QTest::newRow("cut to 10 ms") << qint64(1600000000) << qint64(123456789) << qint64(1600000000)
                                  << qint64(120000000) << true;
    QTest::newRow("rounded up to the next second")
        << qint64(1600000000) << qint64(923456789) << qint64(1600000001) << qint64(0) << true;
    QTest::newRow("rounded up to even seconds")
        << qint64(1600000001) << qint64(5) << qint64(1600000002) << qint64(0) << true;
    QTest::newRow("1 ns later") << qint64(1600000000) << qint64(123456789) << qint64(1600000000)
                                << qint64(123456790) << false;
    QTest::newRow("100 ns step, 200 ns away")
        << qint64(1600000000) << qint64(123456789) << qint64(1600000000) << qint64(123456500) << false;
    QTest::newRow("a whole second beyond rounding up")
        << qint64(1600000000) << qint64(123456789) << qint64(1600000003) << qint64(0) << false;
    QTest::newRow("even seconds, two away")
        << qint64(1600000000) << qint64(0) << qint64(1600000002) << qint64(0) << false;
    QTest::newRow("a day later") << qint64(1600000000) << qint64(0) << qint64(1600086400) << qint64(0)
                                 << false;
}

// A time is the noted one at the precision the copy kept: cut, rounded or rounded up by less than
// one step of that precision, and nothing more.
void TestWriteJournal::stampHeldAtPrecision() {
    QFETCH(qint64, sec);
    QFETCH(qint64, nsec);
    QFETCH(qint64, nowSec);
    QFETCH(qint64, nowNsec);
    QFETCH(bool, held);
    BackupWriteJournal::Stamp noted;
    noted.size = 100;
    noted.sec = sec;
    noted.nsec = nsec;
    BackupWriteJournal::Stamp now = noted;
    now.sec = nowSec;
    now.nsec = nowNsec;
    QCOMPARE(noted.heldBy(now), held);
    now.size = 101;
    QVERIFY(!noted.heldBy(now));
}

void TestWriteJournal::failedSyncFailsWrite_data() {
    QTest::addColumn<QString>("step");
    QTest::addColumn<int>("files");
    QTest::addColumn<QString>("kernel");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("failAt");
    const int file = int(syncfailure::Kind::File);
    const int folder = int(syncfailure::Kind::Folder);
    const int fileSystem = int(syncfailure::Kind::FileSystem);
    QTest::newRow("a new file") << "journal" << 2 << "6.1.0" << file << 2;
    QTest::newRow("the file system, many new files") << "journal" << 10 << "6.1.0" << fileSystem << 1;
    QTest::newRow("a new file among many, kernel before 5.8") << "journal" << 10 << "5.4.0" << file << 7;
    QTest::newRow("the journal itself") << "journal" << 2 << "6.1.0" << file << 3;
    QTest::newRow("the journal's name") << "journal" << 2 << "6.1.0" << folder << 1;
    QTest::newRow("a stored-file folder after the moves") << "moves" << 2 << "6.1.0" << folder << 1;
    QTest::newRow("the backup folder after the moves") << "moves" << 2 << "6.1.0" << folder << 3;
    QTest::newRow("the file system after many moves") << "moves" << 10 << "6.1.0" << fileSystem << 1;
    QTest::newRow("a folder after many moves, kernel before 5.8") << "moves" << 10 << "5.4.0" << folder << 2;
    QTest::newRow("a folder after a recovery's moves") << "recovery" << 2 << "6.1.0" << folder << 1;
    QTest::newRow("the file system after a recovery's moves")
        << "recovery" << 10 << "6.1.0" << fileSystem << 1;
}

// A sync that fails fails what it was to make durable: the journal is not written (nothing
// moves), the moves are not reported done, a recovery keeps its journal for the next one. On a
// kernel whose syncfs answers success whatever failed, each file and folder is synced itself.
void TestWriteJournal::failedSyncFailsWrite() {
    QFETCH(QString, step);
    QFETCH(int, files);
    QFETCH(QString, kernel);
    QFETCH(int, kind);
    QFETCH(int, failAt);
    BackupWriteJournal::setKernelRelease(kernel);
    auto cleanup = qScopeGuard([] {
        syncfailure::disarm();
        BackupWriteJournal::setKernelRelease(QString());
    });
    const QString folder = newFolder();
    // Stored files in two folders, the first replacing an old one, and the list.
    QList<BackupWriteJournal::Move> moves;
    QStringList places;
    for (int i = 0; i < files; ++i) {
        const QString id = QString("%1").arg(i % 2 ? "cd" : "ab") + QString("%1").arg(i, 38, 10, QChar('0'));
        const QString place = folder + "/" + id.left(2) + "/" + id;
        if (i == 0) QVERIFY(testutil::writeFile(place, "old stored file"));
        QVERIFY(QDir().mkpath(folder + "/" + id.left(2)));
        const QString temp = BackupWriteJournal::newTempThrow(place);
        QVERIFY(testutil::writeFile(temp, "new stored file " + QByteArray::number(i)));
        moves << BackupWriteJournal::Move{temp, place};
        places << place;
    }
    QVERIFY(testutil::writeFile(folder + "/Manifest.db", "old list"));
    const QString list = BackupWriteJournal::newTempThrow(folder + "/Manifest.db");
    QVERIFY(testutil::writeFile(list, "new list"));
    moves << BackupWriteJournal::Move{list, folder + "/Manifest.db"};
    places << folder + "/Manifest.db";
    const QString journal = folder + "/" + BackupWriteJournal::fileName();
    auto isNew = [&] {
        for (int i = 0; i < places.size() - 1; ++i)
            if (testutil::readFile(places.at(i)) != "new stored file " + QByteArray::number(i)) return false;
        return testutil::readFile(places.last()) == "new list";
    };

    const bool oldKernel = !BackupWriteJournal::syncfsReportsErrors(kernel);
    if (step == "journal") {
        syncfailure::arm(folder, syncfailure::Kind(kind), failAt, oldKernel);
        bool thrown = false;
        try {
            BackupWriteJournal::writeThrow(QDir(folder), moves);
        } catch (const std::runtime_error& e) {
            thrown = true;
            QVERIFY2(QString::fromUtf8(e.what()).contains(strerror(EIO)), e.what());
        }
        QVERIFY(thrown);
        if (oldKernel) QCOMPARE(syncfailure::count(syncfailure::Kind::FileSystem), 0);
        syncfailure::disarm();
        // No journal names the waiting files: the backup stays as it was.
        QVERIFY(!exists(journal));
        QCOMPARE(BackupWriteJournal::completeBeforeReading(QDir(folder)), QString());
        QCOMPARE(testutil::readFile(places.first()), QByteArray("old stored file"));
        QCOMPARE(testutil::readFile(places.last()), QByteArray("old list"));
        return;
    }
    BackupWriteJournal::writeThrow(QDir(folder), moves);
    QVERIFY(exists(journal));
    if (step == "moves") {
        BackupWriteJournal::Mover mover{QDir(folder)};
        for (const BackupWriteJournal::Move& m : moves) QVERIFY(mover.move(m));
        syncfailure::arm(folder, syncfailure::Kind(kind), failAt, oldKernel);
        errno = 0;
        QVERIFY(!BackupWriteJournal::syncFolders(QDir(folder), moves));
        QCOMPARE(errno, EIO);
    } else {
        // A recovery completes the moves; their sync fails: the journal stays.
        syncfailure::arm(folder, syncfailure::Kind(kind), failAt, oldKernel);
        const QString box = BackupWriteJournal::completeBeforeReading(QDir(folder));
        QVERIFY2(box.contains("could not be completed"), qPrintable(box));
        QVERIFY(!box.contains("you may delete"));
    }
    if (oldKernel) QCOMPARE(syncfailure::count(syncfailure::Kind::FileSystem), 0);
    syncfailure::disarm();
    // The journal stands until the moves are on the disk; the next read completes it.
    QVERIFY(exists(journal));
    QCOMPARE(BackupWriteJournal::completeBeforeReading(QDir(folder)), QString());
    QVERIFY(!exists(journal));
    QVERIFY(isNew());
}

void TestWriteJournal::readOnlyMedium_data() {
    QTest::addColumn<QString>("standing");
    QTest::addColumn<bool>("refused");
    QTest::newRow("nothing of a write") << "" << false;
    QTest::newRow("a leftover temporary file") << "temporary" << false;
    QTest::newRow("a stale lock file") << "lock" << false;
    QTest::newRow("a leftover temporary file and a stale lock") << "temporary lock" << false;
    QTest::newRow("a journal") << "journal" << true;
}

// A backup on a medium that takes no change is read as it stands: a temporary file that cannot
// be removed and a lock that cannot be made disagree with no record. Only a journal that cannot
// be completed refuses the read.
void TestWriteJournal::readOnlyMedium() {
    QFETCH(QString, standing);
    QFETCH(bool, refused);
    if (!g_ownMounts) QSKIP("this process cannot have a mount namespace of its own for a read-only mount");
    const Stopped s = standing.contains("journal") ? stoppedWrite(newFolder()) : makeFolder(newFolder());
    if (!standing.contains("temporary") && !standing.contains("journal")) {
        QVERIFY(QFile::remove(s.waitingStore));
        QVERIFY(QFile::remove(s.waitingList));
    }
    if (standing.contains("lock"))
        QVERIFY(testutil::writeFile(s.folder + "/" + BackupWriteLock::fileName(), QByteArray()));
    const QByteArray before = testutil::treeState(s.folder);
    const ReadOnlyMount mount(s.folder);
    QVERIFY(mount.ok());
    QVERIFY(!testutil::writeFile(s.folder + "/probe", "x"));

    const QString box = BackupWriteJournal::completeBeforeReading(QDir(s.folder));
    if (refused)
        QVERIFY2(box.contains("could not be completed"), qPrintable(box));
    else
        QCOMPARE(box, QString());
    QCOMPARE(testutil::treeState(s.folder), before);
}

void TestWriteJournal::holderIsNamed_data() {
    QTest::addColumn<bool>("thisProgram");
    QTest::newRow("a write of this program in another thread") << true;
    QTest::newRow("another program") << false;
}

// A read while the folder is written gets a text that says who writes.
void TestWriteJournal::holderIsNamed() {
    QFETCH(bool, thisProgram);
    const Stopped s = makeFolder(newFolder());
    const WriteHolder holder(s.folder, thisProgram);
    QVERIFY(holder.ok());
    const QString expected = thisProgram ? BackupWriteLock::ownWriteText() : BackupWriteLock::busyText();
    QCOMPARE(BackupWriteJournal::completeBeforeReading(QDir(s.folder)), expected);
    const BackupWriteLock second{QDir(s.folder), BackupWriteLock::Kind::Write};
    QVERIFY(!second.held() && second.busy());
    QCOMPARE(second.ours(), thisProgram);
    QVERIFY(BackupWriteLock::ownWriteText() != BackupWriteLock::busyText());
    // Nothing was touched but the lock file the holder made.
    QCOMPARE(testutil::readFile(s.waitingStore), kNewStore);
    QCOMPARE(testutil::readFile(s.store), kOldStore);
}

void TestWriteJournal::cleanReadLeavesFolder_data() {
    QTest::addColumn<bool>("staleLock");
    QTest::newRow("no lock: a read leaves it, the next write sweeps") << false;
    QTest::newRow("a lock left by a stopped write: the read sweeps") << true;
}

// With neither a journal nor a lock standing no write was under way, and a read changes
// nothing; a write that stopped before its journal leaves its lock, and every write sweeps.
void TestWriteJournal::cleanReadLeavesFolder() {
    QFETCH(bool, staleLock);
    const Stopped s = makeFolder(newFolder());
    if (staleLock) QVERIFY(testutil::writeFile(s.folder + "/" + BackupWriteLock::fileName(), QByteArray()));
    const QByteArray before = testutil::treeState(s.folder);
    QCOMPARE(BackupWriteJournal::completeBeforeReading(QDir(s.folder)), QString());
    if (staleLock) {
        QVERIFY(!exists(s.waitingStore) && !exists(s.waitingList));
        QVERIFY(!exists(s.folder + "/" + BackupWriteLock::fileName()));
    } else {
        QCOMPARE(testutil::treeState(s.folder), before);
        QCOMPARE(writersRecovery(s.folder), QString());
        QVERIFY(!exists(s.waitingStore) && !exists(s.waitingList));
    }
    QCOMPARE(testutil::readFile(s.store), kOldStore);
    QCOMPARE(testutil::readFile(s.list), kOldList);
}

void TestWriteJournal::writerKnowsContent_data() {
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<int>("size");
    for (bool encrypted : {false, true})
        for (int size : {0, 1, 16, (1 << 18) + 5}) {
            const QByteArray name =
                (encrypted ? "encrypted, " : "plain, ") + QByteArray::number(size) + " bytes";
            QTest::newRow(name.constData()) << encrypted << size;
        }
}

// What the writer learns while it writes a stored file is what the file holds, and the file is
// the form the whole-file writer gives (encrypted: PKCS#7 padded under the key).
void TestWriteJournal::writerKnowsContent() {
    QFETCH(bool, encrypted);
    QFETCH(int, size);
    const QString folder = newFolder();
    QByteArray plain;
    for (int i = 0; i < size; ++i) plain += char((i * 131 + 7) & 0xFF);
    QVERIFY(testutil::writeFile(folder + "/local", plain));
    const QByteArray key = encrypted ? QByteArray(32, '\x5a') : QByteArray();
    const QString temp = BackupWriteJournal::newTempThrow(folder + "/stored");
    const BackupManifest::Written written =
        BackupManifest::writeStoredFileThrow(folder + "/local", temp, key);
    const QByteArray content = testutil::readFile(temp);
    QCOMPARE(written.size, qint64(content.size()));
    QCOMPARE(written.sha256, sha256Hex(content));
    if (encrypted) {
        QCOMPARE(content.size(), (size / 16 + 1) * 16);
        BackupManifest::encryptFileThrow(folder + "/local", folder + "/whole", key);
        QCOMPARE(content, testutil::readFile(folder + "/whole"));
    } else {
        QCOMPARE(content, plain);
    }
}

void TestWriteJournal::laterTemporariesAreSwept_data() {
    QTest::addColumn<QString>("later");
    QTest::addColumn<bool>("swept");
    QTest::newRow("a temporary file beside the list") << "Manifest.db.tlx-Qq11Ww" << true;
    QTest::newRow("a temporary file in a two-digit folder") << QString("ab/%1.tlx-Qq11Ww").arg(kId) << true;
    QTest::newRow("an SQLite companion of one") << "Manifest.db.tlx-Qq11Ww-journal" << true;
    // Set aside by a version that noted nothing beside it: what it may name is not known.
    QTest::newRow("a journal kept with nothing noted beside it") << "Manifest.db.tlx-Qq11Ww" << false;
}

// Once a journal that cannot be read is set aside, what it may name (the temporary files that
// stood then) stays, and what later writes leave is swept as in any other backup. When the user
// deletes the kept journal, what was noted beside it goes with the next sweep.
void TestWriteJournal::laterTemporariesAreSwept() {
    QFETCH(QString, later);
    QFETCH(bool, swept);
    const Stopped s = stoppedWrite(newFolder());
    QVERIFY(testutil::writeFile(s.journal, testutil::readFile(s.journal).left(20)));
    QVERIFY(BackupWriteJournal::completeBeforeReading(QDir(s.folder)).contains("cannot be read"));
    const QStringList kept = keptEntries(s.folder);
    QCOMPARE(kept.size(), 1);
    const QStringList noted = QDir(s.folder).entryList({"Tamberlinox-write.journal.names-*"}, QDir::Files);
    QCOMPARE(noted.size(), 1);
    if (!swept) QVERIFY(QFile::remove(s.folder + "/" + noted.first()));

    // A later write that failed left its temporary file.
    const QString leftover = s.folder + "/" + later;
    QVERIFY(testutil::writeFile(leftover, "left by a later write"));
    QCOMPARE(writersRecovery(s.folder), QString());
    QCOMPARE(exists(leftover), !swept);
    QCOMPARE(testutil::readFile(s.waitingStore), kNewStore);
    QCOMPARE(testutil::readFile(s.waitingList), kNewList);
    QCOMPARE(keptEntries(s.folder), kept);
    QCOMPARE(testutil::readFile(s.store), kOldStore);
    QCOMPARE(testutil::readFile(s.list), kOldList);

    QVERIFY(QFile::remove(s.folder + "/" + kept.first()));
    QCOMPARE(writersRecovery(s.folder), QString());
    QVERIFY(!exists(s.waitingStore) && !exists(s.waitingList) && !exists(leftover));
    QCOMPARE(QDir(s.folder).entryList({"Tamberlinox-write.journal*"}, QDir::Files | QDir::System),
             QStringList());
}

namespace {

// A file list of the given form that lists the stored file of fileId (when listed) beside one
// other record, written from the format alone: a Manifest.db with its Files table, a
// Manifest.mbdb of one or two records; "sealed" is a Manifest.db encrypted whole (cipher
// blocks), "damaged" no list at all.
bool writeList(const QString& folder, const QString& form, const QString& domain, const QString& path,
               bool listed) {
    if (form == "sealed") return testutil::writeFile(folder + "/Manifest.db", QByteArray(64, char(0x9c)));
    if (form == "damaged") return testutil::writeFile(folder + "/Manifest.db", "not a list");
    QList<QPair<QString, QString>> records{{"HomeDomain", "Library/other"}};
    if (listed) records << qMakePair(domain, path);
    if (form == "mbdb") {
        QByteArray bytes("mbdb\x05\x00", 6);
        auto text = [&bytes](const QByteArray& t) {
            bytes += char(t.size() >> 8);
            bytes += char(t.size() & 0xff);
            bytes += t;
        };
        for (const auto& r : records) {
            text(r.first.toUtf8());
            text(r.second.toUtf8());
            for (int i = 0; i < 3; ++i) bytes += QByteArray("\xff\xff", 2);  // target, digest, key
            bytes += QByteArray("\x81\xa4", 2);                              // mode
            bytes += QByteArray(8, '\x01');                                  // inode
            bytes += QByteArray(4 * 5, '\x00');                              // ids and times
            bytes += QByteArray(7, '\x00') + '\x05';                         // size
            bytes += '\x03';                                                 // protection class
            bytes += '\x00';                                                 // properties
        }
        return testutil::writeFile(folder + "/Manifest.mbdb", bytes);
    }
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(QFile::encodeName(folder + "/Manifest.db").constData(), &db) == SQLITE_OK &&
              sqlite3_exec(db,
                           "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, "
                           "flags INTEGER, file BLOB)",
                           nullptr, nullptr, nullptr) == SQLITE_OK;
    for (const auto& r : records) {
        const QByteArray sql =
            "INSERT INTO Files VALUES ('" +
            QCryptographicHash::hash((r.first + "-" + r.second).toUtf8(), QCryptographicHash::Sha1).toHex() +
            "', '" + r.first.toUtf8() + "', '" + r.second.toUtf8() + "', 1, NULL)";
        ok = ok && sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_close(db);
    return ok;
}

}  // namespace

void TestWriteJournal::removalRules_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<bool>("listed");
    QTest::addColumn<QString>("since");
    QTest::addColumn<bool>("removed");
    QTest::newRow("Manifest.db, listed nowhere") << "db" << false << "" << true;
    QTest::newRow("Manifest.db that lists it") << "db" << true << "" << false;
    QTest::newRow("Manifest.mbdb, listed nowhere") << "mbdb" << false << "" << true;
    QTest::newRow("Manifest.mbdb that lists it") << "mbdb" << true << "" << false;
    QTest::newRow("Manifest.db encrypted whole") << "sealed" << false << "" << true;
    QTest::newRow("a list that cannot be read") << "damaged" << false << "" << false;
    QTest::newRow("the file changed since") << "db" << false << "changed" << false;
    QTest::newRow("a move of the journal that cannot be done") << "db" << false << "move refused" << false;
}

// A journal's removal (an undo's journal names the files its write added) is done only once all
// of its moves are, only while the file holds what the journal knew there, and only when no
// record of the list standing lists it.
void TestWriteJournal::removalRules() {
    QFETCH(QString, list);
    QFETCH(bool, listed);
    QFETCH(QString, since);
    QFETCH(bool, removed);
    const bool twoDigit = list != "mbdb";
    // A stored file the write added, in a two-digit folder of its own (or the folder itself).
    QString path;
    QString id;
    for (int i = 0; id.isEmpty() || id.startsWith("ab"); ++i) {
        path = QString("Library/added%1").arg(i);
        id = QCryptographicHash::hash(("HomeDomain-" + path).toUtf8(), QCryptographicHash::Sha1).toHex();
    }
    const QString folder = newFolder();
    const QString added = twoDigit ? folder + "/" + id.left(2) + "/" + id : folder + "/" + id;
    const QString store = twoDigit ? folder + "/ab/" + kId : folder + "/" + kId;
    const QByteArray addedContent = "a media file the write added";
    QVERIFY(testutil::writeFile(added, addedContent));
    QVERIFY(testutil::writeFile(store, kNewStore));
    QVERIFY(testutil::writeFile(store + ".tlx-Ab12Cd", kOldStore));
    QVERIFY(writeList(folder, list, "HomeDomain", path, listed));
    // The undo's journal: the old store back, then the added file away.
    BackupWriteJournal::writeThrow(QDir(folder), {BackupWriteJournal::Move{store + ".tlx-Ab12Cd", store}},
                                   {added});
    if (since == "changed") QVERIFY(testutil::writeFile(added, "a media file the write ADDED"));
    const QByteArray addedNow = testutil::readFile(added);
    std::unique_ptr<ReadOnlyMount> pinned;
    if (since == "move refused") {
        if (!g_ownMounts)
            QSKIP("this process cannot have a mount namespace of its own for a read-only mount");
        pinned.reset(new ReadOnlyMount(QFileInfo(store).path()));
        QVERIFY(pinned->ok());
    }

    const QString box = BackupWriteJournal::completeBeforeReading(QDir(folder));
    QCOMPARE(exists(added), !removed);
    if (!removed) QCOMPARE(testutil::readFile(added), addedNow);
    if (since == "move refused") {
        // Named as not completed; the journal stands for the next try, and then completes.
        QVERIFY2(box.contains(store), qPrintable(box));
        QCOMPARE(testutil::readFile(store), kNewStore);
        pinned.reset();
        QCOMPARE(BackupWriteJournal::completeBeforeReading(QDir(folder)), QString());
        QVERIFY(!exists(added));
    } else {
        QCOMPARE(box, QString());
    }
    QCOMPARE(testutil::readFile(store), kOldStore);
    QVERIFY(!exists(folder + "/" + BackupWriteJournal::fileName()));
}

void TestWriteJournal::setAsideBoxFitsTheScreen_data() {
    QTest::addColumn<QString>("stop");
    QTest::addColumn<int>("others");  // temporary files of later writes beside the stopped one
    QTest::newRow("journal cannot be read, 3 files kept") << "unreadable" << 0;
    QTest::newRow("journal cannot be read, 59 files kept") << "unreadable" << 56;
    QTest::newRow("journal no longer fits") << "misfit" << 0;
}

// One box that fits a 1024 x 768 screen, its list opened too: what happened, whether the records
// agree with their stored files, how many files are kept, their size and where; the list itself
// in the details. It never calls a kept file deletable while a record may need it.
void TestWriteJournal::setAsideBoxFitsTheScreen() {
    QFETCH(QString, stop);
    QFETCH(int, others);
    const Stopped s = stoppedWrite(newFolder());
    QStringList kept{s.waitingStore, s.waitingList};
    qint64 bytes = kNewStore.size() + kNewList.size();
    for (int i = 0; i < others; ++i) {
        const QString id = QString::number(0xcd00 + i, 16) + QString(kId).mid(4);
        const QString path =
            s.folder + "/" + id.left(2) + "/" + id + QString(".tlx-Qw%1").arg(i, 4, 10, QChar('0'));
        const QByteArray content(1000 + i, 'x');
        QVERIFY(testutil::writeFile(path, content));
        kept << path;
        bytes += content.size();
    }
    if (stop == "unreadable") {
        QVERIFY(testutil::writeFile(s.journal, "tamberlinox backup write journal 3\nmove\tcut"));
    } else {
        QVERIFY(testutil::writeFile(s.waitingStore, "the NEW store, longer"));
    }
    const QString text = BackupWriteJournal::completeBeforeReading(QDir(s.folder));
    const QStringList aside = keptEntries(s.folder);
    QCOMPARE(aside.size(), 1);
    kept.prepend(s.folder + "/" + aside.first());
    bytes += QFileInfo(kept.first()).size();

    const QSharedPointer<QMessageBox> box =
        g_messageBox(QMessageBox::Critical, text, QMessageBox::Ok, nullptr, true);
    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box.data()));
    QAbstractButton* show = nullptr;
    for (QAbstractButton* b : box->buttons())
        if (box->buttonRole(b) == QMessageBox::ActionRole) show = b;
    QVERIFY(show);
    show->click();
    QTRY_VERIFY_WITH_TIMEOUT(box->findChild<QTextEdit*>() && box->findChild<QTextEdit*>()->isVisible(),
                             30000);
    const QString shot = qEnvironmentVariable("TLX_SHOT_DIR");
    if (!shot.isEmpty()) box->grab().save(shot + QString("/setaside-%1-%2.png").arg(stop).arg(kept.size()));

    // What the box says.
    const QString said = box->text();
    QVERIFY2(said.contains(stop == "unreadable" ? "cannot be read" : "could not be completed"),
             qPrintable(said));
    QVERIFY2(said.contains(QString("%1 files of the stopped write (%2 in all)")
                               .arg(kept.size())
                               .arg(QLocale().formattedDataSize(bytes))),
             qPrintable(said));
    QVERIFY2(said.contains(QString(s.folder).replace("/", QString("/") + QChar(0x200B))), qPrintable(said));
    if (stop == "unreadable")
        QVERIFY2(said.contains("Whether every record of the backup still agrees"), qPrintable(said));
    else
        QVERIFY2(said.contains("This record disagrees with its stored file:<br>" +
                               QString(s.store).replace("/", QString("/") + QChar(0x200B))),
                 qPrintable(said));
    // Nothing of a write that no longer fits was in place: what waits is nobody's. Otherwise a
    // kept file may be what a record needs.
    if (stop == "misfit") {
        QVERIFY2(said.contains("you may delete them"), qPrintable(said));
    } else {
        QVERIFY2(!said.contains("you may delete"), qPrintable(said));
        QVERIFY2(said.contains("keep them"), qPrintable(said));
    }
    // The list in the details, none of it in the box's text.
    const QStringList details = box->detailedText().split('\n');
    for (const QString& path : kept) {
        QVERIFY2(!said.contains(path), qPrintable(path));
        const QString line = QString("%1 (%2 bytes)").arg(path, QLocale().toString(QFileInfo(path).size()));
        QVERIFY2(details.contains(line), qPrintable(line + "\n" + box->detailedText()));
    }
    // Whole on the screen, its OK button too.
    QVERIFY2(box->width() <= 1024 && box->height() <= 768,
             qPrintable(QString("%1 x %2").arg(box->width()).arg(box->height())));
    QAbstractButton* ok = box->button(QMessageBox::Ok);
    QVERIFY(box->rect().contains(QRect(ok->mapTo(box.data(), QPoint(0, 0)), ok->size())));
    box->hide();
}

int main(int argc, char** argv) {
    g_ownMounts =
        ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    testutil::setupTempHome();
    QApplication app(argc, argv);
    testutil::initResources();
    testutil::isolateNetwork();
    TestWriteJournal tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_writejournal.moc"
