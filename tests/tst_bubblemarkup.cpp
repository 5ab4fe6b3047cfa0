// The chat-bubble fragments: escaping, emoji pictures, sender colours, attachment links
// and what each message type shows. Fragments are read back as XML, so a stray quote or
// tag in an attribute or text shows as a parse error or a foreign element.
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QUrlQuery>
#include <QXmlStreamReader>
#include <QtTest>

#include "common/PrivateTempDir.h"
#include "testutil.h"
#include "view/BubbleMarkup.h"

namespace {

// A start element as read back from a fragment: its name and every attribute it carries.
struct Element {
    QString name;
    QXmlStreamAttributes attrs;
};

// The elements of a fragment, in document order; fails the test when it is not well-formed.
QList<Element> elements(const QString& html, QString* text = nullptr) {
    // The fragment is wrapped in a root element so that several top-level elements or bare text
    // still parse as one document; the root itself is skipped below.
    QXmlStreamReader xml("<root>" + html + "</root>");
    QList<Element> out;
    // On a parse error atEnd() turns true, so the loop stops at the first error rather than
    // spinning.
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() != QLatin1String("root"))
            out.append({xml.name().toString(), xml.attributes()});
        else if (xml.isCharacters() && text)
            *text += xml.text();
    }
    // On error the whole result is replaced by one element named "PARSE ERROR", so list
    // comparisons fail visibly and hostileNamesStayText can look for that name; the warning shows
    // both the reason and the fragment.
    if (xml.hasError())
        qWarning("not well-formed: %s in %s", qPrintable(xml.errorString()), qPrintable(html));
    return xml.hasError() ? QList<Element>{{"PARSE ERROR", {}}} : out;
}

// Collects the attribute's values from each element of that name that has the attribute, in
// document order; elements without it are skipped, so the list can be shorter than the number of
// such elements.
QStringList values(const QList<Element>& els, const QString& element, const QString& attr) {
    QStringList out;
    for (const Element& e : els)
        if (e.name == element && e.attrs.hasAttribute(attr)) out << e.attrs.value(attr).toString();
    return out;
}

// Element names in document order, including the "PARSE ERROR" marker when parsing failed.
QStringList names(const QList<Element>& els) {
    QStringList out;
    for (const Element& e : els) out << e.name;
    return out;
}

// A message with Z_PK 42 and the given type, whose media item uses path as both stored and display
// path; thumb stays empty unless given, and tests override displayPath when the two must differ.
_Message mediaMessage(int type, const QString& path, const QString& thumb = QString()) {
    _Message m;
    m.Z_PK = 42;
    m.ZMESSAGETYPE = type;
    m.media.reset(new _MediaItem);
    m.media->mediaPath = path;
    m.media->displayPath = path;
    m.media->thumbPath = thumb;
    return m;
}

}  // namespace

// QtTest runs these slots in declared order; each _data slot feeds its rows to the slot of the
// same name.
class TestBubbleMarkup : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void htmlEncode_data();
    void htmlEncode();
    void emojiPictures();
    void memberColours();
    void audioDuration_data();
    void audioDuration();
    void attachmentLinks_data();
    void attachmentLinks();
    void hostileNamesStayText_data();
    void hostileNamesStayText();
    void pictures();
    void contactCard();
    void bubbleParts();
    void wabbFolder_data();
    void wabbFolder();

private:
    // Holds the thumbnail written by pictures(); initTestCase fails the run early if it could not
    // be created.
    QTemporaryDir m_dir;
};

void TestBubbleMarkup::initTestCase() {
    QVERIFY(m_dir.isValid());
}

// Plain text in, expected markup out: '<', '>' and '&' are escaped, a newline becomes <br/>, an
// entity already in the text is escaped again, and quotes pass unchanged.
void TestBubbleMarkup::htmlEncode_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("html");
    QTest::newRow("markup and line break") << "a<b & c\nd"
                                           << "a&lt;b &amp; c<br/>d";
    QTest::newRow("escaped again") << "&lt;"
                                   << "&amp;lt;";
    QTest::newRow("greater-than, quotes stay") << "x>y \"q\" 'a'"
                                               << "x&gt;y \"q\" 'a'";
    QTest::newRow("plain") << "hello"
                           << "hello";
    // A private-use code point with no picture is neither dropped nor replaced.
    QTest::newRow("emoji without picture stays")
        << testutil::units({0xE001, 'x'}) << testutil::units({0xE001, 'x'});
}

