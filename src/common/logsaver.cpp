#include "common/logsaver.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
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

// The day's file, kept open between lines: a line costs one append, not an open, an append and
// a close. It is opened again for a new day, a new folder, or when the file it holds was
// removed or renamed (looked at no more than once a second).
class LogFile {
public:
    // Appends line, of the time at (milliseconds since 1970), to the file name in folder dir,
    // creating both when missing.
    void append(const QString& dir, const QString& name, qint64 at, const QByteArray& line) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        bool reopen = m_fd < 0 || name != m_name || dir != m_dir;
        if (!reopen && qAbs(at - m_checked) >= 1000) {
            struct stat st;
            reopen = ::stat(QFile::encodeName(path(dir, name)).constData(), &st) != 0 || st.st_dev != m_dev ||
                     st.st_ino != m_ino;
            m_checked = at;
        }
        if (reopen && !openFile(dir, name, at)) return;
        // O_APPEND: each write lands at the end whole, also beside another process's.
        for (qint64 done = 0; done < line.size();) {
            const ssize_t n = ::write(m_fd, line.constData() + done, size_t(line.size() - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += n;
        }
    }
    // Closes the file: the next line opens it again.
    void reset() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        closeFile();
    }

private:
    static QString path(const QString& dir, const QString& name) { return QDir(dir).filePath(name); }

    bool openFile(const QString& dir, const QString& name, qint64 at) {
        closeFile();
        if (!QDir(dir).exists() && !QDir().mkpath(dir)) return false;
        m_fd = ::open(QFile::encodeName(path(dir, name)).constData(),
                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        struct stat st;
        if (m_fd < 0 || ::fstat(m_fd, &st) != 0) {
            closeFile();
            return false;
        }
        m_dir = dir;
        m_name = name;
        m_dev = st.st_dev;
        m_ino = st.st_ino;
        m_checked = at;
        return true;
    }
    void closeFile() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    std::mutex m_mutex;
    int m_fd = -1;
    QString m_dir;
    QString m_name;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    qint64 m_checked = 0;  // when the file was last found in place
};

// Never destroyed: a message may still come while the program's static objects go.
LogFile& logFile() {
    static auto* file = new LogFile;
    return *file;
}

// When a message is written, in local time, and in milliseconds since 1970.
struct Stamp {
    QDate date;
    QTime time;
    qint64 msecs = 0;
};

// The local time from the C library, which reads the time zone once and keeps it: QDateTime
// would look at the zone's file three times for every line. A zone changed meanwhile is read
// again at most once a second.
Stamp stampNow() {
    if (g_logClock) {
        const QDateTime now = g_logClock();
        return Stamp{now.date(), now.time(), now.toMSecsSinceEpoch()};
    }
    static std::atomic<qint64> zoneRead{-1};
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (zoneRead.exchange(qint64(ts.tv_sec)) != qint64(ts.tv_sec)) ::tzset();
    struct tm local;
    if (!::localtime_r(&ts.tv_sec, &local)) {
        const QDateTime now = QDateTime::currentDateTime();
        return Stamp{now.date(), now.time(), now.toMSecsSinceEpoch()};
    }
    return Stamp{QDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday),
                 QTime(local.tm_hour, local.tm_min, qMin(local.tm_sec, 59), int(ts.tv_nsec / 1000000)),
                 qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000};
}

void appendLine(QtMsgType type, const QString& msg) {
    const Stamp now = stampNow();
    char day[16];
    std::snprintf(day, sizeof day, "%04d%02d%02d", now.date.year(), now.date.month(), now.date.day());
    const QString name = QStringLiteral("log-") + QLatin1String(day) + QStringLiteral(".txt");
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
    logFile().append(__rootPath, name, now.msecs, line);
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
    logFile().reset();
    const QStringList files = QDir(dir).entryList(QDir::Files, QDir::Name);
    const int remove = files.size() - qMax(0, keepCount);
    for (int i = 0; i < remove; ++i) QFile::remove(QDir(dir).filePath(files.at(i)));
    qInstallMessageHandler(log_output);
}

void logsaver_set_clock(QDateTime (*now)()) {
    g_logClock = now;
}
