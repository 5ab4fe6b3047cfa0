/*
 * Holds one loaded message store's records and reads its messages through the store a page at a
 * time. Copies of the handle share one body. The body owns the chat, group and member records in
 * hashes keyed by primary key, and deletes them, along with any records they replaced, when the
 * last copy goes. msgAtThrow keeps the last fetched page and msgsCountThrow keeps the last count.
 * The non-throwing wrappers turn a store exception into 0 or a default message.
 */
#include "whatsapp/WhatsAppData.h"

#include <algorithm>
#include <exception>

__WhatsAppData::__WhatsAppData() = default;

// Replaced records are deleted only here, so pointers to them stay valid while any handle lives.
__WhatsAppData::~__WhatsAppData() {
    qDeleteAll(chats);
    qDeleteAll(replacedChats);
    qDeleteAll(groups);
    qDeleteAll(replacedGroups);
    qDeleteAll(members);
    qDeleteAll(replacedMembers);
}

// A count of -1 means none is cached, since lookups require count >= 0.
void __WhatsAppData::clearCache() {
    pageChat = nullptr;
    pageNo = 0;
    pageAscending = true;
    countChat = nullptr;
    count = -1;
}

WhatsAppData::WhatsAppData(QSharedPointer<AbsWhatsAppDb> db, int pageSize) : d(new __WhatsAppData) {
    d->db = db;
    d->pageSize = pageSize;
}

QSharedPointer<AbsWhatsAppDb> WhatsAppData::db() const {
    return d ? d->db : QSharedPointer<AbsWhatsAppDb>();
}

int WhatsAppData::pageSize() const {
    return d ? d->pageSize : 0;
}

namespace {
template <typename T>
void insertOwned(QHash<qint64, T*>& hash, QList<T*>& replaced, qint64 pk, T* record) {
    // A reinserted pointer is not listed as replaced, because the destructor would then delete it
    // twice.
    T* old = hash.value(pk, nullptr);
    if (old && old != record) replaced.append(old);
    hash.insert(pk, record);
}
// The records by key: a hash walks in another order at every start.
template <class T>
QList<T*> byKey(const QHash<qint64, T*>& hash) {
    // The keys sort ascending: keys 7, 2 and 5 give the records of 2, 5 and 7.
    QList<qint64> keys = hash.keys();
    std::sort(keys.begin(), keys.end());
    QList<T*> out;
    out.reserve(keys.size());
    for (qint64 key : keys) out.append(hash.value(key));
    return out;
}
}  // namespace

QList<_ChatSession*> WhatsAppData::chatSessions() const {
    return d ? byKey(d->chats) : QList<_ChatSession*>();
}

_ChatSession* WhatsAppData::chat(qint64 pk) const {
    return d ? d->chats.value(pk, nullptr) : nullptr;
}

void WhatsAppData::insertChat(qint64 pk, _ChatSession* chat) {
    if (d) insertOwned(d->chats, d->replacedChats, pk, chat);
}

QList<_GroupInfo*> WhatsAppData::groups() const {
    return d ? byKey(d->groups) : QList<_GroupInfo*>();
}

_GroupInfo* WhatsAppData::group(qint64 pk) const {
    return d ? d->groups.value(pk, nullptr) : nullptr;
}

void WhatsAppData::insertGroup(qint64 pk, _GroupInfo* group) {
    if (d) insertOwned(d->groups, d->replacedGroups, pk, group);
}

QList<_GroupMember*> WhatsAppData::members() const {
    return d ? byKey(d->members) : QList<_GroupMember*>();
}

_GroupMember* WhatsAppData::member(qint64 pk) const {
    return d ? d->members.value(pk, nullptr) : nullptr;
}

void WhatsAppData::insertMember(qint64 pk, _GroupMember* member) {
    if (d) insertOwned(d->members, d->replacedMembers, pk, member);
}

qint64 WhatsAppData::msgsCount(_ChatSession* chat) {
    try {
        return msgsCountThrow(chat);
    } catch (const std::exception&) {
        // Views never show a store error: they get nothing, and the next call asks again.
        return 0;
    }
}

_Message WhatsAppData::msgAt(_ChatSession* chat, qint64 index, bool ascending) {
    try {
        return msgAtThrow(chat, index, ascending);
    } catch (const std::exception&) {
        return _Message();
    }
}

qint64 WhatsAppData::msgsCountThrow(_ChatSession* chat) {
    if (!d || !d->db) return 0;
    if (d->countChat == chat && d->count >= 0) return d->count;
    const qint64 n = d->db->messagesCountThrow(chat);
    d->countChat = chat;
    d->count = n;
    return n;
}

_Message WhatsAppData::msgAtThrow(_ChatSession* chat, qint64 index, bool ascending) {
    if (!d || !d->db || d->pageSize <= 0) return _Message();
    // Pages count from 1: with pageSize 50, index 120 is on page 3 at position 20.
    const int page = int(index / d->pageSize + 1);
    // A page read without file paths is fetched again when this handle wants them.
    if (chat != d->pageChat || page != d->pageNo || ascending != d->pageAscending ||
        (m_filePaths && !d->pagePaths)) {
        // The cache fields change only after the fetch returns, so a throwing store leaves the
        // previous page cached.
        d->pageMsgs = d->db->messagesThrow(*this, chat, page, d->pageSize, ascending);
        d->pageChat = chat;
        d->pageNo = page;
        d->pageAscending = ascending;
        d->pagePaths = m_filePaths;
    }
    const qint64 i = index % d->pageSize;
    if (i < 0 || i >= d->pageMsgs.size()) return _Message();
    return d->pageMsgs.at(int(i));
}

// With 10 cached for the chat, n = 12 returns false and the cached 10 stays.
bool WhatsAppData::agreeMsgsCount(_ChatSession* chat, qint64 n) {
    if (!d || !d->db) return false;
    if (d->countChat == chat && d->count >= 0) return d->count == n;
    d->countChat = chat;
    d->count = n;
    return true;
}

void WhatsAppData::clearCache() {
    if (d) d->clearCache();
}
