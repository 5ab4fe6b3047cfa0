// The window's iPhone road: an iPhone plugged in becomes a node of the tree with its
// chats (pairing, a partial device backup of WhatsApp, its password, the copy into the
// device cache), an unplugged one leaves the tree, and messages are transferred to an
// attached iPhone through a device restore.
//
// Device events are handled one at a time: an event that arrives while an attach, a
// transfer or the first load of an iPhone node runs (their modal loops deliver queued
// events) waits until that work has ended. Nothing here keeps a tree node across a modal
// loop: the work holds shared references to the device and its database, and finds the
// node again by its udid when the tree must change.
#include <QAction>
#include <QCoreApplication>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <QTreeView>

#include "app/DataSourceSelForm.h"
#include "app/DeviceWorkScope.h"
#include "app/MainWindow.h"
#include "app/MenuRules.h"
#include "app/RestoreOption.h"
#include "common/FileUtils.h"
#include "common/PlistCFType.h"
#include "common/ProgressForm.h"
#include "common/ServerBase.h"
#include "common/tipsutil.h"
#include "db/IOSWhatsAppDb.h"
#include "db/StoreFactory.h"
#include "db/WhatsAppDbThreads.h"
#include "device/IOSDevice.h"
#include "device/IOSLoadWhatsAppThread.h"
#include "device/IOSMobileBackupThread.h"
#include "device/WhatsAppTransfer.h"
#include "device/mobiledevice.h"
#include "itunes/BackupManifest.h"
#include "itunes/IOSLoadWAFromiTunesThread.h"
#include "itunesui/PasscodeDlg.h"
#include "ui_MainWindow.h"
#include "view/ItemModelMain.h"
#include "view/ItemModelSms.h"
#include "whatsapp/WhatsAppPlaces.h"

namespace {

// The exception's message is decoded as UTF-8 and HTML-encoded, so the rich-text message box shows
// any markup in it as plain text.
QString errorText(const std::exception& e) {
    return htmlEncode(QString::fromUtf8(e.what()));
}

}  // namespace

// A zero-timeout single shot defers the run to the event loop, so the queued events are handled
// after the current slot has returned rather than inside it.
void MainWindow::scheduleDeviceEvents() {
    QTimer::singleShot(0, this, &MainWindow::runDeviceEvents);
}

// The work counter is checked again before each event, so a run that starts while device work is
// in progress takes nothing and leaves the queue as it is.
void MainWindow::runDeviceEvents() {
    while (m_deviceWork == 0 && !m_deviceEvents.isEmpty()) {
        // The event leaves the queue before its attach or detach runs. Events that arrive during
        // that call's modal loops line up behind the rest, and iPhoneNodeOf no longer sees this
        // one.
        const QPair<bool, QString> event = m_deviceEvents.takeFirst();
        if (event.first)
            attachIPhone(event.second);
        else
            detachIPhone(event.second);
    }
}

// A plug-in is handled at once only when no device work runs and no event waits; otherwise it goes
// to the back of the queue, so events keep their arrival order.
void MainWindow::iosDeviceConnected(QString udid) {
    // Events keep their order: one that comes while others wait queues behind them.
    if (m_deviceWork > 0 || !m_deviceEvents.isEmpty()) {
        m_deviceEvents.append(qMakePair(true, udid));
        // A run is scheduled here only when nothing runs, which is the case when events are still
        // waiting from before; while work runs, nothing is scheduled.
        if (m_deviceWork == 0) scheduleDeviceEvents();
        return;
    }
    attachIPhone(udid);
}

// This follows the same rule as a plug-in, so a plug-in followed by an unplug of the same udid is
// handled in that order.
void MainWindow::iosDeviceDisconnected(QString udid) {
    if (m_deviceWork > 0 || !m_deviceEvents.isEmpty()) {
        m_deviceEvents.append(qMakePair(false, udid));
        if (m_deviceWork == 0) scheduleDeviceEvents();
        return;
    }
    detachIPhone(udid);
}

