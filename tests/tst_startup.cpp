// The program's start and end: the storage warning, the normal end through Exit
// and the daily log files kept at start-up.
#include <QAction>
#include <QDate>
#include <QFile>
#include <QtTest>

#include <unistd.h>

#include <csignal>

#include "app/AppStartup.h"
#include "app/MainWindow.h"
#include "common/DataFolder.h"
#include "common/tipsutil.h"
#include "testutil.h"

namespace {

// Returns the first visible top-level MainWindow, or nullptr while none is up; the message-box
// hook uses it to record whether the window was already shown when a box appeared, and the poll
// uses it to know when Exit can be chosen.
MainWindow* shownWindow() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<MainWindow*>(w); m && m->isVisible()) return m;
    return nullptr;
}

// Runs the program until its window is shown, then chooses File > Exit. Records the
// message boxes shown meanwhile and whether the window was up when each came.
int runAndExit(QStringList* boxes, QList<bool>* windowShown) {
    // Every box is answered with Ok at once, so a modal box cannot stall the run. The hook
    // captures boxes and windowShown by reference, so it is cleared at the end, before those lists
    // can go out of scope.
    g_setMessageBoxHook([&](QMessageBox& box) {
        boxes->append(box.text());
        windowShown->append(shownWindow() != nullptr);
        return int(QMessageBox::Ok);
    });
    // The main window appears only after the start-up steps that g_runProgram performs inside its
    // event loop, so the test polls every 20 ms instead of choosing Exit up front.
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&poll] {
        if (MainWindow* w = shownWindow()) {
            // Stopping first queues Exit only once. The single shot has w as its context object,
            // so Qt drops the call if the window is destroyed before the 100 ms pass.
            poll.stop();
            QTimer::singleShot(100, w, [w] { w->findChild<QAction*>("actExit")->trigger(); });
        }
    });
    poll.start();
    // Blocks in the program's event loop until File > Exit ends it, and returns the exit status
    // the program chose.
    const int rc = g_runProgram(*qApp);
    g_setMessageBoxHook({});
    return rc;
}

}  // namespace

class TestStartup : public QObject {
    Q_OBJECT
private slots:
    void exitEndsWithStatusZeroAndKeepsTenLogs();
    void storageWarning_data();
    void storageWarning();
};

void TestStartup::exitEndsWithStatusZeroAndKeepsTenLogs() {
    const QString logs = g_dataSaveDir().filePath("qlogs");
    QVERIFY(QDir().mkpath(logs));
    QStringList old;
    // Counting down from 12 days ago to yesterday puts old in date order; the yyyyMMdd names sort
    // the same way, so the list matches QDir::Name order.
    for (int i = 12; i >= 1; --i) {
        const QString name = QDate::currentDate().addDays(-i).toString("'log-'yyyyMMdd'.txt'");
        QVERIFY(testutil::writeFile(logs + "/" + name, "(D 10:00:00) old\n"));
        old << name;
    }
    // As the program starts, with SIGPIPE at its default (which ends the process).
    struct sigaction before {};
    // Resetting SIGPIPE to its default before the run means the SIG_IGN found afterwards can only
    // come from the program's own start-up.
    before.sa_handler = SIG_DFL;
    sigemptyset(&before.sa_mask);
    QCOMPARE(sigaction(SIGPIPE, &before, nullptr), 0);
    QStringList boxes;
    QList<bool> shown;
    QCOMPARE(runAndExit(&boxes, &shown), 0);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join(" | ")));
    // A phone that closes its connection must not end the program.
    struct sigaction after {};
    QCOMPARE(sigaction(SIGPIPE, nullptr, &after), 0);
    QVERIFY(after.sa_handler == SIG_IGN);

    const QString today = QDate::currentDate().toString("'log-'yyyyMMdd'.txt'");
    // Twelve logs were written. old.mid(2) drops the two oldest (12 and 11 days back), so the
    // folder must hold the remaining ten plus the log created for today.
    QCOMPARE(QDir(logs).entryList(QDir::Files, QDir::Name), old.mid(2) + QStringList{today});
    const QString todays = QString::fromUtf8(testutil::readFile(logs + "/" + today));
    QVERIFY2(todays.contains(") main: Tamberlinox 1.0.0 started"), qPrintable(todays));
}

void TestStartup::storageWarning_data() {
    QTest::addColumn<bool>("readOnlyFolder");
    QTest::newRow("read-only folder") << true;
    QTest::newRow("folder behind a broken link") << false;
}

void TestStartup::storageWarning() {
    QFETCH(bool, readOnlyFolder);
    // Permission bits do not stop root from writing, so the read-only case would never warn.
    if (readOnlyFolder && ::geteuid() == 0) QSKIP("root may write into a read-only folder");
    const QString base = g_defaultSaveDirPath();
    const QString moved = base + ".moved";
    if (readOnlyFolder) {
        // Owner read and execute only: the folder can be listed but not written.
        QVERIFY(QFile::setPermissions(base, QFile::ReadOwner | QFile::ExeOwner));
    } else {
        // The real folder is moved aside and replaced by a symbolic link to a path that does not
        // exist.
        QVERIFY(QDir().rename(base, moved));
        QVERIFY(QFile::link(base + ".nowhere", base));
    }
    QStringList boxes;
    QList<bool> shown;
    const int rc = runAndExit(&boxes, &shown);
    // The folder is restored before any check, because a failing QCOMPARE returns from the test
    // and would leave later tests a broken data folder.
    if (readOnlyFolder) {
        QFile::setPermissions(base, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    } else {
        QFile::remove(base);
        QDir().rename(moved, base);
    }
    QCOMPARE(rc, 0);
    // Exactly one warning, and the window was already visible when it came.
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(shown, QList<bool>{true});
    QVERIFY2(boxes.at(0).startsWith("Please allow Tamberlinox to access storage on Mac. <a href=\""),
             qPrintable(boxes.at(0)));
    QVERIFY(boxes.at(0).contains("/tutorial/access-iphone-backups-on-mac-os-mojave.html\">How to?</a>"));
}

TLX_TEST_MAIN(TestStartup)
#include "tst_startup.moc"
