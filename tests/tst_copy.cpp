// Copying chats, groups, members, messages and media items into a store. The messages are
// built from the fixture generator's description of its store, so the copy is checked
// against what the generator wrote, not against the program's own reader.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <time.h>

#include <algorithm>
#include <memory>

#include "common/AppConstants.h"
#include "common/PlistCFType.h"
#include "db/IOSWhatsAppDb.h"
#include "generatedstore.h"
#include "sqlite/Sqlite3DB.h"
#include "testutil.h"
#include "whatsapp/WAReceipts.h"
#include "whatsapp/WARecords.h"
#include "whatsapp/WhatsAppData.h"

namespace {

// A store written by the generator, with its description.
struct Store : GeneratedStore {
    // Opens the generated store with its contacts file, media root and profile folder, all taken
    // from the generator's paths. The upgrade flag is passed on unchanged.
    std::unique_ptr<IOSWhatsAppDb> open(bool upgrade) const {
        return std::make_unique<IOSWhatsAppDb>(path("db"), path("contacts"), QDir(path("media_root")),
                                               QDir(path("profile_dir")), upgrade);
    }
};

// Runs the generator into root. On failure the generator's error goes to the log and false is
// returned, so the caller's QVERIFY fails with the reason just above it.
bool makeStore(const QString& root, const QStringList& args, Store* store) {
    QString err;
    if (store->generate(root, args, &err)) return true;
    qWarning("%s", qPrintable(err));
    return false;
}

// A new local database: the store file is made from the program's schema at first use.
std::unique_ptr<IOSWhatsAppDb> newLocalDb(const QString& folder) {
    // mkpath also makes Library and Library/Media, so all folders given to the database exist
    // before it is opened.
    QDir().mkpath(folder + "/Library/Media/Profile");
    // Uses an empty contacts path with upgrade set to true; the store file itself appears at the
    // first edit.
    return std::make_unique<IOSWhatsAppDb>(folder + "/ChatStorage.sqlite", QString(),
                                           QDir(folder + "/Library"), QDir(folder + "/Library/Media/Profile"),
                                           true);
}

// Read-only look at a store file after the copy committed.
class Peek {
public:
    // Opened read-write: besides reading, some tests add or change rows through db() to set up
    // unusual starting states.
    explicit Peek(const QString& path) { m_db.openThrow(path, Sqlite3DB::ReadWrite); }
    // Returns the first column of the first row as a 64-bit integer, or -1 when the query yields
    // no row.
    qint64 num(const QString& sql, const QVariantList& binds = {}) {
        Sqlite3Cursor c = m_db.queryThrow(bound(sql, binds));
        return c.moveNext() ? c.getInt64(0) : -1;
    }
    Sqlite3Cursor query(const QString& sql, const QVariantList& binds = {}) {
        return m_db.queryThrow(bound(sql, binds));
    }
    Sqlite3DB& db() { return m_db; }

private:
    // Binds each value by its QVariant type. An invalid QVariant binds NULL, so "x is ?" can match
    // a NULL column. Strings bind as text, doubles as double, and every other type (int, qint64,
    // bool) as a 64-bit integer.
    static Sqlite3Sql bound(const QString& text, const QVariantList& binds) {
        Sqlite3Sql sql(text);
        for (const QVariant& v : binds) {
            if (!v.isValid())
                sql.addNullParam();
            else if (v.type() == QVariant::String)
                sql.addTextParam(v.toString());
            else if (v.type() == QVariant::Double)
                sql.addDoubleParam(v.toDouble());
            else
                sql.addInt64Param(v.toLongLong());
        }
        return sql;
    }
    Sqlite3DB m_db;
};

// Chats, groups, members and messages as the description tells them, built the way the
// store reader hands them out (URL messages as text, documents titled).
class DescRecords {
public:
    // Builds one _ChatSession per described chat, a _GroupInfo for chats of kind "group" and a
    // _GroupMember for each listed member. All of them are owned here and freed by the destructor.
    explicit DescRecords(const QJsonObject& desc) : m_msgs(desc.value("messages").toObject()) {
        for (const QJsonValue& v : desc.value("chats").toArray()) {
            const QJsonObject c = v.toObject();
            auto* chat = new _ChatSession;
            chat->Z_PK = c.value("pk").toInt();
            chat->ZCONTACTJID = c.value("jid").toString();
            chat->ZPARTNERNAME = c.value("name").toString();
            // Chats built from the description always carry flags 3, which copyFixtureStore checks
            // unless the messages came through the reader.
            chat->ZFLAGS = 3;
            if (c.value("kind").toString() == "group") {
                auto* group = new _GroupInfo;
                group->Z_PK = c.value("group_pk").toInt();
                // Every group gets the same creation date and owner; only its key comes from the
                // description.
                group->ZCREATIONDATE = 500000000.5;
                group->ZOWNERJID = "491700000001@s.whatsapp.net";
                group->chat = chat;
                chat->group = group;
                m_groups.append(group);
            }
            for (const QJsonValue& mv : c.value("members").toArray()) {
                const QJsonObject mo = mv.toObject();
                auto* member = new _GroupMember;
                member->Z_PK = mo.value("pk").toInt();
                member->ZCHATSESSION = chat->Z_PK;
                member->ZMEMBERJID = mo.value("jid").toString();
                member->ZCONTACTNAME = mo.value("name").toString();
                member->ZISACTIVE = mo.value("active").toInt();
                // Members are found by JID within their chat and by key across all chats;
                // message() links a message's member by key.
                chat->members.insert(member->ZMEMBERJID, member);
                m_members.insert(member->Z_PK, member);
            }
            m_chats.insert(chat->Z_PK, chat);
            m_chatDesc.insert(chat->Z_PK, c);
        }
    }
    // Messages made by message() point at these chats and members, so they must not be used after
    // this object is gone.
    ~DescRecords() {
        qDeleteAll(m_chats);
        qDeleteAll(m_groups);
        qDeleteAll(m_members);
    }

    // The listed keys of every chat in turn, in the hash's order of chats.
    QList<qint64> listedKeys() const {
        QList<qint64> keys;
        for (const QJsonObject& c : m_chatDesc)
            for (const QJsonValue& k : c.value("listed").toArray()) keys << k.toVariant().toLongLong();
        return keys;
    }
    // The listed messages and the parents they pull in, each key once.
    QSet<qint64> keysWithParents() const {
        // Follows each listed key up its parent chain. It stops at a key of 0 or below, at a key
        // already taken (loops and shared parents) or after 32 steps. Example: listed key 5 with
        // parent 3, whose parent is 5, gives {5, 3}.
        QSet<qint64> keys;
        for (qint64 k : listedKeys()) {
            for (int depth = 0; k > 0 && !keys.contains(k) && depth < 32; ++depth) {
                keys.insert(k);
                k = desc(k).value("parent").toVariant().toLongLong();
            }
        }
        return keys;
    }
    // The description keys messages by decimal text. An unknown key gives an empty object, so
    // every field reads as zero or empty and there is no parent.
    QJsonObject desc(qint64 pk) const { return m_msgs.value(QString::number(pk)).toObject(); }
    const QHash<qint64, QJsonObject>& chats() const { return m_chatDesc; }
    _ChatSession* chat(qint64 pk) const { return m_chats.value(pk); }

