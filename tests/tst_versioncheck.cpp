// The daily requests to the vendor's server (version check and status-bar notice) with
// their state files, the obsolete-build answer, the vendor's pages, the About box and
// the small GET client they use.
#include <QAction>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QGraphicsView>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QtTest>

#include "app/AboutUsForm.h"
#include "app/HttpsGet.h"
#include "app/MainWindow.h"
#include "app/VersionCheck.h"
#include "common/DataFolder.h"
#include "common/ProgressForm.h"
#include "common/ServerBase.h"
#include "common/tipsutil.h"
#include "guitest.h"
#include "loopbackhttp.h"
#include "testutil.h"

namespace {

// This clock value is installed in initTestCase. Every stored time and every age in the rows is
// derived from it.
const qint64 kNow = 1800000000;  // the clock of every test here
// The request lines the loopback server must record for the version check and for the notice.
const QByteArray kVersionLine =
    "GET /sms_check_update.php?pid=7C1E93A05B2D4F68A9E0C3D15B7F2A46&ver=203&q=1 HTTP/1.1";
const QByteArray kNoticeLine = "GET /adv.php?pid=7C1E93A05B2D4F68A9E0C3D15B7F2A46 HTTP/1.1";
// The text of the box shown when the version answer names a download address.
const QString kObsolete =
    "This version of Tamberlinox software has become obsolete. Please download the latest version to install "
    "on your computer.";

// Both paths are removed as a file and as a folder, since the unreadable row makes the version
// path a folder.
void clearState() {
    for (const QString& path : {g_lastCheckVersionTimeFilePath(), g_lastAdvFilePath()}) {
        QFile::remove(path);
        QDir(path).removeRecursively();
    }
}

QList<QByteArray> requestLines(const guitest::LoopbackHttp& server) {
    QList<QByteArray> out;
    for (const guitest::HttpRequest& r : server.requests) out << r.requestLine;
    return out;
}

// Message boxes shown while it lives: their texts and button texts; answered with the
// first button.
class BoxRecorder {
public:
    // texts and buttonTexts grow together, so entry i of each belongs to the same box.
    BoxRecorder() {
        g_setMessageBoxHook([this](QMessageBox& box) {
            texts << box.text();
            QStringList buttons;
            for (QAbstractButton* b : box.buttons()) buttons << b->text();
            buttonTexts << buttons;
            return 0;
        });
    }
    // The hook captures this, so it is cleared here. Otherwise a later box would reach a destroyed
    // recorder.
    ~BoxRecorder() { g_setMessageBoxHook({}); }
    QStringList texts;
    QList<QStringList> buttonTexts;
};

}  // namespace

class TestVersionCheck : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void dailyRequestsWhenDue_data();
    void dailyRequestsWhenDue();
    void versionAnswer_data();
    void versionAnswer();
    void obsoleteAnswerWaitsForRunningOperation();
    void obsoleteAnswerEndsEventLoopNormally();
    void noticeAnswer_data();
    void noticeAnswer();
    void pages_data();
    void pages();
    void aboutBox();
    void allowedAddresses_data();
    void allowedAddresses();
    void clientOverRealServer_data();
    void clientOverRealServer();

private:
    // One loopback server serves the whole test case. init() clears its request log and queued
    // answers before each test.
    guitest::LoopbackHttp m_server;
};

void TestVersionCheck::initTestCase() {
    // The English translation is loaded so that the box and button texts compare with English
    // strings.
    auto* translator = new QTranslator(qApp);
    QVERIFY(translator->load(":/en.qm"));
    QCoreApplication::installTranslator(translator);
    // Off by default, so that closing the main window does not end the application. Only
    // obsoleteAnswerEndsEventLoopNormally turns it on.
    QApplication::setQuitOnLastWindowClosed(false);
    QVERIFY(m_server.listen());
    g_setServerBaseForTesting(m_server.baseUrl());
    versioncheck::setClockForTesting([] { return kNow; });
}

void TestVersionCheck::init() {
    clearState();
    m_server.requests.clear();
    m_server.answers.clear();
    // The base is set again because some tests point it elsewhere.
    g_setServerBaseForTesting(m_server.baseUrl());
}

void TestVersionCheck::cleanupTestCase() {
    // The fixed clock is removed at the end so that later code reads the real time.
    versioncheck::setClockForTesting({});
    clearState();
}

