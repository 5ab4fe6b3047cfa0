/*
 * Builds and reads the keyed-archive property list that holds one file record: mode, inode, times,
 * size, and an optional digest and key. mbFilePlist lays out a fixed $objects array and computes
 * its UID references from which optional blobs are present, then serializes it as a binary plist.
 * readMBFileArchive decodes such an archive through the general PlistCFType decoder.
 * readMBFileInodeNumber instead walks a binary archive with BinaryPlistReader to fetch one integer
 * cheaply.
 */
#include "itunes/MBFile.h"

#include <QHash>
#include <QString>

#include "common/BinaryPlistReader.h"
#include "common/PlistCFType.h"

namespace {

PlistCFType uid(long v) {
    return PlistCFType::createCFKeyedArchiverUID(v);
}
PlistCFType num(long long v) {
    return PlistCFType::createCFNumberInt64(v);
}
PlistCFType str(const char* s) {
    return PlistCFType::createCFString(QString::fromLatin1(s));
}

// Builds a class record: $classes holds the chain as given, most derived first, and $classname
// repeats its first entry; the list must not be empty, since its first element is dereferenced.
PlistCFType classRecord(std::initializer_list<const char*> classes) {
    PlistCFType names = PlistCFType::createCFArray();
    for (const char* c : classes) names.append(str(c));
    PlistCFType dict = PlistCFType::createCFDictionary();
    dict.put(QStringLiteral("$classes"), names);
    dict.put(QStringLiteral("$classname"), str(*classes.begin()));
    return dict;
}

// The bytes of a "Digest" or "EncryptionKey" entry: an archived NSData dictionary or plain data.
// The dictionary's "NS.data" may be held inline or, as real backups write it, by reference to a
// data object of the archive.
bool dataOf(const PlistCFType& archive, const PlistCFType& v, QByteArray& out) {
    if (v.isCFData()) {
        out = v.CFDataBytes();
        return true;
    }
    if (v.isCFDictionary()) {
        const PlistCFType data = archive.NSKeyedArchiverObject(v.get(QStringLiteral("NS.data")));
        if (data.isCFData()) {
            out = data.CFDataBytes();
            return true;
        }
    }
    return false;
}

}  // namespace

QByteArray MBDBParser::mbFilePlist(const _MBDBItem& item) {
    const int d = item.Digest.isValid() ? 1 : 0;
    const bool k = item.EncryptionKey.isValid();
    // The $objects order is $null, the file, its path, the digest when present, the key dictionary
    // and its class record when present, and last the MBFile class. With both blobs present that
    // gives 0 $null, 1 file, 2 path, 3 digest, 4 key, 5 NSMutableData class and 6 MBFile class,
    // and classIndex is 5 + 1 = 6; with neither it is 3.
    const long classIndex = k ? 5 + d : 3 + d;

    PlistCFType file = PlistCFType::createCFDictionary();
    file.put(QStringLiteral("$class"), uid(classIndex));
    // These fields are narrowed to qint32 here and cast back through quint32 by readMBFileArchive,
    // so a value such as 0xFFFFFFFF is stored as -1 and read back as 0xFFFFFFFF.
    file.put(QStringLiteral("Birth"), num(qint32(item.Birth)));
    if (d) file.put(QStringLiteral("Digest"), uid(3));
    if (k) file.put(QStringLiteral("EncryptionKey"), uid(3 + d));
    file.put(QStringLiteral("Flags"), num(0));
    file.put(QStringLiteral("GroupID"), num(qint32(item.GroupID)));
    file.put(QStringLiteral("InodeNumber"), num(qint64(item.InodeNumber)));
    file.put(QStringLiteral("LastModified"), num(qint32(item.LastModified)));
    file.put(QStringLiteral("LastStatusChange"), num(qint32(item.LastStatusChange)));
    file.put(QStringLiteral("Mode"), num(item.Mode));
    file.put(QStringLiteral("ProtectionClass"), num(qint8(item.ProtectionClass)));
    file.put(QStringLiteral("RelativePath"), uid(2));
    file.put(QStringLiteral("Size"), num(qint64(item.Size)));
    file.put(QStringLiteral("UserID"), num(qint32(item.UserID)));

    PlistCFType objects = PlistCFType::createCFArray();
    objects.append(str("$null"));
    objects.append(file);
    objects.append(PlistCFType::createCFString(item.relativePath.toString()));
    if (d) objects.append(PlistCFType::createCFData(item.Digest.val));
    if (k) {
        PlistCFType key = PlistCFType::createCFDictionary();
        // With a digest at index 3 the key sits at 4 and its class record at 5; with no digest
        // both shift down by one.
        key.put(QStringLiteral("$class"), uid(4 + d));
        key.put(QStringLiteral("NS.data"), PlistCFType::createCFData(item.EncryptionKey.val));
        objects.append(key);
        objects.append(classRecord({"NSMutableData", "NSData", "NSObject"}));
    }
    objects.append(classRecord({"MBFile", "NSObject"}));

    PlistCFType top = PlistCFType::createCFDictionary();
    // UID 1 is the file dictionary, the object readMBFileInodeNumber follows to reach InodeNumber.
    top.put(QStringLiteral("root"), uid(1));

    PlistCFType archive = PlistCFType::createCFDictionary();
    archive.put(QStringLiteral("$archiver"), str("NSKeyedArchiver"));
    archive.put(QStringLiteral("$objects"), objects);
    archive.put(QStringLiteral("$top"), top);
    archive.put(QStringLiteral("$version"), num(100000));
    return archive.CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0);
}

