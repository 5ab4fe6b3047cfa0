// Writing into a store: chats with their groups and members, messages with their media
// items, quotes, parents and receipts. Every insert takes a key above both the table's
// highest key and the entity's Z_PRIMARYKEY.Z_MAX and raises Z_MAX to it, as Core Data
// does: a key once handed out (a deleted row's, a purged chat's) is never handed out
// again, while other files (the phone's search index, stale rows) may still name it.
#include <QDebug>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "common/AppConstants.h"
#include "common/PlistCFType.h"
#include "db/IOSWhatsAppDb.h"
#include "db/StoredMediaPath.h"
#include "sqlite/Sqlite3DB.h"
#include "whatsapp/WAReceipts.h"
#include "whatsapp/WARecords.h"

namespace {

// Z_PRIMARYKEY names of the entity slots, in slot order.
const char* const kEntityNames[IOSWhatsAppDb::EntityCount] = {
    "WABlackListItem", "WABroadcast", "WAChatProperties", "WAChatSession", "WAGroupInfo",
    "WAGroupMember",   "WAMediaItem", "WAMessage",        "WAMessageWord", "WAMessageInfo",
};

const QString kVCardSeparator = QStringLiteral("_$!<VCard-Separator>!$_");
const QString kNameSeparator = QStringLiteral("_$!<Name-Separator>!$_");

// The stored relative path, or "" when it would leave the media folder.
QString safeStoredPath(const QString& stored) {
    return storedmedia::isSafe(stored) ? stored : QString();
}

// The members of a chat that have a JID, in the order of their source rows, so that the
// same copy gives the same keys.
QList<const _GroupMember*> sortedMembers(const _ChatSession* chat) {
    QList<const _GroupMember*> members;
    for (const _GroupMember* member : chat->sortedMembers()) {
        if (member && !member->ZMEMBERJID.isEmpty()) members.append(member);
    }
    return members;
}

// The display name of one contact card: the first "FN:" value, "Unknown" without one.
QString vCardName(const QString& card) {
    static const QRegularExpression fn(QStringLiteral("FN:([^:\r\n]*)"));
    const QRegularExpressionMatch m = fn.match(card);
    return m.hasMatch() ? m.captured(1) : QStringLiteral("Unknown");
}

}  // namespace

QByteArray IOSWhatsAppDb::quotedMetadataArchive(const _QuotedMsg& quoted) {
    const bool hasSender = !quoted.sender.isEmpty();
    const long dataIndex = hasSender ? 4 : 3;

    PlistCFType objects = PlistCFType::createCFArray();
    objects.append(PlistCFType::createCFString(QStringLiteral("$null")));
    PlistCFType root = PlistCFType::createCFDictionary();
    objects.append(root);  // filled below through the attached handle
    objects.append(PlistCFType::createCFString(quoted.stanzaId));
    if (hasSender) objects.append(PlistCFType::createCFString(quoted.sender));
    objects.append(PlistCFType::createCFData(quoted.data()));

    PlistCFType classes = PlistCFType::createCFArray();
    classes.append(PlistCFType::createCFString(QStringLiteral("WAMediaItemMetadata")))
        .append(PlistCFType::createCFString(QStringLiteral("NSObject")));
    PlistCFType classObj = PlistCFType::createCFDictionary();
    classObj.put(QStringLiteral("$classes"), classes)
        .put(QStringLiteral("$classname"),
             PlistCFType::createCFString(QStringLiteral("WAMediaItemMetadata")));
    objects.append(classObj);

    auto uid = [](long i) { return PlistCFType::createCFKeyedArchiverUID(i); };
    root.put(QStringLiteral("$class"), uid(dataIndex + 1))
        .put(QStringLiteral("backgroundColor"), uid(0))
        .put(QStringLiteral("canonicalURL"), uid(0))
        .put(QStringLiteral("matchedText"), uid(0))
        .put(QStringLiteral("mentions"), uid(0))
        .put(QStringLiteral("quotedMessageData"), uid(dataIndex))
        .put(QStringLiteral("rawMessageData"), uid(0))
        .put(QStringLiteral("rawMessageEncVer"), uid(0))
        .put(QStringLiteral("remoteJID"), uid(0))
        .put(QStringLiteral("senderJID"), uid(hasSender ? 3 : 0))
        .put(QStringLiteral("snippet"), uid(0))
        .put(QStringLiteral("stanzaID"), uid(2))
        .put(QStringLiteral("textfontStyle"), PlistCFType::createCFNumberInt32(0));

    PlistCFType top = PlistCFType::createCFDictionary();
    top.put(QStringLiteral("root"), uid(1));

    PlistCFType archive = PlistCFType::createCFDictionary();
    archive.put(QStringLiteral("$archiver"), PlistCFType::createCFString(QStringLiteral("NSKeyedArchiver")))
        .put(QStringLiteral("$objects"), objects)
        .put(QStringLiteral("$top"), top)
        .put(QStringLiteral("$version"), PlistCFType::createCFNumberInt32(100000));
    return archive.CFPropertyListToBytes(200);
}

