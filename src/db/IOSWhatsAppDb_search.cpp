// The quick pass of the message search. A message's summary is made of labels that the
// program adds ("[IMAGE]", "[QUOTED]", ": ", ...) and of pieces that come from the store:
// the text, a link address, a title, a document's name, a quoted message's text and author.
// A label always stands between two pieces, so a keyword that overlaps no label can only lie
// inside one piece. Such a keyword is looked for in the bytes the store holds
// for the pieces, without making the summary: the characters of the keyword that, ignoring
// case, match only themselves in either ASCII case (all ASCII but k, s, which 'K' (U+212A)
// and 'ſ' (U+017F) match too, and the blanks that a quote turns into spaces) must stand in
// those bytes as they are, one byte each in UTF-8, or two bytes each in the UTF-16 strings
// of a binary property list. Only messages whose bytes hold them, and those whose summary
// other things make (a document's name, a property list of another form, a quoted author
// named after the chat), get their summary made, exactly as the plain pass makes it.
#include <QHash>
#include <QSet>
#include <QVector>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "common/pathutil.h"
#include "db/IOSWhatsAppDb.h"
#include "sqlite/Sqlite3DB.h"
#include "whatsapp/WARecords.h"
#include "whatsapp/WhatsAppData.h"

namespace {

// Whether an occurrence of the keyword could take a character of a label: the keyword
// lies in the label, holds it, or starts or ends inside it (ignoring case as the search does).
bool touchesLabel(const QString& keyword, const char* text) {
    const QString label = QString::fromLatin1(text);
    if (label.contains(keyword, Qt::CaseInsensitive) || keyword.contains(label, Qt::CaseInsensitive))
        return true;
    const int most = std::min(keyword.size() - 1, label.size());
    for (int i = 1; i <= most; ++i) {
        if (keyword.left(i).compare(label.right(i), Qt::CaseInsensitive) == 0) return true;
        if (keyword.right(i).compare(label.left(i), Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

template <size_t N>
bool touchesAny(const QString& keyword, const char* const (&labels)[N]) {
    return std::any_of(labels, labels + N, [&](const char* label) { return touchesLabel(keyword, label); });
}

// A character of the keyword that, ignoring case, only itself and its other ASCII case match.
bool isPlainChar(ushort u) {
    if (u == 0 || u >= 0x80) return false;
    switch (u) {
        case 'k':
        case 'K':
        case 's':
        case 'S':
        case ' ':
        case '\t':
        case '\r':
        case '\n':
            return false;
        default:
            return true;
    }
}

inline unsigned char lowerAscii(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c;
}

// A run of plain characters of the keyword, lower-cased, as bytes to look for ignoring ASCII
// case: one byte per character, or `wide`, two bytes big-endian (00 xx). The search skips
// ahead by the last byte of each window (Horspool).
class Needle {
public:
    Needle(const QByteArray& run, bool wide) {
        for (const char c : run) {
            if (wide) m_bytes.push_back(0);
            m_bytes.push_back(static_cast<unsigned char>(c));
        }
        const int n = int(m_bytes.size());
        std::fill(std::begin(m_shift), std::end(m_shift), n);
        for (int i = 0; i + 1 < n; ++i) {
            const unsigned char b = m_bytes[size_t(i)];
            m_shift[b] = n - 1 - i;
            // The other case of a letter shifts alike.
            if (b >= 'a' && b <= 'z') m_shift[b - 32] = n - 1 - i;
        }
    }

    bool foundIn(const unsigned char* p, int size) const {
        const int n = int(m_bytes.size());
        const unsigned char* needle = m_bytes.data();
        const unsigned char last = needle[n - 1];
        for (int i = 0; i + n <= size;) {
            const unsigned char b = p[i + n - 1];
            if (lowerAscii(b) == last) {
                int j = 0;
                while (j < n - 1 && lowerAscii(p[i + j]) == needle[j]) ++j;
                if (j == n - 1) return true;
            }
            i += m_shift[b];
        }
        return false;
    }

private:
    std::vector<unsigned char> m_bytes;
    int m_shift[256];
};

// The runs of plain characters of a keyword, in both forms.
struct Needles {
    std::vector<Needle> narrow;
    std::vector<Needle> wide;

    explicit Needles(const QString& keyword) {
        QByteArray run;
        auto flush = [&] {
            if (run.isEmpty()) return;
            narrow.emplace_back(run, false);
            wide.emplace_back(run, true);
            run.clear();
        };
        for (const QChar ch : keyword) {
            if (isPlainChar(ch.unicode()))
                run.append(char(lowerAscii(static_cast<unsigned char>(ch.unicode()))));
            else
                flush();
        }
        flush();
    }

    // Whether the bytes hold every run (in the one form).
    static bool allIn(const std::vector<Needle>& needles, const char* bytes, int size) {
        if (!bytes || size <= 0) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(bytes);
        return std::all_of(needles.begin(), needles.end(),
                           [&](const Needle& n) { return n.foundIn(p, size); });
    }
};

// The types whose summary is made of labels and of the text, link address, title and quote alone.
bool piecesAreKnown(int type) {
    switch (type) {
        case WAMsgText:
        case WAMsgImage:
        case WAMsgVideo:
        case WAMsgAudio:
        case WAMsgContact:
        case WAMsgLocation:
        case WAMsgUrl:
        case WAMsgGif:
        case WAMsgSticker:
            return true;
        default:
            return false;
    }
}

// The length of a text's ASCII bytes without the blanks at either end, when every byte is
// one that a document's name keeps as it is (not a character the name encodes, no other
// script, no NUL); -1 otherwise. Such a name is its text trimmed, unless it is a device
// name of a few letters, which the name encodes whole.
int plainNameLength(const char* bytes, int size) {
    static const char kEncoded[] = "%\\/:*?\"<>|\n\r\t";
    int first = 0, last = size;
    for (int i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == 0 || c >= 0x80 || std::memchr(kEncoded, c, sizeof(kEncoded) - 1)) return -1;
    }
    auto blank = [](unsigned char c) { return c == ' ' || c == '\v' || c == '\f'; };
    while (first < last && blank(static_cast<unsigned char>(bytes[first]))) ++first;
    while (last > first && blank(static_cast<unsigned char>(bytes[last - 1]))) --last;
    return last - first;
}
// Names of this length or less may be device names.
const int kDeviceNameMax = 6;

// What the media pass learns of each media row, by its key from the lowest on.
enum MediaRowState : quint8 {
    kRowSeen = 1,
    kRowHit = 2,        // its bytes may hold the keyword
    kAuthorPlain = 4,   // the author's bytes stand in a document's name as they are
    kAuthorBlank = 8,   // ... and are blank (the name is the text's then)
    kAuthorShort = 16,  // ... and are short enough to be a device name
};
struct MediaRows {
    qint64 lowest = 0;
    std::unique_ptr<std::atomic<quint8>[]> state;
    std::unique_ptr<std::atomic<qint64>[]> rowid;
    size_t size = 0;
    QHash<qint64, QString> shortAuthors;

    void reset(qint64 from, size_t count) {
        lowest = from;
        size = count;
        state.reset(new std::atomic<quint8>[count]);
        rowid.reset(new std::atomic<qint64>[count]);
        for (size_t i = 0; i < count; ++i) {
            state[i].store(0, std::memory_order_relaxed);
            rowid[i].store(0, std::memory_order_relaxed);
        }
    }
    // The slot of a key; size when the table has no such key.
    size_t slot(qint64 pk) const {
        const quint64 at = quint64(pk) - quint64(lowest);
        return pk >= lowest && at < size ? size_t(at) : size;
    }
};

// A message whose summary is made, exactly as the plain pass makes it.
struct ExactMessage {
    size_t key = 0;
    qint64 pk = 0;
    int type = 0;
    qint64 chatPk = 0;
    qint64 mediaPk = 0;
    bool withMediaRow = false;
    qint64 mediaRowid = 0;
    QString text;
};

// What the passes collect. They run as SQL functions that SQLite calls for each row, so that
// the rows never come back one by one as results.
struct QuickScan {
    const Needles* needles = nullptr;
    MediaRows* media = nullptr;
    bool notQuick = false;  // a store the plain pass must read
    // The media pass: the place of the author's name among the values, which values are quote
    // archives (the last ones are blobs), and short authors' names met.
    int authorArg = -1;
    std::vector<bool> metadataCol;
    std::vector<std::pair<qint64, QString>> shortAuthors;
    // The message pass.
    const QSet<qint64>* listedChats = nullptr;
    const QSet<qint64>* namedChats = nullptr;  // chats whose quoted authors' names hold the keyword
    bool documentLabelsFree = false;
    bool unordered = false;  // a key the plain pass cannot order
    std::vector<IOSWhatsAppDb::SearchKey> keys;
    std::vector<ExactMessage> exact;
};

// A date of 2^53 or more as an integer does not read back exactly as a double.
const double kExactDateLimit = 9007199254740992.0;

// Whether a document's name is its author's or its text's bytes trimmed (then, with the
// labels around the name out of the keyword's reach, the name holds the keyword only where
// those bytes hold its runs).
bool plainDocumentName(const MediaRows& media, qint64 mediaPk, quint8 state, const char* text, int textSize) {
    if (!(state & kAuthorPlain)) return false;
    const int textLength = text ? plainNameLength(text, textSize) : 0;
    if (textLength < 0) return false;
    QString name;
    if (!(state & kAuthorBlank)) {
        // The name is the author's when that is not blank.
        if (!(state & kAuthorShort)) return true;
        name = media.shortAuthors.value(mediaPk).trimmed();
    } else {
        if (textLength == 0) return false;  // named after its file
        if (textLength > kDeviceNameMax) return true;
        name = QString::fromUtf8(text, textSize).trimmed();
    }
    return pathutil::encodeFileNameWin(name) == name;
}

// tlx_search_media(rowid, Z_PK, the text columns..., the blob columns...) of each media row.
void searchMediaRow(sqlite3_context* context, int argc, sqlite3_value** argv) noexcept {
    QuickScan* scan = *static_cast<QuickScan**>(sqlite3_user_data(context));
    sqlite3_result_int(context, 1);
    if (argc < 2 || scan->notQuick) return;
    // A key of another type could equal a message's key where a join compares them.
    if (sqlite3_value_type(argv[1]) != SQLITE_INTEGER) {
        scan->notQuick = true;
        return;
    }
    const qint64 pk = sqlite3_value_int64(argv[1]);
    const size_t slot = scan->media->slot(pk);
    if (slot == scan->media->size) {
        scan->notQuick = true;
        return;
    }
    quint8 state = kRowSeen;
    const int blobs = int(scan->metadataCol.size());
    bool hit = false;
    for (int i = 2; i < argc && !hit; ++i) {
        const bool blob = i >= argc - blobs;
        const char* bytes = blob ? static_cast<const char*>(sqlite3_value_blob(argv[i]))
                                 : reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
        const int size = bytes ? sqlite3_value_bytes(argv[i]) : 0;
        if (size <= 0) continue;
        const bool plist = blob && scan->metadataCol[size_t(i - (argc - blobs))];
        if (plist && (size <= 6 || std::memcmp(bytes, "bplist", 6) != 0)) {
            // A property list in another form may spell its text otherwise.
            hit = true;
        } else {
            hit = Needles::allIn(scan->needles->narrow, bytes, size) ||
                  (plist && Needles::allIn(scan->needles->wide, bytes, size));
        }
    }
    if (hit) state |= kRowHit;
    try {
        int authorLength = 0;
        const char* author = nullptr;
        int authorSize = 0;
        if (scan->authorArg >= 0) {
            author = reinterpret_cast<const char*>(sqlite3_value_text(argv[scan->authorArg]));
            authorSize = author ? sqlite3_value_bytes(argv[scan->authorArg]) : 0;
            if (author) authorLength = plainNameLength(author, authorSize);
        }
        if (authorLength >= 0) state |= kAuthorPlain;
        if (authorLength == 0) state |= kAuthorBlank;
        if (authorLength > 0 && authorLength <= kDeviceNameMax) {
            state |= kAuthorShort;
            scan->shortAuthors.emplace_back(pk, QString::fromLatin1(author, authorSize));
        }
    } catch (...) {
        scan->notQuick = true;
        return;
    }
    // A key twice joins a message twice: the plain pass answers for that.
    if (scan->media->state[slot].fetch_or(state, std::memory_order_relaxed) & kRowSeen) {
        scan->notQuick = true;
        return;
    }
    scan->media->rowid[slot].store(sqlite3_value_int64(argv[0]), std::memory_order_relaxed);
}

// tlx_search_message(Z_PK, ZMESSAGEDATE, ZSORT, ZCHATSESSION, ZMESSAGETYPE, ZMEDIAITEM, ZTEXT)
// of each listed message, with the checks of the plain pass.
void searchMessageRow(sqlite3_context* context, int argc, sqlite3_value** argv) noexcept {
    QuickScan* scan = *static_cast<QuickScan**>(sqlite3_user_data(context));
    sqlite3_result_int(context, 1);
    if (argc != 7 || scan->unordered || scan->notQuick) return;
    try {
        if (scan->listedChats) {
            if (sqlite3_value_type(argv[3]) != SQLITE_INTEGER) {
                scan->unordered = true;
                return;
            }
            if (!scan->listedChats->contains(sqlite3_value_int64(argv[3]))) return;
        }
        const int dateType = sqlite3_value_type(argv[1]);
        if (sqlite3_value_type(argv[0]) != SQLITE_INTEGER || sqlite3_value_type(argv[2]) != SQLITE_INTEGER ||
            (dateType != SQLITE_FLOAT && dateType != SQLITE_INTEGER)) {
            scan->unordered = true;
            return;
        }
        const IOSWhatsAppDb::SearchKey key{sqlite3_value_double(argv[1]), sqlite3_value_int64(argv[2]),
                                           sqlite3_value_int64(argv[0]), false};
        if (dateType == SQLITE_INTEGER && std::fabs(key.date) >= kExactDateLimit) {
            scan->unordered = true;
            return;
        }
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[6]));
        const int textSize = text ? sqlite3_value_bytes(argv[6]) : 0;
        const bool textHit = Needles::allIn(scan->needles->narrow, text, textSize);
        const int type = sqlite3_value_int(argv[4]);
        const qint64 chatPk = sqlite3_value_int64(argv[3]);
        const qint64 mediaPk = sqlite3_value_int64(argv[5]);
        // Only an integer key names a media row; any other value joins none.
        const MediaRows& media = *scan->media;
        const size_t slot =
            sqlite3_value_type(argv[5]) == SQLITE_INTEGER && mediaPk > 0 ? media.slot(mediaPk) : media.size;
        const quint8 state = slot < media.size ? media.state[slot].load(std::memory_order_relaxed) : 0;
        bool exact = textHit || !piecesAreKnown(type);
        if (state & kRowSeen) {
            const bool known =
                piecesAreKnown(type) || (type == WAMsgDocument && scan->documentLabelsFree &&
                                         plainDocumentName(media, mediaPk, state, text, textSize));
            exact = textHit || !known || (state & kRowHit) || scan->namedChats->contains(chatPk);
        }
        if (exact) {
            ExactMessage m;
            m.key = scan->keys.size();
            m.pk = key.pk;
            m.type = type;
            m.chatPk = chatPk;
            m.mediaPk = mediaPk;
            if (state & kRowSeen) {
                m.withMediaRow = true;
                m.mediaRowid = media.rowid[slot].load(std::memory_order_relaxed);
            }
            if (text) m.text = QString::fromUtf8(text, textSize);
            scan->exact.push_back(std::move(m));
        }
        scan->keys.push_back(key);
    } catch (...) {
        scan->notQuick = true;
    }
}

// Registers a search function for the life of one pass.
class SearchFunction {
public:
    // The function reads the collector that *scan points to when it is called.
    SearchFunction(sqlite3* db, const char* name, void (*fn)(sqlite3_context*, int, sqlite3_value**),
                   QuickScan** scan)
        : m_db(db), m_name(name) {
        m_ok = sqlite3_create_function_v2(db, name, -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, scan, fn, nullptr,
                                          nullptr, nullptr) == SQLITE_OK;
    }
    ~SearchFunction() {
        sqlite3_create_function_v2(m_db, m_name, -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, nullptr,
                                   nullptr, nullptr, nullptr);
    }
    SearchFunction(const SearchFunction&) = delete;
    SearchFunction& operator=(const SearchFunction&) = delete;
    bool ok() const { return m_ok; }

private:
    sqlite3* m_db;
    const char* m_name;
    bool m_ok = false;
};

// Ranges of a search pass taken in turn by the connections that read them.
struct RangeQueue {
    const std::vector<Sqlite3Sql>* ranges = nullptr;
    std::vector<QuickScan>* scans = nullptr;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};

    // The next range to read, or ranges->size() when none is left.
    size_t take() { return failed.load() ? ranges->size() : std::min(next.fetch_add(1), ranges->size()); }
};

// Reads ranges of a search pass on a connection of its own that reads the same store, until
// none is left. Marks the queue failed where the connection or a statement fails.
void readRangesOnOwnConnection(const QByteArray& path, const char* name,
                               void (*fn)(sqlite3_context*, int, sqlite3_value**), RangeQueue* queue) {
    sqlite3* db = nullptr;
    bool ok =
        sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI,
                        nullptr) == SQLITE_OK;
    if (ok) {
        QuickScan* current = nullptr;
        SearchFunction function(db, name, fn, &current);
        ok = function.ok();
        for (size_t i = queue->take(); ok && i < queue->ranges->size(); i = queue->take()) {
            const Sqlite3Sql& sql = (*queue->ranges)[i];
            current = &(*queue->scans)[i];
            sqlite3_stmt* stmt = nullptr;
            const QByteArray text = sql.sql().toUtf8();
            ok = sqlite3_prepare_v2(db, text.constData(), text.size(), &stmt, nullptr) == SQLITE_OK &&
                 sql.bindTo(stmt) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW;
            sqlite3_finalize(stmt);
        }
    }
    sqlite3_close(db);
    if (!ok) queue->failed = true;
}

