#pragma once
// Helpers for the printing and PDF tests: messages built in memory, A4 PDF printers,
// and the poppler tools through which the tests read what was written.
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPrinter>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include "whatsapp/WARecords.h"

namespace printtest {

// 2023-03-08 around noon UTC in store seconds (since 2001-01-01).
const double kDay = 700000000.0;

inline _Message textMessage(const QString& text, bool fromMe = false, double date = kDay,
                            _ChatSession* chat = nullptr, _GroupMember* member = nullptr) {
    _Message m;
    m.ZMESSAGETYPE = WAMsgText;
    m.ZTEXT = text;
    m.ZISFROMME = fromMe ? 1 : 0;
    m.ZMESSAGEDATE = date;
    m.chat = chat;
    m.member = member;
    return m;
}

// A text of the given number of short lines, first line naming the message.
inline QString lines(const QString& first, int count) {
    QStringList out{first};
    for (int i = 1; i < count; ++i) out << QStringLiteral("line %1").arg(i);
    return out.join(QLatin1Char('\n'));
}

// The printer the program prints PDF files on: A4, portrait, 20-point margins.
inline void setupPdfPrinter(QPrinter& printer, const QString& file) {
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(file);
    printer.setPageOrientation(QPageLayout::Portrait);
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Point);
}

inline bool havePoppler() {
    return !QStandardPaths::findExecutable("pdfinfo").isEmpty() &&
           !QStandardPaths::findExecutable("pdftoppm").isEmpty() &&
           !QStandardPaths::findExecutable("pdftotext").isEmpty();
}

inline QString run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(300000) || p.exitCode() != 0) return QString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The value of one "Key: value" line of pdfinfo; empty when the file is no PDF.
inline QString pdfInfo(const QString& file, const QString& key) {
    const QStringList out = run("pdfinfo", {file}).split(QLatin1Char('\n'));
    for (const QString& line : out)
        if (line.startsWith(key + QLatin1Char(':'))) return line.mid(key.size() + 1).trimmed();
    return QString();
}

inline int pdfPages(const QString& file) {
    const QString pages = pdfInfo(file, "Pages");
    return pages.isEmpty() ? -1 : pages.toInt();
}

// The text of one page.
inline QString pdfText(const QString& file, int page) {
    return run("pdftotext", {"-f", QString::number(page), "-l", QString::number(page), "-layout", file, "-"});
}

// One page rendered at dpi dots per inch.
inline QImage renderPage(const QString& file, int page, int dpi) {
    const QString prefix = file + QStringLiteral("-page%1").arg(page);
    run("pdftoppm", {"-png", "-singlefile", "-r", QString::number(dpi), "-f", QString::number(page), "-l",
                     QString::number(page), file, prefix});
    return QImage(prefix + ".png").convertToFormat(QImage::Format_RGB32);
}

// True when the colours differ by at most tolerance in each channel (renderers round).
inline bool near(QColor a, QColor b, int tolerance = 2) {
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance &&
           qAbs(a.blue() - b.blue()) <= tolerance;
}

}  // namespace printtest
