#include "device/Backup2ToolHook.h"

#include <QFileInfo>

#include <sys/stat.h>

#include "common/PrivateFolder.h"
#include "common/SafePath.h"

namespace {

bool lstatPath(const QString& path, struct stat* st) {
    return ::lstat(QFile::encodeName(path).constData(), st) == 0;
}

bool isInsideCanonical(const QString& canonical, const QString& rootCanonical) {
    if (canonical.isEmpty() || rootCanonical.isEmpty()) return false;
    if (canonical == rootCanonical) return true;
    const QString prefix =
        rootCanonical.endsWith(QLatin1Char('/')) ? rootCanonical : rootCanonical + QLatin1Char('/');
    return canonical.startsWith(prefix);
}

// What lies at an absolute path, links not followed.
struct Entry {
    bool exists = false;
    bool isLink = false;
    bool isDir = false;
};

Entry entryAt(const QString& path) {
    Entry e;
    struct stat st {};
    if (!lstatPath(path, &st)) return e;
    e.exists = true;
    e.isLink = S_ISLNK(st.st_mode);
    e.isDir = S_ISDIR(st.st_mode);
    return e;
}

bool sameEntry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when destination names the entry at source itself, or a place inside the folder at
// source. Judged by identity (device and inode), never by names: on a file system that
// ignores letter case or normalisation two different names can lead to one folder, and so
// can a second path through a link. The destination itself is looked at without following
// a link (one there is replaced, never followed); the folders above it as the system
// follows them when the destination is written. Folders that do not exist yet are skipped.
bool isSourceOrInside(const QString& source, const QString& destination) {
    struct stat src {};
    if (!lstatPath(source, &src)) return false;
    struct stat st {};
    if (lstatPath(destination, &st) && sameEntry(st, src)) return true;
    if (!S_ISDIR(src.st_mode)) return false;
    QString at = QFileInfo(destination).isAbsolute() ? destination
                                                     : QDir::currentPath() + QLatin1Char('/') + destination;
    for (;;) {
        while (at.size() > 1 && at.endsWith(QLatin1Char('/'))) at.chop(1);
        const int slash = at.lastIndexOf(QLatin1Char('/'));
        if (slash < 0 || at == QLatin1String("/")) return false;
        at = slash == 0 ? QStringLiteral("/") : at.left(slash);
        if (::stat(QFile::encodeName(at).constData(), &st) == 0 && sameEntry(st, src)) return true;
    }
}

// Removes a file or a link (never what the link names).
bool removeEntry(const QString& path) {
    return QFile::remove(path);
}

}  // namespace

DevicePath devicePathResolve(const QDir& root, const QString& relPath, bool followLink) {
    DevicePath out;
    if (relPath.contains(QChar(0)) || !safepath::isSafeRelativePath(relPath)) return out;
    const QString rootAbs = QDir::cleanPath(root.absolutePath());
    const QString path = QDir::cleanPath(rootAbs + QLatin1Char('/') + relPath);
    if (path == rootAbs || !path.startsWith(rootAbs)) return out;

    // The nearest existing parent folder must really lie inside the root; what does not
    // exist yet is made below it. Folders that are no links lie inside by their names
    // alone; once a link is met, the real path of the nearest existing parent decides.
    const QString parentRel = path.mid(rootAbs.size() + 1).section(QLatin1Char('/'), 0, -2);
    QString nearest = rootAbs;
    bool linkMet = false;
    if (!parentRel.isEmpty()) {
        QString cur = rootAbs;
        for (const QStringRef& c : parentRel.splitRef(QLatin1Char('/'))) {
            cur += QLatin1Char('/') + c;
            struct stat st {};
            if (!lstatPath(cur, &st)) break;
            nearest = cur;
            if (S_ISLNK(st.st_mode)) {
                linkMet = true;
                continue;
            }
            if (!S_ISDIR(st.st_mode)) break;
        }
    }
    QString rootCanonical;
    auto rootReal = [&]() -> const QString& {
        if (rootCanonical.isEmpty()) rootCanonical = QFileInfo(rootAbs).canonicalFilePath();
        return rootCanonical;
    };
    if (linkMet && !isInsideCanonical(QFileInfo(nearest).canonicalFilePath(), rootReal())) return out;

    const Entry e = entryAt(path);
    out.exists = e.exists;
    out.isLink = e.isLink;
    out.isDir = e.isDir;
    if (e.isLink && followLink) {
        // A link is only followed to where it stays inside the root (a dangling one never).
        const QFileInfo target(path);
        if (!isInsideCanonical(target.canonicalFilePath(), rootReal())) return out;
        out.isLink = false;
        out.isDir = target.isDir();
    }
    out.path = path;
    return out;
}

namespace {

// A path the phone named for one of the default operations. Beyond devicePathResolve, what
// lies below the path's first folder (the phone's own folder "<udid>" in the staging
// folder) is reached only through links that stay inside that first folder: a link there
// never leads into another phone's folder beside it.
DevicePath phonePathResolve(const QDir& root, const QString& relPath, bool followLink) {
    const DevicePath p = devicePathResolve(root, relPath, followLink);
    if (!p.ok()) return p;
    const QString rootAbs = QDir::cleanPath(root.absolutePath());
    const QString rel = p.path.mid(rootAbs.size() + 1);
    const int slash = rel.indexOf(QLatin1Char('/'));
    if (slash < 0) return p;
    return devicePathResolve(QDir(rootAbs + QLatin1Char('/') + rel.left(slash)), rel.mid(slash + 1),
                             followLink);
}

}  // namespace

Backup2ToolHook::~Backup2ToolHook() = default;

void Backup2ToolHook::beginThrow(QDir, QString) {}

Backup2ToolHook::PhoneReader Backup2ToolHook::phoneReader(const QString&) const {
    return nullptr;
}

