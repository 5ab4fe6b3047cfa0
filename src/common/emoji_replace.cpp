#include "emoji_replace.h"

#include <QVector>

#include <algorithm>
#include <iterator>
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

// The symbols that count as emoji on their own, besides the private-use range of older
// phones (U+E000 to U+E537); sorted.
const ushort kSingleSymbols[] = {0x203C, 0x2049, 0x2139, 0x2194, 0x2195, 0x21A9, 0x21AA, 0x231A, 0x231B,
                                 0x23EB, 0x23EC, 0x23F0, 0x23F3, 0x24C2, 0x25AA, 0x25AB, 0x25FB, 0x25FC,
                                 0x25FD, 0x25FE, 0x2611, 0x267B, 0x2693, 0x26AA, 0x26AB, 0x26C5, 0x26D4,
                                 0x2705, 0x2709, 0x270F, 0x2712, 0x2714, 0x2744, 0x2747, 0x274E, 0x2795,
                                 0x2796, 0x2797, 0x27B0, 0x2934, 0x2935, 0x2B1B, 0x2B1C, 0x3030};

bool isSingleEmoji(ushort unit) {
    if (unit >= 0xE000 && unit <= 0xE537) return true;
    if (unit < kSingleSymbols[0] || unit > 0x3030) return false;
    return std::binary_search(std::begin(kSingleSymbols), std::end(kSingleSymbols), unit);
}

bool isPairStart(ushort unit) {
    return unit == 0xD83C || unit == 0xD83D;
}

// Pass 1: every single emoji unit is replaced by the callback's answer for its code.
QString replaceSingles(const QString& text, const UserCallback& user) {
    const ushort* u = text.utf16();
    const int n = text.size();
    QString out;
    int rest = 0;
    for (int i = 0; i < n; ++i) {
        if (!isSingleEmoji(u[i])) continue;
        out += text.midRef(rest, i - rest);
        out += user.cb(user.ctx, QString::number(u[i], 16).toUpper());
        rest = i + 1;
    }
    if (rest == 0) return text;
    out += text.midRef(rest);
    return out;
}

// Pass 2: a high unit U+D83C or U+D83D and the unit after it, whatever that is, are replaced
// by the callback's answer for the pair's code point; a high unit followed by something other
// than a low surrogate is passed on as the high unit's own code. A high unit at the end stays.
QString replacePairs(const QString& text, const UserCallback& user) {
    const ushort* u = text.utf16();
    const int n = text.size();
    QString out;
    int rest = 0;
    for (int i = 0; i + 1 < n;) {
        if (!isPairStart(u[i])) {
            ++i;
            continue;
        }
        const ushort high = u[i];
        const ushort low = u[i + 1];
        uint code = high;
        if (QChar::isLowSurrogate(low)) code = QChar::surrogateToUcs4(high, low);
        out += text.midRef(rest, i - rest);
        out += user.cb(user.ctx, QString::number(code, 16).toUpper());
        i += 2;
        rest = i;
    }
    if (rest == 0) return text;
    out += text.midRef(rest);
    return out;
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
    QVector<Piece> pieces = replaceSequences(text, user);
    if (pieces.isEmpty()) return replacePairs(replaceSingles(text, user), user);
    // The rest of the text, piece by piece: all single units first, then all pairs.
    for (Piece& piece : pieces)
        if (!piece.replaced) piece.text = replaceSingles(piece.text, user);
    for (Piece& piece : pieces)
        if (!piece.replaced) piece.text = replacePairs(piece.text, user);
    QString out;
    for (const Piece& piece : pieces) out += piece.text;
    return out;
}
