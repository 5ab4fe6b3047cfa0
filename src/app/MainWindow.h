#pragma once
// The program's main window: the tree of devices, local databases and chats, the
// message list and the chat bubbles, with the menus, the toolbar, the context menus
// and the status-bar notice.
#include <QItemSelection>
#include <QList>
#include <QPair>
#include <QMainWindow>
#include <QPointer>

#include <memory>

#include "device/MobiledeviceSubscribe.h"
#include "view/AbsTreeItemModel.h"
#include "view/WABubbleViewMgr.h"
#include "whatsapp/WAMsgsSource.h"
#include "whatsapp/WhatsAppData.h"

class AbsWhatsAppDb;
class BackupManifest;
class DeviceWorkScope;
class IOSDevice;
class ItemModelMain;
class _AbsDBItemNode;
class _IOSDeviceItemNode;
class ItemModelSms;
class PrintWAMsgsPreview;
class QPrinter;
class QAction;
class QFrame;
class QLabel;
class QMenu;
class QTimer;
class Ui_MainWindow;
struct _ChatSession;

class MainWindow final : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent);
    ~MainWindow() override;

    // Ends the program the normal way: closes the window, so that the event loop
    // returns and everything is torn down. While an operation runs (a progress form,
    // a dialog, a message box, the message search, printing or export) the window
    // waits for it to end and closes then.
    void exitProgram();

    // True while an operation of the window runs: the operation lock is held, or a
    // dialog, message box or menu of the program is open.
    bool operationRunning() const;

    // The entries of the tree's context menu for a current node of type nodeType
    // (ITEMNODE_TYPE) whose parent has type parentType, with iPhones the number of
    // iPhones in the tree and savedCache whether the iPhone's saved messages cache
    // holds a store. Adds nothing where the node has no menu.
    void fillTreeContextMenu(QMenu& menu, int nodeType, int parentType, int iPhones, bool savedCache);

    // The entries of the message list's context menu for the database node type dbType
    // of the tree's current node.
    void fillListContextMenu(QMenu& menu, int dbType, int iPhones);

    // Shows a database (chat null) or one chat in the list, the bubbles and the header
    // above them, in ascending or descending date order.
    void loadMessages(WhatsAppData shown, _ChatSession* chat, bool ascending);

    // Expands the node and makes it current once control is back in the event loop.
    void iniShowDSNode(const AbsTreeItemModel::_ItemNode* node);

    // The messages of the selected rows of the list, in selection order.
    PAbsWAMsgsSource selMessages() const;

    // Every message of the current node's database, ascending; empty without one.
    PAbsWAMsgsSource allMessages() const;

    // Backs the source up into a local database that the user picks or names; the
    // proposed name comes from the tree's current node, or is given.
    void backupMessages(PAbsWAMsgsSource source);
    void backupMessages(const QString& defaultName, PAbsWAMsgsSource source);

    // Print, export and extraction of a message source (MainWindow_export.cpp).
    void printMessages(PAbsWAMsgsSource source);
    void exportMessages(PAbsWAMsgsSource source);
    void extractMediaFiles(PAbsWAMsgsSource source);

    // iTunes backups and device caches (MainWindowItunes.cpp).
    // Imports the WhatsApp messages of an iTunes backup the user picks into a local database;
    // name is the database proposed, the backup's device name + "_Backup" when empty.
    void importWAFromiTunes(QString name);
    // Writes the source's messages into an iTunes backup the user picks.
    void export2ITunesBK(PAbsWAMsgsSource source);

protected slots:
    void miImportiTunes();
    void miImportiTunesToLocalDb();
    void miExport2ITunesBKSel();
    void miExport2ITunesBKChat();
    void miExport2ITunesBKAll();
    void miExport2ITunesBKToolbar();
    void miViewIOSCacheFiles();
    void miSaveDeviceCache();
    void miRestoreFromCache();
    void miUnmoutDevice();
    void miClearCache();

private:
    // The chosen backup, unlocked and with its file list read; null when the user cancelled
    // or it could not be read (the box has been shown). For an export, only what the export
    // reads of it (BackupManifest::parseExportInfo).
    QSharedPointer<BackupManifest> chooseiTunesBackup(bool forExport = false);
    // The tree's current node when it is an iPhone; null otherwise.
    _IOSDeviceItemNode* currentIPhoneNode() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

