#include "view/ExportFileCopy.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/DiskFull.h"
#include "common/FileUtils.h"

namespace {

const int kNamedFailures = 5;     // failed copies a box names; the rest it counts
const int kShownNameLength = 80;  // longer names are shown with their middle left out

QString errorText(int code) {
    return g_ioErrorText(code);
}

// The source open for reading, or NoSource: nothing there, or no plain file to copy.
bool openSource(const QString& source, UniqueFd* in) {
    *in = UniqueFd(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    return in->ok() && ::fstat(in->get(), &st) == 0 && S_ISREG(st.st_mode);
}

// Copies what in holds into out, the new file at to; a failed copy leaves nothing at to.
ExportCopyResult copyData(UniqueFd& in, UniqueFd& out, const QByteArray& to, QString* error) {
    auto fail = [&](int code) {
        if (error) *error = errorText(code);
        out.close();
        ::unlink(to.constData());
        return ExportCopyResult::WriteFailed;
    };
    int code = 0;
    if (!g_copyFdData(in.get(), out.get(), &code)) return fail(code);
    if (!out.close()) return fail(errno);
    return ExportCopyResult::Copied;
}

}  // namespace

// Plain system calls: one open, read and write per piece and one close per file, which
// keeps the copying of hundreds of thousands of small attachments quick.
ExportCopyResult g_exportCopyFile(const QString& source, const QString& destination, QString* error) {
    UniqueFd in;
    if (!openSource(source, &in)) return ExportCopyResult::NoSource;
    const QByteArray to = QFile::encodeName(destination);
    UniqueFd out(::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!out.ok()) {
        if (error) *error = errorText(errno);
        return ExportCopyResult::WriteFailed;
    }
    return copyData(in, out, to, error);
}

int FreeNameFolder::create(const QString& name, int mode, QString* path, int* n) {
    const auto known = m_first.constFind(name);
    for (*n = known == m_first.constEnd() ? 0 : known.value();; ++*n) {
        *path = m_folder + QLatin1Char('/') + (*n == 0 ? name : g_numberedFileName(name, *n));
        const int fd =
            ::open(QFile::encodeName(*path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        // Taken by a file, folder or link (a dangling one too: writing through it would create
        // its target): the next name.
        if (fd < 0 && errno == EEXIST) continue;
        const int code = errno;
        // Every name before this one is taken; this one is now, unless it could not be made.
        if (*n > 0) m_first.insert(name, fd < 0 ? *n : *n + 1);
        errno = code;
        return fd;
    }
}

ExportCopyResult FreeNameFolder::copyFile(const QString& source, const QString& name, QString* path,
                                          QString* error) {
    UniqueFd in;
    if (!openSource(source, &in)) return ExportCopyResult::NoSource;
    int n = 0;
    UniqueFd out(create(name, 0644, path, &n));
    if (!out.ok()) {
        if (error) *error = errorText(errno);
        return ExportCopyResult::WriteFailed;
    }
    const ExportCopyResult result = copyData(in, out, QFile::encodeName(*path), error);
    // The copy was taken back: its name is free again.
    if (result != ExportCopyResult::Copied && n > 0) m_first.insert(name, n);
    return result;
}

bool FreeNameFolder::writeFile(const QString& name, const QByteArray& data, QString* path) {
    int n = 0;
    UniqueFd out(create(name, 0666, path, &n));
    if (!out.ok()) return false;
    bool whole = true;
    for (qint64 done = 0; done < data.size();) {
        const ssize_t w = ::write(out.get(), data.constData() + done, size_t(data.size() - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            whole = false;
            break;
        }
        done += w;
    }
    if (out.close() && whole) return true;
    // A cut file is worse than none: it goes, and its name is free again.
    ::unlink(QFile::encodeName(*path).constData());
    if (n > 0) m_first.insert(name, n);
    return false;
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
