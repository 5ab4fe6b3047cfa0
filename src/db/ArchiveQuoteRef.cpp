#include "db/ArchiveQuoteRef.h"

#include <cstdint>
#include <cstring>

namespace archivequote {

namespace {

// Reads the objects of a binary property list in place, bounded by its size; any
// value out of bounds or of an unexpected form makes a read fail.
class BinaryPlist {
public:
    explicit BinaryPlist(const QByteArray& blob)
        : d(reinterpret_cast<const uint8_t*>(blob.constData())), n(uint64_t(blob.size())) {}

    bool open() {
        if (n < 8 + 32 || std::memcmp(d, "bplist00", 8) != 0) return false;
        const uint8_t* t = d + n - 32;
        offsetSize = t[6];
        refSize = t[7];
        if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) return false;
        count = be(t + 8, 8);
        top = be(t + 16, 8);
        table = be(t + 24, 8);
        if (count == 0 || count > n || top >= count || table < 8 || table > n - 32) return false;
        return count <= (n - 32 - table) / offsetSize;
    }

    uint64_t topObject() const { return top; }

    // The start of an object, past its marker and its count; type is the marker's high half.
    bool object(uint64_t ref, int* type, uint64_t* size, uint64_t* body) const {
        if (ref >= count) return false;
        const uint64_t at = be(d + table + ref * offsetSize, offsetSize);
        if (at < 8 || at >= table) return false;
        const uint8_t marker = d[at];
        *type = marker >> 4;
        *size = marker & 0x0f;
        *body = at + 1;
        if (*size == 0x0f && (*type == 0x5 || *type == 0x6 || *type == 0xA || *type == 0xD)) {
            if (*body >= table || (d[*body] >> 4) != 0x1) return false;
            const unsigned bytes = 1u << (d[*body] & 0x0f);
            if (bytes > 8 || *body + 1 + bytes > table) return false;
            *size = be(d + *body + 1, bytes);
            *body += 1 + bytes;
        }
        return true;
    }

    // The value of a dictionary's key, when the key is there exactly once as an ASCII
    // string and every key of the dictionary is an ASCII string.
    bool dictValue(uint64_t ref, const char* key, uint64_t* value) const {
        int type = 0;
        uint64_t size = 0, body = 0;
        if (!object(ref, &type, &size, &body) || type != 0xD) return false;
        if (size > (table - body) / (2 * refSize)) return false;
        const size_t keyLength = std::strlen(key);
        int found = 0;
        for (uint64_t i = 0; i < size; ++i) {
            int keyType = 0;
            uint64_t keySize = 0, keyBody = 0;
            if (!object(be(d + body + i * refSize, refSize), &keyType, &keySize, &keyBody) ||
                keyType != 0x5 || keySize > table - keyBody)
                return false;
            if (keySize == keyLength && std::memcmp(d + keyBody, key, keyLength) == 0) {
                ++found;
                *value = be(d + body + (size + i) * refSize, refSize);
            }
        }
        return found == 1;
    }

    // An array's element.
    bool arrayElement(uint64_t ref, uint64_t index, uint64_t* value) const {
        int type = 0;
        uint64_t size = 0, body = 0;
        if (!object(ref, &type, &size, &body) || type != 0xA) return false;
        if (size > (table - body) / refSize || index >= size) return false;
        *value = be(d + body + index * refSize, refSize);
        return true;
    }

    // Whether an object is a reference (UID) of value 0.
    bool isNullReference(uint64_t ref) const {
        int type = 0;
        uint64_t size = 0, body = 0;
        if (!object(ref, &type, &size, &body) || type != 0x8) return false;
        const uint64_t bytes = size + 1;
        if (bytes > 8 || body + bytes > table) return false;
        return be(d + body, unsigned(bytes)) == 0;
    }

private:
    static uint64_t be(const uint8_t* p, unsigned bytes) {
        uint64_t v = 0;
        for (unsigned i = 0; i < bytes; ++i) v = (v << 8) | p[i];
        return v;
    }

    const uint8_t* d;
    uint64_t n;
    unsigned offsetSize = 0;
    unsigned refSize = 0;
    uint64_t count = 0;
    uint64_t top = 0;
    uint64_t table = 0;
};

}  // namespace

bool quoteRefIsNull(const QByteArray& blob) {
    BinaryPlist plist(blob);
    if (!plist.open()) return false;
    uint64_t objects = 0, metadata = 0, quoteRef = 0;
    return plist.dictValue(plist.topObject(), "$objects", &objects) &&
           plist.arrayElement(objects, 1, &metadata) &&
           plist.dictValue(metadata, "quotedMessageData", &quoteRef) && plist.isNullReference(quoteRef);
}

}  // namespace archivequote
