/*
 * File helpers shared across the program. UniqueFd owns one descriptor. g_delDirCascade removes a
 * tree with plain system calls. g_getValidFilePath finds a free name through g_numberedFileName.
 * g_writeAll retries short writes and, on failure, asks g_writeFailure for the reason.
 * g_renameAside draws its names from g_tryRandomNames. g_createAnew clears whatever occupies a
 * name, using g_delDirCascade for folders, and then creates the file exclusively.
 */
#include "common/FileUtils.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QRandomGenerator>
#include <QVector>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/DiskFull.h"
#include "common/SystemOpen.h"

UniqueFd::~UniqueFd() {
    if (m_fd >= 0) ::close(m_fd);
}

// The self-check stops a move onto itself from closing the descriptor it would then keep.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

int UniqueFd::release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

// m_fd is cleared before closing, so neither a second call nor the destructor closes it again; an
// empty holder reports success.
bool UniqueFd::close() {
    const int fd = m_fd;
    m_fd = -1;
    return fd < 0 || ::close(fd) == 0;
}

void g_delDirCascade(QString path) {
    const QFileInfo top(path);
    // QFileInfo checks the link itself first, so a link to a folder returns here and its target is
    // never walked.
    if (top.isSymLink() || !top.isDir()) return;
    // Walked with a list of its own, never by recursion: a tree may be thousands of folders
    // deep and run in a worker thread with a small stack. A folder is removed once emptied.
    // Plain system calls, one read of each folder and one unlink per file (the type comes with
    // the folder's entry): a cache of a hundred thousand files goes in a moment.
    struct Folder {
        QByteArray path;
        bool opened;
    };
    QVector<Folder> pending{Folder{QFile::encodeName(top.absoluteFilePath()), false}};
    while (!pending.isEmpty()) {
        // The second time a folder reaches the top, its children have already been handled. rmdir
        // fails quietly when something is left inside, and that keeps every folder above it too.
        if (pending.last().opened) {
            ::rmdir(pending.last().path.constData());
            pending.removeLast();
            continue;
        }
        // Marked before reading: the subfolders pushed next sit above it, so it comes up again
        // only after all of them are gone. Example: A pushes A/b, A/b is emptied and removed, then
        // A is removed.
        pending.last().opened = true;
        const QByteArray current = pending.last().path;
        // A folder replaced by a link meanwhile is not entered.
        const int fd = ::open(current.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // On success fdopendir takes over fd, and closedir closes it; only a failed fdopendir
        // leaves fd to be closed by hand.
        DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!dir) {
            if (fd >= 0) ::close(fd);
            continue;
        }
        while (const struct dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            bool folder = entry->d_type == DT_DIR;
            // Some filesystems do not report the type in d_type; fstatat without following makes a
            // link to a folder count as a file, so it is unlinked and not entered.
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st;
                folder = ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            if (folder)
                pending.append(Folder{current + '/' + entry->d_name, false});
            else
                ::unlinkat(fd, entry->d_name, 0);
        }
        ::closedir(dir);
    }
}

QStringList g_remainingEntries(const QString& path, int limit) {
    QStringList out;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext() && out.size() < limit) out << QDir(path).relativeFilePath(it.next());
    return out;
}

// Example: "a.tar.gz", 2 gives "a(2).gz"; ".bashrc" gives "(2).bashrc"; "name." has nothing after
// its last dot and gives "name(2)".
QString g_numberedFileName(const QString& name, int n) {
    const int firstDot = name.indexOf(QLatin1Char('.'));
    const int lastDot = name.lastIndexOf(QLatin1Char('.'));
    QString candidate =
        QStringLiteral("%1(%2)").arg(firstDot < 0 ? name : name.left(firstDot), QString::number(n));
    if (lastDot >= 0 && lastDot + 1 < name.size()) candidate += QLatin1Char('.') + name.mid(lastDot + 1);
    return candidate;
}

QString g_getValidFilePath(QString path) {
    // A dangling link counts as taken: writing to it would create its target.
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) return path;

    const QString name = info.fileName();
    // Joined by hand: QDir would take a name that starts with ":" for a path of its own.
    QString folder = info.absolutePath();
    if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
    // Counts up from 1 with no upper bound and returns the first name at which neither a file nor
    // a link exists.
    for (int n = 1;; ++n) {
        const QFileInfo candidateInfo(folder + g_numberedFileName(name, n));
        if (!candidateInfo.exists() && !candidateInfo.isSymLink()) return candidateInfo.absoluteFilePath();
    }
}

void g_openFileOrFolder(QString path) {
    g_systemOpen(path, false);
}

void g_openLink(QString url) {
    g_systemOpen(url, true);
}

