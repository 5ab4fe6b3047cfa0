// A page of messages read whole (its media, receipt and parent rows asked for the whole page
// at once, in lists of keys) against each of its messages read by itself, row by row: every
// field, media item with its resolved files and quoted part, receipt and parent must agree,
// on generated stores with pages of more messages and media items than one list of keys holds,
// emoji, quotes, captions, contact cards, locations, missing and unsafe files, values of odd
// types and loops of parents.
#include <QApplication>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <memory>
#include <thread>
#include <vector>

#include "db/IOSWhatsAppDb.h"
#include "generatedstore.h"
#include "sqlite/Sqlite3DB.h"
#include "testutil.h"
#include "whatsapp/WhatsAppData.h"

namespace {

QString number(double d) {
    return QString::number(d, 'g', 17);
}

QString timeText(const QDateTime& t) {
    return QStringLiteral("%1/%2/%3/%4")
        .arg(t.isValid())
        .arg(int(t.timeSpec()))
        .arg(t.isValid() ? t.toSecsSinceEpoch() : 0)
        .arg(t.toString(Qt::ISODate));
}

// Everything a reader gives of a message, as lines of text; its parents follow it, indented.
void describe(const _Message& m, QStringList& out, const QString& indent = QString()) {
    out << indent + QStringList{QString::number(m.Z_PK),
                                QString::number(m.Z_OPT),
                                QString::number(m.ZFLAGS),
                                QString::number(m.ZGROUPEVENTTYPE),
                                QString::number(m.ZISFROMME),
                                QString::number(m.ZMESSAGESTATUS),
                                QString::number(m.ZMESSAGETYPE),
                                QString::number(m.ZBROADCAST),
                                QString::number(m.ZCHATSESSION),
                                QString::number(m.ZGROUPMEMBER),
                                QString::number(m.ZMEDIAITEM),
                                number(m.ZMESSAGEDATE),
                                m.ZFROMJID,
                                m.ZPUSHNAME,
                                m.ZSTANZAID,
                                m.ZTEXT,
                                m.ZTOJID,
                                QString::number(m.ZSORT),
                                QString::number(m.ZSTARRED),
                                m.chat ? QString::number(m.chat->Z_PK) : QStringLiteral("no chat"),
                                m.member ? QString::number(m.member->Z_PK) : QStringLiteral("no member"),
                                m.summary()}
                        .join('|');
    for (const _ReceiptInfo& r : m.receipts)
        out << indent + QStringLiteral(" receipt %1 %2 %3")
                            .arg(r.jid, timeText(r.deliveredTime), timeText(r.readTime));
    if (m.media) {
        const _MediaItem& x = *m.media;
        out << indent + QStringLiteral(" media ") +
                   QStringList{QString::number(x.Z_PK),
                               QString::number(x.Z_OPT),
                               QString::number(x.ZFILESIZE),
                               QString::number(x.ZMEDIAORIGIN),
                               QString::number(x.ZMOVIEDURATION),
                               QString::number(x.ZMESSAGE),
                               number(x.ZASPECTRATIO),
                               number(x.ZHACCURACY),
                               number(x.ZLATITUDE),
                               number(x.ZLONGITUDE),
                               x.ZAUTHORNAME,
                               x.ZCOLLECTIONNAME,
                               x.ZMEDIALOCALPATH,
                               x.ZMEDIAURL,
                               x.ZTHUMBNAILLOCALPATH,
                               x.ZTITLE,
                               x.ZVCARDNAME,
                               x.vCards.join(QStringLiteral("<card>")),
                               x.ZXMPPTHUMBPATH,
                               x.mediaPath,
                               x.thumbPath,
                               x.xmppThumbPath,
                               x.displayPath,
                               QString::number(x.displayAbsent),
                               QString::number(x.thumbAbsent)}
                       .join('|');
        out << indent + QStringLiteral(" quote %1|%2|%3|%4")
                            .arg(x.quoted.sender, x.quoted.senderName, x.quoted.stanzaId,
                                 QString::fromLatin1(x.quoted.data().toHex()));
    }
    if (m.parent) describe(*m.parent, out, indent + QStringLiteral("  "));
}

// Dates and sort orders of every type SQLite orders as numbers: NULLs, reals among integers,
// many equal dates and equal sort orders.
const char kMixedOrderValues[] =
    "update ZWAMESSAGE set "
    "ZMESSAGEDATE = case Z_PK % 7 when 0 then NULL when 1 then ZMESSAGEDATE + 0.25 "
    "when 2 then 700000000 when 3 then 700000000.5 else ZMESSAGEDATE end, "
    "ZSORT = case Z_PK % 5 when 0 then NULL when 1 then ZSORT + 0.5 when 2 then 3 else ZSORT end;";

}  // namespace

