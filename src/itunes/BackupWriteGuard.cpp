#include "itunes/BackupWriteGuard.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/PrivateTempDir.h"
#include "common/ThrowText.h"
#include "itunes/BackupWriteJournal.h"
#include "itunes/MBDBParser.h"

namespace {

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

// The raw target of a link; empty when path is none.
QString linkTarget(const QString& path) {
    QByteArray buffer(4096, '\0');
    const ssize_t n = ::readlink(native(path).constData(), buffer.data(), size_t(buffer.size()));
    if (n <= 0 || n >= buffer.size()) return QString();
    return QFile::decodeName(buffer.left(int(n)));
}

// True when both files can be read and hold the same bytes.
bool sameContent(const QString& a, const QString& b) {
    QFile fa(a);
    QFile fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly)) return false;
    if (fa.size() != fb.size()) return false;
    const qint64 chunk = 1 << 20;
    while (!fa.atEnd()) {
        const QByteArray x = fa.read(chunk);
        const QByteArray y = fb.read(chunk);
        if (x.isEmpty() || x != y) return false;
    }
    return fb.atEnd();
}

// Gives path the access and modification times of st.
void setTimes(const QString& path, const struct stat& st) {
    struct timespec times[2];
#ifdef Q_OS_MACOS
    times[0] = st.st_atimespec;
    times[1] = st.st_mtimespec;
#else
    times[0] = st.st_atim;
    times[1] = st.st_mtim;
#endif
    ::utimensat(AT_FDCWD, native(path).constData(), times, 0);
}

std::function<void(const char*)>& stepHook() {
    static std::function<void(const char*)> hook;
    return hook;
}

void step(const char* name) {
    if (stepHook()) stepHook()(name);
}

// Copies the kept file into temp (a file made by the journal beside its place) with its
// permissions and times; false when that fails.
bool writeCopy(const QString& copy, const QString& temp, const struct stat& kept) {
    QFile source(copy);
    QFile target(temp);
    bool written =
        source.open(QIODevice::ReadOnly) && target.open(QIODevice::WriteOnly | QIODevice::Truncate);
    while (written && !source.atEnd()) {
        const QByteArray chunk = source.read(1 << 20);
        written = !chunk.isEmpty() && target.write(chunk) == chunk.size();
    }
    written = written && target.flush();
    target.close();
    if (!written) return false;
    ::chmod(native(temp).constData(), kept.st_mode & 07777);
    setTimes(temp, kept);
    return true;
}

}  // namespace

void BackupWriteGuard::setStepHook(std::function<void(const char*)> hook) {
    stepHook() = std::move(hook);
}

BackupWriteGuard::BackupWriteGuard(const QDir& backupFolder,
                                   const QList<IOSMergeWAFiles2iTunesBKThread::_Item>& items)
    : m_folder(QDir::cleanPath(backupFolder.absolutePath())), m_items(items) {}

BackupWriteGuard::~BackupWriteGuard() {
    if (!m_armed) return;
    const QStringList left = restore();
    for (const QString& path : left)
        qWarning("BackupWriteGuard: %s could not be put back as it was", qUtf8Printable(path));
}

QStringList BackupWriteGuard::keptPaths() const {
    QStringList out;
    for (const Kept& k : m_kept) out << k.path;
    return out;
}

void BackupWriteGuard::prepareThrow() {
    // One writer at a time: the folder stays ours until the write is released or undone.
    m_lock.reset(new BackupWriteLock(m_folder, BackupWriteLock::Kind::Guard));
    if (!m_lock->held()) {
        const bool busy = m_lock->busy();
        const QString error = m_lock->error();
        m_lock.reset();
        if (busy) g_throwText(BackupWriteLock::busyText());
        g_throwText(QCoreApplication::translate("BackupManifest", "can not create %1. %2")
                        .arg(m_folder.absoluteFilePath(BackupWriteLock::fileName()), error));
    }
    // An earlier write stopped among its moves is completed before anything is kept, so that
    // the copies are of a backup whose records and stored files agree.
    const QStringList left = BackupWriteJournal::recoverHeld(m_folder);
    if (!left.isEmpty())
        g_throwText(QCoreApplication::translate("IOSMergeWAFiles2iTunesBKThread", "can not overwrite %1")
                        .arg(left.join(QStringLiteral(", "))));
    const QString base = g_privateTempPath();
    if (base.isEmpty()) g_throwText(QStringLiteral("BackupWriteGuard: no private temporary folder."));
    m_copies.reset(new QTemporaryDir(base + QStringLiteral("/backup-undo-XXXXXX")));
    if (!m_copies->isValid())
        g_throwText(
            QStringLiteral("BackupWriteGuard: can not create %1. %2").arg(base, m_copies->errorString()));
    m_armed = true;

    // The file list is rewritten by every write that gets as far as saving it.
    for (const char* list : {"Manifest.db", "Manifest.mbdb"})
        notePath(m_folder.absoluteFilePath(QLatin1String(list)), true);
    for (const IOSMergeWAFiles2iTunesBKThread::_Item& item : m_items) {
        if (item.relativePath.isEmpty() || item.localPath.isEmpty() || !QFileInfo(item.localPath).isFile())
            continue;
        const QString stored = MBDBParser::getBKFilePath(
            m_folder, MBDBParser::getFileHashName(item.domain, item.relativePath), false);
        notePath(stored, item.overwrite);
    }
}

