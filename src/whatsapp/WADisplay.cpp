// Texts and icons by which the user sees chats, group members and messages.
#include <QFileInfo>
#include <QImage>

#include "common/AppConstants.h"
#include "common/pathutil.h"
#include "common/utf8mac.h"
#include "whatsapp/WARecords.h"

namespace {

// A stored name that is only an address of the given server says nothing the number doesn't.
bool isRealName(const QString& name, const QString& serverSuffix) {
    // An empty name, or one that ends with the given server suffix in any letter case, does not
    // count as a name, and callers then fall back to the bare number.
    return !name.isEmpty() && !name.endsWith(serverSuffix, Qt::CaseInsensitive);
}

// The number is joined with no space between. For example, name "Ann" and a JID of "123@…" give
// "Ann(123)".
QString nameWithNumber(const QString& name, const QString& jid, bool withNumber) {
    if (!withNumber) return name;
    return name + QStringLiteral("(%1)").arg(getProfileName(jid));
}

}  // namespace

QString getProfileName(const QString& jid) {
    const int at = jid.indexOf(QLatin1Char('@'));
    return at < 0 ? jid : jid.left(at);
}

QString _ChatSession::profileName() const {
    return getProfileName(ZCONTACTJID);
}

// When there is no usable contact name, only the bare number is returned and withNumber is
// ignored, so the number never appears twice.
QString _GroupMember::displayName(bool withNumber) const {
    if (isRealName(ZCONTACTNAME, appconst::userSuffix()))
        return nameWithNumber(ZCONTACTNAME, ZMEMBERJID, withNumber);
    return getProfileName(ZMEMBERJID);
}

QString _ChatSession::displayName(bool withNumber, bool withMembers) const {
    if (!group) {
        // This is a personal chat. withMembers has no effect here.
        if (isRealName(ZPARTNERNAME, appconst::userSuffix()))
            return nameWithNumber(ZPARTNERNAME, ZCONTACTJID, withNumber);
        return getProfileName(ZCONTACTJID);
    }
    // A group title falls back to "Group" followed directly by the number, with no space. For
    // example, "42@…" gives "Group42".
    QString title = isRealName(ZPARTNERNAME, appconst::groupSuffix())
                        ? ZPARTNERNAME
                        : QStringLiteral("Group") + getProfileName(ZCONTACTJID);
    if (withMembers) {
        QStringList names;
        // Members come in sortedMembers() order, so the title is the same on every run. Names are
        // joined by a bare comma, and each one applies withNumber itself.
        for (const _GroupMember* m : sortedMembers()) names << m->displayName(withNumber);
        title += QStringLiteral(": ") + names.join(QLatin1Char(','));
    }
    return title;
}

QPixmap _ChatSession::icon() const {
    QPixmap pm;
    // Only PNG and JPEG are tried for the thumbnail. A thumbnail that fails both gets the stock
    // icon below.
    if (!thumbPath.isEmpty() && (pm.load(thumbPath, "PNG") || pm.load(thumbPath, "JPEG"))) return pm;
    // The broadcast test comes before the group test. If a resource fails to load, a null pixmap
    // is returned.
    if (ZCONTACTJID.contains(QLatin1String("@broadcast")))
        pm.load(QStringLiteral(":res/broadcast.png"));
    else if (group)
        pm.load(QStringLiteral(":res/group.png"));
    else
        pm.load(QStringLiteral(":res/contact.png"));
    return pm;
}

QString _Message::contactDisplay() const {
    // A message with no chat link has no contact text.
    if (!chat) return QString();
    QString text = chat->displayName(false, false);
    if (member) text += QStringLiteral(" - ") + member->displayName(false);
    return text;
}

QString _Message::groupEventDisplay() const {
    // Without a member link the event is shown as the user's own. Type 7 ignores who, and unknown
    // types show the stored text.
    const QString who = member ? member->displayName(false) : QStringLiteral("You");
    switch (ZGROUPEVENTTYPE) {
        case GroupEventSubjectChanged:
            return QStringLiteral("%1 changed the subject to \"%2\"").arg(who, ZTEXT);
        case GroupEventJoined:
            return QStringLiteral("%1 joined").arg(who);
        case GroupEventLeft:
            return QStringLiteral("%1 left").arg(who);
        case GroupEventIconChanged:
            return QStringLiteral("%1 changed the group icon").arg(who);
        case GroupEventRemoved:
            return QStringLiteral("Group has been removed");
        default:
            return ZTEXT;
    }
}

// Its labels are listed in kSummaryLabels (WARecords.h), which the message search relies on.
QString _Message::summary() const {
    // Group events skip the quoted prefix below.
    if (ZMESSAGETYPE == WAMsgGroupEvent) return groupEventDisplay();

    QString result;
    // A quoted prefix ends in "\n", so the message's own text starts on a new line.
    if (media && !media->quoted.stanzaId.isEmpty()) result += media->quoted.summary();
    // Emoji stay as they are: the list, the search and the exports show and find them.
    const QString& text = ZTEXT;
    const QString title = media ? media->ZTITLE : QString();
    // The stored text comes first, then the label, then the title after one space. For example,
    // text "hi" with title "cat" gives "hi[IMAGE] cat".
    auto labelled = [&](const char* label) {
        const QString l = QLatin1String(label);
        return text + (title.isEmpty() ? l : QStringLiteral("%1 %2").arg(l, title));
    };

    switch (ZMESSAGETYPE) {
        case WAMsgText:
            return result + text;
        case WAMsgImage:
            return result + labelled("[IMAGE]");
        case WAMsgVideo:
            return result + labelled("[VIDEO]");
        case WAMsgGif:
            return result + labelled("[GIF]");
        case WAMsgSticker:
            return result + labelled("[STICKER]");
        case WAMsgAudio:
            // Audio and contact messages drop the stored text, but location messages keep it.
            return result + QStringLiteral(" [AUDIO]");
        case WAMsgContact:
            return result + QStringLiteral(" [VCARD]");
        case WAMsgLocation:
            return result + text + QStringLiteral(" [LOCATION]");
        case WAMsgDocument:
            return result + QStringLiteral(" [DOCUMENT-%1]")
                                .arg(media ? media->documentName() : QStringLiteral("NONAME"));
        // Other types, WAMsgUrl among them, give an empty string.
        default:
            return QString();
    }
}

QString _MediaItem::documentName() const {
    // The trimmed title is made fit for a file name. When that leaves nothing, the media file's
    // own name is used instead, which is empty when there is no media path.
    const QString name = utf8mac_to(pathutil::encodeFileNameWin(ZTITLE.trimmed()));
    if (name.isEmpty()) return QFileInfo(mediaPath).fileName();
    return name;
}
