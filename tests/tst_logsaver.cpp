// Daily log files.
#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>

#include <ctime>

#include <thread>
#include <vector>

#include "common/logsaver.h"
#include "testutil.h"

namespace {

// The time fixedClock returns. Tests set it before logging, and the logger reads it through
// logsaver_set_clock.
QDateTime g_now;
QDateTime fixedClock() {
    return g_now;
}

QString readFile(const QString& path) {
    return QString::fromUtf8(testutil::readFile(path));
}

// When this variable is set, the test object's constructor runs runFatalChild instead of the
// tests, writing logs into the named folder.
const char kChildDirVar[] = "TLX_LOGSAVER_CHILD_DIR";

// Run as a child of the test: logs a debug line, then a fatal one, which must abort.
void runFatalChild(const QString& dir) {
    // A zero core size limit keeps the abort from leaving a core file.
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    g_now = QDateTime(QDate(2024, 3, 5), QTime(10, 0, 0));
    logsaver_set_clock(fixedClock);
    logsaver_install_msghandler(dir, 10);
    // "%1" is passed as an argument, so the line must carry it literally.
    qDebug("child debug %s", "%1");
    qFatal("child fatal %d", 42);
}

}  // namespace

class TestLogSaver : public QObject {
    Q_OBJECT
public:
    // Runs before any test slot. In the child process runFatalChild ends in qFatal, so the tests
    // never start there.
    TestLogSaver() {
        const QByteArray childDir = qgetenv(kChildDirVar);
        if (!childDir.isEmpty()) runFatalChild(QString::fromUtf8(childDir));
    }

private slots:
    void init();
    void cleanup();
    void lines_data();
    void lines();
    void newFileEachDay();
    void createsMissingFolder();
    void prune_data();
    void prune();
    void threadsWriteWholeLines();
    void fileTakenAwayIsMadeAgain_data();
    void fileTakenAwayIsMadeAgain();
    void systemClockIsLocalTime_data();
    void systemClockIsLocalTime();
    void fatalAborts();

private:
    // QtTest's message handler, put back after each test so logging does not leak into the next
    // one.
    QtMessageHandler m_testHandler = nullptr;
    QScopedPointer<QTemporaryDir> m_dir;
};

void TestLogSaver::init() {
    // Keep QtTest's own handler to put back after each test.
    m_testHandler = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(m_testHandler);
    m_dir.reset(new QTemporaryDir);
    logsaver_set_clock(fixedClock);
}

void TestLogSaver::cleanup() {
    qInstallMessageHandler(m_testHandler);
    // A null clock makes the logger use the system clock again.
    logsaver_set_clock(nullptr);
}

void TestLogSaver::lines_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QTime>("time");
    QTest::addColumn<QString>("line");
    // Each line is "(L hh:mm:ss) text", with L being D, I, W or C here. Text goes through "%s", so
    // "%" and "%1" are kept as written.
    QTest::newRow("warning keeps %1") << int(QtWarningMsg) << "MainWindow::load, 100% %1 done" << QTime(10, 0)
                                      << "(W 10:00:00) MainWindow::load, 100% %1 done";
    QTest::newRow("debug") << int(QtDebugMsg) << "x %2" << QTime(0, 0, 1) << "(D 00:00:01) x %2";
    QTest::newRow("critical") << int(QtCriticalMsg) << "c" << QTime(23, 59, 59) << "(C 23:59:59) c";
    QTest::newRow("info") << int(QtInfoMsg) << "i" << QTime(9, 5, 7) << "(I 09:05:07) i";
    QTest::newRow("utf-8") << int(QtWarningMsg) << QString::fromUtf8("caf\xc3\xa9 \xe4\xb8\xad")
                           << QTime(12, 0) << QString::fromUtf8("(W 12:00:00) caf\xc3\xa9 \xe4\xb8\xad");
}

void TestLogSaver::lines() {
    QFETCH(int, type);
    QFETCH(QString, text);
    QFETCH(QTime, time);
    QFETCH(QString, line);
    g_now = QDateTime(QDate(2024, 3, 5), time);
    logsaver_install_msghandler(m_dir->path(), 10);
    const QByteArray utf8 = text.toUtf8();
    switch (type) {
        case QtDebugMsg:
            qDebug("%s", utf8.constData());
            break;
        case QtInfoMsg:
            qInfo("%s", utf8.constData());
            break;
        case QtWarningMsg:
            qWarning("%s", utf8.constData());
            break;
        default:
            qCritical("%s", utf8.constData());
            break;
    }
    // A second line shows that the file is appended to, with the same timestamp.
    qWarning("second");
    // The file is named from the clock's date: 2024-03-05 gives log-20240305.txt.
    const QString content = readFile(m_dir->filePath("log-20240305.txt"));
    QCOMPARE(content, line + "\n(W " + time.toString("hh:mm:ss") + ") second\n");
}

