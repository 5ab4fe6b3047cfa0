// The window's logic that needs no widget: the operation lock, the chat title, the
// two searches, the enabling rules of the operation commands, the stores listed at
// start-up, and the resources the code names.
#include <QCryptographicHash>
#include <QDirIterator>
#include <QRegularExpression>
#include <QtTest>

#include <stdexcept>

#include "app/BrowseSearch.h"
#include "app/MenuRules.h"
#include "app/OperationLocker.h"
#include "app/StoreListing.h"
#include "common/DataFolder.h"
#include "generatedstore.h"
#include "rawsql.h"
#include "testutil.h"
#include "whatsapp/AbsWhatsAppDb.h"

namespace {

// A list source whose reads outside its range fail the test.
class CheckedSource : public WAMsgsListSource {
public:
    qint64 reads = 0;
    // Counts every read, including out-of-range ones, so a test can tell how far a search got
    // before it stopped; an out-of-range index only sets the flag and is still passed on to the
    // base class.
    _Message msg(qint64 i) override {
        ++reads;
        if (i < 0 || i >= msgs.size()) {
            qWarning("read of message %lld outside 0..%d", i, int(msgs.size()) - 1);
            outside = true;
        }
        return WAMsgsListSource::msg(i);
    }
    // Set by any read outside 0..size-1; each search test checks it at the end.
    bool outside = false;
};

// Primary keys run 1, 2, 3… in list order, so message index i has key i+1; every message gets type
// 0.
QSharedPointer<CheckedSource> sourceOf(const QStringList& texts) {
    auto s = QSharedPointer<CheckedSource>::create();
    qint64 pk = 1;
    for (const QString& t : texts) {
        _Message m;
        m.Z_PK = pk++;
        m.ZTEXT = t;
        m.ZMESSAGETYPE = 0;
        s->msgs.append(m);
    }
    return s;
}

}  // namespace

class TestAppCore : public QObject {
    Q_OBJECT
private slots:
    void operationLock();
    void chatTitle_data();
    void chatTitle();
    void messageSearch_data();
    void messageSearch();
    void messageSearchCancel();
    void messageSearchKeepsItsSource();
    void chatSearch_data();
    void chatSearch();
    void operationActions_data();
    void operationActions();
    void storesListedAtStart();
    void resourcesNamedInCodeExist();
};

// The lock is held by whichever guard took it first, and a second guard on the same thread does
// not get it. Leaving a scope, whether normally or through an exception, must free the lock, or
// the final guard would find it still taken.
void TestAppCore::operationLock() {
    {
        OperationLocker first;
        QVERIFY(first.locked);
        OperationLocker second;  // same thread: turned away as well
        QVERIFY(!second.locked);
    }
    try {
        OperationLocker guard;
        QVERIFY(guard.locked);
        throw std::runtime_error("operation failed");
    } catch (const std::exception&) {
    }
    OperationLocker after;
    QVERIFY(after.locked);
}

void TestAppCore::chatTitle_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("20 whole") << "abcdefghijklmnopqrst"
                              << "abcdefghijklmnopqrst";
    // One character over 20 keeps the first 17 and adds "...", so the shown title is still 20
    // characters long.
    QTest::newRow("21 cut") << "abcdefghijklmnopqrstu"
                            << "abcdefghijklmnopq...";
    // The first 17 characters are "<b>Family</b> & f"; tags and ampersands are counted as plain
    // characters and are neither escaped nor removed.
    QTest::newRow("markup kept as text") << "<b>Family</b> & friends!"
                                         << "<b>Family</b> & f...";
}

void TestAppCore::chatTitle() {
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QCOMPARE(g_chatTitle(name), shown);
}