// A node matches only when it holds this very IOSDevice record, not just the same udid. A node
// that another attach of the same phone made has a different record and is not taken, and virtual
// nodes are skipped.
_IOSDeviceItemNode* MainWindow::findIPhoneNode(const QSharedPointer<IOSDevice>& device) const {
    if (!device) return nullptr;
    for (AbsTreeItemModel::_ItemNode* child : mainModel->devicesRoot->childs) {
        if (child->type != ITEMNODE_IOS_DEVICE) continue;
        auto* node = static_cast<_IOSDeviceItemNode*>(child);
        if (!node->isVirtual && node->device && node->device->udid == device->udid && node->device == device)
            return node;
    }
    return nullptr;
}

// The backward scan finds the newest waiting event for this udid. With a queue of
// [(true,A),(false,A)] it returns null at once. With [(false,A),(true,A)], or no event for A, the
// tree decides. The tree lookup does not skip virtual nodes.
_IOSDeviceItemNode* MainWindow::iPhoneNodeOf(const QString& udid) const {
    for (int i = m_deviceEvents.size() - 1; i >= 0; --i) {
        if (m_deviceEvents.at(i).second != udid) continue;
        if (!m_deviceEvents.at(i).first) return nullptr;
        break;
    }
    for (AbsTreeItemModel::_ItemNode* child : mainModel->devicesRoot->childs) {
        if (child->type != ITEMNODE_IOS_DEVICE) continue;
        auto* node = static_cast<_IOSDeviceItemNode*>(child);
        if (node->device && node->device->udid == udid) return node;
    }
    return nullptr;
}

// Only the direct children of the devices root and the local-database root are searched. A node
// matches when it holds this same database object, which is pointer identity, not equal content.
_AbsDBItemNode* MainWindow::findDbNode(const QSharedPointer<AbsWhatsAppDb>& db) const {
    if (!db) return nullptr;
    for (const AbsTreeItemModel::_ItemNode* root :
         {static_cast<AbsTreeItemModel::_ItemNode*>(mainModel->devicesRoot), mainModel->localDbRoot}) {
        for (AbsTreeItemModel::_ItemNode* child : root->childs) {
            if (child->type != ITEMNODE_IOS_DEVICE && child->type != ITEMNODE_LOCAL_DB) continue;
            auto* node = static_cast<_AbsDBItemNode*>(child);
            if (node->db == db) return node;
        }
    }
    return nullptr;
}

// Only the first real node of the udid is removed, and the menu state is refreshed after it; an
// udid with no node changes nothing.
void MainWindow::detachIPhone(const QString& udid) {
    for (AbsTreeItemModel::_ItemNode* child : mainModel->devicesRoot->childs) {
        if (child->type != ITEMNODE_IOS_DEVICE) continue;
        auto* node = static_cast<_IOSDeviceItemNode*>(child);
        if (node->isVirtual || !node->device || node->device->udid != udid) continue;
        qInfo("MainWindow::detachIPhone: the iPhone's node leaves the tree");
        mainModel->removeNode(node);
        updateMenuActionState();
        return;
    }
}

