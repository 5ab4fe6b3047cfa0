// Opening a store the program does not own (a virtual iPhone's copy of a phone's data): it is
// only read. Nothing is created, upgraded or purged in the user's folder; the chats WhatsApp
// marked as removed are hidden from the connection instead of deleted.
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <stdexcept>

#include "common/PrivateTempDir.h"
#include "db/IOSWhatsAppDb.h"
#include "whatsapp/WhatsAppPlaces.h"

namespace {

std::runtime_error utf8Error(const QString& text) {
    return std::runtime_error(text.toUtf8().toStdString());
}

// SQLite's files beside a store that hold part of its content: a write-ahead log not yet
// checkpointed, or the journal of a transaction that did not end.
const char* const kSidecars[] = {"-wal", "-journal"};

bool hasSidecarContent(const QString& dbPath) {
    for (const char* suffix : kSidecars)
        if (QFileInfo(dbPath + QLatin1String(suffix)).size() > 0) return true;
    return false;
}

}  // namespace

void IOSWhatsAppDb::setReadOnly(bool on) {
    readOnly = on;
}

bool IOSWhatsAppDb::isReadOnly() const {
    return readOnly;
}

void IOSWhatsAppDb::openReadOnlyThrow() {
    if (!QFileInfo(dbPath()).isFile())
        throw utf8Error(QStringLiteral("No WhatsApp store at \"%1\".").arg(dbPath()));

    pendingDeletions = false;
    touchedChats.clear();
    syncedGroups.clear();
    workingCopy.reset();
    try {
        if (hasSidecarContent(dbPath())) {
            // Part of the content lies in the log or journal beside the store, which only a
            // connection that may write can read: that happens on a private copy of all of them.
            const QString base = g_privateTempPath();
            if (base.isEmpty())
                throw utf8Error(QStringLiteral("No private temporary folder for \"%1\".").arg(dbPath()));
            workingCopy = std::make_unique<QTemporaryDir>(base + QStringLiteral("/store-XXXXXX"));
            if (!workingCopy->isValid())
                throw utf8Error(
                    QStringLiteral("Cannot copy \"%1\": %2").arg(dbPath(), workingCopy->errorString()));
            const QString copy = workingCopy->filePath(QLatin1String(waplaces::kChatStorage));
            QStringList suffixes{QString()};
            for (const char* suffix : kSidecars) suffixes << QLatin1String(suffix);
            for (const QString& suffix : suffixes) {
                if (!QFileInfo::exists(dbPath() + suffix)) continue;
                QFile source(dbPath() + suffix);
                if (!source.copy(copy + suffix))
                    throw utf8Error(QStringLiteral("Cannot copy \"%1\": %2")
                                        .arg(source.fileName(), source.errorString()));
            }
            db.openThrow(copy, Sqlite3DB::ReadWrite);
        } else {
            db.openReadOnlyThrow(dbPath());
        }
        // The connection's own temporary tables and views stay in memory.
        QString error;
        if (db.exec(QStringLiteral("PRAGMA temp_store=MEMORY;"), error) != 0) throw utf8Error(error);
        schema.loadDbThrow(db, usedTables());
        // The reading tests every optional column it uses, so the store is read as it is; the
        // upgrade of the program's own stores is not needed here.
        hideRemovedChatsThrow();

        if (!contactsDbPath().isEmpty()) {
            const QString v2Path =
                QFileInfo(contactsDbPath()).dir().filePath(QLatin1String(waplaces::kContactsV2));
            if (QFileInfo(v2Path).size() > 0) contactV2Db.openReadOnlyThrow(v2Path);
        }
    } catch (...) {
        try {
            db.close();
        } catch (const std::exception&) {
        }
        workingCopy.reset();
        throw;
    }
}

void IOSWhatsAppDb::hideRemovedChatsThrow() {
    if (!schema.containsCol(QStringLiteral("ZWACHATSESSION"), QStringLiteral("ZREMOVED"))) return;
    const auto run = [this](std::initializer_list<const char*> statements) {
        for (const char* sql : statements) {
            QString error;
            if (db.exec(QString::fromLatin1(sql), error) != 0)
                throw utf8Error(QStringLiteral("Cannot read \"%1\": %2").arg(dbPath(), error));
        }
    };
    // The keys of the removed chats, noted once in this connection's temporary schema (the store
    // does not change while it is open); most stores have none, and then nothing is hidden.
    run({"CREATE TEMP TABLE tlx_removed_chats (pk INTEGER PRIMARY KEY);",
         "INSERT INTO temp.tlx_removed_chats SELECT Z_PK FROM main.ZWACHATSESSION WHERE ZREMOVED=1;"});
    {
        Sqlite3Cursor any = db.queryThrow(Sqlite3Sql("select exists(select 1 from temp.tlx_removed_chats)"));
        if (!any.moveNext() || any.getInt64(0) == 0) return;
    }
    // Views of the temporary schema come before the store's tables of the same name: every
    // reading sees the store as the purge of removed chats leaves it (the chats and their
    // messages gone, and what is reached only through them), and the file is not written.
    run(
        {"CREATE TEMP VIEW ZWACHATSESSION AS SELECT * FROM main.ZWACHATSESSION WHERE Z_PK NOT IN (SELECT pk "
         "FROM temp.tlx_removed_chats);",
         "CREATE TEMP VIEW ZWAMESSAGE AS SELECT * FROM main.ZWAMESSAGE WHERE ZCHATSESSION IS NULL OR "
         "ZCHATSESSION NOT IN (SELECT pk FROM temp.tlx_removed_chats);"});
}
