// The undo of a write into an iTunes backup that failed among its moves, in every list form: the
// records end exactly as before, nothing of the write is left, an undo stopped at any of its
// steps is completed as an undo; a stored file that no record lists is never taken over by a
// write; a replaced file keeps its record's protection class.
#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include "backupreadback.h"
#include "common/ProgressForm.h"
#include "formrun.h"
#include "generatedbackup.h"
#include "guitest.h"
#include "itunes/BackupManifest.h"
#include "itunes/BackupWriteGuard.h"
#include "itunes/BackupWriteJournal.h"
#include "itunes/IOSMergeWAFiles2iTunesBKThread.h"
#include "itunes/MBDBParser.h"
#include "testutil.h"

namespace {

using backupplan::rec;
using backupreadback::readBackFolder;
using backupreadback::unevenRecords;
using Item = IOSMergeWAFiles2iTunesBKThread::_Item;
using Run = guitest::FormRun;

const char kGroup[] = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";
const char* const kNewMedia[] = {"Message/Media/c/new.jpg", "Message/Media/c/other.jpg"};

QString sha1(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

Run writeFiles(BackupManifest& bm, const QList<Item>& items) {
    ProgressForm form(QString(), nullptr);
    IOSMergeWAFiles2iTunesBKThread thread(bm, items, form, nullptr);
    return guitest::runUnderForm(thread, form);
}

// The plan of a backup in one of the five forms a write meets: a store, a media file, a
// class-4 record and class-3 records each with its own key.
QJsonObject formPlan(const QString& form, int storeClass = 3) {
    const bool mbdb = form.contains("mbdb");
    QJsonArray files{rec(kGroup, "ChatStorage.sqlite", {{"content", "old store"}, {"pclass", storeClass}}),
                     rec(kGroup, "Message/Media/old.jpg", {{"content", "old media"}}),
                     rec("HomeDomain", "four", {{"content", "4"}, {"pclass", 4}})};
    for (int i = 0; i < 12; ++i)
        files.append(rec("HomeDomain", QString("Library/p%1").arg(i), {{"content", QString("p%1").arg(i)}}));
    QJsonObject plan{{"list", mbdb ? "mbdb" : "db"}, {"files", files}};
    if (form.startsWith("encrypted")) plan.insert("encryption", QJsonObject{{"password", "pw"}});
    if (form == "iOS 10 form")
        plan.insert("encryption", QJsonObject{{"password", "pw"}, {"manifest_key", false}});
    return plan;
}

const char* const kForms[] = {"plain Manifest.db", "encrypted Manifest.db", "iOS 10 form",
                              "plain Manifest.mbdb", "encrypted Manifest.mbdb"};

// The stored file of a record in either layout.
QString storedFile(const QString& folder, const QString& list, const QString& domain, const QString& path) {
    const QString id = MBDBParser::getFileHashName(domain, path);
    return list == "db" ? folder + "/" + id.left(2) + "/" + id : folder + "/" + id;
}

// The entries of a folder that only a write or an undo under way leaves: temporary files,
// journals (also those set aside), the lock.
QStringList writeLeftovers(const QString& folder) {
    QStringList left;
    for (const QString& entry : testutil::folderSnapshot(folder))
        if (entry.contains(".tlx-") || entry.contains("Tamberlinox-write")) left << entry;
    return left;
}

// The files of a folder with their content (folders left out).
QStringList fileSnapshot(const QString& folder) {
    QStringList out;
    for (const QString& entry : testutil::folderSnapshot(folder))
        if (!entry.endsWith(" dir")) out << entry;
    return out;
}

// Every record and what its stored file holds, as the generator's reader sees it.
QStringList recordContents(const QHash<QString, QJsonObject>& rows) {
    QStringList out;
    for (auto it = rows.constBegin(); it != rows.constEnd(); ++it)
        out << it.key() + " " + it.value().value("plain_sha1").toString();
    out.sort();
    return out;
}

// The temporary files the journal standing in folder moves into place, in its order.
QStringList journalSources(const QString& folder) {
    QStringList out;
    for (const QByteArray& line : testutil::readFile(folder + "/Tamberlinox-write.journal").split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() == 5 && fields.at(0) == "move")
            out << folder + "/" + QString::fromUtf8(fields.at(1));
    }
    return out;
}

// Makes the rename of file refused (an immutable file for root, else a folder that takes no
// change), or lifts that again.
bool pin(const QString& file, bool on) {
    if (::geteuid() == 0) return QProcess::execute("chattr", {on ? "+i" : "-i", file}) == 0;
    return QFile::setPermissions(
        QFileInfo(file).path(),
        on ? QFile::ReadOwner | QFile::ExeOwner : QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

bool copyTree(const QString& from, const QString& to) {
    return QProcess::execute("cp", {"-a", from, to}) == 0;
}

}  // namespace

class TestWriteUndo : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;
    int m_count = 0;

    QString newDir(const QString& stem) { return m_tmp.filePath(QString("%1%2").arg(stem).arg(++m_count)); }

    GeneratedBackup generate(const QJsonObject& plan) {
        GeneratedBackup bk;
        QString error;
        if (!bk.generate(newDir("bk"), plan, &error)) qFatal("make_backup.py: %s", qPrintable(error));
        return bk;
    }

    QHash<QString, QJsonObject> readBack(const QString& folder, const QString& desc) {
        QHash<QString, QJsonObject> rows;
        QString err;
        if (!readBackFolder(folder, desc, &rows, &err))
            qWarning("readback of %s: %s", qPrintable(folder), qPrintable(err));
        return rows;
    }

    QString localFile(const QString& name, const QByteArray& content) {
        const QString path = m_tmp.filePath(QString("local%1/%2").arg(++m_count).arg(name));
        testutil::writeFile(path, content);
        return path;
    }

    // The items of a failing write: a replaced store and two new media files.
    QList<Item> failingItems() {
        return {Item(kGroup, localFile("ChatStorage.sqlite", QByteArray(5000, 'n')), "ChatStorage.sqlite",
                     true, false),
                Item(kGroup, localFile("new.jpg", "new media"), kNewMedia[0], false, false),
                Item(kGroup, localFile("other.jpg", "other new media"), kNewMedia[1], false, false)};
    }

    // The stored files of the failing write's media files.
    static QStringList newMedia(const QString& folder, const QString& list) {
        return {storedFile(folder, list, kGroup, kNewMedia[0]),
                storedFile(folder, list, kGroup, kNewMedia[1])};
    }
    static bool anyExists(const QStringList& paths) {
        for (const QString& path : paths)
            if (QFileInfo::exists(path)) return true;
        return false;
    }

    // Writes items into bk under an undo guard with the move number failAt refused (the two new
    // media files, the store, the list), and undoes; stepped, when given, sees each step of the undo.
    // Answers what the undo could not put back, and in *notUndone what it said when it could not
    // be journaled.
    QStringList failAndUndo(const GeneratedBackup& bk, const QList<Item>& items, int failAt, int* movesDone,
                            std::function<void(const char*)> stepped = nullptr,
                            QString* notUndone = nullptr) {
        QStringList sources;
        QString pinned;
        *movesDone = 0;
        IOSMergeWAFiles2iTunesBKThread::setStepHook([&](const char* step) {
            const QByteArray s(step);
            if (s == "journal") sources = journalSources(bk.folder);
            if (s == "move") ++*movesDone;
            if ((s == "journal" || s == "move") && *movesDone == failAt && pinned.isEmpty() &&
                failAt < sources.size() && pin(sources.at(failAt), true))
                pinned = sources.at(failAt);
        });
        BackupWriteGuard guard(QDir(bk.folder), items);
        guard.prepareThrow();
        Run r;
        {
            auto bm = bk.open();
            r = writeFiles(*bm, items);
        }
        IOSMergeWAFiles2iTunesBKThread::setStepHook(nullptr);
        if (!pinned.isEmpty()) pin(pinned, false);
        // With no move refused the write succeeds, and is undone all the same.
        if (pinned.isEmpty() && (r.result != 1 || !r.boxes.isEmpty()))
            qWarning("the write did not succeed: %d %s", r.result, qPrintable(r.boxes.join("|")));
        if (!pinned.isEmpty() &&
            (r.result != 0 || r.boxes.size() != 1 || !r.boxes.at(0).contains("can not overwrite")))
            qWarning("the write did not fail as it should: %d %s", r.result, qPrintable(r.boxes.join("|")));
        // The folder as the undo finds it, told as its step "begin".
        if (stepped) stepped("begin");
        if (stepped) BackupWriteGuard::setStepHook(stepped);
        const QStringList left = guard.restore();
        BackupWriteGuard::setStepHook(nullptr);
        if (notUndone) *notUndone = guard.notUndoneText();
        return left;
    }

    // The next write into folder (a backup made as bk was), with one new file: it succeeds,
    // leaves nothing of itself or of earlier runs, and every record reads as before plus it.
    void nextWriteAdds(const GeneratedBackup& bk, const QString& folder, const QStringList& oldRecords,
                       const QString& at) {
        GeneratedBackup again = bk;
        again.folder = folder;
        const QByteArray content = "the next write";
        {
            auto bm = again.open();
            const Run r = writeFiles(
                *bm, {Item(kGroup, localFile("next.jpg", content), "Message/Media/next.jpg", false, false)});
            QVERIFY2(r.boxes.isEmpty(), qPrintable(at + ": " + r.boxes.join("|")));
            QCOMPARE(r.result, 1);
        }
        QVERIFY2(writeLeftovers(folder).isEmpty(), qPrintable(at + ": " + writeLeftovers(folder).join(", ")));
        const QHash<QString, QJsonObject> rows = readBack(folder, bk.folder + ".json");
        QVERIFY2(unevenRecords(rows).isEmpty(), qPrintable(at + ": " + unevenRecords(rows).join(", ")));
        // Every old record as it was, and of files only the new one beside them (a folder record
        // the new file needs may come along).
        const QStringList got = recordContents(rows);
        for (const QString& r : oldRecords) QVERIFY2(got.contains(r), qPrintable(at + ": " + r));
        QStringList files;
        for (const QString& r : got)
            if (!r.endsWith(' ') && !oldRecords.contains(r)) files << r;
        QCOMPARE(files, QStringList{QString(kGroup) + "/Message/Media/next.jpg " + sha1(content)});
    }

private slots:
    void initTestCase() { QVERIFY(m_tmp.isValid()); }

    void undoAfterFailedMove_data();
    void undoAfterFailedMove();
    void undoStoppedAtEachStep_data();
    void undoStoppedAtEachStep();
    void releasedWriteLeavesNothing_data();
    void releasedWriteLeavesNothing();
    void unlistedStoredFileIsWrittenAnew_data();
    void unlistedStoredFileIsWrittenAnew();
    void replacedFileKeepsItsClass_data();
    void replacedFileKeepsItsClass();
    void undoWithoutItsJournal_data();
    void undoWithoutItsJournal();
    void linkPutBackInside_data();
    void linkPutBackInside();
    void placeChangedInPlace_data();
    void placeChangedInPlace();
};

void TestWriteUndo::undoAfterFailedMove_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<int>("failAt");
    for (const char* form : kForms) {
        QTest::addRow("%s, the first move (a new media file)", form) << QString(form) << 0;
        QTest::addRow("%s, the store's move", form) << QString(form) << 2;
        QTest::addRow("%s, the list's move", form) << QString(form) << 3;
    }
}

