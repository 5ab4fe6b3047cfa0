#include "WAReceipts.h"

#include <string>
#include <utility>
#include <vector>

#include "wa_ios_receipts.pb.h"

namespace {

// Seconds since 1970 of a stored time: 0 or less means not recorded.
ReceiptTime timeFromSecs(qint32 secs) {
    return secs > 0 ? ReceiptTime::fromUnixSecs(quint32(secs)) : ReceiptTime();
}

// Seconds since 1970 as an unsigned 32-bit number, as the blob counts them.
quint32 secs32(const QDateTime& dt) {
    return quint32(dt.toSecsSinceEpoch());
}

// A phone fits the packed form only when it is made of decimal digits.
bool isDecimalPhone(const QString& jid) {
    for (const QChar c : jid) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    }
    return !jid.isEmpty();
}

// The phone of the packed form: the bytes written as hex digits are "81", then one or more
// decimal digits, then at most one "f" that pads them to whole bytes. False for any other
// bytes.
bool packedPhone(const std::string& bin, QString* phone) {
    if (bin.size() < 2 || uchar(bin[0]) != 0x81) return false;
    QString digits;
    digits.reserve(int(bin.size() - 1) * 2);
    for (size_t i = 1; i < bin.size(); ++i) {
        const uchar b = uchar(bin[i]);
        const uchar hi = b >> 4, lo = b & 0x0f;
        if (hi > 9) return false;
        digits += QLatin1Char(char('0' + hi));
        if (lo <= 9)
            digits += QLatin1Char(char('0' + lo));
        else if (lo != 0x0f || i + 1 != bin.size())
            return false;
    }
    *phone = digits;
    return true;
}

}  // namespace

QList<_ReceiptInfo> parseIOSWAReceipts(const QByteArray& blob) {
    QList<_ReceiptInfo> receipts;
    WARecInfo info;
    if (!info.ParseFromArray(blob.constData(), blob.size())) return receipts;

    for (const WARec1& r : info.rec1s()) {
        _ReceiptInfo ri;
        ri.jid = QString::fromUtf8(r.phonenum().c_str());  // up to a first zero byte
        ri.deliveredTime = timeFromSecs(r.recsecs());
        ri.readTime = timeFromSecs(r.readsecs());
        receipts << ri;
    }

    const quint32 base = quint32(info.basesecs());
    for (const WARec2& r : info.rec2s()) {
        _ReceiptInfo ri;
        if (!packedPhone(r.phone81hexbin(), &ri.jid)) continue;
        if (r.has_recoffset()) ri.deliveredTime = ReceiptTime::fromUnixSecs(quint32(r.recoffset()) + base);
        if (r.has_readoffset()) ri.readTime = ReceiptTime::fromUnixSecs(quint32(r.readoffset()) + base);
        receipts << ri;
    }
    return receipts;
}

QByteArray genIOSWAReceipts2(const QList<_ReceiptInfo>& receipts) {
    // Each time is converted once: a local time asks for the zone on every conversion.
    struct Secs {
        quint32 read = 0, delivered = 0;
        bool hasRead = false, hasDelivered = false;
    };
    std::vector<Secs> secs(size_t(receipts.size()));
    quint32 earliest = 0;
    for (int i = 0; i < receipts.size(); ++i) {
        const _ReceiptInfo& r = receipts.at(i);
        Secs& s = secs[size_t(i)];
        const QDateTime read = r.readTime.toDateTime();
        const QDateTime delivered = r.deliveredTime.toDateTime();
        s.hasRead = read.isValid();
        s.hasDelivered = delivered.isValid();
        if (s.hasRead) s.read = secs32(read);
        if (s.hasDelivered) s.delivered = secs32(delivered);
        for (const auto& t :
             {std::make_pair(s.hasRead, s.read), std::make_pair(s.hasDelivered, s.delivered)}) {
            if (t.first && (earliest == 0 || t.second < earliest)) earliest = t.second;
        }
    }
    if (earliest == 0) return QByteArray();

    const quint32 base = earliest - 1;
    WARecInfo info;
    info.set_basesecs(qint32(base));
    info.set_unknown4(2);
    for (int i = 0; i < receipts.size(); ++i) {
        const _ReceiptInfo& r = receipts.at(i);
        const Secs& s = secs[size_t(i)];
        if (r.jid.isEmpty()) continue;
        if (!isDecimalPhone(r.jid)) {
            // Only digits fit the packed phone form; any other recipient keeps the older
            // layout with its text and absolute times, so that it reads back unchanged.
            WARec1* rec = info.add_rec1s();
            rec->set_phonenum(r.jid.toUtf8().toStdString());
            if (s.hasDelivered) rec->set_recsecs(qint32(s.delivered));
            if (s.hasRead) rec->set_readsecs(qint32(s.read));
            continue;
        }
        QString hex = QStringLiteral("81") + r.jid;
        if (hex.size() % 2 != 0) hex += QLatin1Char('f');
        const QByteArray bin = QByteArray::fromHex(hex.toUtf8());
        WARec2* rec = info.add_rec2s();
        rec->set_phone81hexbin(bin.constData(), size_t(bin.size()));
        rec->mutable_unknown10()->set_unknown1(0);
        rec->mutable_unknown10()->set_unknown2(2);
        if (s.hasDelivered) rec->set_recoffset(qint32(s.delivered - base));
        if (s.hasRead) rec->set_readoffset(qint32(s.read - base));
    }
    std::string out;
    if (!info.SerializeToString(&out)) return QByteArray();
    return QByteArray(out.data(), int(out.size()));
}
