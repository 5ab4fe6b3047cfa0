#include "WAReceipts.h"

#include <QRegularExpression>

#include <string>
#include <utility>
#include <vector>

#include "wa_ios_receipts.pb.h"

namespace {

// Local time of unsigned 32-bit seconds since 1970, as the blob counts them.
QDateTime localTime(quint32 secs) {
    return QDateTime::fromSecsSinceEpoch(qint64(secs), Qt::LocalTime);
}

// Seconds since 1970 of a stored time: 0 or less means not recorded.
QDateTime timeFromSecs(qint32 secs) {
    return secs > 0 ? localTime(quint32(secs)) : QDateTime();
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
    static const QRegularExpression packed(QStringLiteral("^81([0-9]+)f?$"),
                                           QRegularExpression::CaseInsensitiveOption);
    for (const WARec2& r : info.rec2s()) {
        const std::string& bin = r.phone81hexbin();
        const QString hex = QString::fromLatin1(QByteArray(bin.data(), int(bin.size())).toHex());
        const QRegularExpressionMatch m = packed.match(hex);
        if (!m.hasMatch()) continue;
        _ReceiptInfo ri;
        ri.jid = m.captured(1);
        if (r.has_recoffset()) ri.deliveredTime = localTime(quint32(r.recoffset()) + base);
        if (r.has_readoffset()) ri.readTime = localTime(quint32(r.readoffset()) + base);
        receipts << ri;
    }
    return receipts;
}

QByteArray genIOSWAReceipts2(const QList<_ReceiptInfo>& receipts) {
    // Each time is converted once: a local time asks for the zone on every conversion.
    struct Secs {
        quint32 read = 0, delivered = 0;
    };
    std::vector<Secs> secs(size_t(receipts.size()));
    quint32 earliest = 0;
    for (int i = 0; i < receipts.size(); ++i) {
        const _ReceiptInfo& r = receipts.at(i);
        Secs& s = secs[size_t(i)];
        if (r.readTime.isValid()) s.read = secs32(r.readTime);
        if (r.deliveredTime.isValid()) s.delivered = secs32(r.deliveredTime);
        for (const auto& t : {std::make_pair(r.readTime.isValid(), s.read),
                              std::make_pair(r.deliveredTime.isValid(), s.delivered)}) {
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
            if (r.deliveredTime.isValid()) rec->set_recsecs(qint32(s.delivered));
            if (r.readTime.isValid()) rec->set_readsecs(qint32(s.read));
            continue;
        }
        QString hex = QStringLiteral("81") + r.jid;
        if (hex.size() % 2 != 0) hex += QLatin1Char('f');
        const QByteArray bin = QByteArray::fromHex(hex.toUtf8());
        WARec2* rec = info.add_rec2s();
        rec->set_phone81hexbin(bin.constData(), size_t(bin.size()));
        rec->mutable_unknown10()->set_unknown1(0);
        rec->mutable_unknown10()->set_unknown2(2);
        if (r.deliveredTime.isValid()) rec->set_recoffset(qint32(s.delivered - base));
        if (r.readTime.isValid()) rec->set_readoffset(qint32(s.read - base));
    }
    std::string out;
    if (!info.SerializeToString(&out)) return QByteArray();
    return QByteArray(out.data(), int(out.size()));
}