    // Builds a message the way the store reader hands it out: chat and member are linked to this
    // object's records, and the parent chain is built recursively.
    _Message message(qint64 pk, int depth = 0) const {
        const QJsonObject d = desc(pk);
        _Message m;
        m.Z_PK = pk;
        m.ZMESSAGETYPE = d.value("type").toInt();
        m.ZGROUPEVENTTYPE = d.value("group_event").toInt();
        m.ZTEXT = d.value("text").toString();
        m.ZMESSAGEDATE = d.value("date").toDouble();
        m.ZSORT = d.value("sort").toVariant().toLongLong();
        m.ZISFROMME = d.value("from_me").toBool() ? 1 : 0;
        m.ZSTANZAID = d.value("stanza").toString();
        m.ZFROMJID = d.value("from_jid").toString();
        m.ZTOJID = d.value("to_jid").toString();
        m.ZSTARRED = d.value("starred").toInt();
        // The status set here is not what lands in the store: copies are written with status 8, as
        // the checks in copyFixtureStore and messageColumns expect.
        m.ZMESSAGESTATUS = 6;
        m.chat = m_chats.value(d.value("chat").toInt());
        m.member = m_members.value(d.value("member").toInt());
        for (const QJsonValue& rv : d.value("receipts").toArray()) {
            const QJsonObject r = rv.toObject();
            _ReceiptInfo info;
            info.jid = r.value("jid").toString();
            // A null time in the description leaves the QDateTime at its invalid default, the form
            // a receipt without that time has.
            if (!r.value("delivered").isNull())
                info.deliveredTime =
                    QDateTime::fromSecsSinceEpoch(r.value("delivered").toVariant().toLongLong());
            if (!r.value("read").isNull())
                info.readTime = QDateTime::fromSecsSinceEpoch(r.value("read").toVariant().toLongLong());
            m.receipts << info;
        }
        const QJsonObject md = d.value("media").toObject();
        // URL messages become text messages that carry the URL as their text when there is one; no
        // media item is made for them.
        if (m.ZMESSAGETYPE == WAMsgUrl) {
            if (!md.value("url").toString().isEmpty()) m.ZTEXT = md.value("url").toString();
            m.ZMESSAGETYPE = WAMsgText;
        } else if (!md.isEmpty()) {
            m.media.reset(new _MediaItem);
            _MediaItem& mi = *m.media;
            mi.Z_PK = md.value("pk").toInt();
            mi.ZMEDIALOCALPATH = md.value("path").toString();
            mi.ZTHUMBNAILLOCALPATH = md.value("thumb").toString();
            mi.ZXMPPTHUMBPATH = md.value("xmpp_thumb").toString();
            mi.ZMEDIAURL = md.value("url").toString();
            mi.ZTITLE = md.value("title").toString();
            mi.ZAUTHORNAME = md.value("author").toString();
            mi.ZVCARDNAME = md.value("vcard_name").toString();
            for (const QJsonValue& card : md.value("vcards").toArray()) mi.vCards << card.toString();
            mi.ZLATITUDE = md.value("latitude").toDouble();
            mi.ZLONGITUDE = md.value("longitude").toDouble();
            mi.ZFILESIZE = md.value("size").toVariant().toLongLong();
            // A document's title is its trimmed author name, or the trimmed message text when the
            // author name is blank.
            if (m.ZMESSAGETYPE == WAMsgDocument)
                mi.ZTITLE =
                    !mi.ZAUTHORNAME.trimmed().isEmpty() ? mi.ZAUTHORNAME.trimmed() : m.ZTEXT.trimmed();
            const QJsonObject q = d.value("quote").toObject();
            if (!q.isEmpty()) {
                // The quoted message is rebuilt from the description's hex blob; the sender and
                // stanza id are set after it.
                mi.quoted.fillFromData(QByteArray::fromHex(q.value("blob").toString().toLatin1()));
                mi.quoted.sender = q.value("sender").toString();
                mi.quoted.stanzaId = q.value("stanza").toString();
            }
        }
        const qint64 parent = d.value("parent").toVariant().toLongLong();
        // The depth limit of 8 ends a parent loop: a chain holds at most 9 messages, and the last
        // one has no parent.
        if (parent > 0 && depth < 8) m.parent.reset(new _Message(message(parent, depth + 1)));
        return m;
    }

private:
    QJsonObject m_msgs;
    QHash<qint64, _ChatSession*> m_chats;
    QHash<qint64, QJsonObject> m_chatDesc;
    QList<_GroupInfo*> m_groups;
    QHash<qint64, _GroupMember*> m_members;
};

// Copies messages the way the backup and transfer workers do: one edit, find, insert.
int copyAll(IOSWhatsAppDb& db, const QList<_Message>& msgs) {
    // Opens one edit, inserts with doc id -2 each message that findMessage does not find, and
    // commits. Any exception rolls the edit back with endEdit(false) and is thrown on. The
    // returned count of inserts lets the tests expect 0 for a repeated copy.
    int inserted = 0;
    db.beginEdit();
    try {
        for (const _Message& m : msgs) {
            if (db.findMessage(&m) == 0) {
                db.insertMessage(&m, -2);
                ++inserted;
            }
        }
    } catch (...) {
        db.endEdit(false);
        throw;
    }
    db.endEdit(true);
    return inserted;
}

// A text message with a fixed date. The peer is the recipient of an outgoing message and the
// sender of an incoming one; no chat is set.
_Message textMessage(const QString& stanza, int fromMe, const QString& peer, const QString& text) {
    _Message m;
    m.ZMESSAGETYPE = WAMsgText;
    m.ZSTANZAID = stanza;
    m.ZISFROMME = fromMe;
    (fromMe ? m.ZTOJID : m.ZFROMJID) = peer;
    m.ZTEXT = text;
    m.ZMESSAGEDATE = 600000000;
    return m;
}

// Each entity's name in Z_PRIMARYKEY beside its table, used to check that every key counter equals
// the table's highest key.
const char* const kEntityTables[][2] = {
    {"WAMessage", "ZWAMESSAGE"},     {"WAMediaItem", "ZWAMEDIAITEM"},     {"WAChatSession", "ZWACHATSESSION"},
    {"WAGroupInfo", "ZWAGROUPINFO"}, {"WAGroupMember", "ZWAGROUPMEMBER"}, {"WAMessageInfo", "ZWAMESSAGEINFO"},
};

// The group chat "Club" with its group record, linked both ways.
void makeClubGroup(_ChatSession& chat, _GroupInfo& group) {
    // The chat and the group point at each other, so both must outlive every message that uses
    // them.
    chat.ZCONTACTJID = "491111111111-1500000000@g.us";
    chat.ZPARTNERNAME = "Club";
    chat.group = &group;
    group.chat = &chat;
}

// Every row of every table of a store file, each value with its storage class, by table.
QMap<QString, QStringList> storeRows(const QString& path) {
    // Each table's rows become one text per row: typeof and quote of every column, joined by '|',
    // in rowid order. Storage classes count: integer 5 and text '5' give "integer:5" and
    // "text:'5'", so two stores compare equal only when the types match too.
    Peek peek(path);
    QMap<QString, QStringList> rows;
    QStringList tables;
    {
        Sqlite3Cursor c = peek.query("select name from sqlite_master where type='table' order by name");
        while (c.moveNext()) tables << c.getText(0);
    }
    // The schema itself is listed under sqlite_master: every entry with its type, names and SQL,
    // so stores with differing schemas also compare unequal.
    rows.insert("sqlite_master", {});
    {
        Sqlite3Cursor c = peek.query("select type, name, tbl_name, sql from sqlite_master order by name");
        while (c.moveNext())
            rows["sqlite_master"] << c.getText(0) + '|' + c.getText(1) + '|' + c.getText(2) + '|' +
                                         c.getText(3);
    }
    for (const QString& table : tables) {
        QStringList values;
        for (const _SqliteCol& col : peek.db().tbCols(table)) {
            // Column and table names are quoted, so names that need quoting still form a valid
            // statement.
            const QString name = Sqlite3DB::quoteIdentifier(col.name);
            values << QString("typeof(%1)||':'||quote(%1)").arg(name);
        }
        Sqlite3Cursor c = peek.query(QString("select %1 from %2 order by rowid")
                                         .arg(values.join("||'|'||"), Sqlite3DB::quoteIdentifier(table)));
        QStringList& out = rows[table];
        while (c.moveNext()) out << c.getText(0);
    }
    return rows;
}

// A local database whose statements outside an edit are not synced to the disk, so that
// a copy of many messages statement by statement takes seconds.
class UnsyncedLocalDb : public IOSWhatsAppDb {
public:
    explicit UnsyncedLocalDb(const QString& folder)
        : IOSWhatsAppDb(folder + "/ChatStorage.sqlite", QString(), QDir(folder + "/Library"),
                        QDir(folder + "/Library/Media/Profile"), true) {
        openCheck();
        QString error;
        if (db.exec("PRAGMA synchronous=OFF", error) != 0) qFatal("%s", qPrintable(error));
    }
};

// Copies msgs the way the backup worker does (look-alikes counted, found ones skipped);
// in one edit, or outside any edit, every statement on its own. The store may delete the
// chat of deleteJid halfway through.
void copyLikeBackup(IOSWhatsAppDb& db, const QList<_Message>& msgs, bool oneEdit, const QString& deleteJid) {
    // For each message, the counter's value is passed to findMessage, the way the backup worker
    // passes it.
    LookAlikeCounter lookAlikes;
    if (oneEdit) db.beginEdit();
    for (int i = 0; i < msgs.size(); ++i) {
        // At the middle index the chat of deleteJid is deleted from the store.
        // oneEditMatchesStatementByStatement picks a group that has messages on both sides of this
        // index.
        if (i == msgs.size() / 2 && !deleteJid.isEmpty()) {
            _ChatSession chat;
            chat.ZCONTACTJID = deleteJid;
            qint64 groupPk = 0;
            const qint64 chatPk = db.findChatSession(&chat, groupPk);
            // A failed QVERIFY here only leaves this helper; the caller checks
            // QTest::currentTestFailed after the call.
            QVERIFY(chatPk > 0);
            db.deleteChat(chatPk);
        }
        const _Message& m = msgs.at(i);
        // Messages that findMessage finds are skipped; the others are inserted with doc id -2.
        if (db.findMessage(&m, lookAlikes.next(m)) == 0) db.insertMessage(&m, -2);
    }
    // endEdit only pairs with the beginEdit above. When copying statement by statement, there is
    // no edit to end.
    if (oneEdit) db.endEdit(true);
}

}  // namespace

class TestCopy : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void copyFixtureStore_data();
    void copyFixtureStore();
    void findMessage_data();
    void findMessage();
    void messageColumns_data();
    void messageColumns();
    void mediaColumns_data();
    void mediaColumns();
    void quoteArchiveLayout_data();
    void quoteArchiveLayout();
    void receiptRowsOfTheKey_data();
    void receiptRowsOfTheKey();
    void parents();
    void existingChatIsReused();
    void membersJoiningLater();
    void sameMemberRowsEveryRun();
    void keyCounterFollowsLastKey();
    void rollbackLeavesNothing();
    void storeWithoutOptionalColumns();
    void oneEditMatchesStatementByStatement_data();
    void oneEditMatchesStatementByStatement();

private:
    QTemporaryDir m_tmp;
    // Made once in initTestCase and shared by the tests that copy from it.
    Store m_source;
    Store m_replies;  // many replies, receipts and media; made by the first test that needs it
};