QString g_formatFileName(QString name) {
    static const QString kForbidden = QStringLiteral("\\/:*?\"<>|\n\r\t");
    QString result;
    result.reserve(name.size());
    for (const QChar c : name) {
        if (!kForbidden.contains(c)) result += c;
    }
    // Trimming runs after removal, so "\tx " becomes "x".
    return result.trimmed();
}

QString g_md5(QString text) {
    return g_md5(text.toUtf8(), false);
}

QString g_md5(const QByteArray& data, bool dashed) {
    const QString hex = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
    if (!dashed) return hex;
    // Splits the 32 digits 8-4-4-4-12, giving the layout of a UUID string.
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) +
           QLatin1Char('-') + hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
}

QString htmlEncode(QString text) {
    text.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    text.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    text.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    text.replace(QLatin1Char('\n'), QStringLiteral("<br/>"));
    return text;
}

bool g_copyFdData(int in, int out, int* errorCode) {
    static const size_t kChunk = 64 * 1024;
    // One 64 KiB buffer per thread, kept off the stack; copies running in different threads never
    // share it.
    thread_local char buffer[kChunk];
    for (;;) {
        const ssize_t n = ::read(in, buffer, kChunk);
        if (n < 0) {
            // A read interrupted by a signal is retried, not reported.
            if (errno == EINTR) continue;
            *errorCode = errno;
            return false;
        }
        if (n == 0) return true;
        // Loops until the whole chunk is written, because write may take fewer bytes than asked.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                *errorCode = errno;
                return false;
            }
            done += w;
        }
    }
}

QString g_writeAll(QIODevice* out, const char* data, qint64 n) {
    qint64 done = 0;
    while (done < n) {
        // A write that took some bytes leaves no error behind; the next one, taking none, tells
        // why the file ends there.
        errno = 0;
        const qint64 w = out->write(data + done, n - done);
        const int error = errno;
        // Zero counts as a failure along with -1, so the loop cannot spin on a device that accepts
        // nothing.
        if (w <= 0) return g_writeFailure(out, error);
        done += w;
    }
    return QString();
}

QString g_writeFailure(const QIODevice* out, int errnoValue) {
    const auto* file = qobject_cast<const QFileDevice*>(out);
    if (g_isDiskFull(errnoValue) || (file && file->error() == QFileDevice::ResourceError))
        return g_diskFullText();
    const QString text = out->errorString();
    // The device's own text comes first; strerror is used only when it gives none.
    return text.isEmpty() ? QString::fromLocal8Bit(std::strerror(errnoValue)) : text;
}

QByteArray g_tryRandomNames(const std::function<NameTry(const QByteArray& six)>& tryName) {
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // At most 100 names; Failed ends the search at once, since further names would fail the same
    // way.
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray six;
        // bounded(62) picks an index below 62, the number of letters and digits in chars.
        for (int i = 0; i < 6; ++i) six += chars[QRandomGenerator::global()->bounded(62)];
        const NameTry result = tryName(six);
        if (result == NameTry::Taken) return six;
        if (result == NameTry::Failed) break;
    }
    return QByteArray();
}

QByteArray g_renameAside(int dir, const QByteArray& name, const char* prefix) {
    const QByteArray six = g_tryRandomNames([&](const QByteArray& suffix) {
        const QByteArray aside = prefix + suffix;
        struct stat st;
        // Any existing entry, or a lookup error other than ENOENT, counts as in use, so a name is
        // renamed onto only when the lookup found nothing there.
        if (::fstatat(dir, aside.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
            return NameTry::InUse;
        return ::renameat(dir, name.constData(), dir, aside.constData()) == 0 ? NameTry::Taken
                                                                              : NameTry::Failed;
    });
    if (six.isEmpty()) return QByteArray();
    ::fsync(dir);
    return prefix + six;
}

int g_createAnew(int dir, const QString& dirPath, const QString& name, int access, unsigned mode) {
    const QByteArray n = QFile::encodeName(name);
    const int flags = access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const int fd = ::openat(dir, n.constData(), flags, mode_t(mode));
    // Only EEXIST leads to clearing the name; any other error is returned as it is, with errno.
    if (fd >= 0 || errno != EEXIST) return fd;
    struct stat st {};
    // g_delDirCascade works on paths, so the folder's path is rebuilt from dirPath; an empty
    // dirPath means name is already the whole path.
    if (::fstatat(dir, n.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        g_delDirCascade(dirPath.isEmpty() ? name : dirPath + QLatin1Char('/') + name);
    else
        ::unlinkat(dir, n.constData(), 0);
    // One retry only: if something appears at the name again, -1 comes back with errno set to
    // EEXIST.
    return ::openat(dir, n.constData(), flags, mode_t(mode));
}
