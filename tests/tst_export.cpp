// Export to files: CSV field quoting, the text and CSV files of a fixed set of messages
// (golden files written out below), the HTML pages with their "files" folder, and what a
// cancel or an error leaves behind.
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTranslator>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>
#include <QtTest>

#include <atomic>
#include <stdexcept>

#include "common/FileUtils.h"
#include "db/IOSWhatsAppDb.h"
#include "exportfixture.h"
#include "generatedstore.h"
#include "rawsql.h"
#include "testutil.h"
#include "view/BubbleMarkup.h"
#include "view/ExportMessagesThread.h"
#include "view/ExportMessagesTxt.h"
#include "whatsapp/WhatsAppData.h"

using namespace exporttest;

namespace {

// Every file below root, as paths relative to it, sorted.
QStringList filesBelow(const QString& root) {
    QStringList out;
    // QDir::Files lists files only, so a folder left empty does not show up; tests that need a
    // folder gone check it with QFileInfo::exists. Hidden adds dot files, and Subdirectories walks
    // every level.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(root).relativeFilePath(it.next());
    // Sorted so two listings compare equal whatever order the file system returns.
    out.sort();
    return out;
}

// A browser page that records the alerts its scripts raise.
class AlertPage : public QWebPage {
public:
    // Filled while a page loads; empty afterwards means no script on the page called alert.
    QStringList alerts;

protected:
    // The base implementation is not called, so the alert text is only recorded.
    void javaScriptAlert(QWebFrame*, const QString& text) override { alerts << text; }
};

// An SQL string literal of text.
QString sqlText(const QString& text) {
    // Each single quote is doubled inside the quotes: it's becomes 'it''s'.
    return "'" + QString(text).replace("'", "''") + "'";
}

QStringList lines(const QByteArray& data) {
    // Splits on line feed only: a carriage return stays inside its line, and text ending in a line
    // feed gives an empty last entry.
    return QString::fromUtf8(data).split('\n');
}

// The chats and messages of the golden files.
struct Fixture {
    Chat alice{"Alice", "491511234567@s.whatsapp.net", false, 1};
    Chat family{"Family", "4930123-1600000000@g.us", true, 2};
    Chat club{"123 Club", "4930999-1600000001@g.us", true, 3};
    // The HTML test expects Bob's handle colour to be genColor(7), the 7 given here.
    Member bob{"Bob", "491700000001@s.whatsapp.net", 7};

    QList<_Message> messages() {
        // Bob must be a member of Family before the messages are built so message 3 and the group
        // event name him; message 5 has no member and shows the group alone.
        family.chat.members.insert(bob.m.ZMEMBERJID, &bob.m);
        QList<_Message> out;
        out << message(1, &alice.chat, "2020-01-02 03:04:05", WAMsgText, false, "hello");
        out << message(2, &alice.chat, "2020-01-02 03:05:00", WAMsgText, true, "say \"hi\", ok\nbye");
        out << message(3, &family.chat, "2020-01-02 10:00:00", WAMsgText, false, "a\tb\rc", &bob.m);
        out << message(4, &family.chat, "2020-01-03 11:00:00", WAMsgText, true, "x");
        out << message(5, &family.chat, "2020-01-03 12:00:00", WAMsgText, false, "no member");
        _Message joined = message(6, &family.chat, "2020-01-03 12:30:00", WAMsgGroupEvent, false, "", &bob.m);
        // The group event carries no text; both text and CSV expect it written as "Bob joined".
        joined.ZGROUPEVENTTYPE = GroupEventJoined;
        out << joined;
        // A message with no chat: counted in the source's size but absent from every output, which
        // gives the 7/8 progress and the 7 in the success box.
        out << message(7, nullptr, "2020-01-03 13:00:00", WAMsgText, false, "lost");
        // Emoji are written as they are (UTF-8).
        out << message(8, &club.chat, "2020-01-04 09:00:00", WAMsgText, true, u8"message \u00E9\U0001F600");
        return out;
    }
};

// Fields are quoted only when they hold a comma, quote or line break: row 2 for its comma, quotes
// and line feed, row 3 for its carriage return. Message 5 has no member, so its number is the
// group address's digits up to the '-', "+4930123". For the sent group messages the number column
// holds "Family" and "+123", the results the leading-digit rule gives for these chat names.
const char* const kGoldenCsv =
    "date,send,person,number,content\n"
    "2020-01-02 03:04:05,0,Alice,+491511234567,hello\n"
    "2020-01-02 03:05:00,1,Alice,+491511234567,\"say \"\"hi\"\", ok\nbye\"\n"
    "2020-01-02 10:00:00,0,Family - Bob,+491700000001,\"a\tb\rc\"\n"
    "2020-01-03 11:00:00,1,Family,Family,x\n"
    "2020-01-03 12:00:00,0,Family,+4930123,no member\n"
    "2020-01-03 12:30:00,0,Family - Bob,+491700000001,Bob joined\n"
    "2020-01-04 09:00:00,1,123 Club,+123,message \xC3\xA9\xF0\x9F\x98\x80\n";

}  // namespace

class TestExport : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void csvFormat_data();
    void csvFormat();
    void csvNumberColumn_data();
    void csvNumberColumn();
    void goldenTextAndCsv();
    void sourceWithoutChatsWritesNoFile();
    void htmlPages();
    void htmlEscapesWhatTheStoreHolds();
    void htmlCardsLocationsAndMissingMedia();
    void htmlOfAHostileStoreRunsNoScript();
    void cancelRemovesOnlyThisRunsOutput_data();
    void cancelRemovesOnlyThisRunsOutput();
    void errorsReportAndLeaveNothing_data();
    void errorsReportAndLeaveNothing();
    void sourceErrorReportsAndLeavesNothing_data();
    void sourceErrorReportsAndLeavesNothing();
    void spansWriteWhatOneReaderWrites_data();
    void spansWriteWhatOneReaderWrites();
    void htmlSkipsAttachmentsThatCannotBeCopied();
    void htmlCardThatCannotBeWrittenLeavesNothing();
    void htmlEmojiFolderBesideAttachments_data();
    void htmlEmojiFolderBesideAttachments();
    void htmlNamesCopiesAsTheFreeNameRule_data();
    void htmlNamesCopiesAsTheFreeNameRule();
    void htmlCopiesEachAttachmentOnce();
    void textAndCsvLookUpNoFile();

private:
    QTemporaryDir m_tmp;
};

void TestExport::initTestCase() {
    // Loaded so boxes and labels come out in the English wording the tests compare against;
    // parented to qApp, the translator lives for the whole run.
    auto* translator = new QTranslator(qApp);
    QVERIFY(translator->load(":/en.qm"));
    QCoreApplication::installTranslator(translator);
    QVERIFY(m_tmp.isValid());
    // The golden dates are UTC store times compared with local output; if the epoch's hour is not
    // 00 the local zone is not UTC and every date comparison would shift.
    QCOMPARE(QDateTime::fromSecsSinceEpoch(0).toString("hh"), QString("00"));  // TZ=UTC holds
}

void TestExport::csvFormat_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("field");
    QTest::newRow("plain") << "hello world"
                           << "hello world";
    // Empty text stays empty, with no pair of quotes.
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("comma") << "a,b"
                           << "\"a,b\"";
    QTest::newRow("line feed") << "a\nb"
                               << "\"a\nb\"";
    QTest::newRow("quote doubled") << "say \"hi\""
                                   << "\"say \"\"hi\"\"\"";
    // A lone quote is doubled and then wrapped: four quote characters in all.
    QTest::newRow("only quote") << "\""
                                << "\"\"\"\"";
    // A bare carriage return ends a row for spreadsheet and Python readers.
    QTest::newRow("carriage return") << "a\rb"
                                     << "\"a\rb\"";
    QTest::newRow("carriage return and line feed") << "a\r\nb"
                                                   << "\"a\r\nb\"";
    // Tab and semicolon never force quoting; in these rows only comma, quote, carriage return and
    // line feed do.
    QTest::newRow("tab stays bare") << "a\tb"
                                    << "a\tb";
    QTest::newRow("semicolon stays bare") << "a;b"
                                          << "a;b";
}

void TestExport::csvFormat() {
    QFETCH(QString, text);
    QFETCH(QString, field);
    QCOMPARE(g_csvFormat(text), field);
}

void TestExport::csvNumberColumn_data() {
    QTest::addColumn<QString>("jid");
    QTest::addColumn<QString>("number");
    QTest::newRow("personal chat") << "4915112345678@s.whatsapp.net"
                                   << "+4915112345678";
    QTest::newRow("group address") << "4915112345678-1500000000@g.us"
                                   << "+4915112345678";
    // Digits outside ASCII do not count, so no plus sign is added and the address stays whole.
    QTest::newRow("other digits stay") << QString::fromUtf8("\u0663\u0664@s.whatsapp.net")
                                       << QString::fromUtf8("\u0663\u0664@s.whatsapp.net");
    QTest::newRow("no leading digit") << "x49@s.whatsapp.net"
                                      << "x49@s.whatsapp.net";
    // A value of digits only still gets its plus; leading zeros are kept.
    QTest::newRow("digits only") << "0049"
                                 << "+0049";
    // Empty input yields empty output, not a lone plus.
    QTest::newRow("empty") << ""
                           << "";
}

// The number column: the sender's leading ASCII digits after a plus sign, else the address.
void TestExport::csvNumberColumn() {
    QFETCH(QString, jid);
    QFETCH(QString, number);
    // Chat contact and sender address hold the same value, so the check does not depend on which
    // of the two numberOf reads.
    _ChatSession chat;
    chat.ZCONTACTJID = jid;
    _Message msg;
    msg.chat = &chat;
    msg.ZFROMJID = jid;
    QCOMPARE(ExportMessagesCsv::numberOf(msg), number);
}

