#include "app/StoreListing.h"

#include <QDir>
#include <QFileInfo>

#include "common/DataFolder.h"
#include "db/IOSWhatsAppDb.h"

namespace {

const char* const kStoreFile = "ChatStorage.sqlite";
const char* const kAppFolder = "net.whatsapp.WhatsApp";

// Folders of dir, hidden ones too, sorted by name with case.
QStringList subFolders(const QDir& dir) {
    return dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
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
        if (QFileInfo(app.filePath(QStringLiteral("Documents/") + kStoreFile)).isFile()) {
            s.appLayout = true;
            s.db = QSharedPointer<AbsWhatsAppDb>(
                new IOSWhatsAppDb(app.filePath(QStringLiteral("Documents/") + kStoreFile),
                                  app.filePath("Documents/Contacts.sqlite"), QDir(app.filePath("Library")),
                                  QDir(app.filePath("Library/Media/Profile")), false));
        } else {
            s.db = flatStore(folder);
        }
        out.append(s);
    }
    return out;
}