void TestVersionCheck::dailyRequestsWhenDue_data() {
    // Due when the stored time is missing, empty, zero, not a number, unreadable, more than 86400
    // s old, or in the future. Exactly 86400 s ago is not due. Digits before a NUL are still read.
    QTest::addColumn<QString>("state");  // "none", "folder" or the file's content
    QTest::addColumn<bool>("sent");
    QTest::newRow("no file") << "none" << true;
    QTest::newRow("empty") << "" << true;
    QTest::newRow("zero") << "0" << true;
    QTest::newRow("not a number") << "soon" << true;
    QTest::newRow("unreadable") << "folder" << true;
    QTest::newRow("86400 s ago") << QString::number(kNow - 86400) << false;
    QTest::newRow("86401 s ago") << QString::number(kNow - 86401) << true;
    QTest::newRow("an hour ago, NUL after it") << QString::number(kNow - 3600) + QChar(0) + "junk" << false;
    QTest::newRow("in the future") << QString::number(kNow + 10) << true;
}

void TestVersionCheck::dailyRequestsWhenDue() {
    QFETCH(QString, state);
    QFETCH(bool, sent);
    const QString path = g_lastCheckVersionTimeFilePath();
    if (state == "folder")
        QVERIFY(QDir().mkpath(path));
    else if (state != "none")
        QVERIFY(testutil::writeFile(path, state.toLatin1()));
    // A 500 answer to the version check keeps it from storing a time.
    m_server.answers << qMakePair(QByteArray("/sms_check_update.php"), guitest::HttpAnswer{500, "", false});

    // Constructing the main window alone starts the requests. The notice file is absent, yet the
    // notice request is sent or skipped together with the version check.
    MainWindow w(nullptr);
    if (sent) {
        QTRY_COMPARE_WITH_TIMEOUT(m_server.requests.size(), 2, 30000);
        QVERIFY(requestLines(m_server).contains(kVersionLine));
        QVERIFY(requestLines(m_server).contains(kNoticeLine));
    }
    // The extra wait gives stray requests time to arrive, so the exact count is checked both when
    // sent and when not.
    QTest::qWait(300);
    QCOMPARE(m_server.requests.size(), sent ? 2 : 0);
    // A non-200 version answer stores nothing.
    if (state == "none") QVERIFY(!QFileInfo::exists(path));
}

void TestVersionCheck::versionAnswer_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("silent");
    // The stored time is kNow only for a 200 answer that is not an address. Non-200 statuses, a
    // silent answer and a body over 200 KiB store nothing.
    QTest::addColumn<QByteArray>("stored");   // "-" for no file
    QTest::addColumn<QStringList>("opened");  // opener's arguments; empty: not called
    QTest::addColumn<bool>("ends");
    const QByteArray now = QByteArray::number(kNow);
    QTest::newRow("ok") << 200 << QByteArray("ok") << false << now << QStringList() << false;
    QTest::newRow("empty body") << 200 << QByteArray() << false << now << QStringList() << false;
    QTest::newRow("404") << 404 << QByteArray("ok") << false << QByteArray("-") << QStringList() << false;
    QTest::newRow("silent server") << 200 << QByteArray() << true << QByteArray("-") << QStringList()
                                   << false;
    QTest::newRow("over the size limit")
        << 200 << QByteArray(200 * 1024, 'x') << false << QByteArray("-") << QStringList() << false;
    // An address body closes the program after the obsolete box. The scheme is opened lower-cased
    // and a trailing line end is dropped.
    QTest::newRow("capital prefix") << 200 << QByteArray("HTTP://example.test/new") << false
                                    << QByteArray("-") << QStringList{"http://example.test/new"} << true;
    QTest::newRow("https, line end") << 200 << QByteArray("https://example.test/dl?v=2\n") << false
                                     << QByteArray("-") << QStringList{"https://example.test/dl?v=2"} << true;
    // This body is not taken as an address, so the opener is not called, but the box is still
    // shown and the program still ends.
    QTest::newRow("shell text is no address") << 200 << QByteArray("http://x\"; touch /tmp/tlx-owned; \"")
                                              << false << QByteArray("-") << QStringList() << true;
    QTest::newRow("no host") << 200 << QByteArray("http://") << false << QByteArray("-") << QStringList()
                             << true;
}