class TestStorePage : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void pageAgreesWithEachMessage_data();
    void pageAgreesWithEachMessage();
    void firstPageOfChatInStoreOrder_data();
    void firstPageOfChatInStoreOrder();
    void spansReadTheListInOrder_data();
    void spansReadTheListInOrder();

private:
    // The store of a schema with `messages` messages and `change` run on it, generated once;
    // answers what failed, or an empty text.
    QString changedStore(const QString& schema, int messages, const QByteArray& change,
                         GeneratedStore* store);

    QTemporaryDir m_tmp;
    QHash<QString, GeneratedStore> m_generated;  // by schema, size and change
};

QString TestStorePage::changedStore(const QString& schema, int messages, const QByteArray& change,
                                    GeneratedStore* store) {
    const QString key = QStringLiteral("%1-%2-%3").arg(schema).arg(messages).arg(qHash(change));
    if (!m_generated.contains(key)) {
        QStringList args{
            "--schema",       schema, "--chats",         "5",   "--messages",    QString::number(messages),
            "--media-ratio",  "0.5",  "--receipt-ratio", "0.8", "--quote-ratio", "0.2",
            "--parent-ratio", "0.05", "--missing-ratio", "0.3"};
        args << (schema == QLatin1String("whatsapp") ? "--odd-types" : "--upgraded");
        GeneratedStore made;
        QString err;
        if (!made.generate(m_tmp.filePath(key), args, &err)) return err;
        if (!change.isEmpty()) {
            Sqlite3DB raw;
            raw.openThrow(made.path("db"), Sqlite3DB::ReadWrite);
            if (raw.exec(QString::fromUtf8(change), err) != 0) return err;
        }
        m_generated.insert(key, made);
    }
    *store = m_generated.value(key);
    return QString();
}

void TestStorePage::initTestCase() {
    QVERIFY(m_tmp.isValid());
}

void TestStorePage::pageAgreesWithEachMessage_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("upgrade");
    const QStringList common{"--chats",         "6",   "--messages",      "1500",
                             "--media-ratio",   "0.6", "--receipt-ratio", "0.9",
                             "--quote-ratio",   "0.2", "--parent-ratio",  "0.05",
                             "--missing-ratio", "0.3", "--bad-paths",     "--empty-stanza",
                             "--parent-loop"};
    QTest::newRow("WhatsApp's schema, odd value types")
        << common + QStringList{"--schema", "whatsapp", "--odd-types", "--contacts"} << false;
    QTest::newRow("local database") << common + QStringList{"--schema", "template", "--upgraded"} << true;
}

