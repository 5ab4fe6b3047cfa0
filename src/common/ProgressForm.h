#pragma once
// The progress dialog of every long operation, and the protocol through which a
// worker thread drives it.
//
// GUI side: build the dialog on the stack, build the worker (a QThread) with it,
// then runWorker(worker) (or runStep): it starts the worker, runs exec(), then
// waitForThread(worker, true). The step succeeded exactly when exec() returned 1
// and isCancel() is false.
// Worker side: report only through the invoke... calls (queued into the GUI
// thread), poll isCancel() between items, end with invokeSucceed or
// invokeErrorOccurred (or invokePartlyFailed when items were lost) and report
// nothing after it; on a set cancel flag stop
// without a report and undo the partial work.
#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

#include "common/WinMovable.h"

class QLabel;
class QMessageBox;
class QThread;
class Ui_ProgressForm;

class ProgressForm : public QDialog {
    Q_OBJECT
public:
    ProgressForm(QString title, QWidget* parent);
    ~ProgressForm() override;

    // Callable from any thread; queued into the GUI thread when called elsewhere.
    void invokeUpdateProgress(QString status, int progress, QString text);
    void invokeErrorOccurred(QString message);
    void invokeSucceed(QString message);
    // The run ended, but some of its items were lost (attachments that could not be
    // copied): a warning box with message (rich text), then result 0. Not a success.
    void invokePartlyFailed(QString message);
    void invokeTipsWait(QString text);
    void invokeSetCancelBtnText(const QString& text);

    // GUI thread, before the dialog runs.
    void setCancelable(bool cancelable);

    // True once the dialog ended with result 0 (cancel confirmed or an error).
    bool isCancel() const { return m_cancel.load(); }

    // GUI thread, after exec() returned: waits for the worker and returns true once it
    // has ended. With terminateOnCancel, a worker still running after the dialog ended
    // with result 0 is asked to stop (QThread::requestInterruption, besides the cancel
    // flag it polls) so that it ends at its next check and undoes its partial work
    // itself; it is never killed halfway through a transaction or a file. A worker that
    // takes longer than a moment is waited for in an event loop, behind this dialog shown
    // again modal without its Cancel: the window stays alive and nothing else starts.
    bool waitForThread(QThread& thread, bool terminateOnCancel);

    // GUI thread: runs worker behind this dialog as every caller does. Starts it (inheriting
    // the priority), runs the dialog modally until the worker's final report, or after a
    // confirmed cancel until the worker has ended (the dialog stays, saying "Please wait...",
    // and closes once), then waitForThread(worker, true): the worker has ended when this
    // returns. Answers what exec() returned.
    int runWorker(QThread& worker);
    // runWorker; true when the run succeeded (the dialog ended with 1 and was not cancelled).
    bool runStep(QThread& worker);

    void accept() override;
    void reject() override;

signals:
    void userCancel();

private slots:
    void updateProgress(QString status, int curProgress, QString progressText);
    void errorOccurred(QString err);
    void succeed(QString tipsStr);
    void partlyFailed(QString message);
    void onFinish(int result);
    void tipsWait(QString info);
    void cancel();
    void setCancelBtnText(QString text);
    void workerEnded();

private:
    // Shows text whole in label (it wraps; a word wider than the label breaks anywhere).
    void setLabelText(QLabel* label, const QString& text);
    // Places the widgets below each label after the label's height and sizes the form to hold
    // them: one line each keeps the form's 350 x 122.
    void fitTexts();

    // Closes the cancel question when it is open: the run it asked about has ended.
    void closeCancelQuestion();

    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_tipsWait{false};
    WinMovable m_mover;
    std::unique_ptr<Ui_ProgressForm> m_ui;
    // Set once the dialog is ending (a final report arrived or it has ended); a
    // later report or a late cancel answer then changes nothing.
    bool m_ending = false;
    // The cancel question while it is open.
    QPointer<QMessageBox> m_cancelQuestion;
    // The worker runWorker runs, while it runs.
    QPointer<QThread> m_worker;
    // A cancel was confirmed and the dialog waits for the worker to end before it closes.
    bool m_windingDown = false;
};

// A worker loop's "item i of n" reports, at most one per interval: the first item, then the item
// in hand once the interval has passed, and always the last one. flush() reports the item in hand
// when it was not (before an error box, so that the dialog shows where the run stopped).
class ItemProgress {
public:
    using Report = std::function<void(qint64 item)>;
    explicit ItemProgress(Report report, int intervalMs = 250);
    void at(qint64 item, bool last);
    void flush();

private:
    const Report m_report;
    const int m_interval;
    qint64 m_current = -1;
    qint64 m_reported = -1;
    QElapsedTimer m_since;
};
