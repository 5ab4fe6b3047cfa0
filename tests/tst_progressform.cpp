// The progress dialog and the worker protocol: a worker thread drives the dialog
// while the test plays the user through timers and the message-box seam.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QNetworkProxy>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>

#include "common/ProgressForm.h"
#include "common/ServerBase.h"
#include "common/tipsutil.h"
#include "guitest.h"
#include "loopbackhttp.h"
#include "testutil.h"

namespace {

// Counts items, reporting each, then optionally holds (checking the cancel flag)
// until released, then reports success or an error.
class CountingWorker : public QThread {
public:
    explicit CountingWorker(ProgressForm& form) : m_form(form) {}

    int items = 3;
    QString successText;
    QString errorText;  // when set, the worker ends with this error
    std::atomic<bool> hold{false};
    bool heedOnlyInterruption = false;  // ignores the cancel flag, stops on interruption
    bool reportAfterCancel = false;     // reports success even after seeing the cancel flag
    std::atomic<bool> sawCancel{false};
    std::atomic<bool> sawInterruption{false};

protected:
    void run() override {
        m_form.invokeUpdateProgress(QStringLiteral("Counting"), 99, QString());
        for (int i = 1; i <= items; ++i) {
            if (!heedOnlyInterruption && m_form.isCancel()) {
                sawCancel = true;
                return;
            }
            m_form.invokeUpdateProgress(QString(), i * 100 / items,
                                        QStringLiteral("Items: %1 / %2").arg(i).arg(items));
        }
        while (hold) {
            if (heedOnlyInterruption) {
                if (isInterruptionRequested()) {
                    sawInterruption = true;
                    return;
                }
            } else if (m_form.isCancel()) {
                sawCancel = true;
                if (reportAfterCancel) m_form.invokeSucceed(QStringLiteral("Too late"));
                return;
            }
            msleep(2);
        }
        if (!errorText.isEmpty())
            m_form.invokeErrorOccurred(errorText);
        else
            m_form.invokeSucceed(successText);
    }

private:
    ProgressForm& m_form;
};

// Puts a message-box hook in place for the lifetime of the object.
class BoxHook {
public:
    explicit BoxHook(MessageBoxHook hook) : m_previous(g_setMessageBoxHook(std::move(hook))) {}
    ~BoxHook() { g_setMessageBoxHook(m_previous); }

private:
    MessageBoxHook m_previous;
};

QString iconName(QMessageBox::Icon icon) {
    switch (icon) {
        case QMessageBox::Critical:
            return "error";
        case QMessageBox::Question:
            return "question";
        case QMessageBox::Warning:
            return "warning";
        default:
            return "info";  // the information box replaces its icon by a picture
    }
}

}  // namespace

class TestProgressForm : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void updateProgress_data();
    void updateProgress();
    void protocol_data();
    void protocol();
    void cancelAsksWithRealBox();
    void questionClosesWhenWorkEnds_data();
    void questionClosesWhenWorkEnds();
    void tipsWaitAndCancelText();
    void windowAliveWhileWorkerWindsDown();
    void cancelledFormClosesOnce_data();
    void cancelledFormClosesOnce();
    void textsAreReadWhole_data();
    void textsAreReadWhole();

private:
    guitest::LoopbackHttp m_server;
};

void TestProgressForm::initTestCase() {
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    QVERIFY(m_server.listen());
    g_setServerBaseForTesting(m_server.baseUrl());
}

void TestProgressForm::updateProgress_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("progress");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shownStatus");
    QTest::addColumn<int>("shownValue");
    QTest::addColumn<QString>("shownText");

    // The dialog starts each row at status "Loading", 40 %.
    QTest::newRow("all kept") << "" << -1 << ""
                              << "Loading" << 40 << "Progress:40%";
    QTest::newRow("new status and value") << "Copying" << 75 << ""
                                          << "Copying" << 75 << "Progress:75%";
    QTest::newRow("item count text") << "" << 10 << "Messages: 1 / 10"
                                     << "Loading" << 10 << "Messages: 1 / 10";
    QTest::newRow("zero is a value") << "" << 0 << ""
                                     << "Loading" << 0 << "Progress:0%";
    // A name the phone chose is shown as the text it is, never as markup or a link.
    QTest::newRow("markup in names") << "<b>Copying</b>" << 5
                                     << "Sending <a href=tel:5550100>Call us to device..."
                                     << "<b>Copying</b>" << 5
                                     << "Sending <a href=tel:5550100>Call us to device...";
}

