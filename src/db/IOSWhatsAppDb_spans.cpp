// Reading the listed messages of all chats on several connections at once: the date order cut
// into spans of dates, each read whole by one of the connections.
#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "db/IOSWhatsAppDb.h"
#include "sqlite/Sqlite3DB.h"
#include "whatsapp/WhatsAppData.h"

namespace {

// Exactly, whatever the storage classes: negative, 0 or positive.
int compareSpanDates(const IOSWhatsAppDb::SpanDate& a, const IOSWhatsAppDb::SpanDate& b) {
    if (a.isInteger && b.isInteger) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
    if (!a.isInteger && !b.isInteger) return a.r < b.r ? -1 : (a.r > b.r ? 1 : 0);
    // An integer against a real: no conversion of either may round.
    const bool flip = !a.isInteger;
    const qint64 i = flip ? b.i : a.i;
    const double r = flip ? a.r : b.r;
    int c;
    if (r < -9223372036854775808.0) {
        c = 1;
    } else if (r >= 9223372036854775808.0) {
        c = -1;
    } else {
        const qint64 whole = qint64(r);
        if (i != whole) {
            c = i < whole ? -1 : 1;
        } else {
            const double d = double(i);
            c = d < r ? -1 : (d > r ? 1 : 0);
        }
    }
    return flip ? -c : c;
}

// The spans of one list with the connections that read them: span i by reader i % readers(),
// reader 0 being the store's own connection, whose read transaction lasts as long as the spans.
class IOSMessageSpans : public MessageSpans {
public:
    IOSMessageSpans(IOSWhatsAppDb& store, Sqlite3DB& connection, const WhatsAppData& data, bool asc,
                    std::vector<IOSWhatsAppDb::ListSpan> spans,
                    std::vector<std::unique_ptr<IOSWhatsAppDb>> others)
        : m_store(store),
          m_connection(connection),
          m_data(data),
          m_asc(asc),
          m_spans(std::move(spans)),
          m_others(std::move(others)) {}

    ~IOSMessageSpans() override {
        m_others.clear();
        try {
            if (m_connection.inTransaction()) m_connection.rollbackTran();
        } catch (const std::exception&) {
            // Nothing was written: the transaction ends with the connection either way.
        }
    }

    int readers() const override { return 1 + int(m_others.size()); }
    int spanCount() const override { return int(m_spans.size()); }

    QList<_Message> spanThrow(int i) override {
        const int reader = i % readers();
        IOSWhatsAppDb& store = reader == 0 ? m_store : *m_others[size_t(reader - 1)];
        return store.listSpanThrow(m_data, m_spans[size_t(i)], m_asc);
    }

private:
    IOSWhatsAppDb& m_store;
    Sqlite3DB& m_connection;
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
    const char* file = sqlite3_db_filename(db.handle(), "main");
    if (!file || !*file) return nullptr;

    // The transaction is the spans' from here on, or ended here.
    db.beginTran();
    try {
        // A store that others may write, kept in a write-ahead log, would let the connections
        // see different states of it.
        if (sqlite3_db_readonly(db.handle(), "main") != 1) {
            Sqlite3Cursor mode = db.queryThrow(Sqlite3Sql("pragma journal_mode"));
            if (!mode.moveNext() || mode.getText(0).compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0) {
                db.rollbackTran();
                return nullptr;
            }
        }
        std::vector<ListSpan> spans;
        if (!listSpanBoundsThrow(perSpan, &spans) || spans.size() < 2) {
            db.rollbackTran();
            return nullptr;
        }
        if (!asc) std::reverse(spans.begin(), spans.end());
        std::vector<std::unique_ptr<IOSWhatsAppDb>> others;
        const unsigned readers = std::min(3u, cores);
        for (unsigned i = 1; i < readers; ++i) others.push_back(sameStoreReaderThrow());
        return std::unique_ptr<MessageSpans>(
            new IOSMessageSpans(*this, db, data, asc, std::move(spans), std::move(others)));
    } catch (const std::exception&) {
        // The pages read one after another on this connection meet and report what failed here.
        try {
            if (db.inTransaction()) db.rollbackTran();
        } catch (const std::exception&) {
        }
        return nullptr;
    }
}

bool IOSWhatsAppDb::listSpanBoundsThrow(int perSpan, std::vector<ListSpan>* spans) {
    spans->clear();
    // Only an index whose first column is the date serves the order; without one every span
    // would read the whole table.
    {
        Sqlite3Cursor index = db.queryThrow(Sqlite3Sql(
            "select exists(select 1 from pragma_index_list('ZWAMESSAGE', 'main') as l, "
            "pragma_index_info(l.name, 'main') as i where l.partial=0 and i.seqno=0 and "
            "i.name='ZMESSAGEDATE' collate nocase)"));
        if (!index.moveNext() || index.getInt64(0) == 0) return false;
    }
    // A date shared by more messages than this, or more messages without a date, would make
    // one span too large to hold.
    const qint64 most = qint64(perSpan) * 8;
    qint64 nulls = 0;
    qint64 inSpan = 0;
    ListSpan current;
    SpanDate last;
    Sqlite3Cursor dates =
        db.queryThrow(Sqlite3Sql("select ZMESSAGEDATE from main.ZWAMESSAGE order by ZMESSAGEDATE"));
    while (dates.moveNext()) {
        const int type = dates.columnType(0);
        if (type == SQLITE_NULL) {
            if (++nulls > most) return false;
            continue;
        }
        SpanDate date;
        if (type == SQLITE_INTEGER) {
            date.isInteger = true;
            date.i = dates.getInt64(0);
        } else if (type == SQLITE_FLOAT) {
            date.r = dates.getDouble(0);
        } else {
            return false;
        }
        // A new span begins with the first message of a new date once this one is full.
        if (inSpan >= perSpan && compareSpanDates(date, last) != 0) {
            current.hasTo = true;
            current.to = date;
            spans->push_back(current);
            current = ListSpan();
            current.hasFrom = true;
            current.from = date;
            inSpan = 0;
        }
        if (++inSpan > most) return false;
        last = date;
    }
    if (inSpan > 0) spans->push_back(current);
    if (nulls > 0) {
        ListSpan none;
        none.nullDates = true;
        spans->insert(spans->begin(), none);
    }
    return true;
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
        Sqlite3Cursor view = db.queryThrow(
            Sqlite3Sql("select exists(select 1 from temp.sqlite_master where type='view' and name='ZWAMESSAGE')"));
        hidden = view.moveNext() && view.getInt64(0) != 0;
    }
    if (hidden) reader->hideRemovedChatsThrow();
    return reader;
}
