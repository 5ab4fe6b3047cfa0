// Deleting chats and messages.
#include "db/IOSWhatsAppDb.h"

namespace {

// Runs a statement whose values stand in its text.
void directExecuteSql(Sqlite3DB& db, const QString& sql) {
    db.executeThrow(Sqlite3Sql(sql));
}

// Keys of the messages deleted in the current edit, whose replies lose their parent when
// the edit is settled.
const char kDeletedTable[] = "temp.tlx_deleted_messages";

}  // namespace

bool IOSWhatsAppDb::hasTables(std::initializer_list<const char*> tables) const {
    for (const char* t : tables) {
        if (!schema.containsTable(QLatin1String(t))) return false;
    }
    return true;
}

void IOSWhatsAppDb::noteDeletedMessagesThrow(const QString& selectKeys) {
    if (!schema.containsCol(QStringLiteral("ZWAMESSAGE"), QStringLiteral("ZPARENTMESSAGE"))) return;
    directExecuteSql(db, QStringLiteral("create table if not exists %1(pk integer primary key)")
                             .arg(QLatin1String(kDeletedTable)));
    directExecuteSql(
        db, QStringLiteral("insert or ignore into %1(pk) ").arg(QLatin1String(kDeletedTable)) + selectKeys);
    pendingDeletions = true;
}

void IOSWhatsAppDb::settleDeletionsThrow() {
    if (pendingDeletions) {
        // No reply keeps naming a deleted message: SQLite would hand its key to a new row.
        // Only deleted keys can be named: without any (a chat without messages) there is no
        // pass over the messages to make.
        bool anyDeleted = false;
        {
            Sqlite3Cursor cursor = db.queryThrow(Sqlite3Sql(
                QStringLiteral("select exists(select 1 from %1)").arg(QLatin1String(kDeletedTable))));
            anyDeleted = cursor.moveNext() && cursor.getInt64(0) != 0;
        }
        if (anyDeleted)
            directExecuteSql(
                db, QStringLiteral("update ZWAMESSAGE set ZPARENTMESSAGE=NULL where ZPARENTMESSAGE in "
                                   "(select pk from %1)")
                        .arg(QLatin1String(kDeletedTable)));
        directExecuteSql(db, QStringLiteral("delete from %1").arg(QLatin1String(kDeletedTable)));
        pendingDeletions = false;
    }
    const QSet<qint64> chats = touchedChats;
    for (qint64 chat : chats) refreshChatStatisticsThrow(chat);
    touchedChats.clear();
}

void IOSWhatsAppDb::forgetPendingDeletions() {
    pendingDeletions = false;
    touchedChats.clear();
    // The temporary table's rows go with the rolled-back transaction or the connection.
}

void IOSWhatsAppDb::deleteChat(qint64 chatPk) {
    openCheck();
    copyCache.forgetLookups();
    // A store may lack any of the tables that hang on a chat: their statements are skipped.
    // The statements with a sub-select on ZWAMESSAGE run while the chat's messages still exist.
    if (hasTables({"ZWAMESSAGE"})) {
        noteDeletedMessagesThrow(
            QStringLiteral("select Z_PK from ZWAMESSAGE where ZCHATSESSION=%1").arg(chatPk));
    }
    if (hasTables({"ZWABROADCAST", "ZWAMESSAGE"}) &&
        schema.containsCol(QStringLiteral("ZWAMESSAGE"), QStringLiteral("ZBROADCAST"))) {
        // A broadcast row goes only when no message of another chat names it.
        directExecuteSql(
            db, QStringLiteral("delete from ZWABROADCAST where Z_PK in (select ZBROADCAST from "
                               "ZWAMESSAGE where ZCHATSESSION=%1) and not exists (select 1 from "
                               "ZWAMESSAGE where ZBROADCAST=ZWABROADCAST.Z_PK and ZCHATSESSION is not %1)")
                    .arg(chatPk));
    }
    if (hasTables({"ZWAMEDIAITEM", "ZWAMESSAGE"})) {
        // A media row that a message of another chat names stays with that message.
        directExecuteSql(db,
                         QStringLiteral("delete from ZWAMEDIAITEM where ZMESSAGE in (select Z_PK from "
                                        "ZWAMESSAGE where ZCHATSESSION=%1) and not exists (select 1 from "
                                        "ZWAMESSAGE where ZMEDIAITEM=ZWAMEDIAITEM.Z_PK and ZCHATSESSION is "
                                        "not %1)")
                             .arg(chatPk));
    }
    if (hasTables({"ZWAMESSAGEWORD", "ZWAMESSAGE"})) {
        directExecuteSql(db, QStringLiteral("delete from ZWAMESSAGEWORD where ZMESSAGE in (select Z_PK from "
                                            "ZWAMESSAGE where ZCHATSESSION=%1)")
                                 .arg(chatPk));
    }
    if (hasTables({"ZWAMESSAGEINFO", "ZWAMESSAGE"})) {
        // Receipt rows go with their messages, or a reused message key would inherit them.
        directExecuteSql(db, QStringLiteral("delete from ZWAMESSAGEINFO where ZMESSAGE in (select Z_PK from "
                                            "ZWAMESSAGE where ZCHATSESSION=%1)")
                                 .arg(chatPk));
    }
    if (hasTables({"ZWAMESSAGE"}))
        directExecuteSql(db, QStringLiteral("delete from ZWAMESSAGE where ZCHATSESSION=%1").arg(chatPk));
    if (hasTables({"ZWACHATPROPERTIES"}))
        directExecuteSql(db,
                         QStringLiteral("delete from ZWACHATPROPERTIES where ZCHATSESSION=%1").arg(chatPk));
    if (hasTables({"ZWAGROUPINFO"}))
        directExecuteSql(db, QStringLiteral("delete from ZWAGROUPINFO where ZCHATSESSION=%1").arg(chatPk));
    if (hasTables({"ZWAGROUPMEMBER"}))
        directExecuteSql(db, QStringLiteral("delete from ZWAGROUPMEMBER where ZCHATSESSION=%1").arg(chatPk));
    if (hasTables({"ZWACHATSESSION"}))
        directExecuteSql(db, QStringLiteral("delete from ZWACHATSESSION where Z_PK=%1").arg(chatPk));
    touchedChats.remove(chatPk);
    // Outside an edit every statement stands on its own: settle at once.
    if (!db.inTransaction()) settleDeletionsThrow();
}

