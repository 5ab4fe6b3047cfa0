#include "itunes/BackupWriteLock.h"

#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/FileUtils.h"

namespace {

// A folder standing where the lock file belongs is moved aside under this name.
const char kLockAsidePrefix[] = "Tamberlinox-write.lock.aside-";

struct HeldLock {
    UniqueFd fd;    // the locked lock file
    UniqueFd root;  // the backup folder
    bool guard = false;
    bool write = false;
    Qt::HANDLE guardThread = nullptr;  // the threads that hold the folder now
    Qt::HANDLE writeThread = nullptr;
};

QMutex& locksMutex() {
    static QMutex mutex;
    return mutex;
}

// By folder; a lock's descriptors go with its entry.
std::map<QString, HeldLock>& locks() {
    static std::map<QString, HeldLock> held;
    return held;
}

}  // namespace

BackupWriteLock::BackupWriteLock(const QDir& folder, Kind kind)
    : m_key(QDir::cleanPath(folder.absolutePath())), m_kind(kind) {
    QMutexLocker locker(&locksMutex());
    auto it = locks().find(m_key);
    const Qt::HANDLE thread = QThread::currentThreadId();
    if (it != locks().end()) {
        // This program already writes there: only the one write an undo guard waits for may
        // join it, and a check in a thread that holds the folder has nothing to complete (the
        // holder completed what it found when it took the folder).
        HeldLock& held = it->second;
        if (kind == Kind::Write && held.guard && !held.write) {
            held.write = true;
            held.writeThread = thread;
            m_held = true;
            m_joined = true;
        } else if (kind == Kind::Check && (held.guardThread == thread || held.writeThread == thread)) {
            m_held = true;
            m_nested = true;
        } else {
            m_busy = true;
            m_ours = true;
        }
        return;
    }
    UniqueFd root(::open(QFile::encodeName(m_key).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.ok()) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        // Nothing can be completed in a folder that cannot be opened; a read finds out itself.
        if (kind == Kind::Check) m_held = true;
        return;
    }
    const QByteArray name = QFile::encodeName(fileName());
    for (int attempt = 0; attempt < 16; ++attempt) {
        UniqueFd fd(::openat(root.get(), name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.ok() && errno == ELOOP && ::unlinkat(root.get(), name.constData(), 0) == 0) {
            // A link under the lock's name is no lock of a writer: it goes itself, unfollowed.
            qWarning("BackupWriteLock: removed a link named like the lock in %s", qUtf8Printable(m_key));
            continue;
        }
        if (!fd.ok() && errno == EISDIR && !g_renameAside(root.get(), name, kLockAsidePrefix).isEmpty()) {
            qWarning("BackupWriteLock: moved aside a folder named like the lock in %s",
                     qUtf8Printable(m_key));
            continue;
        }
        if (!fd.ok()) {
            const int error = errno;
            m_error = QString::fromLocal8Bit(std::strerror(error));
            // In a folder nobody may write into, nobody writes: a check goes on without a lock.
            if (kind == Kind::Check && (error == EROFS || error == EACCES || error == EPERM)) m_held = true;
            return;
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                m_busy = true;
            else
                m_error = QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        // A holder removes the lock file before it lets go: the lock counts only on the file
        // that still stands under the name.
        struct stat mine;
        struct stat named;
        if (::fstat(fd.get(), &mine) == 0 &&
            ::fstatat(root.get(), name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
            HeldLock held;
            held.fd = std::move(fd);
            held.root = std::move(root);
            held.guard = kind == Kind::Guard;
            held.write = kind == Kind::Write;
            held.guardThread = kind == Kind::Guard ? thread : nullptr;
            held.writeThread = kind == Kind::Write ? thread : nullptr;
            locks().emplace(m_key, std::move(held));
            m_held = true;
            m_owner = true;
            return;
        }
    }
    m_busy = true;
}

BackupWriteLock::~BackupWriteLock() {
    if (!m_owner && !m_joined) return;
    QMutexLocker locker(&locksMutex());
    auto it = locks().find(m_key);
    if (it == locks().end()) return;
    if (m_joined) {
        it->second.write = false;
        it->second.writeThread = nullptr;
        return;
    }
    const QByteArray name = QFile::encodeName(fileName());
    ::unlinkat(it->second.root.get(), name.constData(), 0);
    locks().erase(it);
}

QString BackupWriteLock::fileName() {
    return QStringLiteral("Tamberlinox-write.lock");
}

QString BackupWriteLock::busyText() {
    return QCoreApplication::translate(
        "BackupWriteJournal",
        "Another program is writing into this iTunes Backup. Please try again when it has finished.");
}

QString BackupWriteLock::ownWriteText() {
    return QCoreApplication::translate(
        "BackupWriteJournal",
        "This program is writing into this iTunes Backup now. Please try again "
        "when the write has finished.");
}