// A write whose rename is refused at one of its moves, then undone: the backup is byte for byte
// as before (records, stored files, list), no journal, kept journal or temporary file is left,
// the undo names no place, and the next write finds nothing of the failed one.
void TestWriteUndo::undoAfterFailedMove() {
    QFETCH(QString, form);
    QFETCH(int, failAt);
    const GeneratedBackup bk = generate(formPlan(form));
    const QString list = formPlan(form).value("list").toString();
    const QStringList before = testutil::folderSnapshot(bk.folder);
    const QStringList oldRecords = recordContents(readBack(bk.folder, bk.folder + ".json"));
    const QStringList media = newMedia(bk.folder, list);

    int movesDone = 0;
    const QStringList left = failAndUndo(bk, failingItems(), failAt, &movesDone);
    QCOMPARE(movesDone, failAt);
    QCOMPARE(left, QStringList());
    QCOMPARE(writeLeftovers(bk.folder), QStringList());
    // Every file (the list, each stored file) byte for byte as before, and no folder more.
    QCOMPARE(testutil::folderSnapshot(bk.folder), before);
    QVERIFY(!anyExists(media));
    nextWriteAdds(bk, bk.folder, oldRecords, form);
    QVERIFY(!anyExists(media));
}

void TestWriteUndo::undoStoppedAtEachStep_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<int>("failAt");
    QTest::addColumn<QStringList>("undoSteps");
    for (const char* form : kForms) {
        QTest::addRow("%s, the store's move refused", form)
            << QString(form) << 2 << QStringList{"begin", "journal", "remove", "remove"};
        QTest::addRow("%s, the list's move refused", form)
            << QString(form) << 3 << QStringList{"begin", "journal", "move", "remove", "remove"};
        QTest::addRow("%s, every move done", form)
            << QString(form) << 4 << QStringList{"begin", "journal", "move", "move", "remove", "remove"};
    }
}