void TestBubbleMarkup::htmlEncode() {
    QFETCH(QString, text);
    QFETCH(QString, html);
    QCOMPARE(g_htmlEncode(text), html);
}

void TestBubbleMarkup::emojiPictures() {
    // The pictures lie in wabb beside the executable.
    QVERIFY(QFileInfo(QCoreApplication::applicationDirPath() + "/wabb/emoji/1F600.png").isFile());
    // U+1F600 as UTF-8 bytes; its picture is named by its hex code point.
    QCOMPARE(g_htmlEncode(QString::fromUtf8("hi \xF0\x9F\x98\x80")),
             QString("hi <img src=\"wabb/emoji/1F600.png\" />"));
    QCOMPARE(emojiPictureAddress("1F600"), QString("wabb/emoji/1F600.png"));

    // A skin tone, a family, a flag and a keycap: one picture each, the font's own.
    const QString sequences =
        g_htmlEncode(QString::fromUtf8(u8"\U0001F44D\U0001F3FD \U0001F468\u200D\U0001F469\u200D\U0001F467 "
                                       u8"\U0001F1E9\U0001F1EA 1\uFE0F\u20E3"));
    // Each emoji sequence must become exactly one img, named by its code points in hex joined with
    // '-'; the keycap '1' appears as 31 and its FE0F selector is left out of the name.
    const QStringList drawn = values(elements(sequences), "img", "src");
    QCOMPARE(drawn, QStringList({"wabb/emoji/1F44D-1F3FD.png", "wabb/emoji/1F468-200D-1F469-200D-1F467.png",
                                 "wabb/emoji/1F1E9-1F1EA.png", "wabb/emoji/31-20E3.png"}));
    // Each named file must exist and load as a square image.
    for (const QString& address : drawn) {
        const QImage picture(QCoreApplication::applicationDirPath() + "/" + address);
        QVERIFY2(!picture.isNull() && picture.width() == picture.height(), qPrintable(address));
    }
    // Pictures with nothing but blanks between them: no part of a sequence is left over.
    QString between;
    // Only character data is collected, so the three separating spaces are all that may remain; a
    // leftover joiner, selector or tone modifier would show up as extra text.
    elements(sequences, &between);
    QCOMPARE(between, QString("   "));

    // A sequence without a picture of its own shows its parts' pictures.
    QCOMPARE(values(elements(emoji_replace_handler(nullptr, "1F600-1F3FD-FFFFF")), "img", "src"),
             QStringList({"wabb/emoji/1F600.png", "wabb/emoji/1F3FD.png"}));
    // A part that is not hex makes the whole handler result empty.
    QCOMPARE(emoji_replace_handler(nullptr, "1F600-zz"), QString());

    // Escaping and pictures together; a code point the program has no picture of stays a character.
    const QString mixed = g_htmlEncode(QString::fromUtf8("<\xE2\x9C\x85> &") + testutil::units({0xE537}));
    QCOMPARE(mixed, "&lt;<img src=\"wabb/emoji/2705.png\" />&gt; &amp;" + testutil::units({0xE537}));
    QCOMPARE(emoji_replace_handler(nullptr, "E537"), testutil::units({0xE537}));
    // Pictures are local files, never web addresses.
    QVERIFY(!mixed.contains("http"));
}

