#include "SafePath.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <sys/stat.h>

#include <cerrno>

namespace safepath {

bool isSafeRelativePath(const QString& relPath) {
    if (relPath.isEmpty() || relPath.startsWith(QLatin1Char('/'))) return false;
    // Without a leading "/", only a path with a ":" (a resource, a search path's prefix, a
    // drive) or a leading "\\" can be absolute: Qt is asked about those alone, since asking
    // costs a file-information object for every path.
    const bool mayBeAbsolute = relPath.contains(QLatin1Char(':')) || relPath.startsWith(QLatin1Char('\\'));
    if (mayBeAbsolute && QDir::isAbsolutePath(relPath)) return false;
    // Walk the components without splitting: this runs for every media path of a store.
    int start = 0;
    const int n = relPath.size();
    while (start <= n) {
        int end = relPath.indexOf(QLatin1Char('/'), start);
        if (end < 0) end = n;
        const int len = end - start;
        if ((len == 1 || len == 2) && relPath.at(start) == QLatin1Char('.') &&
            (len == 1 || relPath.at(start + 1) == QLatin1Char('.')))
            return false;
        start = end + 1;
    }
    return true;
}

bool isPlainFileBelow(const QDir& root, const QString& path) {
    const QString rel = root.relativeFilePath(path);
    if (!isSafeRelativePath(rel)) return false;
    const QStringList parts = rel.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) return false;
    QString current = root.absolutePath();
    for (int i = 0; i < parts.size(); ++i) {
        current += QLatin1Char('/') + parts.at(i);
        struct stat st;
        if (lstat(QFile::encodeName(current).constData(), &st) != 0) return false;
        const bool last = i == parts.size() - 1;
        if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

bool isSafeFileName(const QString& name) {
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".") &&
           name != QLatin1String("..");
}

static bool isInside(const QString& path, const QString& root) {
    if (root.isEmpty()) return false;
    if (path == root) return true;
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return path.startsWith(prefix);
}

QString resolveInside(const QDir& root, const QString& relPath, bool* isFile) {
    if (isFile) *isFile = false;
    if (!isSafeRelativePath(relPath)) return QString();
    const QString path = QDir::cleanPath(root.absoluteFilePath(relPath));
    // An existing entry must still lie inside the folder once every link is
    // resolved. A path to nothing existing is not followed further: a caller
    // that creates it relies on the folders below root holding no link that
    // leads out (the program's own folders never do).
    const QFileInfo info(path);
    if (!info.exists()) return path;
    if (!isInside(info.canonicalFilePath(), root.canonicalPath())) return QString();
    if (isFile) *isFile = info.isFile();
    return path;
}

InsideResolver::InsideResolver(const QDir& root) : m_root(root) {}

const QString& InsideResolver::rootCanonical() {
    if (!m_rootKnown) {
        m_rootCanonical = m_root.canonicalPath();
        m_rootKnown = true;
    }
    return m_rootCanonical;
}

QString InsideResolver::folderCanonical(const QString& folder) {
    auto it = m_folders.constFind(folder);
    if (it != m_folders.constEnd()) return it.value();
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    m_folders.insert(folder, canonical);
    return canonical;
}

const QString& InsideResolver::rootPath() {
    if (!m_rootPathKnown) {
        m_rootPath = m_root.absolutePath();
        m_rootPathKnown = true;
    }
    return m_rootPath;
}

bool InsideResolver::folderAbsent(const QString& folder) {
    auto it = m_absentFolders.constFind(folder);
    if (it != m_absentFolders.constEnd()) return it.value();
    bool absent = false;
    // Below a folder that is not there, no folder is there either: the folders of a missing
    // media folder cost no status call each. The walk up stops at the root.
    const QString& root = rootPath();
    const int slash = folder.lastIndexOf(QLatin1Char('/'));
    if (slash > root.size() && folder.startsWith(root) && folder.at(root.size()) == QLatin1Char('/') &&
        folderAbsent(folder.left(slash))) {
        absent = true;
    } else {
        struct stat st {};
        absent =
            ::lstat(QFile::encodeName(folder).constData(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
        // The highest missing folder: what lies below it is missing too.
        if (absent) m_missingTop = folder;
    }
    m_absentFolders.insert(folder, absent);
    return absent;
}

bool InsideResolver::belowMissingTop(const QString& path) const {
    return !m_missingTop.isEmpty() && path.size() > m_missingTop.size() && path.startsWith(m_missingTop) &&
           path.at(m_missingTop.size()) == QLatin1Char('/');
}

QString InsideResolver::absolutePathOf(const QString& relPath) {
    // A path with nothing to clean is joined to the root's own path as QDir would join it; the
    // rest goes the general way.
    bool clean = !relPath.endsWith(QLatin1Char('/'));
    QChar previous;
    for (const QChar c : relPath) {
        if (!clean) break;
        if (c == QLatin1Char('\\') || c == QLatin1Char(':') || (c == QLatin1Char('/') && previous == c))
            clean = false;
        previous = c;
    }
    if (!clean) return QDir::cleanPath(m_root.absoluteFilePath(relPath));
    const QString& root = rootPath();
    return root.endsWith(QLatin1Char('/')) ? root + relPath : root + QLatin1Char('/') + relPath;
}

QString InsideResolver::resolve(const QString& relPath, bool* isFile, bool* absent) {
    if (isFile) *isFile = false;
    if (absent) *absent = false;
    if (!isSafeRelativePath(relPath)) return QString();
    const QString path = absolutePathOf(relPath);
    const auto nothing = [absent, &path] {
        if (absent) *absent = true;
        return path;
    };
    // Nothing lies in a folder that is not there: its files cost no status call each.
    if (belowMissingTop(path)) return nothing();
    const int lastSlash = path.lastIndexOf(QLatin1Char('/'));
    if (lastSlash > 0 && folderAbsent(path.left(lastSlash))) return nothing();
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        // Nothing there, as resolveInside() finds too.
        if (errno == ENOENT || errno == ENOTDIR) return nothing();
    } else if (S_ISREG(st.st_mode)) {
        // A file that is no link lies where its folder really lies.
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        const QString folder = folderCanonical(slash > 0 ? path.left(slash) : QStringLiteral("/"));
        if (!folder.isEmpty()) {
            const QString name = path.mid(slash + 1);
            const QString canonical =
                folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
            if (!isInside(canonical, rootCanonical())) return QString();
            if (isFile) *isFile = true;
            return path;
        }
    }
    // A link, a folder, or a status call that failed otherwise: the general way.
    const QFileInfo info(path);
    if (!info.exists()) return path;
    if (!isInside(info.canonicalFilePath(), rootCanonical())) return QString();
    if (isFile) *isFile = info.isFile();
    return path;
}

}  // namespace safepath
