#pragma once
// Message sources: the numbered sequences of messages through which every view
// and operation reads, over a hand-picked list or over a loaded store.
#include <QHash>
#include <QList>
#include <QSharedPointer>
#include <QVector>

#include <memory>

#include "whatsapp/MessageSpans.h"
#include "whatsapp/WARecords.h"
#include "whatsapp/WhatsAppData.h"

class AbsWAMsgsSource;
typedef QSharedPointer<AbsWAMsgsSource> PAbsWAMsgsSource;

class AbsWAMsgsSource {
public:
    virtual ~AbsWAMsgsSource();
    // Number of messages.
    virtual qint64 size() = 0;
    // A copy of message i, counted from 0.
    virtual _Message msg(qint64 i) = 0;
    // One new source per chat of the messages.
    virtual QHash<_ChatSession*, PAbsWAMsgsSource> chatMsgs() = 0;
    // size() and msg() for the workers that write what they read: a source that reads a
    // store lets the store's error pass instead of answering 0 or a default message.
    virtual qint64 sizeThrow() { return size(); }
    virtual _Message msgThrow(qint64 i) { return msg(i); }
    // The positions, ascending, of the messages whose summary may hold keyword (ignoring
    // case): every message whose summary holds it is among them. False when the source
    // cannot tell without reading every message.
    virtual bool summaryCandidates(const QString& keyword, QVector<qint64>* positions);
    // The messages in the order of msg(), cut into spans read on several connections at once
    // (see MessageSpans); null where the source reads them one after another.
    virtual std::unique_ptr<MessageSpans> spansThrow(int perSpan);
    // Whether the messages read from now on carry the paths of their files (looked up on disk):
    // on by default; readers that use no file turn it off. A list keeps what its messages hold.
    virtual void setFilePaths(bool on);
};

// A reader that uses no file of the messages (text, CSV, a search of their summaries): the
// source reads without looking files up on disk while it lasts, and with them again after.
class WithoutFilePaths {
public:
    explicit WithoutFilePaths(AbsWAMsgsSource* source) : m_source(source) {
        if (m_source) m_source->setFilePaths(false);
    }
    ~WithoutFilePaths() {
        if (m_source) m_source->setFilePaths(true);
    }
    WithoutFilePaths(const WithoutFilePaths&) = delete;
    WithoutFilePaths& operator=(const WithoutFilePaths&) = delete;

private:
    AbsWAMsgsSource* m_source;
};

// An explicit list of messages, kept in the order its creator appended them.
class WAMsgsListSource : public AbsWAMsgsSource {
public:
    QList<_Message> msgs;

    WAMsgsListSource();
    ~WAMsgsListSource() override;
    qint64 size() override;
    // A default message for an index outside the list.
    _Message msg(qint64 i) override;
    QHash<_ChatSession*, PAbsWAMsgsSource> chatMsgs() override;
};

// One chat (or all chats when chat is null) of a loaded store, read page by page.
class WAMsgsDataSource : public AbsWAMsgsSource {
public:
    WhatsAppData data;
    _ChatSession* chat;  // borrowed from data
    bool ascending;

    WAMsgsDataSource(const WhatsAppData& data, _ChatSession* chat, bool ascending);
    ~WAMsgsDataSource() override;
    qint64 size() override;
    _Message msg(qint64 i) override;
    QHash<_ChatSession*, PAbsWAMsgsSource> chatMsgs() override;
    qint64 sizeThrow() override;
    _Message msgThrow(qint64 i) override;
    bool summaryCandidates(const QString& keyword, QVector<qint64>* positions) override;
    // Spans of the messages of all chats; null for one chat.
    std::unique_ptr<MessageSpans> spansThrow(int perSpan) override;
    void setFilePaths(bool on) override;
};