// ---------------------------------------------------------------------------------------
// Entity numbers, contact lookups and key bookkeeping

void IOSWhatsAppDb::readPrimaryKeysIfEmpty() {
    if (primaryKeys) return;
    openCheck();
    Sqlite3Cursor cursor = db.queryThrow(Sqlite3Sql("select * from Z_PRIMARYKEY"));
    std::unique_ptr<int[]> keys = std::make_unique<int[]>(EntityCount);
    while (cursor.moveNext()) {
        const QString name = cursor.getText("Z_NAME");
        for (int i = 0; i < EntityCount; ++i) {
            if (name == QLatin1String(kEntityNames[i])) {
                keys[i] = cursor.getInt("Z_ENT");
                break;
            }
        }
    }
    // Kept only when every row was read: a half-read table would stamp rows with wrong numbers.
    primaryKeys = std::move(keys);
}

void IOSWhatsAppDb::readContactsABIDMapIfEmpty() {
    if (contactsABIDMap) return;
    contactsABIDMap = std::make_unique<QMap<QString, long long>>();
    if (contactsDbPath().isEmpty() || !QFile::exists(contactsDbPath())) return;
    try {
        Sqlite3DB contacts;
        if (readOnly)
            contacts.openReadOnlyThrow(contactsDbPath());
        else
            contacts.openThrow(contactsDbPath(), 2);
        Sqlite3Cursor cursor = contacts.queryThrow(Sqlite3Sql("select ZABUSERID,ZFULLNAME from ZWACONTACT"));
        while (cursor.moveNext())
            contactsABIDMap->insert(cursor.getText("ZFULLNAME"), cursor.getInt64("ZABUSERID"));
        contacts.close();
    } catch (const std::exception&) {
        // A locked or foreign Contacts.sqlite only costs the address-book ids.
    }
}

QString IOSWhatsAppDb::contactIdentifierFromContactV2Db(QString waId) {
    if (!contactV2Db.handle()) return QString();
    try {
        Sqlite3Sql sql("select ZIDENTIFIER from ZWAADDRESSBOOKCONTACT where ZWHATSAPPID=? limit 1");
        sql.addTextParam(waId);
        Sqlite3Cursor cursor = contactV2Db.queryThrow(sql);
        if (cursor.moveNext()) return cursor.getText("ZIDENTIFIER");
    } catch (const std::exception& e) {
        qDebug(
            "IOSWhatsAppDb::contactIdentifierFromContactV2Db, query contact identifier from "
            "ContactsV2.sqlite failed. %s",
            e.what());
    }
    return QString();
}

int IOSWhatsAppDb::entityNumber(int slot) const {
    return primaryKeys ? primaryKeys[slot] : 0;
}

qint64 IOSWhatsAppDb::nextKeyThrow(int slot) {
    const bool cached = copyCacheActive();
    const QString name = QLatin1String(kEntityNames[slot]);
    // Keys are 64-bit and never wrap: past the largest one the store takes nothing more.
    const auto after = [this, &name](qint64 last) {
        if (last == std::numeric_limits<qint64>::max())
            throw std::runtime_error(
                QStringLiteral(
                    "The store \"%1\" has handed out its last key of %2: nothing can be added to it.")
                    .arg(dbPath(), name)
                    .toUtf8()
                    .toStdString());
        return last + 1;
    };
    if (cached && copyCache.loaded[slot]) return after(copyCache.lastKey[slot]);
    Sqlite3Sql sql(
        QStringLiteral("select max(ifnull((select max(Z_PK) from %1),0), ifnull((select max(Z_MAX) "
                       "from Z_PRIMARYKEY where Z_NAME=?),0))")
            .arg(QStringLiteral("Z") + name.toUpper()));
    sql.addTextParam(name);
    qint64 last = 0;
    {
        Sqlite3Cursor cursor = db.queryThrow(sql);
        if (cursor.moveNext()) last = cursor.getInt64(0);
    }
    if (cached) {
        if (slot == EntMessage) {
            // Receipt rows that name a key not handed out yet (left by a deleted message):
            // the message that gets the key must not inherit them.
            copyCache.receiptKeys.clear();
            if (schema.containsTable("ZWAMESSAGEINFO")) {
                Sqlite3Sql stale("select distinct ZMESSAGE from ZWAMESSAGEINFO where ZMESSAGE>?");
                stale.addInt64Param(last);
                Sqlite3Cursor rows = db.queryThrow(stale);
                while (rows.moveNext()) copyCache.receiptKeys.insert(rows.getInt64(0));
            }
        }
        copyCache.loaded[slot] = true;
        copyCache.lastKey[slot] = last;
    }
    return after(last);
}

