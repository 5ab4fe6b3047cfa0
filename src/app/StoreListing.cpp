/*
 * Lists the stores found in the data folder's two store folders. Each visible sub-folder becomes a
 * ListedStore with its name, its absolute path and a store object that is not yet opened. A local
 * database is listed only when ChatStorage.sqlite lies directly inside it. Every virtual iPhone
 * folder is listed, read only, and its layout is chosen by where the store file lies. The last two
 * functions serve a selected virtual folder that turns out to hold no store.
 */
#include "app/StoreListing.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "common/DataFolder.h"
#include "db/IOSWhatsAppDb.h"
#include "db/StoreFactory.h"
#include "whatsapp/WhatsAppPlaces.h"

namespace {

// Visible folders of dir, sorted by name with case: a hidden folder (".Trash" and the like)
// is no database and no iPhone.
QStringList subFolders(const QDir& dir) {
    return dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace

QList<ListedStore> g_listLocalDatabases() {
    QList<ListedStore> out;
    const QDir root = g_localDbDir();
    for (const QString& name : subFolders(root)) {
        const QDir folder(root.filePath(name));
        // A folder without the store file is skipped rather than listed as empty.
        if (!QFileInfo(folder.filePath(QLatin1String(waplaces::kChatStorage))).isFile()) continue;
        ListedStore s;
        s.name = name;
        s.folder = folder.absolutePath();
        s.db = localFolderStore(folder, true);
        out.append(s);
    }
    return out;
}

QList<ListedStore> g_listVirtualIPhones() {
    QList<ListedStore> out;
    const QDir root(g_virtualIosDirPath());
    if (!root.exists()) return out;
    for (const QString& name : subFolders(root)) {
        const QDir folder(root.filePath(name));
        ListedStore s;
        s.name = name;
        s.folder = folder.absolutePath();
        const QDir app(folder.filePath(QLatin1String(waplaces::kBundleId)));
        // The user's own copy of a phone's data: only read.
        s.appLayout = QFileInfo(app.filePath(waplaces::chatStoragePath())).isFile();
        // The app layout wins when both are present; otherwise the folder is read as the local
        // layout even when it holds no store, and g_virtualIPhoneHasStore tells those folders
        // apart.
        if (s.appLayout)
            s.db = appFolderStore(app, StoreUse::ReadOnly);
        else
            s.db = localFolderStore(folder, true, StoreUse::ReadOnly);
        out.append(s);
    }
    return out;
}

bool g_virtualIPhoneHasStore(const AbsWhatsAppDb& db) {
    return QFileInfo(db.dbPath()).isFile();
}

QString g_noWhatsAppDataText(const QString& folder) {
    // The folder is HTML-escaped because the message is rich text: a name holding "<" or "&" would
    // otherwise be read as markup.
    return QCoreApplication::translate(
               "MainWindow",
               "No WhatsApp data was found in the folder %1.<br/><br/>A virtual iPhone's folder holds either "
               "WhatsApp's app folder, with the store in "
               "\"net.whatsapp.WhatsApp/Documents/ChatStorage.sqlite\", "
               "or the store itself: \"ChatStorage.sqlite\" beside its \"Library\" folder.")
        .arg(QDir::toNativeSeparators(folder).toHtmlEscaped());
}
