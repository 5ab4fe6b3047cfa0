#pragma once
// The temporary files that writes into a backup folder leave when they stop before a journal
// takes them over ("<name>.tlx-XXXXXX" and their SQLite companions, see
// BackupWriteJournal::isTempName), in the backup folder and its two-digit sub-folders. Every
// path is taken relative to the backup folder's descriptor, and no link is followed.
#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

#include <sys/stat.h>

class BackupTempFiles {
public:
    // dir: the open folder that holds the file; name: its name there; rel: its path relative to
    // the backup folder.
    using Visit = std::function<void(int dir, const QByteArray& name, const QString& rel)>;

    // Calls visit for every temporary file in the backup folder root and its two-digit
    // sub-folders (a sub-folder that is a link is not entered).
    static void forEach(int root, const Visit& visit);
    // Removes every temporary file (a link is removed itself) except those whose relative path
    // keep holds; the absolute paths (under folder) of those that cannot be removed are
    // appended to *failed.
    static void sweep(int root, const QString& folder, const QSet<QString>& keep, QStringList* failed);
    // A temporary file that a live undo guard of this program keeps (the old content of a place,
    // linked beside it), known by its device and inode: no sweep removes it until it is let go.
    static void hold(const struct stat& st);
    static void letGo(const struct stat& st);
    // True when name in dir is a file that hold keeps.
    static bool isHeld(int dir, const QByteArray& name);
    // The names in dir (without "." and ".."); with foldersOnly, only those that are folders
    // themselves (not links).
    static QList<QByteArray> namesIn(int dir, bool foldersOnly);
};
