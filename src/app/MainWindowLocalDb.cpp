// The window's local-database commands: backing messages up into a local database,
// deleting messages, chats and whole local databases, and opening their folder.
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>

#include "app/LocalDbSelForm.h"
#include "app/MainWindow.h"
#include "common/DataFolder.h"
#include "common/FileUtils.h"
#include "common/ProgressForm.h"
#include "common/SafePath.h"
#include "common/UndoGuards.h"
#include "common/tipsutil.h"
#include "db/IOSWhatsAppDb.h"
#include "db/StoreFactory.h"
#include "db/WhatsAppDbThreads.h"
#include "ui_MainWindow.h"
#include "view/ItemModelMain.h"
#include "view/ItemModelSms.h"
#include "whatsapp/WARecords.h"
#include "whatsapp/WhatsAppPlaces.h"

namespace {

// The store a message source reads, when it reads one store through its loaded data.
QSharedPointer<AbsWhatsAppDb> storeOf(const PAbsWAMsgsSource& source) {
    auto* data = dynamic_cast<WAMsgsDataSource*>(source.data());
    return data && !data->data.isNull() ? data->data.db() : QSharedPointer<AbsWhatsAppDb>();
}

// The folder of a local database named name, or "" when name could not be one folder
// of its own inside the local-databases folder.
QString localDbFolder(const QString& name) {
    if (!safepath::isSafeFileName(name)) return QString();
    return safepath::resolveInside(g_localDbDir(), name);
}

}  // namespace

void MainWindow::miBackup() {
    backupMessages(selMessages());
}

void MainWindow::miBackupChat() {
    backupMessages(smsModel->source);
}

void MainWindow::miBackupAll() {
    backupMessages(allMessages());
}

void MainWindow::backupMessages(PAbsWAMsgsSource source) {
    AbsTreeItemModel::_ItemNode* node = currentNode();
    if (!node) return;
    if (node->type == ITEMNODE_CHAT_SESSION) node = node->parent;
    if (!node || (node->type != ITEMNODE_IOS_DEVICE && node->type != ITEMNODE_ANDROID_DEVICE &&
                  node->type != ITEMNODE_LOCAL_DB))
        return;
    backupMessages(node->text + QStringLiteral("_Backup"), source);
}

void MainWindow::backupMessages(const QString& defaultName, PAbsWAMsgsSource source) {
    if (!source) return;
    QStringList names;
    for (const AbsTreeItemModel::_ItemNode* child : mainModel->localDbRoot->childs) names << child->text;

    QString name;
    {
        LocalDbSelForm dialog(names, defaultName, this);
        name = dialog.execGetDbName();
    }
    if (name.isEmpty()) return;

    _AbsDBItemNode* target = nullptr;
    for (AbsTreeItemModel::_ItemNode* child : mainModel->localDbRoot->childs) {
        if (child->text.compare(name, Qt::CaseInsensitive) == 0) {
            target = static_cast<_AbsDBItemNode*>(child);
            break;
        }
    }
    // The folder of a database this run makes: it goes again when the run is cancelled.
    QString madeFolder;
    if (!target) {
        const QString folderPath = localDbFolder(name);
        if (folderPath.isEmpty()) return;  // the dialog lets no such name through
        const QDir folder(folderPath);
        if (!QFileInfo::exists(folderPath)) madeFolder = folderPath;
        QDir().mkpath(folder.absoluteFilePath(waplaces::profilePictureFolder()));
        QSharedPointer<AbsWhatsAppDb> db = localFolderStore(folder, true);
        target = mainModel->addLocalDb(name, db);
    }

    auto* store = dynamic_cast<IOSWhatsAppDb*>(target->db.data());
    if (!store) return;
    const QSharedPointer<AbsWhatsAppDb> keep = target->db;  // alive for the whole run
    bool succeeded = false;
    bool cancelled = false;
    {
        ProgressForm form(QString(), this);
        connect(&form, &ProgressForm::userCancel, this, [&cancelled]() { cancelled = true; });
        BackupMessagesThread thread(store, source, form, this);
        succeeded = form.runStep(thread);
    }
    if (!succeeded) {
        // A cancelled run has undone its messages and files; a database it made for them goes
        // too. After a failure the new database stays listed, without chats, as the box says.
        if (cancelled && !madeFolder.isEmpty()) {
            target->db->close();
            mainModel->removeNode(target);
            g_delDirCascade(madeFolder);
            if (QFileInfo::exists(madeFolder))
                qWarning("MainWindow: %s could not be removed completely", qUtf8Printable(madeFolder));
        }
        return;
    }

    mainModel->clearChilds(target);
    try {
        const WhatsAppData loaded = LoadWhatsAppDbThread::loadThrow(target->db);
        mainModel->clearChilds(target);  // a selection change may have listed them meanwhile
        mainModel->listChats(target, loaded);
        iniShowDSNode(target);
    } catch (const std::exception& e) {
        Tips::error(htmlEncode(QString::fromUtf8(e.what())));
    }
}