void IOSWhatsAppDb::deleteMessage(const _Message* msg) {
    openCheck();
    copyCache.forgetLookups();
    const qint64 pk = msg->Z_PK;

    // The gap is closed from the row's own position: a record read before earlier
    // deletions of the same chat may carry a number the store has since lowered.
    bool found = false;
    bool hasSort = false;
    qint64 storedSort = 0;
    qint64 storedChat = 0;
    {
        Sqlite3Cursor cursor = db.queryThrow(Sqlite3Sql(
            QStringLiteral("select ZSORT, ZCHATSESSION, ZSORT is not null as HASSORT from ZWAMESSAGE "
                           "where Z_PK=%1")
                .arg(pk)));
        if (cursor.moveNext()) {
            found = true;
            hasSort = cursor.getInt("HASSORT") != 0;
            storedSort = cursor.getInt64("ZSORT");
            storedChat = cursor.getInt64("ZCHATSESSION");
        }
    }

    if (schema.containsTable(QStringLiteral("ZWAMESSAGEWORD"))) {
        directExecuteSql(db, QStringLiteral("delete from ZWAMESSAGEWORD where ZMESSAGE=%1").arg(pk));
    }
    if (schema.containsTable(QStringLiteral("ZWAMESSAGEINFO"))) {
        directExecuteSql(db, QStringLiteral("delete from ZWAMESSAGEINFO where ZMESSAGE=%1").arg(pk));
    }
    if (msg->ZMEDIAITEM != 0 && schema.containsTable(QStringLiteral("ZWAMEDIAITEM"))) {
        // A media row that another message still names stays with that message.
        directExecuteSql(db, QStringLiteral("delete from ZWAMEDIAITEM where Z_PK=%1 and not exists (select 1 "
                                            "from ZWAMESSAGE where ZMEDIAITEM=%1 and Z_PK<>%2)")
                                 .arg(msg->ZMEDIAITEM)
                                 .arg(pk));
    }
    if (found) noteDeletedMessagesThrow(QStringLiteral("values(%1)").arg(pk));
    directExecuteSql(db, QStringLiteral("delete from ZWAMESSAGE where Z_PK=%1").arg(pk));
    if (hasSort) {
        directExecuteSql(
            db, QStringLiteral("update ZWAMESSAGE set ZSORT=ZSORT-1 where ZCHATSESSION=%1 and ZSORT > %2")
                    .arg(storedChat)
                    .arg(storedSort));
    }
    if (msg->ZBROADCAST != 0 && schema.containsTable(QStringLiteral("ZWABROADCAST"))) {
        directExecuteSql(db,
                         QStringLiteral("delete from ZWABROADCAST where Z_PK=%1 and (select count(*) from "
                                        "ZWAMESSAGE where ZBROADCAST=%2) = 0")
                             .arg(msg->ZBROADCAST)
                             .arg(msg->ZBROADCAST));
    }
    // The chat's last message, date and count are brought up to date when the edit is settled.
    if (found && storedChat > 0) touchedChats.insert(storedChat);
    if (!db.inTransaction()) settleDeletionsThrow();
}

void IOSWhatsAppDb::forEachStoredMediaPath(const std::function<void(const QString&)>& f) {
    openCheck();
    if (!schema.containsTable(QStringLiteral("ZWAMEDIAITEM"))) return;
    QStringList cols;
    for (const char* col : {"ZMEDIALOCALPATH", "ZTHUMBNAILLOCALPATH", "ZXMPPTHUMBPATH"}) {
        if (schema.containsCol(QStringLiteral("ZWAMEDIAITEM"), QLatin1String(col)))
            cols << QLatin1String(col);
    }
    if (cols.isEmpty()) return;
    Sqlite3Cursor cursor = db.queryThrow(
        Sqlite3Sql(QStringLiteral("select %1 from ZWAMEDIAITEM").arg(cols.join(QLatin1Char(',')))));
    while (cursor.moveNext()) {
        for (int i = 0; i < cols.size(); ++i) {
            const QString path = cursor.getText(cols[i]);
            if (!path.isEmpty()) f(path);
        }
    }
}
