#pragma once
// The flat-file exports: a UTF-8 text file of four-line message records (also saved
// with the ".doc" extension) and a UTF-8 CSV file with one row per message. Lines end
// with a line feed; what is written reaches the file at least every 100 ms and when the
// output is finished, and a write that fails throws.
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QByteArray>

#include <memory>

#include "view/AbsFormatExport.h"
#include "view/DateTimeText.h"
#include "whatsapp/WARecords.h"

// One CSV field: enclosed in double quotes when it holds a comma, a line feed, a carriage
// return or a double quote, each double quote doubled; any other text as it is.
QString g_csvFormat(QString text);

// Record per message: "Date: <short local date and time>", "From: <sender>" or
// "To: <chat>" ("<System>" for a group event), the summary, an empty line.
class ExportMessagesTxt : public AbsFormatExport<_Message> {
public:
    explicit ExportMessagesTxt(QString path);
    ~ExportMessagesTxt() override;
    ExportMessagesTxt(const ExportMessagesTxt&) = delete;
    ExportMessagesTxt& operator=(const ExportMessagesTxt&) = delete;

    void init() override;
    void write(_Message& msg) override;
    void uninit() override;

private:
    QFile file;
    QByteArray buffer;  // UTF-8 lines not yet handed to the file
    QElapsedTimer sinceFlush;
    WallClock clock;
    // Set where the short date format names no time zone: dates are written from the wall clock.
    std::unique_ptr<DateTimeText> zonelessDates;
};

// Header "date,send,person,number,content", then per message the local time
// "yyyy-MM-dd hh:mm:ss", 1 or 0 for sent or received, the person, the number and the
// summary; the last three quoted by g_csvFormat.
class ExportMessagesCsv : public AbsFormatExport<_Message> {
public:
    explicit ExportMessagesCsv(QString path);
    ~ExportMessagesCsv() override;
    ExportMessagesCsv(const ExportMessagesCsv&) = delete;
    ExportMessagesCsv& operator=(const ExportMessagesCsv&) = delete;

    void init() override;
    void write(_Message& msg) override;
    void uninit() override;

    // The person and number columns of a message, before quoting.
    static QString personOf(const _Message& msg);
    static QString numberOf(const _Message& msg);

private:
    QFile file;
    QByteArray buffer;
    QElapsedTimer sinceFlush;
    WallClock clock;
    std::unique_ptr<DateTimeText> dates;
};
