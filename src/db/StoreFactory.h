#pragma once
// Stores over the two folder layouts of WhatsApp's files: an app folder as the phone keeps it
// ("Documents", "Library"), and a local database's folder ("ChatStorage.sqlite" beside
// "Library"). Nothing is opened until the store's first operation.
#include <QDir>
#include <QSharedPointer>

#include "db/IOSWhatsAppDb.h"

// What the program may do with a store.
enum class StoreUse {
    Writable,  // read and written like the program's own
    ReadOnly,  // only read (IOSWhatsAppDb::setReadOnly)
    Foreign,   // a copy that a merge writes into and that goes back to its owner (setForeign)
};

// A store over the app folder app: the message store and contacts in "Documents", the media
// root "Library" with the profile pictures in "Library/Media/Profile". Never upgraded.
QSharedPointer<IOSWhatsAppDb> appFolderStore(const QDir& app, StoreUse use);

// A store over a local database's folder: "ChatStorage.sqlite", without contacts, beside its
// media root "Library"; with upgradeSchema, created or upgraded when it is opened.
QSharedPointer<IOSWhatsAppDb> localFolderStore(const QDir& folder, bool upgradeSchema,
                                               StoreUse use = StoreUse::Writable);