void TestVersionCheck::versionAnswer() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, silent);
    QFETCH(QByteArray, stored);
    QFETCH(QStringList, opened);
    QFETCH(bool, ends);
    m_server.answers << qMakePair(QByteArray("/sms_check_update.php"),
                                  guitest::HttpAnswer{status, body, silent});
    testutil::RecordingOpener opener;
    BoxRecorder boxes;
    MainWindow w(nullptr);
    w.show();
    // The window must be shown and exposed, because the test checks when it is hidden.
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTRY_VERIFY_WITH_TIMEOUT(m_server.requests.size() == 2, 30000);
    if (ends) {
        // An address answer hides the window after one box that has a single Download button.
        QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), 30000);
        QCOMPARE(boxes.texts, QStringList{kObsolete});
        QCOMPARE(boxes.buttonTexts.value(0), QStringList{"Download"});
    } else {
        // Otherwise the window stays visible for half a second and no box appears.
        QTest::qWait(500);
        QVERIFY(w.isVisible());
        QCOMPARE(boxes.texts, QStringList());
    }
    // A short timeout is used when no call is expected, and a long one when a call is expected.
    QCOMPARE(opener.waitForCall(opened.isEmpty() ? 300 : 20000), opened);
    const QString path = g_lastCheckVersionTimeFilePath();
    const auto storedNow = [&path] {
        return QFileInfo::exists(path) ? testutil::readFile(path) : QByteArray("-");
    };
    // A stored time comes once the answer has been handled.
    if (stored != "-") QTRY_COMPARE_WITH_TIMEOUT(storedNow(), stored, 30000);
    // Checked again without waiting, so rows expecting no file are verified too.
    QCOMPARE(storedNow(), stored);
    // This file would exist only if the body's shell text had been run.
    QVERIFY(!QFileInfo::exists("/tmp/tlx-owned"));
}

void TestVersionCheck::obsoleteAnswerWaitsForRunningOperation() {
    // A backup's progress form is open when the answer arrives: the program ends only
    // after it has closed.
    m_server.answers << qMakePair(QByteArray("/sms_check_update.php"),
                                  guitest::HttpAnswer{200, "http://example.test/new", false});
    testutil::RecordingOpener opener;
    BoxRecorder boxes;
    MainWindow w(nullptr);
    w.show();
    // The progress form is a child of the window and stands for a running operation.
    auto* form = new ProgressForm(QString(), &w);
    form->setVisible(true);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.texts, QStringList{kObsolete}, 30000);
    QCOMPARE(opener.waitForCall(), QStringList{"http://example.test/new"});
    QTest::qWait(400);
    // The box and the opener call have already happened, yet the window is still visible 400 ms
    // later.
    QVERIFY(w.isVisible());
    // Finishing the operation closes the form, and only then does the window close.
    form->invokeSucceed(QString());
    QTRY_VERIFY_WITH_TIMEOUT(!form->isVisible(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), 30000);
}

void TestVersionCheck::obsoleteAnswerEndsEventLoopNormally() {
    m_server.answers << qMakePair(QByteArray("/sms_check_update.php"),
                                  guitest::HttpAnswer{200, "http://example.test/new", false});
    testutil::RecordingOpener opener;
    BoxRecorder boxes;
    // Turned on so that closing the main window ends exec(). It is reset right after the block.
    QApplication::setQuitOnLastWindowClosed(true);
    int status = -1;
    {
        MainWindow w(nullptr);
        w.show();
        // This is a fallback: if the window never closes, exec() returns 7 and the check for 0
        // fails instead of hanging.
        QTimer::singleShot(20000, qApp, [] { QCoreApplication::exit(7); });
        status = QCoreApplication::exec();
    }
    QApplication::setQuitOnLastWindowClosed(false);
    QCOMPARE(status, 0);
    QCOMPARE(opener.waitForCall(), QStringList{"http://example.test/new"});
}

