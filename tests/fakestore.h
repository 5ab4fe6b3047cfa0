#pragma once
// A stand-in store for tests of the page cache and the message sources.
#include <QDir>
#include <QList>
#include <QString>

#include <stdexcept>

#include "whatsapp/AbsWhatsAppDb.h"
#include "whatsapp/WhatsAppData.h"

// A store of `total` messages over all chats (and 10 x Z_PK messages for a chat),
// numbered by ZSORT 1..n in ascending order. Counts its calls and fails on request.
class FakeStore : public AbsWhatsAppDb {
public:
    explicit FakeStore(qint64 messageTotal)
        : AbsWhatsAppDb("ChatStorage.sqlite", QString(), QDir(), QDir()), total(messageTotal) {}

    void loadDataThrow(WhatsAppData&) override { throw std::logic_error("not used by the page cache"); }
    void beginEdit() override {}
    void endEdit(bool) override {}
    void close() override {}

    qint64 messagesCountThrow(_ChatSession* chat) override {
        ++countCalls;
        if (fail) throw std::runtime_error("database is locked");
        return size(chat);
    }

    QList<_Message> messagesThrow(WhatsAppData& data, _ChatSession* chat, int page, int pageSize,
                                  bool asc) override {
        ++pageCalls;
        lastPageSize = pageSize;
        sameBody = data.chat(1) != nullptr && data.chat(1) == chat1;
        if (fail) throw std::runtime_error("disk I/O error");
        QList<_Message> out;
        const qint64 n = size(chat);
        for (qint64 k = qint64(page - 1) * pageSize; k < qint64(page) * pageSize && k < n; ++k) {
            _Message m;
            m.ZSORT = asc ? k + 1 : n - k;
            m.chat = chat;
            out.append(m);
        }
        return out;
    }

    qint64 size(_ChatSession* chat) const { return chat ? chat->Z_PK * 10 : total; }

    qint64 total;
    bool fail = false;
    int countCalls = 0;
    int pageCalls = 0;
    int lastPageSize = 0;
    bool sameBody = false;
    _ChatSession* chat1 = nullptr;
};