// The undo of a write refused at one of its moves (or of one that moved everything), stopped
// at each of its steps (the backup copied then): the undo changes nothing before its journal
// takes the write's out of play, so that the next read completes it into the old backup, never
// into the failed write; the media files the write added are gone, and the next write neither
// takes it over nor finds anything else of the failed write.
void TestWriteUndo::undoStoppedAtEachStep() {
    QFETCH(QString, form);
    QFETCH(int, failAt);
    QFETCH(QStringList, undoSteps);
    const GeneratedBackup bk = generate(formPlan(form));
    const QString list = formPlan(form).value("list").toString();
    const QStringList before = fileSnapshot(bk.folder);
    const QStringList oldRecords = recordContents(readBack(bk.folder, bk.folder + ".json"));
    // The folder without the journal, as the undo begins and once its journal stands.
    auto withoutJournal = [&]() {
        QStringList out;
        for (const QString& entry : testutil::folderSnapshot(bk.folder))
            if (!entry.startsWith("Tamberlinox-write.journal ")) out << entry;
        return out;
    };
    QStringList atBegin;
    QStringList atJournal;
    QStringList steps;
    QStringList stops;
    int movesDone = 0;
    const QStringList left = failAndUndo(bk, failingItems(), failAt, &movesDone, [&](const char* step) {
        steps << step;
        if (steps.last() == "begin") {
            atBegin = withoutJournal();
            return;
        }
        if (steps.last() == "journal") atJournal = withoutJournal();
        const QString folder = newDir("stop");
        stops << (copyTree(bk.folder, folder) ? folder : QString());
    });
    QCOMPARE(movesDone, failAt);
    QCOMPARE(left, QStringList());
    // The undo's journal first, then the old files go back, then the added media files go.
    QCOMPARE(steps, undoSteps);
    QCOMPARE(fileSnapshot(bk.folder), before);
    // Nothing of the folder but its journal changed before the undo's journal stood.
    QVERIFY(!atBegin.isEmpty());
    QCOMPARE(atJournal, atBegin);

    for (int i = 0; i < stops.size(); ++i) {
        const QString& folder = stops.at(i);
        const QString at = QString("%1 %2").arg(i).arg(steps.at(i + 1));
        QVERIFY2(!folder.isEmpty(), qPrintable(at));
        const QStringList mediaHere = newMedia(folder, list);
        // As the stop left it, the write's journal is out of play: a read completes the undo.
        QCOMPARE(BackupWriteJournal::completeBeforeReading(QDir(folder)), QString());
        QVERIFY2(writeLeftovers(folder).isEmpty(), qPrintable(at + ": " + writeLeftovers(folder).join(", ")));
        // The list and every stored file as before the write.
        QCOMPARE(fileSnapshot(folder), before);
        QVERIFY2(!anyExists(mediaHere), qPrintable(at));
        nextWriteAdds(bk, folder, oldRecords, at);
        QVERIFY2(!anyExists(mediaHere), qPrintable(at));
    }
}

