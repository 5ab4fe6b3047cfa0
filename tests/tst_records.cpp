// Store records and the quoted-message blob.
#include <QApplication>
#include <QtTest>

#include <ctime>
#include <limits>

#include "testutil.h"
#include "whatsapp/WARecords.h"
#include "common/AppConstants.h"

// Qt Test fixture for the record types and free helpers of the WhatsApp records header; each slot
// with a `_data` partner runs once per row that partner adds.
class TestRecords : public QObject {
    Q_OBJECT
private slots:
    void defaults();
    void messageCopySharesMediaAndParent();
    void timestamps_data();
    void timestamps();
    void wallClockMatchesLocalTime_data();
    void wallClockMatchesLocalTime();
    void colors_data();
    void colors();
    void jids_data();
    void jids();
    void groupEventTypes();
    void messageOrder();
    void quotedSummary_data();
    void quotedSummary();
    void quotedDataPlaceholder();
    void quotedUnknownFieldsSurvive();
    void quotedEmptyStanzaIsEmpty();
};

// A fresh `_Message`, chat, group, member or media record starts with Z_OPT 4 and `_Broadcast`
// with 0; keys, sort, star flag and date are zero, and every pointer and list is empty.
void TestRecords::defaults() {
    _Message m;
    QCOMPARE(m.Z_OPT, 4);
    QCOMPARE(m.Z_PK, qint64(0));
    QCOMPARE(m.ZSORT, qint64(0));
    QCOMPARE(m.ZSTARRED, 0);
    QCOMPARE(m.ZMESSAGEDATE, 0.0);
    QVERIFY(m.ZTEXT.isEmpty() && m.receipts.isEmpty());
    QVERIFY(!m.chat && !m.member && !m.media && !m.parent);
    _Broadcast b;
    QCOMPARE(b.Z_OPT, 0);
    _ChatSession c;
    _GroupInfo g;
    _GroupMember gm;
    _MediaItem mi;
    QCOMPARE(c.Z_OPT, 4);
    QCOMPARE(g.Z_OPT, 4);
    QCOMPARE(gm.Z_OPT, 4);
    QCOMPARE(mi.Z_OPT, 4);
    QVERIFY(!c.group && c.members.isEmpty() && !g.chat);
    QVERIFY(mi.quoted.isEmpty());
}

void TestRecords::messageCopySharesMediaAndParent() {
    // The weak pointer observes the media item without owning it, so it shows the moment the last
    // owner lets go.
    QWeakPointer<_MediaItem> weakMedia;
    {
        _Message* src = new _Message;
        src->media.reset(new _MediaItem);
        src->parent.reset(new _Message);
        src->ZTEXT = "hi";
        weakMedia = src->media;
        // The copy shares the media item rather than duplicating it: after src is deleted the weak
        // pointer is still live because copy holds the item, and only when copy leaves the block
        // does the item go away.
        _Message copy(*src);
        delete src;
        QVERIFY(!weakMedia.isNull());
        QVERIFY(copy.parent);
        QCOMPARE(copy.ZTEXT, QString("hi"));
    }
    QVERIFY(weakMedia.isNull());
}

void TestRecords::timestamps_data() {
    QTest::addColumn<double>("secs");
    QTest::addColumn<qint64>("unix");
    // Timestamps count seconds from Unix 978307200 and are truncated toward zero: 1.9 gives
    // 978307201, -0.5 gives 978307200 and -1.5 gives 978307199.
    QTest::newRow("zero") << 0.0 << qint64(978307200);
    QTest::newRow("fraction dropped") << 1.9 << qint64(978307201);
    QTest::newRow("toward zero") << -0.5 << qint64(978307200);
    QTest::newRow("negative") << -1.5 << qint64(978307199);
}

void TestRecords::timestamps() {
    QFETCH(double, secs);
    QFETCH(qint64, unix);
    const QDateTime dt = dtFromTimestamp(secs);
    // The result is labelled local time, but toSecsSinceEpoch does not depend on the zone, so
    // these rows hold under any TZ.
    QCOMPARE(dt.timeSpec(), Qt::LocalTime);
    QCOMPARE(dt.toSecsSinceEpoch(), unix);
}