// How many connections a pass of the search may read the store with at once: more than one
// only where they all read the same data, the one this connection reads in its transaction:
// a store in a file, kept in a rollback journal (a writer waits for this connection's read
// lock, where a write-ahead log would let others see later writes), with nothing written in
// this transaction.
int searchReaders(Sqlite3DB& db, QByteArray* path) {
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores < 2) return 1;
    // Read as this connection reads: a store opened only to read is taken as it stands
    // (immutable), without the locks that a store nobody writes to needs not.
    *path = db.sameFileReadUri();
    if (path->isEmpty() || sqlite3_txn_state(db.handle(), "main") != SQLITE_TXN_READ) return 1;
    Sqlite3Cursor mode = db.queryThrow(Sqlite3Sql("pragma journal_mode"));
    if (!mode.moveNext() || mode.getText(0).compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0) return 1;
    return int(std::min(3u, cores));
}

// Runs a search function over a table: over ranges of its row ids on several connections
// where searchReaders() allows it, else in one pass on this connection. `scans` gets one
// collector per range, in row id order, each a copy of `proto`.
bool runSearchScan(Sqlite3DB& db, const char* name, void (*fn)(sqlite3_context*, int, sqlite3_value**),
                   const Sqlite3Sql& sql, const QString& rowid, const QString& table, bool split,
                   const QuickScan& prototype, std::vector<QuickScan>& scans) {
    QByteArray path;
    const int readers = split ? searchReaders(db, &path) : 1;
    if (readers > 1) {
        qint64 lowest = 0, highest = -1;
        {
            Sqlite3Cursor range = db.queryThrow(
                Sqlite3Sql(QStringLiteral("select (select min(rowid) from %1), (select max(rowid) from %1)")
                               .arg(table)));
            if (range.moveNext() && range.columnType(0) == SQLITE_INTEGER) {
                lowest = range.getInt64(0);
                highest = range.getInt64(1);
            }
        }
        // More ranges than readers, so that a reader the machine holds back holds up little.
        const int count = readers * 4;
        const quint64 span = quint64(highest) - quint64(lowest);
        if (highest >= lowest && span >= quint64(count) * 32 && span < (quint64(1) << 62)) {
            const qint64 step = qint64(span / quint64(count)) + 1;
            std::vector<Sqlite3Sql> ranges;
            for (int i = 0; i < count; ++i) {
                Sqlite3Sql part = sql;
                part.appendSql(QStringLiteral(" and %1>=? and %1<=?").arg(rowid));
                part.addInt64Param(lowest + i * step);
                part.addInt64Param(i + 1 == count ? highest : lowest + (i + 1) * step - 1);
                ranges.push_back(part);
            }
            scans.assign(ranges.size(), prototype);
            RangeQueue queue;
            queue.ranges = &ranges;
            queue.scans = &scans;
            std::vector<std::thread> helpers;
            try {
                for (int i = 1; i < readers; ++i)
                    helpers.emplace_back(readRangesOnOwnConnection, path, name, fn, &queue);
                QuickScan* current = nullptr;
                SearchFunction function(db.handle(), name, fn, &current);
                if (!function.ok()) queue.failed = true;
                for (size_t i = queue.take(); i < ranges.size(); i = queue.take()) {
                    current = &scans[i];
                    Sqlite3Cursor cursor = db.queryThrow(ranges[i]);
                    if (!cursor.moveNext()) queue.failed = true;
                }
            } catch (...) {
                queue.failed = true;
                for (std::thread& t : helpers) t.join();
                throw;
            }
            for (std::thread& t : helpers) t.join();
            // A range that could not be read leaves the search to the plain pass.
            return !queue.failed;
        }
    }
    scans.assign(1, prototype);
    QuickScan* current = &scans[0];
    SearchFunction function(db.handle(), name, fn, &current);
    if (!function.ok()) return false;
    Sqlite3Cursor cursor = db.queryThrow(sql);
    return cursor.moveNext();
}

}  // namespace

