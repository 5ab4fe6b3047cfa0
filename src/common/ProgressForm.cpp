#include "common/ProgressForm.h"

#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <utility>

#include "common/tipsutil.h"
#include "ui_ProgressForm.h"

namespace {

// The form's layout for texts of one line (the form 350 x 122): lbStatus at 20, 20 (311 x 16),
// progressBar at 20, 40 (321 x 23), lbProgress at 25, 70 (281 x 20), btnCancel at 130, 90.
const int kStatusTop = 20;
const int kStatusHeight = 16;
const int kBarGap = 4;       // status to bar
const int kProgressGap = 7;  // bar to progress text
const int kProgressHeight = 20;
const int kBottomGap = 9;  // button to the form's edge

// A word wider than width gets a break chance between each two of its characters (a
// zero-width space, which draws nothing), so that a wrapping label shows it whole.
QString breakable(const QString& text, const QFontMetrics& metrics, int width) {
    QString out;
    QString word;
    auto flush = [&] {
        if (metrics.horizontalAdvance(word) <= width) {
            out += word;
        } else {
            for (int i = 0; i < word.size(); ++i) {
                out += word.at(i);
                if (i + 1 < word.size() && !word.at(i).isHighSurrogate()) out += QChar(0x200B);
            }
        }
        word.clear();
    };
    for (const QChar c : text) {
        if (c.isSpace()) {
            flush();
            out += c;
        } else {
            word += c;
        }
    }
    flush();
    return out;
}

// The height a wrapping label needs to draw its whole text at its width.
int textHeight(const QLabel* label) {
    const QRect drawn = label->fontMetrics().boundingRect(
        QRect(0, 0, label->width(), 1 << 20), int(label->alignment()) | Qt::TextWordWrap, label->text());
    return std::max(drawn.height(), label->heightForWidth(label->width()));
}

}  // namespace

ProgressForm::ProgressForm(QString title, QWidget* parent)
    : QDialog(parent), m_mover(this), m_ui(new Ui_ProgressForm) {
    m_ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setStyleSheet(getStyleSheet());
    connect(this, &QDialog::finished, this, &ProgressForm::onFinish);
    connect(m_ui->btnCancel, &QPushButton::pressed, this, &ProgressForm::cancel);
    setWindowTitle(title);
    m_ui->lbStatus->setWordWrap(true);
    m_ui->lbProgress->setWordWrap(true);
    setLabelText(m_ui->lbStatus, title);
    m_ui->btnCancel->setFocusPolicy(Qt::NoFocus);
}

void ProgressForm::setLabelText(QLabel* label, const QString& text) {
    label->ensurePolished();
    label->setText(breakable(text, label->fontMetrics(), label->width()));
    fitTexts();
}

void ProgressForm::fitTexts() {
    // Each label keeps its width and grows downwards to hold its whole text; what lies below
    // moves down with it, and the form grows by as much.
    QLabel* status = m_ui->lbStatus;
    QLabel* progress = m_ui->lbProgress;
    const int statusHeight = std::max(kStatusHeight, textHeight(status));
    const int progressHeight = std::max(kProgressHeight, textHeight(progress));
    status->setGeometry(status->x(), kStatusTop, status->width(), statusHeight);
    QProgressBar* bar = m_ui->progressBar;
    bar->move(bar->x(), status->geometry().bottom() + 1 + kBarGap);
    progress->setGeometry(progress->x(), bar->geometry().bottom() + 1 + kProgressGap, progress->width(),
                          progressHeight);
    QPushButton* cancel = m_ui->btnCancel;
    cancel->move(cancel->x(), progress->geometry().bottom() + 1);
    resize(width(), cancel->geometry().bottom() + 1 + kBottomGap);
}

ProgressForm::~ProgressForm() = default;

void ProgressForm::invokeUpdateProgress(QString status, int progress, QString text) {
    QMetaObject::invokeMethod(this, "updateProgress", Qt::AutoConnection, Q_ARG(QString, status),
                              Q_ARG(int, progress), Q_ARG(QString, text));
}

void ProgressForm::invokeErrorOccurred(QString message) {
    QMetaObject::invokeMethod(this, "errorOccurred", Qt::AutoConnection, Q_ARG(QString, message));
}

void ProgressForm::invokeSucceed(QString message) {
    QMetaObject::invokeMethod(this, "succeed", Qt::AutoConnection, Q_ARG(QString, message));
}

void ProgressForm::invokePartlyFailed(QString message) {
    QMetaObject::invokeMethod(this, "partlyFailed", Qt::AutoConnection, Q_ARG(QString, message));
}

void ProgressForm::invokeTipsWait(QString text) {
    m_tipsWait = true;
    QMetaObject::invokeMethod(this, "tipsWait", Qt::AutoConnection, Q_ARG(QString, text));
}

void ProgressForm::invokeSetCancelBtnText(const QString& text) {
    QMetaObject::invokeMethod(this, "setCancelBtnText", Qt::AutoConnection, Q_ARG(QString, text));
}

void ProgressForm::setCancelable(bool cancelable) {
    m_ui->btnCancel->setEnabled(cancelable);
}

