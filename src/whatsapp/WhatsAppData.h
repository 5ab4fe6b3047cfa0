#pragma once
// One loaded WhatsApp message store: its chats, groups and members, and its
// messages fetched a page at a time through the store, with the last page and
// the last count cached.
#include <QHash>
#include <QList>
#include <QSharedPointer>

#include "whatsapp/AbsWhatsAppDb.h"
#include "whatsapp/WARecords.h"

// The shared body of WhatsAppData. Owns every chat, group and member record.
struct __WhatsAppData {
    QHash<qint64, _ChatSession*> chats;
    QHash<qint64, _GroupInfo*> groups;
    QHash<qint64, _GroupMember*> members;
    int pageSize = 0;
    QSharedPointer<AbsWhatsAppDb> db;
    _ChatSession* pageChat = nullptr;
    int pageNo = 0;
    QList<_Message> pageMsgs;
    bool pageAscending = true;
    bool pagePaths = true;  // the cached page's messages carry their file paths
    _ChatSession* countChat = nullptr;
    qint64 count = -1;

    __WhatsAppData();
    ~__WhatsAppData();
    __WhatsAppData(const __WhatsAppData&) = delete;
    __WhatsAppData& operator=(const __WhatsAppData&) = delete;

    void clearCache();

    // Records replaced under a key already present; kept until the body goes,
    // since other records and handed-out messages may still point at them.
    QList<_ChatSession*> replacedChats;
    QList<_GroupInfo*> replacedGroups;
    QList<_GroupMember*> replacedMembers;
};

// Handle of a loaded store; copies share one body. A default handle is null.
class WhatsAppData {
public:
    WhatsAppData() = default;
    WhatsAppData(QSharedPointer<AbsWhatsAppDb> db, int pageSize);

    bool isNull() const { return d.isNull(); }
    QSharedPointer<AbsWhatsAppDb> db() const;
    int pageSize() const;

    QList<_ChatSession*> chatSessions() const;
    _ChatSession* chat(qint64 pk) const;
    void insertChat(qint64 pk, _ChatSession* chat);

    QList<_GroupInfo*> groups() const;
    _GroupInfo* group(qint64 pk) const;
    void insertGroup(qint64 pk, _GroupInfo* group);

    QList<_GroupMember*> members() const;
    _GroupMember* member(qint64 pk) const;
    void insertMember(qint64 pk, _GroupMember* member);

    // Listed messages of `chat` (all chats when null); 0 when the store fails.
    qint64 msgsCount(_ChatSession* chat);
    // Message `index` (from 0) of `chat` in date order; a default message when there is
    // none or the store fails.
    _Message msgAt(_ChatSession* chat, qint64 index, bool ascending);
    // The same for writers, which must not take a store error for an empty store or a
    // default message: the store's exception passes, and nothing is cached.
    qint64 msgsCountThrow(_ChatSession* chat);
    _Message msgAtThrow(_ChatSession* chat, qint64 index, bool ascending);
    // The count of `chat` that a pass over its messages found: kept as the cached count when
    // none is cached for the chat; answers whether it agrees with the cached count.
    bool agreeMsgsCount(_ChatSession* chat, qint64 n);
    // Forgets the cached page and count.
    void clearCache();
    // Whether the messages read through this handle (and its copies) carry the paths of their
    // files, looked up on disk; readers that use no file (text and CSV) turn it off. A page read
    // without them is not handed to a reader that wants them.
    void setFilePaths(bool on) { m_filePaths = on; }
    bool filePaths() const { return m_filePaths; }

private:
    QSharedPointer<__WhatsAppData> d;
    bool m_filePaths = true;
};
