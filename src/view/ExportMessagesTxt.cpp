#include "view/ExportMessagesTxt.h"

#include <QElapsedTimer>
#include <QLocale>

#include <stdexcept>

#include "common/DiskFull.h"

namespace {

// What the buffer may hold before it goes to the file whatever the time.
constexpr int kBufferBytes = 1 << 18;

// Opens the file for writing from its start. Lines are written as UTF-8 without a
// byte-order mark and end with a line feed on every system.
void openOutputThrow(QFile& file, QByteArray& buffer) {
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error(file.errorString().toUtf8().toStdString());
    buffer.clear();
    buffer.reserve(kBufferBytes + 4096);
}

// Hands what the buffer holds to the file; a failed write (a full disk, a lost folder)
// throws the file's error text.
void flushThrow(QFile& file, QByteArray& buffer) {
    const qint64 written = buffer.isEmpty() ? 0 : file.write(buffer);
    const bool whole = written == buffer.size();
    buffer.clear();
    if (whole && file.flush() && file.error() == QFileDevice::NoError) return;
    throw std::runtime_error(
        QStringLiteral("%1: %2").arg(file.fileName(), g_fileErrorText(file)).toUtf8().toStdString());
}

void closeThrow(QFile& file, QByteArray& buffer) {
    if (!file.isOpen()) return;
    flushThrow(file, buffer);
    file.close();
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error(
            QStringLiteral("%1: %2").arg(file.fileName(), g_fileErrorText(file)).toUtf8().toStdString());
}

// Hands the written lines to the file at least every 100 ms: a file on disk lags at
// most that far behind, without a write call for every message of a large export.
void flushSometimesThrow(QFile& file, QByteArray& buffer, QElapsedTimer& sinceFlush) {
    if (buffer.size() < kBufferBytes && sinceFlush.isValid() && sinceFlush.elapsed() < 100) return;
    flushThrow(file, buffer);
    sinceFlush.start();
}

// Appends text as UTF-8: plain ASCII byte by byte, anything else through the codec.
void appendUtf8(QByteArray& out, const QString& text) {
    const QChar* c = text.constData();
    const int n = text.size();
    int i = 0;
    while (i < n && c[i].unicode() < 0x80) ++i;
    if (i == n) {
        const int at = out.size();
        out.resize(at + n);
        char* dst = out.data() + at;
        for (int k = 0; k < n; ++k) dst[k] = char(c[k].unicode());
    } else {
        out += text.toUtf8();
    }
}

// Appends one CSV field: quoted, with its quotes doubled, when it holds a quote, a
// comma or a line break.
void appendCsvField(QByteArray& out, const QString& text) {
    bool quote = false;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u == '"' || u == '\n' || u == '\r' || u == ',') {
            quote = true;
            break;
        }
    }
    if (!quote) {
        appendUtf8(out, text);
        return;
    }
    out += '"';
    appendUtf8(out, QString(text).replace(QLatin1Char('"'), QLatin1String("\"\"")));
    out += '"';
}

bool sentByUser(const _Message& msg) {
    return msg.ZISFROMME != 0;
}

}  // namespace

QString g_csvFormat(QString text) {
    // The rule the export writes by: one place for both.
    QByteArray field;
    appendCsvField(field, text);
    return QString::fromUtf8(field);
}

ExportMessagesTxt::ExportMessagesTxt(QString path) : file(path) {}

ExportMessagesTxt::~ExportMessagesTxt() {
    // What the buffer holds reaches the file before it closes.
    if (file.isOpen() && !buffer.isEmpty()) file.write(buffer);
}

void ExportMessagesTxt::init() {
    const QLocale locale = QLocale::system();
    const QString format = locale.dateTimeFormat(QLocale::ShortFormat);
    zonelessDates.reset();
    if (!format.contains(QLatin1Char('t'))) {
        zonelessDates = std::make_unique<DateTimeText>(locale, format, [locale](const QDateTime& wall) {
            return locale.toString(wall, QLocale::ShortFormat);
        });
    }
    openOutputThrow(file, buffer);
}

void ExportMessagesTxt::write(_Message& msg) {
    buffer += "Date: ";
    if (zonelessDates)
        zonelessDates->appendUtf8(buffer, clock.wallClock(msg.ZMESSAGEDATE));
    else
        appendUtf8(buffer,
                   QLocale::system().toString(dtFromTimestamp(msg.ZMESSAGEDATE), QLocale::ShortFormat));
    buffer += sentByUser(msg) ? "\nTo: " : "\nFrom: ";
    if (msg.ZMESSAGETYPE == WAMsgGroupEvent)
        buffer += "<System>";
    else
        appendUtf8(buffer, msg.contactDisplay());
    buffer += '\n';
    appendUtf8(buffer, msg.summary());
    buffer += "\n\n";
    flushSometimesThrow(file, buffer, sinceFlush);
}

void ExportMessagesTxt::uninit() {
    closeThrow(file, buffer);
}

ExportMessagesCsv::ExportMessagesCsv(QString path) : file(path) {}

ExportMessagesCsv::~ExportMessagesCsv() {
    if (file.isOpen() && !buffer.isEmpty()) file.write(buffer);
}

void ExportMessagesCsv::init() {
    const QString format = QStringLiteral("yyyy-MM-dd hh:mm:ss");
    dates = std::make_unique<DateTimeText>(QLocale::system(), format,
                                           [format](const QDateTime& wall) { return wall.toString(format); });
    openOutputThrow(file, buffer);
    buffer += "date,send,person,number,content\n";
    flushThrow(file, buffer);
}

QString ExportMessagesCsv::personOf(const _Message& msg) {
    const _ChatSession* chat = msg.chat;
    if (!chat) return QString();
    if (chat->group && !sentByUser(msg)) return msg.contactDisplay();
    return chat->displayName(false, false);
}

QString ExportMessagesCsv::numberOf(const _Message& msg) {
    const _ChatSession* chat = msg.chat;
    QString number;
    if (!chat) {
        number = QString();
    } else if (!chat->group) {
        number = sentByUser(msg) ? msg.ZTOJID : msg.ZFROMJID;
    } else if (sentByUser(msg)) {
        number = chat->displayName(false, false);
    } else {
        number = msg.member ? msg.member->ZMEMBERJID : chat->ZCONTACTJID;
    }
    // The leading ASCII digits, after a plus sign.
    int digits = 0;
    while (digits < number.size() && number.at(digits) >= QLatin1Char('0') &&
           number.at(digits) <= QLatin1Char('9'))
        ++digits;
    if (digits > 0) number = QLatin1Char('+') + number.left(digits);
    return number;
}

void ExportMessagesCsv::write(_Message& msg) {
    dates->appendUtf8(buffer, clock.wallClock(msg.ZMESSAGEDATE));
    buffer += sentByUser(msg) ? ",1," : ",0,";
    appendCsvField(buffer, personOf(msg));
    buffer += ',';
    appendCsvField(buffer, numberOf(msg));
    buffer += ',';
    appendCsvField(buffer, msg.summary());
    buffer += '\n';
    flushSometimesThrow(file, buffer, sinceFlush);
}

void ExportMessagesCsv::uninit() {
    closeThrow(file, buffer);
}