void TestWriteUndo::releasedWriteLeavesNothing_data() {
    QTest::addColumn<QString>("form");
    for (const char* form : kForms) QTest::newRow(form) << QString(form);
}

// A write under the guard that succeeds and is released: the new records read back, and nothing
// the guard kept of the old files stays in the backup folder.
void TestWriteUndo::releasedWriteLeavesNothing() {
    QFETCH(QString, form);
    const GeneratedBackup bk = generate(formPlan(form));
    const QString list = formPlan(form).value("list").toString();
    const QList<Item> items = failingItems();
    BackupWriteGuard guard(QDir(bk.folder), items);
    guard.prepareThrow();
    {
        auto bm = bk.open();
        const Run r = writeFiles(*bm, items);
        QCOMPARE(r.boxes, QStringList());
        QCOMPARE(r.result, 1);
    }
    guard.release();
    QCOMPARE(writeLeftovers(bk.folder), QStringList());
    const QHash<QString, QJsonObject> rows = readBack(bk.folder, bk.folder + ".json");
    QCOMPARE(unevenRecords(rows), QStringList());
    QCOMPARE(rows.value(QString(kGroup) + "/ChatStorage.sqlite").value("plain_sha1").toString(),
             sha1(QByteArray(5000, 'n')));
    QVERIFY(QFileInfo::exists(newMedia(bk.folder, list).at(1)));
}