void TestLogSaver::newFileEachDay() {
    logsaver_install_msghandler(m_dir->path(), 10);
    // Crossing midnight between two calls writes to a new file named for the new date.
    g_now = QDateTime(QDate(2023, 12, 31), QTime(23, 59, 59));
    qWarning("before midnight");
    g_now = QDateTime(QDate(2024, 1, 1), QTime(0, 0, 0));
    qWarning("after midnight");
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files, QDir::Name),
             (QStringList{"log-20231231.txt", "log-20240101.txt"}));
    QCOMPARE(readFile(m_dir->filePath("log-20231231.txt")), QString("(W 23:59:59) before midnight\n"));
    QCOMPARE(readFile(m_dir->filePath("log-20240101.txt")), QString("(W 00:00:00) after midnight\n"));
}

void TestLogSaver::createsMissingFolder() {
    const QString dir = m_dir->filePath("a/b/qlogs");
    logsaver_install_msghandler(dir, 10);  // a missing folder prunes nothing
    QVERIFY(!QFileInfo::exists(dir));
    g_now = QDateTime(QDate(2024, 3, 5), QTime(8, 0));
    qWarning("first");
    QCOMPARE(readFile(dir + "/log-20240305.txt"), QString("(W 08:00:00) first\n"));
}

void TestLogSaver::prune_data() {
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<int>("keep");
    QTest::addColumn<QStringList>("left");
    QStringList twelve;
    // log-20240501.txt to log-20240512.txt. Keeping 10 removes the first two by name, 01 and 02.
    for (int d = 1; d <= 12; ++d) twelve << QString("log-202405%1.txt").arg(d, 2, 10, QChar('0'));
    QTest::newRow("twelve days keep ten") << twelve << 10 << QStringList(twelve.mid(2));
    QTest::newRow("fewer than kept") << QStringList(twelve.mid(0, 3)) << 10 << QStringList(twelve.mid(0, 3));
    // Non-log files are counted too and sorted by name before the logs, so with 2 kept, B.txt and
    // a.txt are removed.
    QTest::newRow("other files count in name order")
        << (QStringList{"B.txt", "a.txt", "log-20240101.txt", "log-20240102.txt"}) << 2
        << (QStringList{"log-20240101.txt", "log-20240102.txt"});
    // Hidden files and folders are neither counted nor removed. Of the two logs, only the later
    // one is kept.
    QTest::newRow("hidden files and folders stay")
        << (QStringList{".hidden", "dir/", "log-20240101.txt", "log-20240102.txt"}) << 1
        << (QStringList{".hidden", "dir", "log-20240102.txt"});
    QTest::newRow("keep none") << QStringList(twelve.mid(0, 2)) << 0 << QStringList{};
}

void TestLogSaver::prune() {
    QFETCH(QStringList, files);
    QFETCH(int, keep);
    QFETCH(QStringList, left);
    QDir dir(m_dir->path());
    for (const QString& f : files) {
        if (f.endsWith('/')) {
            QVERIFY(dir.mkdir(f.chopped(1)));
            continue;
        }
        QFile file(dir.filePath(f));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("x\n");
    }
    // Pruning happens when the handler is installed. No line is logged here.
    logsaver_install_msghandler(dir.path(), keep);
    QCOMPARE(dir.entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name), left);
}

void TestLogSaver::threadsWriteWholeLines() {
    logsaver_install_msghandler(m_dir->path(), 10);
    g_now = QDateTime(QDate(2024, 3, 5), QTime(11, 0));
    const QByteArray filler(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads each log 200 lines of over 300 characters. The file must hold 800 whole
        // lines that never interleave.
        threads.emplace_back([t, &filler]() {
            for (int i = 0; i < 200; ++i) qWarning("thread %d message %d %s", t, i, filler.constData());
        });
    }
    for (auto& th : threads) th.join();
    const QStringList lines = readFile(m_dir->filePath("log-20240305.txt")).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 800);
    const QRegularExpression re("^\\(W 11:00:00\\) thread (\\d) message (\\d+) x{300}$");
    QSet<QString> seen;
    for (const QString& l : lines) {
        const auto m = re.match(l);
        QVERIFY2(m.hasMatch(), qPrintable(l.left(80)));
        seen.insert(m.captured(1) + "/" + m.captured(2));
    }
    // Every thread and message number pair appears exactly once, so no line was lost or
    // duplicated.
    QCOMPARE(seen.size(), 800);
}

