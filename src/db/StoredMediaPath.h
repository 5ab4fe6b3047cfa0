#pragma once
// Media, thumbnail and picture paths as a store keeps them: relative to the store's
// media folder, usually with one leading "/". A copy into a local database lies under
// the encoded form of its file name, which is how the reading finds it again.
#include <QDir>
#include <QString>

#include "common/SafePath.h"

namespace storedmedia {

// The stored path without its one leading "/".
QString relativePath(const QString& stored);

// True when the stored path stays inside the media folder (no absolute path, no "." or "..").
bool isSafe(const QString& stored);

// The absolute path of the stored path under root, or "" when it would leave root.
// When isFile is given, it tells whether the answer names an existing file.
QString resolve(const QDir& root, const QString& stored, bool* isFile = nullptr);

// The same with the file name in the form under which a backup stores a copied file
// (decomposed, then percent-encoded), in the same folder.
QString resolveEncoded(const QDir& root, const QString& stored, bool* isFile = nullptr);

// The same two for many paths under one root (see safepath::InsideResolver).
QString resolve(safepath::InsideResolver& root, const QString& stored, bool* isFile = nullptr);
QString resolveEncoded(safepath::InsideResolver& root, const QString& stored, bool* isFile = nullptr);

// resolve(), and where that names no existing file, resolveEncoded(): the path of a stored
// file under its own name or under the encoded one, as a copy into a local database keeps it.
// isFile tells whether the answer names an existing file; absent, when given, whether nothing
// at all exists there.
QString resolveEither(safepath::InsideResolver& root, const QString& stored, bool* isFile,
                      bool* absent = nullptr);

// The relative path, cleaned ("a//b/./c" is "a/b/c"), and the same with the file name
// encoded as resolveEncoded() does: the two names under which a stored path's file can
// lie below the media folder. Empty for a path that would leave the folder.
QString cleanRelativePath(const QString& stored);
QString cleanEncodedRelativePath(const QString& stored);

}  // namespace storedmedia
