#include "utf8mac.h"

#include <QHash>
#include <QList>

namespace {

struct RawEntry {
    quint16 key;
    qint32 count;
    quint16 units[4];
};

const RawEntry kEntries[] = {
#include "utf8mac_table.inc"
};

typedef QHash<ushort, S4> DecompositionTable;

// Built once, by whichever thread asks first; the others wait for it (function-local statics
// are initialised exactly once). Only read afterwards.
const DecompositionTable& decompositionTable() {
    static const DecompositionTable table = [] {
        DecompositionTable t;
        t.reserve(int(sizeof(kEntries) / sizeof(kEntries[0])));
        for (const RawEntry& e : kEntries) {
            S4 s;
            s.count = e.count;
            s.precomposed = 0;
            for (int i = 0; i < 4; ++i) s.units[i] = e.units[i];
            t.insert(e.key, s);
        }
        for (auto it = t.begin(); it != t.end(); ++it) it->precomposed = it.key();
        return t;
    }();
    return table;
}

// Entries filed under the first unit of their decomposed form, one list per count.
struct comp1 {
    QList<S4> byCount[4];
};

const QHash<ushort, comp1>& compositionIndex() {
    static const QHash<ushort, comp1> index = [] {
        QHash<ushort, comp1> idx;
        const DecompositionTable& table = decompositionTable();
        for (const S4& s : table) idx[s.units[0]].byCount[s.count - 1].append(s);
        return idx;
    }();
    return index;
}

// The text up to its first U+0000 unit.
int usableLength(const QString& name) {
    const int nul = name.indexOf(QChar(0));
    return nul < 0 ? name.size() : nul;
}

}  // namespace

void utf8mac_tpl() {
    decompositionTable();
}

namespace {

// True when no ASCII character has a decomposed form: an ASCII text is then its own
// decomposed form.
bool asciiStaysAsItIs() {
    static const bool stays = [] {
        for (const RawEntry& e : kEntries) {
            if (e.key < 0x80) return false;
        }
        return true;
    }();
    return stays;
}

// True for a text of ASCII characters other than U+0000.
bool isPlainAscii(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() == 0 || c.unicode() >= 0x80) return false;
    }
    return true;
}

}  // namespace

QString utf8mac_to(const QString& name) {
    // Most file names are plain ASCII: they are returned as they are, without a copy.
    if (!name.isEmpty() && asciiStaysAsItIs() && isPlainAscii(name)) return name;
    const DecompositionTable& table = decompositionTable();
    const int n = usableLength(name);
    QString out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        const ushort u = name.at(i).unicode();
        const auto it = table.constFind(u);
        if (it == table.constEnd()) {
            out += QChar(u);
            continue;
        }
        for (int k = 0; k < it->count; ++k) out += QChar(it->units[k]);
    }
    return out;
}

QString utf8mac_from(const QString& name) {
    const QHash<ushort, comp1>& index = compositionIndex();
    const int n = usableLength(name);
    QString out;
    out.reserve(n);
    int i = 0;
    while (i < n) {
        const ushort u = name.at(i).unicode();
        const auto it = index.constFind(u);
        int taken = 0;
        if (it != index.constEnd()) {
            // Longest decomposition first. Single units are left as they are: recomposing them
            // would turn every semicolon into a Greek question mark.
            for (int k = 4; k >= 2 && !taken; --k) {
                if (n - i < k) continue;
                for (const S4& s : it->byCount[k - 1]) {
                    bool match = true;
                    for (int j = 1; j < k && match; ++j) match = name.at(i + j).unicode() == s.units[j];
                    if (match) {
                        out += QChar(s.precomposed);
                        taken = k;
                        break;
                    }
                }
            }
        }
        if (!taken) {
            out += QChar(u);
            taken = 1;
        }
        i += taken;
    }
    return out;
}
