// The store object: creating, opening, upgrading and purging a store, the edit
// bracket, and deleting chats and messages.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>
#include <stdexcept>

#include "db/IOSWhatsAppDb.h"
#include "generatedstore.h"
#include "rawsql.h"
#include "testutil.h"

namespace {

// The store with its reading operations answered by nothing: these tests use
// only opening, editing and deleting.
class TestStore : public IOSWhatsAppDb {
public:
    using IOSWhatsAppDb::createStoreThrow;
    using IOSWhatsAppDb::IOSWhatsAppDb;

    // These overrides throw std::logic_error, which is not a std::runtime_error, so errorOf lets
    // it through and any unexpected read fails the test instead of being reported as an ordinary
    // error.
    void loadDataThrow(WhatsAppData&) override { throw std::logic_error("not read here"); }
    qint64 messagesCountThrow(_ChatSession*) override { throw std::logic_error("not read here"); }
    QList<_Message> messagesThrow(WhatsAppData&, _ChatSession*, int, int, bool) override {
        throw std::logic_error("not read here");
    }

    // These accessors expose the store's protected connections and schema cache, so tests can
    // check whether a handle is open, whether a transaction is running, and what the cache knows.
    Sqlite3DB& conn() { return db; }
    Sqlite3DB& contacts() { return contactV2Db; }
    const DbSchema& cache() const { return schema; }
};

// Selects one of the two ways makeStore builds a store; data rows pass it through
// Q_DECLARE_METATYPE.
enum Kind { Local, App };

// A store as the program builds it for a local database or a copy of WhatsApp's app folder.
std::unique_ptr<TestStore> makeStore(Kind kind, const QString& root) {
    QDir dir(root);
    // A local database sits directly at root and has no contacts file. Only this kind passes true
    // as the last argument, and these tests expect only this kind to get the extra columns, the
    // receipt table and its indexes.
    if (kind == Local) {
        return std::make_unique<TestStore>(dir.absoluteFilePath("ChatStorage.sqlite"), QString(),
                                           QDir(dir.absoluteFilePath("Library")),
                                           QDir(dir.absoluteFilePath("Library/Media/Profile")), true);
    }
    QDir app(dir.absoluteFilePath("net.whatsapp.WhatsApp"));
    // Only Documents is created, so the store file can be made there; the Library folders named in
    // the arguments are left uncreated.
    app.mkpath("Documents");
    return std::make_unique<TestStore>(app.absoluteFilePath("Documents/ChatStorage.sqlite"),
                                       app.absoluteFilePath("Documents/Contacts.sqlite"),
                                       QDir(app.absoluteFilePath("Library")),
                                       QDir(app.absoluteFilePath("Library/Media/Profile")), false);
}

// The same path makeStore gives the store, computed without building a store object.
QString storeFile(Kind kind, const QString& root) {
    return kind == Local ? QDir(root).absoluteFilePath("ChatStorage.sqlite")
                         : QDir(root).absoluteFilePath("net.whatsapp.WhatsApp/Documents/ChatStorage.sqlite");
}

void writeFixture(const QString& file, const QStringList& args) {
    // The parent folder is created first because the fixture script writes the file itself; the
    // file path is the script's first argument, followed by the row's options.
    QFileInfo(file).dir().mkpath(".");
    QString err;
    QVERIFY2(testutil::runFixture("store_cases.py", QStringList{file} + args, &err), qPrintable(err));
}

QString schemaDump(const QString& file) {
    // The whole sqlite_master in name order, so equal dumps taken before and after an open prove
    // that it left the schema alone.
    return rawsql::query(file, "select type, name, tbl_name, sql from sqlite_master order by name");
}

bool hasTable(const QString& file, const QString& table) {
    // rawsql::query returns the result as text, so the count must read exactly "1".
    return rawsql::query(file,
                         QStringLiteral("select count(*) from sqlite_master where type='table' and name='%1'")
                             .arg(table)) == "1";
}

// Keys of one table in order ("-" when the table is missing).
QString keys(const QString& file, const QString& table) {
    // group_concat over an empty table yields NULL, and that is replaced by an empty string, so an
    // empty table reads "" while a missing one reads "-". Keys 1, 2 and 4 read "1,2,4".
    if (!hasTable(file, table)) return "-";
    return rawsql::query(file,
                         QStringLiteral("select group_concat(Z_PK, ',') from (select Z_PK from %1 order by "
                                        "Z_PK)")
                             .arg(table))
        .replace("NULL", "");
}

// What the deleting tests compare: every message with its sort number by chat, and
// the keys of every table that hangs on a chat or a message.
QString facts(const QString& file) {
    // Messages are ordered by chat, then sort number, then key, and each is written key:sort, with
    // "-" for a null sort. "11:1,12:2,21:1" means messages 11 and 12 hold sorts 1 and 2 in one
    // chat, and message 21 opens the next.
    const QString msgs =
        rawsql::query(file,
                      "select group_concat(Z_PK || ':' || ifnull(ZSORT, '-'), ',') from (select "
                      "Z_PK, ZSORT from ZWAMESSAGE order by ZCHATSESSION, ZSORT, Z_PK)")
            .replace("NULL", "");
    // The nine parts have a fixed order, so one string comparison checks every table at once.
    return QStringLiteral("msgs=%1 chats=%2 media=%3 bc=%4 words=%5 info=%6 groups=%7 members=%8 props=%9")
        .arg(msgs, keys(file, "ZWACHATSESSION"), keys(file, "ZWAMEDIAITEM"), keys(file, "ZWABROADCAST"),
             keys(file, "ZWAMESSAGEWORD"), keys(file, "ZWAMESSAGEINFO"), keys(file, "ZWAGROUPINFO"),
             keys(file, "ZWAGROUPMEMBER"), keys(file, "ZWACHATPROPERTIES"));
}

// A message record as the store held it when it was read.
_Message readRecord(const QString& file, qint64 pk) {
    // Only the key and the four links that deletion uses are filled; null columns read 0 through
    // ifnull.
    _Message m;
    m.Z_PK = pk;
    const QStringList row =
        rawsql::query(file,
                      QStringLiteral("select ifnull(ZMEDIAITEM,0), ifnull(ZCHATSESSION,0), ifnull(ZSORT,0), "
                                     "ifnull(ZBROADCAST,0) from ZWAMESSAGE where Z_PK=%1")
                          .arg(pk))
            .split('|');
    // A key with no row, such as 99, returns no columns, so the record keeps its defaults apart
    // from Z_PK; the tests use this to delete a message that does not exist.
    if (row.size() == 4) {
        m.ZMEDIAITEM = row[0].toLongLong();
        m.ZCHATSESSION = row[1].toLongLong();
        m.ZSORT = row[2].toLongLong();
        m.ZBROADCAST = row[3].toLongLong();
    }
    return m;
}

// Tables with their columns and types, indexes with their table and columns, and the entity rows.
QString structure(const QString& file) {
    // Builds a comparable description: each table with its columns and upper-cased types, each
    // index as "name|table(columns)", then the entity rows and the metadata count. Row values
    // other than those are left out.
    QStringList out;
    for (const QString& t :
         rawsql::query(file, "select name from sqlite_master where type='table' order by name").split(';')) {
        out << t + "(" +
                   rawsql::query(file,
                                 QStringLiteral("select group_concat(name || ' ' || upper(type), ', ') from "
                                                "pragma_table_info('%1')")
                                     .arg(t)) +
                   ")";
    }
    for (const QString& i :
         rawsql::query(file, "select name, tbl_name from sqlite_master where type='index' order by name")
             .split(';')) {
        const QStringList parts = i.split('|');
        out << "index " + i + "(" +
                   rawsql::query(file,
                                 QStringLiteral("select group_concat(name) from pragma_index_info('%1')")
                                     .arg(parts.value(0))) +
                   ")";
    }
    out << rawsql::query(file, "select * from Z_PRIMARYKEY order by Z_ENT");
    out << rawsql::query(file, "select count(*) from Z_METADATA");
    return out.join('\n');
}

// Runs f and returns the message of any std::runtime_error it throws, or an empty string when it
// returns normally; any other exception type passes through to the test.
QString errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

}  // namespace

