// The closing repair pass of a written store: sort numbers, chat statistics, key counters and
// the defaults of optional columns.
#include <QApplication>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "db/IOSWhatsAppDb.h"
#include "rawsql.h"
#include "testutil.h"
#include "whatsapp/WhatsAppData.h"

// Each test builds a store in its own folder under m_tmp, runs reOpenUpdateMsgZSortAndDbStatClose,
// then reads tables back through rawsql as joined text and compares that text with the expected
// result.
class TestRepair : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void renumbering_data();
    void renumbering();
    void groupStatistics_data();
    void groupStatistics();
    void keyCounters_data();
    void keyCounters();
    void nullDefaults();
    void generatedStores_data();
    void generatedStores();
    void longRunKeepsEveryMessage();
    void failureRollsBackAndCloses();
    void writtenChatsOnly();

private:
    // A new store folder written by the fixture generator; empty on failure.
    QString generate(const QStringList& args);
    // A copy of an empty store with the program's schema (upgraded), to be filled by the test.
    QString emptyStore();
    static QString dbFile(const QString& folder) { return folder + "/ChatStorage.sqlite"; }
    // Opens the store file in folder with Library and Library/Media/Profile beside it; upgrade is
    // passed on to the store, and the caller owns the object returned.
    static std::unique_ptr<IOSWhatsAppDb> openStore(const QString& folder, bool upgrade = true);

    // Every folder the tests create lives under this temporary directory, which is removed along
    // with the fixture.
    QTemporaryDir m_tmp;
    // One counter numbers the store, read and written folders alike, so no two folders ever share
    // a name.
    int m_stores = 0;
    // Generated once in initTestCase; emptyStore copies only its database file.
    QString m_empty;
};

void TestRepair::initTestCase() {
    // A schema template upgraded with zero chats and zero messages; if the generator fails, every
    // test that needs an empty store fails.
    m_empty = generate({"--schema", "template", "--upgraded", "--chats", "0", "--messages", "0"});
    QVERIFY(!m_empty.isEmpty());
}

QString TestRepair::emptyStore() {
    const QString folder = m_tmp.filePath(QString("store%1").arg(++m_stores));
    // The media profile folder is created because openStore points the store at it; only the
    // database file itself is copied.
    if (!QDir().mkpath(folder + "/Library/Media/Profile") || !QFile::copy(dbFile(m_empty), dbFile(folder)))
        return QString();
    return folder;
}

QString TestRepair::generate(const QStringList& args) {
    const QString folder = m_tmp.filePath(QString("store%1").arg(++m_stores));
    QString err;
    // The generator's error text goes to the log, and the empty result lets the caller fail
    // through QVERIFY.
    if (!testutil::runFixture("make_store.py", QStringList{"--out", folder} + args, &err)) {
        qWarning("%s", qPrintable(err));
        return QString();
    }
    return folder;
}

std::unique_ptr<IOSWhatsAppDb> TestRepair::openStore(const QString& folder, bool upgrade) {
    return std::unique_ptr<IOSWhatsAppDb>(
        new IOSWhatsAppDb(dbFile(folder), QString(), QDir(folder + "/Library"),
                          QDir(folder + "/Library/Media/Profile"), upgrade));
}

