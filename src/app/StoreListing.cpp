#include "app/StoreListing.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "common/DataFolder.h"
#include "db/IOSWhatsAppDb.h"

namespace {

const char* const kStoreFile = "ChatStorage.sqlite";
const char* const kAppFolder = "net.whatsapp.WhatsApp";

// Visible folders of dir, sorted by name with case: a hidden folder (".Trash" and the like)
// is no database and no iPhone.
QStringList subFolders(const QDir& dir) {
    return dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

// A store directly in folder: "ChatStorage.sqlite" beside "Library".
QSharedPointer<AbsWhatsAppDb> flatStore(const QDir& folder) {
    return QSharedPointer<AbsWhatsAppDb>(
        new IOSWhatsAppDb(folder.filePath(kStoreFile), QString(), QDir(folder.filePath("Library")),
                          QDir(folder.filePath("Library/Media/Profile")), true));
}

}  // namespace

QList<ListedStore> g_listLocalDatabases() {
    QList<ListedStore> out;
    const QDir root = g_localDbDir();
    for (const QString& name : subFolders(root)) {
        const QDir folder(root.filePath(name));
        if (!QFileInfo(folder.filePath(kStoreFile)).isFile()) continue;
        ListedStore s;
        s.name = name;
        s.folder = folder.absolutePath();
        s.db = flatStore(folder);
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
        const QDir app(folder.filePath(kAppFolder));
        IOSWhatsAppDb* db = nullptr;
        if (QFileInfo(app.filePath(QStringLiteral("Documents/") + kStoreFile)).isFile()) {
            s.appLayout = true;
            db = new IOSWhatsAppDb(app.filePath(QStringLiteral("Documents/") + kStoreFile),
                                   app.filePath("Documents/Contacts.sqlite"), QDir(app.filePath("Library")),
                                   QDir(app.filePath("Library/Media/Profile")), false);
        } else {
            db = new IOSWhatsAppDb(folder.filePath(kStoreFile), QString(), QDir(folder.filePath("Library")),
                                   QDir(folder.filePath("Library/Media/Profile")), true);
        }
        // The user's own copy of a phone's data: only read.
        db->setReadOnly(true);
        s.db = QSharedPointer<AbsWhatsAppDb>(db);
        out.append(s);
    }
    return out;
}

bool g_virtualIPhoneHasStore(const AbsWhatsAppDb& db) {
    return QFileInfo(db.dbPath()).isFile();
}

QString g_noWhatsAppDataText(const QString& folder) {
    return QCoreApplication::translate(
               "MainWindow",
               "No WhatsApp data was found in the folder %1.<br/><br/>A virtual iPhone's folder holds either "
               "WhatsApp's app folder, with the store in "
               "\"net.whatsapp.WhatsApp/Documents/ChatStorage.sqlite\", "
               "or the store itself: \"ChatStorage.sqlite\" beside its \"Library\" folder.")
        .arg(QDir::toNativeSeparators(folder).toHtmlEscaped());
}