void TestAppCore::messageSearch_data() {
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QString>("keyword");
    QTest::addColumn<qint64>("current");
    QTest::addColumn<qint64>("found");
    // The indexes passed to the progress callback, in order. This is the walk order: from
    // current+1 to the end, then from 0 up to and including current.
    QTest::addColumn<QList<qint64>>("examined");

    const QStringList five{"alpha", "Beta", "gamma", "beta again", "delta"};
    QTest::newRow("no current row: one pass from the start")
        << five << "beta" << qint64(-1) << qint64(1) << QList<qint64>{0, 1};
    // The match is case-insensitive, and "Beta" at index 1 is skipped because the walk begins
    // after current row 1, so index 3 is the first hit.
    QTest::newRow("after the current row first")
        << five << "BETA" << qint64(1) << qint64(3) << QList<qint64>{2, 3};
    QTest::newRow("wraps round to the start")
        << five << "alpha" << qint64(2) << qint64(0) << QList<qint64>{3, 4, 0};
    QTest::newRow("current row on the last message: second pass only")
        << five << "gamma" << qint64(4) << qint64(2) << QList<qint64>{0, 1, 2};
    // With current 4 the first pass is empty and the second covers 0..4, so the current row is
    // examined last and is returned only because nothing else matched.
    QTest::newRow("only match on the current row: found again last")
        << five << "delta" << qint64(4) << qint64(4) << QList<qint64>{0, 1, 2, 3, 4};
    QTest::newRow("nothing found: every message once")
        << five << "zzz" << qint64(2) << qint64(MessageSearch::NotFound) << QList<qint64>{3, 4, 0, 1, 2};
    QTest::newRow("empty source") << QStringList() << "a" << qint64(-1) << qint64(MessageSearch::NotFound)
                                  << QList<qint64>{};
    // Emoji are searched as they are written, a joined family as a whole or by a member.
    const QString grin = QString::fromUtf8(u8"\U0001F600");
    // Man, woman and girl joined by zero-width joiners; the search compares text substrings, so
    // the whole sequence and a single member both match.
    const QString family = QString::fromUtf8(u8"\U0001F468\u200D\U0001F469\u200D\U0001F467");
    const QStringList emoji{"plain", "so " + grin, "we " + family};
    QTest::newRow("an emoji") << emoji << grin << qint64(-1) << qint64(1) << QList<qint64>{0, 1};
    QTest::newRow("a joined family") << emoji << family << qint64(-1) << qint64(2) << QList<qint64>{0, 1, 2};
    QTest::newRow("one of the family")
        << emoji << QString::fromUtf8(u8"\U0001F469") << qint64(-1) << qint64(2) << QList<qint64>{0, 1, 2};
}

void TestAppCore::messageSearch() {
    QFETCH(QStringList, texts);
    QFETCH(QString, keyword);
    QFETCH(qint64, current);
    QFETCH(qint64, found);
    QFETCH(QList<qint64>, examined);

    auto source = sourceOf(texts);
    QList<qint64> seen;
    // Counts callbacks for examined messages that did not match: every examined one, minus the hit
    // when there is one.
    int misses = 0;
    MessageSearch search(
        source,
        [&](qint64 i, int percent) {
            seen << i;
            // A percentage outside 0..100 is only reported as a warning; it is not compared.
            if (percent < 0 || percent > 100) qWarning("progress %d", percent);
            return true;
        },
        [&] { ++misses; });
    // A success returns the message index; otherwise the result is one of the NotFound or
    // Cancelled constants.
    QCOMPARE(search.find(keyword, current), found);
    QCOMPARE(seen, examined);
    QCOMPARE(misses, found >= 0 ? examined.size() - 1 : examined.size());
    QVERIFY(!source->outside);
}

void TestAppCore::messageSearchCancel() {
    auto source = sourceOf({"a", "b", "c", "d"});
    int calls = 0;
    // The callback answers true on calls 1 and 2 and false on call 3, and no miss callback is
    // passed.
    MessageSearch search(source, [&](qint64, int) { return ++calls < 3; }, {});
    QCOMPARE(search.find("d", -1), qint64(MessageSearch::Cancelled));
    // Only two reads happened, so the callback is asked before each message is read, and a false
    // answer stops the search before index 2 is read.
    QCOMPARE(source->reads, qint64(2));
}

void TestAppCore::messageSearchKeepsItsSource() {
    // The list drops its source while the search runs (another node was selected): the
    // search walks the source it began with to that source's end, no further.
    PAbsWAMsgsSource shown = sourceOf({"one", "two", "three", "four", "five", "six hit"});
    // Keeps a second reference to the original source so its flag can be checked after the shown
    // pointer is replaced.
    auto started = shown.staticCast<CheckedSource>();
    MessageSearch search(shown,
                         [&](qint64 i, int) {
                             // Replacing the pointer held by the test leaves the search with its
                             // own reference, which keeps the original six-message source alive.
                             if (i == 2) shown = sourceOf({"x"});  // replaced by a shorter one
                             return true;
                         },
                         {});
    // "six hit" is index 5. That it is found shows the walk stayed on the six-message source
    // rather than the one-message replacement.
    QCOMPARE(search.find("hit", -1), qint64(5));
    QVERIFY(!started->outside);
    // The search still reports the source it started with.
    QCOMPARE(search.source().data(), static_cast<AbsWAMsgsSource*>(started.data()));
}

