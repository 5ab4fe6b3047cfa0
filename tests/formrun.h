#pragma once
// Runs a worker thread behind its progress dialog as the window does (start, modal loop,
// wait) and keeps what the dialog showed.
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

// Starts thread, runs form modally and waits for the thread; message boxes are recorded and
// answered (Yes when offered). whileRunning, when given, acts on the dialog once it shows.
inline FormRun runUnderForm(QThread& thread, ProgressForm& form,
                            std::function<void(ProgressForm*)> whileRunning = nullptr) {
    FormRun r;
    BoxRecorder boxes(true);
    std::unique_ptr<ModalAction> user;
    if (whileRunning) user.reset(new ModalAction(onModal<ProgressForm>(whileRunning)));
    thread.start(QThread::InheritPriority);
    r.result = form.exec();
    form.waitForThread(thread, true);
    r.cancel = form.isCancel();
    r.status = form.findChild<QLabel*>("lbStatus")->text();
    r.text = form.findChild<QLabel*>("lbProgress")->text();
    r.boxes = boxes.texts;
    return r;
}

}  // namespace guitest