void TestExport::goldenTextAndCsv() {
    Fixture f;
    // One list source over the fixture's eight messages serves the CSV run and both text runs
    // below.
    const PAbsWAMsgsSource source = listOf(f.messages());
    const QString dir = m_tmp.filePath("golden");
    QVERIFY(QDir().mkpath(dir));

    RunResult csv = runWorker<ExportMessagesThread>(source, dir + "/out.csv", ExportMessagesThread::Csv);
    QCOMPARE(csv.result, 1);
    QCOMPARE(csv.boxes, QStringList{"Successfully exported 7 Messages."});
    // The total is the source's size, the count only messages with a chat.
    QCOMPARE(csv.progress, QString("Messages: 7/8"));
    QCOMPARE(testutil::readFile(dir + "/out.csv"), QByteArray(kGoldenCsv));
    // A common reader sees every row whole: the carriage return stays inside its field.
    QProcess python;
    // Python's csv module, opened with newline='' so it handles line breaks inside quoted fields
    // itself, prints the fifth column of every row as JSON.
    python.start("python3", {"-c",
                             "import csv, json, sys\n"
                             "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                             "    print(json.dumps([r[4] for r in csv.reader(f)]))\n",
                             dir + "/out.csv"});
    // Up to 300000 ms, five minutes, for the interpreter to start and finish.
    QVERIFY(python.waitForFinished(300000));
    QCOMPARE(python.exitCode(), 0);
    const QJsonArray contents = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
    // Eight rows: the header and seven messages. Row 3 is message 3, whose tab and carriage return
    // must come back unchanged.
    QCOMPARE(contents.size(), 8);
    QCOMPARE(contents.at(3).toString(), QString("a\tb\rc"));

    // The short date and time of the C locale, as QLocale writes it.
    const QString d1 =
        QLocale::system().toString(QDateTime::fromSecsSinceEpoch(1577934245), QLocale::ShortFormat);
    // 1577934245 is 2020-01-02 03:04:05 UTC, the first message's time; this guards the assumption
    // that the short format shows that hour as 3:04 or 03:04.
    QVERIFY2(d1.contains("3:04") || d1.contains("03:04"), qPrintable(d1));
    // Turns a store time string into the short date the text export writes, through the same
    // conversion helpers, so the golden text follows the locale.
    const auto date = [](const char* utc) {
        return QLocale::system().toString(dtFromTimestamp(storeTime(utc)), QLocale::ShortFormat);
    };
    // Received messages read From, sent ones To; a group member appears as "Family - Bob", a
    // member-less message as the group alone, the group event as <System>; message 7 has no chat
    // and no entry. Each record ends with an empty line.
    const QString golden =
        QString("Date: %1\nFrom: Alice\nhello\n\n").arg(date("2020-01-02 03:04:05")) +
        QString("Date: %1\nTo: Alice\nsay \"hi\", ok\nbye\n\n").arg(date("2020-01-02 03:05:00")) +
        QString("Date: %1\nFrom: Family - Bob\na\tb\rc\n\n").arg(date("2020-01-02 10:00:00")) +
        QString("Date: %1\nTo: Family\nx\n\n").arg(date("2020-01-03 11:00:00")) +
        QString("Date: %1\nFrom: Family\nno member\n\n").arg(date("2020-01-03 12:00:00")) +
        QString("Date: %1\nFrom: <System>\nBob joined\n\n").arg(date("2020-01-03 12:30:00")) +
        QString("Date: %1\nTo: 123 Club\nmessage \u00E9\U0001F600\n\n").arg(date("2020-01-04 09:00:00"));
    RunResult txt = runWorker<ExportMessagesThread>(source, dir + "/out.txt", ExportMessagesThread::Text);
    QCOMPARE(txt.result, 1);
    QCOMPARE(testutil::readFile(dir + "/out.txt"), golden.toUtf8());

    // The ".doc" file is the same text; an existing file is replaced.
    QVERIFY(testutil::writeFile(dir + "/out.doc", QByteArray(100000, 'z')));
    // The ".doc" name with the Text format writes plain text, byte for byte the ".txt" file.
    QCOMPARE(runWorker<ExportMessagesThread>(source, dir + "/out.doc", ExportMessagesThread::Text).result, 1);
    QCOMPARE(testutil::readFile(dir + "/out.doc"), testutil::readFile(dir + "/out.txt"));
    QVERIFY(!testutil::readFile(dir + "/out.txt").startsWith("\xEF\xBB\xBF"));
}

void TestExport::sourceWithoutChatsWritesNoFile() {
    Fixture f;
    const QString dir = m_tmp.filePath("empty");
    QVERIFY(QDir().mkpath(dir));
    const PAbsWAMsgsSource chatless =
        listOf({message(1, nullptr, "2020-01-01 00:00:00", WAMsgText, false, "x")});
    // The only message has no chat, so nothing is counted; the run still succeeds, reports 0 and
    // creates no CSV file.
    RunResult csv = runWorker<ExportMessagesThread>(chatless, dir + "/none.csv", ExportMessagesThread::Csv);
    QCOMPARE(csv.result, 1);
    QCOMPARE(csv.boxes, QStringList{"Successfully exported 0 Messages."});
    QVERIFY(!QFileInfo::exists(dir + "/none.csv"));

    // HTML still makes its folder with the style sheet and pictures.
    RunResult html =
        runWorker<ExportMessagesThread>(listOf({}), dir + "/none-html", ExportMessagesThread::Html);
    QCOMPARE(html.boxes, QStringList{"Successfully exported 0 Messages."});
    QVERIFY(QFileInfo(dir + "/none-html/files/style.css").isFile());
    QVERIFY(QFileInfo(dir + "/none-html/files/bb1_01.png").isFile());
    // The emoji folder is only made when a page needs a picture; with no messages there is none.
    QVERIFY(!QFileInfo::exists(dir + "/none-html/files/emoji"));
}