namespace {

// Inserts messages described as "chat/sort/date[/member]" ("-" for NULL), with keys 1, 2, ...
// in the order given; every message starts with a stale ZLASTSESSION naming its chat. Chats
// named by the messages get a row each, and chat 9 (without messages) carries statistics
// that must stay as they are.
QString insertMessages(const QString& rows) {
    QStringList sql;
    QSet<QString> chats;
    int pk = 0;
    for (const QString& row : rows.split(' ', Qt::SkipEmptyParts)) {
        const QStringList f = row.split('/');
        // "-" stands for NULL in the chat, sort and member fields, while the date is used as
        // written; "1/7/100" becomes key 1 in chat 1 with sort 7, date 100 and no member.
        const QString chat = f[0] == "-" ? "NULL" : f[0];
        const QString sort = f[1] == "-" ? "NULL" : f[1];
        const QString member = f.size() > 3 && f[3] != "-" ? f[3] : "NULL";
        sql << QString(
                   "insert into ZWAMESSAGE(Z_PK,Z_ENT,Z_OPT,ZCHATSESSION,ZSORT,ZMESSAGEDATE,ZGROUPMEMBER,"
                   "ZLASTSESSION,ZSTANZAID) values(%1,8,1,%2,%3,%4,%5,%2,'s%1')")
                   .arg(++pk)
                   .arg(chat, sort, f[2], member);
        // Chat NULL and chat 0 get no chat row; they stand for messages that have no chat.
        if (chat != "NULL" && chat != "0") chats.insert(chat);
    }
    for (const QString& c : chats)
        sql << QString(
                   "insert into ZWACHATSESSION(Z_PK,Z_ENT,Z_OPT,ZCONTACTJID) "
                   "values(%1,4,1,'%1@s.whatsapp.net')")
                   .arg(c);
    // Chat 9 has no messages, so its ZLASTMESSAGE 77, date 5.5 and counter 4 form the "quiet" row
    // that every check expects to stay the same.
    sql << "insert into "
           "ZWACHATSESSION(Z_PK,Z_ENT,Z_OPT,ZCONTACTJID,ZLASTMESSAGE,ZLASTMESSAGEDATE,ZMESSAGECOUNTER)"
           " values(9,4,1,'9@s.whatsapp.net',77,5.5,4)";
    // All rows go in as one transaction, so a failing insert leaves the copied store empty.
    return "begin;" + sql.join(";\n") + ";commit";
}

// The rows of a query as one text: rows joined by ';', columns by '|'.
QString q(const QString& folder, const QString& sql) {
    // Callers compare against an empty string when a query must return no rows.
    return rawsql::query(folder + "/ChatStorage.sqlite", sql);
}

// The rows of a table that match 'where', in key order, every column as SQLite quotes it (so that
// a value's storage class counts as well).
QString rows(const QString& folder, const QString& table, const QString& where) {
    return rawsql::exactRows(folder + "/ChatStorage.sqlite", table, where);
}

}  // namespace

void TestRepair::renumbering_data() {
    QTest::addColumn<QString>("rows");          // chat/sort/date per message, keys 1, 2, ...
    QTest::addColumn<QString>("sorts");         // ZSORT per message afterwards
    QTest::addColumn<QString>("lastSessions");  // ZLASTSESSION per message afterwards
    QTest::addColumn<QString>("chats");         // Z_PK|ZLASTMESSAGE|ZLASTMESSAGEDATE|ZMESSAGECOUNTER

    const QString quiet = "9|77|5.5|4";
    // Dates are at most 20 s apart and sorts at most 4 apart, so sort order decides: key 2 (sort
    // 3) gets 1, key 3 gets 2 and key 1 gets 3; only key 1, now last, keeps ZLASTSESSION, and chat
    // 1 names key 1 with its date 100 and count 3.
    QTest::newRow("close neighbours keep their sort order") << "1/7/100 1/3/110 1/5/120"
                                                            << "3;1;2"
                                                            << "1;NULL;NULL"
                                                            << "1|1|100.0|3;" + quiet;
    // Sorts 1 and 20 are 19 apart, so the dates decide: key 2 (date 100) comes first and key 1
    // (date 101) last.
    QTest::newRow("sort numbers more than 10 apart go by date") << "1/1/101 1/20/100"
                                                                << "2;1"
                                                                << "1;NULL"
                                                                << "1|1|101.0|2;" + quiet;
    QTest::newRow("dates 61 seconds apart go by date") << "1/2/100 1/1/161"
                                                       << "1;2"
                                                       << "NULL;1"
                                                       << "1|2|161.0|2;" + quiet;
    QTest::newRow("dates exactly 60 seconds apart keep the sort order") << "1/2/100 1/1/160"
                                                                        << "2;1"
                                                                        << "1;NULL"
                                                                        << "1|1|100.0|2;" + quiet;
    // Chat 2 orders key 3 (sort 4) before key 1 and chat 1 orders key 4 (sort 8) before key 2, so
    // each chat gets its own 1 and 2.
    QTest::newRow("each chat is numbered on its own") << "2/5/10 1/9/30 2/4/20 1/8/40"
                                                      << "2;2;1;1"
                                                      << "2;1;NULL;NULL"
                                                      << "1|2|30.0|2;2|1|10.0|2;" + quiet;
    // Keys 1 and 2 keep sorts 4 and 3 and their stale ZLASTSESSION values (NULL and 0); chat 1's
    // two messages are 25 s and 1 sort apart, so key 4 comes first.
    QTest::newRow("messages without a chat are left out") << "-/4/10 0/3/20 1/9/30 1/8/5"
                                                          << "4;3;2;1"
                                                          << "NULL;0;1;NULL"
                                                          << "1|3|30.0|2;" + quiet;
    QTest::newRow("a NULL sort number reads as 0") << "1/-/100 1/2/110"
                                                   << "1;2"
                                                   << "NULL;1"
                                                   << "1|2|110.0|2;" + quiet;
}