void TestWriteUndo::unlistedStoredFileIsWrittenAnew_data() {
    QTest::addColumn<QString>("form");
    for (const char* form : kForms) QTest::newRow(form) << QString(form);
}

// A stored file that no record lists stands where a new media file goes (an undo stopped before
// it removed it, under a key no record names): the write does not take its bytes over but writes
// the file anew under the key its new record carries, and the reader gets the media file back.
void TestWriteUndo::unlistedStoredFileIsWrittenAnew() {
    QFETCH(QString, form);
    const GeneratedBackup bk = generate(formPlan(form));
    const QString list = formPlan(form).value("list").toString();
    const QString path = "Message/Media/c/unlisted.jpg";
    const QString stored = storedFile(bk.folder, list, kGroup, path);
    QVERIFY(QDir().mkpath(QFileInfo(stored).path()));
    // Sixteen bytes no record's key wrote: what an undone write of another key leaves.
    QVERIFY(testutil::writeFile(stored, QByteArray::fromHex("00112233445566778899aabbccddeeff")));
    const QByteArray content = "the media file the user sent";
    {
        auto bm = bk.open();
        const Run r = writeFiles(*bm, {Item(kGroup, localFile("unlisted.jpg", content), path, false, false)});
        QCOMPARE(r.boxes, QStringList());
        QCOMPARE(r.result, 1);
    }
    QHash<QString, QJsonObject> rows;
    QString err;
    QVERIFY2(readBackFolder(bk.folder, bk.folder + ".json", &rows, &err), qPrintable(err));
    QCOMPARE(unevenRecords(rows), QStringList());
    QCOMPARE(rows.value(QString(kGroup) + "/" + path).value("plain_sha1").toString(), sha1(content));
}

void TestWriteUndo::replacedFileKeepsItsClass_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<int>("storeClass");
    for (const char* form : kForms) QTest::addRow("%s, the store of class 4", form) << QString(form) << 4;
    for (const char* form : {"encrypted Manifest.db", "plain Manifest.mbdb"})
        QTest::addRow("%s, the store of class 3", form) << QString(form) << 3;
}

// The store replaced by a write (an item of class 3, as the merge gives it) keeps its record's
// protection class, and in an encrypted backup its file decrypts with a key wrapped under that
// class.
void TestWriteUndo::replacedFileKeepsItsClass() {
    QFETCH(QString, form);
    QFETCH(int, storeClass);
    const GeneratedBackup bk = generate(formPlan(form, storeClass));
    const QByteArray content(3000, 's');
    {
        auto bm = bk.open();
        const Run r = writeFiles(
            *bm, {Item(kGroup, localFile("ChatStorage.sqlite", content), "ChatStorage.sqlite", true, false)});
        QCOMPARE(r.boxes, QStringList());
        QCOMPARE(r.result, 1);
    }
    QHash<QString, QJsonObject> rows;
    QString err;
    QVERIFY2(readBackFolder(bk.folder, bk.folder + ".json", &rows, &err), qPrintable(err));
    QCOMPARE(unevenRecords(rows), QStringList());
    const QJsonObject store = rows.value(QString(kGroup) + "/ChatStorage.sqlite");
    QCOMPARE(store.value("plain_sha1").toString(), sha1(content));
    QCOMPARE(store.value("protectionClass").toInt(), storeClass);
    if (form.startsWith("encrypted") || form == "iOS 10 form")
        QCOMPARE(store.value("key_class").toInt(), storeClass);
    else
        QVERIFY(!store.contains("key_class"));
}

