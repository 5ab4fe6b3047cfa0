// The window's print, export and extraction commands and their four scopes: the
// selected messages, the chat the list shows, the whole database, and the toolbar's
// choice among them.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QTreeView>

#include "app/ExportCommands.h"
#include "app/MainWindow.h"
#include "app/MenuRules.h"
#include "app/OperationLocker.h"
#include "common/ProgressForm.h"
#include "common/tipsutil.h"
#include "ui_MainWindow.h"
#include "view/ExportMessagesPdf.h"
#include "view/ExportMessagesThread.h"
#include "view/ExtractMediaFilesThread.h"
#include "view/ItemModelSms.h"
#include "view/PrintWAMsgsExec.h"
#include "view/PrintWAMsgsPreview.h"

namespace {

// The most pages one preview paints; the warning text below says 100 too, so both must change
// together.
const int kPrintPageLimit = 100;

// The preview dialog that shows printer: the progress of its paint requests belongs to
// it, so that the form stays usable while the application-modal preview is open.
QWidget* previewDialogOf(QPrinter* printer) {
    // A top-level preview dialog that holds this very printer is preferred; otherwise the active
    // modal widget is used if it is a preview dialog, and null makes the caller parent the form to
    // the window.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QPrintPreviewDialog*>(w);
        if (dialog && dialog->printer() == printer) return dialog;
    }
    return qobject_cast<QPrintPreviewDialog*>(QApplication::activeModalWidget());
}

}  // namespace

void MainWindow::connectOutputActions() {
    connect(actExtractMedia, &QAction::triggered, this, &MainWindow::miExtractMediaToolbar);
    connect(actExport, &QAction::triggered, this, &MainWindow::miExportToolbar);
    connect(actPrint, &QAction::triggered, this, &MainWindow::miPrintToolbar);
}

void MainWindow::connectOutputMenu(QMenu& menu) {
    // Menu actions are matched by their translated text, so each menu entry must read exactly as
    // one of these strings; an action matching none stays unconnected.
    const QList<QPair<QString, void (MainWindow::*)()> > entries = {
        {tr("IDS_MI_EXTRACT_MEDIA_SEL"), &MainWindow::miExtractMedia},
        {tr("IDS_MI_EXTRACT_MEDIA_CHAT"), &MainWindow::miExtractMediaChat},
        {tr("IDS_MI_EXTRACT_MEDIA_All"), &MainWindow::miExtractMediaAll},
        {tr("IDS_MI_EXPORT_SEL"), &MainWindow::miExport},
        {tr("IDS_MI_EXPORT_CHAT"), &MainWindow::miExportChat},
        {tr("IDS_MI_EXPORT_ALL"), &MainWindow::miExportAll},
        {tr("IDS_MI_PRINT_SEL"), &MainWindow::miPrint},
        {tr("IDS_MI_PRINT_CHAT"), &MainWindow::miPrintChat},
        {tr("IDS_MI_PRINT_ALL"), &MainWindow::miPrintAll},
    };
    for (QAction* action : menu.actions()) {
        for (const auto& entry : entries) {
            // The break after a match gives each action one connection only.
            if (action->text() != entry.first) continue;
            // Queued, so that the menu has closed before a dialog opens.
            connect(action, &QAction::triggered, this, entry.second, Qt::QueuedConnection);
            break;
        }
    }
}

// Returns 0 when the message list has selected rows, 1 when the current tree node is a chat, 2 for
// any other node, and -1 when there is no valid current item or node. For example, with no rows
// selected and a device node current, it returns 2, and the toolbar acts on the whole database; -1
// makes the toolbar handlers do nothing.
int MainWindow::toolbarScope() const {
    if (ui->treeViewSMS->selectionModel() && !ui->treeViewSMS->selectionModel()->selectedRows(0).isEmpty())
        return 0;
    const QModelIndex current = ui->treeViewDS->currentIndex();
    if (!current.isValid()) return -1;
    const auto* node = static_cast<const AbsTreeItemModel::_ItemNode*>(current.internalPointer());
    if (!node) return -1;
    return node->type == NodeChat ? 1 : 2;
}

// Selection, chat, database and toolbar forms of the three operations.

void MainWindow::miExtractMedia() {
    extractMediaFiles(selMessages());
}

void MainWindow::miExtractMediaChat() {
    // A list without a source gets a new WAMsgsListSource in its place, so the operation still
    // runs.
    extractMediaFiles(smsModel->source ? smsModel->source : PAbsWAMsgsSource(new WAMsgsListSource));
}

void MainWindow::miExtractMediaAll() {
    extractMediaFiles(allMessages());
}

void MainWindow::miExtractMediaToolbar() {
    switch (toolbarScope()) {
        case 0:
            miExtractMedia();
            break;
        case 1:
            miExtractMediaChat();
            break;
        case 2:
            miExtractMediaAll();
            break;
        default:
            break;
    }
}

void MainWindow::miExport() {
    exportMessages(selMessages());
}

void MainWindow::miExportChat() {
    exportMessages(smsModel->source ? smsModel->source : PAbsWAMsgsSource(new WAMsgsListSource));
}

void MainWindow::miExportAll() {
    exportMessages(allMessages());
}

