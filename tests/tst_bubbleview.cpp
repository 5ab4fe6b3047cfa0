// The paged chat-bubble view in an offscreen web view: pages of 50, paging links and
// scrolling, date lines, what clicked links open (through a stand-in opener), and a
// rendered page of a generated chat.
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QWebSettings>
#include <QWebView>
#include <QtTest>

#include "common/PrivateTempDir.h"
#include "common/tipsutil.h"
#include "db/IOSWhatsAppDb.h"
#include "generatedstore.h"
#include "guitest.h"
#include "testutil.h"
#include "view/BubbleMarkup.h"
#include "view/WABubbleViewMgr.h"

namespace {

// Seconds in a day, used to push messages onto the next calendar day.
constexpr double kDay = 86400;

// n text messages with Z_PK from 1000, so message i has the anchor sms_(1000+i); even indexes are
// received and odd ones sent, and dates rise by step seconds from start.
QSharedPointer<WAMsgsListSource> listOf(int n, double start = 600000000, double step = 60) {
    QSharedPointer<WAMsgsListSource> src(new WAMsgsListSource);
    for (int i = 0; i < n; ++i) {
        _Message m;
        m.Z_PK = 1000 + i;
        m.ZTEXT = QStringLiteral("message %1").arg(i);
        m.ZISFROMME = i % 2;
        m.ZMESSAGEDATE = start + i * step;
        src->msgs.append(m);
    }
    return src;
}

// A computed CSS colour, "rgb(r, g, b)".
QColor cssColour(const QString& css) {
    // Strips "rgb(" and ")" and splits on commas; anything other than three parts, such as an rgba
    // value that still has four numbers, gives an invalid colour.
    const QStringList parts = QString(css).remove("rgb(").remove(')').split(',');
    if (parts.size() != 3) return QColor();
    return QColor(parts[0].trimmed().toInt(), parts[1].trimmed().toInt(), parts[2].trimmed().toInt());
}

// Records the message boxes shown while it lives, answering each with OK.
using Boxes = guitest::BoxRecorder;

}  // namespace

// init and cleanup run around every test function, so each one starts with a fresh view and
// manager.
class TestBubbleView : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void viewSettings();
    void emptySource();
    void pageLinks_data();
    void pageLinks();
    void scrollToPos();
    void previousPageLandsAtEnd();
    void dateLines();
    void missingAttachmentWarns_data();
    void missingAttachmentWarns();
    void attachmentCopies_data();
    void attachmentCopies();
    void clickInPage();
    void otherLinks_data();
    void otherLinks();
    void renderedChat();

private:
    bool load(const std::function<void()>& action);
    int anchorsOnPage() const;
    QWebFrame* frame() const { return m_view->page()->mainFrame(); }
    void clickElement(const QWebElement& element);

    QWebView* m_view = nullptr;
    WABubbleViewMgr* m_mgr = nullptr;
};

// A shown 600 by 400 view, which later scrolling checks depend on.
void TestBubbleView::init() {
    m_view = new QWebView;
    m_view->resize(600, 400);
    m_view->show();
    m_mgr = new WABubbleViewMgr;
    m_mgr->setWebview(m_view);
}

// The manager is deleted before the view it drives.
void TestBubbleView::cleanup() {
    delete m_mgr;
    delete m_view;
}

// The spy is created before the action, so a load that finishes inside it is still counted;
// otherwise this waits up to 60 seconds and returns false on timeout.
bool TestBubbleView::load(const std::function<void()>& action) {
    QSignalSpy finished(m_view, &QWebView::loadFinished);
    action();
    return finished.count() > 0 || finished.wait(60000);
}

int TestBubbleView::anchorsOnPage() const {
    // Counts message anchors only, whose names start with "sms_", not the start and end anchors.
    return frame()->findAllElements("a[name^=\"sms_\"]").count();
}

// The element is first scrolled near the top-left so it lies inside the 400-pixel view; its page
// position minus the actual scroll position, which may be clamped, gives the point to click.
void TestBubbleView::clickElement(const QWebElement& element) {
    frame()->setScrollPosition(element.geometry().topLeft() - QPoint(10, 10));
    const QPoint at = element.geometry().center() - frame()->scrollPosition();
    QTest::mouseClick(m_view, Qt::LeftButton, Qt::NoModifier, at);
}