// The two expected colours are pinned to these two members; any change in how a member's colour is
// chosen shows here.
void TestBubbleMarkup::memberColours() {
    _GroupMember one, two;
    one.Z_PK = 1;
    one.ZMEMBERJID = "491@s.whatsapp.net";
    two.Z_PK = 2;
    two.ZMEMBERJID = "492@s.whatsapp.net";
    _Message a, b, own;
    a.member = &one;
    a.ZTEXT = "x";
    b.member = &two;
    // The own message has no member, which is why it must get no handle.
    own.ZISFROMME = 1;
    const QList<Element> ea = elements(showMessage(&a));
    const QList<Element> eb = elements(showMessage(&b));
    // filter keeps only style values containing "color", so other styles on the bubble's divs do
    // not affect the comparison.
    QCOMPARE(values(ea, "div", "style").filter("color"), QStringList({"color:#6bde2f"}));
    QCOMPARE(values(eb, "div", "style").filter("color"), QStringList({"color:#214ec6"}));
    // Received bubbles are bb1, sent ones bb2; only messages with a member get a handle.
    QCOMPARE(values(ea, "div", "class").first(), QString("bb1"));
    const QList<Element> eo = elements(showMessage(&own));
    QCOMPARE(values(eo, "div", "class").first(), QString("bb2"));
    QVERIFY(!values(eo, "div", "class").contains("handle"));
    QVERIFY(values(ea, "div", "class").contains("handle"));
}

void TestBubbleMarkup::audioDuration_data() {
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("shown");
    // Seconds are shown as minutes' and seconds'' with no hours: 65 gives 1' 5'' and 3600 gives
    // 60' 0''.
    QTest::newRow("65 s") << 65 << "1' 5''";
    QTest::newRow("0 s") << 0 << "0' 0''";
    QTest::newRow("1 h") << 3600 << "60' 0''";
}

void TestBubbleMarkup::audioDuration() {
    QFETCH(int, seconds);
    QFETCH(QString, shown);
    // The .opus suffix of the path is what the link's sf parameter must carry.
    _Message m = mediaMessage(WAMsgAudio, "/a/voice.opus");
    m.media->ZMOVIEDURATION = seconds;
    QString text;
    const QList<Element> els = elements(showMessage(&m), &text);
    QVERIFY(text.contains(shown));
    QCOMPARE(values(els, "img", "src"), QStringList({"wabb/voice.png"}));
    // value(0) yields an empty string when there is no link, so the check fails instead of
    // crashing.
    const QUrl link(values(els, "a", "href").value(0));
    QCOMPARE(QUrlQuery(link).queryItemValue("sf"), QString("opus"));
}

// Rows show where the sf suffix comes from: the display path's own suffix with its case kept
// ("JPG"), otherwise a default by type (jpg for images, mp4 for video and gif, aac for audio);
// documents and stickers get an empty suffix even when the path has one.
void TestBubbleMarkup::attachmentLinks_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("suffix");
    QTest::newRow("image with suffix") << int(WAMsgImage) << "/m/p/IMG_1.JPG"
                                       << "JPG";
    QTest::newRow("image without suffix") << int(WAMsgImage) << "/m/p/IMG_1"
                                          << "jpg";
    QTest::newRow("video without suffix") << int(WAMsgVideo) << "/m/v/clip"
                                          << "mp4";
    QTest::newRow("gif without suffix") << int(WAMsgGif) << "/m/v/anim"
                                        << "mp4";
    QTest::newRow("audio without suffix") << int(WAMsgAudio) << "/m/a/voice"
                                          << "aac";
    QTest::newRow("document") << int(WAMsgDocument) << "/m/d/report.pdf"
                              << "";
    QTest::newRow("sticker") << int(WAMsgSticker) << "/m/s/sticker.webp"
                             << "";
    // A non-ASCII letter, an ampersand and quotes must survive the round trip through the link.
    QTest::newRow("non-ASCII path") << int(WAMsgImage) << QString::fromUtf8("/m/\xC3\xBC & \"q\".png")
                                    << "png";
}

