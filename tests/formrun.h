#pragma once
// Runs a worker thread behind its progress dialog as the window does (ProgressForm::runWorker)
// and keeps what the dialog showed.
#include <QLabel>
#include <QThread>

#include <functional>
#include <memory>

#include "common/ProgressForm.h"
#include "guitest.h"

namespace guitest {

// The outcome of one run behind its progress dialog.
struct FormRun {
    int result = -1;
    bool cancel = false;
    QString status;
    QString text;
    QStringList boxes;
};

// Runs thread behind form (ProgressForm::runWorker) and keeps what the dialog showed; message
// boxes go to whatever hook the caller set.
inline FormRun runForm(QThread& thread, ProgressForm& form) {
    FormRun r;
    r.result = form.runWorker(thread);
    r.cancel = form.isCancel();
    r.status = form.findChild<QLabel*>("lbStatus")->text();
    r.text = form.findChild<QLabel*>("lbProgress")->text();
    return r;
}

// runForm with message boxes recorded and answered (Yes when offered). whileRunning, when
// given, acts on the dialog once it shows.
inline FormRun runUnderForm(QThread& thread, ProgressForm& form,
                            std::function<void(ProgressForm*)> whileRunning = nullptr) {
    BoxRecorder boxes(true);
    std::unique_ptr<ModalAction> user;
    if (whileRunning) user.reset(new ModalAction(onModal<ProgressForm>(whileRunning)));
    FormRun r = runForm(thread, form);
    r.boxes = boxes.texts;
    return r;
}

}  // namespace guitest