void MainWindow::miExportToolbar() {
    switch (toolbarScope()) {
        case 0:
            miExport();
            break;
        case 1:
            miExportChat();
            break;
        case 2:
            miExportAll();
            break;
        default:
            break;
    }
}

void MainWindow::miPrint() {
    printMessages(selMessages());
}

void MainWindow::miPrintChat() {
    printMessages(smsModel->source ? smsModel->source : PAbsWAMsgsSource(new WAMsgsListSource));
}

void MainWindow::miPrintAll() {
    printMessages(allMessages());
}

void MainWindow::miPrintToolbar() {
    switch (toolbarScope()) {
        case 0:
            miPrint();
            break;
        case 1:
            miPrintChat();
            break;
        case 2:
            miPrintAll();
            break;
        default:
            break;
    }
}

// The operations.

void MainWindow::printMessages(PAbsWAMsgsSource source) {
    // The lock is held until printMessages returns, that is for the whole preview, and a second
    // operation that cannot take it returns at once.
    OperationLocker lock;
    if (!lock.locked) return;
    PrintWAMsgsPreview preview(nullptr);
    // Every repaint of the preview comes back through onPreviewPaintRequest, which prints the
    // source again on the preview's printer.
    connect(&preview, &PrintWAMsgsPreview::previewPaintRequest, this, &MainWindow::onPreviewPaintRequest);
    preview.previewExec(source);
}

void MainWindow::onPreviewPaintRequest(PrintWAMsgsPreview* preview, QPrinter* printer,
                                       PAbsWAMsgsSource source) {
    QWidget* dialog = previewDialogOf(printer);
    ProgressForm form(QString(), dialog ? dialog : this);
    // The run paints at most kPrintPageLimit pages, and the form's cancel button sets the run's
    // cancel flag.
    PrintWAMsgsExec run(printer, source, 0, &form, kPrintPageLimit, 0, nullptr);
    connect(&form, &ProgressForm::userCancel, &run, &PrintWAMsgsExec::setCancel);
    form.setVisible(true);
    run.exec();
    form.hide();
    // The warning comes only when the limit stopped the run, not when the user cancelled it; the
    // preview then closes.
    if (run.limitReached && !form.isCancel()) {
        Tips::warning(
            tr("To print more than 100 pages messages, please click \"File\"->\"Export Messages to File\" "
               "menu to "
               "save messages to a PDF file first and then print the PDF file."));
        preview->close();
    }
}

void MainWindow::exportMessages(PAbsWAMsgsSource source) {
    OperationLocker lock;
    if (!lock.locked) return;
    QString selectedFilter;
    // Proposes a file in the home folder named from the export time stamp, as chats(stamp).
    const QString proposed =
        QDir(QDir::homePath()).absoluteFilePath(QStringLiteral("chats(%1)").arg(g_exportTimeStamp()));
    const QString chosen =
        exportdialogs::saveFileName(this, tr("IDS_SEL_EXPORT_MESSAGES_PATH"), proposed,
                                    g_exportFilters().join(QStringLiteral(";;")), &selectedFilter);
    if (chosen.isEmpty()) return;
    const ExportChoice choice = g_exportChoice(chosen, selectedFilter);
    // A null source is replaced before any format is chosen, so every writer below gets a source.
    if (!source) source = PAbsWAMsgsSource(new WAMsgsListSource);
    switch (choice.kind) {
        case ExportChoice::None:
            // No format: nothing is written.
            return;
        // A PDF is written by its own exporter, with a progress form that has no parent, and
        // returns before the thread path.
        case ExportChoice::Pdf: {
            ProgressForm form(QString(), nullptr);
            ExportMessagesPdf pdf(QDir(choice.path), &form, source, nullptr);
            form.setVisible(true);
            pdf.exec();
            return;
        }
        default:
            break;
    }
    // Csv and Html map to their own formats; every other kind that reaches this point is written
    // as text.
    const ExportMessagesThread::FormatType format =
        choice.kind == ExportChoice::Csv    ? ExportMessagesThread::Csv
        : choice.kind == ExportChoice::Html ? ExportMessagesThread::Html
                                            : ExportMessagesThread::Text;
    ProgressForm form(QString(), this);
    ExportMessagesThread thread(source, choice.path, format, form, this);
    form.runWorker(thread);
}

void MainWindow::extractMediaFiles(PAbsWAMsgsSource source) {
    const QString chosen = exportdialogs::existingDirectory(
        this, tr("IDS_TITLE_SEL_OUTPUT_FOLDER_EXTRACT_MEDIA_FILES"), QDir::home().absolutePath());
    if (chosen.isEmpty()) return;
    // Media go into a new subfolder named attachments(stamp) inside the chosen folder, so repeated
    // extractions at different times do not mix.
    const QString target =
        QDir(chosen).absoluteFilePath(QStringLiteral("attachments(%1)").arg(g_exportTimeStamp()));
    // A null source is replaced here as well before the thread starts.
    if (!source) source = PAbsWAMsgsSource(new WAMsgsListSource);
    ProgressForm form(QString(), this);
    ExtractMediaFilesThread thread(source, QDir(target), form, this);
    form.runWorker(thread);
}