protected slots:
    void resetMessagesShow();
    void androidUsbTips();
    void androidUsbTipsHref(QString link);
    void updateMenuActionState();
    void onMainTreeSelected(const QItemSelection& selected, const QItemSelection& deselected);
    void onSMSItemSelected(const QItemSelection& selected, const QItemSelection& deselected);
    void onSMSSortIndicatorChanged(int logicalIndex, Qt::SortOrder order);
    void searchMessages();
    void searchCotnact();
    void onMainTreeContextMenu();
    void onSMSContextMenu();

    // Backup into a local database and deletion from one, in their command forms.
    void miBackup();
    void miBackupChat();
    void miBackupAll();
    void miBackupToolbar();
    void miDelete();
    void miDeleteChat();
    void miDeleteAll();
    void miDeleteToolbar();
    void miOpenDBFolder();

    // The vendor's pages and the About box.
    void miCheckUpdate();
    void miHelp();
    void miFeedback();
    void miHome();
    void miAbout();

    // Print, export and extraction in their four scopes (MainWindow_export.cpp).
    void onPreviewPaintRequest(PrintWAMsgsPreview* preview, QPrinter* printer, PAbsWAMsgsSource source);
    void miExtractMedia();
    void miExtractMediaChat();
    void miExtractMediaAll();
    void miExtractMediaToolbar();
    void miExport();
    void miExportChat();
    void miExportAll();
    void miExportToolbar();
    void miPrint();
    void miPrintChat();
    void miPrintAll();
    void miPrintToolbar();

private:
    void initMainMenu();
    // Connects the print, export and extraction entries of the File menu and toolbar, or
    // of a context menu (MainWindow_export.cpp).
    void connectOutputActions();
    void connectOutputMenu(QMenu& menu);
    // Which scope the toolbar's command takes: 0 selection, 1 chat, 2 database, -1 none.
    int toolbarScope() const;
    void loadAdvNotice();
    void listStores();
    void closeWhenIdle();
    // The version check and the notice request, sent when the last check is a day old.
    void sendDailyRequests();
    void onCheckVersionAnswer(int status, const QByteArray& body);
    void onGetAdvAnswer(int status, const QByteArray& body);
    // Number of iPhones attached over USB since start-up.
    int attachedDeviceCount() const;
    AbsTreeItemModel::_ItemNode* currentNode() const;
    // The database node of the tree's current node: the node itself for an iPhone or a
    // local database, its parent for a chat; null otherwise.
    AbsTreeItemModel::_ItemNode* currentDatabaseNode() const;
    int iPhoneCount() const;

    std::unique_ptr<Ui_MainWindow> ui;
    ItemModelMain* mainModel = nullptr;
    ItemModelSms* smsModel = nullptr;
    _ChatSession* curChat = nullptr;
    WABubbleViewMgr bubbleViewMgr;
    QAction* actBackup = nullptr;
    QAction* actI2i = nullptr;
    QAction* actDb2i = nullptr;
    QAction* actExtractMedia = nullptr;
    QAction* actExport = nullptr;
    QAction* actPrint = nullptr;
    QAction* actDelete = nullptr;
    QAction* actImportiTunes = nullptr;
    MobiledeviceSubscribe deviceSubscribe;
    QLabel* lbAdv = nullptr;

    QPointer<QTimer> m_exitTimer;
    // The no-device tip in the status bar; made when it is first shown.
    QPointer<QFrame> m_noPhoneTip;

    // ---- iPhones: attach, detach and the transfer to an iPhone (MainWindowDevice.cpp) ----
public:
    // Transfers the messages of source to an attached iPhone through a device restore: the
    // user picks the target among the iPhones of the tree other than the current one (or than
    // the iPhone of the current chat).
    void restoreMessages2IOS(PAbsWAMsgsSource source);
    // The transfer itself, to the iPhone device whose tree node shows db: merge into the
    // device cache, into the staged backup, the pruned file list, the restore. Every
    // outcome is told in message boxes.
    void transferToIPhone(PAbsWAMsgsSource source, QSharedPointer<IOSDevice> device,
                          QSharedPointer<AbsWhatsAppDb> db);

protected slots:
    void iosDeviceConnected(QString udid);
    void iosDeviceDisconnected(QString udid);
    void miI2i();
    void miI2iChat();
    void miI2iAll();
    void miI2iToolbar();
    void miDb2i();
    void miDb2iChat();
    void miDb2iAll();
    void miDb2iToolbar();

private:
    friend class DeviceWorkScope;
    void attachIPhone(const QString& udid);
    void detachIPhone(const QString& udid);
    // Fills the device cache from the phone; true when it holds a non-empty store.
    bool loadIOSWAMessages(QSharedPointer<IOSDevice> device, bool& direct);
    // The attached iPhone's node that holds this very device record, or null.
    _IOSDeviceItemNode* findIPhoneNode(const QSharedPointer<IOSDevice>& device) const;
    // The first iPhone node of this udid, or null, also when the phone's last waiting device
    // event unplugged it.
    _IOSDeviceItemNode* iPhoneNodeOf(const QString& udid) const;
    // The iPhone or local database node that shows db, or null.
    _AbsDBItemNode* findDbNode(const QSharedPointer<AbsWhatsAppDb>& db) const;
    void scheduleDeviceEvents();
    void runDeviceEvents();
    void connectTransferActions();
    void connectTransferMenu(QMenu& menu);
    // Device work in progress (attach, transfer, first load of an iPhone node), and the
    // device events (true: attached) that wait for it to end.
    int m_deviceWork = 0;
    QList<QPair<bool, QString>> m_deviceEvents;
    // ---- end of the iPhone block ----
};
