/*
 * Maps the save dialog's chosen filter and name to an export format and output path, and routes
 * the file dialogs through optional process-wide hooks. The hooks live in function-local statics.
 * saveFileName and existingDirectory call the hook when one is set and otherwise show the Qt
 * dialog, so tests can install answers and restore the earlier hook afterwards.
 */
#include "app/ExportCommands.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace {

exportdialogs::SaveHook& saveHook() {
    static exportdialogs::SaveHook hook;
    return hook;
}

exportdialogs::FolderHook& folderHook() {
    static exportdialogs::FolderHook hook;
    return hook;
}

}  // namespace

QStringList g_exportFilters() {
    return {QCoreApplication::translate("MainWindow", "Text Files(*.txt)"),
            QCoreApplication::translate("MainWindow", "Doc Files(*.doc)"),
            QCoreApplication::translate("MainWindow", "CSV Files(*.csv)"),
            QCoreApplication::translate("MainWindow", "PDF Files(*.pdf)"),
            QCoreApplication::translate("MainWindow", "HTML Files(*.html)")};
}

ExportChoice g_exportChoice(const QString& chosenPath, const QString& selectedFilter) {
    ExportChoice choice;
    // The filter must equal one of the translated strings exactly, and its index is the Kind
    // value, since the list order follows the enum. An empty chosen path also gives None.
    const int position = g_exportFilters().indexOf(selectedFilter);
    if (position < 0 || chosenPath.isEmpty()) return choice;
    choice.kind = ExportChoice::Kind(position);
    const QFileInfo info(chosenPath);
    // For example, "/x/report" with the text filter becomes "/x/report.txt", while "/x/report.md"
    // stays as given even though its extension belongs to no format.
    const bool hasSuffix = !info.suffix().isEmpty();
    switch (choice.kind) {
        case ExportChoice::Text:
            choice.path = hasSuffix ? chosenPath : chosenPath + QStringLiteral(".txt");
            break;
        case ExportChoice::Doc:
            choice.path = hasSuffix ? chosenPath : chosenPath + QStringLiteral(".doc");
            break;
        case ExportChoice::Csv:
            choice.path = hasSuffix ? chosenPath : chosenPath + QStringLiteral(".csv");
            break;
        case ExportChoice::Pdf:
        case ExportChoice::Html: {
            // baseName stops at the first dot, so "/x/a.b.pdf" becomes "/x/a" and then "/x/a-pdf";
            // a name without a suffix, such as "/x/a", becomes "/x/a-html".
            const QString cut = hasSuffix ? QDir(info.path()).filePath(info.baseName()) : chosenPath;
            choice.path =
                cut + (choice.kind == ExportChoice::Pdf ? QStringLiteral("-pdf") : QStringLiteral("-html"));
            break;
        }
        case ExportChoice::None:
            break;
    }
    return choice;
}

QString g_exportTimeStamp() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
}

namespace exportdialogs {

QString saveFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filters,
                     QString* selectedFilter) {
    // The hook gets the same selectedFilter pointer, so it can set the filter as the dialog would;
    // the parent is not passed on.
    if (saveHook()) return saveHook()(caption, dir, filters, selectedFilter);
    return QFileDialog::getSaveFileName(parent, caption, dir, filters, selectedFilter);
}

QString existingDirectory(QWidget* parent, const QString& caption, const QString& dir) {
    if (folderHook()) return folderHook()(caption, dir);
    return QFileDialog::getExistingDirectory(parent, caption, dir, QFileDialog::ShowDirsOnly);
}

SaveHook setSaveHook(SaveHook hook) {
    // The earlier hook is copied out before the slot is overwritten, so the caller can put it back
    // later.
    SaveHook before = saveHook();
    saveHook() = std::move(hook);
    return before;
}

FolderHook setFolderHook(FolderHook hook) {
    FolderHook before = folderHook();
    folderHook() = std::move(hook);
    return before;
}

}  // namespace exportdialogs