// The manager turns off JavaScript and plugins and hands every clicked link to its own handler
// instead of navigating.
void TestBubbleView::viewSettings() {
    QWebSettings* s = m_view->settings();
    QVERIFY(!s->testAttribute(QWebSettings::JavascriptEnabled));
    QVERIFY(!s->testAttribute(QWebSettings::PluginsEnabled));
    QCOMPARE(m_view->page()->linkDelegationPolicy(), QWebPage::DelegateAllLinks);
}

// With no messages there are no pages, and paging or scrolling calls must leave the page at 0.
void TestBubbleView::emptySource() {
    QSignalSpy started(m_view, &QWebView::loadStarted);
    m_mgr->showBubble(listOf(0));
    QCOMPARE(m_mgr->curPage, 0);
    QCOMPARE(m_mgr->pageCount, 0);
    m_mgr->nextPage();
    m_mgr->previousPage();
    m_mgr->scrollToPos(0);
    QCOMPARE(m_mgr->curPage, 0);
    // Gives any queued load the chance to start before loads are counted.
    QTest::qWait(50);
    QCOMPARE(anchorsOnPage(), 0);
    const int loads = started.count();  // the empty document only
    QVERIFY(loads <= 1);
}

void TestBubbleView::pageLinks_data() {
    QTest::addColumn<int>("messages");
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("anchors");
    QTest::addColumn<bool>("previous");
    QTest::addColumn<bool>("next");
    // Pages hold 50 messages: 51 messages give a full first page and a second page with one.
    QTest::newRow("50: one page") << 50 << 1 << 50 << false << false;
    QTest::newRow("51: first of two") << 51 << 1 << 50 << false << true;
    QTest::newRow("51: second of two") << 51 << 2 << 1 << true << false;
    QTest::newRow("150: middle") << 150 << 2 << 50 << true << true;
}

void TestBubbleView::pageLinks() {
    QFETCH(int, messages);
    QFETCH(int, page);
    QFETCH(int, anchors);
    QFETCH(bool, previous);
    QFETCH(bool, next);
    QVERIFY(load([&] { m_mgr->showBubble(listOf(messages)); }));
    // The page count rounds up: 51 gives (51+49)/50 = 2 and 150 gives 3.
    QCOMPARE(m_mgr->pageCount, (messages + 49) / 50);
    // Each step forward is its own load, which must finish before the next.
    for (int p = 1; p < page; ++p) QVERIFY(load([&] { m_mgr->nextPage(); }));
    QCOMPARE(m_mgr->curPage, page);

    // The page markup is rebuilt here to check its fixed header, the relative style sheet, the
    // escaped paging labels and the closing end anchor.
    const QString html = m_mgr->pageHtml(page);
    QVERIFY(html.startsWith("<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\""));
    QVERIFY(html.contains("<title>Bubble</title>"));
    QVERIFY(html.contains("<link href=\"wabb/style.css\" type=\"text/css\" rel=\"stylesheet\"/>"));
    QCOMPARE(html.contains("&lt;&lt;Previous Page"), previous);
    QCOMPARE(html.contains("&gt;&gt;Next Page"), next);
    QCOMPARE(html.count("<a name=\"sms_"), anchors);
    QVERIFY(html.contains("<a name=\"start\"></a>"));
    QVERIFY(html.endsWith("<a name=\"end\"></a></body></html>"));

    // What the view shows is that page, with the style sheet beside the program applied.
    QCOMPARE(anchorsOnPage(), anchors);
    QCOMPARE(frame()->title(), QString("Bubble"));
    // Float defaults to none, so a computed left or right shows that the style sheet was found and
    // applied.
    const QWebElement bubble = frame()->findFirstElement("div.bb1, div.bb2");
    QVERIFY(bubble.styleProperty("float", QWebElement::ComputedStyle) == "left" ||
            bubble.styleProperty("float", QWebElement::ComputedStyle) == "right");
    // No web address but the document type's and namespace's names, which are never fetched.
    const QString rest = QString(html)
                             .remove("http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd")
                             .remove("http://www.w3.org/1999/xhtml");
    QVERIFY(!rest.contains("http:") && !rest.contains("https:"));
}