void readMBFileArchive(const QByteArray& bytes, MBDBParser::_MBDBItem& item) {
    const PlistCFType plist = PlistCFType::createCFPropertyList(bytes);
    if (plist.isNull()) return;
    const QHash<QString, PlistCFType> map = plist.NSKeyedArchiver();
    if (map.isEmpty()) return;
    auto integer = [&map](const char* key) { return map.value(QString::fromLatin1(key)).CFNumberInt64(0); };

    const PlistCFType target = map.value(QStringLiteral("Target"));
    // Target is set only from a non-empty string, and it is kept as UTF-8 bytes.
    if (target.isCFString() && !target.CFStringQString().isEmpty())
        item.Target.setVal(target.CFStringQString().toUtf8());
    QByteArray data;
    if (dataOf(plist, map.value(QStringLiteral("Digest")), data)) item.Digest.setVal(data);
    if (dataOf(plist, map.value(QStringLiteral("EncryptionKey")), data)) item.EncryptionKey.setVal(data);
    // The numeric fields are assigned on every call, each narrowed from the 64-bit value to the
    // field's width.
    item.Mode = quint16(integer("Mode"));
    item.InodeNumber = quint64(integer("InodeNumber"));
    item.UserID = quint32(integer("UserID"));
    item.GroupID = quint32(integer("GroupID"));
    item.LastModified = quint32(integer("LastModified"));
    item.LastStatusChange = quint32(integer("LastStatusChange"));
    item.Birth = quint32(integer("Birth"));
    item.Size = quint64(integer("Size"));
    item.ProtectionClass = quint8(integer("ProtectionClass"));
}

bool readMBFileInodeNumber(const QByteArray& bytes, quint64* inode) {
    BinaryPlistReader plist(bytes);
    uint64_t top = 0, root = 0, objects = 0, file = 0, value = 0, number = 0;
    // root is reused: it first holds the object the $top root entry points at, then that UID's
    // value, which indexes $objects and is 1 in archives written by mbFilePlist.
    if (!plist.open() || !plist.dictValue(plist.topObject(), "$top", &top) ||
        !plist.dictValue(top, "root", &root) || !plist.uid(root, &root) ||
        !plist.dictValue(plist.topObject(), "$objects", &objects) ||
        !plist.arrayElement(objects, root, &file) || !plist.dictValue(file, "InodeNumber", &value) ||
        !plist.integer(value, &number))
        return false;
    *inode = number;
    return true;
}