void TestBubbleMarkup::attachmentLinks() {
    QFETCH(int, type);
    QFETCH(QString, path);
    QFETCH(QString, suffix);
    // The link names the display path (the file, or its thumbnail while it is missing).
    _Message m = mediaMessage(type, "/stored/elsewhere.bin");
    m.media->displayPath = path;
    const QString html = showMessage(&m);
    const QStringList hrefs = values(elements(html), "a", "href");
    QCOMPARE(hrefs.size(), 1);
    const QUrl link(hrefs.first());
    QCOMPARE(link.scheme(), QString("atta"));
    const QUrlQuery query(link);
    // ph holds the UTF-8 bytes of the path in hex: "/m" is encoded as "2f6d", and decoding it must
    // give the path back exactly.
    QCOMPARE(QString::fromUtf8(QByteArray::fromHex(query.queryItemValue("ph").toLatin1())), path);
    QCOMPARE(query.queryItemValue("sf"), suffix);
    // An empty suffix is still written, as a trailing "sf=".
    if (suffix.isEmpty()) QVERIFY(hrefs.first().endsWith("sf="));
    // attachmentLink must build exactly the URL embedded in the markup, since the view's click
    // handler decodes that same form.
    QCOMPARE(attachmentLink(path, suffix), link);
}

void TestBubbleMarkup::hostileNamesStayText_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    // Contains a tag, an event attribute, an entity and single quotes; each row places it in a
    // different field of the message.
    const QString evil = "<b onmouseover=\"x\">&amp;'q'</b>";
    QTest::newRow("text") << int(WAMsgText) << "text" << evil;
    QTest::newRow("image caption") << int(WAMsgImage) << "title" << evil;
    QTest::newRow("location name") << int(WAMsgLocation) << "vcardname" << evil;
    QTest::newRow("document title") << int(WAMsgDocument) << "title"
                                    << "a&b <c>";
    QTest::newRow("document file name") << int(WAMsgDocument) << "path"
                                        << "/m/x&y <b>'z'<b>.pdf";
    QTest::newRow("member name") << int(WAMsgText) << "member" << evil;
    QTest::newRow("url message") << int(WAMsgUrl) << "text" << evil;
}

void TestBubbleMarkup::hostileNamesStayText() {
    QFETCH(int, type);
    QFETCH(QString, field);
    QFETCH(QString, value);
    _Message m = mediaMessage(type, "/m/file.bin");
    _GroupMember member;
    member.Z_PK = 3;
    member.ZMEMBERJID = "493@s.whatsapp.net";
    // Only the field named by the row is set; the others keep mediaMessage's defaults.
    if (field == "text") m.ZTEXT = value;
    if (field == "title") m.media->ZTITLE = value;
    if (field == "vcardname") m.media->ZVCARDNAME = value;
    if (field == "path") m.media->mediaPath = m.media->displayPath = value;
    if (field == "member") {
        member.ZCONTACTNAME = value;
        m.member = &member;
    }
    QString text;
    const QList<Element> els = elements(showMessage(&m), &text);
    // No b or i element and no parse error means the value was escaped wherever it landed, in text
    // or in an attribute.
    QVERIFY(!names(els).contains("b"));
    QVERIFY(!names(els).contains("i"));
    QVERIFY(!names(els).contains("PARSE ERROR"));
    // What was typed reads as typed (a document name in its file-safe form).
    const QString expected = field == "path" ? QFileInfo(value).fileName() : value;
    // Documents are shown as "Document: " plus documentName(), so the check uses that form rather
    // than the raw title or path.
    if (type == WAMsgDocument)
        QVERIFY2(text.contains("Document: " + m.media->documentName()), qPrintable(text));
    else
        QVERIFY2(text.contains(expected), qPrintable(text));
}

