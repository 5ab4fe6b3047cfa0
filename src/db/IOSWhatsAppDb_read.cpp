// Reading a store: the chat list with groups and members, message counts and
// pages, and everything that hangs on a message (media item with its resolved
// files and quoted part, parent message, receipts).
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>
#include <stdexcept>

#include "common/AppConstants.h"
#include "common/PlistCFType.h"
#include "common/SafePath.h"
#include "common/UndoGuards.h"
#include "db/ArchiveQuoteRef.h"
#include "db/IOSWhatsAppDb.h"
#include "db/StoredMediaPath.h"
#include "sqlite/Sqlite3DB.h"
#include "whatsapp/WAReceipts.h"
#include "whatsapp/WARecords.h"
#include "whatsapp/WhatsAppData.h"

namespace {

const QString kVCardSeparator = QStringLiteral("_$!<VCard-Separator>!$_");

// Columns of the message and media rows that the readers use. Only those the
// store has are selected, so a store without an optional column reads its default.
const char* const kMessageCols[] = {
    "Z_PK",           "Z_OPT",        "ZFLAGS",     "ZGROUPEVENTTYPE", "ZISFROMME",
    "ZMESSAGESTATUS", "ZMESSAGETYPE", "ZBROADCAST", "ZCHATSESSION",    "ZGROUPMEMBER",
    "ZMEDIAITEM",     "ZMESSAGEDATE", "ZFROMJID",   "ZPUSHNAME",       "ZSTANZAID",
    "ZTEXT",          "ZTOJID",       "ZSORT",      "ZSTARRED",        "ZPARENTMESSAGE",
};
const char* const kMediaCols[] = {
    "Z_PK",        "Z_OPT",           "ZFILESIZE",       "ZMEDIAORIGIN",   "ZMOVIEDURATION",
    "ZMESSAGE",    "ZASPECTRATIO",    "ZHACCURACY",      "ZLATITUDE",      "ZLONGITUDE",
    "ZAUTHORNAME", "ZCOLLECTIONNAME", "ZMEDIALOCALPATH", "ZMEDIAURL",      "ZTHUMBNAILLOCALPATH",
    "ZTITLE",      "ZVCARDNAME",      "ZVCARDSTRING",    "ZXMPPTHUMBPATH",
};

// The chats that are read: personal chats and groups, by the server part of their JID.
QString chatFilter(const QString& col) {
    return QStringLiteral("(%1 like '%%2' or %1 like '%%3')")
        .arg(col, appconst::userSuffix(), appconst::groupSuffix());
}

const char kListedTypes[] = " m.ZMESSAGETYPE+0 in (0,1,2,3,4,5,7,8,11,15)";

// Shared from-part of the count and page queries of all chats.
QString listedFrom() {
    return QStringLiteral(
               " from ZWAMESSAGE as m inner join ZWACHATSESSION as c on c.Z_PK=m.ZCHATSESSION and ") +
           chatFilter(QStringLiteral("c.ZCONTACTJID")) + QStringLiteral(" and") + QLatin1String(kListedTypes);
}

// The same for one chat of the chat list. A chat with its key is read through the chat's
// own index (the store's messages by chat), never by walking the date index over every
// message of the store and joining each row to its chat; one without a key (a record made
// elsewhere) is found by its address.
QString chatFrom(const _ChatSession* chat, Sqlite3Sql& sql) {
    if (chat->Z_PK > 0) {
        sql.addInt64Param(chat->Z_PK);
        return QStringLiteral(" from ZWAMESSAGE as m where m.ZCHATSESSION=? and") +
               QLatin1String(kListedTypes);
    }
    sql.addTextParam(chat->ZCONTACTJID);
    return listedFrom() + QStringLiteral(" and c.ZCONTACTJID=?");
}

}  // namespace

// What one reading pass needs to know of the store's schema, looked up once.
struct IOSWhatsAppDb::ReadContext {
    bool hasParent = false;
    bool hasMessageInfo = false;
    bool hasMetadata = false;
    bool hasQuotedCols = false;
    QString messageCols;  // "m.Z_PK, m.Z_OPT, ..."
    QString mediaSql;     // select of media rows, to be completed by "=?" or " in (...)"
    QString parentSql;    // select of one message row by key
    // The media folder, for the paths of one pass.
    std::shared_ptr<safepath::InsideResolver> mediaRoot;
    quint64 schemaGeneration = 0;  // of the schema the rest was taken from
};

IOSWhatsAppDb::ReadContext IOSWhatsAppDb::readContext() const {
    if (!readSchemaParts || readSchemaParts->schemaGeneration != schema.generation()) {
        ReadContext parts;
        parts.schemaGeneration = schema.generation();
        readSchemaParts = std::make_shared<const ReadContext>(schemaReadContext(parts));
    }
    ReadContext ctx = *readSchemaParts;
    ctx.mediaRoot = std::make_shared<safepath::InsideResolver>(mediaRoot());
    return ctx;
}

IOSWhatsAppDb::ReadContext IOSWhatsAppDb::schemaReadContext(ReadContext ctx) const {
    // Each table looked up once.
    const DbSchemaTable messages = schema.table(QStringLiteral("ZWAMESSAGE"));
    const DbSchemaTable media = schema.table(QStringLiteral("ZWAMEDIAITEM"));
    ctx.hasParent = messages.containsCol(QStringLiteral("ZPARENTMESSAGE"));
    ctx.hasMessageInfo = schema.containsTable(QStringLiteral("ZWAMESSAGEINFO"));
    ctx.hasMetadata = media.containsCol(QStringLiteral("ZMETADATA"));
    ctx.hasQuotedCols = !ctx.hasMetadata && media.containsCol(QStringLiteral("QV_QUOTED_DATA"));

    QStringList msgCols, plainMsgCols;
    for (const char* col : kMessageCols) {
        if (messages.containsCol(QLatin1String(col))) {
            msgCols << QStringLiteral("m.") + QLatin1String(col);
            plainMsgCols << QLatin1String(col);
        }
    }
    ctx.messageCols = msgCols.join(QStringLiteral(", "));
    ctx.parentSql = QStringLiteral("select %1 from ZWAMESSAGE where Z_PK=? limit 1")
                        .arg(plainMsgCols.join(QStringLiteral(", ")));

    QStringList mediaCols;
    for (const char* col : kMediaCols) {
        if (media.containsCol(QLatin1String(col))) mediaCols << QLatin1String(col);
    }
    if (ctx.hasMetadata) {
        mediaCols << QStringLiteral("ZMETADATA");
    } else if (ctx.hasQuotedCols) {
        for (const char* col : {"QV_QUOTED_DATA", "QV_QUOTED_SENDER", "QV_QUOTED_STANZAID"}) {
            if (media.containsCol(QLatin1String(col))) mediaCols << QLatin1String(col);
        }
    }
    ctx.mediaSql =
        QStringLiteral("select %1 from ZWAMEDIAITEM where Z_PK").arg(mediaCols.join(QStringLiteral(", ")));
    return ctx;
}

void IOSWhatsAppDb::requireStoreTablesThrow(const char* where) const {
    // Looked up once per load of the schema: every read checks.
    if (storeTablesFound == schema.generation()) return;
    for (const char* table :
         {"ZWACHATSESSION", "ZWAMESSAGE", "ZWAGROUPINFO", "ZWAGROUPMEMBER", "ZWAMEDIAITEM"}) {
        if (!schema.containsTable(QLatin1String(table))) {
            throw std::runtime_error(QStringLiteral("%1: %2 is not a WhatsApp message store (no table %3)")
                                         .arg(QLatin1String(where), dbPath(), QLatin1String(table))
                                         .toUtf8()
                                         .toStdString());
        }
    }
    storeTablesFound = schema.generation();
}

// ---------------------------------------------------------------------------
// Chats, groups and members

void IOSWhatsAppDb::loadDataThrow(WhatsAppData& data) {
    openCheck();
    requireStoreTablesThrow("IOSWhatsAppDb::loadDataThrow");
    Sqlite3Cursor cursor = db.queryThrow(Sqlite3Sql(QStringLiteral("select * from ZWACHATSESSION where ") +
                                                    chatFilter(QStringLiteral("ZCONTACTJID"))));
    while (cursor.moveNext()) {
        _ChatSession* chat = new _ChatSession;
        fillChatSession(cursor, *chat, profileDir());
        data.insertChat(chat->Z_PK, chat);
        readChatSession(data, chat);
    }
}

