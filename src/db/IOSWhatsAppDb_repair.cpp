// The closing repair pass of a written store: fresh sort numbers per chat, chat statistics,
// key counters and defaults for a few optional columns.
#include <sqlite3.h>

#include <QHash>
#include <QStringList>
#include <QVector>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/UndoGuards.h"
#include "db/IOSWhatsAppDb.h"
#include "sqlite/Sqlite3DB.h"

namespace {

// One message of the chat being renumbered.
struct _MsgSortInfo {
    long long Z_PK = 0;
    long long ZSORT = 0;
    double ZMESSAGEDATE = 0;
    int ZGROUPMEMBER = 0;
};

// Display order: close neighbours (within 10 sort numbers and one minute) keep their relative
// sort order, everything else goes by date.
bool compareMsgSortInfoAsc(const _MsgSortInfo& a, const _MsgSortInfo& b) {
    const long long sortDiff = a.ZSORT - b.ZSORT;
    if (std::llabs(sortDiff) > 10) return a.ZMESSAGEDATE < b.ZMESSAGEDATE;
    if (std::fabs(a.ZMESSAGEDATE - b.ZMESSAGEDATE) <= 60.0) return a.ZSORT < b.ZSORT;
    return a.ZMESSAGEDATE < b.ZMESSAGEDATE;
}

// chatzsort(pk, sort): the new number of message pk, or sort when the pass has none for it.
void sqlite3fun_chatzsort(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const auto* sorts = static_cast<const QHash<long long, int>*>(sqlite3_user_data(ctx));
    const long long pk = sqlite3_value_int64(argv[0]);
    const int sort = sqlite3_value_int(argv[1]);
    const auto it = sorts->constFind(pk);
    sqlite3_result_int(ctx, it == sorts->constEnd() ? sort : it.value());
}

void exec(Sqlite3DB& db, const QString& sql) {
    db.executeThrow(Sqlite3Sql(sql));
}

_MsgSortInfo sortInfo(Sqlite3Cursor& cur) {
    _MsgSortInfo info;
    info.Z_PK = cur.getInt64("Z_PK");
    info.ZSORT = cur.getInt64("ZSORT");
    info.ZMESSAGEDATE = cur.getDouble("ZMESSAGEDATE");
    info.ZGROUPMEMBER = cur.getInt("ZGROUPMEMBER");
    return info;
}

// Every message of one chat into 'list', in key order.
void readChat(Sqlite3DB& db, qint64 chat, QVector<_MsgSortInfo>& list) {
    list.clear();
    Sqlite3Sql sql(
        "select Z_PK,ZSORT,ZMESSAGEDATE,ifnull(ZGROUPMEMBER, 0) as ZGROUPMEMBER from ZWAMESSAGE "
        "where ZCHATSESSION=? order by Z_PK asc");
    sql.addInt64Param(chat);
    Sqlite3Cursor cur = db.queryThrow(sql);
    while (cur.moveNext()) list.append(sortInfo(cur));
}

void writeChatStatistics(Sqlite3DB& db, long long chat, const _MsgSortInfo& last, int count);

// Renumbers one chat and refreshes its statistics; 'list' holds every message of the chat.
void finishChat(Sqlite3DB& db, long long chat, QVector<_MsgSortInfo>& list, QHash<long long, int>& sorts) {
    // The order is not a strict weak ordering over long runs: a stable merge sort stays
    // inside the list whatever the comparison answers.
    std::stable_sort(list.begin(), list.end(), compareMsgSortInfoAsc);

    sorts.clear();
    sorts.reserve(list.size());
    for (int k = 0; k < list.size(); ++k) sorts.insert(list[k].Z_PK, k + 1);

    exec(db, QString("update ZWAMESSAGE set ZSORT=chatzsort(Z_PK,ifnull(ZSORT,0)) where ZCHATSESSION=%1")
                 .arg(chat));

    writeChatStatistics(db, chat, list.last(), list.size());
    list.clear();
}

// The statistics of a chat whose latest message in display order is 'last': its last
// message, date and count, the ZLASTSESSION mark and, for a message of a group member,
// the group's last sender.
void writeChatStatistics(Sqlite3DB& db, long long chat, const _MsgSortInfo& last, int count) {
    Sqlite3Sql stat(
        "update ZWACHATSESSION set ZLASTMESSAGE=?,ZLASTMESSAGEDATE=?,ZMESSAGECOUNTER=? where Z_PK=?");
    stat.addInt64Param(last.Z_PK);
    stat.addDoubleParam(last.ZMESSAGEDATE);
    stat.addIntParam(count);
    stat.addInt64Param(chat);
    db.executeThrow(stat);

    exec(db,
         QString("update ZWAMESSAGE set ZLASTSESSION=null where ZLASTSESSION is not null and ZCHATSESSION=%1")
             .arg(chat));
    exec(db, QString("update ZWAMESSAGE set ZLASTSESSION=%1 where Z_PK=%2").arg(chat).arg(last.Z_PK));

    if (last.ZGROUPMEMBER > 0) {
        exec(db, QString("update ZWAGROUPINFO set ZLASTMESSAGEOWNER=%1 where ZCHATSESSION=%2")
                     .arg(last.ZGROUPMEMBER)
                     .arg(chat));
        exec(db, QString("update ZWAGROUPMEMBER set ZRECENTGROUPCHAT=null where ZCHATSESSION=%1").arg(chat));
        exec(db, QString("update ZWAGROUPMEMBER set ZRECENTGROUPCHAT= (select Z_PK from ZWAGROUPINFO where "
                         "ZCHATSESSION=%1 limit 1) where ZCHATSESSION=%2 and Z_PK=%3")
                     .arg(chat)
                     .arg(chat)
                     .arg(last.ZGROUPMEMBER));
    }
}

// Renumbers every chat in one read of all messages, ordered by chat (and within a chat by key,
// as the chat's own reading gives them).
void renumberChats(Sqlite3DB& db, QHash<long long, int>& sorts) {
    QVector<_MsgSortInfo> list;
    long long current = 0;
    Sqlite3Cursor cur = db.queryThrow(
        Sqlite3Sql("select Z_PK,ZSORT,ZCHATSESSION,ZMESSAGEDATE,ifnull(ZGROUPMEMBER, 0) as ZGROUPMEMBER "
                   "from ZWAMESSAGE order by ZCHATSESSION asc, Z_PK asc"));
    while (cur.moveNext()) {
        const long long chat = cur.getInt64("ZCHATSESSION");
        // Messages without a chat belong to no chat's numbering or statistics.
        if (chat == 0) continue;
        if (current != 0 && chat != current) finishChat(db, current, list, sorts);
        list.append(sortInfo(cur));
        current = chat;
    }
    if (current != 0) finishChat(db, current, list, sorts);
}

// Renumbers the given chats only, each read through the chat's index; a chat without messages
// is left as it is.
void renumberChats(Sqlite3DB& db, const QVector<qint64>& chats, QHash<long long, int>& sorts) {
    QVector<_MsgSortInfo> list;
    for (const qint64 chat : chats) {
        // Messages without a chat belong to no chat's numbering or statistics.
        if (chat == 0) continue;
        readChat(db, chat, list);
        if (!list.isEmpty()) finishChat(db, chat, list, sorts);
    }
}

// Raises every entity's Z_MAX to the highest key of its table, never lowering it. Table and entity names come
// from the store: they are matched as names (without regard to letter case, never as patterns) and quoted
// where they enter a statement.
void refreshKeyCounters(Sqlite3DB& db) {
    Sqlite3Cursor tables = db.queryThrow(
        Sqlite3Sql(" select s.name as tb, p.Z_NAME as zname from sqlite_master as s inner join "
                   "Z_PRIMARYKEY as p on s.name='Z'||p.Z_NAME collate nocase and s.type='table'"));
    while (tables.moveNext()) {
        // A key once handed out is never handed out again: the counter only ever rises.
        Sqlite3Sql max(
            QString("update Z_PRIMARYKEY set Z_MAX=max(ifnull(Z_MAX,0),(select ifnull(max(Z_PK),0) "
                    "from %1)) where Z_NAME=? collate nocase")
                .arg(Sqlite3DB::quoteIdentifier(tables.getText("tb"))));
        max.addTextParam(tables.getText("zname"));
        db.executeThrow(max);
    }
}

// Replaces NULLs in optional columns that WhatsApp expects filled, where the store has them: in
// every row, or with 'chats' (a list of chat keys) only in the rows of those chats (chat 0: the
// messages without a chat).
void fillNullDefaults(Sqlite3DB& db, const DbSchema& schema, const QString& chats, bool withoutChat) {
    struct Default {
        const char* table;
        const char* column;
        const char* sql;
    };
    static const Default defaults[] = {
        {"ZWACHATSESSION", "ZARCHIVED", "update zwachatsession set zarchived=0 where zarchived is null"},
        {"ZWAGROUPMEMBER", "ZISADMIN", "update ZWAGROUPMEMBER set ZISADMIN=0 where ZISADMIN is null"},
        {"ZWAMESSAGE", "ZSPOTLIGHTSTATUS",
         "update ZWAMESSAGE set ZSPOTLIGHTSTATUS=-32768 where ZSPOTLIGHTSTATUS is null"},
        {"ZWAMESSAGE", "ZCHILDMESSAGESDELIVEREDCOUNT",
         "update ZWAMESSAGE set ZCHILDMESSAGESDELIVEREDCOUNT=0 where ZCHILDMESSAGESDELIVEREDCOUNT is null"},
        {"ZWAMESSAGE", "ZCHILDMESSAGESPLAYEDCOUNT",
         "update ZWAMESSAGE set ZCHILDMESSAGESPLAYEDCOUNT=0 where ZCHILDMESSAGESPLAYEDCOUNT is null"},
        {"ZWAMESSAGE", "ZCHILDMESSAGESREADCOUNT",
         "update ZWAMESSAGE set ZCHILDMESSAGESREADCOUNT=0 where ZCHILDMESSAGESREADCOUNT is null"},
        {"ZWAMESSAGE", "ZENCRETRYCOUNT",
         "update ZWAMESSAGE set ZENCRETRYCOUNT=0 where ZENCRETRYCOUNT is null"},
        {"ZWAMESSAGE", "ZFILTEREDRECIPIENTCOUNT",
         "update ZWAMESSAGE set ZFILTEREDRECIPIENTCOUNT=0 where (ZFILTEREDRECIPIENTCOUNT is null or "
         "ZFILTEREDRECIPIENTCOUNT=1)"},
    };
    for (const Default& d : defaults) {
        if (!schema.containsCol(QLatin1String(d.table), QLatin1String(d.column))) continue;
        QString sql = QLatin1String(d.sql);
        if (!chats.isNull()) {
            // A chat's own row, or the rows that belong to it.
            if (qstricmp(d.table, "ZWACHATSESSION") == 0)
                sql += QStringLiteral(" and Z_PK in (%1)").arg(chats);
            else if (withoutChat)
                sql += QStringLiteral(" and (ZCHATSESSION in (%1) or ZCHATSESSION is null)").arg(chats);
            else
                sql += QStringLiteral(" and ZCHATSESSION in (%1)").arg(chats);
        }
        exec(db, sql);
    }
}

}  // namespace

