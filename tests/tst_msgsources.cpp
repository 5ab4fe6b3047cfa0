// Message sources: a hand-picked list of messages and a loaded store, split per chat.
#include <QApplication>
#include <QtTest>

#include "fakestore.h"
#include "testutil.h"
#include "whatsapp/WAMsgsSource.h"
#include "whatsapp/WhatsAppData.h"

namespace {

// Builds a message with only its chat and Z_PK set; every other field keeps the _Message defaults.
_Message message(_ChatSession* chat, qint64 pk) {
    _Message m;
    m.chat = chat;
    m.Z_PK = pk;
    return m;
}

// Collects the Z_PK of each message in index order, using only size() and msg().
QList<qint64> keys(AbsWAMsgsSource& src) {
    QList<qint64> out;
    for (qint64 i = 0; i < src.size(); ++i) out << src.msg(i).Z_PK;
    return out;
}

}  // namespace

class TestMsgSources : public QObject {
    Q_OBJECT
private slots:
    void listSplit();
    void listIndexOutside();
    void dataRead_data();
    void dataRead();
    void dataSplit();
    void dataStoreFails();
};

void TestMsgSources::listSplit() {
    _ChatSession a, b;
    WAMsgsListSource src;
    // Chats A, B, A, none, B.
    src.msgs << message(&a, 1) << message(&b, 2) << message(&a, 3) << message(nullptr, 4) << message(&b, 5);
    QCOMPARE(src.size(), qint64(5));
    QCOMPARE(keys(src), (QList<qint64>{1, 2, 3, 4, 5}));
    // chatMsgs() groups messages by chat and keeps their order within each group. A message with
    // no chat goes into no group.
    const QHash<_ChatSession*, PAbsWAMsgsSource> split = src.chatMsgs();
    QCOMPARE(split.size(), 2);
    QCOMPARE(keys(*split.value(&a)), (QList<qint64>{1, 3}));
    QCOMPARE(keys(*split.value(&b)), (QList<qint64>{2, 5}));
    QVERIFY(!split.contains(nullptr));

    // An empty list splits into an empty hash.
    WAMsgsListSource empty;
    QVERIFY(empty.chatMsgs().isEmpty());
}

void TestMsgSources::listIndexOutside() {
    _ChatSession a;
    WAMsgsListSource src;
    src.msgs << message(&a, 7);
    // An index outside the list, whether past the end or negative, yields a default _Message: Z_PK
    // 0, Z_OPT 4 and no chat.
    QCOMPARE(src.msg(1).Z_PK, qint64(0));
    QCOMPARE(src.msg(-1).Z_OPT, 4);
    QVERIFY(!src.msg(1).chat);
}

void TestMsgSources::dataRead_data() {
    QTest::addColumn<int>("chatKey");  // 0: all chats
    QTest::addColumn<bool>("ascending");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("pageQueries");
    // 12001 messages over all chats: three pages of 5000; chat 2 holds 20 messages.
    QTest::newRow("all ascending") << 0 << true << qint64(12001) << 3;
    QTest::newRow("all descending") << 0 << false << qint64(12001) << 3;
    QTest::newRow("one chat descending") << 2 << false << qint64(20) << 1;
}

void TestMsgSources::dataRead() {
    QFETCH(int, chatKey);
    QFETCH(bool, ascending);
    QFETCH(qint64, size);
    QFETCH(int, pageQueries);
    // The shared pointer handed to WhatsAppData owns the store, which is read in pages of 5000.
    // The raw pointer is kept only to read pageCalls afterwards.
    FakeStore* store = new FakeStore(12001);
    WhatsAppData data(QSharedPointer<AbsWhatsAppDb>(store), 5000);
    _ChatSession* chat = nullptr;
    if (chatKey) {
        chat = new _ChatSession;
        chat->Z_PK = chatKey;
        data.insertChat(chatKey, chat);
    }
    WAMsgsDataSource src(data, chat, ascending);
    QCOMPARE(src.size(), size);
    for (qint64 i = 0; i < size; ++i) {
        const _Message m = src.msg(i);
        // ZSORT runs from 1 to size when ascending and from size down to 1 when descending. For
        // one chat of 20 descending, index 0 holds 20 and index 19 holds 1.
        QCOMPARE(m.ZSORT, ascending ? i + 1 : size - i);
        QCOMPARE(m.chat, chat);
    }
    // Walking every index uses one query per page, so a page read once serves the later msg()
    // calls that fall in it.
    QCOMPARE(store->pageCalls, pageQueries);
    QCOMPARE(src.msg(size).ZSORT, qint64(0));  // past the end: a default message
}

void TestMsgSources::dataSplit() {
    FakeStore* store = new FakeStore(10);
    WhatsAppData data(QSharedPointer<AbsWhatsAppDb>(store), 5000);
    _ChatSession* one = new _ChatSession;
    _ChatSession* two = new _ChatSession;
    one->Z_PK = 1;
    two->Z_PK = 2;
    data.insertChat(1, one);
    data.insertChat(2, two);

    // All chats: one source per chat, each reading its own chat in the same order.
    WAMsgsDataSource all(data, nullptr, false);
    const QHash<_ChatSession*, PAbsWAMsgsSource> split = all.chatMsgs();
    QCOMPARE(split.size(), 2);
    for (_ChatSession* c : {one, two}) {
        auto* s = dynamic_cast<WAMsgsDataSource*>(split.value(c).data());
        QVERIFY(s);
        QCOMPARE(s->chat, c);
        QVERIFY(!s->ascending);
        // The expected size is ten times the chat's Z_PK, so 10 for chat 1 and 20 for chat 2.
        // Descending order puts the largest ZSORT, equal to that size, at index 0.
        QCOMPARE(s->size(), c->Z_PK * 10);
        QCOMPARE(s->msg(0).ZSORT, c->Z_PK * 10);
    }

    // One chat: a single entry equal to the source itself.
    WAMsgsDataSource single(data, two, true);
    const QHash<_ChatSession*, PAbsWAMsgsSource> alone = single.chatMsgs();
    QCOMPARE(alone.keys(), QList<_ChatSession*>{two});
    auto* s = dynamic_cast<WAMsgsDataSource*>(alone.value(two).data());
    QVERIFY(s && s->chat == two && s->ascending);

    // A store without chats, and a null handle: nothing to split.
    WhatsAppData noChats(QSharedPointer<AbsWhatsAppDb>(new FakeStore(0)), 5000);
    QVERIFY(WAMsgsDataSource(noChats, nullptr, true).chatMsgs().isEmpty());
    QVERIFY(WAMsgsDataSource(WhatsAppData(), nullptr, true).chatMsgs().isEmpty());
}

void TestMsgSources::dataStoreFails() {
    FakeStore* store = new FakeStore(10);
    store->fail = true;
    WhatsAppData data(QSharedPointer<AbsWhatsAppDb>(store), 5000);
    WAMsgsDataSource src(data, nullptr, true);
    // A failing store makes size() 0, and msg(0) returns a default message.
    QCOMPARE(src.size(), qint64(0));
    const _Message m = src.msg(0);
    QCOMPARE(m.Z_PK, qint64(0));
    QCOMPARE(m.Z_OPT, 4);
    // Nothing was cached: once the store works again, the messages come.
    store->fail = false;
    QCOMPARE(src.size(), qint64(10));
    QCOMPARE(src.msg(9).ZSORT, qint64(10));
}

TLX_TEST_MAIN(TestMsgSources)
#include "tst_msgsources.moc"