void IOSWhatsAppDb::CopyCache::forgetLookups() {
    chats.clear();
    members.clear();
    // A counter no insert has moved was read from the rows, which a deletion may lower.
    for (int slot = 0; slot < EntityCount; ++slot) {
        if (inserted[slot] == 0) loaded[slot] = false;
    }
}

void IOSWhatsAppDb::saveCopyKeysThrow() {
    if (!copyCacheActive()) return;
    for (int slot = 0; slot < EntityCount; ++slot) {
        if (copyCache.inserted[slot] == 0) continue;
        Sqlite3Sql sql("update Z_PRIMARYKEY set Z_MAX=max(ifnull(Z_MAX,0),?) where Z_NAME=?");
        sql.addInt64Param(copyCache.inserted[slot]);
        sql.addTextParam(QLatin1String(kEntityNames[slot]));
        db.executeThrow(sql);
    }
}

// Key updates bind their numbers, so that one prepared statement serves every message.
// The counter is never lowered. Inside an edit it is kept in memory and written when the
// edit is saved.
void IOSWhatsAppDb::updateMaxKey(int slot, qint64 key) {
    if (copyCacheActive() && copyCache.loaded[slot]) {
        copyCache.lastKey[slot] = std::max(copyCache.lastKey[slot], key);
        copyCache.inserted[slot] = std::max(copyCache.inserted[slot], key);
        return;
    }
    Sqlite3Sql sql("update Z_PRIMARYKEY set Z_MAX=max(ifnull(Z_MAX,0),?) where Z_NAME=?");
    sql.addInt64Param(key);
    sql.addTextParam(QLatin1String(kEntityNames[slot]));
    db.executeThrow(sql);
}

void IOSWhatsAppDb::setLink(const char* sql, qint64 value, qint64 pk) {
    Sqlite3Sql stmt(sql);
    stmt.addInt64Param(value);
    stmt.addInt64Param(pk);
    db.executeThrow(stmt);
}

// ---------------------------------------------------------------------------------------
// Chats, groups, members, broadcasts

qint64 IOSWhatsAppDb::findChatSession(const _ChatSession* chat, qint64& groupPk) {
    const bool cached = copyCacheActive();
    if (cached) {
        const auto known = copyCache.chats.constFind(chat->ZCONTACTJID);
        if (known != copyCache.chats.constEnd()) {
            groupPk = known->second;
            return known->first;
        }
    }
    Sqlite3Sql sql("select Z_PK,ZGROUPINFO from ZWACHATSESSION where ZCONTACTJID=?");
    sql.addTextParam(chat->ZCONTACTJID);
    // A chat WhatsApp marked as removed is not the chat: the messages go to a chat of their own.
    if (keepsRemovedChats()) sql.appendSql(" and ZREMOVED is not 1");
    Sqlite3Cursor cursor = db.queryThrow(sql);
    if (!cursor.moveNext()) return 0;
    groupPk = cursor.getInt64("ZGROUPINFO");
    const qint64 chatPk = cursor.getInt64("Z_PK");
    if (cached) copyCache.chats.insert(chat->ZCONTACTJID, qMakePair(chatPk, groupPk));
    return chatPk;
}

