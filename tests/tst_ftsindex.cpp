// WhatsApp's full-text search index: tokens and documents.
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include "db/IOSWaFtsDb.h"
#include "testutil.h"

namespace {

// Reads an index back through the fixture script (its own SQLite connection).
QJsonObject dumpIndex(const QString& path, const QStringList& words = QStringList()) {
    // The dump is written beside the index as "<path>.json". Any extra words follow the path and
    // output arguments for the fixture to match.
    const QString out = path + ".json";
    QString err;
    if (!testutil::runFixture("make_chatsearch.py", QStringList{"dump", path, out} + words, &err)) {
        qWarning("dump failed: %s", qPrintable(err));
        // Returns an empty object on failure, so the later comparisons fail instead of reading
        // garbage.
        return QJsonObject();
    }
    QFile f(out);
    if (!f.open(QIODevice::ReadOnly)) return QJsonObject();
    return QJsonDocument::fromJson(f.readAll()).object();
}

QJsonObject docRow(long long docid, const QString& chat, const QString& contents) {
    // An empty QJsonValue is JSON null, which is what the dump is expected to hold for messageID.
    return QJsonObject{
        {"docid", docid}, {"messageID", QJsonValue()}, {"chatSession", chat}, {"contents", contents}};
}

QJsonObject metaRow(long long docid, double date) {
    return QJsonObject{{"docID", docid}, {"date", date}, {"score", 1}};
}

}  // namespace

class TestFtsIndex : public QObject {
    Q_OBJECT
private slots:
    void init();
    void icuTokens_data();
    void icuTokens();
    void insertDoc_data();
    void insertDoc();
    void missingIndexWritesNothing();
    void documentsFollowCallersTransaction();
    void reopenRegistersAgain();
    void unopenableIndex();
    void brokenIndexGivesZero_data();
    void brokenIndexGivesZero();

private:
    bool makeIndex(const QString& path, const QStringList& flags = QStringList());
    // Replaced in init, so each test starts in an empty folder. The previous folder goes when the
    // old QTemporaryDir is destroyed.
    QScopedPointer<QTemporaryDir> m_dir;
};

bool TestFtsIndex::makeIndex(const QString& path, const QStringList& flags) {
    QString err;
    const bool ok = testutil::runFixture("make_chatsearch.py", QStringList{"create", path} + flags, &err);
    if (!ok) qWarning("%s", qPrintable(err));
    return ok;
}

void TestFtsIndex::init() {
    m_dir.reset(new QTemporaryDir);
}

// Punctuation, a CR LF pair and a run of two blanks come out as their own tokens, but the rows
// expect a single space to be dropped. "3.14", "don't", an accented word and an emoji each stay as
// one token.
void TestFtsIndex::icuTokens_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("tokens");
    QTest::newRow("words and comma") << "Hello, world" << QStringList{"Hello", ",", "world"};
    QTest::newRow("empty") << "" << QStringList{};
    QTest::newRow("one character") << "x" << QStringList{"x"};
    QTest::newRow("crlf is one segment") << "a\r\nb" << QStringList{"a", "\r\n", "b"};
    QTest::newRow("two blanks stay") << "a  b" << QStringList{"a", "  ", "b"};
    QTest::newRow("number and apostrophe") << "3.14 don't" << QStringList{"3.14", "don't"};
    QTest::newRow("accents and emoji")
        << QString::fromUtf8("caf\xc3\xa9 \xf0\x9f\x91\x8d!")
        << QStringList{QString::fromUtf8("caf\xc3\xa9"), QString::fromUtf8("\xf0\x9f\x91\x8d"), "!"};
}

void TestFtsIndex::icuTokens() {
    QFETCH(QString, text);
    QFETCH(QStringList, tokens);
    QCOMPARE(::icuTokens(text), tokens);
}

// The contents column is the stored text built from the tokens. A token one code unit long is
// glued to the next token, and the results are joined with spaces. For "a b!" the tokens a, b and
// ! give "ab", "b!" and "!", so the stored text is "ab b! !". For "Hello, world", "," joins
// "world" to give "Hello ,world world".
void TestFtsIndex::insertDoc_data() {
    QTest::addColumn<QString>("chat");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("contents");
    QTest::addColumn<QStringList>("findable");
    QTest::newRow("hello world") << "123@s.whatsapp.net"
                                 << "Hello, world"
                                 << "Hello ,world world" << QStringList{"hello", "WORLD"};
    QTest::newRow("empty text, no chat") << QString() << ""
                                         << "" << QStringList{};
    QTest::newRow("single character") << "1-2@g.us"
                                      << "k"
                                      << "k" << QStringList{"k"};
    QTest::newRow("one-unit tokens glue to the next") << "1@s.whatsapp.net"
                                                      << "a b!"
                                                      << "ab b! !" << QStringList{"ab", "b"};
}