void TestRepair::renumbering() {
    QFETCH(QString, rows);
    QFETCH(QString, sorts);
    QFETCH(QString, lastSessions);
    QFETCH(QString, chats);
    const QString folder = emptyStore();
    QVERIFY(!folder.isEmpty());
    QVERIFY(rawsql::exec(dbFile(folder), insertMessages(rows)));

    openStore(folder)->reOpenUpdateMsgZSortAndDbStatClose();

    // ifnull makes a NULL sort visible in the joined text instead of leaving an empty field.
    QCOMPARE(q(folder, "select ifnull(ZSORT,'NULL') from ZWAMESSAGE order by Z_PK"), sorts);
    QCOMPARE(q(folder, "select ZLASTSESSION from ZWAMESSAGE order by Z_PK"), lastSessions);
    // printf keeps one decimal, so a date of 100 reads as "100.0".
    QCOMPARE(q(folder,
               "select Z_PK,ZLASTMESSAGE,printf('%.1f',ZLASTMESSAGEDATE),ZMESSAGECOUNTER "
               "from ZWACHATSESSION order by Z_PK"),
             chats);
}

void TestRepair::groupStatistics_data() {
    QTest::addColumn<QString>("rows");    // chat/sort/date/member per message
    QTest::addColumn<QString>("owner");   // ZLASTMESSAGEOWNER of the group afterwards
    QTest::addColumn<QString>("recent");  // Z_PK|ZRECENTGROUPCHAT per member afterwards

    // Member 6 wrote the last message, so the group's owner becomes 6 and member 6 points to group
    // 3, while member 5 of the same chat is cleared to NULL; member 7, in chat 8, keeps 42.
    QTest::newRow("a member wrote last") << "1/1/10/5 1/2/100/6"
                                         << "6"
                                         << "5|NULL;6|3;7|42";
    // Member 0 on the last message leaves the owner at 99 and every member's 42 untouched, as does
    // a NULL member in the next row.
    QTest::newRow("the phone's owner wrote last") << "1/1/10/5 1/2/100/0"
                                                  << "99"
                                                  << "5|42;6|42;7|42";
    QTest::newRow("a message without member wrote last") << "1/1/10/5 1/2/100/-"
                                                         << "99"
                                                         << "5|42;6|42;7|42";
}

void TestRepair::groupStatistics() {
    QFETCH(QString, rows);
    QFETCH(QString, owner);
    QFETCH(QString, recent);
    const QString folder = emptyStore();
    QVERIFY(!folder.isEmpty());
    // Group 3 belongs to chat 1; members 5 and 6 are in it, member 7 in another group.
    QVERIFY(
        rawsql::exec(dbFile(folder),
                     insertMessages(rows) +
                         ";insert into ZWAGROUPINFO(Z_PK,Z_ENT,Z_OPT,ZCHATSESSION,ZLASTMESSAGEOWNER)"
                         " values(3,5,1,1,99);"
                         "insert into ZWAGROUPMEMBER(Z_PK,Z_ENT,Z_OPT,ZCHATSESSION,ZRECENTGROUPCHAT) values"
                         "(5,6,1,1,42),(6,6,1,1,42),(7,6,1,8,42)"));

    openStore(folder)->reOpenUpdateMsgZSortAndDbStatClose();

    QCOMPARE(q(folder, "select ZLASTMESSAGEOWNER from ZWAGROUPINFO"), owner);
    QCOMPARE(q(folder, "select Z_PK,ZRECENTGROUPCHAT from ZWAGROUPMEMBER order by Z_PK"), recent);
}