void TestExport::htmlPages() {
    Fixture f;
    const QString media = m_tmp.filePath("media-html");
    // Two different files of one name in two folders make the copy names collide.
    QVERIFY(testutil::writeFile(media + "/a/x.jpg", "first x"));
    QVERIFY(testutil::writeFile(media + "/b/x.jpg", "second x"));
    QVERIFY(testutil::writeFile(media + "/voice.opus", "audio"));
    QVERIFY(testutil::writeFile(media + "/thumb.jpg", "thumb"));

    QList<_Message> msgs;
    msgs << message(1, &f.alice.chat, "2020-01-02 03:04:05", WAMsgText, false, "hello");
    // D83D DE00 is the emoji whose picture 1F600.png the page should use.
    msgs << message(2, &f.alice.chat, "2020-01-02 03:05:00", WAMsgText, true,
                    QString("smile ") + QChar(0xD83D) + QChar(0xDE00));
    _Message img1 = message(3, &f.alice.chat, "2020-01-03 08:00:00", WAMsgImage, false, "");
    // img1 has a thumbnail of its own; img2 has none.
    img1.media = exporttest::media(30, media + "/a/x.jpg", media + "/thumb.jpg");
    _Message img2 = message(4, &f.alice.chat, "2020-01-03 08:01:00", WAMsgImage, true, "");
    img2.media = exporttest::media(31, media + "/b/x.jpg");
    _Message audio = message(5, &f.alice.chat, "2020-01-03 08:02:00", WAMsgAudio, false, "");
    audio.media = exporttest::media(32, media + "/voice.opus");
    // 65 seconds, written on the page as 1' 5''.
    audio.media->ZMOVIEDURATION = 65;
    msgs << img1 << img2 << audio;
    msgs << message(6, &f.family.chat, "2020-01-03 09:00:00", WAMsgText, false, "from bob", &f.bob.m);
    msgs << message(7, &f.family.chat, "2020-01-03 09:01:00", WAMsgText, true, "from me");
    // A second group of the same name gets its own page.
    Chat twin{"Family", "4930555-1600000002@g.us", true, 9};
    msgs << message(8, &twin.chat, "2020-01-03 09:02:00", WAMsgText, false, "twin");

    const QString out = m_tmp.filePath("html/chats(20200101-000000)-html");
    RunResult run = runWorker<ExportMessagesThread>(listOf(msgs), out, ExportMessagesThread::Html);
    // All eight messages have a chat, so all are counted.
    QCOMPARE(run.boxes, QStringList{"Successfully exported 8 Messages."});

    const QStringList files = filesBelow(out);
    // A personal chat's page is the name followed by the number in brackets; the groups use the
    // name alone.
    QVERIFY2(files.contains("Alice(491511234567).html"), qPrintable(files.join(' ')));
    QVERIFY(files.contains("Family.html"));
    // The twin group gets "(1)" appended, and each page holds only its own chat's messages.
    QVERIFY(files.contains("Family(1).html"));
    QVERIFY(testutil::readFile(out + "/Family(1).html").contains("twin"));
    QVERIFY(!testutil::readFile(out + "/Family.html").contains("twin"));

    const QByteArray alicePage = testutil::readFile(out + "/Alice(491511234567).html");
    const QStringList page = lines(alicePage);
    // The page head is checked line by line; the second line is not compared.
    QVERIFY(page.at(0).startsWith("<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\""));
    QCOMPARE(page.at(2),
             QString("<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />"));
    QCOMPARE(page.at(3), QString("<title>Tamberlinox</title>"));
    QCOMPARE(page.at(4),
             QString("<link href=\"files/style.css\" type=\"text/css\" rel=\"stylesheet\"/></head><body>"));
    // No trailing newline after the closing tags.
    QVERIFY(alicePage.endsWith("</body></html>"));

    // Handles: the chat's name with number, green on sent and yellow on received bubbles.
    QVERIFY(
        page.contains("<div class=\"handle\" style=\"color:#FFD22D\">Alice(491511234567)</div><div "
                      "class=\"clear\"></div>"));
    QVERIFY(
        page.contains("<div class=\"handle\" style=\"color:#50AA62\">Alice(491511234567)</div><div "
                      "class=\"clear\"></div>"));
    const QString familyPage = QString::fromUtf8(testutil::readFile(out + "/Family.html"));
    // A member's handle takes the colour genColor gives for the member's number, Bob's 7.
    QVERIFY(familyPage.contains(
        QString("<div class=\"handle\" style=\"color:%1\">Bob(491700000001)</div>").arg(genColor(7).name())));
    // A sent group message names the group in the sent colour.
    QVERIFY(familyPage.contains("<div class=\"handle\" style=\"color:#50AA62\">Family</div>"));

    // One date line per day, before the first message of that day.
    QCOMPARE(QString::fromUtf8(alicePage).count("02 Jan 2020"), 1);
    QCOMPARE(QString::fromUtf8(alicePage).count("03 Jan 2020"), 1);

    // Two media files of one name; the thumbnail is copied as well.
    QCOMPARE(testutil::readFile(out + "/files/x.jpg"), QByteArray("first x"));
    QCOMPARE(testutil::readFile(out + "/files/x(1).jpg"), QByteArray("second x"));
    // The picture links the full file and shows the thumbnail copy; img2, without a thumbnail, is
    // linked as x(1).jpg.
    QVERIFY(page.contains(
        "<div><a href=\"files/x.jpg\" target=\"_blank\"><img style=\"max-width:200px;max-height:200px;\" "
        "src=\"files/thumb.jpg\" /></a></div>"));
    QVERIFY(alicePage.contains("href=\"files/x(1).jpg\""));
    QVERIFY(page.contains("<a href=\"files/voice.opus\">1' 5''</a>"));

    // The emoji picture comes from "files/emoji", copied there once.
    QVERIFY(QFileInfo(emojiPictureFile("1F600")).isFile());
    QVERIFY(alicePage.contains("<img src=\"files/emoji/1F600.png\" />"));
    QCOMPARE(testutil::readFile(out + "/files/emoji/1F600.png"),
             testutil::readFile(emojiPictureFile("1F600")));
    // Only the pictures the pages use are copied, here just the one.
    QCOMPARE(QDir(out + "/files/emoji").entryList(QDir::Files), QStringList{"1F600.png"});

    // Every plain file of wabb is there, and nothing refers outside the folder.
    for (const QString& name : QDir(wabbDirPath()).entryList(QDir::Files))
        QVERIFY2(files.contains("files/" + name), qPrintable(name));
    // Every src or href in every page: none may be an http or https address, and each non-empty
    // one, percent-decoded, must name a file inside the export folder; this also covers the
    // program files such as style.css checked just above.
    for (const QString& name : files) {
        if (!name.endsWith(".html")) continue;
        const QString html = QString::fromUtf8(testutil::readFile(out + "/" + name));
        const QRegularExpression ref("(?:src|href)=\"([^\"]*)\"");
        for (auto it = ref.globalMatch(html); it.hasNext();) {
            const QString target = it.next().captured(1);
            QVERIFY2(!target.startsWith("http:") && !target.startsWith("https:"), qPrintable(target));
            // Empty targets are bubbles with nothing to link to, such as a sticker without media.
            if (target.isEmpty()) continue;
            QVERIFY2(QFileInfo(out + "/" + QUrl::fromPercentEncoding(target.toUtf8())).isFile(),
                     qPrintable(target));
        }
    }
}

void TestExport::htmlEscapesWhatTheStoreHolds() {
    // A chat name with markup and an ampersand; the page must show it as text.
    Chat crafted{"<script>alert(1)</script> & co", "491520000000@s.whatsapp.net", false, 20};
    const QString media = m_tmp.filePath("media-escape");
    // The name holds '#', '?', a percent escape, double and single quotes and spaces, each of
    // which breaks an unencoded link or attribute.
    const QString oddName = "we#ird %41?\"q\" 'n'.pdf";
    QVERIFY(testutil::writeFile(media + "/" + oddName, "doc"));

    _Message doc = message(1, &crafted.chat, "2021-05-06 07:08:09", WAMsgDocument, false, "");
    doc.media = exporttest::media(40, media + "/" + oddName);
    // A title that would run script if written raw.
    doc.media->ZTITLE = "<img src=x onerror=alert(2)>.pdf";
    _Message text = message(2, &crafted.chat, "2021-05-06 07:09:00", WAMsgText, true, "a < b && c > d");
    const QString out = m_tmp.filePath("escape-html");
    RunResult run = runWorker<ExportMessagesThread>(listOf({doc, text}), out, ExportMessagesThread::Html);
    QCOMPARE(run.result, 1);

    // Both messages share the one chat, so there is one page.
    const QStringList pages = QDir(out).entryList({"*.html"});
    QCOMPARE(pages.size(), 1);
    const QString html = QString::fromUtf8(testutil::readFile(out + "/" + pages.first()));
    QVERIFY(!html.contains("<script>"));
    QVERIFY(!html.contains("<img src=x"));
    QVERIFY(html.contains("&lt;script&gt;alert(1)&lt;/script&gt; &amp; co"));
    QVERIFY(html.contains("a &lt; b &amp;&amp; c &gt; d"));
    // The copied file keeps its name; the link names it percent-encoded and attribute-safe.
    QCOMPARE(testutil::readFile(out + "/files/" + oddName), QByteArray("doc"));
    const QRegularExpressionMatch link = QRegularExpression("<a href=\"([^\"]*)\">Document: ").match(html);
    QVERIFY(link.hasMatch());
    const QString href = link.captured(1);
    QVERIFY2(!href.contains('#') && !href.contains('?') && !href.contains('\'') && !href.contains(' '),
             qPrintable(href));
    // Decoding the link gives back exactly files/ and the original name, so it still points at the
    // copy.
    QCOMPARE(QUrl::fromPercentEncoding(href.toUtf8()), "files/" + oddName);
}

void TestExport::htmlCardsLocationsAndMissingMedia() {
    Fixture f;
    const QString media = m_tmp.filePath("media-kinds");
    QVERIFY(testutil::writeFile(media + "/map.png", "map picture"));
    const QByteArray photo("\xff\xd8\xff\xe0 jpeg", 9);
    // A version 2.1 card whose base64 photo line is followed by an empty line before END.
    const QString withPhoto = "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Carol\r\nPHOTO;ENCODING=BASE64;TYPE=JPEG:" +
                              QString::fromLatin1(photo.toBase64()) + "\r\n\r\nEND:VCARD\r\n";
    // A 3.0 card with line feeds only and no photo.
    const QString plain = "BEGIN:VCARD\nVERSION:3.0\nFN:Dave\nTEL:+1 555\nEND:VCARD\n";

    _Message card = message(1, &f.alice.chat, "2020-05-05 10:00:00", WAMsgContact, false, "");
    // Cards have no file of their own: the media path is empty.
    card.media = exporttest::media(70, QString());
    card.media->ZVCARDNAME = "Carol";
    card.media->vCards = QStringList{withPhoto};
    _Message bare = message(2, &f.alice.chat, "2020-05-05 10:01:00", WAMsgContact, false, "");
    bare.media = exporttest::media(71, QString());
    bare.media->ZVCARDNAME = "Dave";
    bare.media->vCards = QStringList{plain};
    _Message location = message(3, &f.alice.chat, "2020-05-05 10:02:00", WAMsgLocation, false, "");
    location.media = exporttest::media(72, QString(), media + "/map.png");
    // A location name with angle brackets, expected escaped on the page.
    location.media->ZVCARDNAME = "Harbour <north>";
    // Neither the sticker nor the following image message gets a media item.
    _Message sticker = message(4, &f.alice.chat, "2020-05-05 10:03:00", WAMsgSticker, false, "");
    _Message imageWithout = message(5, &f.alice.chat, "2020-05-05 10:04:00", WAMsgImage, true, "");
    _Message missingFile = message(6, &f.alice.chat, "2020-05-05 10:05:00", WAMsgImage, false, "");
    // This image's media item names a file that does not exist.
    missingFile.media = exporttest::media(73, media + "/gone.jpg");
    // A URL message with text; the page shows no bubble for it.
    _Message url = message(7, &f.alice.chat, "2020-05-06 10:06:00", WAMsgUrl, false, "https://example.org");

    const QString out = m_tmp.filePath("kinds-html");
    RunResult run = runWorker<ExportMessagesThread>(
        listOf({card, bare, location, sticker, imageWithout, missingFile, url}), out,
        ExportMessagesThread::Html);
    QCOMPARE(run.result, 1);
    const QString html = QString::fromUtf8(testutil::readFile(out + "/Alice(491511234567).html"));
    const QStringList page = html.split('\n');

    // A card with a photo: the photo and the card file beside the page, linked.
    const QString carol = "tamberlinox-wavcard-1-70-Carol";
    // The photo's decoded bytes are written as the .jpg unchanged.
    QCOMPARE(testutil::readFile(out + "/files/" + carol + ".jpg"), photo);
    QVERIFY(testutil::readFile(out + "/files/" + carol + ".vcf").contains("FN:Carol"));
    QVERIFY(page.contains("<img width=\"64\" src=\"files/" + carol +
                          ".jpg\" style=\"display:block; float:left;margin:5px;\"/>"));
    QVERIFY(page.contains("<div><a href=\"files/" + carol + ".vcf\">Carol</a></div>"));
    // Without a photo: the program's contact picture.
    QVERIFY(!QFileInfo::exists(out + "/files/tamberlinox-wavcard-2-71-Dave.jpg"));
    QVERIFY(page.contains(
        "<img width=\"64\" src=\"files/contact.png\" style=\"display:block; float:left;margin:5px;\"/>"));
    QVERIFY(page.contains("<div><a href=\"files/tamberlinox-wavcard-2-71-Dave.vcf\">Dave</a></div>"));
    // A location: a copy of its map picture and its escaped name.
    const QRegularExpressionMatch map =
        QRegularExpression("<img width=\"64\" src=\"files/(map[^\"]*)\" style=").match(html);
    // The map copy's name is read from the page, as it is not fixed here; its bytes must be those
    // of map.png.
    QVERIFY(map.hasMatch());
    QCOMPARE(testutil::readFile(out + "/files/" + map.captured(1)), QByteArray("map picture"));
    QVERIFY(page.contains("<div>Harbour &lt;north&gt;</div>"));
    // A sticker without a media item links nowhere; an image without one shows no picture.
    QVERIFY(html.contains("<a href=\"\">[STICKER]</a>"));
    QCOMPARE(html.count("<img style="), 1);  // only the image whose file is missing shows a picture...
    QVERIFY(html.contains(
        "<div><img style=\"max-width:200px;max-height:200px;\" src=\"files/empty_photo.jpg\" /></div>"));
    // ...and a URL message gets its date line but no bubble.
    QVERIFY(html.contains("06 May 2020"));
    QVERIFY(!html.contains("example.org"));
}

