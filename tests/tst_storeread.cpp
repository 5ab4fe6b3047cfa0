// Reading a store: chats with groups and members, counts and pages, and every
// message with its media item, quote, parent and receipts, checked against the
// description that the fixture generator writes beside each store.
#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "db/IOSWhatsAppDb.h"
#include "generatedstore.h"
#include "rawsql.h"
#include "testutil.h"
#include "whatsapp/WAMsgsSource.h"
#include "whatsapp/WhatsAppData.h"

namespace {

// One generated store, its description, and the program's store object over it.
struct Fixture : GeneratedStore {
    QSharedPointer<IOSWhatsAppDb> db;
    WhatsAppData data;

    QList<QJsonObject> listedChats() const {
        QList<QJsonObject> out;
        for (const QJsonValue& v : desc.value("chats").toArray()) {
            const QJsonObject c = v.toObject();
            const QString kind = c.value("kind").toString();
            if (!c.value("removed").toBool() && (kind == "personal" || kind == "group")) out << c;
        }
        return out;
    }
};

QList<qint64> toKeys(const QJsonValue& v) {
    QList<qint64> out;
    for (const QJsonValue& k : v.toArray()) out << qint64(k.toDouble());
    return out;
}

QList<qint64> keysOf(const QList<_Message>& msgs) {
    QList<qint64> out;
    for (const _Message& m : msgs) out << m.Z_PK;
    return out;
}

// Seconds since 1970 of a receipt time, -1 when not recorded.
qint64 secs(const QDateTime& t) {
    return t.isValid() ? t.toSecsSinceEpoch() : -1;
}
qint64 secs(const QJsonValue& v) {
    return v.isNull() ? -1 : qint64(v.toDouble());
}

// The store with its connection in reach, to count the work SQLite does.
class CountingStore : public IOSWhatsAppDb {
public:
    using IOSWhatsAppDb::IOSWhatsAppDb;
    sqlite3* handle() { return db.handle(); }
};

int countStep(void* counter) {
    ++*static_cast<qint64*>(counter);
    return 0;
}

}  // namespace

class TestStoreRead : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void chats_data();
    void chats();
    void countsAndPages_data();
    void countsAndPages();
    void messages_data();
    void messages();
    void pagesOfChangedStore_data();
    void pagesOfChangedStore();
    void notAStore_data();
    void notAStore();
    void chatPageReadsOnlyItsChat();

private:
    void addStores();
    Fixture& fixture(const QString& name);
    QString readMedia(const QJsonObject& expected, const _Message& m, const Fixture& fx);

    QTemporaryDir m_tmp;
    QMap<QString, QStringList> m_args;
    QMap<QString, bool> m_upgrade;
    std::map<QString, std::unique_ptr<Fixture>> m_fixtures;
};

void TestStoreRead::initTestCase() {
    QVERIFY(m_tmp.isValid());
    const QStringList odd{"--bad-paths", "--parent-loop", "--empty-stanza"};
    // An app folder as WhatsApp keeps it (quotes in ZMETADATA), never upgraded.
    m_args["whatsapp app"] =
        QStringList{"--layout", "app", "--schema", "whatsapp", "--contacts", "--odd-types"} + odd;
    m_upgrade["whatsapp app"] = false;
    // A local database written by this program (quotes in the QV_ columns).
    m_args["template local"] = QStringList{"--schema", "template", "--upgraded"} + odd;
    m_upgrade["template local"] = true;
    // A template store that the first open upgrades.
    m_args["template to upgrade"] = QStringList{"--schema", "template", "--bad-paths"};
    m_upgrade["template to upgrade"] = true;
    // A WhatsApp store with decoys in the QV_ columns, which the archive overrides.
    m_args["whatsapp upgraded"] = QStringList{"--schema", "whatsapp", "--upgraded"};
    m_upgrade["whatsapp upgraded"] = true;
    // A WhatsApp store without its optional columns and tables.
    m_args["whatsapp without optional"] = QStringList{"--schema", "whatsapp", "--no-optional"};
    m_upgrade["whatsapp without optional"] = false;
}

void TestStoreRead::addStores() {
    QTest::addColumn<QString>("store");
    for (auto it = m_args.cbegin(); it != m_args.cend(); ++it)
        QTest::newRow(qPrintable(it.key())) << it.key();
}

