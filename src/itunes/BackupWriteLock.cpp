#include "itunes/BackupWriteLock.h"

#include <QCoreApplication>
#include <QFile>
#include <QList>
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
    // The threads that hold the folder now (the owner's, a joined write's, and those working
    // under a handed lock), once for each holder.
    QList<Qt::HANDLE> threads;
    // The backup folder's times before the lock file was made, and its modification time just
    // after: a holder that changed nothing else in the folder leaves it with its old times.
    bool made = false;
    struct timespec folderTimes[2];
    struct timespec madeTime;
};

struct timespec modificationTime(const struct stat& st) {
#ifdef Q_OS_MACOS
    return st.st_mtimespec;
#else
    return st.st_mtim;
#endif
}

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

BackupWriteLock::BackupWriteLock(const QDir& folder, Kind kind) : BackupWriteLock(folder, kind, nullptr) {}

BackupWriteLock::BackupWriteLock(const QDir& folder, Kind kind, const BackupWriteLock* handed)
    : m_key(QDir::cleanPath(folder.absolutePath())), m_kind(kind), m_thread(QThread::currentThreadId()) {
    QMutexLocker locker(&locksMutex());
    auto it = locks().find(m_key);
    const Qt::HANDLE thread = m_thread;
    if (handed && handed->m_held && handed->m_key == m_key && it != locks().end()) {
        it->second.threads << thread;
        m_held = true;
        m_under = true;
        return;
    }
    if (it != locks().end()) {
        // This program already writes there: only the one write an undo guard waits for may
        // join it, and a check in a thread that holds the folder has nothing to complete (the
        // holder completed what it found when it took the folder).
        if (kind == Kind::Write && it->second.guard && !it->second.write) {
            it->second.write = true;
            it->second.threads << thread;
            m_held = true;
            m_joined = true;
        } else if (kind == Kind::Check && it->second.threads.contains(thread)) {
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
    struct stat folderBefore;
    const bool timesKnown = ::fstat(root.get(), &folderBefore) == 0;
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
            if (kind != Kind::Check) held.threads << thread;
            struct stat folderAfter;
            if (timesKnown && ::fstat(held.root.get(), &folderAfter) == 0) {
#ifdef Q_OS_MACOS
                held.folderTimes[0] = folderBefore.st_atimespec;
#else
                held.folderTimes[0] = folderBefore.st_atim;
#endif
                held.folderTimes[1] = modificationTime(folderBefore);
                held.madeTime = modificationTime(folderAfter);
                held.made = true;
            }
            locks().emplace(m_key, std::move(held));
            m_held = true;
            m_owner = true;
            return;
        }
    }
    m_busy = true;
}

BackupWriteLock::~BackupWriteLock() {
    if (!m_owner && !m_joined && !m_under) return;
    QMutexLocker locker(&locksMutex());
    auto it = locks().find(m_key);
    if (it == locks().end()) return;
    it->second.threads.removeOne(m_thread);
    if (m_under) return;
    if (m_joined) {
        it->second.write = false;
        return;
    }
    const QByteArray name = QFile::encodeName(fileName());
    // The lock file is the only trace a holder that changed nothing else leaves in the folder.
    struct stat folder;
    const bool untouched = it->second.made && ::fstat(it->second.root.get(), &folder) == 0 &&
                           modificationTime(folder).tv_sec == it->second.madeTime.tv_sec &&
                           modificationTime(folder).tv_nsec == it->second.madeTime.tv_nsec;
    if (::unlinkat(it->second.root.get(), name.constData(), 0) == 0 && untouched) ::futimens(it->second.root.get(), it->second.folderTimes);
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