void TestRepair::keyCounters_data() {
    QTest::addColumn<QString>("setup");     // statements run on the empty store first
    QTest::addColumn<QString>("counters");  // Z_NAME|Z_MAX of the entities named in the check
    QTest::addColumn<QString>("names");     // the entities checked, as an SQL list

    // In the first row the highest keys raise WAChatSession to 9 and WAMessage from 41 to 50,
    // while WAMediaItem and WAMessageWord keep 12 and 231 and WAMessageInfo stays 0.
    const QString entities = "'WAChatSession','WAMessage','WAMediaItem','WAMessageWord','WAMessageInfo'";
    // The schema's counters: WAMediaItem 12, WAMessage 41, WAMessageWord 231; a key once
    // handed out is never handed out again, so no counter is lowered.
    QTest::newRow("highest key or the counter, never lower")
        << "insert into ZWACHATSESSION(Z_PK) values(4),(9),(7);"
           "insert into ZWAMESSAGE(Z_PK,ZCHATSESSION,ZSORT) values(3,4,1),(12,4,2),(50,4,3)"
        << "WAChatSession|9;WAMediaItem|12;WAMessage|50;WAMessageInfo|0;WAMessageWord|231" << entities;
    // WAGhost has no table, so nothing can raise its counter and 17 stays.
    QTest::newRow("an entity without a table keeps its counter")
        << "insert into Z_PRIMARYKEY(Z_ENT,Z_NAME,Z_SUPER,Z_MAX) values(12,'WAGhost',0,17)"
        << "WAGhost|17"
        << "'WAGhost'";
    // Table zwaodd, in lower case, still counts for entity WAOdd, whose counter rises from 0 to
    // its highest key of 5.
    QTest::newRow("letter case of the table name does not matter")
        << "create table zwaodd(Z_PK integer primary key);insert into zwaodd values(5);"
           "insert into Z_PRIMARYKEY(Z_ENT,Z_NAME,Z_SUPER,Z_MAX) values(12,'WAOdd',0,0)"
        << "WAOdd|5"
        << "'WAOdd'";
    // The underscore in WA_hatSession must match only ZWA_HATSESSION and not act as a wildcard for
    // ZWACHATSESSION, so the two counters become 2 and 8; the quote and percent sign must likewise
    // match literally.
    QTest::newRow("names with quotes and wildcards are taken literally")
        << "create table \"ZODD\"\"NA%ME\"(Z_PK integer primary key);insert into \"ZODD\"\"NA%ME\" values(3);"
           "insert into Z_PRIMARYKEY(Z_ENT,Z_NAME,Z_SUPER,Z_MAX) values(12,'Odd\"Na%me',0,0);"
           "create table ZWA_HATSESSION(Z_PK integer primary key);insert into ZWA_HATSESSION values(2);"
           "insert into Z_PRIMARYKEY(Z_ENT,Z_NAME,Z_SUPER,Z_MAX) values(13,'WA_hatSession',0,0);"
           "insert into ZWACHATSESSION(Z_PK) values(8)"
        << "Odd\"Na%me|3;WAChatSession|8;WA_hatSession|2"
        << "'Odd\"Na%me','WAChatSession','WA_hatSession'";
}

void TestRepair::keyCounters() {
    QFETCH(QString, setup);
    QFETCH(QString, counters);
    QFETCH(QString, names);
    const QString folder = emptyStore();
    QVERIFY(!folder.isEmpty());
    QVERIFY(rawsql::exec(dbFile(folder), setup));

    openStore(folder)->reOpenUpdateMsgZSortAndDbStatClose();

    QCOMPARE(
        q(folder,
          QString("select Z_NAME,Z_MAX from Z_PRIMARYKEY where Z_NAME in (%1) order by Z_NAME").arg(names)),
        counters);
}

