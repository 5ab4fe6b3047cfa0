// The store generator of tests/fixtures: what it writes must agree with what it describes,
// since the store tests take the description as the truth.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QProcess>
#include <QImage>
#include <QSet>
#include <QFileInfo>
#include <QtTest>

#include "rawsql.h"
#include "testutil.h"

namespace {

// All rows of a query, each row's columns as text joined by "|".
QStringList rows(const QString& db, const QString& sql) {
    QString error;
    QStringList out;
    // Each row's columns are joined with '|', so a row reads like "1|WABlackListItem|0|0".
    for (const QStringList& r : rawsql::rows(db, sql, &error)) out << r.join('|');
    if (!error.isEmpty()) {
        qWarning("query failed: %s: %s", qPrintable(sql), qPrintable(error));
        // A failed query gives the single row "<error>" and a warning. A comparison against an
        // empty or any other expected list then fails instead of passing on no rows.
        return {QStringLiteral("<error>")};
    }
    return out;
}

// Returns the first column of the first row as a number, or -1 when there are no rows.
qint64 scalar(const QString& db, const QString& sql) {
    const QStringList r = rows(db, sql);
    return r.isEmpty() ? -1 : r.first().toLongLong();
}

// Returns an empty object when the file cannot be opened or does not hold a JSON object; callers
// check isEmpty().
QJsonObject readJson(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

}  // namespace

class TestFixtures : public QObject {
    Q_OBJECT
private slots:
    void encoders();
    void emptyTemplateIsTheScript();
    void storeMatchesDescription_data();
    void storeMatchesDescription();
    void sameSeedSameStore();
    void sampleMediaLookReal();
};

void TestFixtures::encoders() {
    QString err;
    // Passes when make_store.py exits successfully with --self-check; otherwise err carries the
    // failure into the message.
    QVERIFY2(testutil::runFixture("make_store.py", {"--self-check"}, &err), qPrintable(err));
}

// Builds a template store with no chats and no messages. The bookkeeping table must still hold
// nine entities with fixed Z_MAX values, Z_METADATA must be empty, 22 indexes must exist and there
// must be no messages.
void TestFixtures::emptyTemplateIsTheScript() {
    QTemporaryDir dir;
    QString err;
    QVERIFY2(testutil::runFixture(
                 "make_store.py",
                 {"--out", dir.path(), "--schema", "template", "--chats", "0", "--messages", "0"}, &err),
             qPrintable(err));
    const QString db = dir.filePath("ChatStorage.sqlite");
    QVERIFY(QFileInfo(db).isFile());
    // Each row reads Z_ENT|Z_NAME|Z_SUPER|Z_MAX, ordered by Z_ENT.
    QCOMPARE(rows(db, "select Z_ENT, Z_NAME, Z_SUPER, Z_MAX from Z_PRIMARYKEY order by Z_ENT"),
             QStringList({"1|WABlackListItem|0|0", "2|WABroadcast|0|1", "3|WAChatProperties|0|0",
                          "4|WAChatSession|0|5", "5|WAGroupInfo|0|1", "6|WAGroupMember|0|3",
                          "7|WAMediaItem|0|12", "8|WAMessage|0|41", "9|WAMessageWord|0|231"}));
    QCOMPARE(scalar(db, "select count(*) from Z_METADATA"), qint64(0));
    QCOMPARE(scalar(db, "select count(*) from sqlite_master where type='index' and name like '%_INDEX'"),
             qint64(22));
    QCOMPARE(scalar(db, "select count(*) from ZWAMESSAGE"), qint64(0));
}

// The rows cover both schemas and the scenario flags. Every row also gets six chats and 120
// messages, added in the test.
void TestFixtures::storeMatchesDescription_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("template") << QStringList{"--schema", "template"};
    QTest::newRow("template upgraded") << QStringList{"--schema",      "template",       "--upgraded",
                                                      "--parent-loop", "--empty-stanza", "--odd-types"};
    QTest::newRow("whatsapp app folder, every scenario") << QStringList{
        "--schema",    "whatsapp",      "--layout",       "app",        "--contacts", "--removed-chat",
        "--bad-paths", "--parent-loop", "--empty-stanza", "--odd-types"};
    QTest::newRow("whatsapp upgraded") << QStringList{"--schema", "whatsapp", "--upgraded"};
    QTest::newRow("whatsapp without optional columns")
        << QStringList{"--schema", "whatsapp", "--no-optional"};
}