void TestProgressForm::updateProgress() {
    QFETCH(QString, status);
    QFETCH(int, progress);
    QFETCH(QString, text);
    QFETCH(QString, shownStatus);
    QFETCH(int, shownValue);
    QFETCH(QString, shownText);

    ProgressForm form(QStringLiteral("Starting"), nullptr);
    auto* lbStatus = form.findChild<QLabel*>("lbStatus");
    auto* lbProgress = form.findChild<QLabel*>("lbProgress");
    auto* bar = form.findChild<QProgressBar*>("progressBar");
    QVERIFY(lbStatus && lbProgress && bar);
    QCOMPARE(lbStatus->text(), QStringLiteral("Starting"));
    QCOMPARE(form.windowTitle(), QStringLiteral("Starting"));
    QVERIFY(form.windowFlags() & Qt::FramelessWindowHint);

    form.invokeUpdateProgress(QStringLiteral("Loading"), 40, QStringLiteral("x"));
    form.invokeUpdateProgress(status, progress, text);
    QCOMPARE(lbStatus->text(), shownStatus);
    QCOMPARE(bar->value(), shownValue);
    QCOMPARE(lbProgress->text(), shownText);
    QCOMPARE(lbStatus->textFormat(), Qt::PlainText);
    QCOMPARE(lbProgress->textFormat(), Qt::PlainText);
}

void TestProgressForm::protocol_data() {
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("cancelFlag");
    QTest::addColumn<int>("userCancels");
    QTest::addColumn<QStringList>("boxes");  // "kind:text part", in the order shown

    const QString ask = "question:Are You Sure You Want To Cancel?";
    QTest::newRow("success with a text") << "success" << 1 << false << 0 << QStringList{"info:Done: 3 items"};
    QTest::newRow("success without a text") << "quiet success" << 1 << false << 0 << QStringList{};
    QTest::newRow("error") << "error" << 0 << true << 0 << QStringList{"error:Disk full"};
    QTest::newRow("cancel confirmed") << "cancel yes" << 0 << true << 1 << QStringList{ask};
    QTest::newRow("cancel declined") << "cancel no" << 1 << false << 0 << QStringList{ask};
    QTest::newRow("Escape and close ignored") << "escape" << 1 << false << 0 << QStringList{};
    QTest::newRow("not cancelable") << "not cancelable" << 1 << false << 0 << QStringList{};
    QTest::newRow("work ends while the question is open")
        << "success during question" << 1 << false << 0 << QStringList{ask, "info:Finished"};
    QTest::newRow("success after the cancel is not shown")
        << "late success" << 0 << true << 1 << QStringList{ask};
    QTest::newRow("worker stopped by interruption") << "interruption" << 0 << true << 1 << QStringList{ask};
}