// The scope is made first so that it spans every exit of the attach, the early returns included.
// Device events that arrive in the modal loops below then wait.
void MainWindow::attachIPhone(const QString& udid) {
    DeviceWorkScope work(this);
    QSharedPointer<IOSDevice> device(new IOSDevice);
    try {
        mobiledevice_pair pair(udid);
        // Pairing is retried for as long as the user answers Retry. Abort shows the pairing's
        // error and leaves before any node is made.
        while (!pair.pair()) {
            const int answer = g_showMessageBox(
                QMessageBox::Warning,
                tr("You need to allow this computer to access data on your iPhone. Please choose "
                   "<b>\"Trust\"</b> option on your iPhone screen and then click the \"Retry\" button below. "
                   "<br/><br/><img src=\":res/trust_iphone.png\"/>"),
                QMessageBox::Retry | QMessageBox::Abort, true);
            if (answer == QMessageBox::Abort) {
                Tips::error(pair.error);
                return;
            }
        }

        // The device's name, country code, product version and type are read only after pairing
        // has succeeded.
        const PlistCFType values = mobiledevice_info(udid, QString(), QString());
        device->udid = udid;
        device->deviceName = values.get(QStringLiteral("DeviceName")).CFStringQString();
        device->mobileSubscriberCountryCode =
            values.get(QStringLiteral("MobileSubscriberCountryCode")).CFStringQString();
        device->productVersion = values.get(QStringLiteral("ProductVersion")).CFStringQString();
        device->productType = values.get(QStringLiteral("ProductType")).CFStringQString();

        Tips::info(tr("<p><nobr><b>%1 detected.</b></nobr></p>").arg(htmlEncode(device->deviceName)) +
                   tr("<p>Notes:</p><p><nobr><b>1.</b>  If your iPhone is protected with a passcode, please "
                      "enter your passcode on iPhone first.</nobr></p><p><nobr><b>2.</b>  To transfer "
                      "messages to your iPhone, please make sure you have installed and logined WhatsApp "
                      "on your iPhone.</nobr></p>"));

        bool direct = false;
        // On false the load has already shown its own box, and no node is added.
        if (!loadIOSWAMessages(device, direct)) return;

        // The copy of the phone's store goes back to the phone with the next transfer: it is
        // only read here, so that nothing of it (a chat marked as removed) is lost on the way.
        QSharedPointer<AbsWhatsAppDb> db = appFolderStore(device->whatsAppRootDir(), StoreUse::ReadOnly);
        // The node enters the tree before its chats load, so the phone shows in the tree while the
        // modal load runs.
        mainModel->addIOSDevice(db, device, device->deviceName, false);
        updateMenuActionState();

        // The load runs its own modal loop; the node is looked up again afterwards.
        const WhatsAppData loaded = LoadWhatsAppDbThread::loadThrow(db);
        // When the node has gone (for example, removed from the menu during the load) or already
        // has children, nothing is listed.
        _IOSDeviceItemNode* node = findIPhoneNode(device);
        if (!node || !node->childs.isEmpty()) return;
        mainModel->listChats(node, loaded);
        iniShowDSNode(node);
    } catch (const std::exception& e) {
        Tips::error(errorText(e));
    }
}

// Two roads lead to the cache. Either the worker reads WhatsApp's data straight from the phone, or
// a backup of only WhatsApp's bundle is taken into the staging folder and copied into the device
// cache. The result is true only when the cached chat store is a non-empty file.
bool MainWindow::loadIOSWAMessages(QSharedPointer<IOSDevice> device, bool& direct) {
    {
        // The form and worker go out of scope before the later steps open their own progress
        // forms.
        ProgressForm form(QString(), this);
        IOSLoadWhatsAppThread worker(device, form, this);
        if (!form.runStep(worker)) return false;
        direct = worker.loadedDirectly;
    }
    if (!direct) {
        // When the device's backup settings check fails, the load stops.
        if (!device->checkiTunesBackupSettings(true, false, QString(), QString())) return false;

        ProgressForm backupForm(QString(), this);
        IOSMobileBackupThread backup(true, device, false, WhatsAppTransfer::stagingName(), backupForm, this);
        backup.bundleIds.append(QString::fromLatin1(waplaces::kBundleId));
        if (!backupForm.runStep(backup)) return false;
        // The staged backup lies in the folder named by the udid under the backup root.
        const QString staged = backup.root().absoluteFilePath(device->udid);

        ProgressForm copyForm(QString(), this);
        BackupManifest manifest(staged, this);
        try {
            manifest.readManifestInfo();
            // A write into the staged backup that was stopped is completed before anything of it
            // is read; a non-empty result is the error text.
            const QString unfinished = manifest.completeStoppedWrite();
            if (!unfinished.isEmpty()) {
                Tips::error(unfinished);
                return false;
            }
            // For an encrypted backup, the password entered is also kept on the device record;
            // cancelling the dialog ends the load with false.
            if (manifest.info.IsEncrypted) {
                PasscodeDlg dialog(&manifest, this);
                if (dialog.exec() != 1) return false;
                device->passcode = dialog.password;
            }
            manifest.parseInfo();
        } catch (const std::exception& e) {
            Tips::error(errorText(e));
            return false;
        }
        // WhatsApp's files are copied out of the staged backup into this device's cache folder.
        IOSLoadWAFromiTunesThread copy(&manifest, copyForm, device->cacheDir().absolutePath(), this);
        if (!copyForm.runStep(copy)) return false;
    }
    // Both roads end with this check. A store that is missing, or present with 0 bytes, gives the
    // box below.
    const QFileInfo store(device->whatsAppRootDir().filePath(waplaces::chatStoragePath()));
    if (store.isFile() && store.size() > 0) return true;
    Tips::error(tr(
        "Can't access WhatsApp data on your iPhone. Please make sure you have verified WhatsApp Messenger "
        "with your phone number on your iPhone (You need to click 'Skip' button on iPhone to skip restoring "
        "from iCloud after verified)."));
    return false;
}

