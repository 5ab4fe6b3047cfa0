/*
 * Copies a folder tree recursively and then makes the whole target private. copyDirCascade seeds
 * the chain of canonical folder paths with the source itself and hands it to copyTree. copyTree
 * walks each folder's files and subfolders, pushing a subfolder's canonical path before descending
 * and popping it afterwards, so the chain holds the folders on the current path from the root.
 * Privacy is applied even when the copy failed.
 */
#include "app/DeviceCacheFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include "common/PrivateFolder.h"

namespace {

bool copyTree(const QDir& source, const QDir& target, bool overwrite, QString& error, QStringList& chain) {
    const QString targetPath = target.absolutePath();
    if (!target.exists() && !g_mkpathPrivate(targetPath)) {
        error = QStringLiteral("mkpath %1 failed.").arg(targetPath);
        return false;
    }
    const QFileInfoList entries =
        source.entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo& entry : entries) {
        const QString to = QDir(targetPath).absoluteFilePath(entry.fileName());
        if (entry.isFile()) {
            // Without overwrite, an existing non-empty target is kept. QFileInfo reports size 0
            // for a missing file, so missing targets are copied.
            if (!overwrite && QFileInfo(to).size() > 0) continue;
            // QFile::copy refuses to replace an existing file, so the old one is removed first.
            if (QFileInfo::exists(to) && !QFile::remove(to)) {
                error = QStringLiteral("remove old file %1 failed.").arg(to);
                return false;
            }
            if (!QFile::copy(entry.absoluteFilePath(), to)) {
                error = QStringLiteral("copy to %1 failed.").arg(to);
                return false;
            }
        } else if (entry.isDir()) {
            // A link back to a folder on the way would copy without end.
            const QString real = entry.canonicalFilePath();
            // A link inside the source that leads back to the source has the chain's first entry
            // as its canonical path and is skipped. A link to a folder off the current path is
            // copied each time it is reached.
            if (chain.contains(real)) continue;
            chain << real;
            const bool copied = copyTree(QDir(entry.absoluteFilePath()), QDir(to), overwrite, error, chain);
            // The chain drops this folder again, so a sibling reaching the same folder through
            // another link is still copied.
            chain.removeLast();
            if (!copied) return false;
        }
    }
    return true;
}

}  // namespace

bool copyDirCascade(const QDir& source, const QDir& target, bool overwrite, QString& error) {
    QStringList chain{source.canonicalPath()};
    const bool copied = copyTree(source, target, overwrite, error, chain);
    // The saved copy holds the chats as the cache does: only this user may read it, also what
    // an earlier save left.
    g_makeTreePrivate(target.absolutePath());
    return copied;
}