void TestAppCore::chatSearch_data() {
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<int>("start");
    QTest::addColumn<QString>("keyword");
    QTest::addColumn<int>("found");
    // In start, 0 means the database node is current and n means chat n-1 is current; found is an
    // index into this list, and -1 means no match.
    const QStringList chats{"Anna (+1 555)", "Family group", "Bob", "anna's work"};
    QTest::newRow("from the database node") << chats << 0 << "ANNA" << 0;
    // Start 1 means "Anna (+1 555)" is current, so the walk begins at index 1 and the
    // case-insensitive match lands on "anna's work" at 3.
    QTest::newRow("after the current chat") << chats << 1 << "anna" << 3;
    // Current is "Bob" (index 2). Index 3 fails, the walk wraps to 0 and 1, and "Family group"
    // matches.
    QTest::newRow("wraps to the first chats") << chats << 3 << "family" << 1;
    QTest::newRow("current chat the only match: found again") << chats << 3 << "Bob" << 2;
    QTest::newRow("no match") << chats << 2 << "zzz" << -1;
    QTest::newRow("chats never listed") << QStringList() << 0 << "anna" << -1;
}

void TestAppCore::chatSearch() {
    QFETCH(QStringList, texts);
    QFETCH(int, start);
    QFETCH(QString, keyword);
    QFETCH(int, found);
    QCOMPARE(g_findChat(texts, start, keyword), found);
}

void TestAppCore::operationActions_data() {
    QTest::addColumn<int>("nodeType");
    QTest::addColumn<int>("parentType");
    QTest::addColumn<int>("iPhones");
    // backup, i2i, db2i, extract, export, print, delete
    QTest::addColumn<QString>("enabled");
    QTest::newRow("nothing current") << int(NodeNone) << int(NodeNone) << 2 << "-------";
    QTest::newRow("devices root") << int(NodeDevicesRoot) << int(NodeNone) << 2 << "-------";
    QTest::newRow("local databases root") << int(NodeLocalDbRoot) << int(NodeNone) << 2 << "-------";
    QTest::newRow("one iPhone") << int(NodeIPhone) << int(NodeNone) << 1 << "B--XEP-";
    // Copying to another iPhone (I) is enabled only when a second iPhone exists; with one iPhone
    // it stays off.
    QTest::newRow("one of two iPhones") << int(NodeIPhone) << int(NodeNone) << 2 << "BI-XEP-";
    // A chat takes its parent's rules, so a chat under an iPhone enables the same commands as the
    // iPhone itself.
    QTest::newRow("chat of an iPhone") << int(NodeChat) << int(NodeIPhone) << 2 << "BI-XEP-";
    // Only local databases enable delete. Copying a database to an iPhone (D) also needs at least
    // one iPhone.
    QTest::newRow("local database, no iPhone") << int(NodeLocalDb) << int(NodeNone) << 0 << "---XEPD";
    QTest::newRow("chat of a local database, one iPhone")
        << int(NodeChat) << int(NodeLocalDb) << 1 << "--DXEPD";
    QTest::newRow("android node") << int(NodeAndroid) << int(NodeNone) << 2 << "-------";
    QTest::newRow("chat without parent") << int(NodeChat) << int(NodeNone) << 2 << "-------";
}

void TestAppCore::operationActions() {
    QFETCH(int, nodeType);
    QFETCH(int, parentType);
    QFETCH(int, iPhones);
    QFETCH(QString, enabled);
    // The node and its parent are first reduced to one database node type; the enabling rules see
    // only that type and the iPhone count.
    const OperationActionState s = g_operationActionState(g_databaseNodeType(nodeType, parentType), iPhones);
    const bool got[] = {s.backup, s.i2i, s.db2i, s.extractMedia, s.exportMessages, s.print, s.remove};
    for (int i = 0; i < 7; ++i) QCOMPARE(got[i], enabled.at(i) != QLatin1Char('-'));
}

