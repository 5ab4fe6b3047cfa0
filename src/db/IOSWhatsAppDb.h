#pragma once
// WhatsApp's iOS message store ChatStorage.sqlite: a copy of WhatsApp's app
// folder, or one of the program's local databases.
#include <QDir>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QVector>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "whatsapp/AbsWhatsAppDb.h"
#include "whatsapp/MessageSpans.h"
#include "db/DbSchema.h"
#include "sqlite/Sqlite3DB.h"
#include "whatsapp/WARecords.h"

namespace safepath {
class InsideResolver;
}

// Counts look-alike messages without a stanza id in the order a copy meets them: the
// first of several with the same chat, date, direction, type and text is occurrence 0,
// the next 1, and so on. Messages with a stanza id are always occurrence 0.
class LookAlikeCounter {
public:
    int next(const _Message& msg);

private:
    QHash<QString, int> m_seen;
};

class IOSWhatsAppDb : public AbsWhatsAppDb {
public:
    // Entity slots of `primaryKeys`, in the order of their Z_PRIMARYKEY names.
    enum Entity {
        EntBlackListItem = 0,  // "WABlackListItem"
        EntBroadcast,          // "WABroadcast"
        EntChatProperties,     // "WAChatProperties"
        EntChatSession,        // "WAChatSession"
        EntGroupInfo,          // "WAGroupInfo"
        EntGroupMember,        // "WAGroupMember"
        EntMediaItem,          // "WAMediaItem"
        EntMessage,            // "WAMessage"
        EntMessageWord,        // "WAMessageWord"
        EntMessageInfo,        // "WAMessageInfo"
        EntityCount
    };

    // Builds the object only: nothing is opened and no file is touched until the
    // first operation, which opens (or creates) the store.
    IOSWhatsAppDb(const QString& dbPath, const QString& contactsDbPath, const QDir& mediaRoot,
                  const QDir& profileDir, bool upgradeSchema);
    ~IOSWhatsAppDb() override;

    void beginEdit() override;
    void endEdit(bool commit) override;
    void close() override;

    // Reading a store.
    void loadDataThrow(WhatsAppData& data) override;
    qint64 messagesCountThrow(_ChatSession* chat) override;
    QList<_Message> messagesThrow(WhatsAppData& data, _ChatSession* chat, int page, int pageSize,
                                  bool asc) override;
    bool summaryCandidatesThrow(WhatsAppData& data, _ChatSession* chat, bool asc, const QString& keyword,
                                QVector<qint64>* positions, qint64* total) override;
    // Spans by date, read on this connection and up to two more opened to read the same file.
    // Only where they all read the same data: a store in a file that is only read, or kept in a
    // rollback journal (this connection's read transaction, held by the spans, keeps writers
    // out), outside an edit, with an index that serves the date order; null otherwise.
    std::unique_ptr<MessageSpans> messageSpansThrow(WhatsAppData& data, bool asc, int perSpan) override;
    // A value of a column of the page order as SQLite orders it: NULL before every number, and
    // integers and reals by their exact values, whatever their storage class.
    struct OrderValue {
        int type = 5;  // SQLITE_NULL, SQLITE_INTEGER or SQLITE_FLOAT
        qint64 i = 0;
        double r = 0;
    };
    // The listed messages whose date lies in [from, to) (either end open where it is missing),
    // or those without a date.
    struct ListSpan {
        bool nullDates = false;
        bool hasFrom = false;
        bool hasTo = false;
        OrderValue from;
        OrderValue to;
    };
    // The listed messages of all chats in a span, in the order of messagesThrow.
    QList<_Message> listSpanThrow(WhatsAppData& data, const ListSpan& span, bool asc);
    // One listed message of a search pass, with its place in the date order and
    // whether its summary may hold the keyword.
    struct SearchKey {
        double date;
        qint64 sort;
        qint64 pk;
        bool candidate;
    };
    void readChatSession(WhatsAppData& data, _ChatSession* chat);
    void readMessage(Sqlite3Cursor& cursor, WhatsAppData& data, _Message& msg);
    void fillChatSession(Sqlite3Cursor& cursor, _ChatSession& chat, QDir profileDir);
    void fillGroupInfo(Sqlite3Cursor& cursor, _GroupInfo& group);
    void fillGroupMember(Sqlite3Cursor& cursor, _GroupMember& member);
    // With `repeated`, the texts that repeat from message to message (addresses, names) are
    // shared through it.
    bool fillMessage(Sqlite3Cursor& cursor, _Message& msg, QHash<QByteArray, QString>* repeated = nullptr);
    void fillMediaItem(Sqlite3Cursor& cursor, _MediaItem& media, QDir mediaRoot);
    void fillBroadcast(Sqlite3Cursor& cursor, _Broadcast& broadcast);

