// Property lists and keyed archives from outside: parse, walk every node, copy, write
// both formats and read the result back, and decode the input as a keyed archive.
#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QHash>

#include "common/PlistCFType.h"

namespace {

// Touches every node through the public getters, as the readers of stores and devices do.
void walk(const PlistCFType& v, int depth) {
    if (depth > 300) return;
    (void)v.typeId();
    (void)v.CFStringQString();
    (void)v.CFDataBytes();
    (void)v.CFNumberInt64(0);
    (void)v.CFNumberDouble(0);
    (void)v.CFKeyedArchiverUIDGetValue();
    (void)v.CFDateToDateTime(0);
    if (v.isCFArray()) {
        const int n = v.array_size();
        for (int i = 0; i < n; ++i) walk(v.at(i), depth + 1);
    } else if (v.isCFDictionary()) {
        for (const PlistCFType& key : v.dict_keys()) walk(v.get(key), depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    const PlistCFType root = PlistCFType::createCFPropertyList(bytes);
    if (root.isNull()) return 0;
    walk(root, 0);
    (void)root.toString();

    const PlistCFType copy = PlistCFType::clone(root);
    const QByteArray bin = copy.CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0);
    const QByteArray xml = copy.CFPropertyListToBytes(kCFPropertyListXMLFormat_v1_0);
    (void)PlistCFType::createCFPropertyList(bin).toString();
    (void)PlistCFType::createCFPropertyList(xml).toString();

    const QHash<QString, PlistCFType> fields = root.NSKeyedArchiver();
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) (void)it.value().toString();
    const QHash<QString, PlistCFType> entries = PlistCFType::parseNSDictionaryStringCFType(root);
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) (void)it.value().toString();
    return 0;
}