// Answers NotQuick where the keyword or the store asks for the plain pass, and Unordered
// where the plain pass would find keys it cannot order (it answers false then too).
IOSWhatsAppDb::QuickSearch IOSWhatsAppDb::quickSummaryKeysThrow(
    WhatsAppData& data, const QString& keyword, const Sqlite3Sql& messageSql, const QSet<qint64>* listedChats,
    const Sqlite3Sql* chatMediaSql, const ReadContext& ctx, bool metadataQuotes, bool columnQuotes,
    std::vector<SearchKey>* keys) {
    const Needles needles(keyword);
    if (needles.narrow.empty() || touchesAny(keyword, kSummaryLabels)) return QuickSearch::NotQuick;
    const QString messageTable = QStringLiteral("ZWAMESSAGE");
    for (const char* col : {"ZMESSAGETYPE", "ZTEXT", "ZCHATSESSION", "ZMEDIAITEM"}) {
        if (!schema.containsCol(messageTable, QLatin1String(col))) return QuickSearch::NotQuick;
    }

    // Chats in which a quoted author is shown by a name that holds the keyword.
    QSet<qint64> namedChats;
    for (const _ChatSession* chat : data.chatSessions()) {
        bool named = false;
        if (!chat->group) {
            named = chat->ZPARTNERNAME.contains(keyword, Qt::CaseInsensitive);
        } else {
            for (const _GroupMember* member : chat->members)
                named = named || member->ZCONTACTNAME.contains(keyword, Qt::CaseInsensitive);
        }
        if (named) namedChats.insert(chat->Z_PK);
    }
    // The chats are told by their keys: each chat must be held under its own key only.
    const QList<_ChatSession*> chats = data.chatSessions();
    if (QSet<_ChatSession*>(chats.begin(), chats.end()).size() != chats.size()) return QuickSearch::NotQuick;
    for (const _ChatSession* chat : chats) {
        if (data.chat(chat->Z_PK) != chat) return QuickSearch::NotQuick;
    }

    // The media rows: of one chat, those its messages name; of all chats, the whole table in
    // one pass.
    const QString mediaTable = QStringLiteral("ZWAMEDIAITEM");
    MediaRows media;
    std::vector<qint64> chatMedia;
    qint64 lowest = 0, highest = -1;
    if (chatMediaSql) {
        Sqlite3Cursor cursor = db.queryThrow(*chatMediaSql);
        while (cursor.moveNext()) {
            // Only an integer key names a media row.
            if (cursor.columnType(0) == SQLITE_INTEGER && cursor.getInt64(0) > 0)
                chatMedia.push_back(cursor.getInt64(0));
        }
        std::sort(chatMedia.begin(), chatMedia.end());
        chatMedia.erase(std::unique(chatMedia.begin(), chatMedia.end()), chatMedia.end());
        if (!chatMedia.empty()) {
            lowest = chatMedia.front();
            highest = chatMedia.back();
        }
    } else {
        Sqlite3Cursor range = db.queryThrow(
            Sqlite3Sql("select (select min(Z_PK) from ZWAMEDIAITEM), (select max(Z_PK) from ZWAMEDIAITEM)"));
        if (!range.moveNext()) return QuickSearch::NotQuick;
        if (range.columnType(0) == SQLITE_INTEGER && range.columnType(1) == SQLITE_INTEGER) {
            lowest = range.getInt64(0);
            highest = range.getInt64(1);
        } else if (range.columnType(0) != SQLITE_NULL || range.columnType(1) != SQLITE_NULL) {
            return QuickSearch::NotQuick;
        }
    }
    if (highest >= lowest) {
        // Keys spread too far for a table of their own are left to the plain pass.
        const quint64 span = quint64(highest) - quint64(lowest);
        if (span >= (quint64(1) << 26)) return QuickSearch::NotQuick;
        media.reset(lowest, size_t(span) + 1);
    }
    QStringList textCols, blobCols;
    for (const char* col : {"ZMEDIAURL", "ZTITLE", "ZAUTHORNAME"}) {
        if (schema.containsCol(mediaTable, QLatin1String(col))) textCols << QLatin1String(col);
    }
    QuickScan proto;
    proto.needles = &needles;
    proto.media = &media;
    proto.authorArg = textCols.indexOf(QStringLiteral("ZAUTHORNAME"));
    if (proto.authorArg >= 0) proto.authorArg += 2;
    if (metadataQuotes) {
        blobCols << QStringLiteral("ZMETADATA");
        proto.metadataCol.push_back(true);
    } else if (columnQuotes) {
        if (schema.containsCol(mediaTable, QStringLiteral("QV_QUOTED_SENDER")))
            textCols << QStringLiteral("QV_QUOTED_SENDER");
        if (schema.containsCol(mediaTable, QStringLiteral("QV_QUOTED_DATA"))) {
            blobCols << QStringLiteral("QV_QUOTED_DATA");
            proto.metadataCol.push_back(false);
        }
    }
    std::vector<QuickScan> parts;
    if (media.size > 0) {
        const QStringList args =
            QStringList{QStringLiteral("rowid"), QStringLiteral("Z_PK")} + textCols + blobCols;
        const QString select = QStringLiteral("select count(tlx_search_media(%1)) from ZWAMEDIAITEM where ")
                                   .arg(args.join(QStringLiteral(", ")));
        // One chat's rows by their keys, a batch at a time.
        const size_t kBatch = 500;
        const size_t batches = chatMediaSql ? (chatMedia.size() + kBatch - 1) / kBatch : 1;
        for (size_t b = 0; b < batches; ++b) {
            QString where = QStringLiteral("1");
            if (chatMediaSql) {
                where = QStringLiteral("Z_PK in (");
                for (size_t i = b * kBatch; i < std::min(chatMedia.size(), (b + 1) * kBatch); ++i) {
                    if (i > b * kBatch) where += QLatin1Char(',');
                    where += QString::number(chatMedia[i]);
                }
                where += QLatin1Char(')');
            }
            if (!runSearchScan(db, "tlx_search_media", searchMediaRow, Sqlite3Sql(select + where),
                               QStringLiteral("rowid"), mediaTable, !chatMediaSql, proto, parts))
                return QuickSearch::NotQuick;
            for (QuickScan& part : parts) {
                if (part.notQuick) return QuickSearch::NotQuick;
                for (auto& author : part.shortAuthors) media.shortAuthors.insert(author.first, author.second);
            }
        }
    }

    // The listed messages, each decided where its bytes rule the keyword out.
    proto.listedChats = listedChats;
    proto.namedChats = &namedChats;
    proto.documentLabelsFree = !touchesAny(keyword, kDocumentLabels);
    if (!runSearchScan(db, "tlx_search_message", searchMessageRow, messageSql, QStringLiteral("m.rowid"),
                       messageTable, listedChats != nullptr, proto, parts))
        return QuickSearch::NotQuick;
    for (const QuickScan& part : parts) {
        if (part.unordered) return QuickSearch::Unordered;
        if (part.notQuick) return QuickSearch::NotQuick;
    }
    std::vector<std::pair<qint64, const ExactMessage*>> withMedia;  // by media row id
    std::vector<const ExactMessage*> withoutMedia;
    for (QuickScan& part : parts) {
        const size_t base = keys->size();
        keys->insert(keys->end(), part.keys.begin(), part.keys.end());
        part.keys = std::vector<SearchKey>();
        for (ExactMessage& m : part.exact) {
            m.key += base;
            if (m.withMediaRow)
                withMedia.emplace_back(m.mediaRowid, &m);
            else
                withoutMedia.push_back(&m);
        }
    }

    // The summaries of the messages that may hold the keyword, made from their rows.
    auto candidate = [&](const ExactMessage& m, Sqlite3Cursor* mediaRow) {
        _Message msg;
        msg.Z_PK = m.pk;
        msg.ZMESSAGETYPE = m.type;
        msg.ZCHATSESSION = m.chatPk;
        msg.ZMEDIAITEM = m.mediaPk;
        msg.ZTEXT = m.text;
        msg.chat = data.chat(msg.ZCHATSESSION);
        if (mediaRow) applyMediaRow(*mediaRow, msg, ctx, false);
        if (msg.ZMESSAGETYPE == WAMsgUrl) msg.ZMESSAGETYPE = WAMsgText;
        // A document without a name of its own is named after its file, which only a full
        // read resolves. Group events, the only summaries with a member's name, are not listed.
        return (msg.ZMESSAGETYPE == WAMsgDocument && msg.media && msg.media->documentName().isEmpty()) ||
               msg.summary().contains(keyword, Qt::CaseInsensitive);
    };
    for (const ExactMessage* m : withoutMedia) (*keys)[m->key].candidate = candidate(*m, nullptr);
    std::sort(withMedia.begin(), withMedia.end());
    // The columns the plain pass reads of a media row.
    QStringList rowCols = textCols + blobCols;
    if (columnQuotes && schema.containsCol(mediaTable, QStringLiteral("QV_QUOTED_STANZAID")))
        rowCols << QStringLiteral("QV_QUOTED_STANZAID");
    const size_t kBatch = 500;
    for (size_t from = 0; from < withMedia.size(); from += kBatch) {
        const size_t to = std::min(withMedia.size(), from + kBatch);
        QString ids;
        for (size_t i = from; i < to; ++i) {
            if (i > from) ids += QLatin1Char(',');
            ids += QString::number(withMedia[i].first);
        }
        Sqlite3Cursor row = db.queryThrow(
            Sqlite3Sql(QStringLiteral("select rowid as tlx_rowid, %1 from ZWAMEDIAITEM where rowid in (%2)")
                           .arg(rowCols.join(QStringLiteral(", ")), ids)));
        const auto first = withMedia.begin() + qint64(from), end = withMedia.begin() + qint64(to);
        while (row.moveNext()) {
            const qint64 rowid = row.getInt64(0);
            auto it = std::lower_bound(
                first, end, rowid,
                [](const std::pair<qint64, const ExactMessage*>& a, qint64 b) { return a.first < b; });
            for (; it != end && it->first == rowid; ++it)
                (*keys)[it->second->key].candidate = candidate(*it->second, &row);
        }
    }
    return QuickSearch::Done;
}