// ---- Transfer to an iPhone ----

void MainWindow::restoreMessages2IOS(PAbsWAMsgsSource source) {
    // The candidate is the iPhone of the current node, or the parent iPhone of a current chat. It
    // is left out of the targets by a case-sensitive udid compare.
    AbsTreeItemModel::_ItemNode* node = currentNode();
    if (!node) return;
    _IOSDeviceItemNode* candidate = nullptr;
    if (node->type == ITEMNODE_IOS_DEVICE)
        candidate = static_cast<_IOSDeviceItemNode*>(node);
    else if (node->type == ITEMNODE_CHAT_SESSION && node->parent && node->parent->type == ITEMNODE_IOS_DEVICE)
        candidate = static_cast<_IOSDeviceItemNode*>(node->parent);

    // The targets are taken as shared references: the dialog's modal loop may see a node go.
    struct Target {
        QSharedPointer<IOSDevice> device;
        QSharedPointer<AbsWhatsAppDb> db;
    };
    QList<Target> targets;
    for (AbsTreeItemModel::_ItemNode* child : mainModel->devicesRoot->childs) {
        if (child->type != ITEMNODE_IOS_DEVICE) continue;
        auto* iphone = static_cast<_IOSDeviceItemNode*>(child);
        if (!iphone->device) continue;
        if (candidate && candidate->device &&
            QString::compare(iphone->device->udid, candidate->device->udid, Qt::CaseSensitive) == 0)
            continue;
        // Any node that holds a device record becomes a target, along with its database, which may
        // be null.
        targets.append(Target{iphone->device, iphone->db});
    }
    // The raw node pointers are cleared before the dialog's modal loop, so nothing after it
    // touches a node that may have left the tree.
    candidate = nullptr;
    node = nullptr;
    QList<DataSourceSelForm::_SelItem> items;
    // Each item points into targets. The list is not changed after this, so the pointer stays
    // valid until the chosen entry is copied.
    for (Target& target : targets)
        items.append(DataSourceSelForm::_SelItem(QStringLiteral(":res/iphone.png"), target.device->deviceName,
                                                 &target));
    void* picked = nullptr;
    {
        DataSourceSelForm dialog(this);
        picked = dialog.execSel(QObject::tr("IDS_SEL_ONE_IOS_DEVICE"), items);
    }
    if (!picked) return;
    // The target is copied by value, so its shared references to the device and database outlive
    // the list.
    const Target chosen = *static_cast<Target*>(picked);
    transferToIPhone(source, chosen.device, chosen.db);
}

void MainWindow::transferToIPhone(PAbsWAMsgsSource source, QSharedPointer<IOSDevice> device,
                                  QSharedPointer<AbsWhatsAppDb> db) {
    // A null source or device does nothing; a null db is allowed and is simply not closed.
    if (!source || !device) return;
    // Device events that arrive during the transfer's modal steps wait until it has ended.
    DeviceWorkScope work(this);
    WhatsAppTransfer transfer(device, this);

    // The staged backup of the attach must carry the file list that the restore prunes.
    const QString manifestDb = transfer.stagedList();
    // An empty or missing file list stops the transfer before anything is written. The box names
    // the udid when the path is empty.
    if (manifestDb.isEmpty() || !QFileInfo(manifestDb).isFile()) {
        Tips::error(tr("Cannot find \"Manifest.db\" in the backup of your iPhone taken when it was connected "
                       "(%1). Please disconnect your iPhone and connect it again, then try again.")
                        .arg(htmlEncode(manifestDb.isEmpty() ? device->udid : manifestDb)));
        return;
    }

    const QString findMyIPhone =
        g_serverUrl(QStringLiteral("/tutorial/turn-off-find-my-iphone.html")).toString();
    Tips::info(
        QCoreApplication::translate(
            "QMainWindow",
            "Notes:<br/><br/>1) \"Find My iPhone\" must be disabled on iPhone. Check <a "
            "href=\"%1\">detail</a>"
            ".<br/><br/>2) To transfer WhatsApp Messages to iPhone successfully, <br/>please close WhatsApp "
            "on your iPhone first.<br/><br/><img src=\":res/kill_wa.png\">")
            .arg(htmlEncode(findMyIPhone)));

    // The worker of the first step is then the only one writing the cached store.
    if (db) db->close();

    WhatsAppTransfer::Ask ask;
    // The callback returns false when the passcode dialog is cancelled, and true with the password
    // filled in otherwise.
    ask.password = [this](BackupManifest& backup, QString& password) {
        PasscodeDlg dialog(&backup, this);
        if (dialog.exec() != 1) return false;
        password = dialog.password;
        return true;
    };
    // The restore mode is read when the transfer asks for it, not when the command starts.
    ask.systemMode = [this] { return isItunesRestoreUsingSystemMode(); };
    // On false no box is shown here.
    if (!transfer.toIPhone(source, ask)) return;

    // The count shown is whatever the transfer reports through messagesDone.
    Tips::info(
        QCoreApplication::translate("QMainWindow",
                                    "Successfully transferred %1 messages to iPhone. Now please disconnect "
                                    "your iPhone from computer.")
            .arg(transfer.messagesDone()) +
        QCoreApplication::translate(
            "QMainWindow",
            "<br><br/>Note:  If you get the following prompts on iPhone when iPhone rebooted, please choose "
            "\"Don't Transfer App & Data\" option.<br/><br/><img src=\":res/skip-transfer-app-data.jpg\"/>"));
}