void TestBubbleView::scrollToPos() {
    QVERIFY(load([&] { m_mgr->showBubble(listOf(120)); }));
    QSignalSpy started(m_view, &QWebView::loadStarted);
    // Positions count over the whole list; index 49 is the last message of page 1, which is
    // already shown, so only the anchor changes.
    m_mgr->scrollToPos(49);  // on the page shown: scrolls without loading
    QCOMPARE(m_mgr->curPage, 1);
    QCOMPARE(m_mgr->anchor, QString("sms_1049"));
    QVERIFY(frame()->scrollPosition().y() > 0);
    QTest::qWait(50);
    QCOMPARE(started.count(), 0);

    // Index 50 is the first message of page 2, which needs a load.
    QVERIFY(load([&] { m_mgr->scrollToPos(50); }));
    QCOMPARE(m_mgr->curPage, 2);
    QCOMPARE(m_mgr->anchor, QString("sms_1050"));
    QVERIFY(!frame()->findFirstElement("a[name=\"sms_1050\"]").isNull());
    QVERIFY(frame()->findFirstElement("a[name=\"sms_1049\"]").isNull());

    // The anchor is applied after the load: the last message of page 2 is scrolled to.
    QVERIFY(load([&] { m_mgr->scrollToPos(0); }));
    QCOMPARE(frame()->scrollPosition().y(),
             frame()->findFirstElement("a[name=\"sms_1000\"]").geometry().top());
    QVERIFY(load([&] { m_mgr->scrollToPos(99); }));
    QVERIFY(frame()->scrollPosition().y() > 0);

    // 120 is one past the last index and -1 is below the first; both leave the page unchanged.
    m_mgr->scrollToPos(120);
    m_mgr->scrollToPos(-1);
    QCOMPARE(m_mgr->curPage, 2);
}

void TestBubbleView::previousPageLandsAtEnd() {
    QVERIFY(load([&] { m_mgr->showBubble(listOf(150)); }));
    // 150 messages give three pages.
    QVERIFY(load([&] { m_mgr->lastPage(); }));
    QCOMPARE(m_mgr->curPage, 3);
    // The page's own previous-page link, clicked.
    const QWebElement link = frame()->findFirstElement("a[href=\"/pre_page\"]");
    QVERIFY(!link.isNull());
    QVERIFY(load([&] { clickElement(link); }));
    QCOMPARE(m_mgr->curPage, 2);
    QCOMPARE(m_mgr->anchor, QString("end"));
    // The page must be taller than the view, or scrolling to the end could not be told apart from
    // staying at the top.
    const int bottom = frame()->contentsSize().height() - m_view->height();
    QVERIFY(bottom > 0);
    QCOMPARE(frame()->scrollPosition().y(), bottom);

    // Paging forward lands at the top, within 40 pixels, above the first message.
    QVERIFY(load([&] { clickElement(frame()->findFirstElement("a[href=\"/next_page\"]")); }));
    QCOMPARE(m_mgr->curPage, 3);
    // Back at the top, above the page's first message.
    QVERIFY(frame()->scrollPosition().y() <= frame()->findFirstElement("a[name^=\"sms_\"]").geometry().top());
    QVERIFY(frame()->scrollPosition().y() < 40);
}

void TestBubbleView::dateLines() {
    // Four messages one minute apart, ten hours after the start; the last two are moved one day
    // later, giving two dates and so two date lines.
    QSharedPointer<WAMsgsListSource> src = listOf(4, 600000000 + 3600 * 10, 60);
    src->msgs[2].ZMESSAGEDATE += kDay;
    src->msgs[3].ZMESSAGEDATE += kDay;
    // This type gets an anchor but no bubble, so there are four anchors, three bubbles, and its
    // text never shows.
    src->msgs[3].ZMESSAGETYPE = WAMsgUrl;  // a type without bubble: anchor only
    src->msgs[3].ZTEXT = "invisible";
    QVERIFY(load([&] { m_mgr->showBubble(src); }));
    const QWebElementCollection notes = frame()->findAllElements("div.r");
    QCOMPARE(notes.count(), 2);
    QCOMPARE(notes.at(0).toPlainText().trimmed(),
             dtFromTimestamp(src->msgs[0].ZMESSAGEDATE).toString("dd MMM yyyy"));
    QCOMPARE(notes.at(1).toPlainText().trimmed(),
             dtFromTimestamp(src->msgs[2].ZMESSAGEDATE).toString("dd MMM yyyy"));
    QCOMPARE(anchorsOnPage(), 4);
    QCOMPARE(frame()->findAllElements("div.bb1, div.bb2").count(), 3);
    QVERIFY(!frame()->toPlainText().contains("invisible"));
    // The date line stands before the third message's bubble, after its anchor.
    const QString html = m_mgr->pageHtml(1);
    // The second date line comes after the anchor of message 1002, and the first date line comes
    // before the anchor of message 1001.
    QVERIFY(html.indexOf("sms_1002") < html.indexOf(notes.at(1).toPlainText().trimmed()));
    QVERIFY(html.indexOf("sms_1001") > html.indexOf(notes.at(0).toPlainText().trimmed()));
}