void TestProgressForm::protocol() {
    QFETCH(QString, scenario);
    QFETCH(int, result);
    QFETCH(bool, cancelFlag);
    QFETCH(int, userCancels);
    QFETCH(QStringList, boxes);

    ProgressForm form(QString(), nullptr);
    CountingWorker worker(form);
    QSignalSpy cancelSpy(&form, &ProgressForm::userCancel);
    const bool answerYes = scenario != "cancel no";

    QList<QPair<QString, QString>> shown;  // kind, text
    BoxHook hook([&](QMessageBox& box) {
        shown.append({iconName(box.icon()), box.text()});
        if (box.icon() != QMessageBox::Question) return int(QMessageBox::Ok);
        if (scenario == "success during question") form.invokeSucceed(QStringLiteral("Finished"));
        if (scenario == "cancel no") worker.hold = false;
        return int(answerYes ? QMessageBox::Yes : QMessageBox::No);
    });

    if (scenario == "success") worker.successText = QStringLiteral("Done: 3 items");
    if (scenario == "error") worker.errorText = QStringLiteral("Disk full");
    const bool clicksCancel = scenario.startsWith("cancel") || scenario == "not cancelable" ||
                              scenario == "success during question" || scenario == "late success" ||
                              scenario == "interruption";
    worker.hold = clicksCancel || scenario == "escape";
    worker.reportAfterCancel = scenario == "late success";
    worker.heedOnlyInterruption = scenario == "interruption";
    if (scenario == "not cancelable") form.setCancelable(false);

    bool openAfterEscape = false;
    QString progressAtEnd;
    const auto driver = guitest::onModal<ProgressForm>([&](ProgressForm* dlg) {
        auto* btn = dlg->findChild<QPushButton*>("btnCancel");
        if (clicksCancel) btn->click();
        if (scenario == "escape") {
            QTest::keyClick(dlg, Qt::Key_Escape);
            dlg->close();
            openAfterEscape = dlg->isVisible();
        }
        if (scenario == "escape" || scenario == "not cancelable" || scenario == "success during question")
            worker.hold = false;
    });
    connect(&form, &QDialog::finished, this,
            [&]() { progressAtEnd = form.findChild<QLabel*>("lbProgress")->text(); });

    worker.start(QThread::InheritPriority);
    const int execResult = form.exec();
    QVERIFY(form.waitForThread(worker, true));
    QVERIFY(worker.isFinished());
    // Whatever the worker queued after the dialog ended is delivered now and must change nothing.
    QCoreApplication::processEvents();

    QCOMPARE(execResult, result);
    QCOMPARE(form.isCancel(), cancelFlag);
    QCOMPARE(cancelSpy.count(), userCancels);
    QCOMPARE(shown.size(), boxes.size());
    for (int i = 0; i < boxes.size(); ++i) {
        const QString kind = boxes[i].section(':', 0, 0);
        const QString part = boxes[i].section(':', 1);
        QCOMPARE(shown[i].first, kind);
        QVERIFY2(shown[i].second.contains(part), qPrintable(shown[i].second));
    }
    if (scenario == "escape") QVERIFY(openAfterEscape);
    // The worker's reports arrive in the order it made them: its last count stands at the end.
    if (result == 1 && scenario != "success during question")
        QCOMPARE(progressAtEnd, QStringLiteral("Items: 3 / 3"));
    if (scenario == "cancel yes") QVERIFY(worker.sawCancel);
    if (scenario == "interruption") QVERIFY(worker.sawInterruption);
}

void TestProgressForm::cancelAsksWithRealBox() {
    ProgressForm form(QString(), nullptr);
    CountingWorker worker(form);
    worker.hold = true;

    QString question;
    QStringList buttons;
    const auto driver = guitest::onModal<ProgressForm>([&](ProgressForm* dlg) {
        // The question opens its own modal loop inside the click.
        const auto boxDriver = guitest::onModal<QMessageBox>([&](QMessageBox* box) {
            question = box->text();
            for (QAbstractButton* b : box->buttons()) buttons << b->text();
            box->button(QMessageBox::Yes)->click();
        });
        QTest::mouseClick(dlg->findChild<QPushButton*>("btnCancel"), Qt::LeftButton);
    });
    worker.start(QThread::InheritPriority);
    QCOMPARE(form.exec(), 0);
    QVERIFY(form.waitForThread(worker, true));
    QCOMPARE(question, QStringLiteral("Are You Sure You Want To Cancel?"));
    buttons.sort();
    QCOMPARE(buttons, (QStringList{"No", "Yes"}));
    QVERIFY(form.isCancel());
    QVERIFY(worker.sawCancel);
}

void TestProgressForm::questionClosesWhenWorkEnds_data() {
    QTest::addColumn<bool>("fails");
    QTest::addColumn<int>("result");
    QTest::newRow("error") << true << 0;
    QTest::newRow("success with a text") << false << 1;
}

