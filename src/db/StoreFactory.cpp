/*
 * Builds IOSWhatsAppDb stores over the app folder and local database folder layouts, and marks
 * each with its StoreUse before returning it.
 */
#include "db/StoreFactory.h"

#include "whatsapp/WhatsAppPlaces.h"

namespace {

// Writable sets neither flag; ReadOnly and Foreign each set only their own, so a store is never
// both.
QSharedPointer<IOSWhatsAppDb> withUse(QSharedPointer<IOSWhatsAppDb> store, StoreUse use) {
    if (use == StoreUse::ReadOnly) store->setReadOnly(true);
    if (use == StoreUse::Foreign) store->setForeign(true);
    return store;
}

}  // namespace

// The upgrade flag is always false here.
QSharedPointer<IOSWhatsAppDb> appFolderStore(const QDir& app, StoreUse use) {
    return withUse(
        QSharedPointer<IOSWhatsAppDb>::create(
            app.absoluteFilePath(waplaces::chatStoragePath()), app.absoluteFilePath(waplaces::contactsPath()),
            QDir(app.absoluteFilePath(QLatin1String(waplaces::kLibrary))),
            QDir(app.absoluteFilePath(waplaces::profilePictureFolder())), false),
        use);
}

// The contacts path is passed empty.
QSharedPointer<IOSWhatsAppDb> localFolderStore(const QDir& folder, bool upgradeSchema, StoreUse use) {
    return withUse(QSharedPointer<IOSWhatsAppDb>::create(
                       folder.absoluteFilePath(QLatin1String(waplaces::kChatStorage)), QString(),
                       QDir(folder.absoluteFilePath(QLatin1String(waplaces::kLibrary))),
                       QDir(folder.absoluteFilePath(waplaces::profilePictureFolder())), upgradeSchema),
                   use);
}
