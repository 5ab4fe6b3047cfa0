#include "emoji_replace.h"

#include <QVector>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/pathutil.h"

namespace {

// The font's sequences: each one's code points followed by 0, the list ended by a second 0.
const char32_t kSequenceList[] = {
#include "common/emoji_sequences.inc"
};

// The sequences by their first code point, the longest first.
class SequenceTable {
public:
    SequenceTable() {
        for (const char32_t* p = kSequenceList; *p; ++p) {
            std::u32string seq;
            while (*p) seq += *p++;
            m_byFirst[seq.front()].push_back(seq);
        }
        for (auto& entry : m_byFirst)
            std::stable_sort(
                entry.second.begin(), entry.second.end(),
                [](const std::u32string& a, const std::u32string& b) { return a.size() > b.size(); });
    }
    const std::vector<std::u32string>* startingWith(char32_t cp) const {
        const auto it = m_byFirst.find(cp);
        return it == m_byFirst.end() ? nullptr : &it->second;
    }
    bool empty() const { return m_byFirst.empty(); }

private:
    std::unordered_map<char32_t, std::vector<std::u32string>> m_byFirst;
};

const SequenceTable& sequenceTable() {
    static const SequenceTable table;
    return table;
}

// The code point at i and the number of units it takes; a lone surrogate is its own unit.
char32_t codeAt(const QString& text, int i, int* units) {
    const QChar c = text.at(i);
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
        *units = 2;
        return QChar::surrogateToUcs4(c, text.at(i + 1));
    }
    *units = 1;
    return c.unicode();
}

// The number of units seq covers at pos, or 0 when it does not match there. Variation
// selectors U+FE0F between its code points belong to the match; one after its last does not.
int matchAt(const QString& text, int pos, const std::u32string& seq) {
    int i = pos;
    for (size_t k = 0; k < seq.size(); ++k) {
        if (k > 0)
            while (i < text.size() && text.at(i).unicode() == 0xFE0F) ++i;
        if (i >= text.size()) return 0;
        int units = 0;
        if (codeAt(text, i, &units) != seq[k]) return 0;
        i += units;
    }
    return i - pos;
}

QString sequenceCode(const std::u32string& seq) {
    QString code;
    for (const char32_t cp : seq) {
        if (!code.isEmpty()) code += QLatin1Char('-');
        code += QString::number(uint(cp), 16).toUpper();
    }
    return code;
}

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

// A part of the text: either text still to be scanned for single emoji, or the callback's
// answer for a sequence, which is not scanned again.
struct Piece {
    QString text;
    bool replaced;
};

// Replaces the sequences, longest first at each position, and cuts the text into pieces.
QVector<Piece> replaceSequences(const QString& text, const UserCallback& user) {
    QVector<Piece> pieces;
    const SequenceTable& table = sequenceTable();
    if (table.empty()) return pieces;
    int rest = 0;
    for (int i = 0; i < text.size();) {
        int units = 0;
        const char32_t cp = codeAt(text, i, &units);
        int matched = 0;
        if (const std::vector<std::u32string>* candidates = table.startingWith(cp)) {
            for (const std::u32string& seq : *candidates) {
                if ((matched = matchAt(text, i, seq)) > 0) {
                    if (i > rest) pieces.append({text.mid(rest, i - rest), false});
                    pieces.append({user.cb(user.ctx, sequenceCode(seq)), true});
                    break;
                }
            }
        }
        i += matched > 0 ? matched : units;
        if (matched > 0) rest = i;
    }
    if (!pieces.isEmpty() && rest < text.size()) pieces.append({text.mid(rest), false});
    return pieces;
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
    QVector<Piece> pieces = replaceSequences(text, user);
    if (pieces.isEmpty()) {
        const QString afterSingles = rx_replace(text, single, &empji_rep1, &user);
        return rx_replace(afterSingles, pair, &empji_rep2, &user);
    }
    // The rest of the text, piece by piece: all single units first, then all pairs.
    for (Piece& piece : pieces)
        if (!piece.replaced) piece.text = rx_replace(piece.text, single, &empji_rep1, &user);
    for (Piece& piece : pieces)
        if (!piece.replaced) piece.text = rx_replace(piece.text, pair, &empji_rep2, &user);
    QString out;
    for (const Piece& piece : pieces) out += piece.text;
    return out;
}