qint64 IOSWhatsAppDb::insertChatSession(qint64 abId, const _ChatSession* chat, qint64& groupPk) {
    const bool isGroup = chat->group != nullptr;
    QStringList cols;
    Sqlite3Sql sql("");
    // The fixed columns always, the optional ones when the store has them.
    auto add = [&](const char* col, int value) {
        cols << col;
        sql.addIntParam(value);
    };
    auto addIfPresent = [&](const char* col, int value) {
        if (schema.containsCol("ZWACHATSESSION", col)) add(col, value);
    };

    cols << "Z_PK";
    sql.addInt64Param(nextKeyThrow(EntChatSession));
    add("Z_ENT", entityNumber(EntChatSession));
    add("Z_OPT", chat->Z_OPT);
    cols << "ZCONTACTABID";
    sql.addInt64Param(isGroup ? 0 : abId);
    add("ZMESSAGECOUNTER", 0);
    add("ZUNREADCOUNT", 0);
    cols << "ZCONTACTJID";
    sql.addTextParam(chat->ZCONTACTJID);
    cols << "ZPARTNERNAME";
    sql.addTextParam(chat->ZPARTNERNAME);
    addIfPresent("ZFLAGS", chat->ZFLAGS);
    addIfPresent("ZHIDDEN", 0);
    addIfPresent("ZREMOVED", 0);
    addIfPresent("ZSESSIONTYPE",
                 chat->ZCONTACTJID.contains(QLatin1String("@broadcast")) ? 2 : (isGroup ? 1 : 0));
    addIfPresent("ZIDENTITYVERIFICATIONEPOCH", 0);
    addIfPresent("ZIDENTITYVERIFICATIONSTATE", 0);
    if (schema.containsCol("ZWACHATSESSION", "ZCONTACTIDENTIFIER")) {
        const QString identifier = contactIdentifierFromContactV2Db(chat->profileName());
        if (!identifier.isEmpty()) {
            cols << "ZCONTACTIDENTIFIER";
            sql.addTextParam(identifier);
        }
    }

    QString text = QStringLiteral("insert into %1(%2) values(").arg("ZWACHATSESSION", cols.join(","));
    for (int i = 0; i < cols.size(); ++i) text += i ? ",?" : "?";
    text += ")";
    sql.appendSql(text);
    db.executeThrow(sql);
    const qint64 chatPk = db.lastInsertId();
    updateMaxKey(EntChatSession, chatPk);

    if (isGroup) {
        groupPk = insertGroupInfo(chatPk, chat->group);
        setLink("update ZWACHATSESSION set ZGROUPINFO=? where Z_PK=?", groupPk, chatPk);
    }

    // Every member with a JID, whatever its form ("@s.whatsapp.net", "@lid", ...): a
    // message of a member left out would arrive without its sender.
    for (const _GroupMember* member : sortedMembers(chat)) insertGroupMember(chatPk, abId, member);
    if (isGroup) syncedGroups.insert(chat->ZCONTACTJID);
    return chatPk;
}

void IOSWhatsAppDb::copyMissingMembersThrow(qint64 chatPk, const _ChatSession* chat) {
    if (syncedGroups.contains(chat->ZCONTACTJID)) return;
    for (const _GroupMember* member : sortedMembers(chat)) {
        if (findGroupMember(chatPk, member->ZMEMBERJID) == 0) insertGroupMember(chatPk, 0, member);
    }
    syncedGroups.insert(chat->ZCONTACTJID);
}

qint64 IOSWhatsAppDb::insertGroupInfo(qint64 chatPk, const _GroupInfo* group) {
    Sqlite3Sql sql(
        "insert into ZWAGROUPINFO(Z_PK, Z_ENT, Z_OPT, ZSTATE, ZCHATSESSION, ZCREATIONDATE, "
        "ZSUBJECTTIMESTAMP, "
        "ZOWNERJID, ZPICTUREID, ZPICTUREPATH, ZSUBJECTOWNERJID) values(?,?,?,?,?,?,?,?,?,?,?)");
    sql.addInt64Param(nextKeyThrow(EntGroupInfo));
    sql.addIntParam(entityNumber(EntGroupInfo));
    sql.addIntParam(group->Z_OPT);
    sql.addIntParam(group->ZSTATE);
    sql.addInt64Param(chatPk);
    sql.addDoubleParam(group->ZCREATIONDATE);
    sql.addDoubleParam(group->ZSUBJECTTIMESTAMP);
    sql.addTextParam(group->ZOWNERJID);
    sql.addTextParam(group->ZPICTUREID);
    sql.addTextParam(safeStoredPath(group->ZPICTUREPATH));
    sql.addTextParam(group->ZSUBJECTOWNERJID);
    db.executeThrow(sql);
    const qint64 key = db.lastInsertId();
    updateMaxKey(EntGroupInfo, key);
    return key;
}

qint64 IOSWhatsAppDb::findGroupMember(qint64 chatPk, QString memberJid) {
    const bool cached = copyCacheActive();
    if (cached) {
        const qint64 known = copyCache.members.value(qMakePair(chatPk, memberJid), 0);
        if (known) return known;
    }
    Sqlite3Sql sql("select Z_PK from ZWAGROUPMEMBER where ZCHATSESSION=? and ZMEMBERJID=?");
    sql.addInt64Param(chatPk);
    sql.addTextParam(memberJid);
    Sqlite3Cursor cursor = db.queryThrow(sql);
    const qint64 memberPk = cursor.moveNext() ? cursor.getInt64("Z_PK") : 0;
    if (cached && memberPk) copyCache.members.insert(qMakePair(chatPk, memberJid), memberPk);
    return memberPk;
}