void IOSWhatsAppDb::readChatSession(WhatsAppData& data, _ChatSession* chat) {
    if (chat->ZGROUPINFO > 0 && !data.group(chat->ZGROUPINFO)) {
        Sqlite3Sql sql("select * from ZWAGROUPINFO where Z_PK=?");
        sql.addInt64Param(chat->ZGROUPINFO);
        Sqlite3Cursor cursor = db.queryThrow(sql);
        if (cursor.moveNext()) {
            _GroupInfo* group = new _GroupInfo;
            fillGroupInfo(cursor, *group);
            group->chat = chat;
            data.insertGroup(group->Z_PK, group);
            chat->group = group;
        }
    }
    Sqlite3Sql sql("select * from ZWAGROUPMEMBER where ZCHATSESSION=?");
    sql.addInt64Param(chat->Z_PK);
    Sqlite3Cursor cursor = db.queryThrow(sql);
    while (cursor.moveNext()) {
        _GroupMember* member = new _GroupMember;
        fillGroupMember(cursor, *member);
        data.insertMember(member->Z_PK, member);
        chat->members.insert(member->ZMEMBERJID, member);
    }
}

// ---------------------------------------------------------------------------
// Messages

qint64 IOSWhatsAppDb::messagesCountThrow(_ChatSession* chat) {
    openCheck();
    requireStoreTablesThrow("IOSWhatsAppDb::messagesCountThrow");
    Sqlite3Sql sql("");
    sql.appendSql(QStringLiteral("select count(*)") + (chat ? chatFrom(chat, sql) : listedFrom()));
    Sqlite3Cursor cursor = db.queryThrow(sql);
    return cursor.moveNext() ? cursor.getInt64(0) : 0;
}

namespace {

// The columns of a page: the message row and whether it has the date and sort order
// by which a following page can continue after it.
QString pageColsSql(const QString& messageCols) {
    return QStringLiteral("select ") + messageCols +
           QStringLiteral(
               ", (typeof(m.ZMESSAGEDATE) in ('integer','real') and typeof(m.ZSORT)='integer')"
               " as tlx_ordered");
}

// The order of a page's rows. The key breaks ties of date and sort order, so that pages
// neither repeat nor skip a message. For one chat the date and sort order are written so
// that no index can serve them ("+"): the planner then reads the chat's own rows by its
// index and sorts those, where the date index would walk the whole store for a small chat.
QString pageOrderSql(bool oneChat, bool asc) {
    const QString date = oneChat ? QStringLiteral("+m.ZMESSAGEDATE") : QStringLiteral("m.ZMESSAGEDATE");
    const QString sort = oneChat ? QStringLiteral("+m.ZSORT") : QStringLiteral("m.ZSORT");
    return (asc ? QStringLiteral(" order by %1 asc, %2 asc, m.Z_PK asc")
                : QStringLiteral(" order by %1 desc, %2 desc, m.Z_PK desc"))
        .arg(date, sort);
}

using OrderValue = IOSWhatsAppDb::OrderValue;
static_assert(SQLITE_NULL == 5, "OrderValue's default type is NULL");

// The value of a column of the current row; false for a text or a blob, whose order is left
// to SQLite. Read before any other getter converts the column.
bool readOrderValue(const Sqlite3Cursor& cursor, int col, OrderValue& value) {
    value.type = cursor.columnType(col);
    if (value.type == SQLITE_INTEGER) {
        value.i = cursor.getInt64(col);
    } else if (value.type == SQLITE_FLOAT) {
        value.r = cursor.getDouble(col);
    } else if (value.type != SQLITE_NULL) {
        return false;
    }
    return true;
}

// An integer against a real, exactly: no conversion of either may round.
int compareIntReal(qint64 i, double r) {
    if (r < -9223372036854775808.0) return 1;
    if (r >= 9223372036854775808.0) return -1;
    const qint64 whole = qint64(r);
    if (i != whole) return i < whole ? -1 : 1;
    // i is r without its fraction, which decides.
    const double d = double(i);
    return d < r ? -1 : (d > r ? 1 : 0);
}

int compareOrderValues(const OrderValue& a, const OrderValue& b) {
    if (a.type == SQLITE_NULL || b.type == SQLITE_NULL)
        return int(a.type != SQLITE_NULL) - int(b.type != SQLITE_NULL);
    if (a.type == SQLITE_INTEGER && b.type == SQLITE_INTEGER) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
    if (a.type == SQLITE_FLOAT && b.type == SQLITE_FLOAT) return a.r < b.r ? -1 : (a.r > b.r ? 1 : 0);
    if (a.type == SQLITE_INTEGER) return compareIntReal(a.i, b.r);
    return -compareIntReal(b.i, a.r);
}

// A row of a page by the columns of pageOrderSql, and its place among the rows as read.
struct PageOrderKey {
    OrderValue date;
    OrderValue sort;
    qint64 pk;
    int row;
};

// pageOrderSql's comparison of two rows, ascending: negative, 0 or positive.
int comparePageOrder(const PageOrderKey& a, const PageOrderKey& b) {
    int c = compareOrderValues(a.date, b.date);
    if (c == 0) c = compareOrderValues(a.sort, b.sort);
    if (c == 0) c = a.pk < b.pk ? -1 : (a.pk > b.pk ? 1 : 0);
    return c;
}

}  // namespace

QList<_Message> IOSWhatsAppDb::messagesThrow(WhatsAppData& data, _ChatSession* chat, int page, int pageSize,
                                             bool asc) {
    openCheck();
    requireStoreTablesThrow("IOSWhatsAppDb::messagesThrow");
    // The page's statements share one read transaction instead of taking the store's read
    // lock again for each; inside an edit they are part of it already. Nothing is written,
    // so the guard's rollback at the end only ends it.
    std::unique_ptr<TransactionGuard<Sqlite3DB>> read;
    if (!db.inTransaction()) read = std::make_unique<TransactionGuard<Sqlite3DB>>(db);
    const ReadContext ctx = readContext();

    const qint64 changes = sqlite3_total_changes64(db.handle());
    const qint64 version = dataVersionThrow();
    if (chat) {
        pageMark.valid = false;
        return chatPageThrow(data, chat, page, pageSize, asc, ctx, changes, version);
    }

    // The next page of the list read last continues after its last row, as long as
    // nothing was written since; any other page counts its rows from the start.
    const bool follows = pageMark.valid && pageMark.asc == asc && pageMark.pageSize == pageSize &&
                         pageMark.page + 1 == page && pageMark.changes == changes &&
                         pageMark.dataVersion == version;
    int nullKeys = follows ? pageMark.nullKeys : -1;
    bool continueAfterMark = follows;
    if (continueAfterMark && !asc) {
        // Descending, messages without a date or sort order come last and cannot be
        // reached from a row that has both.
        if (nullKeys < 0) {
            // Looked up once per list, never for a first page.
            Sqlite3Cursor c = db.queryThrow(
                Sqlite3Sql("select exists(select 1 from ZWAMESSAGE where ZMESSAGEDATE is null) or "
                           "exists(select 1 from ZWAMESSAGE where ZSORT is null)"));
            nullKeys = c.moveNext() && c.getInt64(0) != 0 ? 1 : 0;
        }
        continueAfterMark = nullKeys == 0;
    }
    const PageMark mark = pageMark;
    pageMark.valid = false;

    Sqlite3Sql sql(pageColsSql(ctx.messageCols) + listedFrom());
    if (continueAfterMark) {
        sql.appendSql(
            asc ? QStringLiteral(" and m.ZMESSAGEDATE>=? and (m.ZMESSAGEDATE>? or (m.ZMESSAGEDATE=? "
                                 "and (m.ZSORT>? or (m.ZSORT=? and m.Z_PK>?))))")
                : QStringLiteral(" and m.ZMESSAGEDATE<=? and (m.ZMESSAGEDATE<? or (m.ZMESSAGEDATE=? "
                                 "and (m.ZSORT<? or (m.ZSORT=? and m.Z_PK<?))))"));
        sql.addDoubleParam(mark.date);
        sql.addDoubleParam(mark.date);
        sql.addDoubleParam(mark.date);
        sql.addInt64Param(mark.sort);
        sql.addInt64Param(mark.sort);
        sql.addInt64Param(mark.pk);
    }
    sql.appendSql(pageOrderSql(false, asc));
    if (continueAfterMark) {
        sql.appendSql(QStringLiteral(" limit %1").arg(pageSize));
    } else {
        const qint32 offset = qint32(quint32(page - 1) * quint32(pageSize));
        sql.appendSql(QStringLiteral(" limit %1 offset %2").arg(pageSize).arg(offset));
    }

    QList<_Message> result;
    const bool lastOrdered = readPageRows(data, sql, ctx, result);
    if (result.size() == pageSize && lastOrdered) {
        const _Message& last = result.constLast();
        pageMark.valid = true;
        pageMark.asc = asc;
        pageMark.pageSize = pageSize;
        pageMark.page = page;
        pageMark.date = last.ZMESSAGEDATE;
        pageMark.sort = last.ZSORT;
        pageMark.pk = last.Z_PK;
        pageMark.changes = changes;
        pageMark.dataVersion = version;
        pageMark.nullKeys = nullKeys;
    }
    return result;
}