void TestFtsIndex::insertDoc() {
    QFETCH(QString, chat);
    QFETCH(QString, text);
    QFETCH(QString, contents);
    QFETCH(QStringList, findable);
    const QString path = m_dir->filePath("ChatSearch.sqlite");
    QVERIFY(makeIndex(path));
    long long docId = 0;
    {
        IOSWaFtsDb db(path);
        QVERIFY(db.openCheck());
        docId = db.insertDoc(chat, text, 700000000.5);
        db.close();
    }
    // The fixture's index already holds document 1, so the first insert gets id 2.
    QCOMPARE(docId, 2LL);  // after the document already in the fixture
    // "nosuchword" is added so the dump also shows that an absent word matches no document.
    const QJsonObject dump = dumpIndex(path, findable + QStringList{"nosuchword"});
    QCOMPARE(dump["docs"].toArray(), (QJsonArray{docRow(1, "1@s.whatsapp.net", "earlier message"),
                                                 docRow(2, chat.isNull() ? "" : chat, contents)}));
    QCOMPARE(dump["metadata"].toArray(), (QJsonArray{metaRow(1, 600000000.0), metaRow(2, 700000000.5)}));
    const QJsonObject matches = dump["matches"].toObject();
    // Each findable word must match only the new document, whatever its case in the query.
    for (const QString& w : findable) QCOMPARE(matches[w].toArray(), QJsonArray{2});
    QCOMPARE(matches["nosuchword"].toArray(), QJsonArray{});
}

// With no file at the path, opening fails and creates nothing. insertDoc then returns 0, no handle
// is left, and the folder stays empty of journals too.
void TestFtsIndex::missingIndexWritesNothing() {
    const QString path = m_dir->filePath("ChatSearch.sqlite");
    IOSWaFtsDb db(path);
    QVERIFY(!db.openCheck());
    QCOMPARE(db.insertDoc("1@s.whatsapp.net", "Hello, world", 1.0), 0LL);
    QVERIFY(!db.handle());
    QVERIFY(!QFile::exists(path));
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{});
}

void TestFtsIndex::documentsFollowCallersTransaction() {
    const QString path = m_dir->filePath("ChatSearch.sqlite");
    QVERIFY(makeIndex(path));
    {
        // Dropped without a commit: nothing stays.
        IOSWaFtsDb db(path);
        QVERIFY(db.openCheck());
        db.beginTran();
        QCOMPARE(db.insertDoc("1@s.whatsapp.net", "lost one", 1.0), 2LL);
        QCOMPARE(db.insertDoc("1@s.whatsapp.net", "lost two", 2.0), 3LL);
    }
    // Only the fixture's document remains after the uncommitted transaction, and ids 2 and 3 are
    // handed out again below.
    QCOMPARE(dumpIndex(path)["docs"].toArray().size(), 1);
    {
        IOSWaFtsDb db(path);
        QVERIFY(db.openCheck());
        db.beginTran();
        QCOMPARE(db.insertDoc("1@s.whatsapp.net", "kept one", 1.0), 2LL);
        QCOMPARE(db.insertDoc("2@s.whatsapp.net", "kept two", 2.0), 3LL);
        QVERIFY(db.openCheck());  // already open: nothing changes, the transaction goes on
        QVERIFY(db.inTransaction());
        db.commitTran();
        db.close();
    }
    const QJsonObject dump = dumpIndex(path, {"kept", "lost"});
    // The fixture's row plus the two committed ones.
    QCOMPARE(dump["metadata"].toArray().size(), 3);
    QCOMPARE(dump["matches"].toObject()["kept"].toArray(), (QJsonArray{2, 3}));
    QCOMPARE(dump["matches"].toObject()["lost"].toArray(), QJsonArray{});
}

void TestFtsIndex::reopenRegistersAgain() {
    const QString path = m_dir->filePath("ChatSearch.sqlite");
    QVERIFY(makeIndex(path));
    IOSWaFtsDb db(path);
    // insertDoc is called without openCheck and opens the index itself.
    QCOMPARE(db.insertDoc("1@s.whatsapp.net", "first", 1.0), 2LL);  // opens by itself
    db.close();
    QVERIFY(!db.handle());
    QCOMPARE(db.insertDoc("1@s.whatsapp.net", "second", 2.0), 3LL);
    db.close();
    // The match is made through the fixture's own connection. It finds document 3, which shows
    // that the insert made after the reopen was indexed.
    QCOMPARE(dumpIndex(path, {"second"})["matches"].toObject()["second"].toArray(), QJsonArray{3});
}

void TestFtsIndex::unopenableIndex() {
    const QString path = m_dir->filePath("ChatSearch.sqlite");
    QVERIFY(QDir().mkpath(path));  // a folder where the file should be
    IOSWaFtsDb db(path);
    // ignoreMessage both hides the debug line and requires it. The test fails if openCheck does
    // not print it.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^error: IOSFtsDb::openCheck, "));
    QVERIFY(!db.openCheck());
    QVERIFY(!db.handle());
}

void TestFtsIndex::brokenIndexGivesZero_data() {
    QTest::addColumn<QStringList>("flags");
    // Each flag makes the fixture leave out one table, so the insert meets "no such table".
    QTest::newRow("no docs table") << QStringList{"--no-docs"};
    QTest::newRow("no metadata table") << QStringList{"--no-metadata"};
}

void TestFtsIndex::brokenIndexGivesZero() {
    QFETCH(QStringList, flags);
    const QString path = m_dir->filePath("ChatSearch.sqlite");
    QVERIFY(makeIndex(path, flags));
    IOSWaFtsDb db(path);
    QVERIFY(db.openCheck());
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^error: IOSFtsDb::insertDoc, .*no such table"));
    // A failed insert gives 0, the same value as for a missing index.
    QCOMPARE(db.insertDoc("1@s.whatsapp.net", "text", 1.0), 0LL);
}

TLX_TEST_MAIN(TestFtsIndex)
#include "tst_ftsindex.moc"
