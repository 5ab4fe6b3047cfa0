#pragma once
// Paths that come from outside the program (a store's media and profile paths,
// names inside a backup or sent by a device) are joined to their folder only
// when they stay inside it.
#include <QDir>
#include <QHash>
#include <QString>

namespace safepath {

// True when relPath is a relative path whose components are neither "." nor "..".
// Empty components (a doubled "/") are allowed; an empty path is not.
bool isSafeRelativePath(const QString& relPath);

// True when name is one path component: not empty, no "/", not "." or "..".
bool isSafeFileName(const QString& name);

// True when path names a regular file below root that is no symbolic link and is reached
// through no link: every folder between root and it is a real folder. Nothing is followed.
// Meant for files the program does not own (the stored files of a backup folder).
bool isPlainFileBelow(const QDir& root, const QString& path);

// The absolute path of relPath under root, or "" when relPath is not a safe
// relative path, or when it names an existing file or folder that, through
// links, lies outside root. A safe path to nothing existing is returned as is.
// When isFile is given, it tells whether the answer names an existing file.
QString resolveInside(const QDir& root, const QString& relPath, bool* isFile = nullptr);

// resolveInside() for many paths under one root, with the same answers: the root's
// own real path and those of the folders met are looked up once, so that a file that
// is no link costs one status call. Meant for one pass over many paths (a page of a
// store), not to be kept: links changed while it lives are not seen.
class InsideResolver {
public:
    explicit InsideResolver(const QDir& root);
    const QDir& root() const { return m_root; }
    // absent, when given, tells whether nothing at all exists at the answer.
    QString resolve(const QString& relPath, bool* isFile = nullptr, bool* absent = nullptr);

private:
    const QString& rootCanonical();
    const QString& rootPath();
    QString folderCanonical(const QString& folder);
    bool folderAbsent(const QString& folder);
    // True for a path below the missing folder met last (see folderAbsent()).
    bool belowMissingTop(const QString& path) const;
    // QDir::cleanPath(root.absoluteFilePath(relPath)) of a safe relative path.
    QString absolutePathOf(const QString& relPath);

    QDir m_root;
    QString m_rootCanonical;
    bool m_rootKnown = false;
    QString m_rootPath;  // the root's absolute path, as QDir gives it
    bool m_rootPathKnown = false;
    QHash<QString, QString> m_folders;     // absolute folder -> its real path ("" when none)
    QHash<QString, bool> m_absentFolders;  // absolute folder -> nothing of that name exists
    QString m_missingTop;                  // the missing folder whose status was asked last
};

}  // namespace safepath