void TestWriteUndo::undoWithoutItsJournal_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<int>("failAt");
    QTest::addColumn<bool>("refusedAgain");
    for (const char* form : kForms) {
        QTest::addRow("%s, the first move refused", form) << QString(form) << 0 << false;
        QTest::addRow("%s, the store's move refused", form) << QString(form) << 2 << false;
        QTest::addRow("%s, the list's move refused", form) << QString(form) << 3 << false;
        QTest::addRow("%s, the list's move refused, and again when completed", form)
            << QString(form) << 3 << true;
    }
}

// An undo that cannot write its own journal (the disk full, the folder taking no new file) while
// unlinks and renames still work. Where nothing of the write is in place, taking the write's
// journal away is the whole undo. Otherwise nothing that holds old content goes: the write is
// completed and the undo says the backup now holds it; where even that fails, the old files stay
// kept, the undo says the write is completed when the backup is next opened, and it is.
void TestWriteUndo::undoWithoutItsJournal() {
    QFETCH(QString, form);
    QFETCH(int, failAt);
    QFETCH(bool, refusedAgain);
    const GeneratedBackup bk = generate(formPlan(form));
    const QString list = formPlan(form).value("list").toString();
    const QString store = storedFile(bk.folder, list, kGroup, "ChatStorage.sqlite");
    const QByteArray oldStore = testutil::readFile(store);
    const QStringList before = testutil::folderSnapshot(bk.folder);
    const QStringList oldRecords = recordContents(readBack(bk.folder, bk.folder + ".json"));
    QStringList steps;
    QString pinned;
    QString notUndone;
    int movesDone = 0;
    BackupWriteGuard::setJournalFaultHook([&]() {
        steps << "journaling";
        if (refusedAgain) {
            const QStringList sources = journalSources(bk.folder);
            if (failAt < sources.size() && pin(sources.at(failAt), true)) pinned = sources.at(failAt);
        }
        throw std::runtime_error("can not create Tamberlinox-write.journal. No space left on device");
    });
    const QStringList left = failAndUndo(
        bk, failingItems(), failAt, &movesDone, [&](const char* step) { steps << step; }, &notUndone);
    BackupWriteGuard::setJournalFaultHook(nullptr);
    QCOMPARE(movesDone, failAt);
    if (failAt == 0) {
        QCOMPARE(steps, QStringList{"begin"});
        QCOMPARE(notUndone, QString());
        QCOMPARE(left, QStringList());
        QCOMPARE(writeLeftovers(bk.folder), QStringList());
        QCOMPARE(testutil::folderSnapshot(bk.folder), before);
        return;
    }
    QCOMPARE(steps, (QStringList{"begin", "journaling"}));
    QVERIFY2(
        notUndone.contains("could not be undone: can not create Tamberlinox-write.journal. No space left"),
        qPrintable(notUndone));
    if (refusedAgain) {
        QVERIFY(!pinned.isEmpty());
        pin(pinned, false);
        QVERIFY2(notUndone.contains("completed the next time the backup is opened"), qPrintable(notUndone));
        QVERIFY2(notUndone.contains(QFileInfo(pinned).path() + "/Manifest."), qPrintable(notUndone));
        QVERIFY(QFileInfo::exists(bk.folder + "/Tamberlinox-write.journal"));
        // The old store is still held in the folder, under a temporary name.
        bool held = false;
        QDirIterator it(QFileInfo(store).path(), QDir::Files);
        while (it.hasNext())
            if (it.next() != store && testutil::readFile(it.filePath()) == oldStore) held = true;
        QVERIFY(held);
        QCOMPARE(BackupWriteJournal::completeBeforeReading(QDir(bk.folder)), QString());
    } else {
        QVERIFY2(notUndone.contains("now holds everything the write was to put there"),
                 qPrintable(notUndone));
    }
    // The backup holds the whole write, and nothing else of it or of the undo.
    QCOMPARE(writeLeftovers(bk.folder), QStringList());
    const QHash<QString, QJsonObject> rows = readBack(bk.folder, bk.folder + ".json");
    QCOMPARE(unevenRecords(rows), QStringList());
    QCOMPARE(rows.value(QString(kGroup) + "/ChatStorage.sqlite").value("plain_sha1").toString(),
             sha1(QByteArray(5000, 'n')));
    QCOMPARE(rows.value(QString(kGroup) + "/" + kNewMedia[1]).value("plain_sha1").toString(),
             sha1("other new media"));
    QVERIFY(left.contains(store));
    QVERIFY(recordContents(rows) != oldRecords);
}

