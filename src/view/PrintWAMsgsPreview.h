#pragma once
// The print preview: Qt's preview dialog on an A4 printer, whose paint requests are
// passed on, with the messages to print, to whoever paints them.
#include <QObject>
#include <QPointer>

#include "whatsapp/WAMsgsSource.h"

class QPrinter;
class QPrintPreviewDialog;

class PrintWAMsgsPreview : public QObject {
    Q_OBJECT
public:
    explicit PrintWAMsgsPreview(QObject* parent);
    ~PrintWAMsgsPreview() override;

    // Keeps the source and runs the preview dialog modally until it is closed.
    void previewExec(QSharedPointer<AbsWAMsgsSource> source);
    // Asks an open dialog to close once control is back in the event loop.
    void close();

signals:
    void previewPaintRequest(PrintWAMsgsPreview* preview, QPrinter* printer, PAbsWAMsgsSource messages);

private slots:
    void onPaintRequest(QPrinter* printer);

private:
    PAbsWAMsgsSource source;
    QPointer<QPrintPreviewDialog> dialog;
};
