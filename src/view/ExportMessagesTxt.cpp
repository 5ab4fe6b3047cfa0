#include "view/ExportMessagesTxt.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QRegularExpression>
#include <QTextCodec>

#include <stdexcept>

namespace {

// Opens the file for writing from its start and puts the stream on it as UTF-8 without
// a byte-order mark. The file is opened in binary mode, so that a line ends with a line
// feed on every system.
void openOutputThrow(QFile& file, QTextStream& stream) {
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error(file.errorString().toUtf8().toStdString());
    stream.setDevice(&file);
    stream.setCodec(QTextCodec::codecForName("UTF-8"));
    stream.setGenerateByteOrderMark(false);
}

// Hands what the stream holds to the file; a failed write (a full disk, a lost
// folder) throws the file's error text.
void flushThrow(QFile& file, QTextStream& stream) {
    stream.flush();
    if (stream.status() != QTextStream::Ok || file.error() != QFileDevice::NoError) {
        const QString reason =
            file.error() != QFileDevice::NoError ? file.errorString() : QStringLiteral("write error");
        throw std::runtime_error(
            QStringLiteral("%1: %2").arg(file.fileName(), reason).toUtf8().toStdString());
    }
}

void closeThrow(QFile& file, QTextStream& stream) {
    if (!file.isOpen()) return;
    flushThrow(file, stream);
    stream.setDevice(nullptr);
    file.close();
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error(
            QStringLiteral("%1: %2").arg(file.fileName(), file.errorString()).toUtf8().toStdString());
}

// Hands the written lines to the file at least every 100 ms: a file on disk lags at
// most that far behind, without a write call for every message of a large export.
void flushSometimesThrow(QFile& file, QTextStream& stream, QElapsedTimer& sinceFlush) {
    if (sinceFlush.isValid() && sinceFlush.elapsed() < 100) return;
    flushThrow(file, stream);
    sinceFlush.start();
}

bool sentByUser(const _Message& msg) {
    return msg.ZISFROMME != 0;
}

}  // namespace

QString g_csvFormat(QString text) {
    QString out;
    out.reserve(text.size() + 2);
    bool quote = false;
    for (const QChar c : text) {
        if (c == QLatin1Char('"')) {
            out += QLatin1Char('"');
            quote = true;
        } else if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char(',')) {
            quote = true;
        }
        out += c;
    }
    if (quote) {
        out.prepend(QLatin1Char('"'));
        out += QLatin1Char('"');
    }
    return out;
}

ExportMessagesTxt::ExportMessagesTxt(QString path) : file(path) {}

ExportMessagesTxt::~ExportMessagesTxt() {
    // The stream hands on what it holds before the file closes.
    if (file.isOpen()) stream.flush();
    stream.setDevice(nullptr);
}

void ExportMessagesTxt::init() {
    zonelessDates = !QLocale::system().dateTimeFormat(QLocale::ShortFormat).contains(QLatin1Char('t'));
    openOutputThrow(file, stream);
}

void ExportMessagesTxt::write(_Message& msg) {
    const bool sent = sentByUser(msg);
    stream << QStringLiteral("Date: ")
           << QLocale::system().toString(
                  zonelessDates ? clock.wallClock(msg.ZMESSAGEDATE) : dtFromTimestamp(msg.ZMESSAGEDATE),
                  QLocale::ShortFormat)
           << '\n';
    stream << (sent ? QStringLiteral("To: ") : QStringLiteral("From: "))
           << (msg.ZMESSAGETYPE == WAMsgGroupEvent ? QStringLiteral("<System>") : msg.contactDisplay())
           << '\n';
    stream << msg.summary() << '\n';
    stream << '\n';
    flushSometimesThrow(file, stream, sinceFlush);
}

void ExportMessagesTxt::uninit() {
    closeThrow(file, stream);
}

ExportMessagesCsv::ExportMessagesCsv(QString path) : file(path) {}

ExportMessagesCsv::~ExportMessagesCsv() {
    if (file.isOpen()) stream.flush();
    stream.setDevice(nullptr);
}

void ExportMessagesCsv::init() {
    openOutputThrow(file, stream);
    stream << QStringLiteral("date") << QStringLiteral(",send") << QStringLiteral(",person")
           << QStringLiteral(",number") << QStringLiteral(",content") << '\n';
    flushThrow(file, stream);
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
    static const QRegularExpression leadingDigits(QStringLiteral("^(\\d+)"));
    const QRegularExpressionMatch m = leadingDigits.match(number);
    if (m.hasMatch()) number = QLatin1Char('+') + m.captured(1);
    return number;
}

void ExportMessagesCsv::write(_Message& msg) {
    stream << clock.wallClock(msg.ZMESSAGEDATE).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) << ','
           << (sentByUser(msg) ? '1' : '0') << ',' << g_csvFormat(personOf(msg)) << ','
           << g_csvFormat(numberOf(msg)) << ',' << g_csvFormat(msg.summary()) << '\n';
    flushSometimesThrow(file, stream, sinceFlush);
}

void ExportMessagesCsv::uninit() {
    closeThrow(file, stream);
}