// ---- The transfer commands ----

void MainWindow::connectTransferActions() {
    // The toolbar actions are connected directly; the scope is chosen by toolbarScope each time
    // one of them is triggered.
    connect(actI2i, &QAction::triggered, this, &MainWindow::miI2iToolbar);
    connect(actDb2i, &QAction::triggered, this, &MainWindow::miDb2iToolbar);
}

void MainWindow::connectTransferMenu(QMenu& menu) {
    // Menu actions are matched by their translated text. An action that matches no entry stays
    // unconnected, and each action is connected to its first match only.
    const QList<QPair<QString, void (MainWindow::*)()> > entries = {
        {tr("IDS_MI_I2I_SEL"), &MainWindow::miI2i},        {tr("IDS_MI_I2I_CHAT"), &MainWindow::miI2iChat},
        {tr("IDS_MI_I2I_ALL"), &MainWindow::miI2iAll},     {tr("IDS_MI_DB2I_SEL"), &MainWindow::miDb2i},
        {tr("IDS_MI_DB2I_CHAT"), &MainWindow::miDb2iChat}, {tr("IDS_MI_DB2I_ALL"), &MainWindow::miDb2iAll},
    };
    for (QAction* action : menu.actions()) {
        for (const auto& entry : entries) {
            if (action->text() != entry.first) continue;
            // Queued, so that the menu has closed before the dialog opens.
            connect(action, &QAction::triggered, this, entry.second, Qt::QueuedConnection);
            break;
        }
    }
}

// miI2i and miDb2i take the same road: both send the selected messages through
// restoreMessages2IOS.
void MainWindow::miI2i() {
    restoreMessages2IOS(selMessages());
}

void MainWindow::miI2iChat() {
    // When the list model has no source, an empty list source is passed. transferToIPhone then
    // sees a non-null source instead of returning at once.
    restoreMessages2IOS(smsModel->source ? smsModel->source : PAbsWAMsgsSource(new WAMsgsListSource));
}

void MainWindow::miI2iAll() {
    restoreMessages2IOS(allMessages());
}

void MainWindow::miI2iToolbar() {
    // Any other value, -1 included, does nothing.
    switch (toolbarScope()) {
        case 0:
            miI2i();
            break;
        case 1:
            miI2iChat();
            break;
        case 2:
            miI2iAll();
            break;
        default:
            break;
    }
}

void MainWindow::miDb2i() {
    restoreMessages2IOS(selMessages());
}

void MainWindow::miDb2iChat() {
    restoreMessages2IOS(smsModel->source ? smsModel->source : PAbsWAMsgsSource(new WAMsgsListSource));
}

void MainWindow::miDb2iAll() {
    restoreMessages2IOS(allMessages());
}

void MainWindow::miDb2iToolbar() {
    // Same dispatch as miI2iToolbar, onto the Db2i commands.
    switch (toolbarScope()) {
        case 0:
            miDb2i();
            break;
        case 1:
            miDb2iChat();
            break;
        case 2:
            miDb2iAll();
            break;
        default:
            break;
    }
}
