#include "common/logsaver.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace {

QString __rootPath;
QDateTime (*g_logClock)() = nullptr;

// Set while this thread writes a message, so that anything Qt might log from inside
// the handler is dropped instead of calling the handler again.
thread_local bool t_inHandler = false;

// The letter that opens a line of the type.
char typeLetter(QtMsgType type) {
    switch (type) {
        case QtDebugMsg:
            return 'D';
        case QtInfoMsg:
            return 'I';
        case QtWarningMsg:
            return 'W';
        case QtCriticalMsg:
            return 'C';
        case QtFatalMsg:
            return 'F';
    }
    return '?';
}

// Appends line to the file at path (in folder dir), creating both when missing. The file is
// opened and closed for each line: no handle stays open between messages, and a file removed or
// renamed meanwhile is made again by the next line. O_APPEND puts each line at the end whole,
// also beside other threads and processes. The folder is made when the open finds it missing.
void appendToFile(const QString& dir, const QByteArray& path, const QByteArray& line) {
    int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 && errno == ENOENT && QDir().mkpath(dir))
        fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    for (qint64 done = 0; done < line.size();) {
        const ssize_t n = ::write(fd, line.constData() + done, size_t(line.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    ::close(fd);
}

// The path of the day's file in the log folder, built once a day for each thread.
const QByteArray& dayFile(const QDate& date) {
    thread_local QDate builtFor;
    thread_local QString builtIn;
    thread_local QByteArray path;
    if (date != builtFor || builtIn != __rootPath || path.isEmpty()) {
        char day[16];
        std::snprintf(day, sizeof day, "%04d%02d%02d", date.year(), date.month(), date.day());
        path = QFile::encodeName(
            QDir(__rootPath).filePath(QStringLiteral("log-") + QLatin1String(day) + QStringLiteral(".txt")));
        builtFor = date;
        builtIn = __rootPath;
    }
    return path;
}

// When a message is written, in local time.
struct Stamp {
    QDate date;
    QTime time;
};

// The local time from the C library, which reads the time zone once and keeps it: QDateTime
// would look at the zone's file three times for every line. A zone changed meanwhile is read
// again at most once a second.
Stamp stampNow() {
    if (g_logClock) {
        const QDateTime now = g_logClock();
        return Stamp{now.date(), now.time()};
    }
    static std::atomic<qint64> zoneRead{-1};
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (zoneRead.exchange(qint64(ts.tv_sec)) != qint64(ts.tv_sec)) ::tzset();
    struct tm local;
    if (!::localtime_r(&ts.tv_sec, &local)) {
        const QDateTime now = QDateTime::currentDateTime();
        return Stamp{now.date(), now.time()};
    }
    return Stamp{QDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday),
                 QTime(local.tm_hour, local.tm_min, qMin(local.tm_sec, 59), int(ts.tv_nsec / 1000000))};
}

void appendLine(QtMsgType type, const QString& msg) {
    const Stamp now = stampNow();
    const QByteArray raw = msg.toUtf8();
    if (type == QtDebugMsg) {
        fwrite(raw.constData(), 1, size_t(raw.size()), stdout);
        fputc('\n', stdout);
        fflush(stdout);
    }
    // "(D hh:mm:ss) text": the text goes in as it is, a "%1" in it included.
    char head[32];
    const int headSize = std::snprintf(head, sizeof head, "(%c %02d:%02d:%02d) ", typeLetter(type),
                                       now.time.hour(), now.time.minute(), now.time.second());
    QByteArray line;
    line.reserve(headSize + raw.size() + 1);
    line.append(head, headSize).append(raw).append('\n');
    appendToFile(__rootPath, dayFile(now.date), line);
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
