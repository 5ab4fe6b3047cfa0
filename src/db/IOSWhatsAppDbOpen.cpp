// Opening, creating and upgrading a store.
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

#include "common/UndoGuards.h"
#include "db/IOSWhatsAppDb.h"
#include "whatsapp/WhatsAppPlaces.h"

namespace {

std::runtime_error utf8Error(const QString& text) {
    return std::runtime_error(text.toUtf8().toStdString());
}

struct UpgradeStep {
    int line;
    const char* sql;
};

}  // namespace

void IOSWhatsAppDb::openCheck() {
    if (db.handle()) return;
    // A new connection continues no page read on an earlier one: the store may have
    // changed while it was closed.
    pageMark = PageMark();
    chatOrder = ChatOrder();
    if (readOnly) {
        openReadOnlyThrow();
        return;
    }

    if (!QFile::exists(dbPath())) {
        // A store that is not the program's is never made up from its own schema script.
        if (foreign) throw utf8Error(QStringLiteral("No WhatsApp store at \"%1\".").arg(dbPath()));
        createStoreThrow(QStringLiteral(":res/ios_whatsapp_db.sql"));
    }
    db.openThrow(dbPath(), Sqlite3DB::ReadWrite);

    pendingDeletions = false;
    touchedChats.clear();
    syncedGroups.clear();
    try {
        schema.loadDbThrow(db, usedTables());
        // A merge adds and never removes: a foreign store keeps its schema and its removed chats.
        if (!foreign) {
            if (upgradeSchema) upgradeSchemaThrow();
            purgeRemovedChatsThrow();
        }

        // ContactsV2.sqlite lies beside WhatsApp's Contacts.sqlite; local databases have none.
        if (!contactsDbPath().isEmpty()) {
            const QString v2Path =
                QFileInfo(contactsDbPath()).dir().filePath(QLatin1String(waplaces::kContactsV2));
            if (QFileInfo(v2Path).size() > 0) contactV2Db.openThrow(v2Path, Sqlite3DB::ReadWrite);
        }
    } catch (...) {
        // Leave nothing half-done: the next call opens the store from the start.
        try {
            if (db.inTransaction()) db.rollbackTran();
        } catch (const std::exception&) {
        }
        try {
            db.close();
        } catch (const std::exception&) {
        }
        throw;
    }
}

void IOSWhatsAppDb::setForeign(bool on) {
    foreign = on;
}

bool IOSWhatsAppDb::keepsRemovedChats() const {
    return foreign && schema.containsCol(QStringLiteral("ZWACHATSESSION"), QStringLiteral("ZREMOVED"));
}

void IOSWhatsAppDb::createStoreThrow(const QString& scriptPath) {
    // Every error names the store the user asked for, never the temporary file.
    const auto storeError = [this](const QString& detail) {
        return utf8Error(QStringLiteral("Cannot create the store \"%1\": %2").arg(dbPath(), detail));
    };
    QFile script(scriptPath);
    if (!script.open(QIODevice::ReadOnly)) throw storeError(script.errorString());
    const QByteArray sql = script.readAll();

    // Built under a name of its own beside the store and moved into place when complete.
    QString tmpPath;
    do {
        tmpPath = dbPath() + QStringLiteral(".new-%1").arg(QRandomGenerator::global()->generate(), 8, 16,
                                                           QLatin1Char('0'));
    } while (QFileInfo::exists(tmpPath));

    CreatedPathsGuard created;
    created.addFile(tmpPath);
    created.addFile(tmpPath + QStringLiteral("-journal"));
    try {
        Sqlite3DB creator;
        creator.openThrow(tmpPath, Sqlite3DB::ReadWriteCreate);
        char* msg = nullptr;
        const int rc = sqlite3_exec(creator.handle(), sql.constData(), nullptr, nullptr, &msg);
        if (rc != SQLITE_OK) {
            const QString text =
                sqliteErrorText(rc, sqlite3_system_errno(creator.handle()),
                                msg ? QString::fromUtf8(msg) : QString::fromUtf8(sqlite3_errstr(rc)));
            sqlite3_free(msg);
            throw storeError(text);
        }
        creator.close();
    } catch (const Sqlite3Error& e) {
        // The library names the file it could not open: the temporary one.
        QString detail = QString::fromUtf8(e.what());
        detail.replace(tmpPath, dbPath());
        throw storeError(detail);
    }
    if (!QFile::rename(tmpPath, dbPath()))
        throw storeError(QStringLiteral("the file cannot be moved into place"));
    created.release();
}

