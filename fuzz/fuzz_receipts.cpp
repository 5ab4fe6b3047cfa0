// Receipt blobs of a store (ZWAMESSAGEINFO.ZRECEIPTINFO): parse, write the result again
// and parse that.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>

#include "whatsapp/WAReceipts.h"
#include "whatsapp/WARecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray blob(reinterpret_cast<const char*>(data), int(size));
    const QList<_ReceiptInfo> receipts = parseIOSWAReceipts(blob);
    const QByteArray again = genIOSWAReceipts2(receipts);
    const QList<_ReceiptInfo> back = parseIOSWAReceipts(again);
    // Writing leaves out receipts without a recipient (and all of them when none has a
    // time), never adds one.
    if (back.size() > receipts.size()) abort();
    return 0;
}