Fixture& TestStoreRead::fixture(const QString& name) {
    auto& slot = m_fixtures[name];
    if (slot) return *slot;
    slot.reset(new Fixture);
    Fixture& fx = *slot;
    QString err;
    if (!fx.generate(m_tmp.path() + "/" + QString(name).replace(' ', '_'), m_args[name], &err))
        qFatal("make_store.py failed: %s", qPrintable(err));
    fx.db.reset(new IOSWhatsAppDb(fx.path("db"), fx.path("contacts"), QDir(fx.path("media_root")),
                                  QDir(fx.path("profile_dir")), m_upgrade[name]));
    fx.data = WhatsAppData(fx.db, 5000);
    fx.db->loadDataThrow(fx.data);
    return fx;
}

// ---------------------------------------------------------------------------

void TestStoreRead::chats_data() {
    addStores();
}

void TestStoreRead::chats() {
    QFETCH(QString, store);
    Fixture& fx = fixture(store);
    const QList<QJsonObject> expected = fx.listedChats();
    // The broadcast list and removed chats are not read.
    QCOMPARE(fx.data.chatSessions().size(), expected.size());
    int groups = 0, members = 0;
    for (const QJsonObject& c : expected) {
        const qint64 pk = qint64(c.value("pk").toDouble());
        _ChatSession* chat = fx.data.chat(pk);
        QVERIFY2(chat, qPrintable(c.value("jid").toString()));
        QCOMPARE(chat->ZCONTACTJID, c.value("jid").toString());
        QCOMPARE(chat->ZPARTNERNAME, c.value("name").toString());
        // Profile pictures lie in the profile folder, or nowhere when the JID would leave it.
        if (c.value("bad").toBool() && c.value("profile").toString().contains("/")) {
            QCOMPARE(chat->photoPath, QString());
            QCOMPARE(chat->thumbPath, QString());
        } else {
            const QDir profiles(fx.path("profile_dir"));
            QCOMPARE(chat->photoPath, profiles.absoluteFilePath(c.value("profile").toString() + ".jpg"));
            QCOMPARE(chat->thumbPath, profiles.absoluteFilePath(c.value("profile").toString() + ".thumb"));
            QCOMPARE(QFile::exists(chat->photoPath), c.value("photo").toBool());
        }
        const qint64 groupPk = qint64(c.value("group_pk").toDouble());
        if (c.value("kind").toString() == "group") {
            QVERIFY(chat->group);
            QCOMPARE(chat->group->Z_PK, groupPk);
            QCOMPARE(chat->group->chat, chat);
            QCOMPARE(chat->group->ZCHATSESSION, pk);
            QCOMPARE(fx.data.group(groupPk), chat->group);
            ++groups;
        } else {
            QVERIFY(!chat->group);
        }
        const QJsonArray ms = c.value("members").toArray();
        QCOMPARE(chat->members.size(), ms.size());
        for (const QJsonValue& v : ms) {
            const QJsonObject m = v.toObject();
            _GroupMember* member = chat->members.value(m.value("jid").toString());
            QVERIFY(member);
            QCOMPARE(member->Z_PK, qint64(m.value("pk").toDouble()));
            QCOMPARE(member->ZCONTACTNAME, m.value("name").toString());
            QCOMPARE(member->ZCHATSESSION, pk);
            QCOMPARE(fx.data.member(member->Z_PK), member);
            ++members;
        }
    }
    QCOMPARE(fx.data.groups().size(), groups);
    QCOMPARE(fx.data.members().size(), members);
}

// ---------------------------------------------------------------------------

void TestStoreRead::countsAndPages_data() {
    addStores();
}