void TestFixtures::storeMatchesDescription() {
    QFETCH(QStringList, args);
    QTemporaryDir dir;
    const QString json = dir.filePath("store.json");
    const QString out = dir.filePath("store");
    QString err;
    // The generator writes the store under out and its own description to store.json; every check
    // below compares the two.
    QVERIFY2(
        testutil::runFixture(
            "make_store.py",
            QStringList{"--out", out, "--describe", json, "--chats", "6", "--messages", "120"} + args, &err),
        qPrintable(err));
    const QJsonObject d = readJson(json);
    QVERIFY(!d.isEmpty());
    const QJsonObject paths = d["paths"].toObject();
    // The database path in the description is relative to out.
    const QString db = QDir(out).filePath(paths["db"].toString());
    QVERIFY(QFileInfo(db).isFile());

    // tables and their columns, in order
    const QJsonObject tables = d["tables"].toObject();
    QVERIFY(tables.contains("ZWAMESSAGE") && tables.contains("ZWACHATSESSION") &&
            tables.contains("ZWAMEDIAITEM"));
    for (auto it = tables.begin(); it != tables.end(); ++it) {
        QStringList expected;
        for (const QJsonValue& c : it.value().toArray()) expected << c.toString();
        QStringList actual;
        for (const QString& r : rows(db, QString("select name from pragma_table_info('%1')").arg(it.key())))
            actual << r;
        QCOMPARE(actual, expected);
    }
    // Each described index must exist exactly once under its name.
    for (const QJsonValue& idx : d["indexes"].toArray())
        QCOMPARE(scalar(db, QString("select count(*) from sqlite_master where type='index' and name='%1'")
                                .arg(idx.toString())),
                 qint64(1));

    // row counts
    const QJsonObject counts = d["counts"].toObject();
    QCOMPARE(scalar(db, "select count(*) from ZWAMESSAGE"), qint64(counts["messages"].toInt()));
    QCOMPARE(scalar(db, "select count(*) from ZWACHATSESSION"), qint64(counts["chats"].toInt()));
    QCOMPARE(scalar(db, "select count(*) from ZWAMEDIAITEM"), qint64(counts["media"].toInt()));
    QCOMPARE(scalar(db, "select count(*) from ZWAGROUPMEMBER"), qint64(counts["members"].toInt()));
    // Receipt rows are checked only for schemas that have that table.
    if (tables.contains("ZWAMESSAGEINFO"))
        QCOMPARE(scalar(db, "select count(*) from ZWAMESSAGEINFO"), qint64(counts["receipt_rows"].toInt()));
    // The description holds one entry per message, keyed by primary key.
    QCOMPARE(d["messages"].toObject().size(), counts["messages"].toInt());

    // Core Data bookkeeping: the described rows, and no key above Z_MAX
    QStringList zpk;
    for (const QJsonValue& r : d["z_primarykey"].toArray()) {
        const QJsonArray a = r.toArray();
        // Each entry is [Z_ENT, Z_NAME, Z_SUPER, Z_MAX], formatted the way rows() joins a row, so
        // the lists compare directly. The description must list the entries in Z_ENT order.
        zpk << QString("%1|%2|%3|%4")
                   .arg(a[0].toInt())
                   .arg(a[1].toString())
                   .arg(a[2].toInt())
                   .arg(a[3].toInt());
    }
    QCOMPARE(rows(db, "select Z_ENT, Z_NAME, Z_SUPER, Z_MAX from Z_PRIMARYKEY order by Z_ENT"), zpk);
    const QStringList entityTables = {"ZWACHATSESSION", "ZWAGROUPINFO",   "ZWAGROUPMEMBER", "ZWAMEDIAITEM",
                                      "ZWAMESSAGE",     "ZWAMESSAGEINFO", "ZWABROADCAST",   "ZWAMESSAGEWORD"};
    for (const QString& t : entityTables) {
        // Tables a schema lacks are skipped.
        if (!tables.contains(t)) continue;
        // Finds rows with no entity, with an entity missing from Z_PRIMARYKEY, or with a key above
        // that entity's Z_MAX. Their keys go into the failure message.
        const QStringList bad = rows(
            db, QString("select t.Z_PK from %1 t where t.Z_ENT is null or t.Z_ENT not in (select Z_ENT from "
                        "Z_PRIMARYKEY) or t.Z_PK > (select Z_MAX from Z_PRIMARYKEY p where p.Z_ENT=t.Z_ENT)")
                    .arg(t));
        QVERIFY2(bad.isEmpty(), qPrintable(t + ": " + bad.join(',')));
    }

    // per chat: the described display order is the store's (date, sort) order of the listed types
    const QJsonObject messages = d["messages"].toObject();
    const QDir mediaRoot(QDir(out).filePath(paths["media_root"].toString()));
    for (const QJsonValue& cv : d["chats"].toArray()) {
        const QJsonObject c = cv.toObject();
        QStringList described;
        // JSON numbers come back as doubles. They pass through qint64 so that large keys print as
        // plain digits, as rows() gives them, rather than in the exponent form QString::number
        // uses for big doubles.
        for (const QJsonValue& k : c["listed"].toArray()) described << QString::number(qint64(k.toDouble()));
        // A broadcast must list no messages, and it is not compared with the store.
        if (c["kind"].toString() == "broadcast") {
            QVERIFY(described.isEmpty());
            continue;
        }
        const qint64 pk = qint64(c["pk"].toDouble());
        // The stored order is by ZMESSAGEDATE and then ZSORT, limited to the listed message types.
        const QStringList stored =
            rows(db, QString("select Z_PK from ZWAMESSAGE where ZCHATSESSION=%1 and ZMESSAGETYPE in "
                             "(0,1,2,3,4,5,7,8,11,15) order by ZMESSAGEDATE, ZSORT")
                         .arg(pk));
        QCOMPARE(described, stored);
        QCOMPARE(rows(db, QString("select ZCONTACTJID from ZWACHATSESSION where Z_PK=%1").arg(pk)),
                 QStringList{c["jid"].toString()});
        // Every message of the chat must point back to that chat, and a described media file must
        // exist under the media root.
        for (const QJsonValue& k : c["messages"].toArray()) {
            const QJsonObject m = messages[QString::number(qint64(k.toDouble()))].toObject();
            QCOMPARE(m["chat"].toDouble(), c["pk"].toDouble());
            const QJsonObject media = m["media"].toObject();
            // Only messages whose media names a non-null file are checked.
            if (!media["file"].isNull() && media.contains("file"))
                QVERIFY2(QFile::exists(mediaRoot.filePath(media["file"].toString())),
                         qPrintable(media["file"].toString()));
        }
    }
}

