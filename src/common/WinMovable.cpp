/*
 * Implements window dragging through an event filter. The filter remembers where a press landed
 * and, while the left button is held, moves the window so that this point stays under the pointer.
 * It also reads the style sheet once into a cache shared by the whole file.
 */
#include "common/WinMovable.h"

#include <QEvent>
#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

static QString g_styleSheet;

WinMovable::WinMovable(QWidget* window) : QObject(nullptr), m_window(window), m_pressPos(0, 0) {
    m_window->installEventFilter(this);
}

WinMovable::~WinMovable() = default;

bool WinMovable::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            const auto* me = static_cast<QMouseEvent*>(event);
            // The position is relative to the window, so it stays the same point on the window
            // while the window moves.
            m_pressPos = me->pos();
            m_leftButton = me->button() == Qt::LeftButton;
            break;
        }
        case QEvent::MouseButtonRelease:
            m_leftButton = false;
            break;
        case QEvent::MouseMove: {
            // A press at the very corner counts as no press at all.
            if (m_pressPos.isNull()) break;
            if (m_leftButton) {
                const auto* me = static_cast<QMouseEvent*>(event);
                // Pressed at (10,10), a move reported at (15,12) shifts the window's top-left by
                // (5,2).
                m_window->move(m_window->geometry().topLeft() + me->pos() - m_pressPos);
            }
            break;
        }
        case QEvent::KeyPress:
            // Returning true consumes Escape, so the window never receives it.
            if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) return true;
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

QString getStyleSheet() {
    if (!g_styleSheet.isEmpty()) return g_styleSheet;
    QFile file(QStringLiteral(":/style.css"));
    if (!file.open(QIODevice::ReadOnly)) return g_styleSheet;
    QByteArray bytes = file.readAll();
    // Only the bytes before the first zero byte are kept, and they are read as Latin-1.
    const int zero = bytes.indexOf('\0');
    if (zero >= 0) bytes.truncate(zero);
    g_styleSheet = QString::fromLatin1(bytes);
    return g_styleSheet;
}
