#pragma once
// One WhatsApp message database as the rest of the program sees it: where its
// files are, and the operations that load, page through and edit it.
#include <QDir>
#include <QList>
#include <QString>
#include <QVector>
#include <memory>

#include "whatsapp/MessageSpans.h"
#include "whatsapp/WARecords.h"

class WhatsAppData;

class AbsWhatsAppDb {
public:
    AbsWhatsAppDb(const QString& dbPath, const QString& contactsDbPath, const QDir& mediaRoot,
                  const QDir& profileDir)
        : m_dbPath(dbPath),
          m_contactsDbPath(contactsDbPath),
          m_mediaRoot(mediaRoot),
          m_profileDir(profileDir) {}
    virtual ~AbsWhatsAppDb() {}

    AbsWhatsAppDb(const AbsWhatsAppDb&) = delete;
    AbsWhatsAppDb& operator=(const AbsWhatsAppDb&) = delete;

    // Absolute path of the ChatStorage.sqlite file.
    const QString& dbPath() const { return m_dbPath; }
    // WhatsApp's Contacts.sqlite; empty for local databases. ContactsV2.sqlite is looked for beside it.
    const QString& contactsDbPath() const { return m_contactsDbPath; }
    // The folder that the relative media paths of the store resolve against.
    const QDir& mediaRoot() const { return m_mediaRoot; }
    // The folder of the profile pictures.
    const QDir& profileDir() const { return m_profileDir; }

    // Inserts the chats of the store, with their groups and members, into `data`.
    virtual void loadDataThrow(WhatsAppData& data) = 0;
    // Opens the store when needed and begins a transaction.
    virtual void beginEdit() = 0;
    // Rolls back (commit false; never throws) or commits (commit true). A commit that
    // fails is rolled back and throws, so that a lost edit is never taken for a saved one.
    virtual void endEdit(bool commit) = 0;
    // Ends the connection; the next operation opens the store again.
    virtual void close() = 0;
    // Number of listed messages of a chat, of all chats when `chat` is null.
    virtual qint64 messagesCountThrow(_ChatSession* chat) = 0;
    // Page `page` (from 1) of at most `pageSize` listed messages in date order.
    virtual QList<_Message> messagesThrow(WhatsAppData& data, _ChatSession* chat, int page, int pageSize,
                                          bool asc) = 0;
    // The positions (from 0, in the order of messagesThrow) of those listed messages of `chat`
    // (all chats when null) whose summary may hold `keyword` (ignoring case), in ascending
    // order, and in `total` the number of listed messages looked at. Every message whose
    // summary holds the keyword is among them; the others are only those the store cannot
    // rule out without reading them whole. Answers false when the store cannot tell: then
    // every message has to be read.
    virtual bool summaryCandidatesThrow(WhatsAppData& data, _ChatSession* chat, bool asc,
                                        const QString& keyword, QVector<qint64>* positions, qint64* total) {
        Q_UNUSED(data);
        Q_UNUSED(chat);
        Q_UNUSED(asc);
        Q_UNUSED(keyword);
        Q_UNUSED(positions);
        Q_UNUSED(total);
        return false;
    }

    // The listed messages of all chats, in the order of messagesThrow, cut into spans of
    // about `perSpan` messages that several connections read at once; null where the store
    // cannot read them so (then messagesThrow reads them page after page).
    virtual std::unique_ptr<MessageSpans> messageSpansThrow(WhatsAppData& data, bool asc, int perSpan) {
        Q_UNUSED(data);
        Q_UNUSED(asc);
        Q_UNUSED(perSpan);
        return nullptr;
    }

private:
    const QString m_dbPath;
    const QString m_contactsDbPath;
    const QDir m_mediaRoot;
    const QDir m_profileDir;
};