void TestStoreRead::countsAndPages() {
    QFETCH(QString, store);
    Fixture& fx = fixture(store);
    // Every chat, then all chats together: across chats by date, sort order and key.
    QList<qint64> all;
    QList<QPair<_ChatSession*, QList<qint64>>> cases;
    for (const QJsonObject& c : fx.listedChats()) {
        const QList<qint64> listed = toKeys(c.value("listed"));
        cases << qMakePair(fx.data.chat(qint64(c.value("pk").toDouble())), listed);
        all += listed;
    }
    std::sort(all.begin(), all.end(), [&](qint64 a, qint64 b) {
        const QJsonObject x = fx.message(a), y = fx.message(b);
        const auto kx = std::make_tuple(x.value("date").toDouble(), x.value("sort").toDouble(), a);
        const auto ky = std::make_tuple(y.value("date").toDouble(), y.value("sort").toDouble(), b);
        return kx < ky;
    });
    QCOMPARE(all.size(), fx.desc.value("counts").toObject().value("listed").toInt());
    cases << qMakePair(static_cast<_ChatSession*>(nullptr), all);

    for (const auto& c : cases) {
        const QString what = c.first ? c.first->ZCONTACTJID : QStringLiteral("all chats");
        QCOMPARE(fx.db->messagesCountThrow(c.first), qint64(c.second.size()));
        // Small pages, so that page borders fall between messages of the same date.
        const int pageSize = 7;
        for (bool asc : {true, false}) {
            QList<qint64> got;
            const int pages = (c.second.size() + pageSize - 1) / pageSize;
            for (int p = 1; p <= pages; ++p) {
                const QList<_Message> page = fx.db->messagesThrow(fx.data, c.first, p, pageSize, asc);
                QVERIFY2(page.size() == pageSize || p == pages, qPrintable(what));
                got += keysOf(page);
            }
            QList<qint64> expected = c.second;
            if (!asc) std::reverse(expected.begin(), expected.end());
            QVERIFY2(got == expected, qPrintable(what + (asc ? " ascending" : " descending")));
            QVERIFY(fx.db->messagesThrow(fx.data, c.first, pages + 1, pageSize, asc).isEmpty());
        }
    }

    // The same through a data source and the page cache.
    WAMsgsDataSource source(fx.data, nullptr, true);
    QCOMPARE(source.size(), qint64(all.size()));
    for (qint64 i = 0; i < source.size(); ++i) QCOMPARE(source.msg(i).Z_PK, all.at(int(i)));
}

// ---------------------------------------------------------------------------

void TestStoreRead::messages_data() {
    addStores();
}

