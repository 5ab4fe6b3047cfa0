/*
 * Turns paths as a store keeps them into absolute paths below a media root, or into cleaned
 * relative paths, always after dropping one leading "/". The encoded variants rewrite only the
 * last path part, and each checks safety on the plain path first.
 */
#include "db/StoredMediaPath.h"

#include "common/SafePath.h"
#include "common/pathutil.h"
#include "common/utf8mac.h"

namespace storedmedia {

// Only one slash is dropped: "//a/b" gives "/a/b".
QString relativePath(const QString& stored) {
    return stored.startsWith(QLatin1Char('/')) ? stored.mid(1) : stored;
}

bool isSafe(const QString& stored) {
    return safepath::isSafeRelativePath(relativePath(stored));
}

QString resolve(const QDir& root, const QString& stored, bool* isFile) {
    return safepath::resolveInside(root, relativePath(stored), isFile);
}

namespace {

// With no "/", slash is -1, so left(0) is empty and the whole name is encoded; "a/b.jpg" keeps
// "a/" and encodes only "b.jpg".
QString encodedName(const QString& rel) {
    const int slash = rel.lastIndexOf(QLatin1Char('/'));
    return rel.left(slash + 1) + pathutil::encodeFileName(utf8mac_to(rel.mid(slash + 1)));
}

}  // namespace

// isFile is cleared first, so a refused path leaves it false.
QString resolveEncoded(const QDir& root, const QString& stored, bool* isFile) {
    if (isFile) *isFile = false;
    const QString rel = relativePath(stored);
    if (!safepath::isSafeRelativePath(rel)) return QString();
    return safepath::resolveInside(root, encodedName(rel), isFile);
}

QString resolve(safepath::InsideResolver& root, const QString& stored, bool* isFile) {
    return root.resolve(relativePath(stored), isFile);
}

QString resolveEncoded(safepath::InsideResolver& root, const QString& stored, bool* isFile) {
    if (isFile) *isFile = false;
    const QString rel = relativePath(stored);
    if (!safepath::isSafeRelativePath(rel)) return QString();
    return root.resolve(encodedName(rel), isFile);
}

// isFile must not be null. A refused path or an existing file is answered at once; otherwise the
// encoded name is tried, and absent then describes that second try.
QString resolveEither(safepath::InsideResolver& root, const QString& stored, bool* isFile, bool* absent) {
    *isFile = false;
    const QString rel = relativePath(stored);
    const QString path = root.resolve(rel, isFile, absent);
    if (path.isEmpty() || *isFile) return path;
    // A name that encodes to itself names the same missing file again.
    const int slash = rel.lastIndexOf(QLatin1Char('/'));
    const QString name = rel.mid(slash + 1);
    const QString encoded = pathutil::encodeFileName(utf8mac_to(name));
    if (encoded == name) return path;
    return root.resolve(rel.left(slash + 1) + encoded, isFile, absent);
}

QString cleanRelativePath(const QString& stored) {
    const QString rel = relativePath(stored);
    if (!safepath::isSafeRelativePath(rel)) return QString();
    return QDir::cleanPath(rel);
}

// Cleaning happens after encoding, so it works on the encoded name.
QString cleanEncodedRelativePath(const QString& stored) {
    const QString rel = relativePath(stored);
    if (!safepath::isSafeRelativePath(rel)) return QString();
    return QDir::cleanPath(encodedName(rel));
}

}  // namespace storedmedia