void TestStorePage::pageAgreesWithEachMessage() {
    QFETCH(QStringList, args);
    QFETCH(bool, upgrade);
    GeneratedStore store;
    QString err;
    const QString folder = m_tmp.filePath(upgrade ? QStringLiteral("local") : QStringLiteral("whatsapp"));
    QVERIFY2(store.generate(folder, args, &err), qPrintable(err));
    QSharedPointer<IOSWhatsAppDb> db(new IOSWhatsAppDb(store.path("db"), store.path("contacts"),
                                                       QDir(store.path("media_root")),
                                                       QDir(store.path("profile_dir")), upgrade));
    WhatsAppData data(db, 5000);
    db->loadDataThrow(data);

    // Each message by itself, through its own row of the store.
    Sqlite3DB rows;
    rows.openThrow(store.path("db"), Sqlite3DB::ReadWrite);
    const auto alone = [&](qint64 pk) {
        Sqlite3Sql sql("select * from ZWAMESSAGE where Z_PK=?");
        sql.addInt64Param(pk);
        Sqlite3Cursor cursor = rows.queryThrow(sql);
        _Message msg;
        if (cursor.moveNext()) db->readMessage(cursor, data, msg);
        return msg;
    };

    // All chats as one page, then each chat's first page and a later one.
    QList<QList<_Message>> pages{db->messagesThrow(data, nullptr, 1, 5000, true)};
    QVERIFY(pages.first().size() > 1000);
    for (_ChatSession* chat : data.chatSessions()) {
        pages << db->messagesThrow(data, chat, 1, 600, false);
        pages << db->messagesThrow(data, chat, 2, 600, false);
    }
    // Nothing at all at a path said to be absent; something at one that is not.
    const auto nothingAt = [](const QString& path) {
        const QFileInfo info(path);
        return !info.exists() && !info.isSymLink();
    };
    int absent = 0, present = 0;
    for (const QList<_Message>& page : pages) {
        for (const _Message& m : page) {
            QStringList fromPage, byItself;
            describe(m, fromPage);
            describe(alone(m.Z_PK), byItself);
            QCOMPARE(fromPage, byItself);
            if (!m.media) continue;
            for (const auto& path : {qMakePair(m.media->displayPath, m.media->displayAbsent),
                                     qMakePair(m.media->thumbPath, m.media->thumbAbsent)}) {
                if (path.first.isEmpty()) continue;
                QVERIFY2(path.second == nothingAt(path.first), qPrintable(path.first));
                ++(path.second ? absent : present);
            }
        }
    }
    QVERIFY2(absent > 0 && present > 0, qPrintable(QStringLiteral("%1 %2").arg(absent).arg(present)));
    // The first page holds more media items than one list of keys, parents, quotes and
    // receipts (its messages' keys make several lists).
    int withMedia = 0, withReceipts = 0, withParent = 0, withQuote = 0;
    for (const _Message& m : pages.first()) {
        withMedia += m.media ? 1 : 0;
        withReceipts += m.receipts.isEmpty() ? 0 : 1;
        withParent += m.parent ? 1 : 0;
        withQuote += m.media && !m.media->quoted.isEmpty() ? 1 : 0;
    }
    QVERIFY2(withMedia > 600, qPrintable(QString::number(withMedia)));
    QVERIFY(withReceipts > 0);
    QVERIFY(withParent > 0);
    QVERIFY(withQuote > 0);
}