void TestRecords::wallClockMatchesLocalTime_data() {
    QTest::addColumn<QByteArray>("zone");
    // Zones with whole-hour, half-hour and no daylight saving time.
    for (const char* zone : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "UTC"})
        QTest::newRow(zone) << QByteArray(zone);
}

void TestRecords::wallClockMatchesLocalTime() {
    QFETCH(QByteArray, zone);
    // The old value and whether TZ was set at all are both kept, so the end can unset a variable
    // that was absent instead of leaving it empty.
    const QByteArray oldTz = qgetenv("TZ");
    const bool hadTz = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", zone);
    // tzset makes the C library reread TZ; without it local-time conversions would keep the zone
    // of the previous row.
    tzset();
    // Seconds since 2001: each second around the changes of 2021 in Berlin and New York
    // (into and out of summer time, the repeated hour), the ends of the range the C library
    // converts, times before 2001 and out of range.
    QList<double> times;
    const double berlin2021Spring = 1616893200.0 - 978307200.0;   // 2021-03-28 01:00 UTC
    const double berlin2021Autumn = 1635642000.0 - 978307200.0;   // 2021-10-31 01:00 UTC
    const double newYork2021Spring = 1615705200.0 - 978307200.0;  // 2021-03-14 07:00 UTC
    const double newYork2021Autumn = 1636264800.0 - 978307200.0;  // 2021-11-07 06:00 UTC
    for (double change : {berlin2021Spring, berlin2021Autumn, newYork2021Spring, newYork2021Autumn}) {
        // A 30-second grid reaching 3700 s on each side covers the full hour before and after each
        // change, and the three points after it hit the change itself.
        for (double d = -3700; d <= 3700; d += 30) times << change + d;
        times << change - 1 << change << change + 1;
    }
    const double lastLibc = 2145916799.0 - 978307200.0;
    for (double t : {0.0, 0.999, -0.5, -978307200.0, -978307201.0, 1e9, lastLibc - 1, lastLibc, lastLibc + 1,
                     lastLibc + 86400.0 * 200, 2147483647.0, -2147483648.0, 1e12, -1e12,
                     std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        times << t;
    // 2000 steps of 376127.31 s from -3e8 reach about 4.5e8 s; the fractional step lands on varied
    // times of day and leaves fractions of a second.
    for (int i = 0; i < 2000; ++i) times << double(i) * 376127.31 - 3e8;

    const WallClock clock;
    const QLocale locale = QLocale::system();
    for (double t : times) {
        const QDateTime local = dtFromTimestamp(t);
        // WallClock must give the same wall-clock reading as dtFromTimestamp, but labelled UTC,
        // including for NaN, infinity and values outside the C library's range.
        const QDateTime wall = clock.wallClock(t);
        const QString what = QStringLiteral("%1 in %2").arg(t, 0, 'f', 3).arg(QString::fromLatin1(zone));
        QVERIFY2(wall.timeSpec() == Qt::UTC, qPrintable(what));
        QVERIFY2(wall.date() == local.date() && wall.time() == local.time(), qPrintable(what));
        // Formatted text is compared as well, so the UTC label must not shift any field a user
        // sees, including the locale's month names and AM/PM.
        QCOMPARE(wall.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")),
                 local.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
        QCOMPARE(locale.toString(wall, QStringLiteral("d MMM yyyy h:mm AP")),
                 locale.toString(local, QStringLiteral("d MMM yyyy h:mm AP")));
    }

    // TZ is restored and tzset rerun so that later rows and tests see the original zone.
    if (hadTz)
        qputenv("TZ", oldTz);
    else
        qunsetenv("TZ");
    tzset();
}

void TestRecords::colors_data() {
    QTest::addColumn<int>("i");
    QTest::addColumn<QColor>("color");
    QTest::newRow("0") << 0 << QColor(181, 111, 151, 255);
    QTest::newRow("1") << 1 << QColor(107, 222, 47, 255);
    // A negative index gives opaque black, while index 0 and 1 give the colours listed.
    QTest::newRow("-1") << -1 << QColor(0, 0, 0, 255);
}

void TestRecords::colors() {
    QFETCH(int, i);
    QFETCH(QColor, color);
    QCOMPARE(genColor(i), color);
    // A very large index must still give a valid colour.
    QVERIFY(genColor(20000000).isValid());
}

void TestRecords::jids_data() {
    QTest::addColumn<QString>("jid");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("type");
    // The servers come from appconst, so these rows follow those constants; the "user caps" row
    // shows the server is matched without regard to letter case.
    const QString user = appconst::kUserServer, group = appconst::kGroupServer;
    QTest::newRow("user") << "123@" + user << true << 1;
    QTest::newRow("user caps") << "123@" + user.toUpper() << true << 1;
    QTest::newRow("group") << "123-456@" + group << true << 2;
    // A broadcast address reports type 3 but does not count as valid.
    QTest::newRow("broadcast") << "1@broadcast" << false << 3;
    QTest::newRow("two at") << "1@2@" + user << false << 0;
    QTest::newRow("leading at") << "@" + user << false << 0;
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("other server") << "1@example.com" << false << 0;
}

void TestRecords::jids() {
    QFETCH(QString, jid);
    QFETCH(bool, valid);
    QFETCH(int, type);
    // t is preset before each call, so the comparison checks the type isJIDValid leaves in it for
    // every row, valid or not.
    JIDType t = JIDTypeUser;
    QCOMPARE(isJIDValid(jid, &t), valid);
    QCOMPARE(int(t), type);
    // A null type pointer must be accepted and must not change the verdict.
    QCOMPARE(isJIDValid(jid, nullptr), valid);
}

void TestRecords::groupEventTypes() {
    // Group event types 1 to 4 are accepted; 0 and 5 to 7 are rejected.
    for (int t : {1, 2, 3, 4}) QVERIFY(isGroupEventTypeValid(GroupEventType(t)));
    for (int t : {0, 5, 6, 7}) QVERIFY(!isGroupEventTypeValid(GroupEventType(t)));
}

void TestRecords::messageOrder() {
    _Message a, b;
    a.ZSORT = 5;
    b.ZSORT = 2;
    a.ZMESSAGEDATE = 100;
    b.ZMESSAGEDATE = 130;  // 30 s apart, sort differs by 3: sort wins
    // b, with sort 2, comes before a, with sort 5, even though b is dated 30 s later.
    QVERIFY(compareMessageByDateAsc(&b, &a));
    QVERIFY(!compareMessageByDateAsc(&a, &b));
    b.ZMESSAGEDATE = 161;  // 61 s: date wins
    QVERIFY(compareMessageByDateAsc(&a, &b));
    b.ZMESSAGEDATE = 130;
    b.ZSORT = -6;  // 11 apart: date wins
    QVERIFY(compareMessageByDateAsc(&a, &b));
    _Message c = a;  // ordered neither way
    // For two equal messages the ascending test says false but the descending test says true, so
    // the descending comparison is not just the ascending one with its arguments swapped.
    QVERIFY(!compareMessageByDateAsc(&a, &c));
    QVERIFY(compareMessageByDateDesc(&a, &c));

    _ChatSession x, y;
    x.ZLASTMESSAGEDATE = y.ZLASTMESSAGEDATE = 10;
    QVERIFY(!compareChatSessionLess(&x, &y) && !compareChatSessionLess(&y, &x));
    x.ZLASTMESSAGEDATE = 11;
    // The chat with the later last-message date counts as less, so sorting with this comparison
    // puts the newest chats first.
    QVERIFY(compareChatSessionLess(&x, &y));
}

void TestRecords::quotedSummary_data() {
    QTest::addColumn<QByteArray>("blob");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("senderName");
    QTest::addColumn<QString>("expected");
    // make fills a WAQuotedMsg through the given lambda and serializes it, giving the protobuf
    // bytes that fillFromData reads.
    auto make = [](auto fill) {
        WAQuotedMsg m;
        fill(m);
        std::string s;
        m.SerializeToString(&s);
        return QByteArray(s.data(), int(s.size()));
    };
    // An empty sender is shown as "You" even when a name is set; an explicitly empty text still
    // counts as text, so no placeholder appears.
    QTest::newRow("empty text, own") << make([](WAQuotedMsg& m) { m.set_text(""); }) << ""
                                     << "Bob"
                                     << "[QUOTED]You: [/QUOTED]\n";
    // With both text and an image present the text is shown, and a non-empty sender name is used
    // instead of the sender address.
    QTest::newRow("text beats image") << make([](WAQuotedMsg& m) {
        m.set_text("hi");
        m.mutable_image();
    }) << "1@x"
                                      << "Bob"
                                      << "[QUOTED]Bob: hi[/QUOTED]\n";
    // Location is chosen over vcard although vcard was set first, and an empty name falls back to
    // the sender address.
    QTest::newRow("location before vcard") << make([](WAQuotedMsg& m) {
        m.mutable_vcard();
        m.mutable_location();
    }) << "1@x"
                                           << ""
                                           << "[QUOTED]1@x: [LOCATION][/QUOTED]\n";
    QTest::newRow("video before voice") << make([](WAQuotedMsg& m) {
        m.mutable_voice();
        m.mutable_video();
    }) << ""
                                        << ""
                                        << "[QUOTED]You: [VIDEO][/QUOTED]\n";
    QTest::newRow("multi vcard") << make([](WAQuotedMsg& m) { m.mutable_multivcard(); }) << ""
                                 << ""
                                 << "[QUOTED]You: [VCARDS][/QUOTED]\n";
    QTest::newRow("voice") << make([](WAQuotedMsg& m) { m.mutable_voice(); }) << ""
                           << ""
                           << "[QUOTED]You: [AUDIO][/QUOTED]\n";
    // Each of \r, \n and \t becomes one space, so "a\r\nb\tc" turns into "a  b c" with two spaces.
    QTest::newRow("line breaks") << make([](WAQuotedMsg& m) { m.set_text("a\r\nb\tc"); }) << ""
                                 << ""
                                 << "[QUOTED]You: a  b c[/QUOTED]\n";
    // The text stops at the first zero byte, so "ab\0cd" shows as "ab".
    QTest::newRow("zero byte") << make([](WAQuotedMsg& m) { m.set_text(std::string("ab\0cd", 5)); }) << ""
                               << ""
                               << "[QUOTED]You: ab[/QUOTED]\n";
    // An empty blob holds no known field, so the summary uses the "[QUOTED MESSAGE]" placeholder.
    QTest::newRow("nothing") << QByteArray() << ""
                             << ""
                             << "[QUOTED]You: [QUOTED MESSAGE][/QUOTED]\n";
}

void TestRecords::quotedSummary() {
    QFETCH(QByteArray, blob);
    QFETCH(QString, sender);
    QFETCH(QString, senderName);
    QFETCH(QString, expected);
    _QuotedMsg q;
    q.fillFromData(blob);
    q.sender = sender;
    q.senderName = senderName;
    QCOMPARE(q.summary(), expected);
}

void TestRecords::quotedDataPlaceholder() {
    _QuotedMsg q;
    // A record with nothing filled in serializes to the placeholder text: two header bytes
    // followed by the 16 characters, 18 bytes in all.
    const QByteArray expected = QByteArray("\x0a\x10", 2) + "[QUOTED MESSAGE]";
    QCOMPARE(q.data(), expected);
    QCOMPARE(q.data().size(), 18);
    // Only a field outside the schema: still the placeholder.
    q.fillFromData(QByteArray("\xa0\x01\x05", 3));  // field 20, varint 5
    QCOMPARE(q.data(), expected);
    _QuotedMsg back;
    // Reading the placeholder bytes back gives the same summary as an empty blob.
    back.fillFromData(expected);
    QCOMPARE(back.summary(), QString("[QUOTED]You: [QUOTED MESSAGE][/QUOTED]\n"));
}

void TestRecords::quotedUnknownFieldsSurvive() {
    // Text "x", then unknown field 20 (varint 7): re-encoding keeps the unknown bytes after the known ones.
    const QByteArray blob = QByteArray("\xa0\x01\x07", 3) + QByteArray("\x0a\x01x", 3);
    _QuotedMsg q;
    q.fillFromData(blob);
    QCOMPARE(q.data(), QByteArray("\x0a\x01x", 3) + QByteArray("\xa0\x01\x07", 3));
}

void TestRecords::quotedEmptyStanzaIsEmpty() {
    _QuotedMsg q;
    q.fillFromData(QByteArray("\x0a\x01x", 3));
    // Text alone does not make the record non-empty; setting stanzaId does.
    QVERIFY(q.isEmpty());
    q.stanzaId = "ABC";
    QVERIFY(!q.isEmpty());
}

TLX_TEST_MAIN(TestRecords)
#include "tst_records.moc"
