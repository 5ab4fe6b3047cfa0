// The loaded database and its message page cache.
#include <QApplication>
#include <QtTest>

#include <cstdlib>
#include <new>
#include <stdexcept>

#include "fakestore.h"
#include "testutil.h"
#include "whatsapp/WhatsAppData.h"

// --- Watching deletions: which of a few addresses were freed, and how often. ---
namespace {
// The watch table holds up to kWatchMax addresses, and g_watched and g_freed are parallel arrays
// in watch order. Only the first g_watchCount entries are read, so setting it to 0 forgets every
// watch.
constexpr int kWatchMax = 16;
void* g_watched[kWatchMax];
int g_freed[kWatchMax];
int g_watchCount = 0;

// Each delete bumps the counter of every entry holding that address. An address watched twice gets
// both of its counters raised by one free.
void noteFree(void* p) {
    for (int i = 0; i < g_watchCount; ++i) {
        if (g_watched[i] == p) ++g_freed[i];
    }
}
// Appends the address with a zero count. A recordsOwnedOnce run watches six addresses, well under
// kWatchMax.
void watch(void* p) {
    g_watched[g_watchCount] = p;
    g_freed[g_watchCount] = 0;
    ++g_watchCount;
}
}  // namespace

// Replacing global new and delete routes every allocation through malloc and free, so the delete
// hooks see each record freed. A request of 0 bytes asks malloc for 1, so new still returns a
// pointer or throws.
void* operator new(std::size_t n) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    noteFree(p);
    std::free(p);
}
// The sized form needs the same hook, since the compiler may call either form.
void operator delete(void* p, std::size_t) noexcept {
    noteFree(p);
    std::free(p);
}

class TestWhatsAppData : public QObject {
    Q_OBJECT
private slots:
    void cache_data();
    void cache();
    void defaultMessage();
    void nullHandle();
    void recordsOwnedOnce();
};

void TestWhatsAppData::cache_data() {
    // Steps: "aN"/"dN" message N of all chats ascending/descending, "cN" message N of chat 1
    // (10 messages), "n"/"m" count of all chats / of chat 1, "x" clearCache; "AN" and "N" are
    // msgAtThrow and msgsCountThrow for all chats; a leading "!" makes the store fail for that
    // step. Answers: ZSORT of the message (0: default) or the count; "-" for clearCache; "E"
    // for the store's error passed on.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("answers");
    QTest::addColumn<int>("pageCalls");
    QTest::addColumn<int>("countCalls");
    // With pages of 5000, indexes 0 to 4999 come from one page read, so all four steps cost one
    // call. ZSORT is the index plus one.
    QTest::newRow("one query serves a page") << "a0 a1 a2500 a4999"
                                             << "1 2 2501 5000" << 1 << 0;
    // Returning to index 4999 after page 1 was read costs a third call. Only the last page read is
    // kept.
    QTest::newRow("next page and back") << "a0 a4999 a5000 a9999 a4999"
                                        << "1 5000 5001 10000 5000" << 3 << 0;
    QTest::newRow("order switch answers the other end") << "a0 d0 d1 a0"
                                                        << "1 12000 11999 1" << 3 << 0;
    QTest::newRow("past the end and negative") << "a11999 a12000 a15000 a-1"
                                               << "12000 0 0 0" << 3 << 0;
    QTest::newRow("chat and all chats alternate") << "a3 c3 c9 c10 a3"
                                                  << "4 4 10 0 4" << 3 << 0;
    // The first "a7" reads page 0 (call 1). Both failing "a5000" steps query again (calls 2 and 3)
    // and answer 0. The next "a5000" succeeds (call 4), "a5001" hits that page, and "a7" reads
    // page 0 again (call 5).
    QTest::newRow("page error caches nothing") << "a7 !a5000 !a5000 a5000 a5001 a7"
                                               << "8 0 0 5001 5002 8" << 5 << 0;
    QTest::newRow("count cached per chat") << "n n m m n"
                                           << "12000 12000 10 10 12000" << 0 << 3;
    QTest::newRow("count error answers 0 and caches nothing") << "!n !n n n"
                                                              << "0 0 12000 12000" << 0 << 3;
    // "n" queries (call 1) and the failing "m" queries (call 2). The last "n" is still served from
    // its own chat's cached count.
    QTest::newRow("count error keeps the count before") << "n !m n"
                                                        << "12000 0 12000" << 0 << 2;
    QTest::newRow("clearCache forgets page and count") << "a0 n x a0 n a1"
                                                       << "1 12000 - 1 12000 2" << 2 << 2;
    QTest::newRow("throwing reads pass the error and cache nothing")
        << "A0 !A5000 A5000 a5001 a0 !N N n"
        << "1 E 5001 5002 1 E 12000 12000" << 4 << 2;
}