bool IOSWhatsAppDb::searchPositions(std::vector<SearchKey>& keys, bool asc, QVector<qint64>* positions) {
    auto less = [](const SearchKey& a, const SearchKey& b) {
        if (a.date != b.date) return a.date < b.date;
        if (a.sort != b.sort) return a.sort < b.sort;
        return a.pk < b.pk;
    };
    const qint64 n = qint64(keys.size());
    positions->clear();

    // A few candidates among messages of distinct keys: each one's place is the number of
    // keys before it, without sorting them all.
    const size_t kFewCandidates = 32;
    std::vector<size_t> candidates;
    for (size_t i = 0; i < keys.size() && candidates.size() <= kFewCandidates; ++i)
        if (keys[i].candidate) candidates.push_back(i);
    if (candidates.size() <= kFewCandidates && n > 0) {
        qint64 lowest = keys[0].pk, highest = keys[0].pk;
        for (const SearchKey& k : keys) {
            lowest = std::min(lowest, k.pk);
            highest = std::max(highest, k.pk);
        }
        // Two same messages have the same key: distinct keys rule that out.
        const quint64 span = quint64(highest) - quint64(lowest);
        bool distinct = span < (quint64(1) << 28);
        if (distinct) {
            std::vector<bool> met(size_t(span) + 1, false);
            for (const SearchKey& k : keys) {
                const size_t at = size_t(quint64(k.pk) - quint64(lowest));
                if (met[at]) {
                    distinct = false;
                    break;
                }
                met[at] = true;
            }
        }
        if (distinct) {
            for (const size_t c : candidates) {
                const SearchKey& key = keys[c];
                qint64 before = 0;
                for (const SearchKey& k : keys) before += less(k, key) ? 1 : 0;
                // Newest first is the same order backwards: every key differs.
                positions->append(asc ? before : n - 1 - before);
            }
            std::sort(positions->begin(), positions->end());
            return true;
        }
    }

    std::sort(keys.begin(), keys.end(), less);
    for (qint64 i = 1; i < n; ++i) {
        const SearchKey& a = keys[size_t(i - 1)];
        const SearchKey& b = keys[size_t(i)];
        if (a.pk == b.pk && a.sort == b.sort && a.date == b.date) return false;
    }
    for (qint64 i = 0; i < n; ++i) {
        // Newest first is the same order backwards: every key differs.
        const qint64 at = asc ? i : n - 1 - i;
        if (keys[size_t(at)].candidate) positions->append(i);
    }
    return true;
}