void TestStoreRead::messages() {
    QFETCH(QString, store);
    Fixture& fx = fixture(store);
    const QDir root(fx.path("media_root"));
    int checkedMedia = 0, checkedQuotes = 0, checkedParents = 0, checkedReceipts = 0;
    for (const QJsonObject& c : fx.listedChats()) {
        _ChatSession* chat = fx.data.chat(qint64(c.value("pk").toDouble()));
        const QList<_Message> msgs = fx.db->messagesThrow(fx.data, chat, 1, 5000, true);
        for (const _Message& m : msgs) {
            const QJsonObject e = fx.message(m.Z_PK);
            const QString where = QStringLiteral("%1 message %2").arg(store).arg(m.Z_PK);
            const QJsonObject media = e.value("media").toObject();
            const int type = e.value("type").toInt();
            const QString url = media.value("url").toString();

            // URL messages are read as text messages, their address as text, without media.
            QCOMPARE(m.ZMESSAGETYPE, type == 7 ? 0 : type);
            QCOMPARE(m.ZTEXT, type == 7 && !url.isEmpty() ? url : e.value("text").toString());
            QCOMPARE(m.chat, chat);
            QCOMPARE(m.ZCHATSESSION, chat->Z_PK);
            QCOMPARE(m.ZMESSAGEDATE, e.value("date").toDouble());
            QCOMPARE(m.ZSORT, qint64(e.value("sort").toDouble()));
            QCOMPARE(m.ZISFROMME != 0, e.value("from_me").toBool());
            QCOMPARE(m.ZSTANZAID, e.value("stanza").toString());
            QCOMPARE(m.ZFROMJID, e.value("from_jid").toString());
            QCOMPARE(m.ZTOJID, e.value("to_jid").toString());
            QCOMPARE(m.ZSTARRED, e.value("starred").toInt());
            QCOMPARE(m.ZBROADCAST, qint64(e.value("broadcast").toDouble()));
            QCOMPARE(m.ZGROUPMEMBER, qint64(e.value("member").toDouble()));
            QCOMPARE(m.member ? m.member->ZMEMBERJID : QString(), e.value("member_jid").toString());

            if (media.isEmpty() || type == 7) {
                QVERIFY2(!m.media, qPrintable(where));
            } else {
                QVERIFY2(m.media, qPrintable(where));
                const QString failure = readMedia(e, m, fx);
                QVERIFY2(failure.isEmpty(), qPrintable(where + ": " + failure));
                ++checkedMedia;
            }

            const QJsonObject quote = e.value("quote").toObject();
            if (quote.isEmpty()) {
                QVERIFY2(!m.media || m.media->quoted.isEmpty(), qPrintable(where));
            } else {
                const _QuotedMsg& q = m.media->quoted;
                QCOMPARE(q.sender, quote.value("sender").toString());
                // The name of the user's own quoted message is never shown ("You").
                if (!q.sender.isEmpty()) QCOMPARE(q.senderName, quote.value("sender_name").toString());
                QCOMPARE(q.summary().startsWith("[QUOTED]You: "), q.sender.isEmpty());
                QCOMPARE(q.stanzaId, quote.value("stanza").toString());
                std::string blob;
                q.msg.SerializeToString(&blob);
                QCOMPARE(QByteArray(blob.data(), int(blob.size())).toHex(),
                         quote.value("blob").toString().toLatin1());
                ++checkedQuotes;
            }

            // The parent chain as stored, cut where it names no row or comes back to itself.
            QList<qint64> expectedChain, chain;
            QSet<qint64> seen{m.Z_PK};
            for (QJsonValue p = e.value("parent"); !p.isNull() && !p.isUndefined();) {
                const qint64 key = qint64(p.toDouble());
                if (seen.contains(key) || fx.message(key).isEmpty()) break;
                expectedChain << key;
                seen << key;
                p = fx.message(key).value("parent");
            }
            for (QSharedPointer<_Message> p = m.parent; p; p = p->parent) {
                chain << p->Z_PK;
                QCOMPARE(p->ZTEXT, fx.message(p->Z_PK).value("text").toString());
                QVERIFY(chain.size() <= 32);
            }
            QCOMPARE(chain, expectedChain);
            checkedParents += chain.size();

            const QJsonArray receipts = e.value("receipts").toArray();
            QCOMPARE(m.receipts.size(), receipts.size());
            for (int i = 0; i < receipts.size(); ++i) {
                const QJsonObject r = receipts.at(i).toObject();
                QCOMPARE(m.receipts.at(i).jid, r.value("jid").toString());
                QCOMPARE(secs(m.receipts.at(i).deliveredTime), secs(r.value("delivered")));
                QCOMPARE(secs(m.receipts.at(i).readTime), secs(r.value("read")));
                ++checkedReceipts;
            }
        }
    }
    // Each store shows what it holds: media everywhere, quotes, parents and receipts where the schema has
    // them.
    QVERIFY(checkedMedia > 10);
    const bool optional = store != "whatsapp without optional";
    QCOMPARE(checkedQuotes > 0, optional && fx.desc.value("quotes_in").toString() != "");
    QCOMPARE(checkedParents > 0, optional && store != "template to upgrade");
    QCOMPARE(checkedReceipts > 0, optional && store != "template to upgrade");
}

