// Display texts of chats, members and messages, document names and chat icons.
#include <QApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "common/AppConstants.h"
#include "testutil.h"
#include "whatsapp/WARecords.h"

using testutil::units;

namespace {

// Suffixes joined to numbers below to form personal and group JIDs.
const QString kUser = appconst::userSuffix();
const QString kGroup = appconst::groupSuffix();

// Two UTF-16 code units built by units(), used to check that surrogate pairs pass through
// unchanged.
const QString kGrin = units({0xD83D, 0xDE00});

}  // namespace

class TestDisplay : public QObject {
    Q_OBJECT
private slots:
    void profileName_data();
    void profileName();
    void memberName_data();
    void memberName();
    void chatName_data();
    void chatName();
    void groupMembersInTitle();
    void contactDisplay_data();
    void contactDisplay();
    void groupEvents_data();
    void groupEvents();
    void summary_data();
    void summary();
    void documentName_data();
    void documentName();
    void icon_data();
    void icon();
};

// The expected text is everything before the first '@'; text without '@' stays whole, so "a@b@c"
// gives "a" and the empty string stays empty.
void TestDisplay::profileName_data() {
    QTest::addColumn<QString>("jid");
    QTest::addColumn<QString>("number");
    QTest::newRow("personal") << "491701234@" + QString(appconst::kUserServer) << "491701234";
    QTest::newRow("group") << "4917-1600000000" + kGroup << "4917-1600000000";
    QTest::newRow("no at sign") << "status"
                                << "status";
    QTest::newRow("first at sign") << "a@b@c"
                                   << "a";
    QTest::newRow("empty") << ""
                           << "";
}

// The free function and the chat's member must agree on every row.
void TestDisplay::profileName() {
    QFETCH(QString, jid);
    QFETCH(QString, number);
    QCOMPARE(getProfileName(jid), number);
    _ChatSession chat;
    chat.ZCONTACTJID = jid;
    QCOMPARE(chat.profileName(), number);
}

// With withNumber the JID's number follows the name in parentheses; with no name only the number
// shows; a name that is itself a JID, even in capitals and with another number, is replaced by the
// member's own number.
void TestDisplay::memberName_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("jid");
    QTest::addColumn<bool>("withNumber");
    QTest::addColumn<QString>("shown");
    QTest::newRow("name") << "Ann"
                          << "111" + kUser << false << "Ann";
    QTest::newRow("name and number") << "Ann"
                                     << "111" + kUser << true << "Ann(111)";
    QTest::newRow("no name") << ""
                             << "111" + kUser << true << "111";
    QTest::newRow("name is a JID") << "222" + kUser.toUpper() << "111" + kUser << false << "111";
}

void TestDisplay::memberName() {
    QFETCH(QString, name);
    QFETCH(QString, jid);
    QFETCH(bool, withNumber);
    _GroupMember m;
    m.ZCONTACTNAME = name;
    m.ZMEMBERJID = jid;
    QTEST(m.displayName(withNumber), "shown");
}

// Personal chats ignore withMembers; groups ignore withNumber. A nameless group, or one named with
// a group JID, shows "Group" plus its number, while a personal JID used as a group's name is kept
// as a name; a group with no members and withMembers shows "Family: ".
void TestDisplay::chatName_data() {
    QTest::addColumn<bool>("isGroup");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("jid");
    QTest::addColumn<bool>("withNumber");
    QTest::addColumn<bool>("withMembers");
    QTest::addColumn<QString>("shown");
    QTest::newRow("personal, name") << false << "Bob"
                                    << "333" + kUser << false << true << "Bob";
    QTest::newRow("personal, name and number") << false << "Bob"
                                               << "333" + kUser << true << false << "Bob(333)";
    QTest::newRow("personal, no name") << false << ""
                                       << "333" + kUser << true << true << "333";
    QTest::newRow("personal, name is a JID in capitals")
        << false << "333" + kUser.toUpper() << "333" + kUser << true << false << "333";
    QTest::newRow("group, name") << true << "Family"
                                 << "1-2" + kGroup << true << false << "Family";
    QTest::newRow("group, no name") << true << ""
                                    << "1-2" + kGroup << false << false << "Group1-2";
    QTest::newRow("group, name is a group JID")
        << true << "1-2" + kGroup.toUpper() << "1-2" + kGroup << false << false << "Group1-2";
    QTest::newRow("group, personal JID is a name")
        << true << "9" + kUser << "1-2" + kGroup << false << false << "9" + kUser;
    QTest::newRow("group without members") << true << "Family"
                                           << "1-2" + kGroup << false << true << "Family: ";
}

