/*
 * Out-of-line members and helpers of the store records. These cover receipt times whose local
 * conversion is deferred, encoding and summary of the quoted part, conversion of store times
 * (seconds since 2001) to local times, classification of chat addresses, member colours, and sort
 * orders. dtFromTimestamp and WallClock both go through unixSecsOfTimestamp, so they agree on the
 * second. WallClock reads the C library's local time directly and falls back to dtFromTimestamp
 * past 2037 or on failure.
 */
#include "WARecords.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/AppConstants.h"

// The QDateTime is kept as given, and m_bySecs stays false, so toDateTime returns it unchanged.
ReceiptTime::ReceiptTime(const QDateTime& dt) : m_dt(dt) {}

// Only the count is stored. Every toDateTime call converts it to local time again.
ReceiptTime ReceiptTime::fromUnixSecs(quint32 secs) {
    ReceiptTime t;
    t.m_secs = secs;
    t.m_bySecs = true;
    return t;
}

QDateTime ReceiptTime::toDateTime() const {
    return m_bySecs ? QDateTime::fromSecsSinceEpoch(qint64(m_secs), Qt::LocalTime) : m_dt;
}

_ReceiptInfo::~_ReceiptInfo() = default;

_Message::_Message() = default;
_Message::_Message(const _Message& other) = default;
_Message& _Message::operator=(const _Message& other) = default;
_Message::~_Message() = default;

_ChatSession::_ChatSession() = default;
_ChatSession::~_ChatSession() = default;

_GroupInfo::_GroupInfo() = default;
_GroupInfo::~_GroupInfo() = default;

_GroupMember::_GroupMember() = default;

_Broadcast::_Broadcast() = default;

_MediaItem::_MediaItem() = default;
_MediaItem::~_MediaItem() = default;

// ---------------------------------------------------------------------------
// Quoted part

_QuotedMsg::_QuotedMsg() = default;
_QuotedMsg::~_QuotedMsg() = default;

void _QuotedMsg::fillFromData(const QByteArray& data) {
    // ParseFromArray clears the message first; a broken blob keeps what decoded before the fault.
    msg.ParseFromArray(data.constData(), data.size());
}

// A quoted part with none of the seven known kinds set is written as a placeholder carrying the
// text "[QUOTED MESSAGE]".
QByteArray _QuotedMsg::data() const {
    const bool anyKnown = msg.has_text() || msg.has_image() || msg.has_vcard() || msg.has_location() ||
                          msg.has_voice() || msg.has_video() || msg.has_multivcard();
    std::string out;
    if (anyKnown) {
        msg.SerializeToString(&out);
    } else {
        WAQuotedMsg placeholder;
        placeholder.set_text("[QUOTED MESSAGE]");
        placeholder.SerializeToString(&out);
    }
    return QByteArray(out.data(), int(out.size()));
}

bool _QuotedMsg::isEmpty() const {
    // Only the stanza ID decides this; what msg holds is not looked at.
    return stanzaId.isEmpty();
}

// Its labels are listed in kSummaryLabels (WARecords.h), which the message search relies on.
QString _QuotedMsg::summary() const {
    QString body;
    // When several kinds are set, text wins, then image, location, vCard, multi-vCard, video and
    // audio, in that order.
    if (msg.has_text()) {
        const std::string& t = msg.text();
        body = QString::fromUtf8(t.c_str());  // up to the first zero byte
    } else if (msg.has_image()) {
        body = QStringLiteral("[IMAGE]");
    } else if (msg.has_location()) {
        body = QStringLiteral("[LOCATION]");
    } else if (msg.has_vcard()) {
        body = QStringLiteral("[VCARD]");
    } else if (msg.has_multivcard()) {
        body = QStringLiteral("[VCARDS]");
    } else if (msg.has_video()) {
        body = QStringLiteral("[VIDEO]");
    } else if (msg.has_voice()) {
        body = QStringLiteral("[AUDIO]");
    } else {
        body = QStringLiteral("[QUOTED MESSAGE]");
    }
    // Line breaks and tabs become spaces, so the quote stays on one line before the closing "\n".
    for (QChar& c : body) {
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QLatin1Char('\t')) c = QLatin1Char(' ');
    }
    QString author;
    // An empty sender means the user's own message. Otherwise the display name is used, and the
    // JID when there is none.
    if (sender.isEmpty())
        author = QStringLiteral("You");
    else if (!senderName.isEmpty())
        author = senderName;
    else
        author = sender;
    // For example, an empty sender and text "hi" give "[QUOTED]You: hi[/QUOTED]\n".
    return QStringLiteral("[QUOTED]%1: %2[/QUOTED]\n").arg(author, body);
}

// ---------------------------------------------------------------------------
// Free functions

