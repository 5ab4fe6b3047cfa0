#include "emoji_replace.h"

#include "common/pathutil.h"

namespace {

struct UserCallback {
    emoji_callback cb;
    void* ctx;
};

// Pass 1: one unit.
QString empji_rep1(void* ctx, QRegExp& rx) {
    const UserCallback* user = static_cast<const UserCallback*>(ctx);
    const ushort unit = rx.cap(1).at(0).unicode();
    return user->cb(user->ctx, QString::number(unit, 16).toUpper());
}

// Pass 2: a surrogate pair. A high unit followed by something other than a low surrogate
// is passed on as the high unit's own code.
QString empji_rep2(void* ctx, QRegExp& rx) {
    const UserCallback* user = static_cast<const UserCallback*>(ctx);
    const QString pair = rx.cap(1);
    const ushort high = pair.at(0).unicode();
    const ushort low = pair.at(1).unicode();
    uint code = high;
    if (QChar::isLowSurrogate(low)) code = (uint(high) - 0xD800) * 0x400 + (uint(low) - 0xDC00) + 0x10000;
    return user->cb(user->ctx, QString::number(code, 16).toUpper());
}

}  // namespace

QString rx_replace(const QString& text, QRegExp rx, QString (*cb)(void*, QRegExp&), void* ctx) {
    return pathutil::rx_replace(text, rx, [cb, ctx](QRegExp& match) { return cb(ctx, match); });
}

namespace {

// Every emoji, alone or in a sequence, has a unit above ASCII: a text without one has none.
bool asciiOnly(const QString& text) {
    const ushort* u = text.utf16();
    const ushort* end = u + text.size();
    for (; u != end; ++u) {
        if (*u >= 0x80) return false;
    }
    return true;
}

}  // namespace

QString emoji_replace(const QString& text, emoji_callback cb, void* ctx) {
    // (An empty text comes back null, as from the matchers.)
    if (asciiOnly(text)) return text.isEmpty() ? QString() : text;
    UserCallback user{cb, ctx};
    // Each call builds its own matchers: a QRegExp records its last match and is not shared.
    const QRegExp single(
        QStringLiteral("([\\xe000-\\xe537\\x203C\\x2049\\x2139\\x2194\\x2195\\x21A9\\x21AA\\x231A\\x231B"
                       "\\x23EB\\x23EC\\x23F0\\x23F3\\x24C2\\x25AA\\x25AB\\x25FB\\x25FC\\x25FD\\x25FE"
                       "\\x2611\\x267B\\x2693\\x26AA\\x26AB\\x26C5\\x26D4\\x2705\\x2709\\x270F\\x2712"
                       "\\x2714\\x2714\\x2744\\x2747\\x274E\\x2795\\x2796\\x2797\\x27B0\\x2934\\x2935"
                       "\\x2B1B\\x2B1C\\x3030])"),
        Qt::CaseSensitive);
    const QRegExp pair(QStringLiteral("([\\xD83C\\xD83D].)"), Qt::CaseSensitive);
    const QString afterSingles = rx_replace(text, single, &empji_rep1, &user);
    return rx_replace(afterSingles, pair, &empji_rep2, &user);
}
