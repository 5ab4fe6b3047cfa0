// The message search over a store: the messages that the store names as candidates hold
// every message whose summary holds the keyword, and the search finds what the plain rule
// finds (the first message, after the current one, whose summary holds the keyword, ignoring
// case), on generated stores with emoji, quotes, captions, contact cards, locations, links,
// documents and group events, and with quote archives in other forms (UTF-16 addresses, XML,
// texts over lines, letters that fold to ASCII), in both date orders, for all chats and for
// each chat.
#include <QApplication>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

#include "app/BrowseSearch.h"
#include "db/IOSWhatsAppDb.h"
#include "generatedstore.h"
#include "rawsql.h"
#include "testutil.h"
#include "whatsapp/WAMsgsSource.h"
#include "whatsapp/WhatsAppData.h"

namespace {

struct Fixture : GeneratedStore {
    QSharedPointer<IOSWhatsAppDb> db;
    WhatsAppData data;
    // The summaries of every message read whole, per chat (0: all chats) and order.
    QMap<QPair<qint64, bool>, QStringList> summaries;
};

QStringList summariesOf(AbsWAMsgsSource& source) {
    QStringList out;
    const qint64 n = source.size();
    for (qint64 i = 0; i < n; ++i) out << source.msg(i).summary();
    return out;
}

// The plain rule: the positions of the summaries that hold the keyword.
QVector<qint64> holding(const QStringList& summaries, const QString& keyword) {
    QVector<qint64> out;
    for (int i = 0; i < summaries.size(); ++i)
        if (summaries.at(i).contains(keyword, Qt::CaseInsensitive)) out << i;
    return out;
}

// What the search must answer from `current`, by the plain rule.
qint64 expectedFind(const QVector<qint64>& hits, qint64 current) {
    for (qint64 i : hits)
        if (i > current) return i;
    return hits.isEmpty() ? qint64(MessageSearch::NotFound) : hits.first();
}

}  // namespace

class TestStoreSearch : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void sameAsPlainRule_data();
    void sameAsPlainRule();
    void storeThatCannotBeOrdered();

private:
    Fixture& fixture(const QString& name);

    QTemporaryDir m_tmp;
    std::map<QString, std::unique_ptr<Fixture>> m_fixtures;
};

void TestStoreSearch::initTestCase() {
    QVERIFY(m_tmp.isValid());
}

Fixture& TestStoreSearch::fixture(const QString& name) {
    auto& slot = m_fixtures[name];
    if (slot) return *slot;
    slot.reset(new Fixture);
    Fixture& fx = *slot;
    // Many quotes and captions; the generator's special texts bring emoji, non-Latin
    // scripts, tabs and padding; --odd-types adds values of other types.
    QStringList args{"--chats",       "7",   "--messages",     "1200",       "--quote-ratio", "0.2",
                     "--media-ratio", "0.5", "--empty-stanza", "--bad-paths"};
    bool upgrade = false;
    const bool rewritten = name.startsWith(QLatin1String("rewritten"));
    if (name == "whatsapp" || rewritten) {
        args << "--schema"
             << "whatsapp"
             << "--odd-types"
             << "--contacts";
    } else {
        args << "--schema"
             << "template"
             << "--upgraded";
        upgrade = true;
    }
    QString err;
    if (!fx.generate(m_tmp.filePath(name), args, &err)) qFatal("make_store.py failed: %s", qPrintable(err));
    // Quote archives in the other forms a store may hold them: an author's address in UTF-16,
    // an XML archive, quoted texts over lines and with letters that fold to ASCII; documents
    // whose names are decomposed, encoded or taken from the file.
    if (rewritten && !testutil::runFixture("rewrite_media.py", {fx.path("db")}, &err))
        qFatal("rewrite_media.py failed: %s", qPrintable(err));
    fx.db.reset(new IOSWhatsAppDb(fx.path("db"), fx.path("contacts"), QDir(fx.path("media_root")),
                                  QDir(fx.path("profile_dir")), upgrade));
    if (name.endsWith(QLatin1String("-readonly"))) fx.db->setReadOnly(true);
    fx.data = WhatsAppData(fx.db, 500);
    fx.db->loadDataThrow(fx.data);
    return fx;
}