void Backup2ToolHook::takePhoneRead(const std::any&) {}

bool Backup2ToolHook::onHandleMsgContinue(QDir, QString, PlistCFType, int&, QString&) {
    return true;
}

QList<Backup2ToolHook::DirItem> Backup2ToolHook::dirContents(QDir root, QString path) {
    QList<DirItem> items;
    const DevicePath dir = phonePathResolve(root, path, true);
    if (!dir.ok() || !dir.isDir) return items;
    const QFileInfoList entries =
        QDir(dir.path).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo& fi : entries) {
        // A link is not followed: neither where it points nor what lies there is told.
        if (fi.isSymLink()) continue;
        DirItem item;
        item.name = fi.fileName();
        item.type = fi.isDir() ? 2 : 1;
        item.size = fi.size();
        item.lastModified = fi.lastModified();
        items.append(item);
    }
    return items;
}

void Backup2ToolHook::recvFileBegin(QDir, QString, QString, QString) {}

int Backup2ToolHook::recvFileOpenWrite(QDir root, QString fname, QFile& file, QString& err) {
    const DevicePath target = phonePathResolve(root, fname, true);
    if (!target.ok()) {
        err = QStringLiteral("The file name is not allowed: %1").arg(fname);
        return QFile::OpenError;
    }
    g_mkpathPrivate(QFileInfo(target.path).absolutePath());
    file.setFileName(target.path);
    if (!file.open(QIODevice::WriteOnly)) {
        err = file.errorString();
        return file.error() != QFile::NoError ? int(file.error()) : int(QFile::OpenError);
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return 0;
}

void Backup2ToolHook::recvFileEnd(QDir, QString, unsigned long long) {}

int Backup2ToolHook::moveFile(QDir root, QString from, QString to, QString& err) {
    const DevicePath s = phonePathResolve(root, from, false);
    const DevicePath d = phonePathResolve(root, to, false);
    if (!s.ok() || !d.ok()) {
        err = QStringLiteral("The path is not allowed.");
        return QFile::RenameError;
    }
    if (!s.exists) return 0;
    // Clearing the destination first would delete the source (or part of it).
    if (isSourceOrInside(s.path, d.path)) {
        err = QStringLiteral("Destination is the source or lies inside it.");
        return QFile::RenameError;
    }
    if (d.exists) {
        if (d.isDir)
            rmdir_recursive(d.path);
        else
            removeEntry(d.path);
    }
    g_mkpathPrivate(QFileInfo(d.path).absolutePath());
    QFile f(s.path);
    if (!f.rename(d.path)) {
        err = f.errorString();
        return f.error();
    }
    return 0;
}

int Backup2ToolHook::removeFile(QDir root, QString path, QString& err) {
    const DevicePath p = phonePathResolve(root, path, false);
    if (!p.ok()) {
        err = QStringLiteral("The path is not allowed.");
        return QFile::RemoveError;
    }
    if (!p.exists) return 0;
    if (p.isDir)
        rmdir_recursive(p.path);
    else
        removeEntry(p.path);
    return 0;
}

int Backup2ToolHook::copyFile(QDir root, QString from, QString to, QString& err) {
    const DevicePath s = phonePathResolve(root, from, false);
    const DevicePath d = phonePathResolve(root, to, false);
    if (!s.ok() || !d.ok()) {
        err = QStringLiteral("The path is not allowed.");
        return QFile::CopyError;
    }
    return copy_recursive(s.path, d.path, err, m_cancelCheck);
}

int Backup2ToolHook::mkdir(QDir root, QString path, QString& err) {
    const DevicePath p = phonePathResolve(root, path, false);
    if (!p.ok()) {
        err = QStringLiteral("The path is not allowed.");
        return QFile::OpenError;
    }
    if (!p.exists) g_mkpathPrivate(p.path);
    return 0;
}

void rmdir_recursive(QString path) {
    const Entry top = entryAt(path);
    if (!top.isDir) return;
    QDir dir(path);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo& fi : entries) {
        const QString child = fi.absoluteFilePath();
        if (entryAt(child).isDir)
            rmdir_recursive(child);
        else
            dir.remove(fi.fileName());
    }
    QDir().rmdir(dir.absolutePath());
}

int copy_recursive(QString source, QString destination, QString& err,
                   const std::function<bool()>& cancelled) {
    const Entry s = entryAt(source);
    // Nothing there, or a link: nothing is copied.
    if (!s.exists || s.isLink) return 0;
    // A copy onto itself would remove its source first; one into itself would never end.
    if (isSourceOrInside(source, destination)) {
        err = QStringLiteral("Destination is the source or lies inside it.");
        return QFile::CopyError;
    }
    const Entry d = entryAt(destination);
    if (!s.isDir) {
        if (d.isDir) {
            err = QStringLiteral("Destination is a folder.");
            return QFile::CopyError;
        }
        if (d.exists) removeEntry(destination);
        g_mkpathPrivate(QFileInfo(destination).absolutePath());
        QFile f(source);
        if (!f.copy(destination)) {
            err = f.errorString();
            return f.error();
        }
        g_makePrivate(destination);
        return 0;
    }
    if (d.exists && !d.isDir) {
        err = QStringLiteral("Destination is a file.");
        return QFile::CopyError;
    }
    if (!d.exists) g_mkpathPrivate(destination);
    const QFileInfoList entries =
        QDir(source).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo& fi : entries) {
        if (cancelled && cancelled()) {
            err = QStringLiteral("The copy was cancelled.");
            return QFile::CopyError;
        }
        const int r = copy_recursive(fi.absoluteFilePath(), destination + QLatin1Char('/') + fi.fileName(),
                                     err, cancelled);
        if (r != 0) return r;
    }
    return 0;
}