qint64 IOSWhatsAppDb::insertGroupMember(qint64 chatPk, qint64 abId, const _GroupMember* member) {
    Sqlite3Row row;
    row["Z_PK"] = nextKeyThrow(EntGroupMember);
    row["Z_ENT"] = entityNumber(EntGroupMember);
    row["Z_OPT"] = member->Z_OPT;
    row["ZCONTACTABID"] = abId;
    row["ZISACTIVE"] = member->ZISACTIVE;
    row["ZCHATSESSION"] = chatPk;
    row["ZCONTACTNAME"] = member->ZCONTACTNAME;
    row["ZMEMBERJID"] = member->ZMEMBERJID;
    if (schema.containsCol("ZWAGROUPMEMBER", "ZCONTACTIDENTIFIER")) {
        const QString identifier = contactIdentifierFromContactV2Db(getProfileName(member->ZMEMBERJID));
        if (!identifier.isEmpty()) row["ZCONTACTIDENTIFIER"] = identifier;
    }
    db.executeThrow(row.insertSql("ZWAGROUPMEMBER", QSet<QString>()));
    const qint64 key = db.lastInsertId();
    updateMaxKey(EntGroupMember, key);
    return key;
}

qint64 IOSWhatsAppDb::findBroadcast(const _Broadcast* broadcast) {
    Sqlite3Sql sql("select Z_PK from ZWABROADCAST where ZDATE=?");
    sql.addDoubleParam(broadcast->ZDATE);
    Sqlite3Cursor cursor = db.queryThrow(sql);
    return cursor.moveNext() ? cursor.getInt64("Z_PK") : 0;
}

qint64 IOSWhatsAppDb::insertBroadcast(const _Broadcast* broadcast) {
    Sqlite3Sql sql("insert into ZWABROADCAST(Z_PK, Z_ENT, Z_OPT, ZDATE) values(?,?,?,?)");
    sql.addInt64Param(nextKeyThrow(EntBroadcast));
    sql.addIntParam(entityNumber(EntBroadcast));
    sql.addIntParam(broadcast->Z_OPT);
    sql.addDoubleParam(broadcast->ZDATE);
    db.executeThrow(sql);
    const qint64 key = db.lastInsertId();
    updateMaxKey(EntBroadcast, key);
    return key;
}

// ---------------------------------------------------------------------------------------
// Messages and media items

int LookAlikeCounter::next(const _Message& msg) {
    if (!msg.ZSTANZAID.isEmpty()) return 0;
    const bool groupEvent = msg.ZMESSAGETYPE == WAMsgGroupEvent;
    const int fromMe = (msg.ZISFROMME != 0 && !groupEvent) ? 1 : 0;
    // The fields findMessage compares; the date written so that it reads back exactly.
    QString key = msg.chat ? msg.chat->ZCONTACTJID : QString();
    key += QLatin1Char('\n') + QString::number(msg.ZMESSAGEDATE, 'g', 17) + QLatin1Char('\n') +
           QString::number(fromMe) + QLatin1Char('\n') + QString::number(msg.ZMESSAGETYPE) +
           QLatin1Char('\n') + msg.ZTEXT;
    return m_seen[key]++;
}

qint64 IOSWhatsAppDb::findMessage(const _Message* msg, int occurrence) {
    openCheck();
    const bool groupEvent = msg->ZMESSAGETYPE == WAMsgGroupEvent;
    const int fromMe = (msg->ZISFROMME != 0 && !groupEvent) ? 1 : 0;

    if (msg->ZSTANZAID.isEmpty()) {
        // Without a stanza id the same message is the one of the same chat, date, direction,
        // type and text that has no stanza id either.
        Sqlite3Sql sql(
            "select m.Z_PK from ZWAMESSAGE as m left join ZWACHATSESSION as c on c.Z_PK=m.ZCHATSESSION"
            " where m.ZMESSAGEDATE=? and ifnull(m.ZSTANZAID,'')='' and ifnull(c.ZCONTACTJID,'')=?"
            " and m.ZISFROMME=? and m.ZMESSAGETYPE=? and ifnull(m.ZTEXT,'')=?");
        if (keepsRemovedChats()) sql.appendSql(" and c.ZREMOVED is not 1");
        sql.appendSql(" order by m.Z_PK limit 1 offset ?");
        sql.addDoubleParam(msg->ZMESSAGEDATE);
        sql.addTextParam(msg->chat ? msg->chat->ZCONTACTJID : QString(""));
        sql.addIntParam(fromMe);
        sql.addIntParam(msg->ZMESSAGETYPE);
        sql.addTextParam(msg->ZTEXT.isNull() ? QString("") : msg->ZTEXT);
        sql.addIntParam(occurrence < 0 ? 0 : occurrence);
        Sqlite3Cursor cursor = db.queryThrow(sql);
        return cursor.moveNext() ? cursor.getInt64("Z_PK") : 0;
    }

    Sqlite3Sql sql("select Z_PK from ZWAMESSAGE where ZSTANZAID=?");
    sql.addTextParam(msg->ZSTANZAID);
    if (!groupEvent) {
        sql.appendSql(" and ZISFROMME=?");
        sql.addIntParam(fromMe);
        // An empty peer is stored as NULL; it must still find its own copy again.
        const QString& peer = fromMe ? msg->ZTOJID : msg->ZFROMJID;
        sql.appendSql(fromMe ? " and ifnull(ZTOJID,'')=?" : " and ifnull(ZFROMJID,'')=?");
        sql.addTextParam(peer.isNull() ? QString("") : peer);
    }
    // A message of a chat marked as removed is not found: the copy adds it anew, as it would
    // after a purge, and the removed chat stays as it is.
    if (keepsRemovedChats())
        sql.appendSql(
            " and (ZCHATSESSION is null or ZCHATSESSION not in (select Z_PK from ZWACHATSESSION where "
            "ZREMOVED=1))");
    sql.appendSql(" limit 1");
    Sqlite3Cursor cursor = db.queryThrow(sql);
    return cursor.moveNext() ? cursor.getInt64("Z_PK") : 0;
}

