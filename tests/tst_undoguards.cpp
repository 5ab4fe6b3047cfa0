// The undo guards: a transaction, an edit and the files of a run are undone unless the
// run says it is complete, also when it ends by an exception.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>

#include "common/UndoGuards.h"
#include "testutil.h"

namespace {

// A connection that records what it was asked to do; commits fail when told to.
struct FakeConnection {
    QStringList calls;
    bool open = false;
    bool failCommit = false;
    void beginTran() {
        calls << "begin";
        open = true;
    }
    void commitTran() {
        calls << "commit";
        if (failCommit) throw std::runtime_error("disk full");
        open = false;
    }
    void rollbackTran() {
        calls << "rollback";
        open = false;
    }
    bool inTransaction() const { return open; }
};

// A store whose failed save rolls back and throws, as IOSWhatsAppDb::endEdit does.
struct FakeStore {
    QStringList calls;
    bool failSave = false;
    void beginEdit() { calls << "begin"; }
    void endEdit(bool commit) {
        calls << (commit ? "save" : "discard");
        if (commit && failSave) throw std::runtime_error("disk full");
    }
};

}  // namespace

class TestUndoGuards : public QObject {
    Q_OBJECT
private slots:
    void transaction_data();
    void transaction();
    void edit_data();
    void edit();
    void createdPaths();
};

void TestUndoGuards::transaction_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("calls");
    QTest::newRow("committed") << "commit"
                               << "begin,commit";
    QTest::newRow("left by an exception") << "throw"
                                          << "begin,rollback";
    QTest::newRow("commit fails") << "failing commit"
                                  << "begin,commit,rollback";
}

void TestUndoGuards::transaction() {
    QFETCH(QString, how);
    QFETCH(QString, calls);
    FakeConnection db;
    db.failCommit = how == "failing commit";
    try {
        TransactionGuard<FakeConnection> tran(db);
        if (how == "throw") throw std::runtime_error("step failed");
        tran.commit();
    } catch (const std::exception&) {
        QVERIFY(how != "commit");
    }
    QCOMPARE(db.calls.join(','), calls);
    QVERIFY(!db.inTransaction());
}

void TestUndoGuards::edit_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("calls");
    QTest::newRow("saved") << "commit"
                           << "begin,save";
    QTest::newRow("left by an exception") << "throw"
                                          << "begin,discard";
    QTest::newRow("save fails") << "failing save"
                                << "begin,save,discard";
}

void TestUndoGuards::edit() {
    QFETCH(QString, how);
    QFETCH(QString, calls);
    FakeStore store;
    store.failSave = how == "failing save";
    try {
        EditGuard<FakeStore> edit(store);
        if (how == "throw") throw std::runtime_error("step failed");
        edit.commit();
    } catch (const std::exception&) {
        QVERIFY(how != "commit");
    }
    QCOMPARE(store.calls.join(','), calls);
}

void TestUndoGuards::createdPaths() {
    QTemporaryDir dir;
    const QString existing = dir.filePath("existing");
    QVERIFY(QDir().mkpath(existing));
    QVERIFY(testutil::writeFile(existing + "/keep.txt", "keep"));

    // Not released: the new folders and files go, what was there before stays.
    {
        CreatedPathsGuard created;
        QVERIFY(created.makeFolder(existing + "/a/b"));
        QVERIFY(testutil::writeFile(existing + "/a/b/new.txt", "new"));
        created.addFile(existing + "/a/b/new.txt");
        QVERIFY(testutil::writeFile(existing + "/a/other.txt", "not noted"));
    }
    QVERIFY(!QFileInfo::exists(existing + "/a/b"));
    QVERIFY(QFileInfo::exists(existing + "/a/other.txt"));  // a folder holding more stays
    QVERIFY(QFileInfo::exists(existing + "/keep.txt"));

    // Released: everything stays.
    {
        CreatedPathsGuard created;
        QVERIFY(created.makeFolder(dir.filePath("c/d")));
        QVERIFY(testutil::writeFile(dir.filePath("c/d/f.txt"), "f"));
        created.addFile(dir.filePath("c/d/f.txt"));
        created.release();
    }
    QVERIFY(QFileInfo::exists(dir.filePath("c/d/f.txt")));

    // undo() now, then nothing more at the end.
    CreatedPathsGuard created;
    QVERIFY(created.makeFolder(dir.filePath("e")));
    created.undo();
    QVERIFY(!QFileInfo::exists(dir.filePath("e")));
    QVERIFY(QDir().mkpath(dir.filePath("e")));
}

TLX_TEST_MAIN(TestUndoGuards)
#include "tst_undoguards.moc"
