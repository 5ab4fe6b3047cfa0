/*
 * Implements the two message sources and the base class's defaults. By default a source declines
 * the optional features: there is no candidate search, no spans, and the file-path switch is
 * ignored. The list source serves copies from its QList and splits the list per chat. The data
 * source forwards every read to its WhatsAppData copy, either for one chat or, with a null chat,
 * for all chats. Sources made by chatMsgs() are new objects owned by the returned shared pointers.
 */
#include "WAMsgsSource.h"

#include <exception>

#include "whatsapp/AbsWhatsAppDb.h"

AbsWAMsgsSource::~AbsWAMsgsSource() = default;

bool AbsWAMsgsSource::summaryCandidates(const QString& keyword, QVector<qint64>* positions) {
    Q_UNUSED(keyword);
    Q_UNUSED(positions);
    // False tells the caller to read and test every message itself.
    return false;
}

std::unique_ptr<MessageSpans> AbsWAMsgsSource::spansThrow(int perSpan) {
    Q_UNUSED(perSpan);
    // Null means the caller reads messages one after another.
    return nullptr;
}

void AbsWAMsgsSource::setFilePaths(bool on) {
    Q_UNUSED(on);
}

// ---------------------------------------------------------------------------

WAMsgsListSource::WAMsgsListSource() = default;
WAMsgsListSource::~WAMsgsListSource() = default;

qint64 WAMsgsListSource::size() {
    return msgs.size();
}

_Message WAMsgsListSource::msg(qint64 i) {
    // An index out of range gives a default message (null chat, empty text). The cast to int only
    // happens after the bounds check.
    if (i < 0 || i >= msgs.size()) return _Message();
    return msgs.at(int(i));
}

QHash<_ChatSession*, PAbsWAMsgsSource> WAMsgsListSource::chatMsgs() {
    QHash<_ChatSession*, PAbsWAMsgsSource> result;
    QHash<_ChatSession*, WAMsgsListSource*> lists;
    // Messages with no chat are left out. Each chat's list keeps the original relative order.
    for (const _Message& m : msgs) {
        if (!m.chat) continue;
        // The pointer is a reference into lists, so only the first message of a chat creates that
        // chat's list. Ownership passes at once to the shared pointer in result, while lists is
        // only used for lookup.
        WAMsgsListSource*& list = lists[m.chat];
        if (!list) {
            list = new WAMsgsListSource;
            result.insert(m.chat, PAbsWAMsgsSource(list));
        }
        list->msgs.append(m);
    }
    return result;
}

// ---------------------------------------------------------------------------

WAMsgsDataSource::WAMsgsDataSource(const WhatsAppData& loaded, _ChatSession* ofChat, bool asc)
    : data(loaded), chat(ofChat), ascending(asc) {}

WAMsgsDataSource::~WAMsgsDataSource() = default;

qint64 WAMsgsDataSource::size() {
    return data.msgsCount(chat);
}

_Message WAMsgsDataSource::msg(qint64 i) {
    return data.msgAt(chat, i, ascending);
}

qint64 WAMsgsDataSource::sizeThrow() {
    return data.msgsCountThrow(chat);
}

_Message WAMsgsDataSource::msgThrow(qint64 i) {
    return data.msgAtThrow(chat, i, ascending);
}

bool WAMsgsDataSource::summaryCandidates(const QString& keyword, QVector<qint64>* positions) {
    const QSharedPointer<AbsWhatsAppDb> db = data.db();
    // With no store there is no query, and positions is left as it was.
    if (!db) return false;
    try {
        qint64 total = 0;
        positions->clear();
        if (!db->summaryCandidatesThrow(data, chat, ascending, keyword, positions, &total)) return false;
        // The positions count in the sequence that msg() reads only while the two agree; the
        // pass's count, read in one transaction with the positions, serves as the count when
        // none is cached.
        return data.agreeMsgsCount(chat, total);
    } catch (const std::exception&) {
        // A store error is not passed on; false makes the caller fall back to reading every
        // message.
        return false;
    }
}

std::unique_ptr<MessageSpans> WAMsgsDataSource::spansThrow(int perSpan) {
    // One chat is read through the chat's own index, which spans by date could not use.
    const QSharedPointer<AbsWhatsAppDb> db = data.db();
    // Null also when no store is open.
    if (chat || !db) return nullptr;
    return db->messageSpansThrow(data, ascending, perSpan);
}

void WAMsgsDataSource::setFilePaths(bool on) {
    // The switch acts on this source's own data copy, which is what WithoutFilePaths relies on.
    data.setFilePaths(on);
}

QHash<_ChatSession*, PAbsWAMsgsSource> WAMsgsDataSource::chatMsgs() {
    QHash<_ChatSession*, PAbsWAMsgsSource> result;
    if (chat) {
        // For one chat the result is a single new source over that same chat.
        result.insert(chat, PAbsWAMsgsSource(new WAMsgsDataSource(data, chat, ascending)));
        return result;
    }
    const QList<_ChatSession*> chats = data.chatSessions();
    // With no chat, one source is made per chat listed by the data, all in this source's order.
    for (_ChatSession* c : chats)
        result.insert(c, PAbsWAMsgsSource(new WAMsgsDataSource(data, c, ascending)));
    return result;
}
