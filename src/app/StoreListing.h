#pragma once
// The stores the window lists at start-up: the local databases in "local_databases"
// and the folders of WhatsApp files in "virtual_ios" of the data folder. Listing opens
// nothing: each store object opens its file on first use.
#include <QList>
#include <QSharedPointer>
#include <QString>

class AbsWhatsAppDb;

struct ListedStore {
    QString name;    // the folder's name, shown as the node's text
    QString folder;  // absolute path of the folder
    // A virtual iPhone holding WhatsApp's app folder ("net.whatsapp.WhatsApp"): read
    // with its contacts database and never upgraded.
    bool appLayout = false;
    QSharedPointer<AbsWhatsAppDb> db;
};

// Visible sub-folders of "local_databases" (created when missing) that hold
// "ChatStorage.sqlite", in name order; each store is upgraded when opened.
QList<ListedStore> g_listLocalDatabases();

// Every visible sub-folder of "virtual_ios", in name order; nothing when that folder is
// missing, and it is not created. Their stores are only read (IOSWhatsAppDb::setReadOnly).
QList<ListedStore> g_listVirtualIPhones();

// Whether the store of a virtual iPhone exists: a folder without one shows an error when
// selected, and nothing is created in it.
bool g_virtualIPhoneHasStore(const AbsWhatsAppDb& db);
// The error (rich text) for a virtual iPhone folder that holds no store, naming the folder and
// the two layouts that are read.
QString g_noWhatsAppDataText(const QString& folder);