qint64 IOSWhatsAppDb::insertMessage(const _Message* msg, const qint64& docId) {
    return insertMessageChain(msg, docId, 0);
}

qint64 IOSWhatsAppDb::insertMessageChain(const _Message* msg, qint64 docId, int depth) {
    openCheck();
    readPrimaryKeysIfEmpty();
    readContactsABIDMapIfEmpty();

    const bool groupEvent = msg->ZMESSAGETYPE == WAMsgGroupEvent;
    auto has = [this](const char* col) { return copyHas("ZWAMESSAGE", col); };

    const qint64 msgPk = nextKeyThrow(EntMessage);
    Sqlite3Row row;
    row["Z_PK"] = msgPk;
    row["Z_ENT"] = entityNumber(EntMessage);
    row["Z_OPT"] = msg->Z_OPT;
    row["ZSORT"] = msg->ZSORT;
    row["ZGROUPEVENTTYPE"] = msg->ZGROUPEVENTTYPE;
    row["ZISFROMME"] = (msg->ZISFROMME != 0 && !groupEvent) ? 1 : 0;
    row["ZMESSAGESTATUS"] = 8;
    row["ZMESSAGETYPE"] = msg->ZMESSAGETYPE;
    row["ZMESSAGEDATE"] = msg->ZMESSAGEDATE;
    if (!msg->ZFROMJID.isEmpty()) row["ZFROMJID"] = msg->ZFROMJID;
    if (!msg->ZPUSHNAME.isEmpty()) row["ZPUSHNAME"] = msg->ZPUSHNAME;
    if (!msg->ZSTANZAID.isEmpty()) row["ZSTANZAID"] = msg->ZSTANZAID;
    if (!msg->ZTEXT.isEmpty()) row["ZTEXT"] = msg->ZTEXT;
    if (!msg->ZTOJID.isEmpty()) row["ZTOJID"] = msg->ZTOJID;
    if (has("ZFLAGS")) row["ZFLAGS"] = msg->ZFLAGS;
    if (has("ZMEDIASECTIONID")) {
        const QString month = dtFromTimestamp(msg->ZMESSAGEDATE).toString(QStringLiteral("yyyy-MM"));
        switch (msg->ZMESSAGETYPE) {
            case WAMsgImage:
            case WAMsgVideo:
            case WAMsgGif:
                row["ZMEDIASECTIONID"] = month;
                break;
            case WAMsgDocument:
                row["ZMEDIASECTIONID"] = QStringLiteral("doc-") + month;
                break;
            default:
                break;
        }
    }
    if (has("ZFILTEREDRECIPIENTCOUNT")) row["ZFILTEREDRECIPIENTCOUNT"] = 1;
    if (has("ZDOCID")) row["ZDOCID"] = docId;
    if (has("ZSTARRED")) row["ZSTARRED"] = msg->ZSTARRED;
    if (has("ZDATAITEMVERSION")) row["ZDATAITEMVERSION"] = 3;
    if (has("ZMESSAGEERRORSTATUS")) row["ZMESSAGEERRORSTATUS"] = 0;

    // The links the row can carry from the start: its chat, sender and media item (their
    // keys come from other tables), and its receipt row when no parent is copied before it.
    if (msg->chat) {
        qint64 groupPk = 0;
        qint64 chatPk = findChatSession(msg->chat, groupPk);
        if (chatPk == 0) {
            qint64 abId = 0;
            if (!msg->chat->group) abId = contactsABIDMap->value(msg->chat->ZPARTNERNAME, 0);
            chatPk = insertChatSession(abId, msg->chat, groupPk);
        }
        row["ZCHATSESSION"] = chatPk;
        // The closing pass renumbers this chat; outside an edit the row is saved at once.
        if (copyCacheActive())
            copyCache.written.insert(chatPk);
        else
            writtenChats.insert(chatPk);
        // Members who joined after an earlier copy join the stored group now.
        if (msg->chat->group) copyMissingMembersThrow(chatPk, msg->chat);
        if (msg->member && !msg->member->ZMEMBERJID.isEmpty()) {
            qint64 memberPk = findGroupMember(chatPk, msg->member->ZMEMBERJID);
            // A sender missing from the source's member list is still a member of the group.
            if (memberPk == 0 && msg->chat->group) memberPk = insertGroupMember(chatPk, 0, msg->member);
            if (memberPk) row["ZGROUPMEMBER"] = memberPk;
        }
    }
    // A message without a chat counts as one of chat 0: the closing pass fills its defaults.
    if (!msg->chat) {
        if (copyCacheActive())
            copyCache.written.insert(0);
        else
            writtenChats.insert(0);
    }
    const qint64 mediaPk = msg->media ? nextKeyThrow(EntMediaItem) : 0;
    if (mediaPk) row["ZMEDIAITEM"] = mediaPk;

    const bool withParent = msg->parent && has("ZPARENTMESSAGE") && depth < appconst::kMaxParentDepth;
    const bool receiptTable = copyHas("ZWAMESSAGEINFO", nullptr);
    const QByteArray receipts = receiptTable ? genIOSWAReceipts2(msg->receipts) : QByteArray();
    // A parent copied along takes the receipt keys before this message's own: without one,
    // the receipt row's key is known now.
    qint64 infoPk = 0;
    if (receiptTable && !withParent) {
        clearReceiptRowsThrow(msgPk);
        if (!receipts.isEmpty()) {
            infoPk = nextKeyThrow(EntMessageInfo);
            if (has("ZMESSAGEINFO")) row["ZMESSAGEINFO"] = infoPk;
        }
    }

    db.executeThrow(row.insertSql("ZWAMESSAGE", QSet<QString>()));
    updateMaxKey(EntMessage, msgPk);

    if (msg->media)
        updateMaxKey(EntMediaItem, insertMediaItemWithKey(mediaPk, msgPk, msg->media.data(), msg));

    qint64 parentPk = 0;
    if (withParent) {
        // Looked for with this message stored: a reply may name its own stanza.
        parentPk = findMessage(msg->parent.data());
        if (parentPk < 1) parentPk = insertMessageChain(msg->parent.data(), -2, depth + 1);
    }

    if (receiptTable && withParent) {
        clearReceiptRowsThrow(msgPk);
        if (!receipts.isEmpty()) infoPk = nextKeyThrow(EntMessageInfo);
    }
    if (infoPk) {
        Sqlite3Row info;
        info["Z_PK"] = infoPk;
        info["Z_ENT"] = entityNumber(EntMessageInfo);
        info["Z_OPT"] = 1;
        info["ZMESSAGE"] = msgPk;
        info["ZRECEIPTINFO"] = receipts;
        db.executeThrow(info.insertSql("ZWAMESSAGEINFO", QSet<QString>()));
        updateMaxKey(EntMessageInfo, infoPk);
    }

    // The links that had to wait for the parent chain, in one statement.
    const bool linkParent = parentPk >= 1;
    const bool linkInfo = withParent && infoPk && has("ZMESSAGEINFO");
    if (linkParent && linkInfo) {
        Sqlite3Sql sql("update ZWAMESSAGE set ZPARENTMESSAGE=?, ZMESSAGEINFO=? where Z_PK=?");
        sql.addInt64Param(parentPk);
        sql.addInt64Param(infoPk);
        sql.addInt64Param(msgPk);
        db.executeThrow(sql);
    } else if (linkParent) {
        setLink("update ZWAMESSAGE set ZPARENTMESSAGE=? where Z_PK=?", parentPk, msgPk);
    } else if (linkInfo) {
        setLink("update ZWAMESSAGE set ZMESSAGEINFO=? where Z_PK=?", infoPk, msgPk);
    }
    return msgPk;
}