void TestBubbleView::missingAttachmentWarns_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("warning");
    // Paths of more than three components are cut to "..." plus the last three; markup in the name
    // is escaped, and an empty file counts as missing.
    QTest::newRow("missing, long path") << "/a/b/c/d.jpg"
                                        << "can not find ...b/c/d.jpg.";
    QTest::newRow("missing, short path") << "c/d.jpg"
                                         << "can not find c/d.jpg.";
    QTest::newRow("empty file") << "%T/empty.jpg"
                                << "can not find ...%E/empty.jpg.";
    QTest::newRow("markup in the name") << "/x/y/<b>z</b>.jpg"
                                        << "can not find ...y/&lt;b&gt;z&lt;/b&gt;.jpg.";
}

void TestBubbleView::missingAttachmentWarns() {
    QFETCH(QString, path);
    QFETCH(QString, warning);
    QTemporaryDir dir;
    QVERIFY(testutil::writeFile(dir.path() + "/empty.jpg", QByteArray()));
    const QStringList parts = dir.path().split('/');
    // %T becomes the temporary folder, and %E the last two components of that folder, so the
    // expected warning keeps exactly three components.
    path.replace("%T", dir.path());
    warning.replace("%E", parts.mid(parts.size() - 2).join('/'));
    // The opener records what would be opened, and Boxes records and answers message boxes, so
    // nothing real opens and no dialog blocks.
    testutil::RecordingOpener opener;
    Boxes boxes;
    m_mgr->onLinkClicked(attachmentLink(path, "jpg"));
    QCOMPARE(boxes.texts, QStringList{warning});
    // After the warning nothing may be opened within 300 ms.
    QVERIFY(opener.waitForCall(300).isEmpty());
}

void TestBubbleView::attachmentCopies_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("copy");
    QTest::addColumn<bool>("opensFile");
    // The copy is named by the file name, a dot and the lower-cased suffix; an empty suffix leaves
    // a trailing dot. For jpg and mov the copy itself is opened, for opus and the empty suffix the
    // folder is opened.
    QTest::newRow("image with its suffix") << "x.jpg"
                                           << "jpg"
                                           << "x.jpg.jpg" << true;
    QTest::newRow("suffix lower-cased") << "IMG.HEIC"
                                        << "MOV"
                                        << "IMG.HEIC.mov" << true;
    QTest::newRow("audio not in the list") << "voice.opus"
                                           << "opus"
                                           << "voice.opus.opus" << false;
    QTest::newRow("document: empty suffix") << "report.pdf"
                                            << ""
                                            << "report.pdf." << false;
}

void TestBubbleView::attachmentCopies() {
    QFETCH(QString, name);
    QFETCH(QString, suffix);
    QFETCH(QString, copy);
    QFETCH(bool, opensFile);
    QTemporaryDir dir;
    const QString path = dir.path() + "/" + name;
    QVERIFY(testutil::writeFile(path, "content"));
    const QUrl link = attachmentLink(path, suffix);
    // The copy's folder is the private temporary path plus the MD5 hex of the link text; it is
    // removed first so that this click makes the copy.
    const QString folder =
        g_privateTempPath() + "/" +
        QCryptographicHash::hash(link.toString().toUtf8(), QCryptographicHash::Md5).toHex();
    QDir(folder).removeRecursively();

    testutil::RecordingOpener opener;
    m_mgr->onLinkClicked(link);
    const QStringList args = opener.waitForCall();
    QCOMPARE(testutil::readFile(folder + "/" + copy), QByteArray("content"));
    const QString opened = opensFile ? folder + "/" + copy : folder;
    QCOMPARE(args, QStringList{QUrl::fromLocalFile(opened).toString(QUrl::FullyEncoded)});

    // A second click uses the copy already there.
    QVERIFY(testutil::writeFile(path, "changed"));
    testutil::RecordingOpener again;
    m_mgr->onLinkClicked(link);
    QCOMPARE(again.waitForCall().size(), 1);
    QCOMPARE(testutil::readFile(folder + "/" + copy), QByteArray("content"));
}