void TestCopy::initTestCase() {
    // Month texts of media sections are local time: one zone east of UTC for the cases.
    qputenv("TZ", "Europe/Berlin");
    // tzset makes the C library take up the TZ value just set, so local-time month texts follow
    // it.
    tzset();
    QVERIFY(m_tmp.isValid());
    QVERIFY(makeStore(m_tmp.filePath("source"),
                      {"--layout", "app", "--contacts", "--empty-stanza", "--bad-paths"}, &m_source));
}

// Three rows: a new local database and an empty WhatsApp store, both fed from the description, and
// a new local database fed through the program's reader.
void TestCopy::copyFixtureStore_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("viaReader");
    QTest::newRow("new local database") << "local" << false;
    QTest::newRow("WhatsApp store") << "whatsapp" << false;
    QTest::newRow("read from the store into a new local database") << "local" << true;
}

void TestCopy::copyFixtureStore() {
    QFETCH(QString, target);
    QFETCH(bool, viaReader);
    const bool local = target == "local";
    // Each row gets its own folder, so rows never share a store file.
    const QString folder = m_tmp.filePath(QString("copy-%1-%2").arg(target).arg(viaReader));
    std::unique_ptr<IOSWhatsAppDb> db;
    QString dbPath;
    if (local) {
        db = newLocalDb(folder);
        dbPath = folder + "/ChatStorage.sqlite";
    } else {
        Store t;
        // An empty store made by the generator, with no chats or messages, serves as the WhatsApp
        // target.
        QVERIFY(makeStore(folder, {"--layout", "app", "--chats", "0", "--messages", "0"}, &t));
        // The target's address books know the source's people.
        const QString docs = QFileInfo(t.path("db")).absolutePath();
        QVERIFY(QFile::copy(m_source.path("contacts"), docs + "/Contacts.sqlite"));
        QVERIFY(QFile::copy(m_source.path("contacts_v2"), docs + "/ContactsV2.sqlite"));
        db = std::make_unique<IOSWhatsAppDb>(t.path("db"), docs + "/Contacts.sqlite",
                                             QDir(t.path("media_root")), QDir(t.path("profile_dir")), false);
        dbPath = t.path("db");
    }

    DescRecords rec(m_source.desc);
    QList<_Message> msgs;
    // The records come from the description, or from the store through the program's reader
    // the way the backup worker gets them.
    QSharedPointer<AbsWhatsAppDb> sourceDb(m_source.open(false).release());
    WhatsAppData data(sourceDb, 5000);
    if (viaReader) {
        sourceDb->loadDataThrow(data);
        // A single page of up to 100000 messages takes them all; the reader must hand out as many
        // messages as the description lists.
        msgs = sourceDb->messagesThrow(data, nullptr, 1, 100000, true);
        QCOMPARE(msgs.size(), rec.listedKeys().size());
    } else {
        for (qint64 k : rec.listedKeys()) msgs << rec.message(k);
    }
    // The copy brings parents along, so the store is expected to hold the listed keys and all
    // their ancestors, each once.
    const QSet<qint64> expectedKeys = rec.keysWithParents();

    copyAll(*db, msgs);
    // A second copy finds every message and inserts nothing.
    QCOMPARE(copyAll(*db, msgs), 0);
    // Closed before Peek opens the file, so Peek reads what was committed.
    db->close();

    Peek peek(dbPath);
    QCOMPARE(peek.num("select count(*) from ZWAMESSAGE"), qint64(expectedKeys.size()));
    // Every copied message is stored with status 8, whatever the source's status; "is not 8"
    // counts NULL too.
    QCOMPARE(peek.num("select count(*) from ZWAMESSAGE where ZMESSAGESTATUS is not 8"), qint64(0));
    // Each entity's counter in Z_PRIMARYKEY must equal its table's highest key, or 0 for an empty
    // table.
    for (const auto& entity : kEntityTables) {
        QCOMPARE(peek.num("select Z_MAX from Z_PRIMARYKEY where Z_NAME=?", {QString(entity[0])}),
                 peek.num(QStringLiteral("select ifnull(max(Z_PK),0) from %1").arg(entity[1])));
    }

    // Message by message: links, media row, quote, receipts.
    for (qint64 key : expectedKeys) {
        const QJsonObject d = rec.desc(key);
        const _Message src = rec.message(key);
        // Messages without a stanza id are found by their text: "is ?" matches a NULL text bound
        // as an invalid QVariant. The others are found by stanza id and direction.
        const QString where = src.ZSTANZAID.isEmpty() ? "ifnull(m.ZSTANZAID,'')='' and m.ZTEXT is ?"
                                                      : "m.ZSTANZAID=? and m.ZISFROMME=?";
        QVariantList binds;
        if (src.ZSTANZAID.isEmpty())
            binds << (src.ZTEXT.isEmpty() ? QVariant() : QVariant(src.ZTEXT));
        else
            binds << src.ZSTANZAID << ((src.ZISFROMME && src.ZMESSAGETYPE != WAMsgGroupEvent) ? 1 : 0);
        Sqlite3Cursor row = peek.query(
            "select m.Z_PK, m.ZMEDIAITEM, m.ZGROUPMEMBER, c.ZCONTACTJID from ZWAMESSAGE as m left join "
            "ZWACHATSESSION as c on c.Z_PK=m.ZCHATSESSION where " +
                where,
            binds);
        QVERIFY2(row.moveNext(), qPrintable(QString("message %1 not copied").arg(key)));
        const qint64 pk = row.getInt64("Z_PK");
        QCOMPARE(row.getText("ZCONTACTJID"), src.chat ? src.chat->ZCONTACTJID : QString());

        const qint64 memberPk = row.getInt64("ZGROUPMEMBER");
        const bool memberCopied = src.member && src.member->ZMEMBERJID.endsWith(appconst::userSuffix());
        QCOMPARE(memberPk != 0, memberCopied);
        if (memberCopied) {
            // The member row must belong to the message's own chat and carry the source member's
            // JID.
            QCOMPARE(peek.num("select count(*) from ZWAGROUPMEMBER as g join ZWAMESSAGE as m on "
                              "m.ZCHATSESSION=g.ZCHATSESSION where g.Z_PK=? and m.Z_PK=? and g.ZMEMBERJID=?",
                              {memberPk, pk, src.member->ZMEMBERJID}),
                     qint64(1));
        }

        const qint64 mediaPk = row.getInt64("ZMEDIAITEM");
        // A media row exists exactly when the source message has media, and it links back to its
        // message.
        QCOMPARE(mediaPk != 0, !src.media.isNull());
        if (src.media) {
            Sqlite3Cursor media = peek.query("select * from ZWAMEDIAITEM where Z_PK=?", {mediaPk});
            QVERIFY(media.moveNext());
            QCOMPARE(media.getInt64("ZMESSAGE"), pk);
            // Paths that climb out of the media folder or are absolute are not carried over;
            // a path through a link is plain text here, since the files are copied, not linked.
            const bool bad = d.value("media").toObject().value("bad").toBool();
            auto kept = [bad](const QString& path) {
                return bad && (path.contains("..") || path.startsWith("//")) ? QString() : path;
            };
            QCOMPARE(media.getText("ZMEDIALOCALPATH"), kept(src.media->ZMEDIALOCALPATH));
            QCOMPARE(media.getText("ZTHUMBNAILLOCALPATH"), kept(src.media->ZTHUMBNAILLOCALPATH));
            QCOMPARE(media.getText("ZXMPPTHUMBPATH"), kept(src.media->ZXMPPTHUMBPATH));
            QCOMPARE(media.getText("ZMEDIAURL"), src.media->ZMEDIAURL);
            QCOMPARE(media.getDouble("ZLATITUDE"), src.media->ZLATITUDE);
            const _QuotedMsg& q = src.media->quoted;
            // A local database keeps the quote in its own QV_QUOTED columns. A WhatsApp store
            // keeps it as a keyed archive in ZMETADATA, and with no quote that blob stays empty.
            if (local) {
                QCOMPARE(media.getText("QV_QUOTED_STANZAID"), q.stanzaId);
                QCOMPARE(media.getText("QV_QUOTED_SENDER"), q.isEmpty() ? QString() : q.sender);
                QCOMPARE(media.getBlob("QV_QUOTED_DATA"), q.isEmpty() ? QByteArray() : q.data());
            } else if (q.isEmpty()) {
                QVERIFY(media.getBlob("ZMETADATA").isEmpty());
            } else {
                // Object 1 of the archive is its root. The root's values are UIDs that index
                // $objects, and a missing sender points at "$null" at index 0.
                PlistCFType archive = PlistCFType::createCFPropertyList(media.getBlob("ZMETADATA"));
                PlistCFType objects = archive.get("$objects");
                PlistCFType root = objects.at(1);
                QCOMPARE(objects.at(root.get("stanzaID").CFKeyedArchiverUIDGetValue()).CFStringQString(),
                         q.stanzaId);
                QCOMPARE(objects.at(root.get("senderJID").CFKeyedArchiverUIDGetValue()).CFStringQString(),
                         q.sender.isEmpty() ? QString("$null") : q.sender);
                QCOMPARE(objects.at(root.get("quotedMessageData").CFKeyedArchiverUIDGetValue()).CFDataBytes(),
                         q.data());
            }
        }

        // Receipts come back as they went in; a receipt with a phone number keeps its times.
        QList<_ReceiptInfo> stored;
        Sqlite3Cursor info = peek.query("select ZRECEIPTINFO from ZWAMESSAGEINFO where ZMESSAGE=?", {pk});
        while (info.moveNext()) stored << parseIOSWAReceipts(info.getBlob("ZRECEIPTINFO"));
        QCOMPARE(stored.size(), src.receipts.size());
        for (int i = 0; i < stored.size(); ++i) {
            QCOMPARE(stored[i].jid, src.receipts[i].jid);
            QCOMPARE(stored[i].deliveredTime, src.receipts[i].deliveredTime);
            QCOMPARE(stored[i].readTime, src.receipts[i].readTime);
        }
    }

    // Chats: group info linked both ways, members of the personal-chat server only, and
    // in a WhatsApp store the address-book id and contact identifier of the contacts files.
    for (const QJsonObject& c : rec.chats()) {
        const QString jid = c.value("jid").toString();
        Sqlite3Cursor chat = peek.query("select * from ZWACHATSESSION where ZCONTACTJID=?", {jid});
        // Non-group chats with no listed messages need not be in the store and are skipped; groups
        // are always expected.
        if (c.value("listed").toArray().isEmpty() && c.value("kind").toString() != "group") {
            continue;  // chats whose messages were not copied may be missing
        }
        QVERIFY2(chat.moveNext(), qPrintable(jid));
        const qint64 chatPk = chat.getInt64("Z_PK");
        const bool group = c.value("kind").toString() == "group";
        QCOMPARE(chat.getText("ZPARTNERNAME"), c.value("name").toString());
        // Through the reader the flags come from the source store, so 3 is checked only for chats
        // built from the description.
        if (!viaReader) QCOMPARE(chat.getInt("ZFLAGS"), 3);
        // The local database gets no address-book id; a WhatsApp store gets the one the
        // description gives for the chat.
        QCOMPARE(chat.getInt64("ZCONTACTABID"), local ? qint64(0) : qint64(c.value("ab_id").toInt()));
        if (!local) {
            // In a WhatsApp store, session type 1 marks a group chat and 0 any other chat.
            QCOMPARE(chat.getInt("ZSESSIONTYPE"), group ? 1 : 0);
            // The identifier is looked up by the JID's number; the crafted JID of the bad-path
            // chat has none.
            if (!c.value("bad").toBool())
                QCOMPARE(chat.getText("ZCONTACTIDENTIFIER"), c.value("contact_identifier").toString());
        }
        if (group) {
            const qint64 groupPk = chat.getInt64("ZGROUPINFO");
            // The group row's chat link points back at this chat.
            QCOMPARE(peek.num("select ZCHATSESSION from ZWAGROUPINFO where Z_PK=?", {groupPk}), chatPk);
            QSet<QString> expected;
            QHash<QString, QString> identifiers;
            for (const QJsonValue& mv : c.value("members").toArray()) {
                const QString mjid = mv.toObject().value("jid").toString();
                // Every member with a JID, "@lid" members too.
                if (!mjid.isEmpty()) {
                    expected.insert(mjid);
                    identifiers.insert(mjid, mv.toObject().value("contact_identifier").toString());
                }
            }
            QSet<QString> stored;
            Sqlite3Cursor members = peek.query("select * from ZWAGROUPMEMBER where ZCHATSESSION=?", {chatPk});
            while (members.moveNext()) {
                const QString mjid = members.getText("ZMEMBERJID");
                stored.insert(mjid);
                // Members never get an address-book id, in either target.
                QCOMPARE(members.getInt64("ZCONTACTABID"), qint64(0));
                if (!local) QCOMPARE(members.getText("ZCONTACTIDENTIFIER"), identifiers.value(mjid));
            }
            // Set equality: no described member with a JID is missing, and no other member is
            // stored.
            QCOMPARE(stored, expected);
        } else {
            QCOMPARE(chat.getInt64("ZGROUPINFO"), qint64(0));
        }
    }
}

