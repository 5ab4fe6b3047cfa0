#pragma once
// In-memory rows of one WhatsApp message store (ChatStorage.sqlite).
// Plain records: fields named after their columns, links as plain or shared pointers.
#include <QColor>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPixmap>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include "wa_quoted.pb.h"

struct _ChatSession;
struct _GroupInfo;
struct _GroupMember;
struct _MediaItem;

// Message types (ZMESSAGETYPE).
enum WAMessageType {
    WAMsgText = 0,
    WAMsgImage = 1,
    WAMsgVideo = 2,
    WAMsgAudio = 3,
    WAMsgContact = 4,
    WAMsgLocation = 5,
    WAMsgGroupEvent = 6,
    WAMsgUrl = 7,
    WAMsgDocument = 8,
    WAMsgGif = 11,
    WAMsgSticker = 15,
};

// Group-event types (ZGROUPEVENTTYPE of a type-6 message).
enum GroupEventType {
    GroupEventSubjectChanged = 1,
    GroupEventJoined = 2,
    GroupEventLeft = 3,
    GroupEventIconChanged = 4,
    GroupEventRemoved = 7,
};

// Kinds of chat address.
enum JIDType {
    JIDTypeNone = 0,
    JIDTypeUser = 1,
    JIDTypeGroup = 2,
    JIDTypeBroadcast = 3,
};

// The time of a receipt: a local QDateTime, assigned and read as one. A time read from a
// receipt blob is held as the blob counts it (seconds since 1970) and made a local date and
// time only when it is read: making one asks for the time zone, and most messages read are
// never shown with their receipts.
class ReceiptTime {
public:
    ReceiptTime() = default;
    // Implicit, so that a receipt's time is assigned a QDateTime as it always was.
    ReceiptTime(const QDateTime& dt);
    // The local date and time of secs seconds since 1970.
    static ReceiptTime fromUnixSecs(quint32 secs);

    QDateTime toDateTime() const;
    operator QDateTime() const { return toDateTime(); }
    bool isValid() const { return toDateTime().isValid(); }
    Qt::TimeSpec timeSpec() const { return toDateTime().timeSpec(); }
    qint64 toSecsSinceEpoch() const { return toDateTime().toSecsSinceEpoch(); }
    bool operator==(const ReceiptTime& other) const { return toDateTime() == other.toDateTime(); }
    bool operator!=(const ReceiptTime& other) const { return !(*this == other); }

private:
    QDateTime m_dt;
    quint32 m_secs = 0;
    bool m_bySecs = false;
};

// One delivery/read receipt of a message; an invalid time was not recorded.
struct _ReceiptInfo {
    QString jid;
    ReceiptTime deliveredTime;
    ReceiptTime readTime;
    ~_ReceiptInfo();
};

// The replied-to part of a message, held inside its media item.
struct _QuotedMsg {
    QString sender;      // author JID; empty for the user's own message
    QString senderName;  // author's display name
    QString stanzaId;    // empty: nothing is quoted
    WAQuotedMsg msg;

    _QuotedMsg();
    ~_QuotedMsg();

    void fillFromData(const QByteArray& data);
    QByteArray data() const;
    bool isEmpty() const;
    QString summary() const;
};

// Every text that _Message::summary() and _QuotedMsg::summary() write around the pieces taken
// from the store (text, link title, document name, quoted text and author). The message
// search rules messages out by their stored pieces for keywords that touch none of these, so
// a label added to a summary belongs here too.
inline constexpr const char* kSummaryLabels[] = {
    "[QUOTED]",    ": ",         "[/QUOTED]\n", "You",       "[IMAGE]",    "[IMAGE] ",         "[VIDEO]",
    "[VIDEO] ",    "[GIF]",      "[GIF] ",      "[STICKER]", "[STICKER] ", " [AUDIO]",         " [VCARD]",
    " [LOCATION]", "[LOCATION]", "[VCARD]",     "[VCARDS]",  "[AUDIO]",    "[QUOTED MESSAGE]",
};
// The labels around a document's name.
inline constexpr const char* kDocumentLabels[] = {" [DOCUMENT-", "]"};

struct _Message {
    qint64 Z_PK = 0;
    int Z_OPT = 4;
    int ZFLAGS = 0;
    int ZGROUPEVENTTYPE = 0;
    int ZISFROMME = 0;
    int ZMESSAGESTATUS = 0;
    int ZMESSAGETYPE = 0;
    qint64 ZBROADCAST = 0;
    qint64 ZCHATSESSION = 0;
    qint64 ZGROUPMEMBER = 0;
    qint64 ZMEDIAITEM = 0;
    double ZMESSAGEDATE = 0;
    QString ZFROMJID;
    QString ZPUSHNAME;
    QString ZSTANZAID;
    QString ZTEXT;
    QString ZTOJID;
    qint64 ZSORT = 0;
    int ZSTARRED = 0;
    QList<_ReceiptInfo> receipts;
    _ChatSession* chat = nullptr;    // borrowed
    _GroupMember* member = nullptr;  // borrowed
    QSharedPointer<_MediaItem> media;
    QSharedPointer<_Message> parent;

    _Message();
    _Message(const _Message& other);
    _Message& operator=(const _Message& other);
    ~_Message();

    // A message's text in the list, the search and the exports: the labels below with the
    // pieces from the store between them.
    QString summary() const;
    QString contactDisplay() const;
    QString groupEventDisplay() const;
};