// Compares a media item with its description; answers what differs.
QString TestStoreRead::readMedia(const QJsonObject& e, const _Message& m, const Fixture& fx) {
    const QJsonObject d = e.value("media").toObject();
    const _MediaItem& media = *m.media;
    const QDir root(fx.path("media_root"));
    if (media.Z_PK != qint64(d.value("pk").toDouble())) return "key";
    if (media.ZMEDIALOCALPATH != d.value("path").toString() || media.ZMEDIAURL != d.value("url").toString())
        return "stored path or url";
    if (media.ZFILESIZE != qint64(d.value("size").toDouble()) ||
        media.ZLATITUDE != d.value("latitude").toDouble() ||
        media.ZVCARDNAME != d.value("vcard_name").toString())
        return "columns";
    QStringList cards;
    for (const QJsonValue& v : d.value("vcards").toArray()) cards << v.toString();
    if (media.vCards != cards) return "contact cards";
    // A document's title: its author name, else its text, trimmed.
    const QString title = e.value("type").toInt() == 8 ? (d.value("author").toString().trimmed().isEmpty()
                                                              ? e.value("text").toString().trimmed()
                                                              : d.value("author").toString().trimmed())
                                                       : d.value("title").toString();
    if (media.ZTITLE != title) return "title " + media.ZTITLE;

    // Paths that would leave the media folder give nothing at all.
    if (d.value("bad").toBool()) {
        if (!media.mediaPath.isEmpty() || !media.thumbPath.isEmpty() || !media.xmppThumbPath.isEmpty() ||
            !media.displayPath.isEmpty())
            return "unsafe path kept: " + media.mediaPath + " " + media.thumbPath + " " + media.xmppThumbPath;
        return QString();
    }
    const QString file = d.value("file").toString();
    const QString thumb = d.value("thumb_file").toString();
    if (!file.isEmpty()) {
        if (media.mediaPath != root.absoluteFilePath(file)) return "media path " + media.mediaPath;
    } else if (!d.value("path").toString().isEmpty()) {
        // A missing file keeps a path in its folder, never the thumbnail's.
        const QString stored = d.value("path").toString();
        const QString folder =
            QFileInfo(root.absoluteFilePath(stored.mid(stored.startsWith('/') ? 1 : 0))).path();
        if (QFileInfo(media.mediaPath).path() != folder || QFile::exists(media.mediaPath))
            return "missing media path " + media.mediaPath;
    } else if (!media.mediaPath.isEmpty()) {
        return "media path without a stored path";
    }
    if (!thumb.isEmpty() && media.thumbPath != root.absoluteFilePath(thumb))
        return "thumbnail " + media.thumbPath;
    if (thumb.isEmpty() && media.thumbPath != media.mediaPath)
        return "thumbnail without a file " + media.thumbPath;
    const QString shown = !file.isEmpty()
                              ? root.absoluteFilePath(file)
                              : (!thumb.isEmpty() ? root.absoluteFilePath(thumb) : media.mediaPath);
    if (media.displayPath != shown) return "display path " + media.displayPath;
    return QString();
}

// ---------------------------------------------------------------------------

namespace {

// The listed messages' keys in page order, of every chat or of the chat with key chatPk.
QList<qint64> rawKeys(const QString& dbPath, bool asc, qint64 chatPk = 0) {
    const QString dir = asc ? "asc" : "desc";
    const QString sql =
        QString(
            "select m.Z_PK from ZWAMESSAGE m join ZWACHATSESSION c on c.Z_PK=m.ZCHATSESSION "
            "where (c.ZCONTACTJID like '%@s.whatsapp.net' or c.ZCONTACTJID like '%@g.us') and "
            "m.ZMESSAGETYPE in (0,1,2,3,4,5,7,8,11,15) %2"
            "order by m.ZMESSAGEDATE %1, m.ZSORT %1, m.Z_PK %1")
            .arg(dir, chatPk > 0 ? QString("and c.Z_PK=%1 ").arg(chatPk) : QString());
    QList<qint64> out;
    for (const QStringList& r : rawsql::rows(dbPath, sql)) out << r[0].toLongLong();
    return out;
}

}  // namespace