void TestStorePage::firstPageOfChatInStoreOrder_data() {
    QTest::addColumn<QString>("schema");
    QTest::addColumn<QByteArray>("change");  // SQL run on the store before it is opened
    QTest::addColumn<int>("pageSize");
    QTest::addColumn<bool>("byCount");  // pageSize is added to each chat's number of messages

    const QByteArray none;
    const QByteArray mixed(kMixedOrderValues);
    // Dates that a double cannot tell apart, whose sort orders run against them.
    const QByteArray large(
        "update ZWAMESSAGE set ZMESSAGEDATE = 9007199254740992 + (Z_PK % 3), ZSORT = -Z_PK;");
    // Integers against reals between them, and negative dates.
    const QByteArray intReal(
        "update ZWAMESSAGE set ZMESSAGEDATE = case Z_PK % 5 when 0 then 5 when 1 then 5.5 when 2 then 4.75 "
        "when 3 then -6 else -6.5 end, ZSORT = Z_PK % 2;");
    // Texts and blobs, which SQLite orders after every number.
    const QByteArray texts(
        "update ZWAMESSAGE set ZMESSAGEDATE = 'later' where Z_PK % 11 = 0;"
        "update ZWAMESSAGE set ZSORT = x'00' where Z_PK % 13 = 0;");

    for (const QString& schema : {QStringLiteral("whatsapp"), QStringLiteral("template")}) {
        const QByteArray s = schema.toUtf8();
        QTest::newRow(s + ", whole chats") << schema << none << 5000 << false;
        QTest::newRow(s + ", chats larger than the page") << schema << none << 40 << false;
        QTest::newRow(s + ", chats of exactly a page") << schema << none << 0 << true;
        QTest::newRow(s + ", chats of one more than a page") << schema << none << -1 << true;
        QTest::newRow(s + ", no limit") << schema << none << -1 << false;
        QTest::newRow(s + ", NULL, real and equal dates") << schema << mixed << 5000 << false;
        QTest::newRow(s + ", NULL, real and equal dates, larger chats") << schema << mixed << 40 << false;
        QTest::newRow(s + ", dates beyond a double's precision") << schema << large << 5000 << false;
        QTest::newRow(s + ", integer and real dates") << schema << intReal << 5000 << false;
        QTest::newRow(s + ", text and blob dates") << schema << texts << 5000 << false;
        QTest::newRow(s + ", no table of receipts")
            << schema << QByteArray("drop table ZWAMESSAGEINFO;") << 5000 << false;
    }
}

// The first page of each chat, newest and oldest first, holds the messages of the store's own
// order (the chat's listed messages by date, sort order and key, as SQLite orders them), each as
// it reads alone: with its media item, quote, parent and receipts.
void TestStorePage::firstPageOfChatInStoreOrder() {
    QFETCH(QString, schema);
    QFETCH(QByteArray, change);
    QFETCH(int, pageSize);
    QFETCH(bool, byCount);
    // One store for each schema and change: the rows of other page sizes read it again.
    const bool whatsapp = schema == QLatin1String("whatsapp");
    GeneratedStore store;
    const QString err = changedStore(schema, 250, change, &store);
    QVERIFY2(err.isEmpty(), qPrintable(err));
    Sqlite3DB rows;
    rows.openThrow(store.path("db"), Sqlite3DB::ReadWrite);
    bool hadReceipts = false;
    {
        Sqlite3Cursor table =
            rows.queryThrow(Sqlite3Sql("select count(*) from sqlite_master where name='ZWAMESSAGEINFO'"));
        hadReceipts = table.moveNext() && table.getInt64(0) > 0;
    }
    QSharedPointer<IOSWhatsAppDb> db(new IOSWhatsAppDb(store.path("db"), store.path("contacts"),
                                                       QDir(store.path("media_root")),
                                                       QDir(store.path("profile_dir")), !whatsapp));
    WhatsAppData data(db, 5000);
    db->loadDataThrow(data);

    int chats = 0, withMedia = 0, withReceipts = 0;
    for (_ChatSession* chat : data.chatSessions()) {
        const int size = byCount ? int(db->messagesCountThrow(chat)) + pageSize : pageSize;
        if (size == 0) continue;
        for (const bool asc : {true, false}) {
            Sqlite3Sql sql(
                QStringLiteral("select Z_PK from ZWAMESSAGE where ZCHATSESSION=? and ZMESSAGETYPE+0 in "
                               "(0,1,2,3,4,5,7,8,11,15) order by ZMESSAGEDATE %1, ZSORT %1, Z_PK %1 limit ?")
                    .arg(asc ? QStringLiteral("asc") : QStringLiteral("desc")));
            sql.addInt64Param(chat->Z_PK);
            sql.addInt64Param(size);
            QList<qint64> expected;
            {
                Sqlite3Cursor cursor = rows.queryThrow(sql);
                while (cursor.moveNext()) expected << cursor.getInt64(0);
            }

            const QList<_Message> page = db->messagesThrow(data, chat, 1, size, asc);
            QList<qint64> got;
            for (const _Message& m : page) got << m.Z_PK;
            QVERIFY2(got == expected, qPrintable(chat->ZCONTACTJID + (asc ? " ascending" : " descending")));
            for (const _Message& m : page) {
                Sqlite3Sql one("select * from ZWAMESSAGE where Z_PK=?");
                one.addInt64Param(m.Z_PK);
                Sqlite3Cursor cursor = rows.queryThrow(one);
                QVERIFY(cursor.moveNext());
                _Message alone;
                db->readMessage(cursor, data, alone);
                QStringList fromPage, byItself;
                describe(m, fromPage);
                describe(alone, byItself);
                QCOMPARE(fromPage, byItself);
                withMedia += m.media ? 1 : 0;
                withReceipts += m.receipts.isEmpty() ? 0 : 1;
            }
        }
        ++chats;
    }
    QVERIFY2(chats >= 4, qPrintable(QString::number(chats)));
    QVERIFY(withMedia > 0);
    QCOMPARE(withReceipts > 0, hadReceipts);
}

