#include "view/ExportFileCopy.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/FileUtils.h"

namespace {

const int kNamedFailures = 5;     // failed copies a box names; the rest it counts
const int kShownNameLength = 80;  // longer names are shown with their middle left out

// A file descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Closes now; false when closing reports an error (data that could not be written).
    bool close() {
        const int f = fd;
        fd = -1;
        return f < 0 || ::close(f) == 0;
    }
};

QString errorText(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

}  // namespace

// Plain system calls: one open, read and write per piece and one close per file, which
// keeps the copying of hundreds of thousands of small attachments quick.
ExportCopyResult g_exportCopyFile(const QString& source, const QString& destination, QString* error) {
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(destination);
    Fd in(::open(from.constData(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return ExportCopyResult::NoSource;

    Fd out(::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.fd < 0) {
        if (error) *error = errorText(errno);
        return ExportCopyResult::WriteFailed;
    }
    auto fail = [&](int code) {
        if (error) *error = errorText(code);
        out.close();
        ::unlink(to.constData());
        return ExportCopyResult::WriteFailed;
    };
    static const size_t kChunk = 64 * 1024;
    thread_local char buffer[kChunk];
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer, kChunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.fd, buffer + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(errno);
            }
            done += w;
        }
    }
    if (!out.close()) return fail(errno);
    return ExportCopyResult::Copied;
}

void CopyFailures::add(const QString& name, const QString& reason) {
    ++m_count;
    if (m_first.size() >= kNamedFailures) return;
    const QString why = reason.isEmpty()
                            ? QCoreApplication::translate("CopyFailures", "The file could not be written.")
                            : reason;
    QString shown = name;
    if (shown.size() > kShownNameLength) {
        const int half = kShownNameLength / 2 - 1;
        shown = shown.left(half) + QChar(0x2026) + shown.right(half);
    }
    m_first << QStringLiteral("%1: %2").arg(htmlEncode(shown), htmlEncode(why));
}

QString CopyFailures::boxText() const {
    QString text =
        QCoreApplication::translate("CopyFailures", "Attachments that could not be copied: %1").arg(m_count);
    for (const QString& line : m_first) text += QStringLiteral("<br/>") + line;
    if (m_count > m_first.size())
        text += QStringLiteral("<br/>") +
                QCoreApplication::translate("CopyFailures", "and %1 more.").arg(m_count - m_first.size());
    return text;
}