void TestLogSaver::fileTakenAwayIsMadeAgain_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("file removed") << "remove";
    QTest::newRow("file renamed (rotated)") << "rename";
    QTest::newRow("folder removed") << "folder";
}

// A log file that is removed, renamed or loses its folder while the program runs is made again
// for the lines that follow, and a renamed one keeps what it held.
void TestLogSaver::fileTakenAwayIsMadeAgain() {
    QFETCH(QString, how);
    const QString dir = m_dir->filePath("qlogs");
    const QString log = dir + "/log-20240305.txt";
    logsaver_install_msghandler(dir, 10);
    g_now = QDateTime(QDate(2024, 3, 5), QTime(9, 0, 0));
    qWarning("one");
    qWarning("two");
    QCOMPARE(readFile(log), QString("(W 09:00:00) one\n(W 09:00:00) two\n"));
    if (how == "remove") {
        QVERIFY(QFile::remove(log));
    } else if (how == "rename") {
        QVERIFY(QFile::rename(log, dir + "/old.txt"));
    } else {
        QVERIFY(QDir(dir).removeRecursively());
    }
    // One second later, so the line in the new file is told apart from the old ones by its time.
    g_now = g_now.addSecs(1);
    qWarning("three");
    // The new file holds only the line that came after the removal.
    QCOMPARE(readFile(log), QString("(W 09:00:01) three\n"));
    if (how == "rename")
        QCOMPARE(readFile(dir + "/old.txt"), QString("(W 09:00:00) one\n(W 09:00:00) two\n"));
}

void TestLogSaver::systemClockIsLocalTime_data() {
    QTest::addColumn<QByteArray>("zone");
    QTest::newRow("UTC") << QByteArray("UTC0");
    // In POSIX TZ syntax the sign is inverted: "XYZ-14" is 14 hours east of UTC and "ABC+11" is 11
    // hours west.
    QTest::newRow("14 hours east") << QByteArray("XYZ-14");
    QTest::newRow("11 hours west") << QByteArray("ABC+11");
}

// Without the test clock a line carries the local date and time that QDateTime gives, in any
// time zone.
void TestLogSaver::systemClockIsLocalTime() {
    QFETCH(QByteArray, zone);
    const QByteArray oldZone = qgetenv("TZ");
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", zone);
    // The program takes a changed zone within a second; the test does not wait for that.
    ::tzset();
    // With no test clock set, the logger takes the current time.
    logsaver_set_clock(nullptr);
    logsaver_install_msghandler(m_dir->path(), 10);
    // before and after bracket the log call, so the line's time must fall between them.
    const QDateTime before = QDateTime::currentDateTime();
    qWarning("now");
    const QDateTime after = QDateTime::currentDateTime();
    // The zone is restored before the checks so that a failing check does not leave it changed.
    if (hadZone)
        qputenv("TZ", oldZone);
    else
        qunsetenv("TZ");
    ::tzset();
    const QStringList files = QDir(m_dir->path()).entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    const QString line = readFile(m_dir->filePath(files.first()));
    bool found = false;
    // Steps through each whole second from before, with milliseconds dropped, to after. For
    // example, from 10:00:00.900 to 10:00:01.100 it tries 10:00:00 and 10:00:01, which covers a
    // second or a midnight tick during the call.
    for (QDateTime t = before.addMSecs(-before.time().msec()); t <= after; t = t.addSecs(1))
        found = found || (files.first() == "log-" + t.toString("yyyyMMdd") + ".txt" &&
                          line == "(W " + t.toString("hh:mm:ss") + ") now\n");
    QVERIFY2(found, qPrintable(files.first() + ": " + line + " " + before.toString(Qt::ISODate)));
}

void TestLogSaver::fatalAborts() {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kChildDirVar, m_dir->path());
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    // Waits up to 300000 ms, which is five minutes, for the child to end.
    QVERIFY(child.waitForFinished(300000));
    // qFatal aborts the child, which QProcess reports as a crash rather than a normal exit.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    // The debug text also reaches the child's standard output, not just the file.
    QVERIFY(child.readAllStandardOutput().contains("child debug %1\n"));
    // The fatal line, marked F, is written to the file before the abort.
    QCOMPARE(readFile(m_dir->filePath("log-20240305.txt")),
             QString("(D 10:00:00) child debug %1\n(F 10:00:00) child fatal 42\n"));
}

TLX_TEST_MAIN(TestLogSaver)
#include "tst_logsaver.moc"
