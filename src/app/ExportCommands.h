#pragma once
// What the print, export and extract commands need besides the window: the five formats
// of the save dialog and how the chosen filter turns the chosen name into the output,
// and the file dialogs they ask, with a seam through which tests answer them.
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

struct ExportChoice {
    enum Kind { None = -1, Text = 0, Doc = 1, Csv = 2, Pdf = 3, Html = 4 };
    Kind kind = None;
    QString path;  // the file (text, doc, CSV) or folder (PDF, HTML) to write
};

// The save dialog's filters, in their order: text, doc, CSV, PDF, HTML.
QStringList g_exportFilters();

// The format of the selected filter (exact text) and the output path it makes of the
// chosen path: text, doc and CSV append their extension to a name without one; PDF and
// HTML cut the name back to the part before its first dot and append "-pdf" or "-html".
// A filter that is none of the five gives kind None.
ExportChoice g_exportChoice(const QString& chosenPath, const QString& selectedFilter);

// "yyyyMMdd-hhmmss" of the local time now, as the default names carry it.
QString g_exportTimeStamp();

// The file dialogs of the commands. While a hook is set it answers in place of the dialog.
namespace exportdialogs {

using SaveHook = std::function<QString(const QString& caption, const QString& dir, const QString& filters,
                                       QString* selectedFilter)>;
using FolderHook = std::function<QString(const QString& caption, const QString& dir)>;

QString saveFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filters,
                     QString* selectedFilter);
QString existingDirectory(QWidget* parent, const QString& caption, const QString& dir);

// Each returns the hook set before; an empty function removes the hook.
SaveHook setSaveHook(SaveHook hook);
FolderHook setFolderHook(FolderHook hook);

}  // namespace exportdialogs