// The user clicks Cancel and, while the question is open, the work ends: the question goes
// away, the box that reports the end shows alone, and once it is closed nothing is left open.
void TestProgressForm::questionClosesWhenWorkEnds() {
    QFETCH(bool, fails);
    QFETCH(int, result);
    ProgressForm form(QString(), nullptr);
    CountingWorker worker(form);
    worker.hold = true;
    if (fails)
        worker.errorText = QStringLiteral("Disk full");
    else
        worker.successText = QStringLiteral("Done: 3 items");
    QSignalSpy cancelSpy(&form, &ProgressForm::userCancel);

    QPointer<QMessageBox> question;
    QString endText;
    bool questionShownWithEnd = true;
    bool questionOpenAtFinish = false;
    // The box that reports the end comes over the question: it is answered once it shows.
    auto* endPoll = new QTimer;
    endPoll->setInterval(10);
    connect(endPoll, &QTimer::timeout, endPoll, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || box == question) return;
        endPoll->stop();
        endText = box->text();
        questionShownWithEnd = question && question->isVisible();
        box->button(QMessageBox::Ok)->click();
    });
    const guitest::ModalAction endDriver(endPoll);
    // A question still open when the dialog has ended would wait for an answer that does
    // nothing: recorded, then closed, so that the run ends either way.
    connect(&form, &QDialog::finished, this, [&] {
        questionOpenAtFinish = question && question->isVisible();
        if (questionOpenAtFinish) question->done(QMessageBox::No);
    });
    const auto driver = guitest::onModal<ProgressForm>([&](ProgressForm* dlg) {
        const auto questionDriver = guitest::onModal<QMessageBox>([&](QMessageBox* box) {
            question = box;
            endPoll->start();
            worker.hold = false;  // the work ends now, while the question waits for the user
        });
        QTest::mouseClick(dlg->findChild<QPushButton*>("btnCancel"), Qt::LeftButton);
    });

    worker.start(QThread::InheritPriority);
    QCOMPARE(form.exec(), result);
    QVERIFY(form.waitForThread(worker, true));
    QCoreApplication::processEvents();

    QVERIFY(question.isNull() || !question->isVisible());
    QVERIFY2(endText.contains(fails ? "Disk full" : "Done: 3 items"), qPrintable(endText));
    QVERIFY(!questionShownWithEnd);
    QVERIFY(!questionOpenAtFinish);
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(form.isCancel(), fails);
    QCOMPARE(cancelSpy.count(), 0);
}

void TestProgressForm::tipsWaitAndCancelText() {
    ProgressForm form(QString(), nullptr);
    QStringList shown;
    BoxHook hook([&](QMessageBox& box) {
        shown << iconName(box.icon()) + ":" + box.text();
        return int(QMessageBox::Ok);
    });
    struct Worker : QThread {
        explicit Worker(ProgressForm& f) : form(f) {}
        ProgressForm& form;
        void run() override {
            form.invokeSetCancelBtnText(QStringLiteral("Stop"));
            form.invokeTipsWait(QStringLiteral("Insert the next disk"));
            form.invokeSucceed(QString());
        }
    } worker(form);
    worker.start(QThread::InheritPriority);
    QCOMPARE(form.exec(), 1);
    QVERIFY(form.waitForThread(worker, true));
    QCOMPARE(shown, QStringList{"info:Insert the next disk"});
    QCOMPARE(form.findChild<QPushButton*>("btnCancel")->text(), QStringLiteral("Stop"));
}