void TestRepair::nullDefaults() {
    // A generated WhatsApp-schema store, opened without upgrading below, so that the defaults are
    // filled into the columns as the generator made them.
    const QString folder = generate({"--chats", "4", "--messages", "30"});
    QVERIFY(!folder.isEmpty());
    const QString file = dbFile(folder);
    // Every optional column is nulled, then a third of the messages get filtered count 1 and
    // another third count 2 with spotlight status 7.
    QVERIFY(rawsql::exec(
        file,
        "update ZWACHATSESSION set ZARCHIVED=null where Z_PK=1;"
        "update ZWACHATSESSION set ZARCHIVED=1 where Z_PK=2;"
        "update ZWAGROUPMEMBER set ZISADMIN=null;"
        "update ZWAMESSAGE set ZSPOTLIGHTSTATUS=null,ZCHILDMESSAGESDELIVEREDCOUNT=null,"
        "ZCHILDMESSAGESPLAYEDCOUNT=null,ZCHILDMESSAGESREADCOUNT=null,ZENCRETRYCOUNT=null,"
        "ZFILTEREDRECIPIENTCOUNT=null;"
        "update ZWAMESSAGE set ZFILTEREDRECIPIENTCOUNT=1 where Z_PK % 3 = 1;"
        "update ZWAMESSAGE set ZFILTEREDRECIPIENTCOUNT=2,ZSPOTLIGHTSTATUS=7 where Z_PK % 3 = 2;"));

    openStore(folder, false)->reOpenUpdateMsgZSortAndDbStatClose();

    // A NULL archived flag becomes 0 while an existing 1 stays.
    QCOMPARE(q(folder, "select ZARCHIVED from ZWACHATSESSION where Z_PK in (1,2) order by Z_PK"),
             QString("0;1"));
    QCOMPARE(q(folder, "select count(*) from ZWAGROUPMEMBER where ZISADMIN is null or ZISADMIN<>0"),
             QString("0"));
    // NULL filtered counts become 0, and so do the counts of 1; only count 2 with spotlight 7
    // stays, while a NULL spotlight status becomes -32768.
    QCOMPARE(q(folder,
               "select distinct Z_PK % 3,ZFILTEREDRECIPIENTCOUNT,ZSPOTLIGHTSTATUS from ZWAMESSAGE "
               "order by 1"),
             QString("0|0|-32768;1|0|-32768;2|2|7"));
    QCOMPARE(q(folder,
               "select distinct ZCHILDMESSAGESDELIVEREDCOUNT,ZCHILDMESSAGESPLAYEDCOUNT,"
               "ZCHILDMESSAGESREADCOUNT,ZENCRETRYCOUNT from ZWAMESSAGE"),
             QString("0|0|0|0"));
}

void TestRepair::generatedStores_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("upgrade");
    // Only the template-schema store is opened with upgrading; the two WhatsApp stores are opened
    // as they are.
    QTest::newRow("WhatsApp store") << QStringList{"--chats", "8", "--messages", "400", "--removed-chat"}
                                    << false;
    QTest::newRow("WhatsApp store without optional columns")
        << QStringList{"--chats", "6", "--messages", "200", "--no-optional"} << false;
    QTest::newRow("local database") << QStringList{"--schema", "template",   "--chats",
                                                   "6",        "--messages", "200"}
                                    << true;
}