namespace {

// Seconds since 1970 of a store time: whole seconds truncated toward zero as a 32-bit
// number, then added as unsigned 32-bit.
quint32 unixSecsOfTimestamp(double secs) {
    static const qint64 kBase2001 =
        QDateTime(QDate(2001, 1, 1), QTime(0, 0, 0, 0), Qt::UTC).toSecsSinceEpoch();  // 978307200
    qint32 whole = 0;
    // NaN, infinities and values outside the qint32 range become 0, which is 2001-01-01.
    // Truncation goes toward zero, so -1.5 becomes -1. For example, 700000000.5 gives 700000000 +
    // 978307200 = 1678307200.
    if (std::isfinite(secs) && secs > -2147483649.0 && secs < 2147483648.0) whole = qint32(secs);
    return quint32(qint64(whole) + kBase2001);
}

// The last second that a local QDateTime converts through the C library's own zone rules
// (2037-12-31 23:59:59 UTC); later ones are projected onto 2037 by Qt.
constexpr qint64 kLastLibcSecond = 2145916799;

}  // namespace

QDateTime dtFromTimestamp(double secs) {
    return QDateTime::fromSecsSinceEpoch(qint64(unixSecsOfTimestamp(secs)), Qt::LocalTime);
}

WallClock::WallClock() {
    tzset();
}

QDateTime WallClock::wallClock(double secs) const {
    const qint64 unixSecs = unixSecsOfTimestamp(secs);
    // Later seconds skip the C library and go through dtFromTimestamp below.
    if (unixSecs <= kLastLibcSecond) {
        // What a local QDateTime reads, without asking for the zone again.
        const time_t t = time_t(unixSecs);
        tm local;
        // A leap second (tm_sec 60) cannot be held by QTime, so it falls back as well.
        if (localtime_r(&t, &local) && local.tm_sec <= 59) {
            // The tm fields are offsets: the year counts from 1900 and the month from 0.
            return QDateTime(QDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday),
                             QTime(local.tm_hour, local.tm_min, local.tm_sec), Qt::UTC);
        }
    }
    const QDateTime dt = dtFromTimestamp(secs);
    // The local fields are relabelled as UTC. An invalid time gives a null QDateTime.
    return dt.isValid() ? QDateTime(dt.date(), dt.time(), Qt::UTC) : QDateTime();
}

QColor genColor(int i) {
    // 64-bit products, so large keys still give a valid colour.
    const qint64 n = qint64(i) + 1;
    // The second modulo keeps components in 0..254 for negative n. For example, i = -2 gives n =
    // -1, and -181 % 255 + 255 gives 74.
    auto component = [n](qint64 f) { return int(((n * f) % 255 + 255) % 255); };
    QColor c;
    // For example, i = 0 gives (181, 111, 151), and i = -1 gives black.
    c.setRgb(component(181), component(111), component(151), 255);
    return c;
}

bool isJIDValid(const QString& jid, JIDType* type) {
    if (type) *type = JIDTypeNone;
    // This needs exactly one "@" with text on both sides, so "a@b@c" and "@b" fail.
    static const QRegularExpression re(QStringLiteral("^([^@]+)@([^@]+)$"));
    const QRegularExpressionMatch m = re.match(jid);
    if (!m.hasMatch()) return false;
    const QString server = m.captured(2);
    if (server.compare(QLatin1String(appconst::kUserServer), Qt::CaseInsensitive) == 0) {
        if (type) *type = JIDTypeUser;
        return true;
    }
    if (server.compare(QLatin1String("broadcast"), Qt::CaseInsensitive) == 0) {
        if (type) *type = JIDTypeBroadcast;
        // A broadcast address is classified but still reported as not valid.
        return false;
    }
    if (server.compare(QLatin1String(appconst::kGroupServer), Qt::CaseInsensitive) == 0) {
        if (type) *type = JIDTypeGroup;
        return true;
    }
    return false;
}

bool isGroupEventTypeValid(GroupEventType t) {
    // Type 7 (group removed) is outside this range.
    return t >= 1 && t <= 4;
}

QList<_GroupMember*> _ChatSession::sortedMembers() const {
    // Only the pointers are copied and sorted; the members are still borrowed from the hash.
    QList<_GroupMember*> list = members.values();
    std::sort(list.begin(), list.end(), [](const _GroupMember* a, const _GroupMember* b) {
        if (a->Z_PK != b->Z_PK) return a->Z_PK < b->Z_PK;
        return a->ZMEMBERJID < b->ZMEMBERJID;
    });
    return list;
}

bool compareChatSessionLess(const _ChatSession* a, const _ChatSession* b) {
    // Despite the name, this orders by descending last-message date. Equal dates are not less
    // either way.
    return a->ZLASTMESSAGEDATE > b->ZLASTMESSAGEDATE;
}

bool compareMessageByDateAsc(const _Message* a, const _Message* b) {
    // Messages close in both ZSORT (within 10) and date (within 60 s) are ordered by ZSORT. For
    // example, dates 100 and 130 with ZSORT 5 and 3 put the second message first.
    if (std::llabs(a->ZSORT - b->ZSORT) <= 10 && std::fabs(a->ZMESSAGEDATE - b->ZMESSAGEDATE) <= 60.0)
        return a->ZSORT < b->ZSORT;
    return a->ZMESSAGEDATE < b->ZMESSAGEDATE;
}

bool compareMessageByDateDesc(const _Message* a, const _Message* b) {
    // This is the plain negation of the ascending test.
    return !compareMessageByDateAsc(a, b);
}
