#pragma once
// Helpers for GUI tests that drive modal loops: a timer waits for the next modal
// window of a given class and acts on it from inside its loop.
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "common/tipsutil.h"

#include <functional>
#include <memory>

namespace guitest {

// Keeps a pending modal action alive; destroying it drops the action if it has not
// run yet, so that an action meant for one test never fires in a later one.
class ModalAction {
public:
    explicit ModalAction(QTimer* timer) : m_timer(timer) {}
    ModalAction(ModalAction&& other) noexcept : m_timer(other.m_timer) { other.m_timer = nullptr; }
    ModalAction(const ModalAction&) = delete;
    ModalAction& operator=(const ModalAction&) = delete;
    ~ModalAction() { delete m_timer.data(); }

private:
    QPointer<QTimer> m_timer;
};

// Calls act once the active modal widget is a visible T (polled every 10 ms, for at least
// a minute: a loaded machine may be slow to show it). Call it before the code that runs the
// modal loop and keep the result until that loop has returned.
template <class T>
[[nodiscard]] ModalAction onModal(std::function<void(T*)> act) {
    auto* timer = new QTimer;
    timer->setInterval(10);
    auto tries = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, tries, act]() {
        T* w = qobject_cast<T*>(QApplication::activeModalWidget());
        const bool found = w && w->isVisible();
        if (found || ++*tries > 6000) {
            timer->stop();
            if (found) act(w);
        }
    });
    timer->start();
    return ModalAction(timer);
}

// Clicks the given standard button of the next modal message box.
[[nodiscard]] inline ModalAction clickOnNextBox(QMessageBox::StandardButton button) {
    return onModal<QMessageBox>([button](QMessageBox* box) {
        if (QAbstractButton* b = box->button(button)) b->click();
    });
}

// Message boxes shown while it lives are recorded and answered: with OK, or with Yes
// when yesWhenOffered and the box has a Yes button. Its end restores the hook it replaced.
class BoxRecorder {
public:
    explicit BoxRecorder(bool yesWhenOffered = false)
        : m_previous(g_setMessageBoxHook([this, yesWhenOffered](QMessageBox& box) {
              texts << box.text();
              return int(yesWhenOffered && box.button(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok);
          })) {}
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;
    ~BoxRecorder() { g_setMessageBoxHook(m_previous); }
    QStringList texts;

private:
    MessageBoxHook m_previous;
};

}  // namespace guitest