QList<_Message> IOSWhatsAppDb::listSpanThrow(WhatsAppData& data, const ListSpan& span, bool asc) {
    openCheck();
    requireStoreTablesThrow("IOSWhatsAppDb::listSpanThrow");
    std::unique_ptr<TransactionGuard<Sqlite3DB>> read;
    if (!db.inTransaction()) read = std::make_unique<TransactionGuard<Sqlite3DB>>(db);
    const ReadContext ctx = readContext();

    Sqlite3Sql sql(pageColsSql(ctx.messageCols) + listedFrom());
    // Each bound keeps the storage class it was read with, so that SQLite compares as it orders.
    const auto bind = [&sql](const OrderValue& date) {
        if (date.type == SQLITE_INTEGER)
            sql.addInt64Param(date.i);
        else
            sql.addDoubleParam(date.r);
    };
    if (span.nullDates) {
        sql.appendSql(QStringLiteral(" and m.ZMESSAGEDATE is null"));
    } else if (!span.hasFrom && !span.hasTo) {
        sql.appendSql(QStringLiteral(" and m.ZMESSAGEDATE is not null"));
    } else {
        if (span.hasFrom) {
            sql.appendSql(QStringLiteral(" and m.ZMESSAGEDATE>=?"));
            bind(span.from);
        }
        if (span.hasTo) {
            sql.appendSql(QStringLiteral(" and m.ZMESSAGEDATE<?"));
            bind(span.to);
        }
    }
    sql.appendSql(pageOrderSql(false, asc));
    QList<_Message> result;
    readPageRows(data, sql, ctx, result);
    return result;
}

bool IOSWhatsAppDb::listSpanBoundsThrow(int perSpan, std::vector<ListSpan>* spans) {
    spans->clear();
    // Only an index whose first column is the date serves the order; without one every span
    // would read the whole table.
    {
        Sqlite3Cursor index = db.queryThrow(
            Sqlite3Sql("select exists(select 1 from pragma_index_list('ZWAMESSAGE', 'main') as l, "
                       "pragma_index_info(l.name, 'main') as i where l.partial=0 and i.seqno=0 and "
                       "i.name='ZMESSAGEDATE' collate nocase)"));
        if (!index.moveNext() || index.getInt64(0) == 0) return false;
    }
    // A date shared by more messages than this, or more messages without a date, would make
    // one span too large to hold.
    const qint64 most = qint64(perSpan) * 8;
    qint64 nulls = 0;
    qint64 inSpan = 0;
    ListSpan current;
    OrderValue last;
    Sqlite3Cursor dates =
        db.queryThrow(Sqlite3Sql("select ZMESSAGEDATE from main.ZWAMESSAGE order by ZMESSAGEDATE"));
    while (dates.moveNext()) {
        OrderValue date;
        if (!readOrderValue(dates, 0, date)) return false;
        if (date.type == SQLITE_NULL) {
            if (++nulls > most) return false;
            continue;
        }
        // A new span begins with the first message of a new date once this one is full.
        if (inSpan >= perSpan && compareOrderValues(date, last) != 0) {
            current.hasTo = true;
            current.to = date;
            spans->push_back(current);
            current = ListSpan();
            current.hasFrom = true;
            current.from = date;
            inSpan = 0;
        }
        if (++inSpan > most) return false;
        last = date;
    }
    if (inSpan > 0) spans->push_back(current);
    if (nulls > 0) {
        ListSpan none;
        none.nullDates = true;
        spans->insert(spans->begin(), none);
    }
    return true;
}

// A page of one chat. The keys of the chat's listed messages are sorted once, alone,
// and kept while nothing is written: each page is then the rows of its slice of them,
// read by key, where stepping over the earlier rows (or continuing after the last row
// read, which no index of the store can serve for one chat) sorts the chat's whole rows
// again for every page. The rows and their order are those of "limit pageSize offset
// (page-1)*pageSize" over the chat's ordered rows.
QList<_Message> IOSWhatsAppDb::chatPageThrow(WhatsAppData& data, _ChatSession* chat, int page, int pageSize,
                                             bool asc, const ReadContext& ctx, qint64 changes,
                                             qint64 version) {
    const bool same = chatOrder.valid && chatOrder.chatPk == chat->Z_PK &&
                      chatOrder.chatJid == chat->ZCONTACTJID && chatOrder.asc == asc &&
                      chatOrder.changes == changes && chatOrder.dataVersion == version;
    QList<_Message> result;
    if (!same && page == 1 && wholeChatPageThrow(data, chat, pageSize, asc, ctx, result)) return result;
    const QString order = pageOrderSql(true, asc);
    if (!same && page == 1) {
        // The first page alone is one query: its sort keeps only the page's rows, where
        // sorting every key of a long chat costs more. The keys are sorted for a second page.
        Sqlite3Sql sql(pageColsSql(ctx.messageCols));
        sql.appendSql(chatFrom(chat, sql) + order + QStringLiteral(" limit %1").arg(pageSize));
        readPageRows(data, sql, ctx, result);
        return result;
    }
    if (!same) {
        chatOrder = ChatOrder();
        Sqlite3Sql sql("select m.Z_PK");
        sql.appendSql(chatFrom(chat, sql) + order);
        Sqlite3Cursor cursor = db.queryThrow(sql);
        while (cursor.moveNext()) chatOrder.keys.append(cursor.getInt64(0));
        chatOrder.valid = true;
        chatOrder.chatPk = chat->Z_PK;
        chatOrder.chatJid = chat->ZCONTACTJID;
        chatOrder.asc = asc;
        chatOrder.changes = changes;
        chatOrder.dataVersion = version;
    }

    // As SQLite reads the limit and offset: a negative offset is none, a negative limit no limit.
    const qint64 offset = qMax<qint64>(0, qint32(quint32(page - 1) * quint32(pageSize)));
    const qint64 count = chatOrder.keys.size();
    const qint64 end = pageSize < 0 ? count : qMin<qint64>(count, offset + pageSize);
    if (offset >= end) return result;
    QString keys;
    keys.reserve(int(end - offset) * 8);
    for (qint64 i = offset; i < end; ++i) {
        if (i > offset) keys += QLatin1Char(',');
        keys += QString::number(chatOrder.keys.at(int(i)));
    }
    readPageRows(
        data,
        Sqlite3Sql(pageColsSql(ctx.messageCols) + QStringLiteral(" from ZWAMESSAGE as m where m.Z_PK in (") +
                   keys + QLatin1Char(')') + order),
        ctx, result);
    return result;
}

