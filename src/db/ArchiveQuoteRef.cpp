/*
 * Walks a binary property list from its top dictionary to $objects[1].quotedMessageData. It
 * answers true only when that value is a UID equal to 0; any failed step answers false.
 */
#include "db/ArchiveQuoteRef.h"

#include <cstdint>

#include "common/BinaryPlistReader.h"

namespace archivequote {

bool quoteRefIsNull(const QByteArray& blob) {
    BinaryPlistReader plist(blob);
    if (!plist.open()) return false;
    uint64_t objects = 0, metadata = 0, quoteRef = 0, reference = 0;
    return plist.dictValue(plist.topObject(), "$objects", &objects) &&
           plist.arrayElement(objects, 1, &metadata) &&
           plist.dictValue(metadata, "quotedMessageData", &quoteRef) && plist.uid(quoteRef, &reference) &&
           reference == 0;
}

}  // namespace archivequote
