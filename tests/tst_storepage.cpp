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
                               x.displayPath}
                       .join('|');
        out << indent + QStringLiteral(" quote %1|%2|%3|%4")
                            .arg(x.quoted.sender, x.quoted.senderName, x.quoted.stanzaId,
                                 QString::fromLatin1(x.quoted.data().toHex()));
    }
    if (m.parent) describe(*m.parent, out, indent + QStringLiteral("  "));
}

}  // namespace

class TestStorePage : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void pageAgreesWithEachMessage_data();
    void pageAgreesWithEachMessage();

private:
    QTemporaryDir m_tmp;
};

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
    for (const QList<_Message>& page : pages) {
        for (const _Message& m : page) {
            QStringList fromPage, byItself;
            describe(m, fromPage);
            describe(alone(m.Z_PK), byItself);
            QCOMPARE(fromPage, byItself);
        }
    }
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

TLX_TEST_MAIN(TestStorePage)
#include "tst_storepage.moc"
