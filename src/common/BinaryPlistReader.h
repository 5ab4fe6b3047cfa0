#pragma once
// Reads single objects of a binary property list in place, bounded by its size, for the few
// places that need one value of a large number of small archives without parsing each whole.
// Any value out of bounds or of an unexpected form makes a read fail; the caller then parses
// the property list whole.
#include <QByteArray>

#include <cstdint>

class BinaryPlistReader {
public:
    // bytes must outlive the reader.
    explicit BinaryPlistReader(const QByteArray& bytes);

    // Checks the header and the trailer; false for anything but a "bplist00" list whose trailer
    // and offset table lie within the bytes.
    bool open();
    uint64_t topObject() const { return m_top; }

    // The start of an object, past its marker and its count; type is the marker's high half.
    bool object(uint64_t ref, int* type, uint64_t* size, uint64_t* body) const;
    // The value of a dictionary's key, when the key is there exactly once as an ASCII string and
    // every key of the dictionary is an ASCII string.
    bool dictValue(uint64_t ref, const char* key, uint64_t* value) const;
    // An array's element.
    bool arrayElement(uint64_t ref, uint64_t index, uint64_t* value) const;
    // The value of a reference (UID).
    bool uid(uint64_t ref, uint64_t* value) const;
    // The 64 bits of an integer of 1, 2, 4 or 8 bytes; false for any other object, a wider
    // integer among them.
    bool integer(uint64_t ref, uint64_t* value) const;

private:
    static uint64_t be(const uint8_t* p, unsigned bytes);

    const uint8_t* d;
    uint64_t n;
    unsigned offsetSize = 0;
    unsigned refSize = 0;
    uint64_t count = 0;
    uint64_t m_top = 0;
    uint64_t table = 0;
};
