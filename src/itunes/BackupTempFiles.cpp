/*
 * Finds the temporary files that backup writes leave in a backup folder and removes those left by
 * earlier runs. forEach walks the folder's top level and its two-hex-digit subfolders and passes
 * each non-folder entry whose name isTempName accepts, with its path relative to the root. sweep
 * unlinks each such file unless its relative path is in keep or it is held. hold and letGo add and
 * remove files in one process-wide set under one mutex, so a sweep skips a temporary file that is
 * still being written.
 */
#include "itunes/BackupTempFiles.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QPair>

#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/FileUtils.h"
#include "itunes/BackupWriteJournal.h"
#include "itunes/MBDBParser.h"

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

using FileKey = QPair<quint64, quint64>;

QMutex& heldMutex() {
    static QMutex mutex;
    return mutex;
}

QSet<FileKey>& heldFiles() {
    static QSet<FileKey> files;
    return files;
}

// Keyed by device and inode, so a held file is matched whatever name or path it is reached by.
FileKey keyOf(const struct stat& st) {
    return FileKey(quint64(st.st_dev), quint64(st.st_ino));
}

// Padded to forty characters with zeros so that isFileId decides, e.g. "a3" is tested as "a3"
// followed by 38 zeros.
bool isTwoHex(const QString& name) {
    return name.size() == 2 && MBDBParser::isFileId(name + QString(38, QLatin1Char('0')));
}

}  // namespace

QList<QByteArray> BackupTempFiles::namesIn(int dir, bool foldersOnly) {
    QList<QByteArray> out;
    // A new open of the folder: a duplicate descriptor would share (and use up) the reading
    // position of dir.
    UniqueFd copy(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy.ok()) return out;
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(copy.get()));
    if (!d) return out;
    // Released only once fdopendir has succeeded: closedir closes the descriptor, and on failure
    // copy still closes it.
    copy.release();  // the folder stream closes it now
    while (const dirent* e = ::readdir(d.get())) {
        const QByteArray name(e->d_name);
        if (name == "." || name == "..") continue;
        if (foldersOnly) {
            // Some file systems report DT_UNKNOWN, so fstatat without following links decides; a
            // link to a folder is never listed.
            if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
            struct stat st;
            if (e->d_type == DT_UNKNOWN &&
                (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)))
                continue;
        }
        out << name;
    }
    return out;
}

void BackupTempFiles::forEach(int root, const Visit& visit) {
    auto visitDir = [&](int dir, const QString& prefix) {
        for (const QByteArray& name : namesIn(dir, false)) {
            const QString text = QFile::decodeName(name);
            if (!BackupWriteJournal::isTempName(text)) continue;
            struct stat st;
            // Folders are skipped; links and other non-folder entries are still visited.
            if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
                continue;
            visit(dir, name, prefix + text);
        }
    };
    visitDir(root, QString());
    for (const QByteArray& sub : namesIn(root, true)) {
        const QString text = QFile::decodeName(sub);
        if (!isTwoHex(text)) continue;
        // O_NOFOLLOW keeps a link named like a subfolder from being entered.
        const UniqueFd fd(::openat(root, sub.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.ok()) visitDir(fd.get(), text + QLatin1Char('/'));
    }
}

void BackupTempFiles::sweep(int root, const QString& folder, const QSet<QString>& keep, QStringList* failed) {
    forEach(root, [&](int dir, const QByteArray& name, const QString& rel) {
        if (keep.contains(rel) || isHeld(dir, name)) return;
        // A file that cannot be removed is recorded by its absolute path rather than thrown, so
        // the sweep goes on.
        if (::unlinkat(dir, name.constData(), 0) == 0)
            qDebug("BackupTempFiles: removed %s of an earlier run", qUtf8Printable(rel));
        else
            *failed << QDir(folder).absoluteFilePath(rel);
    });
}

void BackupTempFiles::hold(const struct stat& st) {
    const QMutexLocker locker(&heldMutex());
    heldFiles().insert(keyOf(st));
}

bool BackupTempFiles::isHeld(int dir, const QByteArray& name) {
    const QMutexLocker locker(&heldMutex());
    if (heldFiles().isEmpty()) return false;
    struct stat st;
    // Only a regular file can match a held key.
    return ::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           heldFiles().contains(keyOf(st));
}

void BackupTempFiles::letGo(const struct stat& st) {
    const QMutexLocker locker(&heldMutex());
    heldFiles().remove(keyOf(st));
}