// A chat that fits on its first page is read through its index without the page's order and
// limit, and its rows sorted here: SQLite sorts a limited page in a temporary b-tree, which costs
// a small chat more than reading its rows. Each message's receipt rows come with it, where a
// second pass would look up every message again. The rows, their order and their receipts are
// those of the page query of chatPageThrow and completePage; a chat that may hold more than a
// page, a date or sort order that is a text or a blob (ordered by SQLite's collation) and two
// rows of the same order are left to them.
bool IOSWhatsAppDb::wholeChatPageThrow(WhatsAppData& data, _ChatSession* chat, int pageSize, bool asc,
                                       const ReadContext& ctx, QList<_Message>& result) {
    if (chat->Z_PK <= 0 || pageSize == 0) return false;
    if (pageSize > 0) {
        // Every message of the chat, listed or not, has its entry in the chat's index: whether
        // there is one after a page's worth reads no message row.
        Sqlite3Sql more("select 1 from ZWAMESSAGE where ZCHATSESSION=? limit 1 offset ?");
        more.addInt64Param(chat->Z_PK);
        more.addInt64Param(pageSize);
        if (db.queryThrow(more).moveNext()) return false;
    }

    // A message with receipts has a row for each of them, in the order of their keys, and one
    // without any a row without receipt. The rows of one message follow each other.
    Sqlite3Sql sql(QStringLiteral("select ") + ctx.messageCols);
    if (ctx.hasMessageInfo) {
        sql.appendSql(
            QStringLiteral(", i.rowid as tlx_receipt_key, i.ZRECEIPTINFO as tlx_receipt from ZWAMESSAGE as m "
                           "left join ZWAMESSAGEINFO as i on i.ZMESSAGE=+m.Z_PK where m.ZCHATSESSION=? and") +
            QLatin1String(kListedTypes) + QStringLiteral(" order by m.Z_PK, i.rowid"));
        sql.addInt64Param(chat->Z_PK);
    } else {
        sql.appendSql(chatFrom(chat, sql));
    }

    static const char* const kRowCols[] = {"ZMESSAGEDATE",   "ZSORT",           "Z_PK",
                                           "ZPARENTMESSAGE", "tlx_receipt_key", "tlx_receipt"};
    QList<_Message> rows;
    QVector<qint64> rowParents;
    std::vector<PageOrderKey> keys;
    {
        QHash<QByteArray, QString> repeated;
        qint64 lastReceipt = 0;
        Sqlite3Cursor cursor = db.queryThrow(sql);
        while (cursor.moveNext()) {
            const int* col = cursor.columnIndexes(kRowCols, 6);
            if (col[2] < 0 || cursor.columnType(col[2]) != SQLITE_INTEGER) return false;
            const qint64 pk = cursor.getInt64(col[2]);
            const bool hasReceipt = col[4] >= 0 && cursor.columnType(col[4]) != SQLITE_NULL;
            if (!keys.empty() && keys.back().pk == pk) {
                // The next receipt of the same message. Anything else is a second message of
                // the same key, whose rows and receipts mix with the first one's.
                if (!hasReceipt || cursor.getInt64(col[4]) <= lastReceipt) return false;
            } else {
                PageOrderKey key;
                if (col[0] < 0 || col[1] < 0 || !readOrderValue(cursor, col[0], key.date) ||
                    !readOrderValue(cursor, col[1], key.sort))
                    return false;
                key.pk = pk;
                key.row = rows.size();
                keys.push_back(key);
                rows.append(_Message());
                fillMessage(cursor, rows.last(), &repeated);
                rowParents << (ctx.hasParent ? cursor.getInt64(col[3]) : 0);
            }
            if (hasReceipt) {
                lastReceipt = cursor.getInt64(col[4]);
                rows.last().receipts.append(parseIOSWAReceipts(cursor.getBlob(col[5])));
            }
        }
    }
    std::sort(keys.begin(), keys.end(), [asc](const PageOrderKey& a, const PageOrderKey& b) {
        const int c = comparePageOrder(a, b);
        return asc ? c < 0 : c > 0;
    });
    for (size_t i = 1; i < keys.size(); ++i) {
        if (comparePageOrder(keys[i - 1], keys[i]) == 0) return false;
    }

    // The rows into page order, by moving the list's items, not copying the messages.
    const int n = rows.size();
    std::vector<int> rowAt(static_cast<size_t>(n)), placeOf(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) rowAt[size_t(i)] = placeOf[size_t(i)] = i;
    QVector<qint64> parentKeys;
    parentKeys.reserve(n);
    for (int place = 0; place < n; ++place) {
        const int row = keys[size_t(place)].row;
        const int from = placeOf[size_t(row)];
        if (from != place) {
            rows.swapItemsAt(place, from);
            const int displaced = rowAt[size_t(place)];
            rowAt[size_t(from)] = displaced;
            placeOf[size_t(displaced)] = from;
            rowAt[size_t(place)] = row;
            placeOf[size_t(row)] = place;
        }
        parentKeys << rowParents.at(row);
    }
    completePage(data, rows, parentKeys, ctx, false);
    result = rows;
    return true;
}

// ---------------------------------------------------------------------------
// Message search

namespace {

// The text of a LIKE pattern that finds `text` anywhere, with '\' as the escape character.
QString likeAnywhere(const QString& text) {
    QString escaped;
    escaped.reserve(text.size() + 2);
    escaped += QLatin1Char('%');
    for (const QChar ch : text) {
        if (ch == QLatin1Char('\\') || ch == QLatin1Char('%') || ch == QLatin1Char('_'))
            escaped += QLatin1Char('\\');
        escaped += ch;
    }
    escaped += QLatin1Char('%');
    return escaped;
}

bool isAscii(const QString& text) {
    for (const QChar ch : text) {
        if (ch.unicode() >= 0x80) return false;
    }
    return true;
}

// The message columns a summary is made of, and those of its media row.
const char* const kSummaryMessageCols[] = {"ZMESSAGETYPE", "ZTEXT",        "ZGROUPEVENTTYPE",
                                           "ZGROUPMEMBER", "ZCHATSESSION", "ZMEDIAITEM"};
const char* const kSummaryMediaCols[] = {"ZMEDIAURL",         "ZTITLE",         "ZAUTHORNAME",
                                         "ZMETADATA",         "QV_QUOTED_DATA", "QV_QUOTED_SENDER",
                                         "QV_QUOTED_STANZAID"};

}  // namespace