// Whatever a generated store holds, afterwards every chat is numbered 1..n without gaps, its
// statistics name its last message, and every entity counter is its table's highest key.
void TestRepair::generatedStores() {
    QFETCH(QStringList, args);
    QFETCH(bool, upgrade);
    const QString folder = generate(args);
    QVERIFY(!folder.isEmpty());

    openStore(folder, upgrade)->reOpenUpdateMsgZSortAndDbStatClose();

    // Lists every chat whose sort numbers are not exactly 1 to n, one per message; the check
    // passes only if no chat is listed.
    QCOMPARE(q(folder,
               "select ZCHATSESSION from ZWAMESSAGE where ifnull(ZCHATSESSION,0)<>0 group by ZCHATSESSION "
               "having min(ZSORT)<>1 or max(ZSORT)<>count(*) or count(distinct ZSORT)<>count(*)"),
             QString());
    // Subquery template for a column of the chat's highest-sorted message; each arg fills in the
    // column.
    const QString last = "(select %1 from ZWAMESSAGE where ZCHATSESSION=c.Z_PK order by ZSORT desc limit 1)";
    QCOMPARE(
        q(folder,
          QString("select c.Z_PK from ZWACHATSESSION c where exists "
                  "(select 1 from ZWAMESSAGE where ZCHATSESSION=c.Z_PK) and "
                  "(c.ZLASTMESSAGE is not %1 or c.ZLASTMESSAGEDATE is not %2 or "
                  "c.ZMESSAGECOUNTER is not (select count(*) from ZWAMESSAGE where ZCHATSESSION=c.Z_PK))")
              .arg(last.arg("Z_PK"), last.arg("ZMESSAGEDATE"))),
        QString());
    // Exactly one message per chat that has messages keeps ZLASTSESSION set.
    QCOMPARE(q(folder,
               "select count(*) from ZWACHATSESSION c where exists "
               "(select 1 from ZWAMESSAGE where ZCHATSESSION=c.Z_PK)"),
             q(folder, "select count(*) from ZWAMESSAGE where ZLASTSESSION is not null"));
    // That one message must belong to the chat it names and carry the chat's highest sort number,
    // which equals the chat's message count.
    QCOMPARE(q(folder,
               "select Z_PK from ZWAMESSAGE m where ZLASTSESSION is not null and "
               "(ZLASTSESSION<>ZCHATSESSION or ZSORT<>(select count(*) from ZWAMESSAGE "
               "where ZCHATSESSION=m.ZCHATSESSION))"),
             QString());
    // Entities are paired with their tables case-insensitively, as in keyCounters; at least five
    // pairs must be found for the check to mean anything.
    const QStringList tables = q(folder,
                                 "select s.name,p.Z_NAME from sqlite_master s join Z_PRIMARYKEY p "
                                 "on s.name='Z'||p.Z_NAME collate nocase and s.type='table'")
                                   .split(';', Qt::SkipEmptyParts);
    QVERIFY(tables.size() >= 5);
    for (const QString& t : tables) {
        const QStringList f = t.split('|');
        // At least the highest key: a counter above it (keys of deleted rows) stays.
        QCOMPARE(q(folder, QString("select Z_MAX >= (select ifnull(max(Z_PK),0) from %1) from Z_PRIMARYKEY "
                                   "where Z_NAME='%2'")
                               .arg(f[0], f[1])),
                 QString("1"));
    }
}

// The display order is no strict ordering over a long run of messages whose rules disagree;
// the sort must still place every message exactly once.
void TestRepair::longRunKeepsEveryMessage() {
    const QString folder = emptyStore();
    QVERIFY(!folder.isEmpty());
    QStringList rows;
    quint32 seed = 12345;
    auto next = [&seed](int range) {
        // A fixed linear congruential generator gives the same 3000 rows on every run; the shift
        // drops the low bits, which repeat with short periods.
        seed = seed * 1103515245u + 12345u;
        return int((seed >> 8) % quint32(range));
    };
    // All messages share chat 1, with sorts 0 to 39 and dates 0 to 199, so many triples are
    // ordered in a cycle by the date and sort rules together.
    for (int i = 0; i < 3000; ++i) rows << QString("1/%1/%2").arg(next(40)).arg(next(200));
    QVERIFY(rawsql::exec(dbFile(folder), insertMessages(rows.join(' '))));

    openStore(folder)->reOpenUpdateMsgZSortAndDbStatClose();

    // Every one of the 3000 messages gets a distinct number from 1 to 3000, so none is lost or
    // duplicated.
    QCOMPARE(q(folder, "select min(ZSORT),max(ZSORT),count(distinct ZSORT) from ZWAMESSAGE"),
             QString("1|3000|3000"));
}