void TestVersionCheck::noticeAnswer_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("server");
    QTest::addColumn<QString>("shown");  // also the stored notice
    // Used as the stored notice before the window opens. Rejected answers leave it both shown and
    // stored.
    const QString old = "<a href=\"https://old\">old</a>";
    // An accepted body is a single link. The tag is lower-cased and a style attribute is put
    // before href.
    QTest::newRow("capital tag")
        << 200 << QByteArray("<A href=\"https://x\">N</a>") << true
        << "<a style=\"color:#FF8B00;text-decoration:none;\" href=\"https://x\">N</a>";
    QTest::newRow("UTF-8, NUL after it")
        << 200
        << QByteArray(
               "<a href=\"https://y\">Gr\xc3\xbc\xc3\x9f"
               "e</a>\0tail",
               36)
        << true
        << QString::fromUtf8("<a style=\"color:#FF8B00;text-decoration:none;\" href=\"https://y\">Grüße</a>");
    // Text before the link makes the body unacceptable.
    QTest::newRow("no link") << 200 << QByteArray("hello <a href=\"https://x\">N</a>") << true << old;
    QTest::newRow("500") << 500 << QByteArray("<a href=\"https://x\">N</a>") << true << old;
    QTest::newRow("no server") << 200 << QByteArray() << false << old;
}

void TestVersionCheck::noticeAnswer() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, server);
    QFETCH(QString, shown);
    const QString old = "<a href=\"https://old\">old</a>";
    // The label starts from the stored notice, so the old text is what a rejected answer leaves
    // shown.
    QVERIFY(testutil::writeFile(g_lastAdvFilePath(), old.toUtf8()));
    m_server.answers << qMakePair(QByteArray("/adv.php"), guitest::HttpAnswer{status, body, false});
    // The base is moved away from the test server, so no answer can arrive.
    if (!server) g_setServerBaseForTesting("http://127.0.0.1:9");
    BoxRecorder boxes;
    MainWindow w(nullptr);
    auto* label = w.findChild<QLabel*>("lbAdv");
    // The two requests are awaited only when the test server is in use.
    if (server) QTRY_COMPARE_WITH_TIMEOUT(m_server.requests.size(), 2, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), shown, 30000);
    QTest::qWait(300);
    QCOMPARE(label->text(), shown);
    // The file holds exactly the text the label shows.
    QCOMPARE(QString::fromUtf8(testutil::readFile(g_lastAdvFilePath())), shown);
    QCOMPARE(boxes.texts, QStringList());
}

void TestVersionCheck::pages_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("path");
    // Each action opens the base followed by its path. The base's trailing slash is not doubled.
    QTest::newRow("Help") << "actHelp"
                          << "/lanterquay/help.html";
    QTest::newRow("Feedback and Support") << "actFeedback"
                                          << "/support.html";
    QTest::newRow("Home") << "actHome"
                          << "/lanterquay.html";
    QTest::newRow("Check for Update")
        << "actCheckUpdate"
        << "/sms_check_update.php?pid=7C1E93A05B2D4F68A9E0C3D15B7F2A46&ver=203&vs=123456&sys=linux";
}

void TestVersionCheck::pages() {
    QFETCH(QString, action);
    QFETCH(QString, path);
    // A recent check time keeps the daily requests from running during the test.
    QVERIFY(testutil::writeFile(g_lastCheckVersionTimeFilePath(), QByteArray::number(kNow - 10)));
    g_setServerBaseForTesting("https://www.tamberlinox.example/");
    MainWindow w(nullptr);
    testutil::RecordingOpener opener;
    auto* act = w.findChild<QAction*>(action);
    QVERIFY(act);
    act->trigger();
    QCOMPARE(opener.waitForCall(), QStringList{"https://www.tamberlinox.example" + path});
}

