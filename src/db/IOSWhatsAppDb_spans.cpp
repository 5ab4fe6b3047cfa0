// Reading the listed messages of all chats on several connections at once: the date order cut
// into spans of dates, each read whole by one of the connections.
#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "common/UndoGuards.h"
#include "db/IOSWhatsAppDb.h"
#include "sqlite/Sqlite3DB.h"
#include "whatsapp/WhatsAppData.h"

namespace {

// The spans of one list with the connections that read them: span i by reader i % readers(),
// reader 0 being the store's own connection, whose read transaction lasts as long as the spans.
class IOSMessageSpans : public MessageSpans {
public:
    IOSMessageSpans(IOSWhatsAppDb& store, std::unique_ptr<TransactionGuard<Sqlite3DB>> read,
                    const WhatsAppData& data, bool asc, std::vector<IOSWhatsAppDb::ListSpan> spans,
                    std::vector<std::unique_ptr<IOSWhatsAppDb>> others)
        : m_store(store),
          m_read(std::move(read)),
          m_data(data),
          m_asc(asc),
          m_spans(std::move(spans)),
          m_others(std::move(others)) {}

    int readers() const override { return 1 + int(m_others.size()); }
    int spanCount() const override { return int(m_spans.size()); }

    QList<_Message> spanThrow(int i) override {
        const int reader = i % readers();
        IOSWhatsAppDb& store = reader == 0 ? m_store : *m_others[size_t(reader - 1)];
        return store.listSpanThrow(m_data, m_spans[size_t(i)], m_asc);
    }

private:
    IOSWhatsAppDb& m_store;
    // The store connection's read transaction, ended (nothing was written) after the other
    // connections are closed.
    std::unique_ptr<TransactionGuard<Sqlite3DB>> m_read;
    WhatsAppData m_data;
    const bool m_asc;
    const std::vector<IOSWhatsAppDb::ListSpan> m_spans;
    std::vector<std::unique_ptr<IOSWhatsAppDb>> m_others;
};

}  // namespace

std::unique_ptr<MessageSpans> IOSWhatsAppDb::messageSpansThrow(WhatsAppData& data, bool asc, int perSpan) {
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores < 2 || perSpan <= 0) return nullptr;
    openCheck();
    requireStoreTablesThrow("IOSWhatsAppDb::messageSpansThrow");
    // Inside an edit the other connections would not see what it has written.
    if (db.inTransaction()) return nullptr;
    if (db.sameFileReadUri().isEmpty()) return nullptr;

    // The transaction goes to the spans, or ends here with the guard.
    auto read = std::make_unique<TransactionGuard<Sqlite3DB>>(db);
    try {
        // A store that others may write, kept in a write-ahead log, would let the connections
        // see different states of it.
        if (sqlite3_db_readonly(db.handle(), "main") != 1) {
            Sqlite3Cursor mode = db.queryThrow(Sqlite3Sql("pragma journal_mode"));
            if (!mode.moveNext() || mode.getText(0).compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0)
                return nullptr;
        }
        std::vector<ListSpan> spans;
        if (!listSpanBoundsThrow(perSpan, &spans) || spans.size() < 2) return nullptr;
        if (!asc) std::reverse(spans.begin(), spans.end());
        std::vector<std::unique_ptr<IOSWhatsAppDb>> others;
        const unsigned readers = std::min(3u, cores);
        for (unsigned i = 1; i < readers; ++i) others.push_back(sameStoreReaderThrow());
        return std::unique_ptr<MessageSpans>(
            new IOSMessageSpans(*this, std::move(read), data, asc, std::move(spans), std::move(others)));
    } catch (const std::exception&) {
        // The pages read one after another on this connection meet and report what failed here.
        return nullptr;
    }
}

std::unique_ptr<IOSWhatsAppDb> IOSWhatsAppDb::sameStoreReaderThrow() {
    std::unique_ptr<IOSWhatsAppDb> reader(
        new IOSWhatsAppDb(dbPath(), contactsDbPath(), mediaRoot(), profileDir(), false));
    reader->readOnly = true;
    reader->schema = schema;
    reader->storeTablesFound = storeTablesFound;
    reader->db.openSameFileThrow(db);
    bool hidden = false;
    {
        Sqlite3Cursor view = db.queryThrow(Sqlite3Sql(
            "select exists(select 1 from temp.sqlite_master where type='view' and name='ZWAMESSAGE')"));
        hidden = view.moveNext() && view.getInt64(0) != 0;
    }
    if (hidden) reader->hideRemovedChatsThrow();
    return reader;
}