    // A store the program does not own (a virtual iPhone's): opened only to read, never
    // created, upgraded or purged; chats marked as removed are hidden, not deleted, and a store
    // whose content lies partly in its "-wal" or "-journal" file is read from a private copy.
    // Set before the first operation.
    void setReadOnly(bool on);
    bool isReadOnly() const;

    // The copy of a store the program does not own (a backup's, a phone's) that a merge writes
    // into and that goes back to its owner: never created, upgraded or purged. The chats
    // WhatsApp marked as removed stay as they are: the copy adds nothing to them and finds no
    // message in them. Set before the first operation.
    void setForeign(bool on);

    // Opens the store when it is closed: creates it from the schema script when the
    // file is missing, loads the schema cache, extends the schema when allowed, purges
    // removed chats and opens ContactsV2.sqlite beside Contacts.sqlite (a foreign store is
    // only opened, never created, extended or purged). A failure leaves the store closed, so
    // that the next call starts over.
    void openCheck();

    // Copying chats, groups and members into the store.
    void readPrimaryKeysIfEmpty();
    void readContactsABIDMapIfEmpty();
    QString contactIdentifierFromContactV2Db(QString waId);
    qint64 findChatSession(const _ChatSession* chat, qint64& groupPk);
    qint64 insertChatSession(qint64 abId, const _ChatSession* chat, qint64& groupPk);
    qint64 insertGroupInfo(qint64 chatPk, const _GroupInfo* group);
    qint64 findGroupMember(qint64 chatPk, QString memberJid);
    qint64 insertGroupMember(qint64 chatPk, qint64 abId, const _GroupMember* member);
    qint64 findBroadcast(const _Broadcast* broadcast);
    qint64 insertBroadcast(const _Broadcast* broadcast);

    // Copying messages and media into the store. A message without a stanza id is the
    // same as a stored one without a stanza id of the same chat, date, direction, type and
    // text; of several such look-alikes, occurrence k (counted from 0, see
    // LookAlikeCounter) is the k-th stored one in key order, so that two genuinely
    // different messages that look alike are both kept, and a second copy adds none.
    qint64 findMessage(const _Message* msg, int occurrence = 0);
    qint64 insertMessage(const _Message* msg, const qint64& docId);
    qint64 insertMediaItem(qint64 msgPk, const _MediaItem* media, const _Message* msg);
    // The ZMETADATA keyed archive (class "WAMediaItemMetadata") that holds a reply's quote.
    static QByteArray quotedMetadataArchive(const _QuotedMsg& quoted);

    // Deleting. Both run inside the caller's edit and touch rows only; tables the store
    // lacks are skipped.
    // deleteChat removes a chat with its messages, media rows (but those a message of another
    // chat names), receipt rows, word rows,
    // properties, group info and members, and the broadcast rows no other chat names.
    void deleteChat(qint64 chatPk);
    // deleteMessage removes one message with its media row (unless another message names it),
    // receipt and word rows and closes
    // the gap it leaves in its chat's sort order.
    // When the edit is saved (or at once, outside an edit), every reply that names a
    // deleted message loses its parent link, and the statistics of the chats that lost
    // messages (last message, date, count, a group's last sender) are brought up to date.
    void deleteMessage(const _Message* msg);

    // Calls f with every non-empty stored media, thumbnail and XMPP thumbnail path of the
    // store's media rows (one pass over the table).
    void forEachStoredMediaPath(const std::function<void(const QString&)>& f);

    // The closing pass of a written store: renumbers the sort order and refreshes the statistics
    // of chats (and the defaults of their rows), refreshes the key counters, then closes. With
    // WrittenChats, only the chats that the saved edits of this object wrote messages into since
    // the last pass; every other row stays as it is. With AllChats, every chat of the store.
    enum class RepairScope { WrittenChats, AllChats };
    void reOpenUpdateMsgZSortAndDbStatClose(RepairScope scope = RepairScope::AllChats);

protected:
    // Builds ChatStorage.sqlite from a schema script under a temporary name and
    // moves it into place, so that a failed creation leaves no store file.
    void createStoreThrow(const QString& scriptPath);
    // Extends the schema of a store that may be upgraded, in one transaction.
    void upgradeSchemaThrow();
    // openCheck of a read-only store.
    void openReadOnlyThrow();
    // Hides the chats that WhatsApp marked as removed, and their messages, from the connection.
    void hideRemovedChatsThrow();
    // Deletes the chats that WhatsApp marked as removed, in one transaction.
    void purgeRemovedChatsThrow();
    // The tables whose columns the program reads.
    static QStringList usedTables();
    bool hasTables(std::initializer_list<const char*> tables) const;