void TestAppCore::storesListedAtStart() {
    const QDir data = g_dataSaveDir();
    const QString virt = g_virtualIosDirPath();
    // The virtual iPhone folder must be absent at first, and listing must not create it.
    QVERIFY(!QFileInfo::exists(virt));
    QVERIFY(g_listVirtualIPhones().isEmpty());
    QVERIFY2(!QFileInfo::exists(virt), "listing created virtual_ios");

    GeneratedStore a, oldPhone, flat;
    QString err;
    QVERIFY2(a.generate(g_localDbDir().filePath("A"),
                        {"--schema", "template", "--upgraded", "--messages", "20"}, &err),
             qPrintable(err));
    // B has a Library folder but no database inside, and it must not appear in the local list.
    QVERIFY(QDir().mkpath(g_localDbDir().filePath("B/Library")));
    QVERIFY2(oldPhone.generate(virt + "/Old phone", {"--layout", "app", "--messages", "20"}, &err),
             qPrintable(err));
    QVERIFY2(flat.generate(virt + "/Flat", {"--messages", "20"}, &err), qPrintable(err));
    // Hidden folders (a trash folder, a file manager's own) are no database and no iPhone.
    QVERIFY(QDir().mkpath(virt + "/.Trash"));
    QVERIFY(QDir().mkpath(g_localDbDir().filePath(".hidden")));
    QVERIFY(QFile::copy(flat.path("db"), g_localDbDir().filePath(".hidden/ChatStorage.sqlite")));
    QFile::remove(virt + "/Old phone.json");
    QFile::remove(virt + "/Flat.json");
    QFile::remove(g_localDbDir().filePath("A.json"));
    const QString flatDb = virt + "/Flat/ChatStorage.sqlite";
    const QString oldDb = virt + "/Old phone/net.whatsapp.WhatsApp/Documents/ChatStorage.sqlite";
    const QString columnsSql = "select group_concat(name) from pragma_table_info('ZWAMEDIAITEM')";
    // Checks that the media table lacks this column before loading; the same check after loading
    // proves reading added no column to either layout.
    QVERIFY(!rawsql::query(flatDb, columnsSql).contains("QV_QUOTED_SENDER"));
    QVERIFY(!rawsql::query(oldDb, columnsSql).contains("QV_QUOTED_SENDER"));
    // Hashes the whole data folder, so any file written by listing or loading, anywhere in it,
    // breaks the later comparisons.
    const QByteArray before = testutil::treeHash(data.absolutePath());

    const QList<ListedStore> local = g_listLocalDatabases();
    // Only A is listed, because B has no database and the hidden folder is skipped even though it
    // holds a valid database copy.
    QCOMPARE(local.size(), 1);
    QCOMPARE(local.at(0).name, QString("A"));
    const QList<ListedStore> phones = g_listVirtualIPhones();
    QCOMPARE(phones.size(), 2);
    // Flat comes before Old phone, and only the store in the app layout is marked as such.
    QCOMPARE(phones.at(0).name, QString("Flat"));
    QCOMPARE(phones.at(1).name, QString("Old phone"));
    QVERIFY(!phones.at(0).appLayout);
    QVERIFY(phones.at(1).appLayout);
    QCOMPARE(phones.at(1).folder, QDir(virt + "/Old phone").absolutePath());
    QCOMPARE(testutil::treeHash(data.absolutePath()), before);

    // A virtual iPhone is the user's copy of a phone's data: reading it changes nothing there,
    // in either layout.
    for (const ListedStore& s : phones) {
        // Each listed store carries an open database handle. It is loaded and closed here so the
        // hash and column checks below cover a full read.
        WhatsAppData loaded(s.db, 5000);
        s.db->loadDataThrow(loaded);
        QVERIFY(!loaded.chatSessions().isEmpty());
        s.db->close();
    }
    QVERIFY(!rawsql::query(flatDb, columnsSql).contains("QV_QUOTED_SENDER"));
    QVERIFY(!rawsql::query(oldDb, columnsSql).contains("QV_QUOTED_SENDER"));
    QCOMPARE(testutil::treeHash(data.absolutePath()), before);
}

void TestAppCore::resourcesNamedInCodeExist() {
    // Every resource path written in the sources and forms (pictures of boxes, icons, the
    // schema scripts, the catalogue) is in a collection the program loads.
    const QRegularExpression named(QStringLiteral("(?<![\\w:/])(:res/|:/)[^\"\\s\\\\<>)]+"));
    QStringList paths;
    for (const char* folder : {"/../src", "/../forms"}) {
        QDirIterator it(QStringLiteral(TLX_TESTS_DIR) + QLatin1String(folder), {"*.cpp", "*.h", "*.ui"},
                        QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
            auto matches = named.globalMatch(QString::fromUtf8(file.readAll()));
            while (matches.hasNext()) {
                const QString path = matches.next().captured(0);
                // Each path is kept once, however many files name it.
                if (!paths.contains(path)) paths << path;
            }
        }
    }
    // A floor on the number found guards against a wrong folder or pattern silently matching
    // nothing, which would make the check below pass vacuously.
    QVERIFY2(paths.size() > 30, qPrintable(paths.join(' ')));
    QStringList missing;
    for (const QString& path : paths)
        if (!QFileInfo(path).isFile()) missing << path;
    QVERIFY2(missing.isEmpty(), qPrintable("not in any collection: " + missing.join(", ")));
}

TLX_TEST_MAIN(TestAppCore)
#include "tst_appcore.moc"
