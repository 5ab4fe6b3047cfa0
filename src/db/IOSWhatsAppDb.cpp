#include "db/IOSWhatsAppDb.h"

#include <sqlite3.h>

#include <stdexcept>

IOSWhatsAppDb::IOSWhatsAppDb(const QString& dbPath, const QString& contactsDbPath, const QDir& mediaRoot,
                             const QDir& profileDir, bool upgrade)
    : AbsWhatsAppDb(dbPath, contactsDbPath, mediaRoot, profileDir), upgradeSchema(upgrade) {}

// The connections close themselves (ContactsV2.sqlite first); an edit still open is not committed.
IOSWhatsAppDb::~IOSWhatsAppDb() = default;

void IOSWhatsAppDb::beginEdit() {
    if (readOnly)
        throw std::runtime_error(
            QStringLiteral("The store \"%1\" is only read.").arg(dbPath()).toUtf8().toStdString());
    openCheck();
    db.beginTran();
    copyCache.reset();
    copyCache.active = true;
}

void IOSWhatsAppDb::endEdit(bool commit) {
    syncedGroups.clear();
    if (!commit) {
        copyCache.reset();
        forgetPendingDeletions();
        try {
            db.rollbackTran();
        } catch (const std::exception&) {
            // Nothing to roll back, or the connection is gone: the edit is not kept either way.
        }
        return;
    }
    if (!db.inTransaction()) {
        copyCache.reset();
        return;
    }
    try {
        // What the deletions of the edit leave to do belongs to the same transaction.
        saveCopyKeysThrow();
        const QSet<qint64> written = copyCache.written;
        copyCache.reset();
        settleDeletionsThrow();
        db.commitTran();
        writtenChats.unite(written);
    } catch (const std::exception&) {
        // The edit was not saved: leave the connection clean and say so.
        copyCache.reset();
        forgetPendingDeletions();
        try {
            if (db.inTransaction()) db.rollbackTran();
        } catch (const std::exception&) {
        }
        throw;
    }
}

void IOSWhatsAppDb::close() {
    copyCache.reset();
    if (!db.handle()) return;
    if (!readOnly) sqlite3_wal_checkpoint(db.handle(), nullptr);
    db.close();
    workingCopy.reset();
}