// The quick pass (quickSummaryKeysThrow) answers where the keyword allows it; else one pass
// over the listed messages in the store's own order, with the columns that a
// summary is made of. A message whose summary is its text alone (a text message without a
// media row), with a text of ASCII characters only that does not hold the keyword, is ruled
// out by SQLite (for ASCII, LIKE compares as a case-insensitive search does). Every other
// message gets its summary made from those columns, without the file-system look-ups of a
// full read, and is a candidate when the summary holds the keyword; a document whose name
// would come from its file is always one. The positions are those of the date order of
// messagesThrow, sorted here from the keys read. Anything this pass cannot order exactly as
// SQLite does (a date or sort order of another type, a key met twice) answers false.
bool IOSWhatsAppDb::summaryCandidatesThrow(WhatsAppData& data, _ChatSession* chat, bool asc,
                                           const QString& keyword, QVector<qint64>* positions,
                                           qint64* total) {
    openCheck();
    requireStoreTablesThrow("IOSWhatsAppDb::summaryCandidatesThrow");
    std::unique_ptr<TransactionGuard<Sqlite3DB>> read;
    if (!db.inTransaction()) read = std::make_unique<TransactionGuard<Sqlite3DB>>(db);
    const ReadContext ctx = readContext();

    QStringList cols{QStringLiteral("m.Z_PK"), QStringLiteral("m.ZMESSAGEDATE"), QStringLiteral("m.ZSORT")};
    for (const char* col : kSummaryMessageCols) {
        if (schema.containsCol(QStringLiteral("ZWAMESSAGE"), QLatin1String(col)))
            cols << QStringLiteral("m.") + QLatin1String(col);
    }
    for (const char* col : kSummaryMediaCols) {
        const bool quoteCol = QLatin1String(col).startsWith(QLatin1String("QV_"));
        if (quoteCol && !ctx.hasQuotedCols) continue;
        if (QLatin1String(col) == QLatin1String("ZMETADATA") && !ctx.hasMetadata) continue;
        if (schema.containsCol(QStringLiteral("ZWAMEDIAITEM"), QLatin1String(col)))
            cols << QStringLiteral("mi.") + QLatin1String(col);
    }
    cols << QStringLiteral("mi.Z_PK as tlx_media");

    Sqlite3Sql sql("");
    const bool ruleOutInSql =
        !keyword.isEmpty() && isAscii(keyword) &&
        schema.containsCol(QStringLiteral("ZWAMESSAGE"), QStringLiteral("ZMEDIAITEM")) &&
        schema.containsCol(QStringLiteral("ZWAMESSAGE"), QStringLiteral("ZTEXT"));
    if (ruleOutInSql) {
        // The text is checked for ASCII here, where it is read without a copy.
        cols << QStringLiteral(
            "(m.ZMESSAGETYPE=0 and ifnull(m.ZMEDIAITEM,0)<=0 and (m.ZTEXT is null or "
            "m.ZTEXT not like ? escape '\\')) as tlx_out");
        sql.addTextParam(likeAnywhere(keyword));
    } else {
        cols << QStringLiteral("0 as tlx_out");
    }
    const QString mediaJoin =
        QStringLiteral(" left join ZWAMEDIAITEM as mi on mi.Z_PK=m.ZMEDIAITEM and m.ZMEDIAITEM>0");
    QString from;
    // The quick pass hands the listed messages alone to its function (quickSummaryKeysThrow),
    // and reads their media rows in a pass of their own.
    Sqlite3Sql quickSql(
        "select count(tlx_search_message(m.Z_PK, m.ZMESSAGEDATE, m.ZSORT, m.ZCHATSESSION, m.ZMESSAGETYPE, "
        "m.ZMEDIAITEM, m.ZTEXT))");
    Sqlite3Sql chatMediaSql("select m.ZMEDIAITEM");
    // All chats: the listed chats' keys are looked up once and each message's chat is
    // checked against them here, where joining every message to its chat costs SQLite more
    // than the whole scan. An inner join on an integer key matches exactly the equal
    // integers: anything else gives no candidates.
    QSet<qint64> listedChats;
    const bool byChatKeys =
        !chat && schema.containsCol(QStringLiteral("ZWAMESSAGE"), QStringLiteral("ZCHATSESSION"));
    if (byChatKeys) {
        Sqlite3Cursor chats =
            db.queryThrow(Sqlite3Sql(QStringLiteral("select Z_PK from ZWACHATSESSION where ") +
                                     chatFilter(QStringLiteral("ZCONTACTJID"))));
        int rows = 0;
        while (chats.moveNext()) {
            if (chats.columnType(0) != SQLITE_INTEGER) return false;
            listedChats.insert(chats.getInt64(0));
            ++rows;
        }
        // A chat key twice lists its messages twice in the pages.
        if (rows != listedChats.size()) return false;
        from = QStringLiteral(" from ZWAMESSAGE as m") + mediaJoin + QStringLiteral(" where") +
               QLatin1String(kListedTypes);
        quickSql.appendSql(QStringLiteral(" from ZWAMESSAGE as m where") + QLatin1String(kListedTypes));
    } else {
        quickSql.appendSql(chat ? chatFrom(chat, quickSql) : listedFrom());
        // The media keys of the chat's messages, whose rows the quick pass reads alone.
        chatMediaSql.appendSql(chat ? chatFrom(chat, chatMediaSql) : listedFrom());
        // The media row joins the message's from-part before its where-clause, if it has one.
        from = chat ? chatFrom(chat, sql) : listedFrom();
        const int where = from.indexOf(QLatin1String(" where "));
        if (where >= 0)
            from.insert(where, mediaJoin);
        else
            from += mediaJoin;
    }
    sql.appendSql(QStringLiteral("select ") + cols.join(QStringLiteral(", ")) + from);

    using Key = SearchKey;
    std::vector<Key> keys;
    const QuickSearch quick = quickSummaryKeysThrow(
        data, keyword, quickSql, byChatKeys ? &listedChats : nullptr, byChatKeys ? nullptr : &chatMediaSql,
        ctx, ctx.hasMetadata, ctx.hasQuotedCols, &keys);
    if (quick == QuickSearch::Unordered) return false;
    if (quick == QuickSearch::NotQuick) {
        keys.clear();
        static const char* const kScanCols[] = {"Z_PK",      "ZMESSAGEDATE", "ZSORT", "tlx_out",
                                                "tlx_media", "ZCHATSESSION", "ZTEXT"};
        // A date of 2^53 or more as an integer does not read back exactly as a double.
        const double exactLimit = 9007199254740992.0;
        Sqlite3Cursor cursor = db.queryThrow(sql);
        while (cursor.moveNext()) {
            const int* col = cursor.columnIndexes(kScanCols, 7);
            if (byChatKeys) {
                if (cursor.columnType(col[5]) != SQLITE_INTEGER) return false;
                if (!listedChats.contains(cursor.getInt64(col[5]))) continue;
            }
            const int dateType = cursor.columnType(col[1]);
            if (cursor.columnType(col[0]) != SQLITE_INTEGER || cursor.columnType(col[2]) != SQLITE_INTEGER ||
                (dateType != SQLITE_FLOAT && dateType != SQLITE_INTEGER))
                return false;
            Key key{cursor.getDouble(col[1]), cursor.getInt64(col[2]), cursor.getInt64(col[0]), false};
            if (dateType == SQLITE_INTEGER && std::fabs(key.date) >= exactLimit) return false;
            const int textType = cursor.columnType(col[6]);
            const bool ruledOut =
                cursor.getInt(col[3]) != 0 &&
                (textType == SQLITE_NULL || (textType == SQLITE_TEXT && cursor.isPlainAsciiText(col[6])));
            if (!ruledOut) {
                _Message msg;
                fillMessage(cursor, msg);
                msg.chat = data.chat(msg.ZCHATSESSION);
                if (msg.ZGROUPMEMBER > 0) msg.member = data.member(msg.ZGROUPMEMBER);
                if (msg.ZMEDIAITEM > 0 && cursor.columnType(col[4]) != SQLITE_NULL)
                    applyMediaRow(cursor, msg, ctx, false);
                if (msg.ZMESSAGETYPE == WAMsgUrl) msg.ZMESSAGETYPE = WAMsgText;
                // A document without a name of its own is named after its file, which only
                // a full read resolves.
                key.candidate =
                    (msg.ZMESSAGETYPE == WAMsgDocument && msg.media && msg.media->documentName().isEmpty()) ||
                    msg.summary().contains(keyword, Qt::CaseInsensitive);
            }
            keys.push_back(key);
        }
    }
    if (!searchPositions(keys, asc, positions)) return false;
    const qint64 n = qint64(keys.size());
    *total = n;
    return true;
}

// Reads the rows of a page query and completes them; answers whether the last row has
// the date and sort order by which the next page can continue after it.
bool IOSWhatsAppDb::readPageRows(WhatsAppData& data, const Sqlite3Sql& sql, const ReadContext& ctx,
                                 QList<_Message>& result) {
    static const char* const kPageCols[] = {"ZPARENTMESSAGE", "tlx_ordered"};
    QVector<qint64> parentKeys;
    bool lastOrdered = false;
    {
        QHash<QByteArray, QString> repeated;
        Sqlite3Cursor cursor = db.queryThrow(sql);
        while (cursor.moveNext()) {
            const int* col = cursor.columnIndexes(kPageCols, 2);
            // Filled where it is kept, not copied there.
            result.append(_Message());
            fillMessage(cursor, result.last(), &repeated);
            parentKeys << (ctx.hasParent ? cursor.getInt64(col[0]) : 0);
            lastOrdered = cursor.getInt(col[1]) != 0;
        }
    }
    completePage(data, result, parentKeys, ctx);
    return lastOrdered;
}

qint64 IOSWhatsAppDb::dataVersionThrow() {
    Sqlite3Cursor cursor = db.queryThrow(Sqlite3Sql("pragma data_version"));
    return cursor.moveNext() ? cursor.getInt64(0) : 0;
}

void IOSWhatsAppDb::readMessage(Sqlite3Cursor& cursor, WhatsAppData& data, _Message& msg) {
    fillMessage(cursor, msg);
    const ReadContext ctx = readContext();
    const qint64 parentKey = ctx.hasParent ? cursor.getInt64("ZPARENTMESSAGE") : 0;
    QSet<qint64> chain;
    completeMessage(data, msg, parentKey, ctx, chain);
}