// Lets QTest::addColumn and QFETCH carry Kind values.
Q_DECLARE_METATYPE(Kind)

class TestStoreOpen : public QObject {
    Q_OBJECT
private slots:
    // init runs before every test function and before each of its data rows, so every row gets a
    // fresh folder; the reset destroys the previous QTemporaryDir, which deletes its contents.
    void init() { m_dir.reset(new QTemporaryDir); }

    void createsNewStore_data();
    void createsNewStore();
    void matchesTemplateOfGenerator_data();
    void matchesTemplateOfGenerator();
    void purgesWhatsAppStore_data();
    void purgesWhatsAppStore();
    void reopenChangesNothing_data();
    void reopenChangesNothing();
    void purgesRemovedChats_data();
    void purgesRemovedChats();
    void failedOpenLeavesFileAndStartsOver_data();
    void failedOpenLeavesFileAndStartsOver();
    void failedCreationLeavesNoFile_data();
    void failedCreationLeavesNoFile();
    void contactsV2_data();
    void contactsV2();
    void editBracket_data();
    void editBracket();
    void closeAndReopen();
    void deleteMessage_data();
    void deleteMessage();
    void deleteChat_data();
    void deleteChat();
    void upgradeWithEntityNumberTaken_data();
    void upgradeWithEntityNumberTaken();
    void deletionsKeepSharedMediaRows_data();
    void deletionsKeepSharedMediaRows();
    void deletionsClearParents_data();
    void deletionsClearParents();
    void deletionsRefreshChatStatistics_data();
    void deletionsRefreshChatStatistics();
    void purgeWithoutOptionalTables_data();
    void purgeWithoutOptionalTables();
    void purgeWithoutBroadcastColumn();
    void opensWithForeignTables_data();
    void opensWithForeignTables();
    void keysAreNeverReused();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestStoreOpen::createsNewStore_data() {
    QTest::addColumn<Kind>("kind");
    QTest::newRow("local database") << Local;
    QTest::newRow("app folder") << App;
}

void TestStoreOpen::createsNewStore() {
    QFETCH(Kind, kind);
    const bool upgraded = kind == Local;
    const QString file = storeFile(kind, m_dir->path());
    auto store = makeStore(kind, m_dir->path());
    // The constructor only records paths; the file appears at the first beginEdit.
    QVERIFY(!QFile::exists(file));  // building the object touches nothing
    // An empty edit is enough to open a missing store, which creates it.
    store->beginEdit();
    store->endEdit(true);

    // Entity rows in Z_ENT order, columns separated by '|'; only the local kind adds entity 11,
    // and the counter of every entity is compared as well.
    QString keysWanted =
        "1|WABlackListItem|0|0;2|WABroadcast|0|1;3|WAChatProperties|0|0;4|WAChatSession|0|5;5|WAGroupInfo|0|"
        "1;"
        "6|WAGroupMember|0|3;7|WAMediaItem|0|12;8|WAMessage|0|41;9|WAMessageWord|0|231";
    if (upgraded) keysWanted += ";11|WAMessageInfo|0|0";
    QCOMPARE(rawsql::query(file, "select * from Z_PRIMARYKEY order by Z_ENT"), keysWanted);
    QCOMPARE(rawsql::query(file, "select count(*) from Z_METADATA"), QString("0"));

    // The tables, their columns in order, and the one-column indexes named table_column_INDEX.
    const QList<QPair<QString, QString>> tables = {
        {"ZWABLACKLISTITEM", "ZJID"},
        {"ZWABROADCAST", "ZDATE"},
        {"ZWACHATPROPERTIES", "ZALERTS ZENABLED *ZCHATSESSION ZMUTEDATE ZSOUNDNAME"},
        {"ZWACHATSESSION",
         "ZCONTACTABID ZFLAGS ZMESSAGECOUNTER ZUNREADCOUNT *ZGROUPINFO *ZLASTMESSAGE *ZPROPERTIES "
         "*ZLASTMESSAGEDATE "
         "*ZCONTACTJID ZLASTMESSAGETEXT ZPARTNERNAME ZSAVEDINPUT"},
        {"ZWAGROUPINFO",
         "ZSTATE *ZCHATSESSION *ZLASTMESSAGEOWNER ZCREATIONDATE ZSUBJECTTIMESTAMP ZOWNERJID ZPICTUREID "
         "ZPICTUREPATH "
         "ZSUBJECTOWNERJID"},
        {"ZWAGROUPMEMBER", "ZCONTACTABID ZISACTIVE *ZCHATSESSION *ZRECENTGROUPCHAT ZCONTACTNAME ZMEMBERJID"},
        {"ZWAMEDIAITEM",
         "ZFILESIZE ZMEDIAORIGIN ZMEDIASAVED ZMOVIEDURATION *ZMESSAGE ZASPECTRATIO ZHACCURACY ZLATITUDE "
         "ZLONGITUDE "
         "ZAUTHORNAME ZCOLLECTIONNAME ZMEDIALOCALPATH ZMEDIAURL ZTHUMBNAILLOCALPATH ZTITLE ZVCARDNAME "
         "ZVCARDSTRING "
         "ZXMPPTHUMBPATH ZTHUMBNAILDATA" +
             QString(upgraded ? " QV_QUOTED_SENDER QV_QUOTED_DATA QV_QUOTED_STANZAID" : "")},
        {"ZWAMESSAGE",
         "ZFLAGS ZGROUPEVENTTYPE ZISFROMME ZMESSAGESTATUS *ZMESSAGETYPE *ZSORT *ZBROADCAST *ZCHATSESSION "
         "*ZGROUPMEMBER "
         "*ZLASTSESSION *ZMEDIAITEM *ZMESSAGEDATE ZFROMJID ZPUSHNAME *ZSTANZAID ZTEXT ZTOJID" +
             QString(upgraded ? " ZFILTEREDRECIPIENTCOUNT ZPARENTMESSAGE ZSTARRED" : "")},
        {"ZWAMESSAGEWORD", "*ZMESSAGE *ZWORD"},
    };
    int indexCount = 0;
    for (const auto& t : tables) {
        QStringList cols = t.second.split(' ');
        for (QString& c : cols) {
            if (!c.startsWith('*')) continue;
            // The mark is stripped in place, so the column-list comparison below sees plain names.
            c.remove(0, 1);
            ++indexCount;
            QCOMPARE(
                rawsql::query(
                    file, QStringLiteral("select group_concat(name) from pragma_index_info('%1_%2_INDEX')")
                              .arg(t.first, c)),
                c);
        }
        // Every table begins with the three bookkeeping columns Z_PK, Z_ENT and Z_OPT, followed by
        // the listed columns in exactly this order.
        QCOMPARE(
            rawsql::query(
                file,
                QStringLiteral("select group_concat(name, ' ') from pragma_table_info('%1')").arg(t.first)),
            "Z_PK Z_ENT Z_OPT " + cols.join(' '));
        QCOMPARE(rawsql::query(file, QStringLiteral("select count(*) from %1").arg(t.first)), QString("0"));
    }
    // 22 columns in the list carry the '*' mark.
    QCOMPARE(indexCount, 22);
    // The local kind adds ZWAMESSAGEINFO_ZMESSAGE_INDEX, making 23; Z_WAMessage_messageDate does
    // not end in _INDEX, so it is not counted here.
    QCOMPARE(
        rawsql::query(file, "select count(*) from sqlite_master where type='index' and name like '%_INDEX'"),
        QString::number(upgraded ? 23 : 22));
    QCOMPARE(
        rawsql::query(file, "select group_concat(name) from pragma_index_info('Z_WAMessage_messageDate')"),
        QString(upgraded ? "ZMESSAGEDATE" : "NULL"));
    QCOMPARE(rawsql::query(
                 file, "select group_concat(name) from pragma_index_info('ZWAMESSAGEINFO_ZMESSAGE_INDEX')"),
             QString(upgraded ? "ZMESSAGE" : "NULL"));
    QCOMPARE(hasTable(file, "ZWAMESSAGEINFO"), upgraded);

    // The schema cache knows what the file has, whatever the letter case of the names.
    QCOMPARE(store->cache().containsCol("zwamessage", "ZStarred"), upgraded);
    QVERIFY(store->cache().containsCol("ZWAMESSAGE", "zsort"));
    QVERIFY(!store->cache().containsCol("ZNOTABLE", "ZSORT"));
    QCOMPARE(store->cache().indexSql("z_wamessage_messagedate").isEmpty(), !upgraded);
    QVERIFY(store->cache().indexSql("no_such_index").isEmpty());
    // Nothing but the store is left in its folder.
    QCOMPARE(QFileInfo(file).dir().entryList(QDir::Files), QStringList{"ChatStorage.sqlite"});
}

void TestStoreOpen::matchesTemplateOfGenerator_data() {
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QStringList>("generator");
    QTest::newRow("local database") << Local << QStringList{"--upgraded"};
    QTest::newRow("app folder") << App << QStringList();
}

void TestStoreOpen::matchesTemplateOfGenerator() {
    QFETCH(Kind, kind);
    QFETCH(QStringList, generator);
    // The generator is told to write a store with no chats, messages or media files; the local row
    // asks it for the upgraded layout.
    const QString genDir = m_dir->filePath("generated");
    QString err;
    QVERIFY2(testutil::runFixture("make_store.py",
                                  QStringList{"--out", genDir, "--schema", "template", "--chats", "0",
                                              "--messages", "0", "--media-files", "no"} +
                                      generator,
                                  &err),
             qPrintable(err));
    // The program's store goes into its own subfolder so that it cannot meet the generated one.
    QDir(m_dir->path()).mkpath("program");
    auto store = makeStore(kind, m_dir->filePath("program"));
    store->beginEdit();
    store->endEdit(true);
    // Both stores must match in tables, column types, indexes, entity rows and metadata count.
    QCOMPARE(structure(storeFile(kind, m_dir->filePath("program"))),
             structure(QDir(genDir).filePath("ChatStorage.sqlite")));
}

void TestStoreOpen::purgesWhatsAppStore_data() {
    QTest::addColumn<Kind>("kind");
    QTest::newRow("local database") << Local;
    QTest::newRow("app folder") << App;
}

void TestStoreOpen::purgesWhatsAppStore() {
    QFETCH(Kind, kind);
    GeneratedStore gen;
    QString err;
    // A generated store of six chats and 80 messages, one of them marked removed, laid out as the
    // row's kind expects.
    QVERIFY2(gen.generate(m_dir->filePath("store"),
                          {"--layout", kind == Local ? "local" : "app", "--removed-chat", "--chats", "6",
                           "--messages", "80", "--media-files", "no"},
                          &err),
             qPrintable(err));
    const QString file = storeFile(kind, gen.root);
    QCOMPARE(gen.path("db"), file);
    qint64 removed = 0;
    QStringList removedMsgs;
    // The generator's description names the removed chat and its message keys; the check below
    // requires that one was found and that it had messages.
    for (const QJsonValue& c : gen.desc["chats"].toArray()) {
        if (!c.toObject()["removed"].toBool()) continue;
        removed = c.toObject()["pk"].toInt();
        for (const QJsonValue& m : c.toObject()["messages"].toArray())
            removedMsgs << QString::number(m.toInt());
    }
    QVERIFY(removed > 0 && !removedMsgs.isEmpty());
    const QString inRemoved = "(" + removedMsgs.join(',') + ")";
    // Six counts of the removed chat's own rows: the chat, its messages, and their media, receipt,
    // word and property rows.
    const QString ownRows =
        QStringLiteral(
            "select (select count(*) from ZWACHATSESSION where Z_PK=%1), (select count(*) from "
            "ZWAMESSAGE where ZCHATSESSION=%1), (select count(*) from ZWAMEDIAITEM where ZMESSAGE "
            "in %2), (select count(*) from ZWAMESSAGEINFO where ZMESSAGE in %2), (select count(*) "
            "from ZWAMESSAGEWORD where ZMESSAGE in %2), (select count(*) from ZWACHATPROPERTIES "
            "where ZCHATSESSION=%1)")
            .arg(removed)
            .arg(inRemoved);
    // The rows of every other chat, plus the chat count minus one, which is the number of chats
    // that should remain.
    const QString otherRows =
        QStringLiteral(
            "select (select count(*) from ZWAMESSAGE where ZCHATSESSION<>%1), (select count(*) "
            "from ZWAMEDIAITEM where ZMESSAGE not in %2), (select count(*) from ZWAMESSAGEINFO "
            "where ZMESSAGE not in %2), (select count(*) from ZWACHATSESSION)-1")
            .arg(removed)
            .arg(inRemoved);
    const QStringList before = rawsql::query(file, ownRows).split('|');
    // The removed chat must exist and own messages, media and receipts before the open, or the
    // purge would prove nothing.
    QVERIFY2(before[0] == "1" && before[1].toInt() > 0 && before[2].toInt() > 0 && before[3].toInt() > 0,
             qPrintable(before.join('|')));
    const QString othersBefore = rawsql::query(file, otherRows);
    const QString schemaBefore = schemaDump(file);

    auto store = makeStore(kind, gen.root);
    store->beginEdit();
    store->endEdit(true);
    // The store is destroyed so its connection is closed before the file is read from outside.
    store.reset();
    QCOMPARE(rawsql::query(file, ownRows), QString("0|0|0|0|0|0"));
    // Only the first three counts are compared. The fourth, taken before the purge, equals the
    // chat count after it, because exactly one chat goes.
    QCOMPARE(rawsql::query(file, otherRows).section('|', 0, 2), othersBefore.section('|', 0, 2));
    QCOMPARE(rawsql::query(file, "select count(*) from ZWACHATSESSION"), othersBefore.section('|', 3));
    // An app folder keeps its schema as it was, while a local database gains the extra columns.
    if (kind == App) QCOMPARE(schemaDump(file), schemaBefore);
    if (kind == Local) QVERIFY(schemaDump(file).contains("QV_QUOTED_DATA"));
}

void TestStoreOpen::reopenChangesNothing_data() {
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QStringList>("fixture");  // empty: a store created by the program
    QTest::newRow("new local database") << Local << QStringList();
    QTest::newRow("new app folder") << App << QStringList();
    QTest::newRow("WhatsApp store as local database") << Local << QStringList{"--without", "ZWAMESSAGEINFO"};
    QTest::newRow("WhatsApp app folder") << App << QStringList{"--without", "ZWAMESSAGEINFO"};
}

void TestStoreOpen::reopenChangesNothing() {
    QFETCH(Kind, kind);
    QFETCH(QStringList, fixture);
    const QString file = storeFile(kind, m_dir->path());
    // The store object is built before the fixture is written; this is safe because construction
    // does not touch the file.
    auto store = makeStore(kind, m_dir->path());
    QString before;
    if (!fixture.isEmpty()) {
        writeFixture(file, fixture);
        before = schemaDump(file);
    }
    store->beginEdit();
    store->endEdit(true);
    store->close();
    // close drops the connection handle.
    QVERIFY(!store->conn().handle());
    const QString once = schemaDump(file);
    const QString factsOnce = facts(file);
    if (kind == App && !fixture.isEmpty()) {
        QCOMPARE(once, before);  // an app folder keeps its schema
    }
    if (kind == Local && !fixture.isEmpty()) {
        QVERIFY(once != before);
        QVERIFY(once.contains("QV_QUOTED_STANZAID") && once.contains("ZWAMESSAGEINFO_ZMESSAGE_INDEX"));
    }
    // A second open must find nothing left to upgrade or purge, so both the schema and the facts
    // stay identical.
    auto again = makeStore(kind, m_dir->path());
    again->beginEdit();
    again->endEdit(true);
    again.reset();
    QCOMPARE(schemaDump(file), once);
    QCOMPARE(facts(file), factsOnce);
}

void TestStoreOpen::purgesRemovedChats_data() {
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QStringList>("fixture");
    QTest::addColumn<QString>("after");
    // The fixture's chat 3 is marked removed: it goes with its messages 16 and 17, media 33,
    // member 63 and properties 72.
    const QString purged =
        "msgs=11:1,12:2,13:3,14:4,15:5,21:1,22:2 chats=1,2,4 media=31,32 bc=41,42 words=81,82,83 "
        "info=91,92,94 "
        "groups=51 members=61,62 props=71";
    QTest::newRow("local database") << Local << QStringList() << purged;
    QTest::newRow("app folder") << App << QStringList() << purged;
    // In the template the chat table has no ZREMOVED column, so chat 3 and all its rows stay. Its
    // receipt table exists but is empty, which is why info reads "".
    QTest::newRow("no ZREMOVED column")
        << Local << QStringList{"--template"}
        << "msgs=11:1,12:2,13:3,14:4,15:5,21:1,22:2,16:1,17:2 chats=1,2,3,4 media=31,32,33 bc=41,42 "
           "words=81,82,83 info= groups=51 members=61,62,63 props=71,72";
}

void TestStoreOpen::purgesRemovedChats() {
    QFETCH(Kind, kind);
    QFETCH(QStringList, fixture);
    QFETCH(QString, after);
    const QString file = storeFile(kind, m_dir->path());
    writeFixture(file, fixture);
    auto store = makeStore(kind, m_dir->path());
    store->beginEdit();
    // beginEdit leaves a transaction open. Ending it with a rollback still leaves the purge in
    // place, which shows the open committed the purge on its own.
    QVERIFY(store->conn().inTransaction());
    store->endEdit(false);  // the purge was committed by the open itself
    QCOMPARE(facts(file), after);
}

void TestStoreOpen::failedOpenLeavesFileAndStartsOver_data() {
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QStringList>("fixture");
    QTest::addColumn<QString>("error");
    QTest::newRow("empty file, upgraded") << Local << QStringList{"--empty-file"}
                                          << "line:561, sql:ALTER TABLE ZWAMESSAGE ADD COLUMN "
                                             "ZFILTEREDRECIPIENTCOUNT INTEGER;, error:no such table: "
                                             "ZWAMESSAGE";
    QTest::newRow("not a database") << Local << QStringList{"--not-a-database"} << "file is not a database";
    QTest::newRow("not a database, app folder")
        << App << QStringList{"--not-a-database"} << "file is not a database";
    QTest::newRow("upgrade fails half-way")
        << Local << QStringList{"--without", "ZWAMEDIAITEM"}
        << "line:569, sql:ALTER TABLE ZWAMEDIAITEM ADD COLUMN QV_QUOTED_SENDER TEXT;, error:no such table: "
           "ZWAMEDIAITEM";
}

void TestStoreOpen::failedOpenLeavesFileAndStartsOver() {
    QFETCH(Kind, kind);
    QFETCH(QStringList, fixture);
    QFETCH(QString, error);
    const QString file = storeFile(kind, m_dir->path());
    auto store = makeStore(kind, m_dir->path());
    // The fixture is written after the store object exists, and its bytes are copied so that any
    // change the failed open makes would show.
    writeFixture(file, fixture);
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    f.close();

    // A failed open leaves no connection behind, so the second attempt starts from the beginning
    // instead of reusing a half-opened store.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Every attempt runs the open from the start and fails the same way.
        const QString got = errorOf([&] { store->beginEdit(); });
        QVERIFY2(got.contains(error), qPrintable(got));
        QVERIFY(!store->conn().handle());
    }
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The file is byte for byte what the fixture wrote, so any statements run before the failure
    // did not stay in it.
    QCOMPARE(f.readAll(), bytes);
    QCOMPARE(QFileInfo(file).dir().entryList(QDir::Files), QStringList{"ChatStorage.sqlite"});
    // After the failures, ending an edit either way and closing must not throw; these calls are
    // outside errorOf, so an exception would fail the test.
    store->endEdit(false);
    store->endEdit(true);
    store->close();
}