void TestExport::htmlOfAHostileStoreRunsNoScript() {
    // A generated store whose names, captions, card names, texts and file names hold markup.
    GeneratedStore store;
    QString err;
    // Two chats, forty messages, with media files on disk.
    QVERIFY2(store.generate(m_tmp.filePath("hostile-store"),
                            {"--chats", "2", "--messages", "40", "--media-files", "yes"}, &err),
             qPrintable(err));
    const QString db = store.path("db");
    // %1 is filled with the column name, so an alert text would tell which value got through; the
    // quotes and & test attribute escaping.
    const QString markup = "<img src=x onerror=alert('%1')>\"'&";
    // Every chat name, member name and title is overwritten, and so are the card names of items
    // without a file and the texts of the rows with that message type.
    QStringList sql{"update ZWACHATSESSION set ZPARTNERNAME=" + sqlText(markup.arg("chat")),
                    "update ZWAGROUPMEMBER set ZCONTACTNAME=" + sqlText(markup.arg("member")),
                    "update ZWAMEDIAITEM set ZTITLE=" + sqlText(markup.arg("title")),
                    "update ZWAMEDIAITEM set ZVCARDNAME=" + sqlText(markup.arg("card")) +
                        " where ZMEDIALOCALPATH is null",
                    "update ZWAMESSAGE set ZTEXT=" + sqlText(markup.arg("text") + " \xf0\x9f\x98\x80") +
                        " where ZMESSAGETYPE=0"};
    // Media files renamed to names that are markup themselves.
    const QString mediaRoot = store.path("media_root");
    // The query result is parsed as rows split on ';' and columns on '|'.
    const QStringList rows =
        rawsql::query(db,
                      "select Z_PK, ZMEDIALOCALPATH from ZWAMEDIAITEM where ZMEDIALOCALPATH like 'Media/%'")
            .split(';', Qt::SkipEmptyParts);
    int renamed = 0;
    for (const QString& row : rows) {
        // Key and relative path; section from field 1 onwards keeps a path holding '|' whole.
        const QString pk = row.section('|', 0, 0), rel = row.section('|', 1);
        const QFileInfo file(QDir(mediaRoot).filePath(rel));
        // Items whose file is not on disk are skipped.
        if (!file.isFile()) continue;
        // Keeps the suffix but adds a quote, '>', an img tag, '#', '?', a percent escape and an
        // apostrophe; the key keeps each name unique in its folder.
        const QString name =
            QString("\"><img src=x onerror=alert(%1)> #%1 ?a=%25'.%2").arg(pk, file.suffix());
        // The file is renamed on disk and its stored path updated in the same batch, so store and
        // disk agree.
        QVERIFY(QFile::rename(file.filePath(), file.dir().filePath(name)));
        sql << "update ZWAMEDIAITEM set ZMEDIALOCALPATH=" + sqlText(QFileInfo(rel).path() + "/" + name) +
                   " where Z_PK=" + pk;
        ++renamed;
    }
    // More than three renamed files, so the link count check below has something to exceed.
    QVERIFY(renamed > 3);
    QVERIFY(rawsql::exec(db, sql.join(";\n")));

    QSharedPointer<AbsWhatsAppDb> wa(
        new IOSWhatsAppDb(db, QString(), QDir(mediaRoot), QDir(store.path("profile_dir")), false));
    WhatsAppData data(wa, 5000);
    wa->loadDataThrow(data);
    const QString out = m_tmp.filePath("hostile-html");
    RunResult run = runWorker<ExportMessagesThread>(
        PAbsWAMsgsSource(new WAMsgsDataSource(data, nullptr, true)), out, ExportMessagesThread::Html);
    QCOMPARE(run.result, 1);

    // Opened in a browser, no page runs a script, and every picture and link names a
    // file of the export folder.
    const QStringList pages = QDir(out).entryList({"*.html"});
    // Two chats give at least two pages.
    QVERIFY(pages.size() >= 2);
    int links = 0;
    for (const QString& name : pages) {
        QWebView view;
        auto* page = new AlertPage;
        view.setPage(page);
        // The spy is set up before load so a quick loadFinished is not missed.
        QSignalSpy loaded(&view, &QWebView::loadFinished);
        view.load(QUrl::fromLocalFile(out + "/" + name));
        // Up to 60 seconds per page.
        QVERIFY(loaded.wait(60000));
        QVERIFY2(page->alerts.isEmpty(), qPrintable(name + ": " + page->alerts.join(' ')));
        QWebFrame* frame = page->mainFrame();
        // e.src and e.href are the browser's resolved URLs, so relative links appear as full file
        // URLs that can be checked against the export folder.
        for (const char* attr : {"src", "href"}) {
            const QVariantList found =
                frame
                    ->evaluateJavaScript(QString("Array.prototype.map.call(document.querySelectorAll('[%1]'),"
                                                 " function(e) { return e.%1; })")
                                             .arg(attr))
                    .toList();
            for (const QVariant& v : found) {
                const QUrl url(v.toString());
                if (url.fileName().isEmpty()) continue;  // a bubble without a file to link to
                // Must be a local file that exists and lies inside the export folder.
                QVERIFY2(url.isLocalFile() && QFileInfo(url.toLocalFile()).isFile() &&
                             url.toLocalFile().startsWith(out + "/"),
                         qPrintable(name + ": " + v.toString()));
                ++links;
            }
        }
    }
    // Links must outnumber the renamed files, so the check above covered real addresses, not only
    // empty ones.
    QVERIFY(links > renamed);
    QVERIFY(!QDir(out + "/files/emoji").entryList(QDir::Files).isEmpty());
}

void TestExport::cancelRemovesOnlyThisRunsOutput_data() {
    QTest::addColumn<int>("format");
    // The rows also use "page", a user file at a page's path, and "link", a symbolic link there to
    // a file outside the folder.
    QTest::addColumn<QString>("before");  // "": nothing there; "folder": the output folder with a file;
                                          // "files": also "files" with a file
    QTest::addColumn<int>("spanSize");    // above 0: the messages are read in spans of this many
    QTest::newRow("csv") << int(ExportMessagesThread::Csv) << "" << 0;
    QTest::newRow("text") << int(ExportMessagesThread::Text) << "" << 0;
    QTest::newRow("html into a new folder") << int(ExportMessagesThread::Html) << "" << 0;
    QTest::newRow("html into an existing folder") << int(ExportMessagesThread::Html) << "folder" << 0;
    QTest::newRow("html into an existing files folder") << int(ExportMessagesThread::Html) << "files" << 0;
    QTest::newRow("html into a folder holding a page of that name")
        << int(ExportMessagesThread::Html) << "page" << 0;
    QTest::newRow("html into a folder whose page name links out")
        << int(ExportMessagesThread::Html) << "link" << 0;
    // Forty messages in spans of seven: six spans, the last of five.
    QTest::newRow("csv, read in spans") << int(ExportMessagesThread::Csv) << "" << 7;
    QTest::newRow("html, read in spans") << int(ExportMessagesThread::Html) << "" << 7;
}

