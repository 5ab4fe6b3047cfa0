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

#include "common/FileUtils.h"
#include "common/PrivateTempDir.h"
#include "common/ThrowText.h"
#include "itunes/BackupTempFiles.h"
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

// The access and modification times of st, as utimensat and futimens take them.
struct Times {
    explicit Times(const struct stat& st) {
#ifdef Q_OS_MACOS
        at[0] = st.st_atimespec;
        at[1] = st.st_mtimespec;
#else
        at[0] = st.st_atim;
        at[1] = st.st_mtim;
#endif
    }
    struct timespec at[2];
};

// Gives path the access and modification times of st.
void setTimes(const QString& path, const struct stat& st) {
    ::utimensat(AT_FDCWD, native(path).constData(), Times(st).at, 0);
}

// The same file as it stood: the same inode, and its stamp unchanged.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
           BackupWriteJournal::Stamp::of(a).heldBy(BackupWriteJournal::Stamp::of(b));
}

// A second link to path beside it under a temporary name a journal can move back from; "" when
// the file system makes none.
QString linkBeside(const QString& path) {
    const QByteArray stem = native(path + QStringLiteral(".tlx-"));
    const QByteArray six = g_tryRandomNames([&](const QByteArray& suffix) {
        if (::linkat(AT_FDCWD, native(path).constData(), AT_FDCWD, (stem + suffix).constData(), 0) == 0)
            return NameTry::Taken;
        if (errno == EEXIST) return NameTry::InUse;
        qDebug("BackupWriteGuard: no link beside %s (%s); a copy is kept", qUtf8Printable(path),
               std::strerror(errno));
        return NameTry::Failed;
    });
    return six.isEmpty() ? QString() : QFile::decodeName(stem + six);
}

std::function<void(const char*)>& stepHook() {
    static std::function<void(const char*)> hook;
    return hook;
}

void step(const char* name) {
    if (stepHook()) stepHook()(name);
}

std::function<void()>& journalFaultHook() {
    static std::function<void()> hook;
    return hook;
}

// Copies the kept file onto out (a new file the journal made beside its place, open for
// writing) with its times; false when that fails.
bool writeCopy(const QString& copy, int out, const struct stat& kept) {
    const UniqueFd in(::open(native(copy).constData(), O_RDONLY | O_CLOEXEC));
    int code = 0;
    if (!in.ok() || !g_copyFdData(in.get(), out, &code)) {
        if (code != 0)
            qWarning("BackupWriteGuard: can not write the copy of %s: %s", qUtf8Printable(copy),
                     std::strerror(code));
        return false;
    }
    ::futimens(out, Times(kept).at);
    return true;
}

// The raw target of the link name in dir; empty when it is none.
QString linkTargetAt(int dir, const QByteArray& name) {
    QByteArray buffer(4096, '\0');
    const ssize_t n = ::readlinkat(dir, name.constData(), buffer.data(), size_t(buffer.size()));
    if (n <= 0 || n >= buffer.size()) return QString();
    return QFile::decodeName(buffer.left(int(n)));
}

// True when the backup folder holds a journal (of the write, or of its undo).
bool journalStands(const QDir& folder) {
    struct stat st;
    return ::lstat(native(folder.absoluteFilePath(BackupWriteJournal::fileName())).constData(), &st) == 0;
}

}  // namespace

void BackupWriteGuard::setStepHook(std::function<void(const char*)> hook) {
    stepHook() = std::move(hook);
}

void BackupWriteGuard::setJournalFaultHook(std::function<void()> hook) {
    journalFaultHook() = std::move(hook);
}

BackupWriteGuard::BackupWriteGuard(const QDir& backupFolder,
                                   const QList<IOSMergeWAFiles2iTunesBKThread::_Item>& items)
    : m_folder(QDir::cleanPath(backupFolder.absolutePath())), m_items(items) {}

BackupWriteGuard::~BackupWriteGuard() {
    if (!m_armed) return;
    const QStringList left = restore();
    for (const QString& path : left)
        qWarning("BackupWriteGuard: %s could not be put back as it was", qUtf8Printable(path));
    if (!m_notUndone.isEmpty()) qWarning("BackupWriteGuard: %s", qUtf8Printable(m_notUndone));
}

QStringList BackupWriteGuard::keptPaths() const {
    QStringList out;
    for (const Kept& k : m_kept) out << k.path;
    return out;
}