void TestVersionCheck::aboutBox() {
    QVERIFY(testutil::writeFile(g_lastCheckVersionTimeFilePath(), QByteArray::number(kNow - 10)));
    MainWindow w(nullptr);
    QString title, product, copyright, home;
    QSize size;
    bool picture = false;
    // The callback runs while the dialog is modal. It records the labels, the size and whether the
    // picture's scene is 64 high, then clicks OK so that trigger() returns.
    auto act = guitest::onModal<AboutUsForm>([&](AboutUsForm* form) {
        title = form->findChild<QLabel*>("lbTitle")->text();
        product = form->findChild<QLabel*>("lbProduct")->text();
        copyright = form->findChild<QLabel*>("lbCopyRight")->text();
        home = form->findChild<QLabel*>("lbHomePage")->text();
        size = form->size();
        QGraphicsView* view = form->findChild<QGraphicsView*>("picApp");
        picture = view->scene() && !view->scene()->items().isEmpty() &&
                  view->scene()->itemsBoundingRect().height() == 64;
        const QString shot = qEnvironmentVariable("TLX_SHOT_DIR");
        // A screenshot is saved only when TLX_SHOT_DIR is set.
        if (!shot.isEmpty()) form->grab().save(shot + "/about.png");
        QTest::mouseClick(form->findChild<QPushButton*>("btnOK"), Qt::LeftButton);
    });
    w.findChild<QAction*>("actAbout")->trigger();
    QCOMPARE(title, QString("About"));
    QCOMPARE(product, QString("Tamberlinox v1.0.0"));
    QVERIFY2(copyright.contains(QString::number(QDate::currentDate().year())), qPrintable(copyright));
    // The home link must be the server base in use.
    QVERIFY2(home.contains("href=\"" + m_server.baseUrl() + "\""), qPrintable(home));
    QCOMPARE(size, QSize(400, 194));
    QVERIFY(picture);
}

void TestVersionCheck::allowedAddresses_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("allowed");
    // HTTPS is allowed for any host. Plain HTTP is allowed only on IPv4 or IPv6 loopback. Other
    // schemes and an empty host are refused.
    QTest::newRow("https") << "https://www.tamberlinox.example/adv.php?pid=1" << true;
    QTest::newRow("http on loopback") << "http://127.0.0.1:8080/x" << true;
    QTest::newRow("http on IPv6 loopback") << "http://[::1]:8080/x" << true;
    QTest::newRow("plain http elsewhere") << "http://www.tamberlinox.example/adv.php" << false;
    QTest::newRow("other scheme") << "ftp://127.0.0.1/x" << false;
    QTest::newRow("no host") << "https:///x" << false;
}

void TestVersionCheck::allowedAddresses() {
    QFETCH(QString, url);
    QFETCH(bool, allowed);
    QCOMPARE(httpsget::isAllowedUrl(QUrl(url)), allowed);
    // Allowed addresses are not fetched here. The next test fetches from a real server instead.
    if (allowed) return;
    // A refused address still gets its one answer, a failure.
    int calls = 0, status = -1;
    httpsget::get(QUrl(url), this, [&](int s, const QByteArray&) {
        ++calls;
        status = s;
    });
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 30000);
    // Status 0 is the failure value, as in the clientOverRealServer rows.
    QCOMPARE(status, 0);
}

void TestVersionCheck::clientOverRealServer_data() {
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("complete reply") << false << "/get" << 200 << QByteArray("hello");
    // Status 0 with an empty body means failure. Other statuses are passed on with their body.
    QTest::newRow("error status is an answer") << false << "/missing" << 404 << QByteArray("missing");
    QTest::newRow("long body sent in pieces is dropped") << false << "/slow" << 0 << QByteArray();
    QTest::newRow("untrusted certificate") << true << "/get" << 0 << QByteArray();
}

void TestVersionCheck::clientOverRealServer() {
    QFETCH(bool, tls);
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QProcess server;
    // The helper server prints its port as its first line of output.
    QStringList args{testutil::testsPath("fixtures/http_server.py")};
    if (tls) args << "--tls";
    server.start(TLX_PYTHON, args);
    // Up to 120 s is allowed for the helper to start.
    QVERIFY(server.waitForReadyRead(120000));
    const int port = server.readLine().trimmed().toInt();
    QVERIFY(port > 0);
    const QString url = QString("%1://127.0.0.1:%2%3").arg(tls ? "https" : "http").arg(port).arg(path);
    int calls = 0, gotStatus = -1;
    QByteArray gotBody;
    httpsget::get(QUrl(url), this, [&](int s, const QByteArray& b) {
        ++calls;
        gotStatus = s;
        gotBody = b;
    });
    QTRY_VERIFY_WITH_TIMEOUT(calls > 0, 60000);
    // The short wait after the first call shows that the callback is not called a second time.
    QTest::qWait(200);
    QCOMPARE(calls, 1);
    QCOMPARE(gotStatus, status);
    QCOMPARE(gotBody, body);
    // Closes the helper's standard input, then waits up to 5 s for it to exit.
    server.closeWriteChannel();
    server.waitForFinished(5000);
}

TLX_TEST_MAIN(TestVersionCheck)
#include "tst_versioncheck.moc"