void TestStoreSearch::sameAsPlainRule_data() {
    QTest::addColumn<QString>("store");
    QTest::addColumn<QString>("keyword");
    // Words of texts and captions, the labels the summaries add, what a label and a text
    // make together, characters LIKE treats specially, emoji and their marker, non-Latin
    // text, a quoted message's text, link addresses, document and contact names, and
    // characters that fold to ASCII letters when case is ignored.
    const QStringList keywords{
        "hello", "STATION", "[IMAGE]", "image", "[vcard]", " [LOCATION]", "[AUDIO]", "DOCUMENT-", "doc 1",
        ".pdf", "Home", "office", "cafe", "example.org", "https", "see ", "e [IMA", "] ", "\"", "%", "_",
        "\\", "'", "emoji", "[EMOJI]", "🎉", "🙂", "Köln", "GRÜSSE", "grüße", "第二行", "\t", "  padded",
        "ſee", "K", "joined", "changed", "subject", "You", "zzz-none", "NONAME", "nOTes", "invoice",
        "tomorrow", "a", " ",
        // Quoted authors' names and addresses, the archive's own keys
        // and class names, text over lines shown on one, what a label
        // and a quote make together, short document names.
        "Anna", "whatsapp.net", "@g.u", "NSKeyedArchiver", "data", "$objects", "line1  line2",
        "第一行 第二行", "a: ", "]\n", "D]\nre", "Notes", "doc 62", "CON", "pdf", "zzz-none@"};
    // Quotes and document names rewritten into other forms: the marks they carry, and what
    // they show.
    const QStringList rewritten{
        "QZX7",   "ünï-qzx7", "qzx7-", "XMLQV9",   "xmlqv9 quoted", "first QJW", "qjw second",   "kelvin",
        "STREET", "elvin ſt", "Ünï",   "zzz-none", "menu",          "%4f%4e",    "FileNamedQPW", "3ab%3fqtv"};
    // The rewritten store also opened only to read, as a store the program does not own.
    for (const char* store : {"whatsapp", "template", "rewritten", "rewritten-readonly"}) {
        for (const QString& k :
             QLatin1String(store).startsWith(QLatin1String("rewritten")) ? rewritten : keywords)
            QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(store), k)))
                << QString::fromLatin1(store) << k;
    }
}

void TestStoreSearch::sameAsPlainRule() {
    QFETCH(QString, store);
    QFETCH(QString, keyword);
    Fixture& fx = fixture(store);

    QList<_ChatSession*> chats{nullptr};
    chats << fx.data.chatSessions();
    for (_ChatSession* chat : chats) {
        // Newest first for all chats; one order is enough for each chat.
        for (const bool asc : {true, false}) {
            if (chat && !asc) continue;
            const QString where =
                QStringLiteral("%1 chat %2, %3")
                    .arg(store)
                    .arg(chat ? chat->Z_PK : 0)
                    .arg(asc ? QStringLiteral("oldest first") : QStringLiteral("newest first"));
            WhatsAppData fresh = fx.data;
            fresh.clearCache();
            PAbsWAMsgsSource source(new WAMsgsDataSource(fresh, chat, asc));
            const QPair<qint64, bool> key(chat ? chat->Z_PK : 0, asc);
            if (!fx.summaries.contains(key)) fx.summaries.insert(key, summariesOf(*source));
            const QVector<qint64> hits = holding(fx.summaries.value(key), keyword);
            // The rewritten forms are there to be found, but for the marks that no summary
            // shows (the reader takes no quote from an XML archive).
            const bool unshown = keyword.startsWith(QLatin1String("zzz")) ||
                                 keyword.contains(QLatin1String("xmlqv9"), Qt::CaseInsensitive);
            if (store.startsWith(QLatin1String("rewritten")) && !chat && !unshown)
                QVERIFY2(!hits.isEmpty(), qPrintable(where));

            QVector<qint64> candidates;
            QVERIFY2(source->summaryCandidates(keyword, &candidates), qPrintable(where));
            for (qint64 hit : hits)
                QVERIFY2(std::binary_search(candidates.cbegin(), candidates.cend(), hit),
                         qPrintable(QStringLiteral("%1: message %2 not a candidate").arg(where).arg(hit)));
            QVERIFY2(std::is_sorted(candidates.cbegin(), candidates.cend()), qPrintable(where));

            const qint64 n = source->size();
            for (const qint64 current : {qint64(-1), n / 2}) {
                MessageSearch search(source, {}, {});
                QCOMPARE(search.find(keyword, current), expectedFind(hits, current));
            }
        }
    }
}

void TestStoreSearch::storeThatCannotBeOrdered() {
    // A date stored as text orders differently in SQLite than as a number: the store does
    // not name candidates then, and the search reads every message, finding as before.
    Fixture fx;
    QString err;
    QVERIFY2(fx.generate(m_tmp.filePath("text-date"), {"--chats", "4", "--messages", "300"}, &err),
             qPrintable(err));
    QVERIFY(rawsql::exec(fx.path("db"),
                         "update ZWAMESSAGE set ZMESSAGEDATE='x' || ZMESSAGEDATE where Z_PK % 7 = 0"));
    fx.db.reset(new IOSWhatsAppDb(fx.path("db"), QString(), QDir(fx.path("media_root")),
                                  QDir(fx.path("profile_dir")), false));
    fx.data = WhatsAppData(fx.db, 100);
    fx.db->loadDataThrow(fx.data);
    PAbsWAMsgsSource source(new WAMsgsDataSource(fx.data, nullptr, true));
    QVector<qint64> candidates;
    QVERIFY(!source->summaryCandidates(QStringLiteral("hello"), &candidates));
    const QVector<qint64> hits = holding(summariesOf(*source), QStringLiteral("hello"));
    QVERIFY(!hits.isEmpty());
    MessageSearch search(source, {}, {});
    QCOMPARE(search.find(QStringLiteral("hello"), hits.first()), expectedFind(hits, hits.first()));
}

TLX_TEST_MAIN(TestStoreSearch)
#include "tst_storesearch.moc"
