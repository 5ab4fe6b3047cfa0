// MBFile record archives and salted record values from a Manifest.db: read the archive into a
// record, write the record back as an archive and read that again; decipher the bytes as a
// salted record value.
#include <cstddef>
#include <cstdint>

#include <QByteArray>

#include <stdexcept>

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
    try {
        (void)MBDBParser::decryptFileDescThrow(QByteArray::fromBase64(bytes), QByteArray(16, '\x01'));
    } catch (const std::runtime_error&) {
    }
    return 0;
}