void TestWhatsAppData::cache() {
    QFETCH(QString, steps);
    QFETCH(QString, answers);
    QFETCH(int, pageCalls);
    QFETCH(int, countCalls);

    // 12000 messages give pages 0 to 2 at a page size of 5000.
    auto store = QSharedPointer<FakeStore>::create(12000);
    WhatsAppData data(store, 5000);
    auto* chat1 = new _ChatSession;
    chat1->Z_PK = 1;
    data.insertChat(1, chat1);
    store->chat1 = chat1;
    WhatsAppData reader = data;  // copies share the body and its cache

    QStringList got;
    for (QString step : steps.split(' ')) {
        // Set on every step, so a "!" fails the store for that step alone.
        store->fail = step.startsWith('!');
        if (store->fail) step.remove(0, 1);
        const QChar op = step.at(0);
        // For "n", "m" and "x" the text after the op is empty, which parses to 0 and is never
        // used.
        const qint64 n = step.mid(1).toLongLong();
        if (op == 'a' || op == 'd' || op == 'c') {
            const _Message m = reader.msgAt(op == 'c' ? chat1 : nullptr, n, op != 'd');
            got << QString::number(m.ZSORT);
            // Default messages (ZSORT 0) carry no chat, so the chat is compared only for real
            // ones.
            if (m.ZSORT) QCOMPARE(m.chat, op == 'c' ? chat1 : nullptr);
        } else if (op == 'n' || op == 'm') {
            got << QString::number(reader.msgsCount(op == 'm' ? chat1 : nullptr));
        } else if (op == 'x') {
            // clearCache is called on data while reading goes through reader, so the answers show
            // the shared cache was cleared.
            data.clearCache();
            got << "-";
        } else if (op == 'A' || op == 'N') {
            try {
                got << QString::number(op == 'A' ? reader.msgAtThrow(nullptr, n, true).ZSORT
                                                 : reader.msgsCountThrow(nullptr));
            } catch (const std::runtime_error&) {
                got << "E";
            }
        }
    }
    QCOMPARE(got.join(' '), answers);
    QCOMPARE(store->pageCalls, pageCalls);
    QCOMPARE(store->countCalls, countCalls);
    // lastPageSize and sameBody are set only by a page read, so they are checked only when one
    // happened.
    if (pageCalls) {
        QCOMPARE(store->lastPageSize, 5000);
        QVERIFY(store->sameBody);  // the store is handed this data, to link messages to its records
    }
}

void TestWhatsAppData::defaultMessage() {
    auto store = QSharedPointer<FakeStore>::create(3);
    WhatsAppData data(store, 5000);
    QCOMPARE(data.db(), store.staticCast<AbsWhatsAppDb>());
    // Index 3 of a 3-message store is past the end, so this is the default message.
    const _Message m = data.msgAt(nullptr, 3, true);
    QCOMPARE(m.Z_OPT, 4);
    QCOMPARE(m.Z_PK, 0LL);
    QCOMPARE(m.ZSORT, 0LL);
    QVERIFY(!m.chat && !m.media && m.ZTEXT.isEmpty());
}

void TestWhatsAppData::nullHandle() {
    WhatsAppData data;
    QVERIFY(data.isNull());
    auto* chat = new _ChatSession;
    // A null handle has no body to take the record, so the test must delete it itself.
    data.insertChat(1, chat);  // nothing happens
    delete chat;
    QVERIFY(data.chatSessions().isEmpty());
    QVERIFY(data.groups().isEmpty() && data.members().isEmpty());
    QVERIFY(!data.chat(1) && !data.group(1) && !data.member(1));
    QCOMPARE(data.msgsCount(nullptr), 0LL);
    QCOMPARE(data.msgAt(nullptr, 0, true).Z_OPT, 4);
    data.clearCache();
    QVERIFY(!data.db());
}

void TestWhatsAppData::recordsOwnedOnce() {
    // Resets the watch table, because an earlier test may have left entries in it.
    g_watchCount = 0;
    {
        WhatsAppData data(QSharedPointer<FakeStore>::create(0), 5000);
        auto* c1 = new _ChatSession;
        auto* c2 = new _ChatSession;
        auto* replaced = new _ChatSession;
        auto* g = new _GroupInfo;
        auto* m1 = new _GroupMember;
        auto* m2 = new _GroupMember;
        for (void* p : {static_cast<void*>(c1), static_cast<void*>(c2), static_cast<void*>(replaced),
                        static_cast<void*>(g), static_cast<void*>(m1), static_cast<void*>(m2)}) {
            watch(p);
        }
        data.insertChat(1, replaced);
        // The records point at one another but are freed once each, so no record deletes another.
        c1->members.insert("a", m1);  // records point at each other; only the body owns them
        g->chat = c1;
        c1->group = g;
        data.insertChat(1, c1);  // replaces the record under key 1
        data.insertChat(2, c2);
        data.insertGroup(5, g);
        data.insertMember(7, m1);
        data.insertMember(8, m2);
        QCOMPARE(data.chat(1), c1);
        QCOMPARE(data.chatSessions().size(), 2);
        QCOMPARE(data.group(5), g);
        QCOMPARE(data.member(8), m2);
        QCOMPARE(data.members().size(), 2);

        WhatsAppData copy = data;
        // The copy still holds the body, so dropping data frees nothing, as the next check shows.
        data = WhatsAppData();
        for (int i = 0; i < g_watchCount; ++i) QCOMPARE(g_freed[i], 0);
        QCOMPARE(copy.chat(2), c2);
    }
    // Once the copy is gone, each of the six, including the one replaced under key 1, has been
    // freed exactly once.
    for (int i = 0; i < g_watchCount; ++i) QCOMPARE(g_freed[i], 1);
    g_watchCount = 0;
}

TLX_TEST_MAIN(TestWhatsAppData)
#include "tst_whatsappdata.moc"