void TestBubbleView::clickInPage() {
    // A contact card in a page: its link is a file URL; the card is copied and its folder opened.
    QSharedPointer<WAMsgsListSource> src(new WAMsgsListSource);
    _Message card;
    card.Z_PK = 5;
    card.ZMESSAGETYPE = WAMsgContact;
    card.media.reset(new _MediaItem);
    card.media->Z_PK = 9;
    card.media->ZVCARDNAME = "Eve";
    card.media->vCards << "BEGIN:VCARD\nVERSION:3.0\nFN:Eve\nEND:VCARD";
    src->msgs << card;
    QVERIFY(load([&] { m_mgr->showBubble(src); }));
    const QWebElement link = frame()->findFirstElement("div.bb1 a");
    QVERIFY(!link.isNull());
    // The card's link in the page is a file URL, and its folder is derived from that URL's text in
    // the same MD5 way.
    const QUrl url(link.attribute("href"));
    QVERIFY(url.isLocalFile());
    const QString folder = g_privateTempPath() + "/" +
                           QCryptographicHash::hash(url.toString().toUtf8(), QCryptographicHash::Md5).toHex();

    testutil::RecordingOpener opener;
    // A real mouse click goes through the view's delegated link handling into the manager, so the
    // folder is opened and the card copied into it under its own name.
    clickElement(link);
    QCOMPARE(opener.waitForCall(), QStringList{QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded)});
    QVERIFY(testutil::readFile(folder + "/" + QFileInfo(url.toLocalFile()).fileName()).contains("FN:Eve"));
}

void TestBubbleView::otherLinks_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("opened");
    // Only http, https and mailto are passed to the opener; the other schemes are dropped without
    // a message box.
    QTest::newRow("https") << "https://example.com/a?b=1" << true;
    QTest::newRow("http") << "http://example.com/" << true;
    QTest::newRow("mailto") << "mailto:someone@example.com" << true;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("ftp") << "ftp://example.com/file" << false;
    QTest::newRow("data") << "data:text/html,<b>x</b>" << false;
}

void TestBubbleView::otherLinks() {
    QFETCH(QString, url);
    QFETCH(bool, opened);
    testutil::RecordingOpener opener;
    Boxes boxes;
    m_mgr->onLinkClicked(QUrl(url));
    // Waiting long when a call is expected and briefly otherwise, since proving that nothing was
    // opened costs the whole timeout.
    const QStringList args = opener.waitForCall(opened ? 20000 : 500);
    QCOMPARE(args, opened ? QStringList{QUrl(url).toString()} : QStringList());
    QVERIFY(boxes.texts.isEmpty());
}