void IOSWhatsAppDb::upgradeSchemaThrow() {
    // Each statement runs when its condition holds on the cache loaded before the upgrade.
    const auto missingCol = [this](const char* table, const char* col) {
        return !schema.containsCol(QLatin1String(table), QLatin1String(col));
    };
    const bool noMessageInfo = !schema.containsTable(QStringLiteral("ZWAMESSAGEINFO"));
    const struct {
        bool run;
        UpgradeStep step;
    } steps[] = {
        {missingCol("ZWAMESSAGE", "ZFILTEREDRECIPIENTCOUNT"),
         {561, "ALTER TABLE ZWAMESSAGE ADD COLUMN ZFILTEREDRECIPIENTCOUNT INTEGER;"}},
        {missingCol("ZWAMESSAGE", "ZPARENTMESSAGE"),
         {565, "ALTER TABLE ZWAMESSAGE ADD COLUMN ZPARENTMESSAGE INTEGER;"}},
        {missingCol("ZWAMEDIAITEM", "QV_QUOTED_SENDER"),
         {569, "ALTER TABLE ZWAMEDIAITEM ADD COLUMN QV_QUOTED_SENDER TEXT;"}},
        {missingCol("ZWAMEDIAITEM", "QV_QUOTED_DATA"),
         {573, "ALTER TABLE ZWAMEDIAITEM ADD COLUMN QV_QUOTED_DATA BLOB;"}},
        {missingCol("ZWAMEDIAITEM", "QV_QUOTED_STANZAID"),
         {577, "ALTER TABLE ZWAMEDIAITEM ADD COLUMN QV_QUOTED_STANZAID TEXT;"}},
        {missingCol("ZWAMESSAGE", "ZSTARRED"), {581, "ALTER TABLE ZWAMESSAGE ADD COLUMN ZSTARRED INTEGER;"}},
        {schema.indexSql(QStringLiteral("Z_WAMessage_messageDate")).isEmpty(),
         {585, "CREATE INDEX Z_WAMessage_messageDate ON ZWAMESSAGE (ZMESSAGEDATE COLLATE BINARY ASC);"}},
        {noMessageInfo,
         {589,
          "CREATE TABLE ZWAMESSAGEINFO ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZMESSAGE "
          "INTEGER, ZRECEIPTINFO BLOB );"}},
        {noMessageInfo, {590, "CREATE INDEX ZWAMESSAGEINFO_ZMESSAGE_INDEX ON ZWAMESSAGEINFO (ZMESSAGE);"}},
        // Entity 11, unless the store gives that number to another entity (then the next free
        // one), and only when the store does not list the entity already.
        {noMessageInfo,
         {591,
          "INSERT INTO Z_PRIMARYKEY(Z_ENT, Z_NAME, Z_SUPER, Z_MAX) SELECT CASE WHEN EXISTS(SELECT 1 FROM "
          "Z_PRIMARYKEY WHERE Z_ENT=11) THEN (SELECT MAX(Z_ENT)+1 FROM Z_PRIMARYKEY) ELSE 11 END, "
          "'WAMessageInfo', 0, 0 WHERE NOT EXISTS(SELECT 1 FROM Z_PRIMARYKEY WHERE "
          "Z_NAME='WAMessageInfo');"}},
        // Replies by the message they answer: the deletion of a message clears the links to it
        // through this index instead of reading every message. Only messages with a parent are
        // in it, so that it stays small and costs nothing to the many without one.
        {schema.indexSql(QStringLiteral("tlx_ZWAMESSAGE_ZPARENTMESSAGE")).isEmpty(),
         {592,
          "CREATE INDEX tlx_ZWAMESSAGE_ZPARENTMESSAGE ON ZWAMESSAGE (ZPARENTMESSAGE) WHERE ZPARENTMESSAGE IS "
          "NOT NULL;"}},
    };

    std::unique_ptr<TransactionGuard<Sqlite3DB>> tran;
    for (const auto& s : steps) {
        if (!s.run) continue;
        // All or nothing: a store that cannot be upgraded keeps its schema as it was.
        if (!tran) tran = std::make_unique<TransactionGuard<Sqlite3DB>>(db);
        QString error;
        const QString sql = QString::fromUtf8(s.step.sql);
        if (db.exec(sql, error) != 0) {
            throw utf8Error(QStringLiteral("line:%1, sql:%2, error:%3").arg(s.step.line).arg(sql, error));
        }
    }
    if (tran) {
        tran->commit();
        schema.loadDbThrow(db, usedTables());
    }
}

void IOSWhatsAppDb::purgeRemovedChatsThrow() {
    TransactionGuard<Sqlite3DB> tran(db);
    if (schema.containsCol(QStringLiteral("ZWACHATSESSION"), QStringLiteral("ZREMOVED"))) {
        // Keys first, then the deletions, which change the table the query reads.
        QList<qint64> removed;
        {
            Sqlite3Cursor cursor =
                db.queryThrow(Sqlite3Sql("select Z_PK from ZWACHATSESSION where ZREMOVED=1"));
            while (cursor.moveNext()) removed.append(cursor.getInt64("Z_PK"));
        }
        for (qint64 pk : removed) deleteChat(pk);
        settleDeletionsThrow();
    }
    // A commit that fails is an error of the open, not something to pass over.
    tran.commit();
}

QStringList IOSWhatsAppDb::usedTables() {
    return {QStringLiteral("ZWACHATSESSION"),    QStringLiteral("ZWAMESSAGE"),
            QStringLiteral("ZWAMEDIAITEM"),      QStringLiteral("ZWAGROUPINFO"),
            QStringLiteral("ZWAGROUPMEMBER"),    QStringLiteral("ZWABROADCAST"),
            QStringLiteral("ZWAMESSAGEINFO"),    QStringLiteral("ZWAMESSAGEWORD"),
            QStringLiteral("ZWACHATPROPERTIES"), QStringLiteral("Z_PRIMARYKEY"),
            QStringLiteral("Z_METADATA")};
}