void TestExport::cancelRemovesOnlyThisRunsOutput() {
    QFETCH(int, format);
    QFETCH(QString, before);
    QFETCH(int, spanSize);
    Fixture f;
    const QString media = m_tmp.filePath("media-cancel");
    QVERIFY(testutil::writeFile(media + "/pic.jpg", "pic"));
    QList<_Message> msgs;
    // Forty image messages alternating between Alice and Family, every third sent, Bob on the
    // Family ones, all sharing one picture file.
    for (int i = 0; i < 40; ++i) {
        _Message m = message(i + 1, i % 2 ? &f.alice.chat : &f.family.chat, "2020-02-02 02:02:02", WAMsgImage,
                             i % 3 == 0, "", i % 2 ? nullptr : &f.bob.m);
        m.media = exporttest::media(100 + i, media + "/pic.jpg");
        msgs << m;
    }
    auto* source = new HookSource;
    source->msgs = msgs;
    // before is the hook the source calls ahead of a read; cancelAt(25) puts the cancel at message
    // 25 of 40.
    source->before = cancelAt(25);
    source->spanSize = spanSize;

    // A fresh parent per row, so earlier rows leave nothing behind to compare against.
    QTemporaryDir parent(m_tmp.filePath("cancel-XXXXXX"));
    const bool html = format == ExportMessagesThread::Html;
    const QString out = parent.filePath(html ? "out-html" : "out.csv");
    const QString alicePage = out + "/Alice(491511234567).html";
    const QString outside = parent.filePath("outside.txt");
    if (!before.isEmpty()) {
        QVERIFY(testutil::writeFile(out + "/mine.txt", "keep me"));
        if (before == "files") QVERIFY(testutil::writeFile(out + "/files/pic.jpg", "my own picture"));
        // A file of the user's that bears the name of a page, or a link there to a file
        // outside the folder: neither is written to nor removed.
        if (before == "page") QVERIFY(testutil::writeFile(alicePage, "my own page"));
        if (before == "link") {
            QVERIFY(testutil::writeFile(outside, "outside the folder"));
            // The page path becomes a link to outside.txt; writing the page through it would
            // change a file outside the folder.
            QVERIFY(QFile::link(outside, alicePage));
        }
    }
    // Snapshot of the user's files; a cancelled run must leave exactly these.
    const QStringList kept = filesBelow(parent.path());

    RunResult run = runWorker<ExportMessagesThread>(PAbsWAMsgsSource(source), out,
                                                    ExportMessagesThread::FormatType(format));
    // A cancel is no error: result 0 and no box at all.
    QCOMPARE(run.result, 0);
    QVERIFY(run.boxes.isEmpty());
    QCOMPARE(filesBelow(parent.path()), kept);
    // The output folder goes when the run made it and stays when the user had it.
    QCOMPARE(QFileInfo::exists(out), !before.isEmpty());
    QCOMPARE(QFileInfo::exists(out + "/files"), before == "files");
    if (before == "files") QCOMPARE(testutil::readFile(out + "/files/pic.jpg"), QByteArray("my own picture"));
    if (before == "page") QCOMPARE(testutil::readFile(alicePage), QByteArray("my own page"));
    if (before == "link") {
        // The link is still a link to the same file, whose content is untouched.
        QCOMPARE(QFileInfo(alicePage).symLinkTarget(), outside);
        QCOMPARE(testutil::readFile(outside), QByteArray("outside the folder"));
    }
}

void TestExport::errorsReportAndLeaveNothing_data() {
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("target");  // relative to a fresh folder, or an absolute path
    QTest::addColumn<QString>("errorText");
    // The test creates "<u>plain" as a file, so a path below it fails with "Not a directory"; the
    // markup in the name also checks that the box escapes it.
    QTest::newRow("csv below a plain file") << int(ExportMessagesThread::Csv) << "<u>plain/out.csv"
                                            << "Not a directory";
    // Writing /dev/full fails as a full disk; the device must not be removed afterwards.
    QTest::newRow("csv on a full disk") << int(ExportMessagesThread::Csv) << "/dev/full"
                                        << "The disk is full.";
    QTest::newRow("text on a full disk") << int(ExportMessagesThread::Text) << "/dev/full"
                                         << "The disk is full.";
    QTest::newRow("html page that is a folder") << int(ExportMessagesThread::Html) << "pagefolder-html"
                                                << "Is a directory";
    // The HTML folder would have to take the plain file's place.
    QTest::newRow("html over a plain file") << int(ExportMessagesThread::Html) << "<u>plain"
                                            << "Can not create folder";
    // Pdf is a format with no writer; the run reports it instead of writing.
    QTest::newRow("format without a writer") << int(ExportMessagesThread::Pdf) << "out.pdf"
                                             << "not support export format.";
}

void TestExport::errorsReportAndLeaveNothing() {
    QFETCH(int, format);
    QFETCH(QString, target);
    QFETCH(QString, errorText);
    Fixture f;
    QTemporaryDir parent(m_tmp.filePath("error-XXXXXX"));
    // A name with markup, which a box shows as it is.
    QVERIFY(testutil::writeFile(parent.filePath("<u>plain"), "a plain file"));
    // Absolute targets such as /dev/full are used as they are.
    QString out = QDir::isAbsolutePath(target) ? target : parent.filePath(target);
    QList<_Message> msgs = f.messages();
    if (target == "pagefolder-html") {
        // The second chat's page cannot be created: a folder stands there.
        QVERIFY(QDir().mkpath(out + "/Family.html/inside"));
    }
    const QStringList kept = filesBelow(parent.path());

    RunResult run =
        runWorker<ExportMessagesThread>(listOf(msgs), out, ExportMessagesThread::FormatType(format));
    QCOMPARE(run.result, 0);
    // Exactly one box: the error, and no success message after it.
    QCOMPARE(run.boxes.size(), 1);
    QVERIFY2(run.boxes.first().contains(errorText), qPrintable(run.boxes.first()));
    QVERIFY(!run.boxes.first().contains("Successfully"));
    // The markup in the file name shows escaped in the box, never as a tag.
    QVERIFY(!run.boxes.first().contains("<u>"));
    // Nothing the run wrote remains, and nothing of the user's is gone.
    QCOMPARE(filesBelow(parent.path()), kept);
    if (target == "pagefolder-html") QVERIFY(QFileInfo(out + "/Family.html/inside").isDir());
    if (target == "/dev/full") QVERIFY(QFileInfo::exists("/dev/full"));
}

void TestExport::sourceErrorReportsAndLeavesNothing_data() {
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("failAt");    // the message whose reading fails
    QTest::addColumn<int>("spanSize");  // above 0: the messages are read in spans of this many
    // Two formats, read whole or in spans of 700, failing at the first message, at 1300 and at the
    // last, 2999: twelve rows. In spans, 1300 falls in the second span and 2999 in the fifth,
    // which holds 200.
    for (const int format : {int(ExportMessagesThread::Text), int(ExportMessagesThread::Html)}) {
        for (const int spanSize : {0, 700}) {
            const QString name = QLatin1String(format == ExportMessagesThread::Text ? "text" : "html") +
                                 (spanSize ? QStringLiteral(" in spans") : QString());
            QTest::newRow(qPrintable(QStringLiteral("%1, first message").arg(name)))
                << format << 0 << spanSize;
            QTest::newRow(qPrintable(QStringLiteral("%1, after some batches").arg(name)))
                << format << 1300 << spanSize;
            QTest::newRow(qPrintable(QStringLiteral("%1, last message").arg(name)))
                << format << 2999 << spanSize;
        }
    }
}

// The store failing under the export, wherever it fails, is reported with its own words and
// takes back what the run wrote; the run never ends as a success with fewer messages.
void TestExport::sourceErrorReportsAndLeavesNothing() {
    QFETCH(int, format);
    QFETCH(int, failAt);
    QFETCH(int, spanSize);
    Fixture f;
    QList<_Message> msgs;
    // Three thousand text messages alternating between the two chats, every third sent.
    for (int i = 0; i < 3000; ++i)
        msgs << message(i + 1, i % 2 ? &f.alice.chat : &f.family.chat, "2020-02-02 02:02:02", WAMsgText,
                        i % 3 == 0, QStringLiteral("message %1").arg(i));
    auto* source = new HookSource;
    source->msgs = msgs;
    // The hook throws just before message failAt is read; the markup in its text tests that the
    // box escapes it.
    source->before = [failAt](qint64 i) {
        if (i == failAt) throw std::runtime_error("disk I/O error <b>here</b>");
    };
    source->spanSize = spanSize;
    QTemporaryDir parent(m_tmp.filePath("source-error-XXXXXX"));
    const bool html = format == ExportMessagesThread::Html;
    const QString out = parent.filePath(html ? "out-html" : "out.txt");

    RunResult run = runWorker<ExportMessagesThread>(PAbsWAMsgsSource(source), out,
                                                    ExportMessagesThread::FormatType(format));
    QCOMPARE(run.result, 0);
    QCOMPARE(run.boxes.size(), 1);
    QVERIFY2(run.boxes.first().contains("disk I/O error"), qPrintable(run.boxes.first()));
    // The store's words reach the box, with their markup escaped.
    QVERIFY2(run.boxes.first().contains("&lt;b&gt;here"), qPrintable(run.boxes.first()));
    QVERIFY(!run.boxes.first().contains("Successfully"));
    // The parent was empty before, so it must be empty again: no file and no partial page.
    QCOMPARE(filesBelow(parent.path()), QStringList());
}

void TestExport::spansWriteWhatOneReaderWrites_data() {
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("spanSize");
    QTest::addColumn<int>("readers");
    for (const int format :
         {int(ExportMessagesThread::Text), int(ExportMessagesThread::Csv), int(ExportMessagesThread::Html)}) {
        const QString name = format == ExportMessagesThread::Text  ? QStringLiteral("text")
                             : format == ExportMessagesThread::Csv ? QStringLiteral("csv")
                                                                   : QStringLiteral("html");
        // Spans of one message with two readers, spans of 250 with three, and one span larger than
        // the 3000 messages.
        QTest::newRow(qPrintable(name + ", spans of one message")) << format << 1 << 2;
        QTest::newRow(qPrintable(name + ", spans of 250, three readers")) << format << 250 << 3;
        QTest::newRow(qPrintable(name + ", one span")) << format << 5000 << 2;
    }
}

