// Times the PDF export of one long chat (files of 100 pages, bubbles rendered from the
// nine-patch pictures) beside the floor that Qt's PDF printer reaches on the same number
// of pages: one ready-made picture per message drawn onto A4 pages, with no layout.
//
//   bench_print [--messages N]
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

#include "common/ProgressForm.h"
#include "view/ExportMessagesPdf.h"
#include "view/PrintWAMsgsCore.h"

namespace {

void setupPdf(QPrinter& printer, const QString& file) {
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(file);
    printer.setPageOrientation(QPageLayout::Portrait);
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Point);
}

qint64 folderBytes(const QString& dir, int* files) {
    qint64 total = 0;
    *files = 0;
    for (const QFileInfo& f : QDir(dir).entryInfoList(QDir::Files)) {
        total += f.size();
        ++*files;
    }
    return total;
}

// The floor: pictures of the bubbles' average size drawn one after the other.
qint64 plainPages(const QString& file, qint64 messages, QSize bubble, int* pages) {
    QElapsedTimer timer;
    timer.start();
    QPrinter printer(QPrinter::ScreenResolution);
    setupPdf(printer, file);
    QImage picture(bubble, QImage::Format_ARGB32);
    picture.fill(BG_COLOR);
    QPainter painter(&printer);
    const int bottom = printer.pageLayout().paintRectPixels(printer.resolution()).height();
    int y = 0;
    *pages = 1;
    for (qint64 i = 0; i < messages; ++i) {
        if (y + bubble.height() > bottom) {
            printer.newPage();
            ++*pages;
            y = 0;
        }
        picture.setPixel(0, 0, qRgb(int(i % 255), 0, 0));  // a new picture each time, as in the export
        painter.drawImage(0, y, picture);
        y += bubble.height() + 10;
        QCoreApplication::processEvents();
    }
    painter.end();
    return timer.elapsed();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    qint64 messages = 20000;
    const QStringList args = app.arguments();
    const int at = args.indexOf("--messages");
    if (at > 0 && at + 1 < args.size()) messages = args.at(at + 1).toLongLong();

    QTemporaryDir tmp;
    _ChatSession chat;
    chat.ZPARTNERNAME = "Bench";
    chat.ZCONTACTJID = "4915550100@s.whatsapp.net";
    QSharedPointer<WAMsgsListSource> src(new WAMsgsListSource);
    for (qint64 i = 0; i < messages; ++i) {
        _Message m;
        m.ZTEXT = QString("Message %1 ").arg(i) + QString("some words of a chat ").repeated(1 + int(i % 9));
        m.ZISFROMME = int(i % 2);
        m.ZMESSAGEDATE = 700000000.0 + 600.0 * double(i);
        m.chat = &chat;
        src->msgs << m;
    }

    // The success box is closed as soon as it shows.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [] {
        if (QWidget* w = QApplication::activeModalWidget()) w->close();
    });
    closer.start(50);

    const QString out = tmp.filePath("export-pdf");
    QElapsedTimer timer;
    timer.start();
    {
        ProgressForm form(QString(), nullptr);
        ExportMessagesPdf exporter(QDir(out), &form, src, nullptr);
        form.setVisible(true);
        exporter.exec();
    }
    const qint64 exportMs = timer.elapsed();
    int files = 0;
    const qint64 bytes = folderBytes(out, &files);

    // Average bubble of this chat, measured as the export renders it.
    const QImage sample =
        text_bubble(src->msgs.at(4).ZTEXT, 560, BubbleIncoming, "10:00 am", QString(), QColor());
    int pages = 0;
    const qint64 floorMs = plainPages(tmp.filePath("floor.pdf"), messages, sample.size(), &pages);
    const double floorMb = QFileInfo(tmp.filePath("floor.pdf")).size() / 1e6;

    std::printf("PDF export: %lld messages, %d files, %.1f MB in %lld ms (%.0f messages/s)\n",
                static_cast<long long>(messages), files, bytes / 1e6, static_cast<long long>(exportMs),
                exportMs > 0 ? messages * 1000.0 / exportMs : 0.0);
    std::printf(
        "floor (Qt PDF printer, one %dx%d picture per message, %d pages): %.1f MB in %lld ms (%.0f "
        "messages/s)\n",
        sample.width(), sample.height(), pages, floorMb, static_cast<long long>(floorMs),
        floorMs > 0 ? messages * 1000.0 / floorMs : 0.0);
    return 0;
}