    // Deletions of the current edit: the deleted message keys go to a temporary table
    // (selectKeys: a select or values clause giving them), the chats that lost messages
    // are noted; settling clears parent links and refreshes those chats' statistics.
    void noteDeletedMessagesThrow(const QString& selectKeys);
    void settleDeletionsThrow();
    void forgetPendingDeletions();
    // A chat's last message, date, count and last group sender, by the order of the repair.
    void refreshChatStatisticsThrow(qint64 chat);

    // The next key of an entity's table: above the table's highest key and above the
    // entity's Z_MAX, so that no key Core Data handed out is handed out again.
    qint64 nextKeyThrow(int slot);
    // Every member of a group chat of the source with a JID, added to the stored chat
    // once per edit; members already there (by JID) are not added again.
    void copyMissingMembersThrow(qint64 chatPk, const _ChatSession* chat);

    // Copy helpers: the entity number of a slot (0 when Z_PRIMARYKEY lacks it), the key
    // counter of a slot, a link column set by key, and insertMessage along a parent chain.
    int entityNumber(int slot) const;
    void updateMaxKey(int slot, qint64 key);
    void setLink(const char* sql, qint64 value, qint64 pk);
    qint64 insertMessageChain(const _Message* msg, qint64 docId, int depth);
    qint64 insertMediaItemWithKey(qint64 key, qint64 msgPk, const _MediaItem* media, const _Message* msg);
    void clearReceiptRowsThrow(qint64 msgPk);
    bool copyHas(const char* table, const char* col);
    // A foreign store that keeps chats marked as removed: the copy passes them by.
    bool keepsRemovedChats() const;

    // What the copies of the current edit have learned, so that a message costs no look-ups
    // of keys, chats or members: the key counters (Z_MAX written once, when the edit is
    // saved), the stored chats by JID, the members by chat and JID, the message keys above
    // the counter that receipt rows name, and which tables and columns the store has. Made by beginEdit,
    // forgotten when the edit ends; a deletion forgets the look-ups and every counter no insert has moved
    // yet.
    struct CopyCache {
        bool active = false;
        bool loaded[EntityCount] = {};
        qint64 lastKey[EntityCount] = {};             // the highest key handed out or found
        qint64 inserted[EntityCount] = {};            // the highest key inserted in this edit, 0 for none
        QSet<qint64> receiptKeys;                     // ZMESSAGE values of receipt rows above the counter
        QHash<QString, QPair<qint64, qint64>> chats;  // JID -> chat and group key
        QHash<QPair<qint64, QString>, qint64> members;
        QHash<QPair<const char*, const char*>, bool> schema;  // copyHas's answers by literal
        QSet<qint64> written;                                 // chats the edit wrote messages into
        void reset() { *this = CopyCache(); }
        void forgetLookups();
    };
    CopyCache copyCache;
    bool copyCacheActive() const { return copyCache.active && db.inTransaction(); }
    // Writes the key counters the edit moved into Z_PRIMARYKEY.
    void saveCopyKeysThrow();