// A pass that fails halfway leaves the store as it was, closed, and a later pass starts over.
void TestRepair::failureRollsBackAndCloses() {
    const QString folder = emptyStore();
    QVERIFY(!folder.isEmpty());
    const QString file = dbFile(folder);
    // The trigger aborts any update of chat 2's message counter, so the pass fails after it has
    // already worked on chat 1.
    QVERIFY(
        rawsql::exec(file, insertMessages("1/9/10 1/8/20 2/5/30 2/4/40") +
                               ";create trigger refuse before update of ZMESSAGECOUNTER on ZWACHATSESSION "
                               "when new.Z_PK=2 begin select raise(abort,'chat 2 refused'); end"));
    auto store = openStore(folder);
    try {
        store->reOpenUpdateMsgZSortAndDbStatClose();
        QFAIL("the pass should have failed");
    } catch (const std::exception& e) {
        // The SQLite error must reach the caller as a std::exception whose text carries the
        // trigger's message.
        QVERIFY2(QString::fromUtf8(e.what()).contains("chat 2 refused"), e.what());
    }
    // Chat 1 had been renumbered before chat 2 failed: that is undone, and no lock is held.
    QCOMPARE(q(folder, "select ZSORT from ZWAMESSAGE order by Z_PK"), QString("9;8;5;4"));
    // The counter is back to NULL, as insertMessages left it, so chat 1's statistics were rolled
    // back too.
    QCOMPARE(q(folder, "select ifnull(ZMESSAGECOUNTER,'NULL') from ZWACHATSESSION where Z_PK=1"),
             QString("NULL"));
    // An exclusive transaction can only start if no other connection holds a lock, which shows the
    // failed pass closed its connection; the trigger is dropped so the next run can succeed.
    QVERIFY(rawsql::exec(file, "begin exclusive; commit; drop trigger refuse"));

    // The same store object is run again: the pass reopens the database itself.
    store->reOpenUpdateMsgZSortAndDbStatClose();
    // In each chat the dates are 10 s apart and the lower sort comes first, giving 2;1 in both
    // chats.
    QCOMPARE(q(folder, "select ZSORT from ZWAMESSAGE order by Z_PK"), QString("2;1;2;1"));
}