void BackupWriteGuard::prepareThrow(const BackupWriteLock* handed) {
    // One writer at a time: the folder stays ours until the write is released or undone.
    m_lock.reset(new BackupWriteLock(m_folder, BackupWriteLock::Kind::Guard, handed));
    if (!m_lock->held()) {
        const bool busy = m_lock->busy();
        const bool ours = m_lock->ours();
        const QString error = m_lock->error();
        m_lock.reset();
        if (busy) g_throwText(ours ? BackupWriteLock::ownWriteText() : BackupWriteLock::busyText());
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
    // The kept links' names are on the disk before the write's first move; where they cannot
    // be put there, the write does not start.
    for (const QString& dir : m_linkFolders) {
        const UniqueFd fd(::open(native(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.ok() || ::fsync(fd.get()) != 0)
            g_throwText(QCoreApplication::translate("BackupManifest", "can not write %1. %2")
                            .arg(dir, QString::fromLocal8Bit(std::strerror(errno))));
    }
}

void BackupWriteGuard::letGoLinks(bool remove) {
    for (Kept& k : m_kept) {
        if (k.link.isEmpty()) continue;
        BackupTempFiles::letGo(k.st);
        if (remove) {
            // Through the place's folder, opened without following a link; only while the name
            // still holds the kept file.
            QByteArray place;
            const UniqueFd dir = BackupWriteJournal::openFolderOf(m_folder, k.path, &place);
            const QByteArray name = native(QFileInfo(k.link).fileName());
            struct stat now;
            if (dir.ok() && ::fstatat(dir.get(), name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                sameFile(now, k.st))
                ::unlinkat(dir.get(), name.constData(), 0);
        }
        k.link.clear();
    }
}

void BackupWriteGuard::notePath(const QString& path, bool replaced) {
    if (m_noted.contains(path)) return;
    m_noted.insert(path);

    struct stat st;
    if (::lstat(native(path).constData(), &st) != 0) {
        m_addedFiles << path;
        // The folders the write would make on the way, nearest to the backup folder first.
        QStringList missing;
        const QString root = m_folder.absolutePath() + QLatin1Char('/');
        for (QString dir = QFileInfo(path).absolutePath(); dir.startsWith(root);
             dir = QFileInfo(dir).absolutePath()) {
            if (m_presentFolders.contains(dir) || m_missingFolders.contains(dir)) break;
            if (QFileInfo::exists(dir)) {
                m_presentFolders.insert(dir);
                break;
            }
            missing.prepend(dir);
        }
        for (const QString& dir : missing) {
            m_missingFolders.insert(dir);
            m_addedFolders << dir;
        }
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        m_kept << Kept{path, QString(), linkTarget(path), QString(), st};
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
    // The write renames its new file over the place: a second link keeps the old one in the
    // folder, held against the sweep of the write's own recovery, and the undo moves it back
    // without writing anything before its journal. The copy serves where the file system makes
    // no links, or where the place was changed in place after all.
    QString link = linkBeside(path);
    struct stat linked;
    if (!link.isEmpty() && (::lstat(native(link).constData(), &linked) != 0 || !sameFile(linked, st))) {
        QFile::remove(link);
        link.clear();
    }
    if (!link.isEmpty()) {
        BackupTempFiles::hold(st);
        m_linkFolders.insert(QFileInfo(path).absolutePath());
    }
    m_kept << Kept{path, copy, QString(), link, st};
}

void BackupWriteGuard::release() {
    m_armed = false;
    letGoLinks(true);
    m_copies.reset();
    m_lock.reset();
}

QStringList BackupWriteGuard::restore() {
    m_armed = false;
    m_notUndone.clear();
    if (!m_copies) {
        m_lock.reset();
        return QStringList();
    }
    // What the write changed: the kept files whose place no longer holds their copy, and the
    // files it added.
    QList<const Kept*> changed;
    QList<const Kept*> unsure;  // no copy to compare with, or a folder in the way
    QSet<const Kept*> viaLink;  // changed, and going back from their kept link
    for (const Kept& k : m_kept) {
        if (!k.link.isEmpty()) {
            // Unchanged while the place is still the kept file; else its link goes back.
            struct stat now;
            struct stat kept;
            const bool exists = ::lstat(native(k.path).constData(), &now) == 0;
            if (exists && sameFile(now, k.st)) continue;
            if (::lstat(native(k.link).constData(), &kept) == 0 && sameFile(kept, k.st) &&
                !(exists && S_ISDIR(now.st_mode))) {
                changed << &k;
                viaLink.insert(&k);
                continue;
            }
            // The kept link changed with its place (written in place): the copy tells.
        }
        if (k.copy.isEmpty()) continue;
        struct stat now;
        struct stat kept;
        const bool exists = ::lstat(native(k.path).constData(), &now) == 0;
        if (::stat(native(k.copy).constData(), &kept) != 0 || (exists && S_ISDIR(now.st_mode))) {
            unsure << &k;
            continue;
        }
        if (exists && S_ISREG(now.st_mode) && now.st_size == kept.st_size &&
            BackupWriteJournal::sameContent(k.path, k.copy))
            continue;
        changed << &k;
    }
    QStringList added;
    for (const QString& path : m_addedFiles) {
        struct stat now;
        if (::lstat(native(path).constData(), &now) == 0 && S_ISREG(now.st_mode)) added << path;
    }

    // Each changed file moves back from its kept link (or, where the file system makes no links,
    // from its copy written beside its place now), and the undo's journal takes the place of the
    // write's own in one rename: from there on a stop is completed into the old backup (the list
    // first, then the stored files; then what the write added goes), never into the write. The
    // write's own waiting files are named by no journal then and go with the sweep.
    QList<BackupWriteJournal::Move> moves;
    for (const Kept* k : changed) {
        if (viaLink.contains(k)) {
            moves << BackupWriteJournal::Move{k->link, k->path};
            continue;
        }
        struct stat kept;
        if (::stat(native(k->copy).constData(), &kept) != 0) continue;
        QByteArray name;
        const UniqueFd dir = BackupWriteJournal::openFolderOf(m_folder, k->path, &name);
        if (!dir.ok()) {
            qWarning("BackupWriteGuard: the folder of %s is missing or a link", qUtf8Printable(k->path));
            continue;
        }
        QString temp;
        UniqueFd out;
        try {
            temp = BackupWriteJournal::newTempThrow(dir.get(), k->path, kept.st_mode & 07777, &out);
        } catch (const std::exception& e) {
            qWarning("BackupWriteGuard: %s", e.what());
            continue;
        }
        if (!writeCopy(k->copy, out.get(), kept) || !out.close()) {
            ::unlinkat(dir.get(), native(QFileInfo(temp).fileName()).constData(), 0);
            continue;
        }
        moves << BackupWriteJournal::Move{temp, k->path};
    }
    const bool writeJournal = journalStands(m_folder);
    bool journaled = moves.isEmpty() && added.isEmpty() && !writeJournal;
    QString journalError;
    if (!journaled && changed.isEmpty() && added.isEmpty()) {
        // Nothing of the write is in place: its journal going out of play is the whole undo, and
        // needs no new file.
        const UniqueFd root(
            ::open(native(m_folder.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root.ok() &&
            (::unlinkat(root.get(), native(BackupWriteJournal::fileName()).constData(), 0) == 0 ||
             errno == ENOENT)) {
            ::fsync(root.get());
            journaled = true;
        } else {
            journalError = QCoreApplication::translate("BackupManifest", "can not write %1. %2")
                               .arg(m_folder.absoluteFilePath(BackupWriteJournal::fileName()),
                                    QString::fromLocal8Bit(std::strerror(errno)));
        }
    } else if (!journaled) {
        try {
            if (journalFaultHook()) journalFaultHook()();
            BackupWriteJournal::writeThrow(m_folder, moves, added);
            journaled = true;
        } catch (const std::exception& e) {
            journalError = QString::fromUtf8(e.what());
        }
        if (journaled) step("journal");
    }
    if (journaled) {
        bool all = true;
        for (const BackupWriteJournal::Move& m : moves) {
            if (BackupWriteJournal::moveOne(m_folder, m)) {
                step("move");
                continue;
            }
            all = false;
        }
        if (!BackupWriteJournal::syncFolders(m_folder, moves)) all = false;
        // What the write added is listed nowhere once every old file is back; until then the
        // journal keeps it for the next try.
        for (const QString& path : all ? added : QStringList()) {
            QByteArray name;
            const UniqueFd dir = BackupWriteJournal::openFolderOf(m_folder, path, &name);
            if (dir.ok() && ::unlinkat(dir.get(), name.constData(), 0) == 0) {
                step("remove");
                continue;
            }
            qWarning("BackupWriteGuard: can not remove %s that the write added: %s", qUtf8Printable(path),
                     std::strerror(errno));
            all = false;
        }
        if (all) BackupWriteJournal::finish(m_folder);
        // A place that was a link gets its link back, made in its folder opened without
        // following a link.
        for (const Kept& k : m_kept) {
            if (!S_ISLNK(k.st.st_mode)) continue;
            QByteArray name;
            const UniqueFd dir = BackupWriteJournal::openFolderOf(m_folder, k.path, &name);
            struct stat now;
            const bool exists =
                dir.ok() && ::fstatat(dir.get(), name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0;
            if (exists && S_ISLNK(now.st_mode) && linkTargetAt(dir.get(), name) == k.linkTarget) continue;
            if (!dir.ok() ||
                (exists && (S_ISDIR(now.st_mode) || ::unlinkat(dir.get(), name.constData(), 0) != 0)) ||
                ::symlinkat(native(k.linkTarget).constData(), dir.get(), name.constData()) != 0)
                unsure << &k;
        }
        // A journal of the undo that could not finish is tried once more, and the temporary
        // files of the failed write go, with the kept links no journal names.
        letGoLinks(false);
        BackupWriteJournal::recoverHeld(m_folder);

        // The folders the write made go once empty (the sweep took what it left waiting there).
        for (int i = m_addedFolders.size() - 1; i >= 0; --i) {
            const QString& dir = m_addedFolders.at(i);
            if (QFileInfo(dir).isDir() && !QFileInfo(dir).isSymLink() && !QDir().rmdir(dir))
                qWarning("BackupWriteGuard: can not remove %s that the write added", qUtf8Printable(dir));
        }
    } else {
        // The undo cannot be journaled, so nothing of the old content is touched: the write's
        // own journal is completed now (its renames need no new file) while the kept links are
        // held against its sweep, and they go only once the write stands whole. Otherwise they
        // stay, and the next open completes the write.
        qWarning("BackupWriteGuard: the undo cannot be journaled: %s", qUtf8Printable(journalError));
        const QStringList notCompleted = BackupWriteJournal::recoverHeld(m_folder);
        const bool stands = journalStands(m_folder);
        const bool completed = notCompleted.isEmpty() && !stands;
        letGoLinks(completed);
        m_notUndone = QCoreApplication::translate("BackupWriteGuard",
                                                  "The failed write into the iTunes Backup could not be "
                                                  "undone: %1")
                          .arg(htmlEncode(journalError)) +
                      QStringLiteral("<br><br>");
        QStringList names;
        for (const QString& path : notCompleted) names << htmlEncode(path);
        if (completed) {
            m_notUndone += QCoreApplication::translate(
                "BackupWriteGuard",
                "The write was completed instead: the iTunes Backup now holds everything the write "
                "was to put there, and its records agree with their stored files.");
        } else if (stands) {
            m_notUndone += QCoreApplication::translate(
                               "BackupWriteGuard",
                               "Nor could the write be completed now: the iTunes Backup holds the "
                               "unfinished write, which is completed the next time the backup is "
                               "opened. Until then these records disagree with their stored files:<br>%1")
                               .arg(names.join(QStringLiteral("<br>")));
        } else {
            m_notUndone += QCoreApplication::translate(
                               "BackupWriteGuard",
                               "Nor could the write be completed: these records of the iTunes Backup "
                               "disagree with their stored files:<br>%1")
                               .arg(names.join(QStringLiteral("<br>")));
        }
    }

    // Named are only the places that now differ from what they held before the write (after an
    // undo that could not be journaled, any the write replaced).
    QStringList failed;
    for (const Kept* k : unsure) failed << k->path;
    for (const Kept& k : m_kept) {
        if (S_ISLNK(k.st.st_mode) || unsure.contains(&k) || (journaled && !changed.contains(&k))) continue;
        struct stat now;
        const bool exists = ::lstat(native(k.path).constData(), &now) == 0;
        if (exists && sameFile(now, k.st)) continue;
        if (exists && !viaLink.contains(&k) && S_ISREG(now.st_mode) && !k.copy.isEmpty() &&
            BackupWriteJournal::sameContent(k.path, k.copy))
            continue;
        failed << k.path;
    }
    m_copies.reset();
    m_lock.reset();
    return failed;
}