void MainWindow::miDelete() {
    AbsTreeItemModel::_ItemNode* dbNode = currentDatabaseNode();
    if (!dbNode || dbNode->type != ITEMNODE_LOCAL_DB) return;
    auto* db = static_cast<_AbsDBItemNode*>(dbNode);
    // The rows belong to the list's own source: they are deleted only from the store that
    // source reads, and only when that store is this local database.
    const QSharedPointer<AbsWhatsAppDb> shownStore = storeOf(smsModel->source);
    if (!shownStore || shownStore != db->db) return;
    auto* store = dynamic_cast<IOSWhatsAppDb*>(shownStore.data());
    if (!store) return;
    if (!Tips::question(tr("IDS_CONFIRM_DEL_SEL_MESSAGES"))) return;

    bool succeeded = false;
    {
        ProgressForm form(QString(), this);
        DeleteLocalDbMessagesThread thread(store, selMessages(), form, this);
        succeeded = form.runStep(thread);
    }
    if (!succeeded) return;

    const bool ascending = ui->treeViewSMS->header()->sortIndicatorOrder() == Qt::AscendingOrder;
    try {
        AbsTreeItemModel::_ItemNode* node = currentNode();
        if (node && node->type == ITEMNODE_CHAT_SESSION && node->parent == dbNode) {
            db->data.clearCache();
            loadMessages(db->data, static_cast<_ChatSessionItemNode*>(node)->chat, ascending);
        } else {
            mainModel->clearChilds(db);
            const WhatsAppData loaded = LoadWhatsAppDbThread::loadThrow(db->db);
            mainModel->clearChilds(db);
            mainModel->listChats(db, loaded);
            loadMessages(db->data, nullptr, ascending);
        }
    } catch (const std::exception& e) {
        Tips::error(htmlEncode(QString::fromUtf8(e.what())));
    }
}

void MainWindow::miDeleteChat() {
    AbsTreeItemModel::_ItemNode* node = currentNode();
    if (!node || node->type != ITEMNODE_CHAT_SESSION || !node->parent ||
        node->parent->type != ITEMNODE_LOCAL_DB)
        return;
    auto* db = static_cast<_AbsDBItemNode*>(node->parent);
    _ChatSession* chat = static_cast<_ChatSessionItemNode*>(node)->chat;
    auto* store = dynamic_cast<IOSWhatsAppDb*>(db->db.data());
    if (!chat || !store) return;
    if (!Tips::question(tr("IDS_CONFIRM_DEL_THIS_CHAT"))) return;

    // The chat record lives in the node's data, which the reload below replaces.
    const qint64 chatPk = chat->Z_PK;
    const QString address = chat->ZCONTACTJID;
    try {
        {
            EditGuard<AbsWhatsAppDb> edit(*db->db);
            store->deleteChat(chatPk);
            edit.commit();
        }
        // The chat's media folder, only when its address is one folder name of its own
        // inside the media root's "Media": an empty or dotted address must not reach
        // the other chats' media or leave the database.
        if (safepath::isSafeFileName(address)) {
            const QDir media(store->mediaRoot().absoluteFilePath(QLatin1String(waplaces::kMedia)));
            const QString folder = safepath::resolveInside(media, address);
            if (!folder.isEmpty()) g_delDirCascade(folder);
        }
        Tips::info(tr("IDS_SUC_DEL_CHAT_MESSAGES"));
        mainModel->clearChilds(db);
        const WhatsAppData loaded = LoadWhatsAppDbThread::loadThrow(db->db);
        mainModel->clearChilds(db);
        mainModel->listChats(db, loaded);
    } catch (const std::exception& e) {
        Tips::error(htmlEncode(QString::fromUtf8(e.what())));
    }
}

void MainWindow::miDeleteAll() {
    AbsTreeItemModel::_ItemNode* node = currentNode();
    if (!node || node->type != ITEMNODE_LOCAL_DB) return;
    auto* db = static_cast<_AbsDBItemNode*>(node);
    if (!Tips::question(tr("IDS_CONFIRM_DEL_THIS_LOCALDB"))) return;

    // The list and the bubbles must not go on reading a store that is being removed.
    if (storeOf(smsModel->source) == db->db) resetMessagesShow();
    const QString folder = localDbFolder(node->text);
    db->db->close();
    if (folder.isEmpty()) {
        // "." and ".." name shared folders, never a database of its own: nothing is removed.
        Tips::error(tr("IDS_DEL_LOCALDB_FAILED_%1").arg(htmlEncode(node->text)));
        return;
    }
    g_delDirCascade(folder);
    const bool storeGone = !QFileInfo::exists(db->db->dbPath());
    const bool folderGone = !QFileInfo::exists(folder);
    if (storeGone) mainModel->removeNode(node);
    if (folderGone) {
        Tips::info(tr("IDS_DEL_LOCALDB_SUC"));
        return;
    }
    QStringList left = g_remainingEntries(folder, 10);
    for (QString& entry : left) entry = htmlEncode(entry);
    Tips::error(tr("IDS_DEL_LOCALDB_FAILED_%1").arg(htmlEncode(QDir::toNativeSeparators(folder))) +
                QStringLiteral("<br/>") + left.join(QStringLiteral("<br/>")));
}

void MainWindow::miOpenDBFolder() {
    g_openFileOrFolder(g_localDbDir().absolutePath());
}

void MainWindow::miBackupToolbar() {
    switch (toolbarScope()) {
        case 0:
            miBackup();
            break;
        case 1:
            miBackupChat();
            break;
        case 2:
            miBackupAll();
            break;
        default:
            break;
    }
}

void MainWindow::miDeleteToolbar() {
    switch (toolbarScope()) {
        case 0:
            miDelete();
            break;
        case 1:
            miDeleteChat();
            break;
        case 2:
            miDeleteAll();
            break;
        default:
            break;
    }
}
