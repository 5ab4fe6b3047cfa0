#pragma once
// Helpers for GUI tests that drive modal loops: a timer waits for the next modal
// window of a given class and acts on it from inside its loop.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace guitest {

// Calls act once the active modal widget is a visible T (polled every 10 ms, for at
// most 10 s). Call it before the code that runs the modal loop.
template <class T>
void onModal(std::function<void(T*)> act) {
    auto* timer = new QTimer;
    auto* tries = new int(0);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, tries, act]() {
        T* w = qobject_cast<T*>(QApplication::activeModalWidget());
        if ((w && w->isVisible()) || ++*tries > 1000) {
            timer->stop();
            timer->deleteLater();
            delete tries;
            if (w && w->isVisible()) act(w);
        }
    });
    timer->start();
}

// Clicks the given standard button of the next modal message box.
inline void clickOnNextBox(QMessageBox::StandardButton button) {
    onModal<QMessageBox>([button](QMessageBox* box) {
        if (QAbstractButton* b = box->button(button)) b->click();
    });
}

}  // namespace guitest