// Whether the store has a table (col null) or a column, remembered for the edit: the
// schema does not change while an edit is open.
bool IOSWhatsAppDb::copyHas(const char* table, const char* col) {
    const auto answer = [&] {
        return col ? schema.containsCol(QLatin1String(table), QLatin1String(col))
                   : schema.containsTable(QLatin1String(table));
    };
    if (!copyCacheActive()) return answer();
    const auto key = qMakePair(table, col);
    const auto known = copyCache.schema.constFind(key);
    if (known != copyCache.schema.constEnd()) return *known;
    const bool has = answer();
    copyCache.schema.insert(key, has);
    return has;
}

// Rows that an earlier message of the same key left behind never belong to a new one.
void IOSWhatsAppDb::clearReceiptRowsThrow(qint64 msgPk) {
    if (copyCacheActive() && !copyCache.receiptKeys.contains(msgPk)) return;
    Sqlite3Sql clear("delete from ZWAMESSAGEINFO where ZMESSAGE=?");
    clear.addInt64Param(msgPk);
    db.executeThrow(clear);
}

qint64 IOSWhatsAppDb::insertMediaItem(qint64 msgPk, const _MediaItem* media, const _Message* msg) {
    const qint64 key = insertMediaItemWithKey(nextKeyThrow(EntMediaItem), msgPk, media, msg);
    updateMaxKey(EntMediaItem, key);
    return key;
}