bool ProgressForm::waitForThread(QThread& thread, bool terminateOnCancel) {
    if (terminateOnCancel && isCancel()) thread.requestInterruption();
    // Most workers are done by now, or end within moments.
    if (thread.wait(200)) return true;

    // One still winding down (a cancelled device run whose connection is being closed, one
    // long item) is waited for with the window alive: it repaints and takes input, and this
    // dialog comes back modal, without its Cancel, so that nothing else starts meanwhile.
    m_ui->btnCancel->setEnabled(false);
    setLabelText(m_ui->lbProgress, tr("Please wait..."));
    setWindowModality(Qt::ApplicationModal);
    show();
    QEventLoop loop;
    QTimer poll;
    connect(&poll, &QTimer::timeout, &loop, [&loop, &thread] {
        if (thread.isFinished()) loop.quit();
    });
    connect(&thread, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    poll.start(100);
    if (!thread.isFinished()) loop.exec();
    poll.stop();
    hide();
    thread.wait();
    return true;
}

int ProgressForm::runWorker(QThread& worker) {
    m_worker = &worker;
    const QMetaObject::Connection ended =
        connect(&worker, &QThread::finished, this, &ProgressForm::workerEnded, Qt::QueuedConnection);
    worker.start(QThread::InheritPriority);
    const int result = exec();
    disconnect(ended);
    waitForThread(worker, true);
    m_worker = nullptr;
    return result;
}

void ProgressForm::workerEnded() {
    if (m_windingDown) done(0);
}

bool ProgressForm::runStep(QThread& worker) {
    return runWorker(worker) == 1 && !isCancel();
}

// Neither Escape nor a close request ends the dialog; only its slots do.
void ProgressForm::accept() {}
void ProgressForm::reject() {}

void ProgressForm::updateProgress(QString status, int curProgress, QString progressText) {
    // Once a cancelled worker is being waited for, the form says only that.
    if (m_windingDown) return;
    if (!status.isEmpty()) setLabelText(m_ui->lbStatus, status);
    if (curProgress >= 0) m_ui->progressBar->setValue(curProgress);
    if (progressText.isEmpty()) progressText = tr("Progress:%1%").arg(m_ui->progressBar->value());
    setLabelText(m_ui->lbProgress, progressText);
}

void ProgressForm::errorOccurred(QString err) {
    if (m_ending) return;
    m_ending = true;
    closeCancelQuestion();
    Tips::error(err);
    done(0);
}

void ProgressForm::succeed(QString tipsStr) {
    // A success that arrives after the user cancelled is not shown.
    if (m_ending) return;
    m_ending = true;
    closeCancelQuestion();
    if (!tipsStr.isEmpty()) Tips::info(tipsStr);
    done(1);
}

void ProgressForm::partlyFailed(QString message) {
    if (m_ending) return;
    m_ending = true;
    closeCancelQuestion();
    Tips::warning(message);
    done(0);
}

void ProgressForm::onFinish(int result) {
    m_ending = true;
    m_cancel = result == 0;
    closeCancelQuestion();
}

void ProgressForm::tipsWait(QString info) {
    Tips::info(info);
    m_tipsWait = false;
}

void ProgressForm::cancel() {
    // A second click while the question is open asks nothing more.
    if (m_cancelQuestion || m_ending) return;
    const QSharedPointer<QMessageBox> question =
        g_messageBox(QMessageBox::Question, tr("Are You Sure You Want To Cancel?"),
                     QMessageBox::Yes | QMessageBox::No, nullptr, false);
    m_cancelQuestion = question.data();
    const bool yes = g_execMessageBox(question) == QMessageBox::Yes;
    m_cancelQuestion = nullptr;
    // The work may have ended while the question was open (which closed it); its outcome
    // stands.
    if (!yes || m_ending) return;
    emit userCancel();
    if (m_worker && !m_worker->isFinished()) {
        // The form stays, without its Cancel, until the worker has stopped and undone its work,
        // and then closes once: it does not close and come back while the worker winds down.
        m_ending = true;
        m_cancel = true;
        m_worker->requestInterruption();
        m_ui->btnCancel->setEnabled(false);
        setLabelText(m_ui->lbProgress, tr("Please wait..."));
        m_windingDown = true;
        return;
    }
    done(0);
}

void ProgressForm::closeCancelQuestion() {
    // Answered No: the loop that runs the question ends once control is back in it, after
    // the box that reports the end has been closed.
    if (m_cancelQuestion) m_cancelQuestion->done(QMessageBox::No);
    m_cancelQuestion = nullptr;
}

void ProgressForm::setCancelBtnText(QString text) {
    m_ui->btnCancel->setText(text);
}

ItemProgress::ItemProgress(Report report, int intervalMs)
    : m_report(std::move(report)), m_interval(intervalMs) {}

void ItemProgress::at(qint64 item, bool last) {
    m_current = item;
    if (m_reported >= 0 && !last && m_since.elapsed() < m_interval) return;
    m_report(item);
    m_reported = item;
    m_since.restart();
}

void ItemProgress::flush() {
    if (m_current < 0 || m_current == m_reported) return;
    m_report(m_current);
    m_reported = m_current;
    m_since.restart();
}
