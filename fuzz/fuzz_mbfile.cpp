// MBFile record archives and salted record values from a Manifest.db: read the archive into a
// record, write the record back as an archive and read that again; read the inode number alone
// and compare it with the whole read; decipher the bytes as a salted record value.
#include <cstddef>
#include <cstdint>

#include <QByteArray>

#include <stdexcept>

#include "common/PlistCFType.h"
#include "itunes/MBDBParser.h"
#include "itunes/MBFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    MBDBParser::_MBDBItem item;
    item.domain.setVal("HomeDomain");
    item.relativePath.setVal("Library/x");
    readMBFileArchive(bytes, item);
    MBDBParser::_MBDBItem again;
    readMBFileArchive(MBDBParser::mbFilePlist(item), again);
    if (again.Mode != item.Mode || again.Size != item.Size || again.InodeNumber != item.InodeNumber ||
        again.Digest.isValid() != item.Digest.isValid() ||
        again.EncryptionKey.isValid() != item.EncryptionKey.isValid())
        __builtin_trap();  // what is written must read back
    // The number read alone is the whole read's, wherever that read takes the archive; an
    // archive written here always gives it alone.
    quint64 inode = 0;
    if (readMBFileInodeNumber(bytes, &inode) && inode != item.InodeNumber &&
        !PlistCFType::createCFPropertyList(bytes).NSKeyedArchiver().isEmpty())
        __builtin_trap();
    if (!readMBFileInodeNumber(MBDBParser::mbFilePlist(item), &inode) || inode != item.InodeNumber)
        __builtin_trap();
    try {
        (void)MBDBParser::decryptFileDescThrow(QByteArray::fromBase64(bytes), QByteArray(16, '\x01'));
    } catch (const std::runtime_error&) {
    }
    return 0;
}
