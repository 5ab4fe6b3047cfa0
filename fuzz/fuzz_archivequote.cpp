// Media metadata archives from a store: the quick "no quote" answer, checked against the
// full parse, which must then find no quote either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QString>

#include "common/PlistCFType.h"
#include "db/ArchiveQuoteRef.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray blob(reinterpret_cast<const char*>(data), int(size));
    if (!archivequote::quoteRefIsNull(blob)) return 0;
    const PlistCFType archive = PlistCFType::createCFPropertyList(blob);
    const PlistCFType metadata = archive.get(QStringLiteral("$objects")).at(1);
    if (metadata.get(QStringLiteral("quotedMessageData")).CFKeyedArchiverUIDGetValue() > 0) std::abort();
    return 0;
}