// The pass after a copy into a store renumbers and refreshes the chats the copy wrote into
// exactly as the pass over every chat does, and leaves every other chat's rows as they were.
void TestRepair::writtenChatsOnly() {
    const QString target = generate({"--chats", "6", "--messages", "300"});
    const QString other = generate({"--chats", "3", "--messages", "60", "--seed", "7"});
    QVERIFY(!target.isEmpty() && !other.isEmpty());
    // Chats 2 and 4 out of order, with stale statistics and defaults still missing: the copy
    // writes into chat 2 and not into chat 4.
    QVERIFY(rawsql::exec(
        dbFile(target),
        "update ZWAMESSAGE set ZSORT=(Z_PK*37)%101,ZSPOTLIGHTSTATUS=NULL where ZCHATSESSION in "
        "(2,4);update ZWACHATSESSION set ZMESSAGECOUNTER=999,ZARCHIVED=NULL where Z_PK in (2,4)"));
    // Chats 2 and 4 were scrambled above; rows keyed above this maximum are later taken to be the
    // ones the copy inserted.
    const QString maxKey = q(target, "select max(Z_PK) from ZWAMESSAGE");

    // The messages: new ones of the target's chat 2, and every message of another store.
    QList<_Message> msgs;
    QList<WhatsAppData> loaded;
    for (const QString& folder : {target, other}) {
        // Each store is read from its own copy of the file, so reading leaves the target's file as
        // it was.
        const QString copy = m_tmp.filePath(QString("read%1").arg(++m_stores));
        QVERIFY(QDir().mkpath(copy + "/Library/Media/Profile"));
        QVERIFY(QFile::copy(dbFile(folder), dbFile(copy)));
        QSharedPointer<AbsWhatsAppDb> db(openStore(copy, false).release());
        WhatsAppData data(db, 5000);
        db->loadDataThrow(data);
        loaded << data;
        const bool own = folder == target;
        // From the target only chat 2 is read, from the other store every chat; the target is read
        // first, so msgs holds only its messages while the 25-message limit applies.
        for (_Message m : db->messagesThrow(data, own ? data.chat(2) : nullptr, 1, 100000, true)) {
            if (!own) {
                msgs << m;
            } else if (msgs.size() < 25) {
                // Copied messages of chat 2 get new stanza IDs "copied-0" to "copied-24" so that
                // they differ from the rows they came from.
                m.ZSTANZAID = QString("copied-%1").arg(msgs.size());
                msgs << m;
            }
        }
    }
    // The other store contributes 60 messages, so more than 60 means at least one message of chat
    // 2 is included.
    QVERIFY(msgs.size() > 60);

    QString folders[2];
    // Both folders start from the same target file and receive the same inserts; the first pass
    // covers only the chats written into and the second covers every chat.
    for (int i = 0; i < 2; ++i) {
        folders[i] = m_tmp.filePath(QString("written%1").arg(++m_stores));
        QVERIFY(QDir().mkpath(folders[i] + "/Library/Media/Profile"));
        QVERIFY(QFile::copy(dbFile(target), dbFile(folders[i])));
        auto store = openStore(folders[i], false);
        store->beginEdit();
        LookAlikeCounter lookAlikes;
        for (const _Message& m : msgs)
            if (store->findMessage(&m, lookAlikes.next(m)) == 0) store->insertMessage(&m, -2);
        store->endEdit(true);
        store->reOpenUpdateMsgZSortAndDbStatClose(i == 0 ? IOSWhatsAppDb::RepairScope::WrittenChats
                                                         : IOSWhatsAppDb::RepairScope::AllChats);
    }
    const QString& written = folders[0];
    const QString& whole = folders[1];

    const QString chats = q(written,
                            "select group_concat(c) from (select distinct ZCHATSESSION as c from "
                            "ZWAMESSAGE where Z_PK>" +
                                maxKey + " order by c)");
    // Chat 2 must be the lowest chat written into, and at least two other chats must have received
    // messages from the other store.
    QVERIFY2(chats.startsWith("2,") && chats.split(',').size() >= 3, qPrintable(chats));
    const QString in = " in (" + chats + ")";
    const QString of = "ZCHATSESSION" + in;
    const QString notOf = "ifnull(ZCHATSESSION,0) not" + in;
    // The chats written into, as the whole pass leaves them.
    QCOMPARE(rows(written, "ZWAMESSAGE", of), rows(whole, "ZWAMESSAGE", of));
    QCOMPARE(rows(written, "ZWACHATSESSION", "Z_PK" + in), rows(whole, "ZWACHATSESSION", "Z_PK" + in));
    QCOMPARE(rows(written, "ZWAGROUPINFO", of), rows(whole, "ZWAGROUPINFO", of));
    QCOMPARE(rows(written, "ZWAGROUPMEMBER", of), rows(whole, "ZWAGROUPMEMBER", of));
    // The where clause "1" selects every counter, so all key counters must match the full pass.
    QCOMPARE(rows(written, "Z_PRIMARYKEY", "1"), rows(whole, "Z_PRIMARYKEY", "1"));
    QCOMPARE(q(written, "select ZMESSAGECOUNTER from ZWACHATSESSION where Z_PK=2"),
             q(written, "select count(*) from ZWAMESSAGE where ZCHATSESSION=2"));
    // Every other chat as it was, where the whole pass changes chat 4.
    QCOMPARE(rows(written, "ZWAMESSAGE", notOf), rows(target, "ZWAMESSAGE", notOf));
    QCOMPARE(rows(written, "ZWACHATSESSION", "Z_PK not" + in),
             rows(target, "ZWACHATSESSION", "Z_PK not" + in));
    QCOMPARE(rows(written, "ZWAGROUPINFO", notOf), rows(target, "ZWAGROUPINFO", notOf));
    QCOMPARE(rows(written, "ZWAGROUPMEMBER", notOf), rows(target, "ZWAGROUPMEMBER", notOf));
    // The full pass does change chat 4, so the checks above show the scoped pass really skipped a
    // chat it was not given.
    QVERIFY(rows(whole, "ZWAMESSAGE", "ZCHATSESSION=4") != rows(target, "ZWAMESSAGE", "ZCHATSESSION=4"));
}

TLX_TEST_MAIN(TestRepair)
#include "tst_repair.moc"