void TestFixtures::sameSeedSameStore() {
    QTemporaryDir dir;
    QByteArray descriptions[2];
    // Both runs with seed 7 write the same paths. The description read after each run is kept, and
    // the two must match byte for byte.
    for (QByteArray& description : descriptions) {
        QString err;
        QVERIFY2(testutil::runFixture("make_store.py",
                                      {"--out", dir.filePath("s"), "--describe", dir.filePath("d.json"),
                                       "--seed", "7", "--contacts"},
                                      &err),
                 qPrintable(err));
        QFile f(dir.filePath("d.json"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        description = f.readAll();
    }
    // Guards against two empty reads comparing equal.
    QVERIFY(!descriptions[0].isEmpty());
    QCOMPARE(descriptions[0], descriptions[1]);
}

void TestFixtures::sampleMediaLookReal() {
    // The README's sample store: pictures of a few hundred pixels, each message its own,
    // thumbnails and profile pictures that are real pictures, voice notes and videos of
    // plausible sizes.
    if (QString(TLX_PIL_PYTHON).isEmpty()) QSKIP("no Python 3 with PIL (python3-pil) at build time");
    QTemporaryDir dir;
    const QString out = dir.filePath("sample");
    QProcess gen;
    // Merged channels let readAll() below show both the output and the errors when the script
    // fails.
    gen.setProcessChannelMode(QProcess::MergedChannels);
    gen.start(TLX_PIL_PYTHON,
              {QString(TLX_TESTS_DIR) + "/fixtures/make_store.py", "--layout", "app", "--chats", "4",
               "--messages", "80", "--sample", "--out", out, "--describe", dir.filePath("d.json")});
    // Waits up to 300000 ms, which is five minutes.
    QVERIFY(gen.waitForFinished(300000));
    QVERIFY2(gen.exitCode() == 0, gen.readAll().constData());
    const QJsonObject d = readJson(dir.filePath("d.json"));
    const QDir mediaRoot(QDir(out).filePath(d["paths"].toObject()["media_root"].toString()));
    QSet<QByteArray> thumbs;
    int photos = 0, voices = 0, videos = 0;
    const QJsonObject messages = d["messages"].toObject();
    for (const QJsonValue& v : messages) {
        const QJsonObject m = v.toObject();
        const QJsonObject media = m["media"].toObject();
        const int type = m["type"].toInt();
        // Messages without media, or whose media has a null file, are skipped.
        if (media.isEmpty() || media["file"].isNull()) continue;
        const QString file = mediaRoot.filePath(media["file"].toString());
        const qint64 size = QFileInfo(file).size();
        // For type 1 the file must decode to a picture at least 300 pixels on its long side and
        // 200 on its short side.
        if (type == 1) {
            const QImage picture(file);
            QVERIFY2(qMax(picture.width(), picture.height()) >= 300, qPrintable(file));
            QVERIFY2(qMin(picture.width(), picture.height()) >= 200, qPrintable(file));
            ++photos;
        } else if (type == 3) {
            // For type 3 the file must be at least 6000 bytes.
            QVERIFY2(size >= 3 * 2000, qPrintable(file));  // seconds of a voice note
            ++voices;
        } else if (type == 2) {
            QVERIFY2(size >= 100000, qPrintable(file));
            ++videos;
        }
        // Thumbnails of types 1 and 2 must decode to at least 100 pixels on one side. Their bytes
        // go into a set, so identical thumbnails count only once.
        if ((type == 1 || type == 2) && !media["thumb_file"].isNull()) {
            QFile thumb(mediaRoot.filePath(media["thumb_file"].toString()));
            QVERIFY(thumb.open(QIODevice::ReadOnly));
            const QByteArray bytes = thumb.readAll();
            const QImage picture = QImage::fromData(bytes);
            QVERIFY2(picture.width() >= 100 || picture.height() >= 100, qPrintable(thumb.fileName()));
            thumbs.insert(bytes);
        }
    }
    // The sample must contain at least three type-1 files, one of type 3 and one of type 2.
    QVERIFY(photos >= 3 && voices >= 1 && videos >= 1);
    // At least three distinct thumbnail byte strings are required.
    QVERIFY2(thumbs.size() >= 3, "every message its own picture");
    // Profile pictures are .jpg files under Media/Profile. At least one must exist, and the first
    // one listed must be 320 pixels wide.
    const QStringList profiles = QDir(mediaRoot.filePath("Media/Profile")).entryList({"*.jpg"}, QDir::Files);
    QVERIFY(!profiles.isEmpty());
    QCOMPARE(QImage(mediaRoot.filePath("Media/Profile/" + profiles.first())).width(), 320);
}

TLX_TEST_MAIN(TestFixtures)
#include "tst_fixtures.moc"