void TestProgressForm::windowAliveWhileWorkerWindsDown() {
    ProgressForm form(QString(), nullptr);
    // Once cancelled, the worker goes on with one long item: it ends when the GUI thread lets
    // it (or after 60 s, so that a wait that handles no events fails instead of hanging).
    struct Worker : QThread {
        explicit Worker(ProgressForm& f) : form(f) {}
        ProgressForm& form;
        std::atomic<bool> release{false};
        std::atomic<bool> releasedByWindow{false};
        void run() override {
            while (!form.isCancel()) msleep(2);
            QElapsedTimer t;
            t.start();
            while (!release && t.elapsed() < 60000) msleep(5);
            releasedByWindow = release.load();
        }
    } worker(form);
    BoxHook hook([](QMessageBox& box) {
        return int(box.button(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok);
    });
    const auto driver = guitest::onModal<ProgressForm>(
        [](ProgressForm* dlg) { dlg->findChild<QPushButton*>("btnCancel")->click(); });

    // A timer of the window's: it must keep ticking while the cancelled worker winds down, and
    // meanwhile the dialog is back, modal and without its Cancel, so that nothing else starts.
    bool sawDialogBack = false;
    bool cancelOffered = true;
    QTimer tick;
    connect(&tick, &QTimer::timeout, this, [&] {
        if (!form.isCancel() || worker.isFinished()) return;
        sawDialogBack = QApplication::activeModalWidget() == &form && form.isVisible();
        cancelOffered = form.findChild<QPushButton*>("btnCancel")->isEnabled();
        worker.release = true;
    });
    tick.start(50);
    worker.start(QThread::InheritPriority);
    QCOMPARE(form.exec(), 0);
    QVERIFY(form.waitForThread(worker, true));
    tick.stop();
    QVERIFY(worker.isFinished());
    QVERIFY(worker.releasedByWindow);
    QVERIFY(sawDialogBack);
    QVERIFY(!cancelOffered);
    QVERIFY(!form.isVisible());
    QVERIFY(form.isCancel());
}

void TestProgressForm::cancelledFormClosesOnce_data() {
    QTest::addColumn<bool>("heedOnlyInterruption");
    QTest::newRow("worker that polls the cancel flag") << false;
    QTest::newRow("worker that heeds only the interruption") << true;
}

// After Yes the form stays, saying "Please wait..." without its Cancel, until the worker has
// stopped and undone its work; then it closes, once.
void TestProgressForm::cancelledFormClosesOnce() {
    QFETCH(bool, heedOnlyInterruption);
    ProgressForm form(QString(), nullptr);
    struct Worker : QThread {
        explicit Worker(ProgressForm& f) : form(f) {}
        ProgressForm& form;
        bool heedOnlyInterruption = false;
        std::atomic<bool> stopped{false};
        std::atomic<bool> release{false};
        void run() override {
            form.invokeUpdateProgress(QStringLiteral("Backing up Messages..."), 10, QString());
            while (!(heedOnlyInterruption ? isInterruptionRequested() : form.isCancel())) msleep(2);
            stopped = true;
            // Undoing its work takes as long as the test says.
            QElapsedTimer t;
            t.start();
            while (!release && t.elapsed() < 60000) msleep(2);
        }
    } worker(form);
    worker.heedOnlyInterruption = heedOnlyInterruption;

    int shows = 0;
    int hides = 0;
    struct Counter : QObject {
        int* shows;
        int* hides;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Show) ++*shows;
            if (e->type() == QEvent::Hide) ++*hides;
            return false;
        }
    } counter;
    counter.shows = &shows;
    counter.hides = &hides;
    form.installEventFilter(&counter);

    BoxHook hook([](QMessageBox& box) {
        return int(box.button(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok);
    });
    const auto driver = guitest::onModal<ProgressForm>(
        [](ProgressForm* dlg) { dlg->findChild<QPushButton*>("btnCancel")->click(); });
    // While the worker winds down: what the form shows then, and let the worker end.
    bool shownWhileWinding = false;
    QString textWhileWinding;
    bool cancelOffered = true;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
        if (!worker.stopped || worker.release) return;
        shownWhileWinding = form.isVisible() && QApplication::activeModalWidget() == &form;
        textWhileWinding = form.findChild<QLabel*>("lbProgress")->text();
        cancelOffered = form.findChild<QPushButton*>("btnCancel")->isEnabled();
        worker.release = true;
    });
    watch.start(10);
    QCOMPARE(form.runWorker(worker), 0);
    watch.stop();
    QVERIFY(worker.isFinished());
    QVERIFY(shownWhileWinding);
    QCOMPARE(textWhileWinding, QString("Please wait..."));
    QVERIFY(!cancelOffered);
    QVERIFY(form.isCancel());
    QVERIFY(!form.isVisible());
    QCOMPARE(shows, 1);
    QCOMPARE(hides, 1);
}

