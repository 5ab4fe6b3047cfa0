#pragma once
// Frameless windows: dragging by the window's own surface, and the one style sheet
// of the application.
#include <QObject>
#include <QPoint>
#include <QString>

class QWidget;

// Lets the user move a frameless window by dragging it with the left mouse button
// anywhere on its surface, and keeps the Escape key away from it. It watches the
// window as its event filter for as long as it lives; its owner destroys it.
class WinMovable : public QObject {
    Q_OBJECT
public:
    explicit WinMovable(QWidget* window);
    ~WinMovable() override;

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_window;
    QPoint m_pressPos;
    bool m_leftButton = false;
};

// The application's style sheet text (resource ":/style.css"), read on first use
// and kept. Empty while the resource cannot be read; the next call tries again.
QString getStyleSheet();
