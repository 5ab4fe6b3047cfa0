// Manifest.mbdb file lists from outside: read any bytes; a list that reads must write back
// and read again to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QBuffer>
#include <QByteArray>

#include <algorithm>
#include <stdexcept>

#include "itunes/MBDBParser.h"

namespace {

bool sameBinary(const MBDBParser::_MBDBBinary& a, const MBDBParser::_MBDBBinary& b) {
    return a.length == b.length && (!a.isValid() || a.val == b.val);
}

bool sameItem(const MBDBParser::_MBDBItem& a, const MBDBParser::_MBDBItem& b) {
    if (!sameBinary(a.domain, b.domain) || !sameBinary(a.relativePath, b.relativePath) ||
        !sameBinary(a.Target, b.Target) || !sameBinary(a.Digest, b.Digest) ||
        !sameBinary(a.EncryptionKey, b.EncryptionKey))
        return false;
    if (a.Mode != b.Mode || a.inodeHigh != b.inodeHigh || a.InodeNumber != b.InodeNumber ||
        a.UserID != b.UserID || a.GroupID != b.GroupID || a.LastModified != b.LastModified ||
        a.LastStatusChange != b.LastStatusChange || a.Birth != b.Birth || a.Size != b.Size ||
        a.ProtectionClass != b.ProtectionClass)
        return false;
    if (a.properties.size() != b.properties.size()) return false;
    for (int i = 0; i < a.properties.size(); ++i)
        if (!sameBinary(a.properties[i].name, b.properties[i].name) ||
            !sameBinary(a.properties[i].value, b.properties[i].value))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    MBDBParser::MBDBItemMap map;
    try {
        map = MBDBParser::parseMbdbThrow(bytes);
    } catch (const std::runtime_error&) {
        return 0;
    }

    QList<MBDBParser::_MBDBItem> items = map.items.values();
    std::stable_sort(items.begin(), items.end(), compareMBDBItemLess);
    QByteArray written;
    QBuffer out(&written);
    out.open(QIODevice::WriteOnly);
    MBDBParser::writeMbdbThrow(out, items);  // a list that was read always writes

    // A record replaced by a later one with the same id is gone from the map, so the
    // high-water marks of the list read back follow only the records kept.
    const MBDBParser::MBDBItemMap again = MBDBParser::parseMbdbThrow(written);
    quint64 kept = 0;
    for (const MBDBParser::_MBDBItem& item : items) kept = qMax(kept, item.fullInodeNumber());
    if (again.items.size() != map.items.size() || again.maxInode64 != kept || kept > map.maxInode64) abort();
    for (auto it = map.items.constBegin(); it != map.items.constEnd(); ++it)
        if (!sameItem(it.value(), again.items.value(it.key()))) abort();
    return 0;
}