// Each row is a probe message; found tells whether findMessage should match one of the three
// stored messages described below.
void TestCopy::findMessage_data() {
    QTest::addColumn<QString>("stanza");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("fromMe");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("chat");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("found");
    // The stored messages: stanza "S1", incoming from A in chat A, text "hi"; one without
    // stanza id: outgoing to A in chat A, text "plain"; stanza "S3", incoming without sender.
    const QString a = "491111111111@s.whatsapp.net";
    const QString b = "492222222222@s.whatsapp.net";
    // Stanza id, direction and peer match, so the different text does not matter.
    QTest::newRow("same stanza, direction, peer") << "S1" << 0 << 0 << a << a << "other text" << true;
    QTest::newRow("other direction") << "S1" << 0 << 1 << a << a << "hi" << false;
    QTest::newRow("other sender") << "S1" << 0 << 0 << b << a << "hi" << false;
    QTest::newRow("other stanza") << "S2" << 0 << 0 << a << a << "hi" << false;
    // The stored S3 has no sender, so a probe with the same stanza and an empty peer matches it.
    QTest::newRow("same stanza, no sender: a copy of its own") << "S3" << 0 << 0 << "" << a << "hi" << true;
    // For a group event the stanza id alone decides: direction, peer and chat all differ here.
    QTest::newRow("group event: stanza alone") << "S1" << 6 << 1 << b << b << "" << true;
    // Without a stanza id, chat, text, direction and type must all match; each of the next four
    // rows changes one of them.
    QTest::newRow("no stanza: same everything") << "" << 0 << 1 << a << a << "plain" << true;
    QTest::newRow("no stanza: other text") << "" << 0 << 1 << a << a << "plain!" << false;
    QTest::newRow("no stanza: other chat") << "" << 0 << 1 << a << b << "plain" << false;
    QTest::newRow("no stanza: other direction") << "" << 0 << 0 << a << a << "plain" << false;
    QTest::newRow("no stanza: other type") << "" << 1 << 1 << a << a << "plain" << false;
}

void TestCopy::findMessage() {
    QFETCH(QString, stanza);
    QFETCH(int, type);
    QFETCH(int, fromMe);
    QFETCH(QString, peer);
    QFETCH(QString, chat);
    QFETCH(QString, text);
    QFETCH(bool, found);

    QTemporaryDir dir;
    auto db = newLocalDb(dir.path());
    const QString a = "491111111111@s.whatsapp.net";
    _ChatSession chatA, probeChat;
    chatA.ZCONTACTJID = a;
    probeChat.ZCONTACTJID = chat;
    _Message withStanza = textMessage("S1", 0, a, "hi");
    withStanza.chat = &chatA;
    _Message without = textMessage("", 1, a, "plain");
    without.chat = &chatA;
    _Message noPeer = textMessage("S3", 0, "", "no sender");
    noPeer.chat = &chatA;
    // The three stored messages, all in chat A.
    copyAll(*db, {withStanza, without, noPeer});

    // The probe gets its own chat object whose JID is the row's chat, so a match depends on the
    // JID and not on the object.
    _Message probe = textMessage(stanza, fromMe, peer, text);
    probe.ZMESSAGETYPE = type;
    probe.chat = &probeChat;
    const qint64 key = db->findMessage(&probe);
    QCOMPARE(key != 0, found);
    // Copying the probe adds a row exactly when it was not found.
    QCOMPARE(copyAll(*db, {probe}), found ? 0 : 1);
}

// The expected stored direction and media section for each message type; the section is empty for
// types that have none.
void TestCopy::messageColumns_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("fromMe");
    QTest::addColumn<int>("expFromMe");
    QTest::addColumn<QString>("section");
    // 2019-05-31 23:30 UTC, which is June in Berlin.
    QTest::newRow("image") << 1 << 1 << 1 << "2019-06";
    QTest::newRow("video") << 2 << 0 << 0 << "2019-06";
    QTest::newRow("gif") << 11 << 0 << 0 << "2019-06";
    // Documents get their month with a "doc-" prefix.
    QTest::newRow("document") << 8 << 0 << 0 << "doc-2019-06";
    QTest::newRow("text") << 0 << 1 << 1 << "";
    QTest::newRow("audio") << 3 << 0 << 0 << "";
    // A group event sent by me is stored as not from me.
    QTest::newRow("group event sent by me") << 6 << 1 << 0 << "";
}