void TestWriteUndo::linkPutBackInside_data() {
    QTest::addColumn<bool>("folderLinkedOut");
    QTest::newRow("the place's folder as it was") << false;
    QTest::newRow("the place's folder turned into a link to a folder outside") << true;
}

// A stored file that was a link gets its link back through its folder opened without following
// a link: where another program turned that two-digit folder into a link to a folder outside,
// nothing outside changes, and the place is named.
void TestWriteUndo::linkPutBackInside() {
    QFETCH(bool, folderLinkedOut);
    const GeneratedBackup bk = generate(formPlan("plain Manifest.db"));
    const QString store = storedFile(bk.folder, "db", kGroup, "ChatStorage.sqlite");
    const QString decoy = bk.folder + "-decoy";
    QVERIFY(testutil::writeFile(decoy, "decoy"));
    QVERIFY(QFile::remove(store));
    QVERIFY(QFile::link(decoy, store));
    const QList<Item> items{
        Item(kGroup, localFile("ChatStorage.sqlite", "new store"), "ChatStorage.sqlite", true, false)};
    BackupWriteGuard guard(QDir(bk.folder), items);
    guard.prepareThrow();
    {
        auto bm = bk.open();
        const Run r = writeFiles(*bm, items);
        QCOMPARE(r.result, 1);
    }
    QVERIFY(!QFileInfo(store).isSymLink());
    const QString sub = QFileInfo(store).path();
    const QString outside = bk.folder + "-outside";
    QVERIFY(QDir().mkpath(outside));
    if (folderLinkedOut) {
        QVERIFY(QDir().rename(sub, outside + "/sub"));
        QVERIFY(QFile::link(outside + "/sub", sub));
    }
    const QByteArray outsideBefore = testutil::treeState(outside);

    const QStringList left = guard.restore();
    QCOMPARE(testutil::treeState(outside), outsideBefore);
    QCOMPARE(testutil::readFile(decoy), QByteArray("decoy"));
    if (folderLinkedOut) {
        QCOMPARE(left, QStringList{store});
        QVERIFY(QFileInfo(sub).isSymLink());
        QCOMPARE(testutil::readFile(outside + "/sub/" + QFileInfo(store).fileName()),
                 QByteArray("new store"));
    } else {
        QCOMPARE(left, QStringList());
        QVERIFY(QFileInfo(store).isSymLink());
        QCOMPARE(QFileInfo(store).symLinkTarget(), decoy);
    }
}

void TestWriteUndo::placeChangedInPlace_data() {
    QTest::addColumn<QString>("form");
    QTest::newRow("plain Manifest.db") << "plain Manifest.db";
    QTest::newRow("encrypted Manifest.mbdb") << "encrypted Manifest.mbdb";
}

// A stored file that another program rewrote in place while the guard held it (its kept link
// changed with it): the undo writes the copy it kept beside the place and moves it back, with
// the file's bytes, permissions and times as they were.
void TestWriteUndo::placeChangedInPlace() {
    QFETCH(QString, form);
    const GeneratedBackup bk = generate(formPlan(form));
    const QString list = formPlan(form).value("list").toString();
    const QString store = storedFile(bk.folder, list, kGroup, "ChatStorage.sqlite");
    QVERIFY(QFile::setPermissions(store, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    // The files with their content and times (a folder's time moves with every name it gains).
    auto files = [&bk]() {
        QStringList out;
        for (const QString& entry : testutil::folderSnapshot(bk.folder, true))
            if (!entry.contains(" dir ")) out << entry;
        return out;
    };
    const QStringList before = files();
    const QList<Item> items{
        Item(kGroup, localFile("ChatStorage.sqlite", "new store"), "ChatStorage.sqlite", true, false)};
    BackupWriteGuard guard(QDir(bk.folder), items);
    guard.prepareThrow();
    {
        QFile f(store);
        QVERIFY(f.open(QIODevice::ReadWrite | QIODevice::Truncate));
        QVERIFY(f.write("rewritten in place") > 0);
    }
    QCOMPARE(guard.restore(), QStringList());
    QCOMPARE(guard.notUndoneText(), QString());
    QCOMPARE(writeLeftovers(bk.folder), QStringList());
    QCOMPARE(files(), before);
    QCOMPARE(QFile::permissions(store),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup);
}

QTEST_MAIN(TestWriteUndo)
#include "tst_writeundo.moc"
