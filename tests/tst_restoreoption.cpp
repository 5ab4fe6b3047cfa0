// The vendor's option that chooses the restore mode: what each answer of the server gives,
// which answers are kept for the rest of the process, and that a server that is down or
// never answers gives normal mode.
#include <QtTest>

#include "app/RestoreOption.h"
#include "common/ServerBase.h"
#include "loopbackhttp.h"
#include "testutil.h"

// Each data row starts its own loopback server that answers only the options path, then clears the
// kept restore option, so a value kept by an earlier row cannot answer this one without a request.
class TestRestoreOption : public QObject {
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
    void serverDown();
};

void TestRestoreOption::answers_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // Only the "never answers" row sets silent, and it pairs silent with an empty body.
    QTest::addColumn<bool>("silent");
    QTest::addColumn<bool>("systemMode");
    QTest::addColumn<bool>("kept");  // the next call asks nothing
    QTest::newRow("system mode") << 200 << QByteArray(R"({"system_mode":1})") << false << true << true;
    QTest::newRow("normal mode") << 200 << QByteArray(R"({"system_mode":0})") << false << false << true;
    QTest::newRow("no key") << 200 << QByteArray(R"({"other":5})") << false << false << true;
    // A negative value reads as normal mode but is not kept, so the second call in answers() makes
    // a second request.
    QTest::newRow("negative: ask again")
        << 200 << QByteArray(R"({"system_mode":-1})") << false << false << false;
    // A quoted "1" is not taken as a number: it gives normal mode and is not kept, as a whole
    // answer that is an array is not.
    QTest::newRow("number as text") << 200 << QByteArray(R"({"system_mode":"1"})") << false << false << false;
    QTest::newRow("array") << 200 << QByteArray("[1]") << false << false << false;
    QTest::newRow("html error page") << 404 << QByteArray("<html><body>Not found</body></html>") << false
                                     << false << false;
    // The result comes from the body alone: a 500 with a body of 2 still gives system mode, so 2
    // counts like 1.
    QTest::newRow("status not looked at")
        << 500 << QByteArray(R"({"system_mode":2})") << false << true << true;
    // The explicit length 25 keeps the 17 bytes of the object, the zero byte and the 7 bytes of
    // "garbage"; reading stops at the zero byte, so the object alone is parsed.
    QTest::newRow("up to the first zero byte") << 200
                                               << QByteArray(R"({"system_mode":1})"
                                                             "\0garbage",
                                                             25)
                                               << false << true << true;
    // With no answer at all, the call gives normal mode and keeps nothing, so the server is asked
    // again.
    QTest::newRow("never answers") << 200 << QByteArray() << true << false << false;
    // Read as jsoncpp reads it: comments, text after the object and leading zeros pass;
    // a byte-order mark does not; a value asInt cannot take gives nothing.
    QTest::newRow("fraction cut") << 200 << QByteArray(R"({"system_mode":1.5})") << false << true << true;
    // true reads as 1 through asInt.
    QTest::newRow("truth value") << 200 << QByteArray(R"({"system_mode":true})") << false << true << true;
    // null reads as 0: normal mode, and this answer is kept.
    QTest::newRow("null") << 200 << QByteArray(R"({"system_mode":null})") << false << false << true;
    QTest::newRow("array value") << 200 << QByteArray(R"({"system_mode":[1]})") << false << false << false;
    // 3000000000 is above the largest int, so asInt cannot take it and nothing is kept.
    QTest::newRow("out of range") << 200 << QByteArray(R"({"system_mode":3000000000})") << false << false
                                  << false;
    QTest::newRow("not an object") << 200 << QByteArray("1") << false << false << false;
    QTest::newRow("comments") << 200
                              << QByteArray("/* options */\n{\"system_mode\":1} // until further notice")
                              << false << true << true;
    QTest::newRow("trailing text") << 200 << QByteArray("{\"system_mode\":1}\n<!-- served by node 7 -->")
                                   << false << true << true;
    QTest::newRow("leading zero") << 200 << QByteArray(R"({"system_mode":01})") << false << true << true;
    // The three bytes before the brace make the whole answer unreadable.
    QTest::newRow("byte-order mark") << 200 << QByteArray("\xEF\xBB\xBF{\"system_mode\":1}") << false << false
                                     << false;
    // Here the length 18 puts the zero byte before the closing brace, so the object is cut short
    // and unreadable, unlike the row where the zero byte comes after it.
    QTest::newRow("zero byte inside the object")
        << 200 << QByteArray("{\"system_mode\":1\0}", 18) << false << false << false;
    // 5000 opening brackets and nothing else: the parse fails and nothing is kept.
    QTest::newRow("nested past the reader's limit")
        << 200 << QByteArray(5000, '[') << false << false << false;
}

void TestRestoreOption::answers() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, silent);
    QFETCH(bool, systemMode);
    QFETCH(bool, kept);
    guitest::LoopbackHttp server;
    QVERIFY(server.listen());
    guitest::HttpAnswer answer;
    answer.status = status;
    answer.body = body;
    answer.silent = silent;
    server.answers.append({QByteArray("/itunes_bk_options.php"), answer});
    // Pointing at the new server and then resetting is needed in this order: without the reset, a
    // value kept by an earlier row answers, no request is made, and the count of 1 fails.
    g_setServerBaseForTesting(server.baseUrl());
    resetRestoreOptionForTesting();

    QCOMPARE(isItunesRestoreUsingSystemMode(), systemMode);
    // Exactly one plain GET for the options path reaches the server on the first call.
    QCOMPARE(server.requests.size(), 1);
    QCOMPARE(server.requests[0].requestLine, QByteArray("GET /itunes_bk_options.php HTTP/1.1"));
    // A kept value answers again without a request; otherwise the server is asked again.
    QCOMPARE(isItunesRestoreUsingSystemMode(), systemMode);
    QCOMPARE(server.requests.size(), kept ? 1 : 2);
    testutil::isolateNetwork();
}

// A failed lookup must give normal mode and must keep nothing, which the second half proves by
// getting a request through.
void TestRestoreOption::serverDown() {
    testutil::isolateNetwork();
    resetRestoreOptionForTesting();
    QVERIFY(!isItunesRestoreUsingSystemMode());
    // Then a server that answers: it is asked, nothing was kept.
    guitest::LoopbackHttp server;
    QVERIFY(server.listen());
    guitest::HttpAnswer answer;
    answer.body = R"({"system_mode":1})";
    server.answers.append({QByteArray("/itunes_bk_options.php"), answer});
    // No reset here: the server is still asked only because the failed lookup left nothing kept.
    g_setServerBaseForTesting(server.baseUrl());
    QVERIFY(isItunesRestoreUsingSystemMode());
    QCOMPARE(server.requests.size(), 1);
    testutil::isolateNetwork();
}

TLX_TEST_MAIN(TestRestoreOption)
#include "tst_restoreoption.moc"
