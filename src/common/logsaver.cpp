#include "common/logsaver.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

namespace {

QString __rootPath;
QDateTime (*g_logClock)() = nullptr;

// Set while this thread writes a message, so that anything Qt might log from inside
// the handler is dropped instead of calling the handler again.
thread_local bool t_inHandler = false;

QString lineFormat(QtMsgType type) {
    switch (type) {
        case QtDebugMsg:
            return QStringLiteral("(D %1) %2\n");
        case QtInfoMsg:
            return QStringLiteral("(I %1) %2\n");
        case QtWarningMsg:
            return QStringLiteral("(W %1) %2\n");
        case QtCriticalMsg:
            return QStringLiteral("(C %1) %2\n");
        case QtFatalMsg:
            return QStringLiteral("(F %1) %2\n");
    }
    return QStringLiteral("(%1) %2\n");
}

void appendLine(QtMsgType type, const QString& msg) {
    const QDateTime now = g_logClock ? g_logClock() : QDateTime::currentDateTime();
    const QString name = QStringLiteral("log-%1.txt").arg(now.toString(QStringLiteral("yyyyMMdd")));
    if (type == QtDebugMsg) {
        const QByteArray raw = msg.toUtf8();
        fwrite(raw.constData(), 1, size_t(raw.size()), stdout);
        fputc('\n', stdout);
        fflush(stdout);
    }
    QDir dir(__rootPath);
    if (!dir.exists() && !QDir().mkpath(__rootPath)) return;
    // Multi-argument arg() fills both in one pass: a "%1" inside the text stays as it is.
    const QByteArray line = lineFormat(type).arg(now.toString(QStringLiteral("hh:mm:ss")), msg).toUtf8();
    // Unbuffered: the whole line goes to the file in one append.
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) return;
    file.write(line);
    file.close();
}

void log_output(QtMsgType type, const QMessageLogContext&, const QString& msg) {
    if (!t_inHandler) {
        t_inHandler = true;
        appendLine(type, msg);
        t_inHandler = false;
    }
    if (type == QtFatalMsg) abort();
}

}  // namespace

void logsaver_install_msghandler(QString dir, int keepCount) {
    __rootPath = dir;
    const QStringList files = QDir(dir).entryList(QDir::Files, QDir::Name);
    const int remove = files.size() - qMax(0, keepCount);
    for (int i = 0; i < remove; ++i) QFile::remove(QDir(dir).filePath(files.at(i)));
    qInstallMessageHandler(log_output);
}

void logsaver_set_clock(QDateTime (*now)()) {
    g_logClock = now;
}
