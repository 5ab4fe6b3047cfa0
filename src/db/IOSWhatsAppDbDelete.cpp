// Deleting chats and messages.
#include "db/IOSWhatsAppDb.h"

namespace {

// Runs a statement whose values stand in its text.
void directExecuteSql(Sqlite3DB& db, const QString& sql) {
    db.executeThrow(Sqlite3Sql(sql));
}

}  // namespace

void IOSWhatsAppDb::deleteChat(qint64 chatPk) {
    openCheck();
    // The statements with a sub-select on ZWAMESSAGE run while the chat's messages still exist.
    if (schema.containsTable(QStringLiteral("ZWABROADCAST"))) {
        // A broadcast row goes only when no message of another chat names it.
        directExecuteSql(
            db, QStringLiteral("delete from ZWABROADCAST where Z_PK in (select ZBROADCAST from "
                               "ZWAMESSAGE where ZCHATSESSION=%1) and not exists (select 1 from "
                               "ZWAMESSAGE where ZBROADCAST=ZWABROADCAST.Z_PK and ZCHATSESSION is not %1)")
                    .arg(chatPk));
    }
    directExecuteSql(db,
                     QStringLiteral("delete from ZWAMEDIAITEM where ZMESSAGE in (select Z_PK from ZWAMESSAGE "
                                    "where ZCHATSESSION=%1)")
                         .arg(chatPk));
    if (schema.containsTable(QStringLiteral("ZWAMESSAGEWORD"))) {
        directExecuteSql(db, QStringLiteral("delete from ZWAMESSAGEWORD where ZMESSAGE in (select Z_PK from "
                                            "ZWAMESSAGE where ZCHATSESSION=%1)")
                                 .arg(chatPk));
    }
    if (schema.containsTable(QStringLiteral("ZWAMESSAGEINFO"))) {
        // Receipt rows go with their messages, or a reused message key would inherit them.
        directExecuteSql(db, QStringLiteral("delete from ZWAMESSAGEINFO where ZMESSAGE in (select Z_PK from "
                                            "ZWAMESSAGE where ZCHATSESSION=%1)")
                                 .arg(chatPk));
    }
    directExecuteSql(db, QStringLiteral("delete from ZWAMESSAGE where ZCHATSESSION=%1").arg(chatPk));
    directExecuteSql(db, QStringLiteral("delete from ZWACHATPROPERTIES where ZCHATSESSION=%1").arg(chatPk));
    directExecuteSql(db, QStringLiteral("delete from ZWAGROUPINFO where ZCHATSESSION=%1").arg(chatPk));
    directExecuteSql(db, QStringLiteral("delete from ZWAGROUPMEMBER where ZCHATSESSION=%1").arg(chatPk));
    directExecuteSql(db, QStringLiteral("delete from ZWACHATSESSION where Z_PK=%1").arg(chatPk));
}

void IOSWhatsAppDb::deleteMessage(const _Message* msg) {
    openCheck();
    const qint64 pk = msg->Z_PK;

    // The gap is closed from the row's own position: a record read before earlier
    // deletions of the same chat may carry a number the store has since lowered.
    bool hasSort = false;
    qint64 storedSort = 0;
    qint64 storedChat = 0;
    {
        Sqlite3Cursor cursor = db.queryThrow(Sqlite3Sql(
            QStringLiteral("select ZSORT, ZCHATSESSION, ZSORT is not null as HASSORT from ZWAMESSAGE "
                           "where Z_PK=%1")
                .arg(pk)));
        if (cursor.moveNext()) {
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
    if (msg->ZMEDIAITEM != 0) {
        directExecuteSql(db, QStringLiteral("delete from ZWAMEDIAITEM where Z_PK=%1").arg(msg->ZMEDIAITEM));
    }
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
}
