// Quoted-message blobs (the replied-to part of a message, as a store or a keyed archive
// holds it): parse, summarise and write again.
#include <cstddef>
#include <cstdint>

#include <QByteArray>

#include "whatsapp/WARecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray blob(reinterpret_cast<const char*>(data), int(size));
    _QuotedMsg quoted;
    quoted.fillFromData(blob);
    (void)quoted.isEmpty();
    (void)quoted.summary();
    _QuotedMsg again;
    again.fillFromData(quoted.data());
    (void)again.summary();
    return 0;
}