void BackupWriteGuard::notePath(const QString& path, bool replaced) {
    for (const Kept& k : m_kept)
        if (k.path == path) return;
    if (m_addedFiles.contains(path)) return;

    struct stat st;
    if (::lstat(native(path).constData(), &st) != 0) {
        m_addedFiles << path;
        // The folders the write would make on the way, nearest to the backup folder first.
        QStringList missing;
        for (QString dir = QFileInfo(path).absolutePath();
             dir.startsWith(m_folder.absolutePath() + QLatin1Char('/'));
             dir = QFileInfo(dir).absolutePath()) {
            if (QFileInfo::exists(dir)) break;
            missing.prepend(dir);
        }
        for (const QString& dir : missing)
            if (!m_addedFolders.contains(dir)) m_addedFolders << dir;
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        m_kept << Kept{path, QString(), linkTarget(path)};
        return;
    }
    // A stored file that the write keeps is not touched; a folder where a file belongs makes
    // the write refuse.
    if (!S_ISREG(st.st_mode) || !replaced) return;
    const QString copy = m_copies->filePath(QString::number(m_kept.size()));
    QFile::remove(copy);
    if (!QFile::copy(path, copy))
        g_throwText(QStringLiteral("BackupWriteGuard: can not keep a copy of %1.").arg(path));
    setTimes(copy, st);
    m_kept << Kept{path, copy, QString()};
}

void BackupWriteGuard::release() {
    m_armed = false;
    m_copies.reset();
    m_lock.reset();
}

QStringList BackupWriteGuard::restore() {
    QStringList failed;
    m_armed = false;
    if (!m_copies) {
        m_lock.reset();
        return failed;
    }
    // Each kept file that differs from its copy gets the copy beside its place, the list first:
    // once the old list is back, the files the write added are listed nowhere.
    QList<BackupWriteJournal::Move> moves;
    for (const Kept& k : m_kept) {
        if (k.copy.isEmpty()) continue;
        struct stat now;
        struct stat kept;
        const bool exists = ::lstat(native(k.path).constData(), &now) == 0;
        if (::stat(native(k.copy).constData(), &kept) != 0) {
            failed << k.path;
            continue;
        }
        if (exists && S_ISREG(now.st_mode) && now.st_size == kept.st_size && sameContent(k.path, k.copy))
            continue;
        if (exists && S_ISDIR(now.st_mode)) {
            failed << k.path;
            continue;
        }
        QString temp;
        try {
            QDir().mkpath(QFileInfo(k.path).absolutePath());
            temp = BackupWriteJournal::newTempThrow(k.path);
        } catch (const std::exception& e) {
            qWarning("BackupWriteGuard: %s", e.what());
            failed << k.path;
            continue;
        }
        if (!writeCopy(k.copy, temp, kept)) {
            QFile::remove(temp);
            failed << k.path;
            continue;
        }
        moves << BackupWriteJournal::Move{temp, k.path};
    }
    // The undo's journal takes the place of the write's own: from here on a stop is completed
    // into the old backup.
    bool journaled = moves.isEmpty();
    if (!moves.isEmpty()) {
        try {
            BackupWriteJournal::writeThrow(m_folder, moves);
            journaled = true;
            step("journal");
        } catch (const std::exception& e) {
            qWarning("BackupWriteGuard: %s", e.what());
            for (const BackupWriteJournal::Move& m : moves) {
                QFile::remove(m.from);
                failed << m.to;
            }
        }
    }
    if (journaled) {
        bool all = true;
        for (const BackupWriteJournal::Move& m : moves) {
            if (BackupWriteJournal::moveOne(m_folder, m)) {
                step("move");
                continue;
            }
            all = false;
            failed << m.to;
        }
        BackupWriteJournal::syncFolders(m_folder, moves);
        if (all && !moves.isEmpty()) BackupWriteJournal::finish(m_folder);
    }
    for (const Kept& k : m_kept) {
        if (!k.copy.isEmpty()) continue;
        struct stat now;
        const bool exists = ::lstat(native(k.path).constData(), &now) == 0;
        if (exists && S_ISLNK(now.st_mode) && linkTarget(k.path) == k.linkTarget) continue;
        if (exists && !S_ISDIR(now.st_mode)) QFile::remove(k.path);
        if (::symlink(native(k.linkTarget).constData(), native(k.path).constData()) != 0) failed << k.path;
    }
    // What the write added is listed nowhere now; one that cannot be removed does no harm.
    for (const QString& path : m_addedFiles) {
        struct stat now;
        if (::lstat(native(path).constData(), &now) != 0 || S_ISDIR(now.st_mode)) continue;
        if (!QFile::remove(path))
            qWarning("BackupWriteGuard: can not remove %s that the write added", qUtf8Printable(path));
    }
    for (int i = m_addedFolders.size() - 1; i >= 0; --i) {
        const QString& dir = m_addedFolders.at(i);
        if (QFileInfo(dir).isDir() && !QFileInfo(dir).isSymLink() && !QDir().rmdir(dir))
            qWarning("BackupWriteGuard: can not remove %s that the write added", qUtf8Printable(dir));
    }
    // The temporary files of the failed write go; a journal of the undo that could not finish
    // is tried once more.
    for (const QString& path : BackupWriteJournal::recoverHeld(m_folder))
        if (!failed.contains(path) && !BackupWriteJournal::isTempName(QFileInfo(path).fileName()))
            failed << path;
    m_copies.reset();
    m_lock.reset();
    return failed;
}