void IOSWhatsAppDb::refreshChatStatisticsThrow(qint64 chat) {
    QVector<_MsgSortInfo> list;
    readChat(db, chat, list);
    if (list.isEmpty()) {
        // No message left: nothing to name; the chat keeps its date in the chat list.
        Sqlite3Sql stat("update ZWACHATSESSION set ZLASTMESSAGE=NULL,ZMESSAGECOUNTER=0 where Z_PK=?");
        stat.addInt64Param(chat);
        db.executeThrow(stat);
        return;
    }
    std::stable_sort(list.begin(), list.end(), compareMsgSortInfoAsc);
    writeChatStatistics(db, chat, list.last(), list.size());
}

void IOSWhatsAppDb::reOpenUpdateMsgZSortAndDbStatClose(RepairScope scope) {
    close();
    // The chats to renumber, as keys in ascending order (and as a list for the statements).
    QVector<qint64> chats;
    QString chatList;
    if (scope == RepairScope::WrittenChats) {
        chats.reserve(writtenChats.size());
        for (const qint64 chat : qAsConst(writtenChats)) chats.append(chat);
        std::sort(chats.begin(), chats.end());
        QStringList keys;
        for (const qint64 chat : qAsConst(chats)) keys << QString::number(chat);
        chatList = keys.join(QLatin1Char(','));
        if (chatList.isNull()) chatList = QLatin1String("");
    }
    // The sort map outlives every statement that calls chatzsort: the connection carrying the
    // function is closed before this function returns, also on failure.
    QHash<long long, int> sorts;
    try {
        EditGuard<IOSWhatsAppDb> edit(*this);
        sqlite3_create_function_v2(db.handle(), "chatzsort", 2, SQLITE_ANY, &sorts, sqlite3fun_chatzsort,
                                   nullptr, nullptr, nullptr);
        if (scope == RepairScope::WrittenChats)
            renumberChats(db, chats, sorts);
        else
            renumberChats(db, sorts);
        refreshKeyCounters(db);
        fillNullDefaults(db, schema, chatList,
                         scope == RepairScope::WrittenChats && writtenChats.contains(0));
        edit.commit();
    } catch (...) {
        // Leave nothing half-done: the guard dropped the pass's own transaction; the
        // connection goes too, so that the next operation starts over on a fresh one.
        close();
        throw;
    }
    writtenChats.clear();
    close();
}