// Everything of readMessage after the row itself. `chain` holds the keys of the
// messages whose parent is being read, so that a loop of parents ends.
void IOSWhatsAppDb::completeMessage(WhatsAppData& data, _Message& msg, qint64 parentKey,
                                    const ReadContext& ctx, QSet<qint64>& chain) {
    msg.chat = data.chat(msg.ZCHATSESSION);
    if (msg.ZGROUPMEMBER > 0) msg.member = data.member(msg.ZGROUPMEMBER);
    if (msg.ZMEDIAITEM > 0) {
        Sqlite3Sql sql(ctx.mediaSql + QStringLiteral("=?"));
        sql.addInt64Param(msg.ZMEDIAITEM);
        Sqlite3Cursor media = db.queryThrow(sql);
        if (media.moveNext()) applyMediaRow(media, msg, ctx, data.filePaths());
    }
    if (msg.ZMESSAGETYPE == WAMsgUrl) msg.ZMESSAGETYPE = WAMsgText;
    readParent(data, msg, parentKey, ctx, chain);
    if (ctx.hasMessageInfo) {
        Sqlite3Sql sql("select ZRECEIPTINFO from ZWAMESSAGEINFO where ZMESSAGE=?");
        sql.addInt64Param(msg.Z_PK);
        Sqlite3Cursor rows = db.queryThrow(sql);
        while (rows.moveNext()) msg.receipts.append(parseIOSWAReceipts(rows.getBlob("ZRECEIPTINFO")));
    }
}

namespace {

// The messages of a page by a key of theirs (the media item's or their own), sorted by key
// and then by their place on the page: the messages of one key are a run of it, in page order.
struct KeyedIndex {
    qint64 key;
    int index;
    bool operator<(const KeyedIndex& other) const {
        return key != other.key ? key < other.key : index < other.index;
    }
};

// The distinct keys of a sorted list.
std::vector<qint64> distinctKeys(const std::vector<KeyedIndex>& sorted) {
    std::vector<qint64> keys;
    keys.reserve(sorted.size());
    for (const KeyedIndex& k : sorted) {
        if (keys.empty() || keys.back() != k.key) keys.push_back(k.key);
    }
    return keys;
}

// The run of messages with the given key.
std::pair<std::vector<KeyedIndex>::const_iterator, std::vector<KeyedIndex>::const_iterator> messagesOfKey(
    const std::vector<KeyedIndex>& sorted, qint64 key) {
    return std::equal_range(sorted.cbegin(), sorted.cend(), KeyedIndex{key, -1},
                            [](const KeyedIndex& a, const KeyedIndex& b) { return a.key < b.key; });
}

// At most this many keys go into one "in (...)" list.
constexpr int kKeysPerList = 512;

// Runs head + " in (?,...)" + tail for every key, in lists of at most kKeysPerList keys, and
// hands each row to onRow. The lists are bound to statements of a few lengths, each prepared
// once: the rest of a list is NULL, which matches no row. The rows of one key all come from
// the one list that holds it, in the order the statement gives them.
template <typename OnRow>
void queryByKeys(Sqlite3DB& db, const QString& head, const QString& tail, const std::vector<qint64>& keys,
                 OnRow onRow) {
    for (size_t from = 0; from < keys.size(); from += kKeysPerList) {
        const int n = int(std::min<size_t>(kKeysPerList, keys.size() - from));
        int marks = 16;
        while (marks < n) marks *= 2;
        QString sql;
        sql.reserve(head.size() + tail.size() + 2 * marks + 8);
        sql += head;
        sql += QLatin1String(" in (");
        for (int i = 0; i < marks; ++i) {
            if (i > 0) sql += QLatin1Char(',');
            sql += QLatin1Char('?');
        }
        sql += QLatin1Char(')');
        sql += tail;
        Sqlite3Sql query(sql);
        for (int i = 0; i < marks; ++i) {
            if (i < n)
                query.addInt64Param(keys[from + size_t(i)]);
            else
                query.addNullParam();
        }
        Sqlite3Cursor rows = db.queryThrow(query);
        while (rows.moveNext()) onRow(rows);
    }
}

}  // namespace

// completeMessage for a whole page: the media rows and the receipt rows of the
// page come with a few queries instead of one per message.
void IOSWhatsAppDb::completePage(WhatsAppData& data, QList<_Message>& msgs, const QVector<qint64>& parentKeys,
                                 const ReadContext& ctx, bool withReceipts) {
    std::vector<KeyedIndex> byMedia, byKey;
    byMedia.reserve(size_t(msgs.size()));
    byKey.reserve(size_t(msgs.size()));
    for (int i = 0; i < msgs.size(); ++i) {
        _Message& msg = msgs[i];
        msg.chat = data.chat(msg.ZCHATSESSION);
        if (msg.ZGROUPMEMBER > 0) msg.member = data.member(msg.ZGROUPMEMBER);
        if (msg.ZMEDIAITEM > 0) byMedia.push_back({msg.ZMEDIAITEM, i});
        byKey.push_back({msg.Z_PK, i});
    }
    std::sort(byMedia.begin(), byMedia.end());
    std::sort(byKey.begin(), byKey.end());
    if (!byMedia.empty()) {
        static const char* const kMediaKeyCol[] = {"Z_PK"};
        queryByKeys(db, ctx.mediaSql, QString(), distinctKeys(byMedia), [&](Sqlite3Cursor& media) {
            const auto users =
                messagesOfKey(byMedia, media.getInt64(media.columnIndexes(kMediaKeyCol, 1)[0]));
            for (auto it = users.first; it != users.second; ++it)
                applyMediaRow(media, msgs[it->index], ctx, data.filePaths());
        });
    }
    for (int i = 0; i < msgs.size(); ++i) {
        _Message& msg = msgs[i];
        if (msg.ZMESSAGETYPE == WAMsgUrl) msg.ZMESSAGETYPE = WAMsgText;
        QSet<qint64> chain;
        readParent(data, msg, parentKeys.at(i), ctx, chain);
    }
    if (withReceipts && ctx.hasMessageInfo && !byKey.empty()) {
        // In key order, then row order: each message gets its rows as a query by its key gives them.
        queryByKeys(db, QStringLiteral("select ZMESSAGE, ZRECEIPTINFO from ZWAMESSAGEINFO where ZMESSAGE"),
                    QStringLiteral(" order by ZMESSAGE, rowid"), distinctKeys(byKey),
                    [&](Sqlite3Cursor& rows) {
                        const auto users = messagesOfKey(byKey, rows.getInt64(0));
                        if (users.first == users.second) return;
                        const QList<_ReceiptInfo> receipts = parseIOSWAReceipts(rows.getBlob(1));
                        for (auto it = users.first; it != users.second; ++it)
                            msgs[it->index].receipts.append(receipts);
                    });
    }
}

// What a media row gives its message: the address of a URL message, or the media
// item with its files, a document's title and the quoted part.
void IOSWhatsAppDb::applyMediaRow(Sqlite3Cursor& media, _Message& msg, const ReadContext& ctx,
                                  bool resolvePaths) {
    if (msg.ZMESSAGETYPE == WAMsgUrl) {
        const QString url = media.getText("ZMEDIAURL");
        if (!url.isEmpty()) msg.ZTEXT = url;
        return;
    }
    msg.media = QSharedPointer<_MediaItem>::create();
    fillMediaColumns(media, *msg.media);
    const bool document = msg.ZMESSAGETYPE == WAMsgDocument;
    if (document) {
        msg.media->ZTITLE = media.getText("ZAUTHORNAME").trimmed();
        if (msg.media->ZTITLE.isEmpty()) msg.media->ZTITLE = msg.ZTEXT.trimmed();
    }
    // A document without a title of its own is named after its file as found on disk.
    if (resolvePaths || (document && msg.media->documentName().isEmpty()))
        resolveMediaPaths(*msg.media, *ctx.mediaRoot);
    readQuote(media, msg, msg.media->quoted, ctx);
}