    bool readOnly = false;
    bool foreign = false;
    std::unique_ptr<QTemporaryDir> workingCopy;  // private copy of a read-only store, when one is read
    Sqlite3DB db;                                // the store connection; closed until the first operation
    Sqlite3DB contactV2Db;                       // ContactsV2.sqlite, when one lies beside Contacts.sqlite
    std::unique_ptr<int[]> primaryKeys;          // Z_ENT per Entity slot; filled once
    DbSchema schema;
    std::unique_ptr<QMap<QString, long long>> contactsABIDMap;  // ZFULLNAME -> ZABUSERID
    const bool upgradeSchema;
    bool pendingDeletions = false;  // the temporary table holds keys to settle
    QSet<qint64> touchedChats;      // chats that lost messages in the current edit
    QSet<QString> syncedGroups;     // group JIDs whose members were copied in the current edit
    QSet<qint64> writtenChats;      // chats saved edits wrote messages into since the last repair

private:
    // The spans of date values that cut the listed messages into runs of about perSpan (all
    // messages counted, listed or not); false where the dates cannot be cut so (a text or blob
    // date, or one date or no date for more than a few spans' worth of messages).
    bool listSpanBoundsThrow(int perSpan, std::vector<ListSpan>* spans);
    // Another reader of the store: a connection of its own to the same file that sees what this
    // one sees (removed chats hidden alike), with this one's schema; it never creates,
    // upgrades or purges anything.
    std::unique_ptr<IOSWhatsAppDb> sameStoreReaderThrow();
    // Reading: what one pass needs of the schema, looked up once per call.
    struct ReadContext;
    ReadContext readContext() const;
    // What readContext() takes from the schema, made once per generation of it.
    mutable std::shared_ptr<const ReadContext> readSchemaParts;
    ReadContext schemaReadContext(ReadContext ctx) const;
    void requireStoreTablesThrow(const char* where) const;
    mutable quint64 storeTablesFound = 0;  // the schema generation at which they were all there
    void completeMessage(WhatsAppData& data, _Message& msg, qint64 parentKey, const ReadContext& ctx,
                         QSet<qint64>& chain);
    // `withReceipts` false: the messages have their receipts already.
    void completePage(WhatsAppData& data, QList<_Message>& msgs, const QVector<qint64>& parentKeys,
                      const ReadContext& ctx, bool withReceipts = true);
    // resolvePaths false leaves the file paths empty (no file-system look-ups), but for a
    // document without a title, which is named after its file.
    void applyMediaRow(Sqlite3Cursor& media, _Message& msg, const ReadContext& ctx, bool resolvePaths = true);
    void readParent(WhatsAppData& data, _Message& msg, qint64 parentKey, const ReadContext& ctx,
                    QSet<qint64>& chain);
    void readQuote(Sqlite3Cursor& media, const _Message& msg, _QuotedMsg& quoted, const ReadContext& ctx);
    static void fillMediaItem(Sqlite3Cursor& cursor, _MediaItem& media, safepath::InsideResolver& mediaRoot);
    static void fillMediaColumns(Sqlite3Cursor& cursor, _MediaItem& media);
    // The files of a media item's columns, looked up under the media folder.
    static void resolveMediaPaths(_MediaItem& media, safepath::InsideResolver& mediaRoot);
    static QString quotedSenderName(const _Message& msg, const QString& sender);

    // Searching: the quick pass of summaryCandidatesThrow.
    enum class QuickSearch { Done, Unordered, NotQuick };
    QuickSearch quickSummaryKeysThrow(WhatsAppData& data, const QString& keyword,
                                      const Sqlite3Sql& messageSql, const QSet<qint64>* listedChats,
                                      const Sqlite3Sql* chatMediaSql, const ReadContext& ctx,
                                      bool metadataQuotes, bool columnQuotes, std::vector<SearchKey>* keys);
    // The positions of the candidates among the keys in date order (newest first unless
    // `asc`); false where two keys are the same message.
    static bool searchPositions(std::vector<SearchKey>& keys, bool asc, QVector<qint64>* positions);

    // Where the last page of all chats read ended, so that the next page starts
    // after that row instead of stepping over every earlier row again. Valid only
    // while the connection and the data are the same: every open forgets it.
    struct PageMark {
        bool valid = false;
        bool asc = true;
        int pageSize = 0;
        int page = 0;
        double date = 0;
        qint64 sort = 0;
        qint64 pk = 0;
        qint64 changes = 0;
        qint64 dataVersion = 0;
        int nullKeys = -1;  // messages without a date or sort order: -1 not looked up yet
    };
    PageMark pageMark;
    // The keys of the listed messages of the chat read last, in page order; valid while
    // the connection and the data are the same: every open forgets it.
    struct ChatOrder {
        bool valid = false;
        qint64 chatPk = 0;
        QString chatJid;
        bool asc = true;
        qint64 changes = 0;
        qint64 dataVersion = 0;
        QVector<qint64> keys;
    };
    ChatOrder chatOrder;
    QList<_Message> chatPageThrow(WhatsAppData& data, _ChatSession* chat, int page, int pageSize, bool asc,
                                  const ReadContext& ctx, qint64 changes, qint64 version);
    // The first page of a chat with a key whose listed messages all fit on it, read unsorted and
    // sorted here; false (with `result` untouched) where the chat may hold more or a value could
    // not be ordered here as SQLite orders it.
    bool wholeChatPageThrow(WhatsAppData& data, _ChatSession* chat, int pageSize, bool asc,
                            const ReadContext& ctx, QList<_Message>& result);
    bool readPageRows(WhatsAppData& data, const Sqlite3Sql& sql, const ReadContext& ctx,
                      QList<_Message>& result);
    qint64 dataVersionThrow();
};
