// File lists from outside turned into the browse tree: a Manifest.mbdb of any content is
// parsed into the tree, and every node must give a cache path that stays in its folder
// once its names are encoded the way the loader writes them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QFile>
#include <QTemporaryDir>

#include <exception>

#include "common/SafePath.h"
#include "common/pathutil.h"
#include "itunes/BackupManifest.h"

namespace {

void walk(const BackupManifest::_FileNode* node, const QString& prefix) {
    for (const BackupManifest::_FileNode* child : node->children) {
        const QString name = pathutil::encodeFileName(child->name);
        if (!safepath::isSafeFileName(name)) std::abort();
        const QString rel = prefix.isEmpty() ? name : prefix + QLatin1Char('/') + name;
        if (!safepath::isSafeRelativePath(rel)) std::abort();
        walk(child, rel);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QTemporaryDir dir;
    QFile list(dir.filePath(QStringLiteral("Manifest.mbdb")));
    if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
    list.write(reinterpret_cast<const char*>(data), qint64(size));
    list.close();
    BackupManifest manifest(dir.path());
    try {
        manifest.parseInfo();
    } catch (const std::exception&) {
        return 0;
    }
    walk(&manifest.root, QString());
    return 0;
}