// The parent message, read whole with everything that hangs on it. The chain is
// cut where it comes back to a message already on it, and after appconst::kMaxParentDepth.
void IOSWhatsAppDb::readParent(WhatsAppData& data, _Message& msg, qint64 parentKey, const ReadContext& ctx,
                               QSet<qint64>& chain) {
    if (parentKey == 0) return;
    chain.insert(msg.Z_PK);
    if (chain.contains(parentKey) || chain.size() > appconst::kMaxParentDepth) return;
    QSharedPointer<_Message> parent;
    qint64 grandParentKey = 0;
    {
        // The row is read whole before the parent's own queries run.
        Sqlite3Sql sql(ctx.parentSql);
        sql.addInt64Param(parentKey);
        Sqlite3Cursor row = db.queryThrow(sql);
        if (row.moveNext()) {
            parent.reset(new _Message);
            fillMessage(row, *parent);
            grandParentKey = row.getInt64("ZPARENTMESSAGE");
        }
    }
    if (parent) {
        completeMessage(data, *parent, grandParentKey, ctx, chain);
        msg.parent = parent;
    }
}

namespace {

// A binary property list holds each dictionary key as a string object of its own, in ASCII
// or in UTF-16: an archive with neither form of the quote's key has no quote, and is not
// parsed. Other forms of property list are parsed as they are.
bool mayHoldQuote(const QByteArray& blob) {
    if (!blob.startsWith("bplist")) return true;
    static const QByteArray ascii("quotedMessageData");
    static const QByteArray utf16 = [] {
        QByteArray units;
        for (const char c : ascii) units.append('\0').append(c);
        return units;
    }();
    return blob.contains(ascii) || blob.contains(utf16);
}

}  // namespace

// The quoted part of a reply, from the media row: the metadata archive when the
// store has that column, else the columns this program adds to its own stores.
void IOSWhatsAppDb::readQuote(Sqlite3Cursor& media, const _Message& msg, _QuotedMsg& quoted,
                              const ReadContext& ctx) {
    if (ctx.hasMetadata) {
        const QByteArray blob = media.getBlob("ZMETADATA");
        if (blob.isEmpty() || !mayHoldQuote(blob) || archivequote::quoteRefIsNull(blob)) return;
        const PlistCFType archive = PlistCFType::createCFPropertyList(blob);
        const PlistCFType objects = archive.get(QStringLiteral("$objects"));
        const PlistCFType metadata = objects.at(1);
        const int dataRef = metadata.get(QStringLiteral("quotedMessageData")).CFKeyedArchiverUIDGetValue();
        if (dataRef <= 0) return;
        quoted.fillFromData(objects.at(dataRef).CFDataBytes());
        const int senderRef = metadata.get(QStringLiteral("senderJID")).CFKeyedArchiverUIDGetValue();
        if (senderRef != 0) {
            quoted.sender = objects.at(senderRef).CFStringQString();
            quoted.senderName = quotedSenderName(msg, quoted.sender);
        }
        const int stanzaRef = metadata.get(QStringLiteral("stanzaID")).CFKeyedArchiverUIDGetValue();
        if (stanzaRef != 0) quoted.stanzaId = objects.at(stanzaRef).CFStringQString();
    } else if (ctx.hasQuotedCols) {
        const QByteArray blob = media.getBlob("QV_QUOTED_DATA");
        if (blob.isEmpty()) return;
        quoted.fillFromData(blob);
        quoted.sender = media.getText("QV_QUOTED_SENDER");
        quoted.senderName = quotedSenderName(msg, quoted.sender);
        quoted.stanzaId = media.getText("QV_QUOTED_STANZAID");
    }
}

// The name under which a quoted author is shown: a personal chat's name, or the
// group member's name when the group has a member of that JID.
QString IOSWhatsAppDb::quotedSenderName(const _Message& msg, const QString& sender) {
    if (!msg.chat) return QString();
    if (!msg.chat->group) return msg.chat->ZPARTNERNAME;
    const _GroupMember* member = msg.chat->members.value(sender);
    return member ? member->ZCONTACTNAME : QString();
}

// ---------------------------------------------------------------------------
// Row readers

void IOSWhatsAppDb::fillChatSession(Sqlite3Cursor& cursor, _ChatSession& chat, QDir profileDir) {
    chat.Z_PK = cursor.getInt64("Z_PK");
    chat.Z_OPT = cursor.getInt("Z_OPT");
    chat.ZFLAGS = cursor.getInt("ZFLAGS");
    chat.ZGROUPINFO = cursor.getInt64("ZGROUPINFO");
    chat.ZLASTMESSAGEDATE = cursor.getDouble("ZLASTMESSAGEDATE");
    chat.ZCONTACTJID = cursor.getText("ZCONTACTJID");
    chat.ZPARTNERNAME = cursor.getText("ZPARTNERNAME");
    // The pictures are named after the JID, which comes from the store: a name that
    // would leave the profile folder gives no path.
    const QString name = chat.profileName();
    chat.photoPath = safepath::resolveInside(profileDir, name + QStringLiteral(".jpg"));
    chat.thumbPath = safepath::resolveInside(profileDir, name + QStringLiteral(".thumb"));
}

void IOSWhatsAppDb::fillGroupInfo(Sqlite3Cursor& cursor, _GroupInfo& group) {
    group.Z_PK = cursor.getInt64("Z_PK");
    group.Z_OPT = cursor.getInt("Z_OPT");
    group.ZSTATE = cursor.getInt("ZSTATE");
    group.ZCHATSESSION = cursor.getInt64("ZCHATSESSION");
    group.ZLASTMESSAGEOWNER = cursor.getInt64("ZLASTMESSAGEOWNER");
    group.ZCREATIONDATE = cursor.getDouble("ZCREATIONDATE");
    group.ZSUBJECTTIMESTAMP = cursor.getDouble("ZSUBJECTTIMESTAMP");
    group.ZOWNERJID = cursor.getText("ZOWNERJID");
    group.ZPICTUREID = cursor.getText("ZPICTUREID");
    group.ZPICTUREPATH = cursor.getText("ZPICTUREPATH");
    group.ZSUBJECTOWNERJID = cursor.getText("ZSUBJECTOWNERJID");
}

void IOSWhatsAppDb::fillGroupMember(Sqlite3Cursor& cursor, _GroupMember& member) {
    member.Z_PK = cursor.getInt64("Z_PK");
    member.Z_OPT = cursor.getInt("Z_OPT");
    member.ZISACTIVE = cursor.getInt("ZISACTIVE");
    member.ZCHATSESSION = cursor.getInt64("ZCHATSESSION");
    member.ZCONTACTNAME = cursor.getText("ZCONTACTNAME");
    member.ZMEMBERJID = cursor.getText("ZMEMBERJID");
}

namespace {

// The columns of fillMessage and fillMediaItem, looked up once per statement.
const char* const kFillMessageCols[] = {
    "ZMESSAGETYPE", "Z_PK",           "Z_OPT",      "ZFLAGS",       "ZGROUPEVENTTYPE",
    "ZISFROMME",    "ZMESSAGESTATUS", "ZBROADCAST", "ZCHATSESSION", "ZGROUPMEMBER",
    "ZMEDIAITEM",   "ZMESSAGEDATE",   "ZFROMJID",   "ZPUSHNAME",    "ZSTANZAID",
    "ZTEXT",        "ZTOJID",         "ZSORT",      "ZSTARRED",
};
enum FillMessageCol {
    kMsgType,
    kMsgPk,
    kMsgOpt,
    kMsgFlags,
    kMsgGroupEvent,
    kMsgFromMe,
    kMsgStatus,
    kMsgBroadcast,
    kMsgChat,
    kMsgMember,
    kMsgMedia,
    kMsgDate,
    kMsgFromJid,
    kMsgPushName,
    kMsgStanza,
    kMsgText,
    kMsgToJid,
    kMsgSort,
    kMsgStarred,
    kFillMessageColCount
};
static_assert(sizeof(kFillMessageCols) / sizeof(kFillMessageCols[0]) == kFillMessageColCount,
              "one name per column");

const char* const kFillMediaCols[] = {
    "Z_PK",        "Z_OPT",           "ZFILESIZE",       "ZMEDIAORIGIN",   "ZMOVIEDURATION",
    "ZMESSAGE",    "ZASPECTRATIO",    "ZHACCURACY",      "ZLATITUDE",      "ZLONGITUDE",
    "ZAUTHORNAME", "ZCOLLECTIONNAME", "ZMEDIALOCALPATH", "ZMEDIAURL",      "ZTHUMBNAILLOCALPATH",
    "ZTITLE",      "ZVCARDNAME",      "ZVCARDSTRING",    "ZXMPPTHUMBPATH",
};
enum FillMediaCol {
    kMediaPk,
    kMediaOpt,
    kMediaFileSize,
    kMediaOrigin,
    kMediaDuration,
    kMediaMessage,
    kMediaAspect,
    kMediaAccuracy,
    kMediaLatitude,
    kMediaLongitude,
    kMediaAuthor,
    kMediaCollection,
    kMediaLocalPath,
    kMediaUrl,
    kMediaThumbPath,
    kMediaTitle,
    kMediaVCardName,
    kMediaVCardString,
    kMediaXmppThumb,
    kFillMediaColCount
};
static_assert(sizeof(kFillMediaCols) / sizeof(kFillMediaCols[0]) == kFillMediaColCount,
              "one name per column");

}  // namespace