// Read in spans by several readers at once, an export writes what one reader reading the
// messages one after another writes, byte for byte.
void TestExport::spansWriteWhatOneReaderWrites() {
    QFETCH(int, format);
    QFETCH(int, spanSize);
    QFETCH(int, readers);
    Fixture f;
    QList<_Message> msgs;
    // Every third message goes to Family with Bob as sender, and every fifth is sent.
    for (int i = 0; i < 3000; ++i)
        msgs << message(i + 1, i % 3 ? &f.alice.chat : &f.family.chat, "2020-02-02 02:02:02", WAMsgText,
                        i % 5 == 0, QStringLiteral("message %1").arg(i), i % 3 ? nullptr : &f.bob.m);
    const bool html = format == ExportMessagesThread::Html;
    QTemporaryDir parent(m_tmp.filePath("spans-XXXXXX"));
    // written[0] holds run 0, read whole as the reference; written[1] holds the run read in spans
    // by several readers.
    QHash<QString, QByteArray> written[2];
    for (int run = 0; run < 2; ++run) {
        auto* source = new HookSource;
        source->msgs = msgs;
        source->spanSize = run == 0 ? 0 : spanSize;
        source->readers = readers;
        // CSV also goes to a .txt name; the format comes from the argument.
        const QString out = parent.filePath(QStringLiteral("out%1").arg(run)) + (html ? "" : ".txt");
        RunResult result = runWorker<ExportMessagesThread>(PAbsWAMsgsSource(source), out,
                                                           ExportMessagesThread::FormatType(format));
        QCOMPARE(result.result, 1);
        // One success box naming all 3000 messages, in both runs.
        QVERIFY2(result.boxes.size() == 1 && result.boxes.first().contains("3000"),
                 qPrintable(result.boxes.join('|')));
        if (html) {
            for (const QString& file : filesBelow(out))
                written[run].insert(file, testutil::readFile(out + "/" + file));
        } else {
            // Single-file formats are stored under the empty key.
            written[run].insert(QString(), testutil::readFile(out));
        }
    }
    QVERIFY(!written[0].isEmpty());
    // Same file names first, then the same bytes for each.
    QCOMPARE(written[1].keys(), written[0].keys());
    for (const QString& file : written[0].keys())
        QVERIFY2(written[1].value(file) == written[0].value(file), qPrintable(file));
    // 2997 is the last multiple of three below 3000, so the last Family message; the reference
    // holds it, showing the end of the input was written.
    QVERIFY(written[0].value(html ? QStringLiteral("Family.html") : QString()).contains("message 2997"));
}

// One attachment over the file system's size limit costs that attachment alone: the
// pages and the other files stay, and one box names it, escaped, without success words.
void TestExport::htmlSkipsAttachmentsThatCannotBeCopied() {
    Fixture f;
    const QString media = m_tmp.filePath("media-skip");
    const QString big = "<b>video<i>.mp4";
    QList<_Message> msgs;
    // 129 attachments: index 60 is a 3 MiB video, the rest small pictures named p000 to p128
    // without p060.
    for (int i = 0; i < 129; ++i) {
        const QString name = i == 60 ? big : QString("p%1.jpg").arg(i, 3, 10, QChar('0'));
        QVERIFY(testutil::writeFile(media + "/" + name,
                                    i == 60 ? QByteArray(3 * 1024 * 1024, 'v') : QByteArray("picture")));
        _Message m = message(i + 1, &f.alice.chat, "2020-01-02 03:04:05", i == 60 ? WAMsgVideo : WAMsgImage,
                             false, "");
        m.media = exporttest::media(100 + i, media + "/" + name);
        msgs << m;
    }
    msgs << message(200, &f.family.chat, "2020-01-03 09:00:00", WAMsgText, false, "after", &f.bob.m);
    const QString out = m_tmp.filePath("skip/chat-html");
    RunResult run;
    {
        // A 2 MiB file size limit while the export runs, lifted when the block ends; only the
        // video exceeds it.
        FileSizeLimit limit(2 * 1024 * 1024);
        QVERIFY(limit.isSet());
        run = runWorker<ExportMessagesThread>(listOf(msgs), out, ExportMessagesThread::Html);
    }
    // One failed attachment makes the run no success even though every page was written.
    QCOMPARE(run.result, 0);
    QCOMPARE(run.boxes.size(), 1);
    const QString box = run.boxes.first();
    QVERIFY2(!box.contains("Successfully"), qPrintable(box));
    // 129 attachments plus the Family message make 130.
    QVERIFY2(box.contains("Exported 130 Messages"), qPrintable(box));
    // The box counts the failed attachments and names each, escaped, followed by its error.
    QVERIFY2(box.contains("Attachments that could not be copied: 1<br/>" + big.toHtmlEscaped() + ": "),
             qPrintable(box));
    QVERIFY(!box.contains("<b>video"));

    // Both pages are whole, every other attachment is there, the failed one is not.
    const QByteArray alicePage = testutil::readFile(out + "/Alice(491511234567).html");
    QVERIFY(alicePage.endsWith("</body></html>"));
    QVERIFY(testutil::readFile(out + "/Family.html").contains("after"));
    QStringList copies = QDir(out + "/files").entryList({"p*.jpg"}, QDir::Files);
    // All 128 pictures are there.
    QCOMPARE(copies.size(), 128);
    QVERIFY(!QFileInfo::exists(out + "/files/" + big));
    // p128 is the last attachment's picture, so copying went on after the failure.
    QVERIFY(alicePage.contains("href=\"files/p128.jpg\""));
    // The failed video is linked nowhere on the page.
    QVERIFY(!alicePage.contains("mp4"));
}

// A contact card too large for the file system's size limit leaves no cut file behind:
// it is reported as not copied and its bubble links to nothing; the next card is written.
void TestExport::htmlCardThatCannotBeWrittenLeavesNothing() {
    Fixture f;
    QList<_Message> msgs;
    // The first card is over 3 MiB, more than the 2 MiB limit below; the second is small.
    const QString cards[] = {
        "BEGIN:VCARD\nVERSION:3.0\nFN:Big\nNOTE:" + QString(3 * 1024 * 1024, 'n') + "\nEND:VCARD\n",
        "BEGIN:VCARD\nVERSION:3.0\nFN:Small\nEND:VCARD\n"};
    for (int i = 0; i < 2; ++i) {
        _Message card = message(i + 1, &f.alice.chat, "2020-01-02 03:05:00", WAMsgContact, false, "");
        card.media = exporttest::media(70, QString());
        // Both cards share media key 70 and the name Same; only the message key, 1 or 2, sets
        // their file names apart.
        card.media->ZVCARDNAME = "Same";
        card.media->vCards = QStringList{cards[i]};
        msgs << card;
    }
    const QString out = m_tmp.filePath("bigcard/chat-html");
    RunResult run;
    {
        FileSizeLimit limit(2 * 1024 * 1024);
        QVERIFY(limit.isSet());
        run = runWorker<ExportMessagesThread>(listOf(msgs), out, ExportMessagesThread::Html);
    }
    QCOMPARE(run.result, 0);
    QCOMPARE(run.boxes.size(), 1);
    QVERIFY2(run.boxes.first().contains("Attachments that could not be copied: 1<br/>"),
             qPrintable(run.boxes.first()));
    // vCardFileNamePrefix takes the message key, giving the two cards different file names.
    const QString big = msgs[0].media->vCardFileNamePrefix(1) + ".vcf";
    const QString small = msgs[1].media->vCardFileNamePrefix(2) + ".vcf";
    QVERIFY(!QFileInfo::exists(out + "/files/" + big));
    // The written card is the card text as UTF-8, unchanged.
    QCOMPARE(testutil::readFile(out + "/files/" + small), cards[1].toUtf8());
    const QByteArray page = testutil::readFile(out + "/Alice(491511234567).html");
    // No link to the card that could not be written.
    QVERIFY(!page.contains(big.toUtf8()));
    QVERIFY(page.contains("href=\"files/" + small.toUtf8() + "\""));
}

void TestExport::htmlEmojiFolderBesideAttachments_data() {
    QTest::addColumn<QString>("before");  // what stands in "files" before the export
    QTest::addColumn<QString>("emojiFolder");
    // With nothing there, the attachment named emoji comes first in message order but still gets
    // emoji(1), and the pictures take emoji.
    QTest::newRow("attachment named emoji before the first emoji") << ""
                                                                   << "emoji";
    // A file emoji stands already; the attachment takes emoji(1), and the pictures move on to
    // emoji(2).
    QTest::newRow("file emoji left by an earlier export") << "file"
                                                          << "emoji(2)";
    // A link named emoji counts as taken just like the file, and nothing is written through it.
    QTest::newRow("link named emoji") << "link"
                                      << "emoji(2)";
}