void TestBubbleView::renderedChat() {
    QTemporaryDir dir;
    GeneratedStore store;
    QString err;
    // A generated store of three chats and 300 messages with media files is read as a real
    // database.
    QVERIFY2(store.generate(dir.path() + "/store",
                            {"--chats", "3", "--messages", "300", "--media-files", "yes"}, &err),
             qPrintable(err));
    QSharedPointer<AbsWhatsAppDb> db(new IOSWhatsAppDb(store.path("db"), store.path("contacts"),
                                                       QDir(store.path("media_root")),
                                                       QDir(store.path("profile_dir")), false));
    WhatsAppData data(db, 5000);
    db->loadDataThrow(data);

    // The group chat, with an emoji message of a member added to its first page.
    _ChatSession* group = nullptr;
    // The group with the smallest Z_PK is picked, so the same chat is used on every run.
    for (_ChatSession* c : data.chatSessions())
        if (c->group && (!group || c->Z_PK < group->Z_PK)) group = c;
    QVERIFY(group);
    WAMsgsDataSource chat(data, group, true);
    QSharedPointer<WAMsgsListSource> src(new WAMsgsListSource);
    // At most 49 messages, so that with the inserted one the whole list stays on a single page of
    // 50.
    for (qint64 i = 0; i < qMin<qint64>(chat.size(), 49); ++i) src->msgs << chat.msg(i);
    // A copy of the fourth message becomes a received text with two emoji; the unused Z_PK gives
    // it its own anchor, and a member is given if it has none so that a handle is shown.
    _Message emoji = src->msgs.at(3);
    emoji.Z_PK = 999999;
    emoji.ZMESSAGETYPE = WAMsgText;
    emoji.ZISFROMME = 0;
    emoji.media.reset();
    emoji.ZTEXT = QString::fromUtf8("party \xF0\x9F\x8E\x89 and \xF0\x9F\x98\x80");
    if (!emoji.member && !group->members.isEmpty()) emoji.member = group->members.values().first();
    src->msgs.insert(3, emoji);

    // The tall view lets the whole page be rendered into one image.
    m_view->resize(700, 3000);
    QVERIFY(load([&] { m_mgr->showBubble(src); }));
    // The page is painted onto white and saved next to the executable so the rendering can be
    // inspected.
    QImage shot(m_view->size(), QImage::Format_ARGB32);
    shot.fill(Qt::white);
    {
        QPainter p(&shot);
        frame()->render(&p);
    }
    const QString png = QCoreApplication::applicationDirPath() + "/bubble_page1.png";
    QVERIFY(shot.save(png));
    qInfo("rendered page: %s", qPrintable(png));

    const int width = m_view->width();
    const QWebElementCollection received = frame()->findAllElements("div.bb1");
    const QWebElementCollection sent = frame()->findAllElements("div.bb2");
    const QWebElementCollection notes = frame()->findAllElements("div.r");
    QVERIFY(received.count() > 0 && sent.count() > 0 && notes.count() > 0);
    // Received bubbles start within the left quarter, sent ones end within the right quarter, and
    // date lines are centred within 20 pixels.
    for (const QWebElement& e : received) QVERIFY(e.geometry().left() < width / 4);
    for (const QWebElement& e : sent) QVERIFY(e.geometry().right() > width * 3 / 4);
    for (const QWebElement& e : notes) QVERIFY(qAbs(e.geometry().center().x() - width / 2) < 20);

    // Frames are drawn: a received bubble's middle cell is white and its corner holds its outline.
    const QWebElement cell = received.at(0).findFirst("div.middle_middle");
    QVERIFY(cell.geometry().width() > 0 && cell.geometry().height() > 0);
    // Element geometry is used directly as pixel positions in the shot, which relies on the frame
    // being unscrolled; the received middle cell is white and the sent one a fixed colour.
    QCOMPARE(QColor(shot.pixel(cell.geometry().center())), QColor(Qt::white));
    const QWebElement sentCell = sent.at(0).findFirst("div.middle_middle");
    QCOMPARE(QColor(shot.pixel(sentCell.geometry().center())), QColor(220, 248, 198));

    // Member names in their colours.
    const QWebElementCollection handles = frame()->findAllElements("div.handle");
    QVERIFY(handles.count() > 0);
    for (const QWebElement& h : handles) {
        const QString style = h.attribute("style");
        // mid(6) drops "color:" and leaves "#rrggbb", which must equal the computed colour parsed
        // by cssColour.
        QVERIFY(style.startsWith("color:#"));
        QCOMPARE(cssColour(h.styleProperty("color", QWebElement::ComputedStyle)), QColor(style.mid(6)));
    }

    // Emoji as colour pictures: each picture shows saturated colour.
    const QWebElementCollection pictures = frame()->findAllElements("img[src^=\"wabb/emoji/\"]");
    QVERIFY(pictures.count() >= 2);
    for (const QWebElement& img : pictures) {
        const QRect r = img.geometry();
        // Each emoji picture must be drawn at least 12 by 12 pixels.
        QVERIFY(r.width() >= 12 && r.height() >= 12);
        int coloured = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x) {
                const QColor c(shot.pixel(x, y));
                // A pixel counts as coloured when both saturation and value exceed 100 of 255;
                // more than an eighth of the area must count, e.g. over 32 pixels of a 16 by 16
                // picture, so a grey or blank picture fails.
                if (c.hsvSaturation() > 100 && c.value() > 100) ++coloured;
            }
        QVERIFY2(coloured > r.width() * r.height() / 8, qPrintable(img.attribute("src")));
    }
}

TLX_TEST_MAIN(TestBubbleView)
#include "tst_bubbleview.moc"