bool IOSWhatsAppDb::fillMessage(Sqlite3Cursor& cursor, _Message& msg, QHash<QByteArray, QString>* repeated) {
    const int* col = cursor.columnIndexes(kFillMessageCols, kFillMessageColCount);
    msg.ZMESSAGETYPE = cursor.getInt(col[kMsgType]);
    msg.Z_PK = cursor.getInt64(col[kMsgPk]);
    msg.Z_OPT = cursor.getInt(col[kMsgOpt]);
    msg.ZFLAGS = cursor.getInt(col[kMsgFlags]);
    msg.ZGROUPEVENTTYPE = cursor.getInt(col[kMsgGroupEvent]);
    msg.ZISFROMME = cursor.getInt(col[kMsgFromMe]);
    msg.ZMESSAGESTATUS = cursor.getInt(col[kMsgStatus]);
    msg.ZBROADCAST = cursor.getInt64(col[kMsgBroadcast]);
    msg.ZCHATSESSION = cursor.getInt64(col[kMsgChat]);
    msg.ZGROUPMEMBER = cursor.getInt64(col[kMsgMember]);
    msg.ZMEDIAITEM = cursor.getInt64(col[kMsgMedia]);
    msg.ZMESSAGEDATE = cursor.getDouble(col[kMsgDate]);
    if (repeated) {
        msg.ZFROMJID = cursor.getRepeatedText(col[kMsgFromJid], *repeated);
        msg.ZPUSHNAME = cursor.getRepeatedText(col[kMsgPushName], *repeated);
        msg.ZTOJID = cursor.getRepeatedText(col[kMsgToJid], *repeated);
    } else {
        msg.ZFROMJID = cursor.getText(col[kMsgFromJid]);
        msg.ZPUSHNAME = cursor.getText(col[kMsgPushName]);
        msg.ZTOJID = cursor.getText(col[kMsgToJid]);
    }
    msg.ZSTANZAID = cursor.getText(col[kMsgStanza]);
    msg.ZTEXT = cursor.getText(col[kMsgText]);
    msg.ZSORT = cursor.getInt64(col[kMsgSort]);
    // Absent from some WhatsApp stores; the cursor reads a missing column as 0.
    msg.ZSTARRED = cursor.getInt(col[kMsgStarred]);
    return true;
}

void IOSWhatsAppDb::fillMediaItem(Sqlite3Cursor& cursor, _MediaItem& media, QDir mediaRoot) {
    safepath::InsideResolver root(mediaRoot);
    fillMediaItem(cursor, media, root);
}

void IOSWhatsAppDb::fillMediaColumns(Sqlite3Cursor& cursor, _MediaItem& media) {
    const int* col = cursor.columnIndexes(kFillMediaCols, kFillMediaColCount);
    media.Z_PK = cursor.getInt64(col[kMediaPk]);
    media.Z_OPT = cursor.getInt(col[kMediaOpt]);
    media.ZFILESIZE = cursor.getInt64(col[kMediaFileSize]);
    media.ZMEDIAORIGIN = cursor.getInt(col[kMediaOrigin]);
    media.ZMOVIEDURATION = cursor.getInt(col[kMediaDuration]);
    media.ZMESSAGE = cursor.getInt64(col[kMediaMessage]);
    media.ZASPECTRATIO = cursor.getDouble(col[kMediaAspect]);
    media.ZHACCURACY = cursor.getDouble(col[kMediaAccuracy]);
    media.ZLATITUDE = cursor.getDouble(col[kMediaLatitude]);
    media.ZLONGITUDE = cursor.getDouble(col[kMediaLongitude]);
    media.ZAUTHORNAME = cursor.getText(col[kMediaAuthor]);
    media.ZCOLLECTIONNAME = cursor.getText(col[kMediaCollection]);
    media.ZMEDIALOCALPATH = cursor.getText(col[kMediaLocalPath]);
    media.ZMEDIAURL = cursor.getText(col[kMediaUrl]);
    media.ZTHUMBNAILLOCALPATH = cursor.getText(col[kMediaThumbPath]);
    media.ZTITLE = cursor.getText(col[kMediaTitle]);
    media.ZVCARDNAME = cursor.getText(col[kMediaVCardName]);
    media.vCards =
        cursor.getText(col[kMediaVCardString]).split(kVCardSeparator, Qt::SkipEmptyParts, Qt::CaseSensitive);
    media.ZXMPPTHUMBPATH = cursor.getText(col[kMediaXmppThumb]);
}

void IOSWhatsAppDb::fillMediaItem(Sqlite3Cursor& cursor, _MediaItem& media,
                                  safepath::InsideResolver& mediaRoot) {
    fillMediaColumns(cursor, media);
    resolveMediaPaths(media, mediaRoot);
}

void IOSWhatsAppDb::resolveMediaPaths(_MediaItem& media, safepath::InsideResolver& mediaRoot) {
    // Stored paths are relative to the media root; one that would leave it gives no path.
    // Copies into a local database are stored under the encoded name.
    bool mediaExists = false, mediaAbsent = false;
    media.mediaPath =
        storedmedia::resolveEither(mediaRoot, media.ZMEDIALOCALPATH, &mediaExists, &mediaAbsent);
    // Thumbnails follow the same rule: a backup stores them under the encoded name too.
    bool xmppExists = false, xmppAbsent = false;
    media.xmppThumbPath =
        storedmedia::resolveEither(mediaRoot, media.ZXMPPTHUMBPATH, &xmppExists, &xmppAbsent);
    bool thumbExists = false, thumbAbsent = false;
    if (!media.ZTHUMBNAILLOCALPATH.isEmpty()) {
        media.thumbPath =
            storedmedia::resolveEither(mediaRoot, media.ZTHUMBNAILLOCALPATH, &thumbExists, &thumbAbsent);
    } else if (!media.xmppThumbPath.isEmpty()) {
        media.thumbPath = media.xmppThumbPath;
        thumbExists = xmppExists;
        thumbAbsent = xmppAbsent;
    } else {
        media.thumbPath = media.mediaPath;
        thumbExists = mediaExists;
        thumbAbsent = mediaAbsent;
    }
    if (!thumbExists) {
        media.thumbPath = media.mediaPath;
        thumbExists = mediaExists;
        thumbAbsent = mediaAbsent;
    }
    // What views show: the media file, or its thumbnail while the file is missing.
    // mediaPath stays the media file's own path, which copies use.
    const bool showThumb = !mediaExists && thumbExists;
    media.displayPath = showThumb ? media.thumbPath : media.mediaPath;
    media.displayAbsent = showThumb ? thumbAbsent : mediaAbsent;
    media.thumbAbsent = thumbAbsent;
}

void IOSWhatsAppDb::fillBroadcast(Sqlite3Cursor& cursor, _Broadcast& broadcast) {
    broadcast.Z_PK = cursor.getInt64("Z_PK");
    broadcast.Z_OPT = cursor.getInt("Z_OPT");
    broadcast.ZDATE = cursor.getDouble("ZDATE");
}
