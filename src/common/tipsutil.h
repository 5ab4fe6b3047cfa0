#pragma once
// The program's message boxes: styled, frameless, draggable rich-text boxes titled
// with the program title. GUI thread only; workers reach the error and information
// boxes through ProgressForm. Every text from outside the program (file and folder
// names, a store's texts, the errors of the system and of libraries) enters a box
// through htmlEncode (common/FileUtils.h), so that none of it can add markup.
#include <QMessageBox>
#include <QSharedPointer>
#include <QString>

#include <functional>

// A box text with a details section: g_messageBox shows text in the box and details (plain
// lines) in the box's details area, which opens on "Show Details...". The section travels
// inside the text (through exceptions and worker reports) and shows nowhere else.
QString g_withDetails(const QString& text, const QStringList& details);
// Splits a text made by g_withDetails into the box's text and the details' plain text ("" for
// a text without details).
QString g_takeDetails(QString* text);

// Builds a box without parent. buttons is a mask of QMessageBox::StandardButton
// bits (Yes, No, Ok, Cancel, Abort, Retry, Ignore; others add nothing). When label
// is not null it receives the box's text label, so that the caller can handle its
// links. With heading set the text is headed by the program title and version.
QSharedPointer<QMessageBox> g_messageBox(QMessageBox::Icon icon, QString text, int buttons, QWidget** label,
                                         bool heading);

// Runs the box modally (draggable while it runs) and answers the clicked button;
// 0 for a null box.
int g_execMessageBox(QSharedPointer<QMessageBox> box);

// g_messageBox without label, run as g_execMessageBox does.
int g_showMessageBox(QMessageBox::Icon icon, QString text, int buttons, bool heading);

// Seam for GUI tests: while a hook is set, g_execMessageBox hands every box to it
// instead of running the box, and the hook's answer is the box's result. An empty
// function removes the hook. Returns the hook set before.
using MessageBoxHook = std::function<int(QMessageBox& box)>;
MessageBoxHook g_setMessageBoxHook(MessageBoxHook hook);

class Tips {
public:
    Tips() = delete;

    // "An Error Occurred." box headed by title and version; when it is closed, a
    // short error report goes to the vendor's server in the background.
    static void error(QString msg);
    static void info(QString msg);
    static void warning(QString msg);
    // Yes and No; true exactly when Yes was clicked.
    static bool question(QString msg);
};