struct _ChatSession {
    qint64 Z_PK = 0;
    int Z_OPT = 4;
    int ZFLAGS = 0;
    qint64 ZGROUPINFO = 0;
    double ZLASTMESSAGEDATE = 0;
    QString ZCONTACTJID;
    QString ZPARTNERNAME;
    QString photoPath;
    QString thumbPath;
    _GroupInfo* group = nullptr;            // borrowed
    QHash<QString, _GroupMember*> members;  // borrowed, keyed by ZMEMBERJID

    _ChatSession();
    ~_ChatSession();
    _ChatSession(const _ChatSession&) = delete;
    _ChatSession& operator=(const _ChatSession&) = delete;

    QString displayName(bool withNumber, bool withMembers) const;
    QString profileName() const;
    QPixmap icon() const;
    // The members by their row key (then by JID): the same order at every start.
    QList<_GroupMember*> sortedMembers() const;
};

struct _GroupInfo {
    qint64 Z_PK = 0;
    int Z_OPT = 4;
    int ZSTATE = 0;
    qint64 ZCHATSESSION = 0;
    qint64 ZLASTMESSAGEOWNER = 0;
    double ZCREATIONDATE = 0;
    double ZSUBJECTTIMESTAMP = 0;
    QString ZOWNERJID;
    QString ZPICTUREID;
    QString ZPICTUREPATH;
    QString ZSUBJECTOWNERJID;
    _ChatSession* chat = nullptr;  // borrowed back link

    _GroupInfo();
    ~_GroupInfo();
    _GroupInfo(const _GroupInfo&) = delete;
    _GroupInfo& operator=(const _GroupInfo&) = delete;
};

struct _GroupMember {
    qint64 Z_PK = 0;
    int Z_OPT = 4;
    int ZISACTIVE = 0;
    qint64 ZCHATSESSION = 0;
    QString ZCONTACTNAME;
    QString ZMEMBERJID;

    _GroupMember();
    _GroupMember(const _GroupMember&) = delete;
    _GroupMember& operator=(const _GroupMember&) = delete;

    QString displayName(bool withNumber) const;
};

struct _Broadcast {
    qint64 Z_PK = 0;
    int Z_OPT = 0;
    double ZDATE = 0;

    _Broadcast();
};

struct _MediaItem {
    qint64 Z_PK = 0;
    int Z_OPT = 4;
    qint64 ZFILESIZE = 0;
    int ZMEDIAORIGIN = 0;
    int ZMOVIEDURATION = 0;
    qint64 ZMESSAGE = 0;
    double ZASPECTRATIO = 0;
    double ZHACCURACY = 0;
    double ZLATITUDE = 0;
    double ZLONGITUDE = 0;
    QString ZAUTHORNAME;
    QString ZCOLLECTIONNAME;
    QString ZMEDIALOCALPATH;
    QString ZMEDIAURL;
    QString ZTHUMBNAILLOCALPATH;
    QString ZTITLE;
    QString ZVCARDNAME;
    QStringList vCards;
    QString ZXMPPTHUMBPATH;
    QString mediaPath;      // absolute path of the media file itself ("" when none is stored or it is unsafe)
    QString thumbPath;      // absolute path of the thumbnail picture
    QString xmppThumbPath;  // absolute path of ZXMPPTHUMBPATH
    QString displayPath;    // what views show: mediaPath, or thumbPath while the media file is missing
    // True where the reading found nothing at all at displayPath or thumbPath (no file, folder
    // or link), so that a copy need not look again; false where something is there or nobody
    // looked.
    bool displayAbsent = false;
    bool thumbAbsent = false;
    _QuotedMsg quoted;

    _MediaItem();
    ~_MediaItem();
    _MediaItem(const _MediaItem&) = delete;
    _MediaItem& operator=(const _MediaItem&) = delete;

    QString documentName() const;
    QString vcardDisplayName() const;
    QString vCardFileNamePrefix(qint64 msgId) const;
    void saveVCard(QString photoFile, QString vcfFile) const;
    // What saveVCard writes: the photo (empty when it writes none) and the card; false when
    // it writes nothing.
    bool vCardFileData(QByteArray* photo, QByteArray* card) const;
};

// The local date and time of a store time (seconds since 2001-01-01 UTC).
QDateTime dtFromTimestamp(double secs);

// The local wall clock of store times for writing them as text, the zone read once when
// made: a local QDateTime checks the zone again on every conversion. wallClock(secs) has
// the date and time of dtFromTimestamp(secs), held as UTC, so that it gives the same text
// for any format without a time zone ("t"); it is no point in time of its own.
class WallClock {
public:
    WallClock();
    QDateTime wallClock(double secs) const;
};

// The number of a chat address: its part before the first "@" (the whole text without one).
QString getProfileName(const QString& jid);

// A stable colour for a number (group members' names are coloured by their key).
QColor genColor(int i);

// Classifies a chat address; true for personal chats and groups.
bool isJIDValid(const QString& jid, JIDType* type);

// True for the group events 1 to 4.
bool isGroupEventTypeValid(GroupEventType t);

// Latest chat first.
bool compareChatSessionLess(const _ChatSession* a, const _ChatSession* b);

// Message order by date that trusts ZSORT for close messages.
bool compareMessageByDateAsc(const _Message* a, const _Message* b);
bool compareMessageByDateDesc(const _Message* a, const _Message* b);