void TestCopy::messageColumns() {
    QFETCH(int, type);
    QFETCH(int, fromMe);
    QFETCH(int, expFromMe);
    QFETCH(QString, section);
    Store t;
    // A separate store for each row, named by type and direction.
    QVERIFY(makeStore(m_tmp.filePath(QString("cols-%1-%2").arg(type).arg(fromMe)),
                      {"--layout", "app", "--chats", "0", "--messages", "0"}, &t));
    auto db = t.open(false);
    _Message m = textMessage("C1", fromMe, "491111111111@s.whatsapp.net", "");
    m.ZMESSAGETYPE = type;
    // Status 2 is given but 8 is expected; the star and flags are expected back as given.
    m.ZMESSAGESTATUS = 2;
    m.ZSTARRED = 1;
    m.ZFLAGS = 5;
    m.ZMESSAGEDATE = QDateTime(QDate(2019, 5, 31), QTime(23, 30), Qt::UTC).toSecsSinceEpoch() - 978307200;
    db->beginEdit();
    // 77 is the doc id, expected back in ZDOCID.
    const qint64 pk = db->insertMessage(&m, 77);
    db->endEdit(true);
    db->close();

    Peek peek(t.path("db"));
    Sqlite3Cursor row = peek.query("select * from ZWAMESSAGE where Z_PK=?", {pk});
    QVERIFY(row.moveNext());
    QCOMPARE(row.getInt("ZISFROMME"), expFromMe);
    QCOMPARE(row.getInt("ZMESSAGESTATUS"), 8);
    QCOMPARE(row.getText("ZMEDIASECTIONID"), section);
    QCOMPARE(row.getInt64("ZDOCID"), qint64(77));
    // The message does not set these two; the stored row is expected to hold 3 and 1.
    QCOMPARE(row.getInt("ZDATAITEMVERSION"), 3);
    QCOMPARE(row.getInt("ZFILTEREDRECIPIENTCOUNT"), 1);
    QCOMPARE(row.getInt("ZSTARRED"), 1);
    QCOMPARE(row.getInt("ZFLAGS"), 5);
    // With empty text and no chat, the row holds NULL text, no chat, no broadcast and error status
    // 0.
    QCOMPARE(
        peek.num("select count(*) from ZWAMESSAGE where Z_PK=? and ZMESSAGEERRORSTATUS=0 and ZTEXT is null "
                 "and ZCHATSESSION is null and ZBROADCAST is null",
                 {pk}),
        qint64(1));
}

void TestCopy::mediaColumns_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<QStringList>("cards");
    QTest::addColumn<QString>("vcardName");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expName");
    QTest::addColumn<QString>("expString");
    QTest::addColumn<QString>("expPath");
    QTest::addColumn<QString>("expAuthor");
    // One card with an FN and LF line ends, one with only an N property and no FN, and one with an
    // FN and CRLF line ends.
    const QString c1 = "BEGIN:VCARD\nFN:Alice A\nEND:VCARD\n";
    const QString c2 = "BEGIN:VCARD\nN:Nameless;;;\nEND:VCARD\n";
    const QString c3 = "BEGIN:VCARD\r\nFN:Carol C\r\nEND:VCARD\r\n";
    const QString sep = "_$!<Name-Separator>!$_";
    // A sticker's list holds a mime type, yet the stored card string is the webp mime type, not
    // the list entry; the path starting at the root is kept.
    QTest::newRow("sticker") << 15 << QStringList{"text/plain"} << ""
                             << "/Media/a.webp"
                             << ""
                             << "image/webp"
                             << "/Media/a.webp"
                             << "author";
    // With one card, the item's own vcard name is stored, with the card text as the card string.
    QTest::newRow("one card keeps its name") << 4 << QStringList{c1} << "Own Name"
                                             << ""
                                             << "Own Name" << c1 << ""
                                             << "author";
    // With several cards, the name is the count followed by each card's FN, "Unknown" for the card
    // without one, joined by the name separator. The card string is the texts joined by the card
    // separator.
    QTest::newRow("three cards, one without FN")
        << 4 << QStringList{c1, c2, c3} << "ignored"
        << ""
        << "3 contacts" + sep + "Alice A" + sep + "Unknown" + sep + "Carol C"
        << QStringList{c1, c2, c3}.join("_$!<VCard-Separator>!$_") << ""
        << "author";
    // A document stores the first list entry as its card string and its title as its author name.
    QTest::newRow("document: first card, title as author") << 8 << QStringList{"application/pdf", "x"} << ""
                                                           << "Media/d/report.pdf"
                                                           << ""
                                                           << "application/pdf"
                                                           << "Media/d/report.pdf"
                                                           << "The title";
    // An image stores its vcard name but no card string; its path with a "./" segment is expected
    // empty too.
    QTest::newRow("image: no card string") << 1 << QStringList{"x"} << "name"
                                           << "Media/./a.jpg"
                                           << "name"
                                           << ""
                                           << ""
                                           << "author";
    // A path that climbs above its folder is stored empty.
    QTest::newRow("path going up is dropped") << 1 << QStringList{} << ""
                                              << "/Media/../../../x.jpg"
                                              << ""
                                              << ""
                                              << ""
                                              << "author";
    // A path starting with "//" is stored empty.
    QTest::newRow("absolute path is dropped") << 2 << QStringList{} << ""
                                              << "//etc/passwd"
                                              << ""
                                              << ""
                                              << ""
                                              << "author";
}

void TestCopy::mediaColumns() {
    QFETCH(int, type);
    QFETCH(QStringList, cards);
    QFETCH(QString, vcardName);
    QFETCH(QString, path);
    QFETCH(QString, expName);
    QFETCH(QString, expString);
    QFETCH(QString, expPath);
    QFETCH(QString, expAuthor);
    QTemporaryDir dir;
    auto db = newLocalDb(dir.path());
    _Message m = textMessage("M1", 0, "491111111111@s.whatsapp.net", "");
    m.ZMESSAGETYPE = type;
    m.media.reset(new _MediaItem);
    m.media->vCards = cards;
    m.media->ZVCARDNAME = vcardName;
    m.media->ZMEDIALOCALPATH = path;
    // The same path goes in all three path columns, and each is expected to be kept or dropped
    // alike.
    m.media->ZTHUMBNAILLOCALPATH = path;
    m.media->ZXMPPTHUMBPATH = path;
    m.media->ZAUTHORNAME = "author";
    m.media->ZTITLE = "The title";
    // A size above 2^31, to check that all 64 bits are stored.
    m.media->ZFILESIZE = 1234567890123LL;
    copyAll(*db, {m});
    db->close();

    Peek peek(dir.filePath("ChatStorage.sqlite"));
    Sqlite3Cursor row = peek.query("select * from ZWAMEDIAITEM");
    QVERIFY(row.moveNext());
    QCOMPARE(row.getText("ZVCARDNAME"), expName);
    QCOMPARE(row.getText("ZVCARDSTRING"), expString);
    QCOMPARE(row.getText("ZMEDIALOCALPATH"), expPath);
    QCOMPARE(row.getText("ZTHUMBNAILLOCALPATH"), expPath);
    QCOMPARE(row.getText("ZXMPPTHUMBPATH"), expPath);
    QCOMPARE(row.getText("ZAUTHORNAME"), expAuthor);
    QCOMPARE(row.getText("ZTITLE"), QString("The title"));
    QCOMPARE(row.getInt64("ZFILESIZE"), 1234567890123LL);
    // A single message makes a single media row.
    QVERIFY(!row.moveNext());
}

// Without a sender, senderJID points at "$null" (UID 0) and the archive has 5 objects, with the
// data at 3. With a sender, the sender takes index 3, the data moves to 4 and there are 6 objects.
void TestCopy::quoteArchiveLayout_data() {
    QTest::addColumn<QString>("sender");
    QTest::addColumn<int>("objects");
    QTest::addColumn<int>("senderUid");
    QTest::addColumn<int>("dataUid");
    QTest::newRow("own message quoted") << "" << 5 << 0 << 3;
    QTest::newRow("quote with a sender") << "491111111111@s.whatsapp.net" << 6 << 3 << 4;
}

void TestCopy::quoteArchiveLayout() {
    QFETCH(QString, sender);
    QFETCH(int, objects);
    QFETCH(int, senderUid);
    QFETCH(int, dataUid);
    _QuotedMsg q;
    q.msg.set_text("quoted words");
    q.sender = sender;
    q.stanzaId = "3AQUOTED";

    // Archives the quote on its own, without a store, and reads the result back as a property
    // list.
    PlistCFType archive = PlistCFType::createCFPropertyList(IOSWhatsAppDb::quotedMetadataArchive(q));
    QCOMPARE(archive.get("$archiver").CFStringQString(), QString("NSKeyedArchiver"));
    QCOMPARE(archive.get("$version").CFNumberInt(0), 100000);
    // $top's root is object 1, and object 0 is "$null".
    QCOMPARE(archive.get("$top").get("root").CFKeyedArchiverUIDGetValue(), 1);
    PlistCFType objs = archive.get("$objects");
    QCOMPARE(objs.array_size(), objects);
    QCOMPARE(objs.at(0).CFStringQString(), QString("$null"));
    PlistCFType root = objs.at(1);
    QStringList keys;
    for (const PlistCFType& k : root.dict_keys()) keys << k.CFStringQString();
    // The root dictionary has exactly these thirteen keys, in this order.
    QCOMPARE(keys, (QStringList{"$class", "backgroundColor", "canonicalURL", "matchedText", "mentions",
                                "quotedMessageData", "rawMessageData", "rawMessageEncVer", "remoteJID",
                                "senderJID", "snippet", "stanzaID", "textfontStyle"}));
    QCOMPARE(root.get("senderJID").CFKeyedArchiverUIDGetValue(), senderUid);
    QCOMPARE(root.get("quotedMessageData").CFKeyedArchiverUIDGetValue(), dataUid);
    // The stanza id is object 2 in both rows.
    QCOMPARE(root.get("stanzaID").CFKeyedArchiverUIDGetValue(), 2);
    // mentions is a UID pointing at object 0, "$null", not a number or a missing key.
    QCOMPARE(root.get("mentions").CFKeyedArchiverUIDGetValue(), 0);
    QVERIFY(root.get("mentions").isCFKeyedArchiverUID());
    QCOMPARE(root.get("textfontStyle").CFNumberInt(-1), 0);
    QCOMPARE(objs.at(2).CFStringQString(), QString("3AQUOTED"));
    if (senderUid) QCOMPARE(objs.at(3).CFStringQString(), sender);
    QCOMPARE(objs.at(dataUid).CFDataBytes(), q.data());
    PlistCFType cls = objs.at(root.get("$class").CFKeyedArchiverUIDGetValue());
    // The class description comes right after the data: 4 without a sender, 5 with one.
    QCOMPARE(root.get("$class").CFKeyedArchiverUIDGetValue(), dataUid + 1);
    QCOMPARE(cls.get("$classname").CFStringQString(), QString("WAMediaItemMetadata"));
    QCOMPARE(cls.get("$classes").at(0).CFStringQString(), QString("WAMediaItemMetadata"));
    QCOMPARE(cls.get("$classes").at(1).CFStringQString(), QString("NSObject"));
}

