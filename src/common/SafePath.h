#pragma once
// Paths that come from outside the program (a store's media and profile paths,
// names inside a backup or sent by a device) are joined to their folder only
// when they stay inside it.
#include <QDir>
#include <QString>

namespace safepath {

// True when relPath is a relative path whose components are neither "." nor "..".
// Empty components (a doubled "/") are allowed; an empty path is not.
bool isSafeRelativePath(const QString& relPath);

// True when name is one path component: not empty, no "/", not "." or "..".
bool isSafeFileName(const QString& name);

// The absolute path of relPath under root, or "" when relPath is not a safe
// relative path, or when it names an existing file or folder that, through
// links, lies outside root. A safe path to nothing existing is returned as is.
// When isFile is given, it tells whether the answer names an existing file.
QString resolveInside(const QDir& root, const QString& relPath, bool* isFile = nullptr);

}  // namespace safepath
