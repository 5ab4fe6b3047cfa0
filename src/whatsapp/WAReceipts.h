#pragma once
// Receipt blob of a message (ZWAMESSAGEINFO.ZRECEIPTINFO, protobuf WARecInfo).
#include <QByteArray>
#include <QList>

#include "whatsapp/WARecords.h"

// The receipts of a blob: the older WARec1 entries first, then the WARec2 entries. An empty
// list for an empty or unreadable blob.
QList<_ReceiptInfo> parseIOSWAReceipts(const QByteArray& blob);

// The blob for a list of receipts; empty when no receipt has a recorded time.
QByteArray genIOSWAReceipts2(const QList<_ReceiptInfo>& receipts);