void TestStoreRead::pagesOfChangedStore_data() {
    QTest::addColumn<QByteArray>("before");   // SQL run before the first page
    QTest::addColumn<QByteArray>("between");  // SQL run by another connection after the first page
    QTest::addColumn<bool>("reopen");         // the store is closed between the pages and opened again
    QTest::addColumn<QByteArray>(
        "chatSql");  // select of the key of the chat whose pages are read; "" for all
    // Messages without a date or sort order, and of the same date as their neighbours.
    const QByteArray nulls =
        "update ZWAMESSAGE set ZMESSAGEDATE=null where Z_PK between 3 and 14 or Z_PK in (30, 60);"
        "update ZWAMESSAGE set ZSORT=null where Z_PK in (5, 50);"
        "update ZWAMESSAGE set ZMESSAGEDATE=(select ZMESSAGEDATE from ZWAMESSAGE where Z_PK=40)"
        " where Z_PK between 41 and 47;";
    const QByteArray deleteFirst =
        "delete from ZWAMESSAGE where Z_PK=(select Z_PK from ZWAMESSAGE where ZMESSAGETYPE=0 "
        "order by ZMESSAGEDATE limit 1);";
    // Each case for the list of all chats and for the list of the chat that the change touches.
    const QByteArray firstChat =
        "select ZCHATSESSION from ZWAMESSAGE where ZMESSAGETYPE=0 order by ZMESSAGEDATE limit 1";
    for (const bool oneChat : {false, true}) {
        const QByteArray chat = oneChat ? firstChat : QByteArray();
        const char* of = oneChat ? ", one chat" : "";
        QTest::addRow("no change%s", of) << QByteArray() << QByteArray() << false << chat;
        QTest::addRow("missing dates and sort orders%s", of) << nulls << QByteArray() << false << chat;
        QTest::addRow("message deleted between pages%s", of) << QByteArray() << deleteFirst << false << chat;
        QTest::addRow("message added between pages%s", of)
            << nulls
            << QByteArray(
                   "insert into ZWAMESSAGE(ZCHATSESSION, ZMESSAGETYPE, ZMESSAGEDATE, ZSORT, ZTEXT) "
                   "select ZCHATSESSION, 0, ZMESSAGEDATE, ZSORT, 'new' from ZWAMESSAGE where Z_PK=1;")
            << false
            << (oneChat ? QByteArray("select ZCHATSESSION from ZWAMESSAGE where Z_PK=1") : QByteArray());
        // As after a backup into the store: its repair pass closes the store, which opens again.
        QTest::addRow("message deleted while the store was closed%s", of)
            << QByteArray() << deleteFirst << true << chat;
        QTest::addRow("store closed and opened again%s", of) << QByteArray() << QByteArray() << true << chat;
    }
}

