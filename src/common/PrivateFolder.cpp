/*
 * Creates folders and tightens permissions so that only the current user can reach them, working
 * on encoded native paths through lstat so that links are never followed. kindOf sorts an entry
 * and hands back its permission bits, and makePrivateNative changes those bits only when they
 * differ from 0700 for a folder or 0600 for anything else. g_mkpathPrivate creates the missing
 * ancestors from the highest down, g_makePrivate treats one entry, and g_makeTreePrivate walks a
 * whole tree.
 */
#include "common/PrivateFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QVector>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// 0: not there or a link or another user's; 1: a file (or another non-folder); 2: a folder.
int kindOf(const QByteArray& native, mode_t* mode) {
    struct stat st;
    // lstat describes a link itself, so a link yields 0 and is never changed.
    if (lstat(native.constData(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != geteuid()) return 0;
    *mode = st.st_mode & 07777;
    return S_ISDIR(st.st_mode) ? 2 : 1;
}

void makePrivateNative(const QByteArray& native, int kind, mode_t mode) {
    const mode_t wanted = kind == 2 ? 0700 : 0600;
    // For example, a folder at 0755 becomes 0700, while a file already at 0600 costs no call.
    if (mode != wanted) chmod(native.constData(), wanted);
}

}  // namespace

bool g_mkpathPrivate(const QString& path) {
    if (path.isEmpty()) return false;
    // Absolute and cleaned so that the walk up ends at the filesystem root, whose parent is
    // itself.
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // The missing folders, from the deepest up to the first that exists.
    QStringList missing;
    QString at = clean;
    while (!QFileInfo::exists(at)) {
        // Prepending leaves the highest missing folder first, so each mkdir finds its parent
        // already made.
        missing.prepend(at);
        const QString parent = QFileInfo(at).absolutePath();
        if (parent == at) break;
        at = parent;
    }
    for (const QString& folder : missing) {
        // EEXIST is accepted for a folder that appeared meanwhile; the umask can only narrow 0700.
        if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) return false;
    }
    // A path that exists as a file leaves nothing missing and answers false here.
    return QFileInfo(clean).isDir();
}

void g_makePrivate(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    mode_t mode = 0;
    const int kind = kindOf(native, &mode);
    if (kind != 0) makePrivateNative(native, kind, mode);
}

void g_makeTreePrivate(const QString& path) {
    // Walked with a list of its own, never by recursion: a tree may be deep.
    QVector<QString> pending{QFileInfo(path).absoluteFilePath()};
    while (!pending.isEmpty()) {
        const QString folder = pending.takeLast();
        const QByteArray native = QFile::encodeName(folder);
        mode_t mode = 0;
        // A linked folder or one owned by someone else is not entered.
        if (kindOf(native, &mode) != 2) continue;
        makePrivateNative(native, 2, mode);
        const QStringList names =
            QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString& name : names) {
            const QString child = folder + QLatin1Char('/') + name;
            const QByteArray childNative = QFile::encodeName(child);
            const int kind = kindOf(childNative, &mode);
            // Child folders are changed when taken from the list; files at once, and kind 0 is
            // skipped.
            if (kind == 2)
                pending.append(child);
            else if (kind == 1)
                makePrivateNative(childNative, 1, mode);
        }
    }
}
