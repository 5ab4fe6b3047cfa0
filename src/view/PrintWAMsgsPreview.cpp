/*
 * Runs a modal print preview on an A4 portrait printer with 20-point margins, switching to PDF
 * output when the native printer is not valid. Each paint request from the dialog is forwarded
 * synchronously through previewPaintRequest together with the kept source, so the receiver paints
 * before the dialog shows its pages. close only has an effect while previewExec is running the
 * dialog.
 */
#include "view/PrintWAMsgsPreview.h"

#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPrintPreviewDialog>
#include <QPrinter>

#include <memory>

PrintWAMsgsPreview::PrintWAMsgsPreview(QObject* parent) : QObject(parent) {}

PrintWAMsgsPreview::~PrintWAMsgsPreview() = default;

void PrintWAMsgsPreview::previewExec(QSharedPointer<AbsWAMsgsSource> source_) {
    source = source_;
    QPrinter printer(QPrinter::ScreenResolution);
    printer.setOutputFormat(QPrinter::NativeFormat);
    // Without an installed printer the preview still works on a PDF printer.
    if (!printer.isValid()) printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setPageOrientation(QPageLayout::Portrait);
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Point);

    // Gone before the printer it previews.
    std::unique_ptr<QPrintPreviewDialog> dlg(new QPrintPreviewDialog(&printer, nullptr));
    // Held as a QPointer, so close finds null once the dialog is gone; it is cleared again after
    // exec returns.
    dialog = dlg.get();
    dlg->setWindowModality(Qt::ApplicationModal);
    dlg->setModal(true);
    dlg->setWindowTitle(tr("IDS_PRINT_MESSAGES"));
    // A direct connection, so painting finishes inside the dialog's own request.
    connect(dlg.get(), &QPrintPreviewDialog::paintRequested, this, &PrintWAMsgsPreview::onPaintRequest,
            Qt::DirectConnection);
    dlg->exec();
    dialog = nullptr;
}

void PrintWAMsgsPreview::onPaintRequest(QPrinter* printer) {
    emit previewPaintRequest(this, printer, source);
}

void PrintWAMsgsPreview::close() {
    // Queued, so a call made during painting closes the dialog only once control is back in its
    // event loop.
    if (dialog) QMetaObject::invokeMethod(dialog.data(), "close", Qt::QueuedConnection);
}