void TestStoreRead::pagesOfChangedStore() {
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, between);
    QFETCH(bool, reopen);
    QFETCH(QByteArray, chatSql);
    QTemporaryDir dir;
    const QString path = dir.path() + "/store";
    QString err;
    QVERIFY2(
        testutil::runFixture("make_store.py", {"--out", path, "--schema", "template", "--upgraded"}, &err),
        qPrintable(err));
    const QString dbPath = path + "/ChatStorage.sqlite";
    sqlite3* raw = nullptr;
    QCOMPARE(sqlite3_open(dbPath.toUtf8().constData(), &raw), SQLITE_OK);
    QCOMPARE(sqlite3_exec(raw, before.constData(), nullptr, nullptr, nullptr), SQLITE_OK);

    QSharedPointer<IOSWhatsAppDb> db(new IOSWhatsAppDb(dbPath, QString(), QDir(path + "/Library"),
                                                       QDir(path + "/Library/Media/Profile"), true));
    WhatsAppData data(db, 5000);
    db->loadDataThrow(data);
    qint64 chatPk = 0;
    if (!chatSql.isEmpty()) {
        sqlite3_stmt* stmt = nullptr;
        QCOMPARE(sqlite3_prepare_v2(raw, chatSql.constData(), -1, &stmt, nullptr), SQLITE_OK);
        if (sqlite3_step(stmt) == SQLITE_ROW) chatPk = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        QVERIFY(chatPk > 0);
    }
    _ChatSession* chat = chatPk > 0 ? data.chat(chatPk) : nullptr;
    QCOMPARE(chat != nullptr, chatPk > 0);
    for (bool asc : {true, false}) {
        const int pageSize = 7;
        // For one chat two pages are read before the change: the second one is read
        // by the chat's sorted keys, which the change must not leave stale.
        const int pagesBefore = chat ? 2 : 1;
        QList<qint64> got;
        for (int p = 1; p <= pagesBefore; ++p) got += keysOf(db->messagesThrow(data, chat, p, pageSize, asc));
        QCOMPARE(got, rawKeys(dbPath, asc, chatPk).mid(0, pagesBefore * pageSize));
        QCOMPARE(got.size(), pagesBefore * pageSize);
        if (reopen) db->close();
        if (!between.isEmpty())
            QCOMPARE(sqlite3_exec(raw, between.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
        // From the next page on, each page is what the store holds now at those positions.
        const QList<qint64> now = rawKeys(dbPath, asc, chatPk);
        for (int p = pagesBefore + 1; (p - 1) * pageSize < now.size() + pageSize; ++p)
            got += keysOf(db->messagesThrow(data, chat, p, pageSize, asc));
        QCOMPARE(got.mid(pagesBefore * pageSize), now.mid(pagesBefore * pageSize));
    }
    sqlite3_close(raw);
}

void TestStoreRead::notAStore_data() {
    QTest::addColumn<QByteArray>("setup");  // SQL run on a new file; "text:" + bytes for a plain file
    QTest::addColumn<QString>("error");
    QTest::newRow("other database") << QByteArray("create table notes(id integer primary key, body text);")
                                    << "is not a WhatsApp message store";
    QTest::newRow("messages without chats")
        << QByteArray("create table ZWAMESSAGE(Z_PK integer primary key, ZTEXT varchar);") << "no table";
    QTest::newRow("not a database") << QByteArray(
                                           "text:just some text, not SQLite at all, long enough to read")
                                    << "";
}

void TestStoreRead::notAStore() {
    QFETCH(QByteArray, setup);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString path = dir.path() + "/ChatStorage.sqlite";
    if (setup.startsWith("text:")) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(setup.mid(5));
    } else {
        sqlite3* raw = nullptr;
        QCOMPARE(sqlite3_open(path.toUtf8().constData(), &raw), SQLITE_OK);
        QCOMPARE(sqlite3_exec(raw, setup.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    const QByteArray before = [&] {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    QSharedPointer<IOSWhatsAppDb> db(new IOSWhatsAppDb(path, QString(), QDir(dir.path() + "/Library"),
                                                       QDir(dir.path() + "/Library/Media/Profile"), false));
    WhatsAppData data(db, 5000);
    for (int op = 0; op < 3; ++op) {
        QString what;
        try {
            if (op == 0)
                db->loadDataThrow(data);
            else if (op == 1)
                db->messagesCountThrow(nullptr);
            else
                db->messagesThrow(data, nullptr, 1, 5000, true);
            QFAIL("no error");
        } catch (const std::runtime_error& e) {
            what = QString::fromUtf8(e.what());
        }
        QVERIFY2(what.contains(error), qPrintable(what));
        QVERIFY(!what.isEmpty());
    }
    QVERIFY(data.chatSessions().isEmpty());
    // The file is left as it was.
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), before);
}

// The first page of a small chat reads that chat's rows through its index: the work grows
// with the chat, not with the store (a walk of the date index over every message, joining
// each to its chat, would take many times the store's message count in steps). Without an
// index on the chat address, the planner chose that walk for a query by address.
void TestStoreRead::chatPageReadsOnlyItsChat() {
    Fixture fx;
    QString err;
    QVERIFY2(fx.generate(m_tmp.filePath("steps"),
                         {"--schema", "template", "--upgraded", "--chats", "40", "--messages", "20000",
                          "--media-files", "no"},
                         &err),
             qPrintable(err));
    // Without an index on the chat address, as in stores of other origin.
    QVERIFY(rawsql::exec(fx.path("db"), "drop index ZWACHATSESSION_ZCONTACTJID_INDEX"));
    QSharedPointer<CountingStore> store(new CountingStore(
        fx.path("db"), QString(), QDir(fx.path("media_root")), QDir(fx.path("profile_dir")), true));
    WhatsAppData data(store, 5000);
    store->loadDataThrow(data);
    _ChatSession* smallest = nullptr;
    qint64 smallestCount = 0;
    for (_ChatSession* chat : data.chatSessions()) {
        const qint64 n = store->messagesCountThrow(chat);
        if (n > 0 && (!smallest || n < smallestCount)) {
            smallest = chat;
            smallestCount = n;
        }
    }
    QVERIFY(smallest);
    QVERIFY(smallestCount < 2000);

    qint64 steps = 0;
    sqlite3_progress_handler(store->handle(), 1, countStep, &steps);
    // The program's page size: a page holds the whole small chat.
    const QList<_Message> page = store->messagesThrow(data, smallest, 1, 5000, false);
    sqlite3_progress_handler(store->handle(), 0, nullptr, nullptr);
    qInfo("%lld steps for the first page of a chat of %lld messages in a store of 20000", steps,
          smallestCount);
    QCOMPARE(page.size(), int(smallestCount));
    for (const _Message& m : page) QCOMPARE(m.ZCHATSESSION, smallest->Z_PK);
    QVERIFY2(steps < 5 * 20000,
             qPrintable(QString("%1 steps for a chat of %2").arg(steps).arg(smallestCount)));
}

TLX_TEST_MAIN(TestStoreRead)
#include "tst_storeread.moc"