void TestStorePage::spansReadTheListInOrder_data() {
    QTest::addColumn<QString>("schema");
    QTest::addColumn<QByteArray>("change");  // SQL run on the store before it is opened
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<bool>("spans");  // whether the store can be read in spans

    const QByteArray none;
    const QByteArray mixed(kMixedOrderValues);
    const QByteArray large(
        "update ZWAMESSAGE set ZMESSAGEDATE = 9007199254740992 + (Z_PK % 40), ZSORT = -Z_PK;");
    const QByteArray intReal(
        "update ZWAMESSAGE set ZMESSAGEDATE = (Z_PK % 60) / 2 + case Z_PK % 3 when 0 then 0 when 1 then 0.0 "
        "else 0.5 end, ZSORT = Z_PK % 2;");
    const QByteArray removed(
        "update ZWACHATSESSION set ZREMOVED = 1 where Z_PK = (select min(ZCHATSESSION) from ZWAMESSAGE);");
    for (const QString& schema : {QStringLiteral("whatsapp"), QStringLiteral("template")}) {
        const QByteArray s = schema.toUtf8();
        QTest::newRow(s + ", dates of the generator") << schema << none << false << true;
        QTest::newRow(s + ", NULL, real and equal dates") << schema << mixed << false << true;
        QTest::newRow(s + ", dates beyond a double's precision") << schema << large << false << true;
        QTest::newRow(s + ", integer and real dates of equal value") << schema << intReal << false << true;
        QTest::newRow(s + ", only read") << schema << none << true << true;
        // Cannot be cut by dates: read page after page.
        QTest::newRow(s + ", a text date")
            << schema << QByteArray("update ZWAMESSAGE set ZMESSAGEDATE = 'later' where Z_PK % 97 = 0;")
            << false << false;
        QTest::newRow(s + ", one date for most messages")
            << schema << QByteArray("update ZWAMESSAGE set ZMESSAGEDATE = 5 where Z_PK % 8 > 0;") << false
            << false;
        QTest::newRow(s + ", no date")
            << schema << QByteArray("update ZWAMESSAGE set ZMESSAGEDATE = NULL;") << false << false;
        QTest::newRow(s + ", write-ahead log")
            << schema << QByteArray("pragma journal_mode=wal;") << false << false;
        // Only read, it is read as it stands: every connection sees the same.
        QTest::newRow(s + ", write-ahead log, only read")
            << schema << QByteArray("pragma journal_mode=wal;") << true << true;
    }
    // (A local database gets the index back when it is opened.)
    QTest::newRow("whatsapp, no index of the dates")
        << QStringLiteral("whatsapp") << QByteArray("drop index ZWAMESSAGE_ZMESSAGEDATE_INDEX;") << false
        << false;
    QTest::newRow("whatsapp, removed chat hidden from a store only read")
        << QStringLiteral("whatsapp") << removed << true << true;
}