qint64 IOSWhatsAppDb::insertMediaItemWithKey(qint64 key, qint64 msgPk, const _MediaItem* media,
                                             const _Message* msg) {
    auto has = [this](const char* col) { return copyHas("ZWAMEDIAITEM", col); };
    const int type = msg ? msg->ZMESSAGETYPE : -1;

    Sqlite3Row row;
    row["Z_PK"] = key;
    row["Z_ENT"] = entityNumber(EntMediaItem);
    row["Z_OPT"] = media->Z_OPT;
    row["ZFILESIZE"] = media->ZFILESIZE;
    row["ZMEDIAORIGIN"] = media->ZMEDIAORIGIN;
    row["ZMOVIEDURATION"] = media->ZMOVIEDURATION;
    row["ZMESSAGE"] = msgPk;
    row["ZHACCURACY"] = media->ZHACCURACY;
    row["ZLATITUDE"] = media->ZLATITUDE;
    row["ZLONGITUDE"] = media->ZLONGITUDE;
    // Relative paths as the source holds them; one that would leave the media folder is
    // not carried over (its file counts as missing).
    const QString mediaPath = safeStoredPath(media->ZMEDIALOCALPATH);
    if (!mediaPath.isEmpty()) row["ZMEDIALOCALPATH"] = mediaPath;
    if (!media->ZMEDIAURL.isEmpty()) row["ZMEDIAURL"] = media->ZMEDIAURL;
    const QString thumbPath = safeStoredPath(media->ZTHUMBNAILLOCALPATH);
    if (!thumbPath.isEmpty()) row["ZTHUMBNAILLOCALPATH"] = thumbPath;

    switch (type) {
        case WAMsgDocument:
            row["ZVCARDNAME"] = media->ZVCARDNAME.isNull() ? QString("") : media->ZVCARDNAME;
            if (!media->vCards.isEmpty()) row["ZVCARDSTRING"] = media->vCards.first();
            break;
        case WAMsgContact: {
            QString name;
            if (media->vCards.size() < 2) {
                name = media->ZVCARDNAME;
            } else {
                QStringList names;
                for (const QString& card : media->vCards) names << vCardName(card);
                name = QStringLiteral("%1 contacts_$!<Name-Separator>!$_").arg(media->vCards.size()) +
                       names.join(kNameSeparator);
            }
            row["ZVCARDNAME"] = name.isNull() ? QString("") : name;
            if (!media->vCards.isEmpty()) row["ZVCARDSTRING"] = media->vCards.join(kVCardSeparator);
            break;
        }
        case WAMsgSticker:
            row["ZVCARDSTRING"] = QStringLiteral("image/webp");
            if (!media->ZVCARDNAME.isEmpty()) row["ZVCARDNAME"] = media->ZVCARDNAME;
            break;
        default:
            if (!media->ZVCARDNAME.isEmpty()) row["ZVCARDNAME"] = media->ZVCARDNAME;
            break;
    }

    const QString xmppThumbPath = safeStoredPath(media->ZXMPPTHUMBPATH);
    if (!xmppThumbPath.isEmpty()) row["ZXMPPTHUMBPATH"] = xmppThumbPath;

    if (has("ZASPECTRATIO")) row["ZASPECTRATIO"] = media->ZASPECTRATIO;
    if (has("ZAUTHORNAME")) {
        const QString& author = type == WAMsgDocument ? media->ZTITLE : media->ZAUTHORNAME;
        if (!author.isEmpty()) row["ZAUTHORNAME"] = author;
    }
    if (has("ZCOLLECTIONNAME") && !media->ZCOLLECTIONNAME.isEmpty())
        row["ZCOLLECTIONNAME"] = media->ZCOLLECTIONNAME;
    if (has("ZTITLE") && !media->ZTITLE.isEmpty()) row["ZTITLE"] = media->ZTITLE;

    if (msg && !media->quoted.isEmpty()) {
        if (has("ZMETADATA")) {
            row["ZMETADATA"] = quotedMetadataArchive(media->quoted);
        } else if (has("QV_QUOTED_DATA")) {
            row["QV_QUOTED_DATA"] = media->quoted.data();
            row["QV_QUOTED_SENDER"] = media->quoted.sender;
            row["QV_QUOTED_STANZAID"] = media->quoted.stanzaId;
        }
    }

    db.executeThrow(row.insertSql("ZWAMEDIAITEM", QSet<QString>()));
    return key;
}