void TestBubbleMarkup::pictures() {
    // A thumbnail with quotes in its name is linked as a file URL, inside its attribute.
    const QString thumb = m_dir.path() + "/th \"1\" 'a'.jpg";
    QVERIFY(testutil::writeFile(thumb, "jpeg"));
    _Message image = mediaMessage(WAMsgImage, "/m/x.jpg", thumb);
    QList<Element> els = elements(showMessage(&image));
    QCOMPARE(values(els, "img", "src"), QStringList({QUrl::fromLocalFile(thumb).toString()}));
    // Image thumbnails are limited to 200 pixels in both directions.
    QVERIFY(values(els, "img", "style").first().contains("max-width:200px;max-height:200px;"));

    // When the thumbnail file is missing the shared empty photo is used instead, and video
    // pictures are limited to 128 pixels wide.
    _Message video = mediaMessage(WAMsgVideo, "/m/x.mp4", m_dir.path() + "/missing.jpg");
    els = elements(showMessage(&video));
    QCOMPARE(values(els, "img", "src"), QStringList({"wabb/empty_photo.jpg"}));
    QVERIFY(values(els, "img", "style").first().contains("max-width:128px;"));

    _Message place = mediaMessage(WAMsgLocation, QString(), m_dir.path() + "/missing.jpg");
    place.media->ZVCARDNAME = "Berlin";
    els = elements(showMessage(&place));
    QCOMPARE(values(els, "img", "src"), QStringList({"wabb/empty_photo.jpg"}));

    // A folder or an empty path is not taken as a picture, so the fallback address is returned
    // unchanged.
    QCOMPARE(imgSrcUrlPath(m_dir.path(), "fb"), QString("fb"));  // a folder is no picture
    QCOMPARE(imgSrcUrlPath(QString(), "fb"), QString("fb"));
    // The link's '&' is escaped as &amp; inside href, the size goes into both max-width and
    // max-height, and the extra attributes follow src verbatim.
    QCOMPARE(imgClickableHtml(QUrl("atta:///?ph=00&sf=jpg"), "http://host/p.png", 10, "alt=\"x\""),
             QString("<a href=\"atta:///?ph=00&amp;sf=jpg\"><img style=\"max-width:10px;max-height:10px;\" "
                     "src=\"http://host/p.png\" alt=\"x\"/></a>"));
}

void TestBubbleMarkup::contactCard() {
    _Message card = mediaMessage(WAMsgContact, QString());
    card.Z_PK = 77;
    card.media->Z_PK = 5;
    card.media->ZVCARDNAME = "Eve <&>";
    card.media->vCards << "BEGIN:VCARD\nVERSION:3.0\nFN:Eve\nTEL:+49123\nEND:VCARD";
    QString text;
    const QList<Element> els = elements(showMessage(&card), &text);
    const QStringList hrefs = values(els, "a", "href");
    QCOMPARE(hrefs.size(), 1);
    // The only link is a file URL to the vCard written out for this message.
    const QString cardFile = QUrl(hrefs.first()).toLocalFile();
    // Written into the private temporary folder under the item's prefix.
    QCOMPARE(QFileInfo(cardFile).absolutePath(), QDir(g_privateTempPath()).absolutePath());
    // The file name is the media item's prefix for message 77 plus ".vcf".
    QCOMPARE(QFileInfo(cardFile).fileName(), card.media->vCardFileNamePrefix(77) + ".vcf");
    QVERIFY(testutil::readFile(cardFile).contains("FN:Eve"));
    // The name with '<' and '&' must read back as typed, which needs it escaped in the markup.
    QVERIFY(text.contains("Eve <&>"));
    // No photo in the card: the contact picture.
    QCOMPARE(values(els, "img", "src"), QStringList({"wabb/contact.png"}));
}

void TestBubbleMarkup::bubbleParts() {
    _Message m;
    // Even with no media item a full frame is drawn: the outer bubble, the nine frame cells, the
    // time and a clearing div.
    m.ZMESSAGETYPE = WAMsgImage;  // a media type without media item
    m.ZMESSAGEDATE = 600000000;
    QString text;
    QList<Element> els = elements(showMessage(&m), &text);
    QCOMPARE(values(els, "div", "class"),
             QStringList({"bb1", "bb_bg top_left", "bb_bg top_middle", "bb_bg top_right", "bb_bg middle_left",
                          "bb_bg middle_middle", "bb_bg middle_right", "bb_bg bottom_left",
                          "bb_bg bottom_middle", "bb_bg bottom_right", "bb_time", "clear"}));
    // The time, formatted "hh:mm ap" from the message date, is the only text, so a missing media
    // item adds nothing visible.
    QCOMPARE(text, dtFromTimestamp(600000000).time().toString("hh:mm ap"));

    // A quoted part precedes the content.
    _Message reply = mediaMessage(WAMsgText, QString());
    reply.ZTEXT = "answer";
    reply.media->quoted.stanzaId = "ABC";
    reply.media->quoted.msg.set_text("question <q>");
    text.clear();
    els = elements(showMessage(&reply), &text);
    // The quoted text is wrapped in [QUOTED] markers with a "You: " prefix, and its markup is
    // escaped so it reads back as typed.
    const int quote = text.indexOf("[QUOTED]You: question <q>[/QUOTED]");
    QVERIFY2(quote >= 0, qPrintable(text));
    QVERIFY(quote < text.indexOf("answer"));

    // Centred notes.
    text.clear();
    // A centred note uses the "r" frame; its text is escaped and reads back unchanged.
    els = elements(showCenterInfo("12 Mar 2020 <x>"), &text);
    QCOMPARE(values(els, "div", "class").mid(0, 2), QStringList({"r", "bb_bg top_left"}));
    QCOMPARE(text, QString("12 Mar 2020 <x>"));
    QVERIFY(!showCenterInfo("x").contains("http"));
}