void TestCopy::receiptRowsOfTheKey_data() {
    QTest::addColumn<bool>("validTimes");
    QTest::newRow("receipts with times") << true;
    QTest::newRow("receipts without times") << false;
}

void TestCopy::receiptRowsOfTheKey() {
    QFETCH(bool, validTimes);
    QTemporaryDir dir;
    auto db = newLocalDb(dir.path());
    // A receipt row left behind for the key that the next message will get (above the
    // schema's counter of 41).
    db->beginEdit();
    // Ending the empty edit leaves the store file made from the schema, so Peek can open it and
    // add the left-behind row.
    db->endEdit(true);
    {
        Peek peek(dir.filePath("ChatStorage.sqlite"));
        // Z_PK is left to SQLite; the row names message key 42, the key the next message gets.
        peek.db().executeThrow(Sqlite3Sql(
            "insert into ZWAMESSAGEINFO(Z_ENT, Z_OPT, ZMESSAGE, ZRECEIPTINFO) values(11, 1, 42, x'00')"));
    }
    db->close();

    _Message m = textMessage("R1", 1, "491111111111@s.whatsapp.net", "hello");
    _ReceiptInfo r;
    r.jid = "12345";
    if (validTimes) {
        r.deliveredTime = QDateTime::fromSecsSinceEpoch(1000000000);
        r.readTime = QDateTime::fromSecsSinceEpoch(1000000060);
    }
    m.receipts << r;
    copyAll(*db, {m});
    db->close();

    Peek peek(dir.filePath("ChatStorage.sqlite"));
    QCOMPARE(peek.num("select count(*) from ZWAMESSAGE"), qint64(1));
    // The left-behind row does not push the message key past 42.
    QCOMPARE(peek.num("select Z_PK from ZWAMESSAGE"), qint64(42));
    // The left-behind row for 42 does not stay: with times exactly one receipt row exists, and
    // without times none.
    QCOMPARE(peek.num("select count(*) from ZWAMESSAGEINFO where ZMESSAGE=42"), qint64(validTimes ? 1 : 0));
    if (validTimes) {
        Sqlite3Cursor c = peek.query("select ZRECEIPTINFO from ZWAMESSAGEINFO where ZMESSAGE=42");
        QVERIFY(c.moveNext());
        // The worked example of the receipt format: base 999999999, offsets 1 and 61.
        QCOMPARE(c.getBlob("ZRECEIPTINFO").toHex(),
                 QByteArray("12100a048112345f2001283d52040800100218ff93ebdc032002"));
        const QList<_ReceiptInfo> back = parseIOSWAReceipts(c.getBlob("ZRECEIPTINFO"));
        QCOMPARE(back.size(), 1);
        QCOMPARE(back[0].jid, r.jid);
        QCOMPARE(back[0].readTime, r.readTime);
        // The receipt-row counter equals the key of the one receipt row.
        QCOMPARE(peek.num("select Z_MAX from Z_PRIMARYKEY where Z_NAME='WAMessageInfo'"),
                 peek.num("select Z_PK from ZWAMESSAGEINFO"));
    }
}

void TestCopy::parents() {
    Store t;
    QVERIFY(makeStore(m_tmp.filePath("parents"), {"--layout", "app", "--chats", "0", "--messages", "0"}, &t));
    auto db = t.open(false);
    const QString a = "491111111111@s.whatsapp.net";
    _Message stored = textMessage("P-STORED", 0, a, "already there");
    _Message withStoredParent = textMessage("CHILD-1", 0, a, "child of stored");
    // The parent is already stored when the child is inserted, so the child links to the stored
    // row and no second copy is made.
    withStoredParent.parent.reset(new _Message(stored));
    _Message newParent = textMessage("P-NEW", 0, a, "new parent");
    newParent.ZMESSAGETYPE = WAMsgGroupEvent;
    _Message withNewParent = textMessage("CHILD-2", 0, a, "child of new");
    // The new parent is a group event not yet stored, so inserting the child inserts the parent
    // too.
    withNewParent.parent.reset(new _Message(newParent));
    // Two messages that are each other's parent.
    auto loopA = QSharedPointer<_Message>::create(textMessage("LOOP-A", 0, a, "a"));
    auto loopB = QSharedPointer<_Message>::create(textMessage("LOOP-B", 0, a, "b"));
    // Each shared pointer holds the other, a cycle that is broken at the end so both are freed.
    loopA->parent = loopB;
    loopB->parent = loopA;

    copyAll(*db, {stored});
    db->beginEdit();
    // Doc ids 5 and 6 go to the children. A parent inserted along with a child gets -2, not the
    // child's doc id, as checked below.
    const qint64 child1 = db->insertMessage(&withStoredParent, 5);
    const qint64 child2 = db->insertMessage(&withNewParent, 6);
    // Inserting LOOP-A brings in LOOP-B as its parent, whose parent is LOOP-A again. The loop ends
    // with B pointing at A's row.
    const qint64 la = db->insertMessage(loopA.data(), -2);
    db->endEdit(true);
    loopA->parent.reset();  // break the cycle so both are freed
    db->close();

    Peek peek(t.path("db"));
    auto keyOf = [&](const char* stanza) {
        return peek.num("select Z_PK from ZWAMESSAGE where ZSTANZAID=?", {QString(stanza)});
    };
    QCOMPARE(peek.num("select ZPARENTMESSAGE from ZWAMESSAGE where Z_PK=?", {child1}), keyOf("P-STORED"));
    QCOMPARE(peek.num("select ZPARENTMESSAGE from ZWAMESSAGE where Z_PK=?", {child2}), keyOf("P-NEW"));
    // A parent inserted along with its child gets a higher key than the child.
    QVERIFY(keyOf("P-NEW") > child2);
    QCOMPARE(peek.num("select ZDOCID from ZWAMESSAGE where ZSTANZAID='P-NEW'"), qint64(-2));
    QCOMPARE(peek.num("select ZDOCID from ZWAMESSAGE where Z_PK=?", {child2}), qint64(6));
    QCOMPARE(peek.num("select ZPARENTMESSAGE from ZWAMESSAGE where Z_PK=?", {la}), keyOf("LOOP-B"));
    QCOMPARE(peek.num("select ZPARENTMESSAGE from ZWAMESSAGE where ZSTANZAID='LOOP-B'"), la);
    // Six rows: P-STORED, CHILD-1, CHILD-2, P-NEW, LOOP-A and LOOP-B, each once.
    QCOMPARE(peek.num("select count(*) from ZWAMESSAGE"), qint64(6));
}

void TestCopy::existingChatIsReused() {
    QTemporaryDir dir;
    auto db = newLocalDb(dir.path());
    _ChatSession chat;
    _GroupInfo group;
    _GroupMember member, lidMember;
    makeClubGroup(chat, group);
    member.ZMEMBERJID = "492222222222@s.whatsapp.net";
    lidMember.ZMEMBERJID = "123@lid";
    chat.members.insert(member.ZMEMBERJID, &member);
    chat.members.insert(lidMember.ZMEMBERJID, &lidMember);
    _Message first = textMessage("G1", 0, member.ZMEMBERJID, "one");
    first.chat = &chat;
    first.member = &member;
    _Message second = textMessage("G2", 0, member.ZMEMBERJID, "two");
    second.chat = &chat;
    // The second message names the "@lid" member, though its sender is the other member's JID.
    second.member = &lidMember;
    copyAll(*db, {first});

    // Renamed after the first copy; the stored chat keeps "Club", as checked below.
    chat.ZPARTNERNAME = "Renamed";
    db->beginEdit();
    // Set to -1 before the call, so the comparison below shows that findChatSession set it to the
    // stored group's key.
    qint64 groupPk = -1;
    const qint64 chatPk = db->findChatSession(&chat, groupPk);
    db->insertMessage(&second, -2);
    db->endEdit(true);
    db->close();

    Peek peek(dir.filePath("ChatStorage.sqlite"));
    // findChatSession returns the chat stored by the first copy instead of making a new one.
    QCOMPARE(chatPk, peek.num("select Z_PK from ZWACHATSESSION"));
    QCOMPARE(groupPk, peek.num("select Z_PK from ZWAGROUPINFO"));
    QCOMPARE(peek.num("select count(*) from ZWACHATSESSION"), qint64(1));
    QCOMPARE(peek.num("select count(*) from ZWAGROUPINFO"), qint64(1));
    // Both members, the "@lid" one too, and every message with its sender.
    QCOMPARE(peek.num("select count(*) from ZWAGROUPMEMBER"), qint64(2));
    QCOMPARE(peek.num("select count(*) from ZWAGROUPMEMBER where ZMEMBERJID='123@lid'"), qint64(1));
    QCOMPARE(peek.num("select count(*) from ZWACHATSESSION where ZPARTNERNAME='Club'"), qint64(1));
    QCOMPARE(peek.num("select count(*) from ZWAMESSAGE where ZCHATSESSION=?", {chatPk}), qint64(2));
    // Both messages have a member link, including the one that names the "@lid" member.
    QCOMPARE(peek.num("select count(*) from ZWAMESSAGE where ZGROUPMEMBER is null"), qint64(0));
}