void TestProgressForm::textsAreReadWhole_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("text");
    const QString waiting = "Your iPhone is still ending the work that was cancelled. Please wait...";
    QTest::newRow("one line each") << "Backing up Messages..."
                                   << "Messages: 12 / 40";
    QTest::newRow("waiting for the phone") << "Backing up Messages..." << waiting;
    QTest::newRow("long status") << "Reading the backup of " + QString("Anna's iPhone ").repeated(8) + "..."
                                 << "";
    QTest::newRow("a name without blanks") << ""
                                           << "Caching " + QString("IMG_0001_").repeated(14) + ".jpg";
    QTest::newRow("both long, non-Latin")
        << QString::fromUtf8("Копирование сообщений из резервной копии iTunes на этот компьютер, пожалуйста")
        << QString::fromUtf8("正在复制附件").repeated(12) + " " + waiting;
}

// Every text the form shows is read whole: the labels wrap, nothing is cut at either end, the
// widgets below move down, and the form grows to hold them and still fits a 1024 x 768 screen.
void TestProgressForm::textsAreReadWhole() {
    QFETCH(QString, status);
    QFETCH(QString, text);
    ProgressForm form(QStringLiteral("Loading"), nullptr);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.invokeUpdateProgress(status, 40, text);

    auto* lbStatus = form.findChild<QLabel*>("lbStatus");
    auto* lbProgress = form.findChild<QLabel*>("lbProgress");
    auto* bar = form.findChild<QProgressBar*>("progressBar");
    auto* cancel = form.findChild<QPushButton*>("btnCancel");
    const QChar breakChance(0x200B);
    QCOMPARE(lbStatus->text().remove(breakChance), status.isEmpty() ? QString("Loading") : status);
    QCOMPARE(lbProgress->text().remove(breakChance), text.isEmpty() ? QString("Progress:40%") : text);
    for (QLabel* label : {lbStatus, lbProgress}) {
        // Laid out as the label draws it: every line within its width, all lines within its
        // height.
        QVERIFY(label->wordWrap());
        const QRect needed = label->fontMetrics().boundingRect(
            QRect(0, 0, label->width(), 10000), int(label->alignment()) | Qt::TextWordWrap, label->text());
        QVERIFY2(needed.width() <= label->width(), qPrintable(label->objectName()));
        QVERIFY2(
            needed.height() <= label->height(),
            qPrintable(
                QString("%1: %2 > %3").arg(label->objectName()).arg(needed.height()).arg(label->height())));
        QVERIFY(form.rect().contains(label->geometry()));
    }
    // In order, without overlaps, inside the form.
    QVERIFY(lbStatus->geometry().bottom() < bar->geometry().top());
    QVERIFY(bar->geometry().bottom() < lbProgress->geometry().top());
    QVERIFY(lbProgress->geometry().bottom() < cancel->geometry().top());
    QVERIFY(form.rect().contains(cancel->geometry()));
    QCOMPARE(form.width(), 350);
    QVERIFY(form.height() >= 122);
    QVERIFY(form.height() <= 768);
    const QString shot = qEnvironmentVariable("TLX_SHOT_DIR");
    if (!shot.isEmpty()) form.grab().save(shot + "/progress-" + QString(QTest::currentDataTag()) + ".png");
    if (QTest::currentDataTag() == QByteArray("one line each")) {
        QCOMPARE(form.size(), QSize(350, 122));
        QCOMPARE(lbProgress->geometry(), QRect(25, 70, 281, 20));
        QCOMPARE(cancel->pos(), QPoint(130, 90));
    }
    // A short text after a long one: the form is back to its size.
    form.invokeUpdateProgress(QStringLiteral("Done"), 100, QStringLiteral("Messages: 40 / 40"));
    QCOMPARE(form.size(), QSize(350, 122));
}

TLX_TEST_MAIN(TestProgressForm)
#include "tst_progressform.moc"