void TestDisplay::chatName() {
    QFETCH(bool, isGroup);
    QFETCH(QString, name);
    QFETCH(QString, jid);
    QFETCH(bool, withNumber);
    QFETCH(bool, withMembers);
    _GroupInfo group;
    _ChatSession chat;
    chat.ZPARTNERNAME = name;
    chat.ZCONTACTJID = jid;
    // Whether group is set is what makes the chat a group here; the local group outlives the call.
    if (isGroup) chat.group = &group;
    QTEST(chat.displayName(withNumber, withMembers), "shown");
}

// Members are sorted by key, ties by JID. Keys 7,3,12,5,5,1 give Eve (1), 899 (3), then for key 5
// the JIDs 896 and 897 (Dee), then Ann (7), Cy (12); nameless members show only their number, with
// no parentheses.
void TestDisplay::groupMembersInTitle() {
    _GroupInfo group;
    _ChatSession chat;
    chat.group = &group;
    chat.ZCONTACTJID = "1-2" + kGroup;
    _GroupMember members[6];
    const char* const names[] = {"Ann", "", "Cy", "Dee", "", "Eve"};
    const qint64 keys[] = {7, 3, 12, 5, 5, 1};
    for (int i = 0; i < 6; ++i) {
        members[i].Z_PK = keys[i];
        members[i].ZCONTACTNAME = names[i];
        members[i].ZMEMBERJID = QString::number(900 - i) + kUser;
    }
    // The members by key (then by JID), whatever order the hash walks in at this start.
    for (int seed : {1, 2, 3, 4}) {
        // Clearing and squeezing drop the old table, so each round's inserts build one under the
        // new seed and walk it in a different order.
        qSetGlobalQHashSeed(seed);
        chat.members.clear();
        chat.members.squeeze();
        for (_GroupMember& m : members) chat.members.insert(m.ZMEMBERJID, &m);
        QCOMPARE(chat.displayName(true, true),
                 QString("Group1-2: Eve(895),899,896,Dee(897),Ann(900),Cy(898)"));
        QCOMPARE(chat.displayName(false, true), QString("Group1-2: Eve,899,896,Dee,Ann,Cy"));
    }
    // -1 restores Qt's default seeding for the tests that follow.
    qSetGlobalQHashSeed(-1);
}

// Without a chat nothing shows even though a member is set; with both, the chat name and member
// name are joined by " - ".
void TestDisplay::contactDisplay_data() {
    QTest::addColumn<bool>("hasChat");
    QTest::addColumn<bool>("hasMember");
    QTest::addColumn<QString>("shown");
    QTest::newRow("no chat") << false << true << "";
    QTest::newRow("chat only") << true << false << "Family";
    QTest::newRow("chat and member") << true << true << "Family - Ann";
}

void TestDisplay::contactDisplay() {
    QFETCH(bool, hasChat);
    QFETCH(bool, hasMember);
    _GroupInfo group;
    _ChatSession chat;
    chat.group = &group;
    chat.ZPARTNERNAME = "Family";
    chat.ZCONTACTJID = "1-2" + kGroup;
    _GroupMember ann;
    ann.ZCONTACTNAME = "Ann";
    ann.ZMEMBERJID = "111" + kUser;
    chat.members.insert(ann.ZMEMBERJID, &ann);
    _Message m;
    m.chat = hasChat ? &chat : nullptr;
    m.member = hasMember ? &ann : nullptr;
    QTEST(m.contactDisplay(), "shown");
}

// Event 1 quotes the new subject, 2, 3 and 4 name the member or "You", 5 and 6 show the message
// text as it is, and 7 is the same with or without a member.
void TestDisplay::groupEvents_data() {
    QTest::addColumn<int>("event");
    QTest::addColumn<bool>("hasMember");
    QTest::addColumn<QString>("shown");
    QTest::newRow("subject, you") << 1 << false << "You changed the subject to \"Trip %1 2024\"";
    QTest::newRow("subject, member") << 1 << true << "Ann(x) changed the subject to \"Trip %1 2024\"";
    QTest::newRow("joined") << 2 << true << "Ann(x) joined";
    QTest::newRow("left") << 3 << false << "You left";
    QTest::newRow("icon") << 4 << true << "Ann(x) changed the group icon";
    QTest::newRow("event 5 shows the text") << 5 << true << "Trip %1 2024";
    QTest::newRow("event 6 shows the text") << 6 << false << "Trip %1 2024";
    QTest::newRow("removed") << 7 << true << "Group has been removed";
    QTest::newRow("removed, you") << 7 << false << "Group has been removed";
}