void TestStoreOpen::failedCreationLeavesNoFile_data() {
    QTest::addColumn<QString>("script");  // text of the schema script; empty: no script file
    QTest::addColumn<QString>("error");
    // The script creates a table and inserts a row before its syntax error, so the steps before
    // the failure must not leave a file either.
    QTest::newRow("script fails half-way") << "CREATE TABLE ZWAMESSAGE (Z_PK INTEGER PRIMARY KEY);\nINSERT "
                                              "INTO ZWAMESSAGE VALUES (1);\nCREATE TABEL x;"
                                           << "syntax error";
    QTest::newRow("script missing") << QString() << "No such file";
}

void TestStoreOpen::failedCreationLeavesNoFile() {
    QFETCH(QString, script);
    QFETCH(QString, error);
    const QString scriptPath = m_dir->filePath("schema.sql");
    if (!script.isEmpty()) {
        QFile f(scriptPath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(script.toUtf8());
    }
    QDir(m_dir->path()).mkpath("db");
    // The empty QDir arguments are enough here, because only creation is tested.
    TestStore store(m_dir->filePath("db/ChatStorage.sqlite"), QString(), QDir(), QDir(), true);
    const QString got = errorOf([&] { store.createStoreThrow(scriptPath); });
    QVERIFY2(got.contains(error), qPrintable(got));
    // The error names the store asked for, never the temporary file it was built in.
    QVERIFY2(got.contains(m_dir->filePath("db/ChatStorage.sqlite") + "\""), qPrintable(got));
    QVERIFY2(!got.contains(".new-"), qPrintable(got));
    // Hidden files are listed too, so no leftover temporary file can escape the check.
    QVERIFY(QDir(m_dir->filePath("db")).entryList(QDir::Files | QDir::Hidden).isEmpty());

    // The embedded script works where the folder is writable, and does nothing to a
    // folder that cannot hold the store (here: a plain file in the folder's place).
    QFile blocker(m_dir->filePath("blocked"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.write("keep me");
    blocker.close();
    TestStore blocked(m_dir->filePath("blocked/ChatStorage.sqlite"), QString(), QDir(), QDir(), true);
    const QString blockedError = errorOf([&] { blocked.beginEdit(); });
    // Even when it fails, the message names the requested path and not the temporary one.
    QVERIFY2(blockedError.contains(m_dir->filePath("blocked/ChatStorage.sqlite")), qPrintable(blockedError));
    QVERIFY2(!blockedError.contains(".new-"), qPrintable(blockedError));
    QVERIFY(!blocked.conn().handle());
    QVERIFY(blocker.open(QIODevice::ReadOnly));
    QCOMPARE(blocker.readAll(), QByteArray("keep me"));
    // With its script file left behind, the first store is created by the embedded script in the
    // writable folder, and only the store file results.
    store.beginEdit();
    store.endEdit(true);
    QCOMPARE(QDir(m_dir->filePath("db")).entryList(QDir::Files), QStringList{"ChatStorage.sqlite"});
}

void TestStoreOpen::contactsV2_data() {
    QTest::addColumn<Kind>("kind");
    // A positive size creates ContactsV2 with a table, 0 creates an empty file, and -1 creates no
    // file.
    QTest::addColumn<int>("v2Size");  // -1: no ContactsV2.sqlite
    QTest::addColumn<bool>("opened");
    QTest::newRow("app folder with ContactsV2") << App << 1 << true;
    QTest::newRow("app folder, empty ContactsV2") << App << 0 << false;
    QTest::newRow("app folder without ContactsV2") << App << -1 << false;
    // A local database has no contacts folder; a ContactsV2 of the working folder is not its own.
    QTest::newRow("local database") << Local << 1 << false;
}

void TestStoreOpen::contactsV2() {
    QFETCH(Kind, kind);
    QFETCH(int, v2Size);
    QFETCH(bool, opened);
    auto store = makeStore(kind, m_dir->path());
    // For the app folder the file is placed beside the contacts database. For the local kind it is
    // placed in the test folder, which becomes the current directory below.
    const QString v2 = kind == App ? QFileInfo(store->contactsDbPath()).dir().filePath("ContactsV2.sqlite")
                                   : m_dir->filePath("ContactsV2.sqlite");
    if (v2Size > 0) QVERIFY(rawsql::exec(v2, "create table ZWAADDRESSBOOKCONTACT(ZWHATSAPPID, ZIDENTIFIER)"));
    if (v2Size == 0) QVERIFY(QFile(v2).open(QIODevice::WriteOnly));
    const QString cwd = QDir::currentPath();
    // Making the test folder current means a lookup by a relative name would find the file, so the
    // local row shows that the store does not look there.
    QDir::setCurrent(m_dir->path());
    store->beginEdit();
    store->endEdit(true);
    // Only a non-empty ContactsV2 in an app folder gets a connection.
    QCOMPARE(store->contacts().handle() != nullptr, opened);
    // Closing the store leaves the contacts connection; the next open keeps it.
    store->close();
    QCOMPARE(store->contacts().handle() != nullptr, opened);
    store->beginEdit();
    store->endEdit(true);
    QCOMPARE(store->contacts().handle() != nullptr, opened);
    QDir::setCurrent(cwd);
}

void TestStoreOpen::editBracket_data() {
    QTest::addColumn<QString>("ending");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<bool>("throws");
    QTest::newRow("commit") << "commit" << true << false;
    QTest::newRow("roll back") << "rollback" << false << false;
    QTest::newRow("destroyed during the edit") << "destroy" << false << false;
    QTest::newRow("commit fails") << "failing commit" << false << true;
}

void TestStoreOpen::editBracket() {
    QFETCH(QString, ending);
    QFETCH(bool, kept);
    QFETCH(bool, throws);
    const QString file = storeFile(Local, m_dir->path());
    auto store = makeStore(Local, m_dir->path());
    // Without an edit, ending one neither throws nor opens the store.
    store->endEdit(true);
    store->endEdit(false);
    QVERIFY(!store->conn().handle());

    store->beginEdit();
    if (ending == "failing commit") {
        // A deferred foreign key that the commit finds broken.
        store->endEdit(true);
        store->conn().executeThrow(
            Sqlite3Sql("create table ZTESTREF(x references ZWACHATSESSION(Z_PK) deferrable "
                       "initially deferred)"));
        store->conn().executeThrow(Sqlite3Sql("pragma foreign_keys=on"));
        store->beginEdit();
        // A deferred key is checked only at commit, so this dangling reference makes the later
        // commit fail.
        store->conn().executeThrow(Sqlite3Sql("insert into ZTESTREF values(12345)"));
    }
    // Every row inserts this blacklist row; only a successful commit keeps it.
    store->conn().executeThrow(Sqlite3Sql("insert into ZWABLACKLISTITEM(ZJID) values('x@s.whatsapp.net')"));
    QVERIFY(store->conn().inTransaction());
    if (ending == "destroy") {
        // Destroying the store during an edit discards the edit.
        store.reset();
    } else {
        // A failed commit throws and leaves no transaction open, so the blacklist row is lost as
        // well.
        QString got = errorOf([&] { store->endEdit(ending != "rollback"); });
        QCOMPARE(!got.isEmpty(), throws);
        if (throws) QVERIFY2(got.contains("FOREIGN KEY"), qPrintable(got));
        QVERIFY(!store->conn().inTransaction());
        // The store is usable again.
        store->beginEdit();
        store->endEdit(true);
        store->close();
    }
    QCOMPARE(rawsql::query(file, "select count(*) from ZWABLACKLISTITEM"), QString(kept ? "1" : "0"));
}

void TestStoreOpen::closeAndReopen() {
    const QString file = storeFile(Local, m_dir->path());
    writeFixture(file, {});
    auto store = makeStore(Local, m_dir->path());
    // Closing a store that was never opened does nothing.
    store->close();  // closed: nothing happens
    QVERIFY(!store->conn().handle());
    store->beginEdit();
    store->endEdit(true);
    QVERIFY(store->conn().handle());
    store->close();
    QVERIFY(!store->conn().handle());
    // After close no -wal file is left beside the store.
    QVERIFY(!QFile::exists(file + "-wal"));

    // While closed, WhatsApp marks another chat removed; the next open purges it.
    QVERIFY(rawsql::exec(file, "update ZWACHATSESSION set ZREMOVED=1 where Z_PK=4"));
    store->beginEdit();
    store->endEdit(true);
    QCOMPARE(keys(file, "ZWACHATSESSION"), QString("1,2"));

    // With its folder gone, the store cannot be created again: an error, and no folder made.
    store->close();
    // Deleting the folder makes the store impossible to create again; beginEdit must throw and
    // must not recreate the folder.
    QVERIFY(QDir(m_dir->path()).removeRecursively());
    QVERIFY(!errorOf([&] { store->beginEdit(); }).isEmpty());
    QVERIFY(!QFileInfo::exists(m_dir->path()));
}

void TestStoreOpen::deleteMessage_data() {
    QTest::addColumn<QStringList>("fixture");
    QTest::addColumn<QString>("deletions");  // message keys, records read before the first deletion
    QTest::addColumn<QString>("after");
    // Chat 3 is purged by the open, so it is never among the remaining chats.
    const QString rest = " chats=1,2,4";
    // Deleting 13 takes media 31, words 81 and 82 and receipt 91, and messages 14 and 15 move up
    // to sorts 3 and 4.
    QTest::newRow("media, words and receipts go with the message")
        << QStringList() << "13"
        << "msgs=11:1,12:2,14:3,15:4,21:1,22:2" + rest +
               " media=32 bc=41,42 words=83 info=92,94 groups=51 members=61,62 props=71";
    // Both records are read before 12 is deleted, so the record of 14 still holds sort 4. The
    // result, 11:1,13:2,15:3, shows the sorts are renumbered in a row regardless.
    QTest::newRow("records read before earlier deletions")
        << QStringList() << "12,14"
        << "msgs=11:1,13:2,15:3,21:1,22:2" + rest +
               " media=31,32 bc=42 words=81,82,83 info=91,92,94 groups=51 members=61,62 props=71";
    QTest::newRow("first and last")
        << QStringList() << "15,11"
        << "msgs=12:1,13:2,14:3,21:1,22:2" + rest +
               " media=31,32 bc=41,42 words=81,82,83 info=91,94 groups=51 members=61,62 props=71";
    // Deleting 12 alone keeps broadcast 41, while deleting 12 and 14 drops it, so the broadcast
    // row goes only with the last message that names it.
    QTest::newRow("broadcast kept while another message names it")
        << QStringList() << "12"
        << "msgs=11:1,13:2,14:3,15:4,21:1,22:2" + rest +
               " media=31,32 bc=41,42 words=81,82,83 info=91,92,94 groups=51 members=61,62 props=71";
    QTest::newRow("message not in the store")
        << QStringList() << "99"
        << "msgs=11:1,12:2,13:3,14:4,15:5,21:1,22:2" + rest +
               " media=31,32 bc=41,42 words=81,82,83 info=91,92,94 groups=51 members=61,62 props=71";
    // The missing tables read "-". Deleting 21 moves 22 to sort 1 in its chat, and chat 3 stays
    // because the template has no ZREMOVED column.
    QTest::newRow("store without broadcast, word and receipt tables")
        << QStringList{"--template", "--without", "ZWABROADCAST", "--without", "ZWAMESSAGEWORD"} << "13,21"
        << "msgs=11:1,12:2,14:3,15:4,22:1,16:1,17:2 chats=1,2,3,4 media=33 bc=- words=- info=- groups=51 "
           "members=61,62,63 props=71,72";
}

void TestStoreOpen::deleteMessage() {
    QFETCH(QStringList, fixture);
    QFETCH(QString, deletions);
    QFETCH(QString, after);
    const QString file = storeFile(App, m_dir->path());
    writeFixture(file, fixture);
    QList<_Message> records;
    // All records are read before the store opens, as a caller would hold them.
    for (const QString& pk : deletions.split(',')) records.append(readRecord(file, pk.toLongLong()));
    auto store = makeStore(App, m_dir->path());
    store->beginEdit();
    for (const _Message& m : records) store->deleteMessage(&m);
    store->endEdit(true);
    QCOMPARE(facts(file), after);
}

void TestStoreOpen::deleteChat_data() {
    QTest::addColumn<QStringList>("fixture");
    QTest::addColumn<qint64>("chat");
    QTest::addColumn<QString>("after");
    // Chat 1 takes its messages 11 to 15 with their media, broadcast, word and receipt rows. The
    // other chat's rows and broadcast 42 stay.
    QTest::newRow("personal chat")
        << QStringList() << qint64(1)
        << "msgs=21:1,22:2 chats=2,4 media=32 bc=42 words=83 info=94 groups=51 members=61,62 props=71";
    // Deleting group chat 2 also removes group 51, its members and property row 71.
    QTest::newRow("group chat") << QStringList() << qint64(2)
                                << "msgs=11:1,12:2,13:3,14:4,15:5 chats=1,4 media=31 bc=41,42 words=81,82 "
                                   "info=91,92 groups= members= "
                                   "props=";
    QTest::newRow("chat without messages") << QStringList() << qint64(4)
                                           << "msgs=11:1,12:2,13:3,14:4,15:5,21:1,22:2 chats=1,2 media=31,32 "
                                              "bc=41,42 words=81,82,83 info=91,92,94 "
                                              "groups=51 members=61,62 props=71";
    QTest::newRow("chat that does not exist")
        << QStringList() << qint64(99)
        << "msgs=11:1,12:2,13:3,14:4,15:5,21:1,22:2 chats=1,2,4 media=31,32 bc=41,42 words=81,82,83 "
           "info=91,92,94 groups=51 members=61,62 props=71";
    // Chat 3 survives the open here, so deleting it removes messages 16 and 17, media 33, member
    // 63 and properties 72.
    QTest::newRow("store without broadcast, word and receipt tables")
        << QStringList{"--template", "--without", "ZWABROADCAST", "--without", "ZWAMESSAGEWORD"} << qint64(3)
        << "msgs=11:1,12:2,13:3,14:4,15:5,21:1,22:2 chats=1,2,4 media=31,32 bc=- words=- info=- groups=51 "
           "members=61,62 props=71";
}

void TestStoreOpen::deleteChat() {
    QFETCH(QStringList, fixture);
    QFETCH(qint64, chat);
    QFETCH(QString, after);
    const QString file = storeFile(App, m_dir->path());
    writeFixture(file, fixture);
    auto store = makeStore(App, m_dir->path());
    store->beginEdit();
    store->deleteChat(chat);
    store->endEdit(true);
    QCOMPARE(facts(file), after);
}

void TestStoreOpen::upgradeWithEntityNumberTaken_data() {
    // The fixture's receipt table and every entity row from 11 up are dropped, and then the row's
    // SQL is applied.
    QTest::addColumn<QString>("sql");       // applied to the fixture, which then lacks ZWAMESSAGEINFO
    QTest::addColumn<QString>("entities");  // Z_PRIMARYKEY after the open
    // Entity 11 is taken, so the receipt entity is given 12.
    QTest::newRow("entity 11 belongs to another entity")
        << "insert into Z_PRIMARYKEY values (11, 'WAStatus', 0, 0)"
        << "11|WAStatus|0;12|WAMessageInfo|0";
    // Already listed with counter 5 but lacking its table, the entity keeps its one row and its
    // counter while the table is created.
    QTest::newRow("entity listed without its table")
        << "insert into Z_PRIMARYKEY values (11, 'WAMessageInfo', 0, 5)"
        << "11|WAMessageInfo|5";
}

// A store that may be upgraded but lacks the receipt table opens even when its entity numbers
// leave no room for the usual one: the receipt entity takes a free number, and is listed once.
void TestStoreOpen::upgradeWithEntityNumberTaken() {
    QFETCH(QString, sql);
    QFETCH(QString, entities);
    const QString file = storeFile(Local, m_dir->path());
    writeFixture(file, {});
    QVERIFY(
        rawsql::exec(file, "drop table ZWAMESSAGEINFO; delete from Z_PRIMARYKEY where Z_ENT>=11; " + sql));
    auto store = makeStore(Local, m_dir->path());
    QCOMPARE(errorOf([&] {
                 store->beginEdit();
                 store->endEdit(true);
             }),
             QString());
    QVERIFY(store->cache().containsTable("ZWAMESSAGEINFO"));
    QCOMPARE(
        rawsql::query(file, "select Z_ENT, Z_NAME, Z_MAX from Z_PRIMARYKEY where Z_ENT>=11 order by Z_ENT"),
        entities);
    // The qualified call runs the base class's count, bypassing the throwing override; 7 is the
    // number of messages the fixture keeps after its removed chat is purged.
    QCOMPARE(store->IOSWhatsAppDb::messagesCountThrow(nullptr), qint64(7));
}

void TestStoreOpen::deletionsKeepSharedMediaRows_data() {
    QTest::addColumn<QString>("share");  // makes a second message name a media row
    QTest::addColumn<QString>("what");   // "messages 13,15" (records read first) or "chat 2"
    QTest::addColumn<QString>("media");  // media rows left (the open purges the removed chat 3)
    QTest::newRow("message whose media row another message of its chat names")
        << "update ZWAMESSAGE set ZMEDIAITEM=31 where Z_PK=15"
        << "messages 13"
        << "31,32";
    QTest::newRow("both messages naming a media row, in one edit")
        << "update ZWAMESSAGE set ZMEDIAITEM=31 where Z_PK=15"
        << "messages 13,15"
        << "32";
    QTest::newRow("chat whose media row a message of another chat names")
        << "update ZWAMESSAGE set ZMEDIAITEM=32 where Z_PK=11"
        << "chat 2"
        << "31,32";
    QTest::newRow("unshared rows still go") << ""
                                            << "chat 2"
                                            << "31";
}

// A media row that a remaining message still names stays (the reader shares one row between
// the messages naming it), so that message keeps its picture.
void TestStoreOpen::deletionsKeepSharedMediaRows() {
    QFETCH(QString, share);
    QFETCH(QString, what);
    QFETCH(QString, media);
    const QString file = storeFile(App, m_dir->path());
    writeFixture(file, QStringList());
    if (!share.isEmpty()) QVERIFY(rawsql::exec(file, share));
    QList<_Message> records;
    // For "chat 2" the record is read only for its key: readRecord sets Z_PK to the given number
    // even when no message has it.
    for (const QString& k : what.section(' ', 1).split(',')) records << readRecord(file, k.toLongLong());
    auto store = makeStore(App, m_dir->path());
    store->beginEdit();
    if (what.startsWith("messages")) {
        for (const _Message& m : records) store->deleteMessage(&m);
    } else {
        store->deleteChat(records[0].Z_PK);
    }
    store->endEdit(true);
    QCOMPARE(keys(file, "ZWAMEDIAITEM"), media);
    // No remaining message may name a media row that no longer exists.
    QCOMPARE(rawsql::query(file,
                           "select count(*) from ZWAMESSAGE where ZMEDIAITEM is not null and ZMEDIAITEM "
                           "not in (select Z_PK from ZWAMEDIAITEM)"),
             QString("0"));
}

namespace {

// Parent links of every message that has one, "child>parent" in key order.
QString parents(const QString& file) {
    // NULL from an empty result is turned into "", so a store with no replies reads "".
    return rawsql::query(file,
                         "select group_concat(Z_PK || '>' || ZPARENTMESSAGE, ',') from (select Z_PK, "
                         "ZPARENTMESSAGE from ZWAMESSAGE where ZPARENTMESSAGE is not null order by Z_PK)")
        .replace("NULL", "");
}

// A text message in the given chat with a fixed date; its stanza id is also put into the text, so
// each added message is distinct.
_Message newTextMessage(_ChatSession* chat, const QString& stanza) {
    _Message m;
    m.ZMESSAGETYPE = 0;
    m.ZSTANZAID = stanza;
    m.ZTEXT = "new " + stanza;
    m.ZMESSAGEDATE = 700000000.0;
    m.ZFROMJID = chat->ZCONTACTJID;
    m.chat = chat;
    return m;
}

}  // namespace

void TestStoreOpen::deletionsClearParents_data() {
    QTest::addColumn<QString>("deletion");  // "m<key>" a message, "c<key>" a chat
    QTest::addColumn<bool>("inEdit");
    QTest::addColumn<bool>("commit");
    QTest::addColumn<QString>("after");
    // Replies: 14 and 22 name 13, 15 names 11, 12 names 21 (another chat).
    QTest::newRow("message two replies name") << "m13" << true << true << "12>21,15>11";
    // The links are cleared even when the deletion runs outside an edit.
    QTest::newRow("message outside an edit") << "m13" << false << true << "12>21,15>11";
    QTest::newRow("rolled back") << "m13" << true << false << "12>21,14>13,15>11,22>13";
    // Deleting chat 1 removes replies 12, 14 and 15 with their messages, and clears 22's link to
    // the deleted 13.
    QTest::newRow("chat whose messages are named elsewhere") << "c1" << true << true << "";
    // Deleting chat 2 removes 22 and clears 12's link to 21.
    QTest::newRow("chat naming another chat's message") << "c2" << true << true << "14>13,15>11";
}

// A reply never keeps naming a deleted message: SQLite would hand the key to a new row,
// which would then show as the reply's parent.
void TestStoreOpen::deletionsClearParents() {
    QFETCH(QString, deletion);
    QFETCH(bool, inEdit);
    QFETCH(bool, commit);
    QFETCH(QString, after);
    const QString file = storeFile(App, m_dir->path());
    writeFixture(file, {});
    QVERIFY(rawsql::exec(file,
                         "update ZWAMESSAGE set ZPARENTMESSAGE=13 where Z_PK in (14,22);"
                         "update ZWAMESSAGE set ZPARENTMESSAGE=11 where Z_PK=15;"
                         "update ZWAMESSAGE set ZPARENTMESSAGE=21 where Z_PK=12;"
                         // Counters at the highest keys, so that a reused key would show.
                         "update Z_PRIMARYKEY set Z_MAX=(select max(Z_PK) from ZWAMESSAGE) where "
                         "Z_NAME='WAMessage'"));
    const qint64 key = deletion.mid(1).toLongLong();
    const _Message record = readRecord(file, key);
    auto store = makeStore(App, m_dir->path());
    if (inEdit) store->beginEdit();
    if (deletion.startsWith('m'))
        store->deleteMessage(&record);
    else
        store->deleteChat(key);
    if (inEdit) store->endEdit(commit);
    QCOMPARE(parents(file), after);
    // After a rollback no message is added, since the links were already checked.
    if (!commit) return;

    // A message inserted afterwards is nobody's parent, whatever key it gets.
    _ChatSession chat;
    chat.ZCONTACTJID = "444@s.whatsapp.net";
    const _Message added = newTextMessage(&chat, "AFTER");
    store->beginEdit();
    // The chat's contact is new to the store, and the added key must lie above the highest fixture
    // key, 22.
    const qint64 addedKey = store->insertMessage(&added, -2);
    store->endEdit(true);
    QVERIFY(addedKey > 22);
    QCOMPARE(
        rawsql::query(file, QString("select count(*) from ZWAMESSAGE where ZPARENTMESSAGE=%1").arg(addedKey)),
        QString("0"));
}

void TestStoreOpen::deletionsRefreshChatStatistics_data() {
    QTest::addColumn<QString>("deletions");  // message keys
    QTest::addColumn<QString>("chats");  // Z_PK|ZLASTMESSAGE|ZLASTMESSAGEDATE|ZMESSAGECOUNTER of chats 1, 2
    QTest::addColumn<QString>("lastSession");  // messages marked as their chat's latest
    QTest::addColumn<QString>("owner");        // ZLASTMESSAGEOWNER of group 51
    // Untouched chats keep the fixture's statistics (last date 600000000 + key).
    QTest::newRow("last three of a chat") << "13,14,15"
                                          << "1|12|600000120.0|2;2|22|600000002.0|2"
                                          << "12,22"
                                          << "62";
    // Deleting group message 22 makes 21 its chat's last message, and 21's sender, member 61,
    // becomes the group's last owner.
    QTest::newRow("a group's last message") << "22"
                                            << "1|15|600000001.0|5;2|21|600000060.0|1"
                                            << "15,21"
                                            << "61";
    // A chat that loses every message names no last message and counts 0; its date and the group
    // owner stay as they were.
    QTest::newRow("every message of a chat") << "21,22"
                                             << "1|15|600000001.0|5;2|NULL|600000002.0|0"
                                             << "15"
                                             << "62";
    // A refreshed chat takes its date from its last message, so chat 1 reads 600000300.0 here but
    // keeps 600000001.0 when untouched.
    QTest::newRow("a middle message") << "13"
                                      << "1|15|600000300.0|4;2|22|600000002.0|2"
                                      << "15,22"
                                      << "62";
}

// After deleting messages, the chats that lost them name their last remaining message,
// its date and their count, by the order of the closing repair.
void TestStoreOpen::deletionsRefreshChatStatistics() {
    QFETCH(QString, deletions);
    QFETCH(QString, chats);
    QFETCH(QString, lastSession);
    QFETCH(QString, owner);
    const QString file = storeFile(App, m_dir->path());
    writeFixture(file, {});
    // Stale statistics naming the messages to be deleted; the group's last sender 62.
    QVERIFY(rawsql::exec(file,
                         "update ZWACHATSESSION set ZLASTMESSAGE=15, ZMESSAGECOUNTER=5 where Z_PK=1;"
                         "update ZWACHATSESSION set ZLASTMESSAGE=22, ZMESSAGECOUNTER=2 where Z_PK=2;"
                         "update ZWAGROUPINFO set ZLASTMESSAGEOWNER=62;"
                         "update ZWAMESSAGE set ZGROUPMEMBER=61 where Z_PK=21;"
                         "update ZWAMESSAGE set ZLASTSESSION=ZCHATSESSION where Z_PK in (15,22)"));
    QList<_Message> records;
    for (const QString& pk : deletions.split(',')) records.append(readRecord(file, pk.toLongLong()));
    auto store = makeStore(App, m_dir->path());
    store->beginEdit();
    for (const _Message& m : records) store->deleteMessage(&m);
    store->endEdit(true);
    QCOMPARE(
        rawsql::query(file,
                      "select Z_PK, ZLASTMESSAGE, printf('%.1f', ZLASTMESSAGEDATE), ZMESSAGECOUNTER from "
                      "ZWACHATSESSION where Z_PK in (1,2) order by Z_PK"),
        chats);
    QCOMPARE(rawsql::query(file,
                           "select group_concat(Z_PK) from (select Z_PK from ZWAMESSAGE where "
                           "ZLASTSESSION is not null order by Z_PK)"),
             lastSession);
    QCOMPARE(rawsql::query(file, "select ZLASTMESSAGEOWNER from ZWAGROUPINFO"), owner);
}

void TestStoreOpen::purgeWithoutOptionalTables_data() {
    QTest::addColumn<QStringList>("without");
    QTest::addColumn<QString>("after");
    // Each row drops tables the purge touches. The missing ones read "-", and chat 3 is still
    // purged from the rest.
    QTest::newRow("no chat properties")
        << QStringList{"ZWACHATPROPERTIES"}
        << "msgs=11:1,12:2,13:3,14:4,15:5,21:1,22:2 chats=1,2,4 media=31,32 bc=41,42 words=81,82,83 "
           "info=91,92,94 groups=51 members=61,62 props=-";
    QTest::newRow("no group info and members")
        << QStringList{"ZWAGROUPINFO", "ZWAGROUPMEMBER"}
        << "msgs=11:1,12:2,13:3,14:4,15:5,21:1,22:2 chats=1,2,4 media=31,32 bc=41,42 words=81,82,83 "
           "info=91,92,94 groups=- members=- props=71";
    QTest::newRow("no media items")
        << QStringList{"ZWAMEDIAITEM"}
        << "msgs=11:1,12:2,13:3,14:4,15:5,21:1,22:2 chats=1,2,4 media=- bc=41,42 words=81,82,83 "
           "info=91,92,94 groups=51 members=61,62 props=71";
}

// A store that lacks a table the purge of removed chats would touch still opens, and the
// removed chat is purged from the tables it has.
void TestStoreOpen::purgeWithoutOptionalTables() {
    QFETCH(QStringList, without);
    QFETCH(QString, after);
    const QString file = storeFile(App, m_dir->path());
    QStringList args;
    for (const QString& t : without) args << "--without" << t;
    writeFixture(file, args);
    auto store = makeStore(App, m_dir->path());
    QCOMPARE(errorOf([&] {
                 store->beginEdit();
                 store->endEdit(true);
             }),
             QString());
    QCOMPARE(facts(file), after);
}

// A WhatsApp store whose messages have no broadcast column still opens: the purge of a
// removed chat leaves the broadcast rows, which no message can name, as they are.
void TestStoreOpen::purgeWithoutBroadcastColumn() {
    const QString file = storeFile(App, m_dir->path());
    writeFixture(file, {});
    // SQLite refuses to drop a column that an index names, so those indexes go first.
    // SkipEmptyParts gives an empty list when none match, which leaves the drop text empty.
    const QStringList indexes =
        rawsql::query(file, "select name from sqlite_master where type='index' and sql like '%ZBROADCAST%'")
            .split(';', Qt::SkipEmptyParts);
    QString drop;
    for (const QString& index : indexes) drop += QStringLiteral("drop index %1;").arg(index);
    QVERIFY(rawsql::exec(file, drop + "alter table ZWAMESSAGE drop column ZBROADCAST"));
    auto store = makeStore(App, m_dir->path());
    QCOMPARE(errorOf([&] {
                 store->beginEdit();
                 store->endEdit(true);
             }),
             QString());
    // Broadcast rows 41 and 42 stay, and chat 3 is purged as usual.
    QCOMPARE(facts(file), QString("msgs=11:1,12:2,13:3,14:4,15:5,21:1,22:2 chats=1,2,4 media=31,32 bc=41,42 "
                                  "words=81,82,83 info=91,92,94 groups=51 members=61,62 props=71"));
}

void TestStoreOpen::opensWithForeignTables_data() {
    QTest::addColumn<QString>("sql");
    // A table SQLite can read but the program does not use.
    QTest::newRow("FTS5 table") << "create virtual table search using fts5(body);"
                                   "insert into search(body) values('hello world')";
    // A virtual table of a module this SQLite does not know, as another program wrote it.
    QTest::newRow("unknown module") << "pragma writable_schema=on;"
                                       "insert into sqlite_master(type,name,tbl_name,rootpage,sql) values"
                                       "('table','foreign_index','foreign_index',0,"
                                       "'CREATE VIRTUAL TABLE foreign_index USING nosuchmodule(a, b)')";
}

// Tables the program does not use are left alone, even those it cannot read.
void TestStoreOpen::opensWithForeignTables() {
    QFETCH(QString, sql);
    const QString file = storeFile(App, m_dir->path());
    writeFixture(file, {});
    QVERIFY(rawsql::exec(file, sql));
    auto store = makeStore(App, m_dir->path());
    QCOMPARE(errorOf([&] {
                 store->beginEdit();
                 store->endEdit(true);
             }),
             QString());
    // The open still fills the schema cache, counts the 7 messages and deletes one, though one
    // table cannot be read.
    QVERIFY(store->cache().containsCol("ZWAMESSAGE", "ZSORT"));
    QCOMPARE(store->IOSWhatsAppDb::messagesCountThrow(nullptr), qint64(7));
    const _Message record = readRecord(file, 13);
    store->beginEdit();
    store->deleteMessage(&record);
    store->endEdit(true);
    QCOMPARE(store->IOSWhatsAppDb::messagesCountThrow(nullptr), qint64(6));
}

// A key once handed out (a purged chat's, a deleted message's) is not handed out again, and
// no step lowers an entity's counter.
void TestStoreOpen::keysAreNeverReused() {
    const QString file = storeFile(App, m_dir->path());
    writeFixture(file, {});
    // Chat 4, the highest chat key, is removed too; every counter stands at its highest key.
    QVERIFY(rawsql::exec(file,
                         "update ZWACHATSESSION set ZREMOVED=1 where Z_PK=4;"
                         "update Z_PRIMARYKEY set Z_MAX=4 where Z_NAME='WAChatSession';"
                         "update Z_PRIMARYKEY set Z_MAX=22 where Z_NAME='WAMessage';"
                         "update Z_PRIMARYKEY set Z_MAX=33 where Z_NAME='WAMediaItem';"
                         "update Z_PRIMARYKEY set Z_MAX=63 where Z_NAME='WAGroupMember'"));
    const QString countersSql =
        "select group_concat(Z_MAX) from (select Z_MAX from Z_PRIMARYKEY order by Z_ENT)";
    // The counters of every entity in entity order, as numbers.
    auto counters = [&] {
        QList<qint64> v;
        for (const QString& c : rawsql::query(file, countersSql).split(',')) v << c.toLongLong();
        return v;
    };
    // True only when both lists have the same length and no counter went down.
    auto notLower = [](const QList<qint64>& before, const QList<qint64>& after) {
        if (before.size() != after.size()) return false;
        for (int i = 0; i < before.size(); ++i)
            if (after[i] < before[i]) return false;
        return true;
    };
    QList<qint64> last = counters();

    auto store = makeStore(App, m_dir->path());
    // Chat 3 is removed in the fixture and chat 4 was marked above, so the open purges both.
    store->beginEdit();  // the open purges chats 3 and 4
    store->endEdit(true);
    QCOMPARE(keys(file, "ZWACHATSESSION"), QString("1,2"));
    QVERIFY(notLower(last, counters()));
    last = counters();

    const _Message deleted = readRecord(file, 22);  // the highest message key
    store->beginEdit();
    store->deleteMessage(&deleted);
    store->endEdit(true);
    QVERIFY(notLower(last, counters()));
    last = counters();

    _ChatSession chat;
    chat.ZCONTACTJID = "555@s.whatsapp.net";
    _Message added = newTextMessage(&chat, "NEW-1");
    added.media.reset(new _MediaItem);
    store->beginEdit();
    // The chat's contact is unknown, so a new chat is created along with a media row. They take 5
    // and 34 and the message takes 23, one above each counter, even though chat keys 3 and 4 and
    // message key 22 are free.
    const qint64 addedKey = store->insertMessage(&added, -2);
    store->endEdit(true);
    QCOMPARE(addedKey, qint64(23));
    QCOMPARE(rawsql::query(file, "select ZCHATSESSION, ZMEDIAITEM from ZWAMESSAGE where Z_PK=23"),
             QString("5|34"));
    QVERIFY(notLower(last, counters()));
    last = counters();

    // Closing through this call must not lower any counter either; the chat and message counters
    // stay at 5 and 23.
    store->reOpenUpdateMsgZSortAndDbStatClose();
    QVERIFY(notLower(last, counters()));
    QCOMPARE(rawsql::query(file,
                           "select Z_MAX from Z_PRIMARYKEY where Z_NAME in ('WAChatSession','WAMessage') "
                           "order by Z_ENT"),
             QString("5;23"));
}

TLX_TEST_MAIN(TestStoreOpen)
#include "tst_store.moc"