// An attachment never takes the emoji pictures' folder, and a file of that name already
// in "files" does not stop the export: the pictures go into a folder of their own.
void TestExport::htmlEmojiFolderBesideAttachments() {
    QFETCH(QString, before);
    QFETCH(QString, emojiFolder);
    Fixture f;
    QTemporaryDir parent(m_tmp.filePath("emoji-XXXXXX"));
    const QString out = parent.filePath("chat-html");
    // Writing the file also creates out/files.
    if (before == "file") QVERIFY(testutil::writeFile(out + "/files/emoji", "earlier attachment"));
    if (before == "link") {
        QVERIFY(QDir().mkpath(parent.filePath("elsewhere")));
        QVERIFY(QDir().mkpath(out + "/files"));
        // The link points at an empty folder outside the export, which must stay empty.
        QVERIFY(QFile::link(parent.filePath("elsewhere"), out + "/files/emoji"));
    }
    QVERIFY(testutil::writeFile(parent.filePath("media/emoji"), "an attachment called emoji"));
    QVERIFY(QFileInfo(emojiPictureFile("1F600")).isFile());
    const QString smile = QString("smile ") + QChar(0xD83D) + QChar(0xDE00);

    QList<_Message> msgs;
    _Message doc = message(1, &f.alice.chat, "2020-01-02 03:04:05", WAMsgDocument, false, "");
    // The document comes first in message order, before any emoji is met.
    doc.media = exporttest::media(10, parent.filePath("media/emoji"));
    msgs << doc << message(2, &f.alice.chat, "2020-01-02 03:05:00", WAMsgText, true, smile);
    msgs << message(3, &f.family.chat, "2020-01-02 03:06:00", WAMsgText, false, smile, &f.bob.m);

    RunResult run = runWorker<ExportMessagesThread>(listOf(msgs), out, ExportMessagesThread::Html);
    QCOMPARE(run.boxes, QStringList{"Successfully exported 3 Messages."});
    QCOMPARE(run.result, 1);
    const QString picture = "files/" + emojiFolder + "/1F600.png";
    QCOMPARE(testutil::readFile(out + "/" + picture), testutil::readFile(emojiPictureFile("1F600")));
    for (const char* page : {"Alice(491511234567).html", "Family.html"})
        QVERIFY2(testutil::readFile(out + "/" + page).contains("<img src=\"" + picture.toUtf8() + "\" />"),
                 page);
    // The attachment is there under a free name, linked from its bubble.
    const QString attachmentName = "emoji(1)";
    QCOMPARE(testutil::readFile(out + "/files/" + attachmentName), QByteArray("an attachment called emoji"));
    QVERIFY(testutil::readFile(out + "/Alice(491511234567).html")
                .contains("href=\"files/" + attachmentName.toUtf8() + "\""));
    // Opened in a browser, the page shows the pictures.
    QWebView view;
    QSignalSpy loaded(&view, &QWebView::loadFinished);
    view.load(QUrl::fromLocalFile(out + "/Family.html"));
    QVERIFY(loaded.wait(60000));
    // naturalWidth above 0 means the browser decoded the picture at that address.
    const QVariantList widths =
        view.page()
            ->mainFrame()
            ->evaluateJavaScript(
                QString("Array.prototype.map.call(document.querySelectorAll('img[src=\"%1\"]'),"
                        " function(e) { return e.naturalWidth; })")
                    .arg(picture))
            .toList();
    QCOMPARE(widths.size(), 1);
    QVERIFY(widths.first().toInt() > 0);
    // The earlier file keeps its content.
    if (before == "file")
        QCOMPARE(testutil::readFile(out + "/files/emoji"), QByteArray("earlier attachment"));
    if (before == "link") QVERIFY(QDir(parent.filePath("elsewhere")).isEmpty());
}

void TestExport::htmlNamesCopiesAsTheFreeNameRule_data() {
    QTest::addColumn<QStringList>(
        "before");  // what stands in "files": name, "name/" a folder, "name@" a dangling link
    QTest::addColumn<QStringList>("attachments");  // in message order; "name!" is over the size limit
    // Names repeat, one looks like an earlier numbered copy, and others have several dots, no
    // suffix, a trailing dot or a leading colon.
    const QStringList repeated{"x.jpg",  "x.jpg", "a.b.c", "a.x.c",      "x(1).jpg",   "x.jpg",   "README",
                               "README", "x.",    "x.",    ":colon.jpg", ":colon.jpg", "x(1).jpg"};
    QTest::newRow("names given again") << QStringList() << repeated;
    QTest::newRow("names taken before the export") << QStringList{"x.jpg",
                                                                  "x(2).jpg/",
                                                                  "README(1)@",
                                                                  "a(1).c",
                                                                  "tamberlinox-wavcard-1-70-Carol.jpg",
                                                                  "tamberlinox-wavcard-1-70-Carol.vcf",
                                                                  "tamberlinox-wavcard-2-71-J(1).vcf@",
                                                                  "tamberlinox-wavcard-2-71-J. R. Smith.vcf/"}
                                                   << repeated;
    // A copy over the limit leaves no file, so a later attachment of that name can take the name.
    QTest::newRow("copies that fail free their names")
        << QStringList{"v.mp4"}
        << QStringList{"big.jpg!", "big.jpg", "v.mp4", "v.mp4!", "v.mp4", "v.mp4!", "v.mp4!", "v.mp4"};
}

// Attachments and cards get the names the plain rule gives them: one after the other, each
// the first free name g_getValidFilePath finds in "files" at its turn, whatever stood there
// before and whichever copies failed; the page links each bubble to its own copy.
void TestExport::htmlNamesCopiesAsTheFreeNameRule() {
    QFETCH(QStringList, before);
    QFETCH(QStringList, attachments);
    Fixture f;
    QTemporaryDir parent(m_tmp.filePath("names-XXXXXX"));
    const QString out = parent.filePath("chat-html");
    const QString ref = parent.filePath("plain-rule");
    // out/files and the reference folder start in the same state, so the rule applied by hand
    // gives the names the export should have given.
    for (const QString& folder : {out + "/files", ref}) {
        QVERIFY(QDir().mkpath(folder));
        for (const QString& entry : before) {
            if (entry.endsWith('/')) {
                QVERIFY(QDir().mkpath(folder + "/" + entry));
            } else if (entry.endsWith('@')) {
                // A dangling link: its target "nowhere" is never created.
                QVERIFY(QFile::link(parent.filePath("nowhere"), folder + "/" + entry.chopped(1)));
            } else {
                QVERIFY(testutil::writeFile(folder + "/" + entry, "there before"));
            }
        }
    }

    // A 64 KiB limit; oversized attachments are twice that.
    const int kLimit = 64 * 1024;
    QList<_Message> msgs;
    QList<QSharedPointer<_MediaItem>> items;
    for (int i = 0; i < attachments.size(); ++i) {
        const bool big = attachments[i].endsWith('!');
        const QString name = big ? attachments[i].chopped(1) : attachments[i];
        // Each source in its own numbered folder, so equal names do not collide before copying.
        const QString source = parent.filePath(QString("media/%1/%2").arg(i).arg(name));
        QVERIFY(testutil::writeFile(source,
                                    big ? QByteArray(2 * kLimit, 'b') : QString("copy %1").arg(i).toUtf8()));
        _Message doc = message(i + 1, &f.alice.chat, "2020-01-02 03:04:05", WAMsgDocument, false, "");
        doc.media = exporttest::media(200 + i, source);
        msgs << doc;
        items << doc.media;
    }
    const QByteArray photo("\xff\xd8\xff\xe0 jpeg", 9);
    _Message carol = message(1, &f.alice.chat, "2020-01-02 03:05:00", WAMsgContact, false, "");
    carol.media = exporttest::media(70, QString());
    carol.media->ZVCARDNAME = "Carol";
    carol.media->vCards =
        QStringList{"BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Carol\r\nPHOTO;ENCODING=BASE64;TYPE=JPEG:" +
                    QString::fromLatin1(photo.toBase64()) + "\r\n\r\nEND:VCARD\r\n"};
    _Message smith = message(2, &f.alice.chat, "2020-01-02 03:06:00", WAMsgContact, false, "");
    smith.media = exporttest::media(71, QString());
    smith.media->ZVCARDNAME = "J. R. Smith";
    smith.media->vCards = QStringList{"BEGIN:VCARD\nVERSION:3.0\nFN:J. R. Smith\nEND:VCARD\n"};
    msgs << carol << smith;

    RunResult run;
    {
        FileSizeLimit limit(kLimit);
        QVERIFY(limit.isSet());
        run = runWorker<ExportMessagesThread>(listOf(msgs), out, ExportMessagesThread::Html);
    }
    // Any failed copy makes the run no success.
    const int failed = int(attachments.filter(QRegularExpression("!$")).size());
    QCOMPARE(run.result, failed ? 0 : 1);

    // The plain rule, file by file; a copy over the limit leaves nothing.
    QStringList links;
    for (int i = 0; i < attachments.size(); ++i) {
        // A failed copy takes no name and its bubble links nowhere, an empty href.
        if (attachments[i].endsWith('!')) {
            links << QString();
            continue;
        }
        // The free name is taken at its turn and then filled by the copy, so the next call sees it
        // taken, just as the export's own copy would.
        const QString path = g_getValidFilePath(ref + "/" + attachments[i]);
        QVERIFY2(QFile::copy(items[i]->displayPath, path), qPrintable(path));
        links << QFileInfo(path).fileName();
    }
    // Cards come after all documents; for each, the photo name is taken before the card name.
    for (const _Message& card : {carol, smith}) {
        const QString prefix = card.media->vCardFileNamePrefix(card.Z_PK);
        const QString photoPath = g_getValidFilePath(ref + "/" + prefix + ".jpg");
        const QString cardPath = g_getValidFilePath(ref + "/" + prefix + ".vcf");
        card.media->saveVCard(photoPath, cardPath);
        links << QFileInfo(cardPath).fileName();
    }

    // The same files with the same bytes, and nothing in the working folder.
    QStringList exported = filesBelow(out + "/files");
    const QStringList program = QDir(wabbDirPath()).entryList(QDir::Files);
    exported.erase(std::remove_if(exported.begin(), exported.end(),
                                  [&](const QString& name) { return program.contains(name); }),
                   exported.end());
    QCOMPARE(exported, filesBelow(ref));
    for (const QString& name : exported)
        QVERIFY2(testutil::readFile(out + "/files/" + name) == testutil::readFile(ref + "/" + name),
                 qPrintable(name));
    // A name starting with ':' must land inside files, not relative to the working folder.
    QVERIFY(!QFileInfo::exists(QDir::current().filePath(":colon.jpg")));
    // README(1) is a link only where one stood before; the export never replaced it.
    QCOMPARE(QFileInfo(out + "/files/README(1)").isSymLink(), before.contains("README(1)@"));

    // Each bubble links its own copy: documents in message order, then the cards.
    const QString html = QString::fromUtf8(testutil::readFile(out + "/Alice(491511234567).html"));
    QStringList hrefs;
    for (auto it = QRegularExpression("<a href=\"([^\"]*)\">").globalMatch(html); it.hasNext();) {
        const QString href = QUrl::fromPercentEncoding(it.next().captured(1).toUtf8());
        // The "files/" prefix is cut so hrefs compare with plain file names; an empty href stays
        // empty.
        hrefs << (href.isEmpty() ? href : href.mid(QStringLiteral("files/").size()));
    }
    QCOMPARE(hrefs, links);
}

