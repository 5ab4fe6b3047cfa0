/*
 * Reads single values of a binary plist directly from the caller's bytes. open checks the header
 * and the 32-byte trailer, then takes the offset and reference widths, the object count, the top
 * object and the table start from it. object turns a reference into a type, a count and the start
 * of a body. The typed readers build on object and bound each count by the table start, so reads
 * stay inside the object area.
 */
#include "common/BinaryPlistReader.h"

#include <cstring>

BinaryPlistReader::BinaryPlistReader(const QByteArray& bytes)
    : d(reinterpret_cast<const uint8_t*>(bytes.constData())), n(uint64_t(bytes.size())) {}

bool BinaryPlistReader::open() {
    if (n < 8 + 32 || std::memcmp(d, "bplist00", 8) != 0) return false;
    const uint8_t* t = d + n - 32;
    offsetSize = t[6];
    refSize = t[7];
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) return false;
    count = be(t + 8, 8);
    m_top = be(t + 16, 8);
    table = be(t + 24, 8);
    if (count == 0 || count > n || m_top >= count || table < 8 || table > n - 32) return false;
    // Dividing instead of multiplying count by offsetSize keeps this check free of overflow: with
    // n 100, table 60 and offsetSize 1, at most (100-32-60)/1 = 8 offsets fit.
    return count <= (n - 32 - table) / offsetSize;
}

bool BinaryPlistReader::object(uint64_t ref, int* type, uint64_t* size, uint64_t* body) const {
    if (ref >= count) return false;
    const uint64_t at = be(d + table + ref * offsetSize, offsetSize);
    // An offset must point between the header and the table, so its marker byte exists.
    if (at < 8 || at >= table) return false;
    const uint8_t marker = d[at];
    *type = marker >> 4;
    *size = marker & 0x0f;
    *body = at + 1;
    // For these four types a low half of 0x0f means the count follows as an integer object (high
    // half 1) whose low half k gives 2^k bytes; for example 0x11 gives a 2-byte count.
    if (*size == 0x0f && (*type == 0x5 || *type == 0x6 || *type == 0xA || *type == 0xD)) {
        if (*body >= table || (d[*body] >> 4) != 0x1) return false;
        const unsigned bytes = 1u << (d[*body] & 0x0f);
        if (bytes > 8 || *body + 1 + bytes > table) return false;
        *size = be(d + *body + 1, bytes);
        *body += 1 + bytes;
    }
    return true;
}

bool BinaryPlistReader::dictValue(uint64_t ref, const char* key, uint64_t* value) const {
    int type = 0;
    uint64_t size = 0, body = 0;
    if (!object(ref, &type, &size, &body) || type != 0xD) return false;
    // A dictionary body holds size key references followed by size value references; this bounds
    // both halves by the table.
    if (size > (table - body) / (2 * refSize)) return false;
    const size_t keyLength = std::strlen(key);
    int found = 0;
    for (uint64_t i = 0; i < size; ++i) {
        int keyType = 0;
        uint64_t keySize = 0, keyBody = 0;
        if (!object(be(d + body + i * refSize, refSize), &keyType, &keySize, &keyBody) || keyType != 0x5 ||
            keySize > table - keyBody)
            return false;
        if (keySize == keyLength && std::memcmp(d + keyBody, key, keyLength) == 0) {
            ++found;
            *value = be(d + body + (size + i) * refSize, refSize);
        }
    }
    return found == 1;
}

bool BinaryPlistReader::arrayElement(uint64_t ref, uint64_t index, uint64_t* value) const {
    int type = 0;
    uint64_t size = 0, body = 0;
    if (!object(ref, &type, &size, &body) || type != 0xA) return false;
    if (size > (table - body) / refSize || index >= size) return false;
    *value = be(d + body + index * refSize, refSize);
    return true;
}

bool BinaryPlistReader::uid(uint64_t ref, uint64_t* value) const {
    int type = 0;
    uint64_t size = 0, body = 0;
    if (!object(ref, &type, &size, &body) || type != 0x8) return false;
    // A UID's low half is its byte count minus one.
    const uint64_t bytes = size + 1;
    if (bytes > 8 || body + bytes > table) return false;
    *value = be(d + body, unsigned(bytes));
    return true;
}

bool BinaryPlistReader::integer(uint64_t ref, uint64_t* value) const {
    int type = 0;
    uint64_t size = 0, body = 0;
    if (!object(ref, &type, &size, &body) || type != 0x1 || size > 3) return false;
    const unsigned bytes = 1u << size;
    if (body + bytes > table) return false;
    *value = be(d + body, bytes);
    return true;
}

uint64_t BinaryPlistReader::be(const uint8_t* p, unsigned bytes) {
    uint64_t v = 0;
    // Big-endian: the bytes 0x01 0x02 give 0x0102, which is 258.
    for (unsigned i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}