void TestDisplay::groupEvents() {
    QFETCH(int, event);
    QFETCH(bool, hasMember);
    QFETCH(QString, shown);
    _GroupMember ann;
    ann.ZCONTACTNAME = "Ann(x)";  // text that looks like a placeholder must stay text
    ann.ZMEMBERJID = "111" + kUser;
    _Message m;
    m.ZMESSAGETYPE = WAMsgGroupEvent;
    m.ZGROUPEVENTTYPE = event;
    // Together with the name "Ann(x)", a "%1" in the text checks that no placeholder substitution
    // touches either value.
    m.ZTEXT = "Trip %1 2024";
    m.member = hasMember ? &ann : nullptr;
    QCOMPARE(m.groupEventDisplay(), shown);
    // A group event's summary is its event line, with no quote in front.
    m.media.reset(new _MediaItem);
    m.media->quoted.stanzaId = "Q1";
    QCOMPARE(m.summary(), shown);
}

// Rows by type: 0 text; 1 image label right after any text, caption after a space; 2, 11, 15 the
// same form; 3 and 4 drop their text and start with a space; 5 appends " [LOCATION]" and ignores
// the title; 8 percent-encodes the document name, with "NONAME" without a media item; 7, 9 and 16
// show nothing, 9 not even its quote.
void TestDisplay::summary_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("hasMedia");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("quotedStanza");
    QTest::addColumn<QString>("shown");
    const QString quote = "[QUOTED]You: earlier[/QUOTED]\n";
    QTest::newRow("text") << 0 << "hello" << false << ""
                          << ""
                          << "hello";
    // Emoji stay as they are, sequences and old phones' private-use units included.
    const QString family = units({0xD83D, 0xDC68, 0x200D, 0xD83D, 0xDC69, 0x200D, 0xD83D, 0xDC67});
    QTest::newRow("text with emoji") << 0 << "hi " + kGrin + " there" + units({0xE001}) + family << false
                                     << ""
                                     << ""
                                     << "hi " + kGrin + " there" + units({0xE001}) + family;
    QTest::newRow("location text keeps its emoji") << 5 << "here " + kGrin << false << ""
                                                   << ""
                                                   << "here " + kGrin + " [LOCATION]";
    QTest::newRow("image without caption") << 1 << "" << true << ""
                                           << ""
                                           << "[IMAGE]";
    QTest::newRow("image, text right before the label") << 1 << "look" << true << ""
                                                        << ""
                                                        << "look[IMAGE]";
    QTest::newRow("image caption keeps its emoji") << 1 << "" << true << "beach " + kGrin << ""
                                                   << "[IMAGE] beach " + kGrin;
    QTest::newRow("image without media item") << 1 << "" << false << ""
                                              << ""
                                              << "[IMAGE]";
    QTest::newRow("video") << 2 << "" << true << "clip"
                           << ""
                           << "[VIDEO] clip";
    QTest::newRow("gif") << 11 << "" << true << ""
                         << ""
                         << "[GIF]";
    QTest::newRow("sticker") << 15 << "" << true << "s"
                             << ""
                             << "[STICKER] s";
    QTest::newRow("audio ignores its text") << 3 << "spoken" << true << ""
                                            << ""
                                            << " [AUDIO]";
    QTest::newRow("contact card") << 4 << "x" << true << ""
                                  << ""
                                  << " [VCARD]";
    QTest::newRow("location") << 5 << "Main St" << true << "ignored"
                              << ""
                              << "Main St [LOCATION]";
    QTest::newRow("document") << 8 << "x" << true << "Report: Q1?"
                              << ""
                              << " [DOCUMENT-Report%3a Q1%3f]";
    QTest::newRow("document without media item") << 8 << "" << false << ""
                                                 << ""
                                                 << " [DOCUMENT-NONAME]";
    QTest::newRow("document with blank title") << 8 << "" << true << "   "
                                               << ""
                                               << " [DOCUMENT-file.pdf]";
    QTest::newRow("reply") << 0 << "answer" << true << ""
                           << "S1" << quote + "answer";
    QTest::newRow("reply with image") << 1 << "" << true << "cap"
                                      << "S1" << quote + "[IMAGE] cap";
    QTest::newRow("type 7 shows nothing") << 7 << "http://x" << true << ""
                                          << ""
                                          << "";
    QTest::newRow("type 9 shows nothing, not even a quote") << 9 << "x" << true << ""
                                                            << "S1"
                                                            << "";
    QTest::newRow("type 16 shows nothing") << 16 << "x" << false << ""
                                           << ""
                                           << "";
}

// The quoted message text "earlier" is set on every media item, yet a quote appears only in rows
// whose stanza is non-empty; the fixed media path supplies "file.pdf" when a document title is
// blank.
void TestDisplay::summary() {
    QFETCH(int, type);
    QFETCH(QString, text);
    QFETCH(bool, hasMedia);
    QFETCH(QString, title);
    QFETCH(QString, quotedStanza);
    _Message m;
    m.ZMESSAGETYPE = type;
    m.ZTEXT = text;
    if (hasMedia) {
        m.media.reset(new _MediaItem);
        m.media->ZTITLE = title;
        m.media->mediaPath = "/store/Media/file.pdf";
        m.media->quoted.stanzaId = quotedStanza;
        m.media->quoted.msg.set_text("earlier");
    }
    QTEST(m.summary(), "shown");
}