// Every member with a JID is copied, whatever its form; members who joined the group after
// a first copy join the stored group with the second copy, once.
void TestCopy::membersJoiningLater() {
    QTemporaryDir dir;
    auto db = newLocalDb(dir.path());
    _ChatSession chat;
    _GroupInfo group;
    makeClubGroup(chat, group);
    _GroupMember x, y, z, noJid;
    x.Z_PK = 1;
    x.ZMEMBERJID = "x@lid";
    y.Z_PK = 2;
    y.ZMEMBERJID = "y@s.whatsapp.net";
    z.Z_PK = 3;
    z.ZMEMBERJID = "z@lid";
    chat.members.insert(x.ZMEMBERJID, &x);
    chat.members.insert(y.ZMEMBERJID, &y);
    // A member without a JID is in the chat's hash but is never stored.
    chat.members.insert(QString(), &noJid);
    auto fromMember = [&](const QString& stanza, _GroupMember* member) {
        _Message m = textMessage(stanza, 0, member->ZMEMBERJID, "text " + stanza);
        m.chat = &chat;
        m.member = member;
        return m;
    };
    const QString file = dir.filePath("ChatStorage.sqlite");
    // Closes the database before reading the file; the next copyAll works on the closed database
    // again.
    auto members = [&] {
        db->close();
        Peek peek(file);
        QStringList jids;
        Sqlite3Cursor c = peek.query("select ZMEMBERJID from ZWAGROUPMEMBER order by Z_PK");
        while (c.moveNext()) jids << c.getText("ZMEMBERJID");
        return jids.join(',');
    };

    // The first copy stores every member with a JID known at that point, x and y, though only x
    // sent a message.
    QCOMPARE(copyAll(*db, {fromMember("M1", &x)}), 1);
    QCOMPARE(members(), QString("x@lid,y@s.whatsapp.net"));

    // z joined; the next copy brings z and z's message with its sender.
    chat.members.insert(z.ZMEMBERJID, &z);
    // M1 is already stored, so two of the three are inserted, and z joins the member rows.
    QCOMPARE(copyAll(*db, {fromMember("M1", &x), fromMember("M2", &z), fromMember("M3", &y)}), 2);
    QCOMPARE(members(), QString("x@lid,y@s.whatsapp.net,z@lid"));
    // Another message from z adds no second row for z.
    QCOMPARE(copyAll(*db, {fromMember("M4", &z)}), 1);
    QCOMPARE(members(), QString("x@lid,y@s.whatsapp.net,z@lid"));

    Peek peek(file);
    QCOMPARE(peek.num("select count(*) from ZWAMESSAGE where ZGROUPMEMBER is null"), qint64(0));
    // All four messages link to the member row whose JID equals their sender.
    QCOMPARE(peek.num("select count(*) from ZWAMESSAGE m join ZWAGROUPMEMBER g on g.Z_PK=m.ZGROUPMEMBER "
                      "where g.ZMEMBERJID=m.ZFROMJID"),
             qint64(4));
}

// Two copies of the same group into two local databases give the same member rows, whatever
// order the members' hash walks in at each start (members of equal keys by JID).
void TestCopy::sameMemberRowsEveryRun() {
    QTemporaryDir dir;
    QStringList runs;
    for (int seed : {1, 2, 3}) {
        // Each run rebuilds the member hash under a new seed, which changes the order in which it
        // is walked.
        qSetGlobalQHashSeed(seed);
        _ChatSession chat;
        _GroupInfo group;
        makeClubGroup(chat, group);
        _GroupMember members[8];
        for (int i = 0; i < 8; ++i) {
            // Keys 0, 1 and 2 repeat, so members 0, 3 and 6 share key 0.
            members[i].Z_PK = i % 3;  // keys shared, as members made outside a store have
            // The JIDs count down as i counts up: member 0 ends in 7 and member 7 in 0.
            members[i].ZMEMBERJID = QString("49170000000%1@s.whatsapp.net").arg(7 - i);
            members[i].ZCONTACTNAME = QString("Member %1").arg(i);
            chat.members.insert(members[i].ZMEMBERJID, &members[i]);
        }
        _Message m = textMessage("S1", 0, members[0].ZMEMBERJID, "hi");
        m.chat = &chat;
        m.member = &members[0];
        const QString folder = dir.filePath(QString::number(seed));
        auto db = newLocalDb(folder);
        QCOMPARE(copyAll(*db, {m}), 1);
        db->close();
        Peek peek(folder + "/ChatStorage.sqlite");
        QStringList rows;
        Sqlite3Cursor c =
            peek.query("select Z_PK, ZMEMBERJID, ZCONTACTNAME from ZWAGROUPMEMBER order by Z_PK");
        while (c.moveNext())
            rows << QString("%1 %2 %3")
                        .arg(c.getInt64("Z_PK"))
                        .arg(c.getText("ZMEMBERJID"), c.getText("ZCONTACTNAME"));
        QCOMPARE(rows.size(), 8);
        runs << rows.join('\n');
    }
    // -1 puts the hash seed back to its default.
    qSetGlobalQHashSeed(-1);
    QCOMPARE(runs.at(1), runs.at(0));
    QCOMPARE(runs.at(2), runs.at(0));
    // Members 6 and 3 share key 0. Member 6's JID ends in 1 and member 3's in 4, so by JID member
    // 6 comes first.
    QVERIFY2(runs.at(0).indexOf("Member 6") < runs.at(0).indexOf("Member 3"), qPrintable(runs.at(0)));
}

void TestCopy::keyCounterFollowsLastKey() {
    QTemporaryDir dir;
    auto db = newLocalDb(dir.path());
    // The schema's counters start above the empty tables (WAMessage at 41, WAMediaItem at
    // 12): keys Core Data may have handed out are not handed out again.
    _Message m = textMessage("K1", 0, "491111111111@s.whatsapp.net", "x");
    // The message carries an empty media item, so both counters move.
    m.media.reset(new _MediaItem);
    copyAll(*db, {m});
    db->close();
    Peek peek(dir.filePath("ChatStorage.sqlite"));
    // Key 42 follows the message counter of 41, and media key 13 follows its counter of 12; both
    // counters follow their keys.
    QCOMPARE(peek.num("select Z_PK from ZWAMESSAGE"), qint64(42));
    QCOMPARE(peek.num("select Z_MAX from Z_PRIMARYKEY where Z_NAME='WAMessage'"), qint64(42));
    QCOMPARE(peek.num("select Z_MAX from Z_PRIMARYKEY where Z_NAME='WAMediaItem'"), qint64(13));
    // The entity numbers of messages and media items in the local schema.
    QCOMPARE(peek.num("select Z_ENT from ZWAMESSAGE"), qint64(8));
    QCOMPARE(peek.num("select Z_ENT from ZWAMEDIAITEM"), qint64(7));
    QCOMPARE(peek.num("select ZMEDIAITEM from ZWAMESSAGE"), qint64(13));
}

void TestCopy::rollbackLeavesNothing() {
    QTemporaryDir dir;
    auto db = newLocalDb(dir.path());
    DescRecords rec(m_source.desc);
    QList<_Message> msgs;
    for (qint64 k : rec.listedKeys()) msgs << rec.message(k);
    db->beginEdit();
    for (const _Message& m : msgs) db->insertMessage(&m, -2);
    // endEdit(false) rolls back every insert, chat and media rows included.
    db->endEdit(false);
    db->close();
    Peek peek(dir.filePath("ChatStorage.sqlite"));
    QCOMPARE(peek.num("select count(*) from ZWAMESSAGE"), qint64(0));
    QCOMPARE(peek.num("select count(*) from ZWACHATSESSION"), qint64(0));
    QCOMPARE(peek.num("select count(*) from ZWAMEDIAITEM"), qint64(0));
    // The counter is back at its starting value of 41.
    QCOMPARE(peek.num("select Z_MAX from Z_PRIMARYKEY where Z_NAME='WAMessage'"), qint64(41));
}