void TestBubbleMarkup::wabbFolder_data() {
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QList<int>>("borders");  // top, right, bottom, left
    // Frame border sizes in pixels for each prefix, in the order top, right, bottom, left.
    QTest::newRow("r") << "r" << QList<int>{5, 7, 7, 7};
    QTest::newRow("bb1") << "bb1" << QList<int>{6, 7, 19, 22};
    QTest::newRow("bb2") << "bb2" << QList<int>{7, 19, 19, 8};
}

void TestBubbleMarkup::wabbFolder() {
    QFETCH(QString, prefix);
    QFETCH(QList<int>, borders);
    const QString wabb = wabbDirPath();
    // The folder is "wabb" next to the executable, which is where the relative addresses in the
    // markup resolve.
    QCOMPARE(wabb, QCoreApplication::applicationDirPath() + "/wabb");
    // The nine cells of a frame: corners as large as the borders, edges as thick.
    const int top = borders[0], right = borders[1], bottom = borders[2], left = borders[3];
    QList<QImage> cells;
    // Cells are prefix_01 to prefix_09, row by row; arg pads the number to two digits, so cell 5
    // is "05", and cell i is stored at index i-1.
    for (int i = 1; i <= 9; ++i) {
        const QImage img(QStringLiteral("%1/%2_%3.png").arg(wabb, prefix).arg(i, 2, 10, QLatin1Char('0')));
        QVERIFY2(!img.isNull(), qPrintable(prefix + QString::number(i)));
        cells << img;
    }
    // The corners are as large as the two borders they join: the bb1 top-left corner must be 22 by
    // 6.
    QCOMPARE(cells[0].size(), QSize(left, top));
    QCOMPARE(cells[2].size(), QSize(right, top));
    QCOMPARE(cells[6].size(), QSize(left, bottom));
    QCOMPARE(cells[8].size(), QSize(right, bottom));
    QCOMPARE(cells[1].height(), top);
    QCOMPARE(cells[7].height(), bottom);
    QCOMPARE(cells[3].width(), left);
    QCOMPARE(cells[5].width(), right);
    // The middle cell lines up with the top edge's width and the left edge's height so the three
    // rows and columns meet without gaps.
    QCOMPARE(cells[4].width(), cells[1].width());
    QCOMPARE(cells[4].height(), cells[3].height());
    // The middle is filled, not transparent.
    QCOMPARE(qAlpha(cells[4].pixel(cells[4].width() / 2, cells[4].height() / 2)), 255);

    // Other pictures the markup refers to by fixed names.
    for (const char* name : {"voice.png", "contact.png", "empty_photo.jpg"})
        QVERIFY2(!QImage(wabb + "/" + name).isNull(), name);
    const QByteArray css = testutil::readFile(wabb + "/style.css");
    for (const char* cls : {".bb1", ".bb2", ".r", ".bb_bg", ".top_left", ".middle_middle", ".bottom_right",
                            ".handle", ".bb_time", ".clear"})
        QVERIFY2(css.contains(cls), cls);
    // The style sheet must use this prefix's middle cell picture, e.g. url(bb1_05.png).
    QVERIFY(css.contains(QStringLiteral("url(%1_05.png)").arg(prefix).toLatin1()));
}

TLX_TEST_MAIN(TestBubbleMarkup)
#include "tst_bubblemarkup.moc"