// Attachments without a thumbnail file show the media file in its place: the page names the one
// copy of it for both, so "files" holds one file per attachment and every address on the page
// leads to a file.
void TestExport::htmlCopiesEachAttachmentOnce() {
    Fixture f;
    const QString media = m_tmp.filePath("once-media");
    struct Attachment {
        int type;
        const char* file;
        const char* thumb;  // a thumbnail file of its own, or nullptr
    };
    const Attachment attachments[] = {
        {WAMsgImage, "photo.jpg", nullptr},      {WAMsgVideo, "clip.mp4", nullptr},
        {WAMsgAudio, "voice.opus", nullptr},     {WAMsgDocument, "paper.pdf", nullptr},
        {WAMsgSticker, "sticker.webp", nullptr}, {WAMsgImage, "framed.jpg", "framed.thumb"},
    };
    QList<_Message> msgs;
    QSet<QByteArray> contents;
    int pk = 0;
    for (const Attachment& a : attachments) {
        const QString path = media + "/" + a.file;
        QVERIFY(testutil::writeFile(path, QByteArray("content of ") + a.file));
        contents << QByteArray("content of ") + a.file;
        QString thumb = path;  // as the reading gives a media item without a thumbnail file
        if (a.thumb) {
            thumb = media + "/" + a.thumb;
            QVERIFY(testutil::writeFile(thumb, QByteArray("content of ") + a.thumb));
            contents << QByteArray("content of ") + a.thumb;
        }
        ++pk;
        // pk % 2 makes odd messages sent and even ones received.
        _Message m = message(pk, &f.alice.chat, "2020-06-01 10:00:00", a.type, pk % 2, "");
        // Each message a minute later than the one before, so they keep their order.
        m.ZMESSAGEDATE += pk * 60;
        m.media = exporttest::media(80 + pk, path, thumb);
        msgs << m;
    }

    const QString out = m_tmp.filePath("once-html");
    const RunResult run = runWorker<ExportMessagesThread>(listOf(msgs), out, ExportMessagesThread::Html);
    QCOMPARE(run.result, 1);

    // Each attachment's file and each thumbnail file of its own once, nothing else of theirs.
    QHash<QByteArray, int> copies;
    for (const QString& name : filesBelow(out + "/files")) {
        const QByteArray data = testutil::readFile(out + "/files/" + name);
        // Copies are counted by content, so one file copied under two names would count 2; files
        // not starting with "content of" are not counted.
        if (data.startsWith("content of ")) ++copies[data];
    }
    // Seven contents: six attachments and the one thumbnail of its own.
    QCOMPARE(copies.size(), contents.size());
    for (auto it = copies.cbegin(); it != copies.cend(); ++it) QCOMPARE(it.value(), 1);

    // Every address the page names leads to a file, and each attachment is named on it.
    const QString html = QString::fromUtf8(testutil::readFile(out + "/Alice(491511234567).html"));
    // [^"]+ skips empty addresses; each named one must exist below the export folder.
    QRegularExpressionMatchIterator refs = QRegularExpression("(?:src|href)=\"([^\"]+)\"").globalMatch(html);
    QSet<QString> named;
    while (refs.hasNext()) {
        const QString ref = refs.next().captured(1);
        QVERIFY2(QFileInfo(out + "/" + ref).isFile(), qPrintable(ref));
        named << QFileInfo(ref).fileName();
    }
    for (const char* file :
         {"photo.jpg", "clip.mp4", "voice.opus", "paper.pdf", "sticker.webp", "framed.jpg", "framed.thumb"})
        QVERIFY2(named.contains(file), file);
    // A picture without a thumbnail file shows its own file, linked to itself.
    QVERIFY(
        html.contains("<a href=\"files/photo.jpg\" target=\"_blank\"><img style=\"max-width:200px;"
                      "max-height:200px;\" src=\"files/photo.jpg\" /></a>"));
}

namespace {

// A store's messages, read one after another, noting how many media items came with the paths
// of their files (documents aside: one without a title is named after its file).
class PathNotingSource : public WAMsgsDataSource {
public:
    using WAMsgsDataSource::WAMsgsDataSource;
    // Media items seen, documents aside.
    std::atomic<int> media{0};
    // Of those, the ones with a media, thumbnail or display path filled.
    std::atomic<int> withPaths{0};
    _Message msgThrow(qint64 i) override {
        // The base read decides whether paths are filled; the override only counts.
        _Message m = WAMsgsDataSource::msgThrow(i);
        if (m.media && m.ZMESSAGETYPE != WAMsgDocument) {
            ++media;
            if (!m.media->mediaPath.isEmpty() || !m.media->thumbPath.isEmpty() ||
                !m.media->displayPath.isEmpty())
                ++withPaths;
        }
        return m;
    }
    // Returning nullptr offers no spans, leaving msgThrow as the way messages are read and
    // counted.
    std::unique_ptr<MessageSpans> spansThrow(int) override { return nullptr; }
};

}  // namespace

// Text and CSV write no file of the messages: their reading looks none up on disk, and they
// write what a reading with the files gives. The HTML export still finds the files, and the
// page the text export left cached does not reach a reader that needs the files.
void TestExport::textAndCsvLookUpNoFile() {
    GeneratedStore store;
    QString err;
    // Three chats and 120 messages with media files on disk.
    QVERIFY2(store.generate(m_tmp.filePath("nofile-store"),
                            {"--chats", "3", "--messages", "120", "--media-files", "yes"}, &err),
             qPrintable(err));
    QSharedPointer<AbsWhatsAppDb> wa(new IOSWhatsAppDb(
        store.path("db"), QString(), QDir(store.path("media_root")), QDir(store.path("profile_dir")), false));
    WhatsAppData data(wa, 5000);
    wa->loadDataThrow(data);
    // The messages as read with their files, in a list that keeps them so.
    auto withFiles = QSharedPointer<WAMsgsListSource>::create();
    for (qint64 i = 0; i < data.msgsCount(nullptr); ++i) withFiles->msgs << data.msgAt(nullptr, i, true);
    int files = 0;
    for (const _Message& m : qAsConst(withFiles->msgs))
        if (m.media && !m.media->mediaPath.isEmpty() && QFileInfo(m.media->mediaPath).isFile()) ++files;
    // More than five media files exist on disk, so the checks below can tell a reading with files
    // from one without.
    QVERIFY(files > 5);

    const QString dir = m_tmp.filePath("nofile-out");
    QVERIFY(QDir().mkpath(dir));
    // Text, then CSV, each from a fresh source over a cleared cache.
    for (const auto format : {ExportMessagesThread::Text, ExportMessagesThread::Csv}) {
        const QString name = format == ExportMessagesThread::Text ? "all.txt" : "all.csv";
        data.clearCache();  // a page read with the files serves a reader without them as it is
        auto source = QSharedPointer<PathNotingSource>::create(data, nullptr, true);
        QCOMPARE(runWorker<ExportMessagesThread>(source, dir + "/" + name, format).result, 1);
        // The export read more than five media items, none with a path.
        QVERIFY(source->media > 5);
        QCOMPARE(int(source->withPaths), 0);
        // The list source keeps its paths, yet the output is byte for byte the same, so the files
        // make no difference to text or CSV.
        QCOMPARE(runWorker<ExportMessagesThread>(withFiles, dir + "/files-" + name, format).result, 1);
        QCOMPARE(testutil::readFile(dir + "/" + name), testutil::readFile(dir + "/files-" + name));
        // The source reads with its files again after the export.
        const int before = source->withPaths;
        // Reading the source directly after the export brings the paths back.
        for (qint64 i = 0; i < source->size(); ++i) source->msgThrow(i);
        QVERIFY(source->withPaths > before);
    }
    // The page the export left cached is read again for a reader that needs the files.
    int withPaths = 0;
    for (qint64 i = 0; i < data.msgsCount(nullptr); ++i) {
        const _Message m = data.msgAt(nullptr, i, true);
        if (m.media && !m.media->mediaPath.isEmpty() && QFileInfo(m.media->mediaPath).isFile()) ++withPaths;
    }
    // Every file found at the start is found again, so the cached page was not served without its
    // paths.
    QCOMPARE(withPaths, files);

    auto html = QSharedPointer<PathNotingSource>::create(data, nullptr, true);
    QCOMPARE(runWorker<ExportMessagesThread>(html, dir + "/html", ExportMessagesThread::Html).result, 1);
    QVERIFY(html->media > 5);
    // The HTML export reads items with paths, since it copies the files.
    QVERIFY(html->withPaths > 0);
}

TLX_EXPORT_TEST_MAIN(TestExport)
#include "tst_export.moc"