void TestCopy::storeWithoutOptionalColumns() {
    // A WhatsApp store without its optional columns and tables: no parent links, receipt
    // rows, quotes or media sections, but every message, chat, member and media row.
    Store t;
    QVERIFY(makeStore(m_tmp.filePath("no-optional"),
                      {"--layout", "app", "--no-optional", "--chats", "0", "--messages", "0"}, &t));
    auto db = t.open(false);
    DescRecords rec(m_source.desc);
    QList<_Message> msgs;
    int withMedia = 0;
    for (qint64 k : rec.listedKeys()) {
        msgs << rec.message(k);
        withMedia += msgs.last().media ? 1 : 0;
    }
    // Every listed message is new and inserted once; the second copy finds all of them.
    QCOMPARE(copyAll(*db, msgs), msgs.size());
    QCOMPARE(copyAll(*db, msgs), 0);
    db->close();

    Peek peek(t.path("db"));
    // The store holds no rows beyond the listed messages.
    QCOMPARE(peek.num("select count(*) from ZWAMESSAGE"), qint64(msgs.size()));
    QCOMPARE(peek.num("select count(*) from ZWAMEDIAITEM"), qint64(withMedia));
    QCOMPARE(peek.num("select count(*) from ZWAMESSAGE where ZCHATSESSION is null"), qint64(0));
    // The group infos of the generated groups, two in this fixture.
    QCOMPARE(peek.num("select count(*) from ZWAGROUPINFO"), qint64(2));
    QCOMPARE(peek.num("select Z_MAX from Z_PRIMARYKEY where Z_NAME='WAMessage'"),
             peek.num("select max(Z_PK) from ZWAMESSAGE"));
    // The entity number expected here is 9, not the local schema's 8.
    QCOMPARE(peek.num("select count(*) from ZWAMESSAGE where Z_ENT=9"), qint64(msgs.size()));
}

void TestCopy::oneEditMatchesStatementByStatement_data() {
    QTest::addColumn<bool>("holdsSome");
    QTest::addColumn<bool>("deleteChat");
    QTest::addColumn<bool>("newestFirst");
    // holdsSome starts from a store that holds part of the messages and rows left behind,
    // deleteChat deletes a chat halfway, and newestFirst reverses the order.
    QTest::newRow("new local database") << false << false << false;
    // Newest first, replies come before their parents, which are copied along with them.
    QTest::newRow("new local database, newest first") << false << false << true;
    QTest::newRow("database holding some of the messages and rows left behind") << true << false << false;
    QTest::newRow("the same, newest first") << true << false << true;
    QTest::newRow("a chat deleted halfway") << true << true << false;
}

// A copy in one edit learns keys, chats, members and receipt rows once; a copy outside an
// edit reads them from the rows every time. Both must write the same rows with the same
// keys: replies to messages of other pages, media, quotes, receipts, groups, look-alikes and
// loops, into a new database or into one that holds part of the messages, receipt rows of
// keys not handed out yet, member rows of the next chat keys and counters below the
// highest keys.
void TestCopy::oneEditMatchesStatementByStatement() {
    QFETCH(bool, holdsSome);
    QFETCH(bool, deleteChat);
    QFETCH(bool, newestFirst);
    const QString base =
        m_tmp.filePath(QString("compare-%1-%2-%3").arg(holdsSome).arg(deleteChat).arg(newestFirst));
    Store& source = m_replies;
    // The replies store is generated once, by the first row that needs it, and reused by the later
    // rows.
    if (source.root.isEmpty()) {
        QVERIFY(makeStore(m_tmp.filePath("replies"),
                          {"--chats", "9", "--messages", "700", "--parent-ratio", "0.25", "--quote-ratio",
                           "0.15", "--receipt-ratio", "0.6", "--media-ratio", "0.4", "--media-files", "no",
                           "--parent-loop", "--empty-stanza", "--seed", "31"},
                          &source));
    }
    QSharedPointer<AbsWhatsAppDb> sourceDb(source.open(false).release());
    WhatsAppData data(sourceDb, 150);
    sourceDb->loadDataThrow(data);
    QList<_Message> msgs;
    // Reads page after page until an empty one.
    for (int page = 1;; ++page) {
        // Pages of 150: many replies name a message of another page.
        const QList<_Message> part = sourceDb->messagesThrow(data, nullptr, page, 150, true);
        if (part.isEmpty()) break;
        msgs += part;
    }
    QVERIFY(msgs.size() > 600);
    int replies = 0, withReceipts = 0, withMedia = 0, inGroups = 0;
    for (const _Message& m : msgs) {
        replies += m.parent ? 1 : 0;
        withReceipts += m.receipts.isEmpty() ? 0 : 1;
        withMedia += m.media ? 1 : 0;
        inGroups += m.chat && m.chat->group ? 1 : 0;
    }
    // Each kind must be common enough for the comparison to mean something.
    QVERIFY(replies > 100 && withReceipts > 100 && withMedia > 100 && inGroups > 100);

    // The starting point, copied into both targets.
    const QString start = base + "-start";
    {
        // The starting store: an empty edit creates its file, and with holdsSome it first takes
        // every third message of the first half.
        auto db = newLocalDb(start);
        db->beginEdit();
        db->endEdit(true);
        if (holdsSome) {
            QList<_Message> some;
            for (int i = 0; i < msgs.size() / 2; i += 3) some << msgs.at(i);
            copyLikeBackup(*db, some, true, QString());
        }
        db->close();
        if (holdsSome) {
            Peek peek(start + "/ChatStorage.sqlite");
            // All the rows added below go into one transaction.
            peek.db().beginTran();
            // Member rows of the chat keys to come, for every member of the source's groups:
            // a look-up finds these first.
            QSet<QString> memberJids;
            for (const _Message& m : msgs) {
                if (m.chat && m.chat->group)
                    for (const _GroupMember* member : m.chat->members) memberJids.insert(member->ZMEMBERJID);
            }
            QStringList jids = memberJids.values();
            jids.sort();
            // For each of the next three chat keys after the highest stored one, adds a member row
            // for every group member JID of the source, each with the next member key.
            for (int next = 1; next <= 3; ++next) {
                for (const QString& jid : jids) {
                    Sqlite3Sql sql(
                        "insert into ZWAGROUPMEMBER(Z_PK, Z_ENT, Z_OPT, ZCHATSESSION, ZMEMBERJID) values("
                        "(select max(Z_PK)+1 from ZWAGROUPMEMBER), 6, 1, "
                        "(select max(Z_PK) from ZWACHATSESSION)+?, ?)");
                    sql.addIntParam(next);
                    sql.addTextParam(jid);
                    peek.db().executeThrow(sql);
                }
            }
            // Adds two receipt rows for message keys 2 and 40 above the highest stored one, then
            // sets every counter to 1, below the highest keys.
            for (const char* sql :
                 {"insert into ZWAMESSAGEINFO(Z_PK, Z_ENT, Z_OPT, ZMESSAGE, ZRECEIPTINFO) values((select "
                  "max(Z_PK)+1 from ZWAMESSAGEINFO), 11, 1, (select max(Z_PK)+2 from ZWAMESSAGE), x'00')",
                  "insert into ZWAMESSAGEINFO(Z_PK, Z_ENT, Z_OPT, ZMESSAGE, ZRECEIPTINFO) values((select "
                  "max(Z_PK)+1 from ZWAMESSAGEINFO), 11, 1, (select max(Z_PK)+40 from ZWAMESSAGE), x'01')",
                  "update Z_PRIMARYKEY set Z_MAX=1 where Z_NAME in ('WAMessageInfo', 'WAGroupMember', "
                  "'WAMessage', 'WAChatSession', 'WAMediaItem')"})
                peek.db().executeThrow(Sqlite3Sql(sql));
            peek.db().commitTran();
        }
    }
    // Reversed only after the starting store is made, so the start is the same in either order.
    if (newestFirst) std::reverse(msgs.begin(), msgs.end());
    QString deleteJid;
    if (deleteChat) {
        // A group with messages on both sides of the deletion.
        QSet<QString> before, after;
        // The split at msgs.size()/2 is the index at which copyLikeBackup deletes the chat.
        for (int i = 0; i < msgs.size(); ++i) {
            if (msgs.at(i).chat && msgs.at(i).chat->group)
                (i < msgs.size() / 2 ? before : after).insert(msgs.at(i).chat->ZCONTACTJID);
        }
        QStringList both = before.intersect(after).values();
        QVERIFY(!both.isEmpty());
        // Sorted so the same chat is picked on every run.
        both.sort();
        deleteJid = both.first();
    }

    // result[0] holds the statement-by-statement copy and result[1] the copy in one edit.
    QMap<QString, QStringList> result[2];
    for (int oneEdit = 0; oneEdit < 2; ++oneEdit) {
        const QString folder = base + (oneEdit ? "-one-edit" : "-no-edit");
        QDir().mkpath(folder + "/Library/Media/Profile");
        // Both copies start from the same file.
        QVERIFY(QFile::copy(start + "/ChatStorage.sqlite", folder + "/ChatStorage.sqlite"));
        UnsyncedLocalDb db(folder);
        copyLikeBackup(db, msgs, oneEdit, deleteJid);
        // A QVERIFY failure inside copyLikeBackup only returns from that helper, so the test stops
        // here.
        if (QTest::currentTestFailed()) return;
        db.close();
        result[oneEdit] = storeRows(folder + "/ChatStorage.sqlite");
    }
    // Enough message rows for the comparison to cover many cases.
    QVERIFY(result[1].value("ZWAMESSAGE").size() > 400);
    QCOMPARE(result[1].keys(), result[0].keys());
    for (const QString& table : result[0].keys()) {
        const QStringList& alone = result[0][table];
        const QStringList& one = result[1][table];
        // Compares row by row first, so the first differing row is reported, then compares the
        // counts.
        for (int i = 0; i < qMin(alone.size(), one.size()); ++i)
            QVERIFY2(alone[i] == one[i], qPrintable(QString("%1: %2 != %3").arg(table, alone[i], one[i])));
        QCOMPARE(one.size(), alone.size());
    }
}

TLX_TEST_MAIN(TestCopy)
#include "tst_copy.moc"