// The spans of all chats, read at once on their connections, give the messages of the list
// page after page gives, in the same order, each read alike; where a store cannot be cut into
// spans that hold the same, there are none.
void TestStorePage::spansReadTheListInOrder() {
    QFETCH(QString, schema);
    QFETCH(QByteArray, change);
    QFETCH(bool, readOnly);
    QFETCH(bool, spans);
    if (std::thread::hardware_concurrency() < 2) QSKIP("spans are read only with two cores or more");
    const bool whatsapp = schema == QLatin1String("whatsapp");
    GeneratedStore store;
    const QString err = changedStore(schema, 1500, change, &store);
    QVERIFY2(err.isEmpty(), qPrintable(err));
    QSharedPointer<IOSWhatsAppDb> db(new IOSWhatsAppDb(store.path("db"), store.path("contacts"),
                                                       QDir(store.path("media_root")),
                                                       QDir(store.path("profile_dir")), !whatsapp));
    db->setReadOnly(readOnly);
    WhatsAppData data(db, 5000);
    db->loadDataThrow(data);

    for (const bool asc : {true, false}) {
        const QString order = asc ? QStringLiteral("ascending") : QStringLiteral("descending");
        const QList<_Message> list = db->messagesThrow(data, nullptr, 1, 100000, asc);
        QCOMPARE(qint64(list.size()), db->messagesCountThrow(nullptr));
        QVERIFY(list.size() > 500);
        std::unique_ptr<MessageSpans> cut = db->messageSpansThrow(data, asc, 60);
        QVERIFY2(bool(cut) == spans, qPrintable(order));
        if (!cut) continue;
        QVERIFY(cut->readers() >= 2);
        QVERIFY2(cut->spanCount() > 10, qPrintable(QString::number(cut->spanCount())));

        // Every reader on a thread of its own, all at once, as the exports read them.
        std::vector<QList<_Message>> read(size_t(cut->spanCount()));
        std::vector<QString> errors(size_t(cut->readers()));
        std::vector<std::thread> threads;
        for (int r = 0; r < cut->readers(); ++r) {
            threads.emplace_back([&, r] {
                try {
                    for (int i = r; i < cut->spanCount(); i += cut->readers())
                        read[size_t(i)] = cut->spanThrow(i);
                } catch (const std::exception& e) {
                    errors[size_t(r)] = QString::fromUtf8(e.what());
                }
            });
        }
        for (std::thread& t : threads) t.join();
        for (const QString& e : errors) QVERIFY2(e.isEmpty(), qPrintable(e));

        QStringList fromSpans, fromPages;
        int emptySpans = 0;
        for (const QList<_Message>& span : read) {
            emptySpans += span.isEmpty() ? 1 : 0;
            for (const _Message& m : span) describe(m, fromSpans);
        }
        for (const _Message& m : list) describe(m, fromPages);
        QVERIFY2(emptySpans < cut->spanCount() / 2, qPrintable(QString::number(emptySpans)));
        QCOMPARE(fromSpans.size(), fromPages.size());
        for (int i = 0; i < fromPages.size(); ++i)
            QVERIFY2(fromSpans[i] == fromPages[i],
                     qPrintable(order + ": " + fromSpans[i] + " / " + fromPages[i]));
        cut.reset();
        // The store's connection reads and pages on as before once the spans are gone.
        QCOMPARE(db->messagesThrow(data, nullptr, 2, 100, asc).size(), 100);
    }
}

TLX_TEST_MAIN(TestStorePage)
#include "tst_storepage.moc"