// Whitespace is trimmed; '/', '\' and '*' become %2f, %5c and %2a; a precomposed é is decomposed
// into e plus a combining accent; the reserved "CON" is encoded letter by letter; a blank title
// falls back to the media file's own name, spaces kept; with neither the name is empty.
void TestDisplay::documentName_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("mediaPath");
    QTest::addColumn<QString>("name");
    QTest::newRow("trimmed") << "  Plan.pdf \t"
                             << "/m/x.pdf"
                             << "Plan.pdf";
    QTest::newRow("forbidden characters") << "a/b\\c*d"
                                          << "/m/x.pdf"
                                          << "a%2fb%5cc%2ad";
    QTest::newRow("decomposed") << QString::fromUtf8("Caf\xc3\xa9.doc") << "/m/x.doc"
                                << QString::fromUtf8("Cafe\xcc\x81.doc");
    QTest::newRow("reserved name") << "CON"
                                   << "/m/x"
                                   << "%43%4f%4e";
    QTest::newRow("blank title, file name") << " "
                                            << "/m/sub/scan 1.pdf"
                                            << "scan 1.pdf";
    QTest::newRow("no title, no file") << ""
                                       << ""
                                       << "";
}

void TestDisplay::documentName() {
    QFETCH(QString, title);
    QFETCH(QString, mediaPath);
    _MediaItem item;
    item.ZTITLE = title;
    item.mediaPath = mediaPath;
    QTEST(item.documentName(), "name");
}

// A readable picture file wins whatever the chat; otherwise the chat kind picks a resource, with
// broadcast checked before group, and the broadcast match is case-sensitive, so "1@Broadcast" gets
// the contact icon.
void TestDisplay::icon_data() {
    QTest::addColumn<QString>("thumb");  // "png", "jpeg", "junk" or "" (missing)
    QTest::addColumn<QString>("jid");
    QTest::addColumn<bool>("isGroup");
    QTest::addColumn<QString>("expected");  // resource, or "thumb"
    QTest::newRow("png thumbnail") << "png"
                                   << "1" + kUser << false << "thumb";
    QTest::newRow("jpeg thumbnail") << "jpeg"
                                    << "1-2" + kGroup << true << "thumb";
    QTest::newRow("missing: contact") << ""
                                      << "1" + kUser << false << ":res/contact.png";
    QTest::newRow("missing: group") << ""
                                    << "1-2" + kGroup << true << ":res/group.png";
    QTest::newRow("not a picture: broadcast before group") << "junk"
                                                           << "1@broadcast" << true << ":res/broadcast.png";
    QTest::newRow("Broadcast in capitals is no broadcast") << ""
                                                           << "1@Broadcast" << false << ":res/contact.png";
}

void TestDisplay::icon() {
    QFETCH(QString, thumb);
    QFETCH(QString, jid);
    QFETCH(bool, isGroup);
    QFETCH(QString, expected);
    // The directory and its file are removed when the test ends; for rows with an empty thumb the
    // path is never created.
    QTemporaryDir dir;
    const QString path = dir.filePath("1.thumb");
    // The thumbnail is a uniform 8×6 colour; JPEG is lossy, so the check below allows the green
    // channel to differ from 200 by less than 8.
    QImage picture(8, 6, QImage::Format_RGB32);
    picture.fill(QColor(10, 200, 30));
    if (thumb == "png" || thumb == "jpeg") {
        QVERIFY(picture.save(path, thumb == "png" ? "PNG" : "JPEG"));
    } else if (thumb == "junk") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not a picture");
    }
    _GroupInfo group;
    _ChatSession chat;
    chat.ZCONTACTJID = jid;
    chat.thumbPath = path;
    if (isGroup) chat.group = &group;
    const QImage shown = chat.icon().toImage();
    QVERIFY(!shown.isNull());
    if (expected == "thumb") {
        QCOMPARE(shown.size(), picture.size());
        QVERIFY(qAbs(qGreen(shown.pixel(3, 3)) - 200) < 8);
    } else {
        // Both through QPixmap, which keeps its pixels premultiplied.
        const QImage resource = QPixmap(expected).toImage();
        QVERIFY2(!resource.isNull(), qPrintable(expected));
        QCOMPARE(shown, resource);
        // Checking against the other two resources shows the images differ, so matching the
        // expected one is meaningful.
        for (const char* other : {":res/contact.png", ":res/group.png", ":res/broadcast.png"}) {
            if (expected != QLatin1String(other)) QVERIFY(shown != QPixmap(other).toImage());
        }
    }
}

TLX_TEST_MAIN(TestDisplay)
#include "tst_display.moc"
