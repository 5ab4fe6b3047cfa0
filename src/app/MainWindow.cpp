/*
 * Runs the main window: a tree of data sources (device, local database and chat nodes) shown
 * through ItemModelMain, beside a message list (ItemModelSms) and a bubble view that always show
 * the same message source. Selecting a tree node loads that database on first use, then hands its
 * data and the chosen chat to loadMessages. The menu, toolbar and context-menu entries are enabled
 * from the selected database node's type and the number of iPhone nodes. Device events arrive from
 * MobiledeviceSubscribe. Closing waits, by polling, until no operation or dialog is running.
 */
#include "app/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include "app/BrowseSearch.h"
#include "app/DeviceWorkScope.h"
#include "app/MenuRules.h"
#include "app/OperationLocker.h"
#include "app/StoreListing.h"
#include "common/AppConstants.h"
#include "common/DataFolder.h"
#include "common/FileUtils.h"
#include "common/PlatformAdvice.h"
#include "common/PrivateTempDir.h"
#include "common/ProgressForm.h"
#include "common/WinMovable.h"
#include "common/tipsutil.h"
#include "db/WhatsAppDbThreads.h"
#include "device/IOSDevice.h"
#include "ui_MainWindow.h"
#include "view/ItemModelMain.h"
#include "view/ItemModelSms.h"
#include "whatsapp/WARecords.h"
#include "whatsapp/WhatsAppPlaces.h"

namespace {

// The icon path is a Qt resource name. The action is returned so the caller can connect it, enable
// it or store it.
QAction* iconAction(QMenu* menu, const char* icon, const QString& text) {
    return menu->addAction(QIcon(QString::fromLatin1(icon)), text);
}

// An entry enabled only when its rule holds.
QAction* enabledWhen(QAction* action, bool rule) {
    action->setEnabled(rule);
    return action;
}

// Copies of shown messages point at the chat and member records of the loaded data
// they were read from. The selection keeps that data, so that the records stay valid
// when the database is reloaded or deleted while an operation still works on them.
class HeldMessagesSource : public WAMsgsListSource {
public:
    explicit HeldMessagesSource(const WhatsAppData& data) : held(data) {}
    const WhatsAppData held;
};

}  // namespace

// The order matters: the models must exist before resetMessagesShow and before the sort header is
// set up. Selection changes that come before initMainMenu has created the actions are ignored by
// updateMenuActionState.
MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui_MainWindow), bubbleViewMgr(this) {
    ui->setupUi(this);
    setStyleSheet(getStyleSheet());

    connect(ui->treeViewDS, &MyTreeView::onSelectionChanged, this, &MainWindow::onMainTreeSelected);
    connect(ui->treeViewDS, &MyTreeView::createContextMenu, this, &MainWindow::onMainTreeContextMenu);
    connect(ui->treeViewSMS, &MyTreeView::onSelectionChanged, this, &MainWindow::onSMSItemSelected);
    connect(ui->treeViewSMS, &MyTreeView::createContextMenu, this, &MainWindow::onSMSContextMenu);
    connect(ui->btnSearchHandle, &QToolButton::pressed, this, &MainWindow::searchCotnact);
    connect(ui->txtHandleKeyword, &QLineEdit::returnPressed, this, &MainWindow::searchCotnact);
    connect(ui->btnSearchSMS, &QToolButton::pressed, this, &MainWindow::searchMessages);
    connect(ui->txtSMSKeyword, &QLineEdit::returnPressed, this, &MainWindow::searchMessages);

    // Starting pixel widths of the splitter's three panes, in pane order.
    ui->splitter->setSizes({200, 450, 350});

    mainModel = new ItemModelMain(this);
    ui->treeViewDS->setModel(mainModel);
    smsModel = new ItemModelSms(this);
    ui->treeViewSMS->setModel(smsModel);

    QHeaderView* header = ui->treeViewSMS->header();
    // At least the date's own width in the font in use (the style sheet's).
    ui->treeViewSMS->ensurePolished();
    header->resizeSection(0, qMax(160, ItemModelSms::dateColumnWidth(ui->treeViewSMS)));
    header->resizeSection(1, 50);
    header->resizeSection(2, 120);
    // Column 0 is shown ascending, matching the ascending order every first load of messages uses.
    ui->treeViewSMS->setSortingEnabled(true);
    header->setSectionsMovable(false);
    header->setSortIndicator(0, Qt::AscendingOrder);
    // Connected only after the indicator is set, so the set-up call above does not reload
    // messages.
    connect(header, &QHeaderView::sortIndicatorChanged, this, &MainWindow::onSMSSortIndicatorChanged);

    bubbleViewMgr.setWebview(ui->webViewSMS);
    setWindowTitle(QString::fromLatin1(appconst::kAppTitle));
    // This needs smsModel and the bubble view's web view, both set just above. It starts both
    // views on an empty list.
    resetMessagesShow();
    ui->lbChatImg->installEventFilter(this);
    initMainMenu();
    connectOutputActions();
    connectTransferActions();
    loadAdvNotice();

    // Queued connections, so the device slots run from the window's event loop rather than inside
    // the subscriber's emit.
    connect(&deviceSubscribe, &MobiledeviceSubscribe::newDevice, this, &MainWindow::iosDeviceConnected,
            Qt::QueuedConnection);
    connect(&deviceSubscribe, &MobiledeviceSubscribe::kickDevice, this, &MainWindow::iosDeviceDisconnected,
            Qt::QueuedConnection);

    // A failed subscription only warns. The window still opens, with local databases and virtual
    // iPhones listed.
    if (!deviceSubscribe.start()) {
        Tips::warning(platformadvice::deviceEventsFailed());
    }
    // The tip for a phone that was not found comes 10 s after the start. The timer is a named
    // child of the window, so that a test can read its delay and let it run out.
    auto* noPhoneTipTimer = new QTimer(this);
    noPhoneTipTimer->setObjectName(QStringLiteral("noPhoneTipTimer"));
    noPhoneTipTimer->setSingleShot(true);
    connect(noPhoneTipTimer, &QTimer::timeout, this, &MainWindow::androidUsbTips);
    noPhoneTipTimer->start(10000);
    listStores();
    sendDailyRequests();
}

// The models are deleted here, before QObject deletes the remaining children. Deleting a child
// also removes it from its parent's list, so neither model is deleted twice.
MainWindow::~MainWindow() {
    ui.reset();
    delete mainModel;
    mainModel = nullptr;
    delete smsModel;
    smsModel = nullptr;
}

// The actions are kept as members and shared by the File menu and the toolbar. Each action gets an
// object name so it can be found with findChild.
void MainWindow::initMainMenu() {
    QMenu* file = ui->menuBar->addMenu(tr("File"));
    actBackup = iconAction(file, ":res/backup.png", tr("IDS_MI_BACKUP_TOOLBAR"));
    actI2i = iconAction(file, ":res/i2i.png", tr("IDS_MI_I2I_TOOLBAR"));
    actDb2i = iconAction(file, ":res/db2i.png", tr("IDS_MI_DB2I_TOOLBAR"));
    file->addSeparator();
    actExtractMedia = iconAction(file, ":res/extract_media.png", tr("IDS_MI_EXTRACT_MEDIA_TOOLBAR"));
    actExport = iconAction(file, ":res/export.png", tr("IDS_MI_EXPORT_TOOLBAR"));
    actPrint = iconAction(file, ":res/print.png", tr("IDS_MI_PRINT_TOOLBAR"));
    actDelete = iconAction(file, ":res/delete.png", tr("IDS_MI_DELETE_TOOLBAR"));
    file->addSeparator();
    actImportiTunes = iconAction(file, ":res/load_itunes.png", tr("IDS_MI_IMPORT_FROM_ITUNES"));
    QAction* openDbFolder = iconAction(file, ":res/open_db_folder.png", tr("IDS_MI_OPEN_DB_FOLDER"));
    file->addSeparator();
    QAction* exitAct = iconAction(file, ":res/exit.png", tr("IDS_MI_EXIT"));
    connect(exitAct, &QAction::triggered, this, &QWidget::close);
    connect(actBackup, &QAction::triggered, this, &MainWindow::miBackupToolbar);
    connect(actDelete, &QAction::triggered, this, &MainWindow::miDeleteToolbar);
    connect(openDbFolder, &QAction::triggered, this, &MainWindow::miOpenDBFolder);

    actBackup->setObjectName("actBackup");
    actI2i->setObjectName("actI2i");
    actDb2i->setObjectName("actDb2i");
    actExtractMedia->setObjectName("actExtractMedia");
    actExport->setObjectName("actExport");
    actPrint->setObjectName("actPrint");
    actDelete->setObjectName("actDelete");
    actImportiTunes->setObjectName("actImportiTunes");
    openDbFolder->setObjectName("actOpenDbFolder");
    exitAct->setObjectName("actExit");
    // These seven start disabled and are switched by updateMenuActionState on each tree selection.
    // Import from iTunes is left out and stays enabled.
    for (QAction* a : {actBackup, actI2i, actDb2i, actExtractMedia, actExport, actPrint, actDelete})
        a->setEnabled(false);
    connect(actImportiTunes, &QAction::triggered, this, &MainWindow::miImportiTunes);

    QMenu* tools = ui->menuBar->addMenu(tr("Tools"));
    QAction* checkUpdate = tools->addAction(tr("IDS_MI_CHECK_UPDATE"));
    checkUpdate->setObjectName("actCheckUpdate");
    connect(checkUpdate, &QAction::triggered, this, &MainWindow::miCheckUpdate);
    QAction* clearCache = tools->addAction(tr("IDS_CLEAR_CACHE"));
    clearCache->setObjectName("actClearCache");
    connect(clearCache, &QAction::triggered, this, &MainWindow::miClearCache);

    QMenu* help = ui->menuBar->addMenu(tr("Help"));
    QAction* helpAct = iconAction(help, ":res/help.png", tr("IDS_MI_HELP"));
    helpAct->setObjectName("actHelp");
    connect(helpAct, &QAction::triggered, this, &MainWindow::miHelp);
    QAction* feedback = help->addAction(tr("IDS_MI_FEEDBACK"));
    feedback->setObjectName("actFeedback");
    connect(feedback, &QAction::triggered, this, &MainWindow::miFeedback);
    QAction* about = help->addAction(tr("IDS_MI_ABOUT"));
    about->setObjectName("actAbout");
    connect(about, &QAction::triggered, this, &MainWindow::miAbout);

    QToolBar* bar = ui->mainToolBar;
    // The toolbar reuses the menu's QAction objects, so one setEnabled call changes both places.
    bar->addAction(actBackup);
    bar->addAction(actI2i);
    bar->addAction(actDb2i);
    bar->addAction(actImportiTunes);
    bar->addSeparator();
    bar->addAction(actExtractMedia);
    bar->addAction(actExport);
    bar->addAction(actPrint);
    bar->addAction(actDelete);
    bar->addSeparator();
    // Home exists only on the toolbar, not in any menu.
    QAction* home = bar->addAction(QIcon(QStringLiteral(":res/home.png")), tr("IDS_MI_HOME"));
    home->setObjectName("actHome");
    connect(home, &QAction::triggered, this, &MainWindow::miHome);
}

void MainWindow::loadAdvNotice() {
    // The label is added even when no notice file exists; it then stays empty. With external links
    // allowed, a link in the notice opens in the system browser.
    lbAdv = new QLabel(ui->statusBar);
    lbAdv->setObjectName("lbAdv");
    lbAdv->setOpenExternalLinks(true);
    ui->statusBar->setStyleSheet(QStringLiteral("QStatusBar::item{border: 0px}"));
    ui->statusBar->addWidget(lbAdv, 0);
    // Only a regular file is read: opening a pipe or a device there could block the start.
    QFile f(g_lastAdvFilePath());
    if (QFileInfo(f.fileName()).isFile() && f.open(QIODevice::ReadOnly)) {
        const QByteArray text = f.readAll();
        f.close();
        // The whole file is taken as UTF-8. A missing or unreadable file leaves the label blank.
        lbAdv->setText(QString::fromUtf8(text));
    }
}

void MainWindow::listStores() {
    // Local databases are added first, and their root is expanded even when the list is empty.
    const QList<ListedStore> local = g_listLocalDatabases();
    for (const ListedStore& store : local) mainModel->addLocalDb(store.name, store.db);
    ui->treeViewDS->expand(mainModel->indexOfItemNode(mainModel->localDbRoot));
    const QList<ListedStore> phones = g_listVirtualIPhones();
    for (const ListedStore& store : phones) {
        // Each virtual iPhone gets a new IOSDevice built from its folder. The folder name is used
        // as the udid and the store name as the device name.
        QSharedPointer<IOSDevice> device(new IOSDevice);
        device->deviceName = store.name;
        device->udid = store.folder;
        mainModel->addIOSDevice(store.db, device, device->deviceName, true);
    }
    // The listed folders show at once.
    if (!phones.isEmpty()) ui->treeViewDS->expand(mainModel->indexOfItemNode(mainModel->devicesRoot));
    qDebug("MainWindow::listStores: %d local databases, %d virtual iPhones", int(local.size()),
           int(phones.size()));
}

void MainWindow::resetMessagesShow() {
    // Clearing curChat stops eventFilter from opening a chat picture. The list and the bubble view
    // each get their own empty source.
    curChat = nullptr;
    smsModel->loadSMS(PAbsWAMsgsSource(new WAMsgsListSource));
    bubbleViewMgr.showBubble(PAbsWAMsgsSource(new WAMsgsListSource));
    ui->lbSMSCount->setText(tr("Messages: 0"));
    ui->lbChatImg->hide();
    ui->lbChatName->setText(QString());
}

int MainWindow::attachedDeviceCount() const {
    // The subscriber's count of attached devices, read atomically. It can differ from iPhoneCount,
    // which counts iOS nodes in the tree.
    return deviceSubscribe.deviceCount.load();
}

AbsTreeItemModel::_ItemNode* MainWindow::currentNode() const {
    const QModelIndex index = ui->treeViewDS->currentIndex();
    // The node is the index's internal pointer. With no current row the result is nullptr.
    return index.isValid() ? static_cast<AbsTreeItemModel::_ItemNode*>(index.internalPointer()) : nullptr;
}

AbsTreeItemModel::_ItemNode* MainWindow::currentDatabaseNode() const {
    // Maps the current node to the database it belongs to. A chat yields its parent database node
    // and a database node yields itself. Roots, and anything g_databaseNodeType answers NodeNone
    // for, yield nullptr. Example: a chat under a local database returns that local database node.
    AbsTreeItemModel::_ItemNode* node = currentNode();
    if (!node) return nullptr;
    const int parentType = node->parent ? node->parent->type : NodeNone;
    const int dbType = g_databaseNodeType(node->type, parentType);
    if (dbType == NodeNone) return nullptr;
    return node->type == NodeChat ? node->parent : node;
}

int MainWindow::iPhoneCount() const {
    return mainModel->devicesRoot->deviceCount(ITEMNODE_IOS_DEVICE);
}

void MainWindow::updateMenuActionState() {
    if (!actBackup) return;  // a selection change while the views get their models
    const AbsTreeItemModel::_ItemNode* db = currentDatabaseNode();
    // The enabling rules take the database node's type (NodeNone when nothing suitable is
    // selected) and the number of iPhone nodes in the tree.
    const OperationActionState s = g_operationActionState(db ? db->type : NodeNone, iPhoneCount());
    actBackup->setEnabled(s.backup);
    actI2i->setEnabled(s.i2i);
    actDb2i->setEnabled(s.db2i);
    actExtractMedia->setEnabled(s.extractMedia);
    actExport->setEnabled(s.exportMessages);
    actPrint->setEnabled(s.print);
    actDelete->setEnabled(s.remove);
}

// Builds the right-click entries for the tree node's type. parentType matters only for chats, and
// savedCache only for iPhones. Connected entries are queued, so their slot runs in a later event
// round rather than from within the triggered signal. Other node types add nothing here.
void MainWindow::fillTreeContextMenu(QMenu& menu, int nodeType, int parentType, int iPhones,
                                     bool savedCache) {
    switch (nodeType) {
        case NodeLocalDbRoot:
            connect(iconAction(&menu, ":res/open_db_folder.png", tr("IDS_MI_OPEN_DB_FOLDER")),
                    &QAction::triggered, this, &MainWindow::miOpenDBFolder, Qt::QueuedConnection);
            connect(iconAction(&menu, ":res/load_itunes.png", tr("IDS_MI_IMPORT_FROM_ITUNES")),
                    &QAction::triggered, this, &MainWindow::miImportiTunes, Qt::QueuedConnection);
            break;
        case NodeIPhone:
            connect(iconAction(&menu, ":res/backup.png", tr("IDS_MI_BACKUP_ALL")), &QAction::triggered, this,
                    &MainWindow::miBackupAll, Qt::QueuedConnection);
            // Enabled only when the tree holds at least two iPhone nodes.
            enabledWhen(iconAction(&menu, ":res/i2i.png", tr("IDS_MI_I2I_ALL")), iPhones > 1);
            iconAction(&menu, ":res/extract_media.png", tr("IDS_MI_EXTRACT_MEDIA_All"));
            iconAction(&menu, ":res/export.png", tr("IDS_MI_EXPORT_ALL"));
            iconAction(&menu, ":res/print.png", tr("IDS_MI_PRINT_ALL"));
            connect(iconAction(&menu, ":res/unmount.png", tr("IDS_MI_UNMOUNT_DEVICE")), &QAction::triggered,
                    this, &MainWindow::miUnmoutDevice, Qt::QueuedConnection);
            connect(menu.addAction(tr("View Cache Files")), &QAction::triggered, this,
                    &MainWindow::miViewIOSCacheFiles, Qt::QueuedConnection);
            menu.addSeparator();
            connect(menu.addAction(tr("Save Messages Cache")), &QAction::triggered, this,
                    &MainWindow::miSaveDeviceCache, Qt::QueuedConnection);
            // It runs the transfer to an iPhone.
            if (savedCache)
                connect(menu.addAction(tr("Restore Messages from Cache")), &QAction::triggered, this,
                        &MainWindow::miRestoreFromCache, Qt::QueuedConnection);
            break;
        case NodeLocalDb:
            // Enabled only when the tree holds at least one iPhone node.
            enabledWhen(iconAction(&menu, ":res/db2i.png", tr("IDS_MI_DB2I_ALL")), iPhones > 0);
            iconAction(&menu, ":res/extract_media.png", tr("IDS_MI_EXTRACT_MEDIA_All"));
            iconAction(&menu, ":res/export.png", tr("IDS_MI_EXPORT_ALL"));
            iconAction(&menu, ":res/print.png", tr("IDS_MI_PRINT_ALL"));
            connect(iconAction(&menu, ":res/delete.png", tr("IDS_MI_DELETE_ALL")), &QAction::triggered, this,
                    &MainWindow::miDeleteAll, Qt::QueuedConnection);
            connect(iconAction(&menu, ":res/load_itunes.png", tr("IDS_MI_IMPORT_FROM_ITUNES")),
                    &QAction::triggered, this, &MainWindow::miImportiTunesToLocalDb, Qt::QueuedConnection);
            connect(iconAction(&menu, ":res/to_itunes.png", QObject::tr("Export Messages to iTunes Backup")),
                    &QAction::triggered, this, &MainWindow::miExport2ITunesBKAll, Qt::QueuedConnection);
            break;
        case NodeChat:
            // A chat's entries depend on its database kind. A chat under any other parent gets no
            // entries from here.
            if (parentType == NodeLocalDb) {
                enabledWhen(iconAction(&menu, ":res/db2i.png", tr("IDS_MI_DB2I_CHAT")), iPhones > 0);
                iconAction(&menu, ":res/extract_media.png", tr("IDS_MI_EXTRACT_MEDIA_CHAT"));
                iconAction(&menu, ":res/export.png", tr("IDS_MI_EXPORT_CHAT"));
                iconAction(&menu, ":res/print.png", tr("IDS_MI_PRINT_CHAT"));
                connect(iconAction(&menu, ":res/delete.png", tr("IDS_MI_DELETE_CHAT")), &QAction::triggered,
                        this, &MainWindow::miDeleteChat, Qt::QueuedConnection);
                connect(iconAction(&menu, ":res/to_itunes.png",
                                   QObject::tr("Export Messages with this contact to iTunes Backup")),
                        &QAction::triggered, this, &MainWindow::miExport2ITunesBKChat, Qt::QueuedConnection);
            } else if (parentType == NodeIPhone) {
                connect(iconAction(&menu, ":res/backup.png", tr("IDS_MI_BACKUP_CHAT")), &QAction::triggered,
                        this, &MainWindow::miBackupChat, Qt::QueuedConnection);
                enabledWhen(iconAction(&menu, ":res/i2i.png", tr("IDS_MI_I2I_CHAT")), iPhones > 1);
                iconAction(&menu, ":res/extract_media.png", tr("IDS_MI_EXTRACT_MEDIA_CHAT"));
                iconAction(&menu, ":res/export.png", tr("IDS_MI_EXPORT_CHAT"));
                iconAction(&menu, ":res/print.png", tr("IDS_MI_PRINT_CHAT"));
            }
            break;
        default:
            break;
    }
}

// Entries for the selected messages, chosen by the database type from currentDatabaseNode.
// NodeNone adds nothing here.
void MainWindow::fillListContextMenu(QMenu& menu, int dbType, int iPhones) {
    if (dbType == NodeLocalDb) {
        // Needs at least one iPhone node in the tree.
        enabledWhen(iconAction(&menu, ":res/db2i.png", tr("IDS_MI_DB2I_SEL")), iPhones > 0);
        iconAction(&menu, ":res/extract_media.png", tr("IDS_MI_EXTRACT_MEDIA_SEL"));
        iconAction(&menu, ":res/export.png", tr("IDS_MI_EXPORT_SEL"));
        iconAction(&menu, ":res/print.png", tr("IDS_MI_PRINT_SEL"));
        connect(iconAction(&menu, ":res/delete.png", tr("IDS_MI_DELETE_SEL")), &QAction::triggered, this,
                &MainWindow::miDelete, Qt::QueuedConnection);
        connect(
            iconAction(&menu, ":res/to_itunes.png", QObject::tr("Export selected Messages to iTunes Backup")),
            &QAction::triggered, this, &MainWindow::miExport2ITunesBKSel, Qt::QueuedConnection);
    } else if (dbType == NodeIPhone) {
        connect(iconAction(&menu, ":res/backup.png", tr("IDS_MI_BACKUP_SEL")), &QAction::triggered, this,
                &MainWindow::miBackup, Qt::QueuedConnection);
        // Needs at least two iPhone nodes in the tree.
        enabledWhen(iconAction(&menu, ":res/i2i.png", tr("IDS_MI_I2I_SEL")), iPhones > 1);
        iconAction(&menu, ":res/extract_media.png", tr("IDS_MI_EXTRACT_MEDIA_SEL"));
        iconAction(&menu, ":res/export.png", tr("IDS_MI_EXPORT_SEL"));
        iconAction(&menu, ":res/print.png", tr("IDS_MI_PRINT_SEL"));
    }
}

// Runs when the single-shot timer fires 10 s after start. It returns at once if the subscriber
// reports any attached device.
void MainWindow::androidUsbTips() {
    if (attachedDeviceCount() != 0) return;
    // With an iPhone or a local database listed, the user has something to work with.
    if (iPhoneCount() > 0 || !mainModel->localDbRoot->childs.isEmpty()) return;
    const QString text = tr("<b>Failed to Detect Your Phone.</b>") + QStringLiteral("<br/><br/>") +
                         platformadvice::noPhoneSteps();
    // Shown in the status bar: it takes no focus and no click, and the window stays usable.
    if (!m_noPhoneTip) {
        // The frame is built only once. Later calls reuse it and refresh only the text and the
        // visibility.
        m_noPhoneTip = new QFrame(ui->statusBar);
        m_noPhoneTip->setObjectName("noPhoneTip");
        auto* layout = new QHBoxLayout(m_noPhoneTip);
        layout->setContentsMargins(4, 4, 4, 4);
        auto* icon = new QLabel(m_noPhoneTip);
        icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
        icon->setAlignment(Qt::AlignTop);
        layout->addWidget(icon, 0);
        auto* label = new QLabel(m_noPhoneTip);
        label->setObjectName("lbNoPhoneTip");
        label->setTextFormat(Qt::RichText);
        label->setWordWrap(true);
        // The label does not open links itself. Each activated link goes through
        // androidUsbTipsHref to g_openLink.
        label->setOpenExternalLinks(false);
        label->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
        connect(label, &QLabel::linkActivated, this, &MainWindow::androidUsbTipsHref);
        layout->addWidget(label, 1);
        auto* close = new QToolButton(m_noPhoneTip);
        close->setObjectName("btnCloseNoPhoneTip");
        close->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
        close->setToolTip(tr("Close"));
        close->setFocusPolicy(Qt::NoFocus);
        close->setAutoRaise(true);
        layout->addWidget(close, 0, Qt::AlignTop);
        // Closed, it gives its room back to the window.
        connect(close, &QToolButton::clicked, this, [this] {
            if (!m_noPhoneTip) return;
            // Removed from the status bar first, so the bar lays out without it. The frame is then
            // deleted from the event loop rather than inside its own button's click.
            ui->statusBar->removeWidget(m_noPhoneTip);
            m_noPhoneTip->deleteLater();
        });
        // Inserted at position 0 with stretch 1, so it sits before the notice label and takes the
        // spare width.
        ui->statusBar->insertWidget(0, m_noPhoneTip, 1);
    }
    // The label is found by its object name, because the frame keeps no member pointer to it.
    m_noPhoneTip->findChild<QLabel*>("lbNoPhoneTip")->setText(text);
    m_noPhoneTip->show();
}

void MainWindow::androidUsbTipsHref(QString link) {
    g_openLink(link);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // Acts only on a mouse press on the chat picture while a chat is shown. It also needs a
    // non-empty private temp path.
    const QString tempDir = (watched == ui->lbChatImg && event->type() == QEvent::MouseButtonPress && curChat)
                                ? g_privateTempPath()
                                : QString();
    if (!tempDir.isEmpty()) {
        const QString target =
            QDir(tempDir).filePath(QFileInfo(curChat->thumbPath).fileName() + QStringLiteral(".jpg"));
        const QString source =
            QFileInfo(curChat->photoPath).isFile() ? curChat->photoPath : curChat->thumbPath;
        QFile::copy(source, target);
        g_openFileOrFolder(target);
    }
    // The event is always passed on, so the label still gets the click.
    return QMainWindow::eventFilter(watched, event);
}

bool MainWindow::operationRunning() const {
    // An operation holds OperationLocker's mutex. A successful tryLock means none does, so the
    // lock is released at once.
    if (!OperationLocker::mutex().tryLock()) return true;
    OperationLocker::mutex().unlock();
    // A modal widget, an open popup, or any other visible top-level QDialog also counts as busy.
    if (QApplication::activeModalWidget() || QApplication::activePopupWidget()) return true;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w != this && w->isVisible() && qobject_cast<QDialog*>(w)) return true;
    }
    return false;
}

void MainWindow::exitProgram() {
    // The 100 ms polling timer is created on the first exit request and reused after that.
    if (!m_exitTimer) {
        m_exitTimer = new QTimer(this);
        m_exitTimer->setObjectName(QStringLiteral("exitTimer"));
        m_exitTimer->setInterval(100);
        connect(m_exitTimer, &QTimer::timeout, this, &MainWindow::closeWhenIdle);
    }
    closeWhenIdle();
}

void MainWindow::closeWhenIdle() {
    // While busy, the timer keeps calling this every 100 ms. The first idle check stops it and
    // closes the window.
    if (operationRunning()) {
        if (!m_exitTimer->isActive()) m_exitTimer->start();
        return;
    }
    m_exitTimer->stop();
    close();
}

// The code compares node->type with both the Node… and ITEMNODE_… constants. currentDatabaseNode
// also passes tree types into g_databaseNodeType, so each pair must hold the same value.
static_assert(int(NodeDevicesRoot) == ITEMNODE_ROOT_DEVICE && int(NodeLocalDbRoot) == ITEMNODE_ROOT_LOCALDB &&
                  int(NodeIPhone) == ITEMNODE_IOS_DEVICE && int(NodeAndroid) == ITEMNODE_ANDROID_DEVICE &&
                  int(NodeLocalDb) == ITEMNODE_LOCAL_DB && int(NodeChat) == ITEMNODE_CHAT_SESSION,
              "the enabling rules use the tree's node types");

void MainWindow::loadMessages(WhatsAppData shown, _ChatSession* chat, bool ascending) {
    curChat = chat;
    // One source object feeds both the list and the bubble view, so the two stay in step. The
    // count label reads its size.
    PAbsWAMsgsSource source(new WAMsgsDataSource(shown, chat, ascending));
    smsModel->loadSMS(source);
    bubbleViewMgr.showBubble(source);
    ui->lbSMSCount->setText(tr("Messages: %1").arg(source->size()));
    if (chat) {
        QImage picture;
        // The thumbnail is tried as JPEG, then as PNG. If neither loads, the picture is hidden. A
        // loaded picture is scaled to 32 px wide.
        if (!picture.load(chat->thumbPath, "JPEG")) picture.load(chat->thumbPath, "PNG");
        if (!picture.isNull()) {
            ui->lbChatImg->setPixmap(QPixmap::fromImage(picture.scaledToWidth(32, Qt::FastTransformation)));
            ui->lbChatImg->show();
        } else {
            ui->lbChatImg->hide();
        }
        ui->lbChatName->setText(g_chatTitle(chat->displayName(false, false)));
    } else {
        ui->lbChatImg->hide();
        // A null chat means the whole database's messages are shown.
        ui->lbChatName->setText(QStringLiteral("All"));
    }
}

void MainWindow::onMainTreeSelected(const QItemSelection& selected, const QItemSelection&) {
    // Runs before the empty-selection check, so the menu state follows even a cleared selection.
    updateMenuActionState();
    if (selected.isEmpty() || selected.first().indexes().isEmpty()) return;
    // Index -1 clears the indicator. onSMSSortIndicatorChanged ignores any column but 0, so this
    // does not reload.
    ui->treeViewSMS->header()->setSortIndicator(-1, Qt::AscendingOrder);
    auto* node =
        static_cast<AbsTreeItemModel::_ItemNode*>(selected.first().indexes().first().internalPointer());
    if (!node) return;
    if (node->type == ITEMNODE_CHAT_SESSION) {
        auto* chatNode = static_cast<_ChatSessionItemNode*>(node);
        auto* dbNode = static_cast<_AbsDBItemNode*>(node->parent);
        loadMessages(dbNode->data, chatNode->chat, true);
    } else if (node->type == ITEMNODE_IOS_DEVICE || node->type == ITEMNODE_LOCAL_DB) {
        auto* dbNode = static_cast<_AbsDBItemNode*>(node);
        // A database node with no chat children is loaded now. One whose load found no chats also
        // has none, so selecting it loads again.
        if (dbNode->childs.isEmpty()) {
            if (node->type == ITEMNODE_IOS_DEVICE) {
                auto* deviceNode = static_cast<_IOSDeviceItemNode*>(node);
                // A folder of "virtual_ios" without a store: nothing is created in it.
                if (deviceNode->isVirtual && deviceNode->db && !g_virtualIPhoneHasStore(*deviceNode->db)) {
                    resetMessagesShow();
                    // The user's own folder: an error box, but no report goes to the vendor.
                    g_showMessageBox(
                        QMessageBox::Critical,
                        g_noWhatsAppDataText(deviceNode->device ? deviceNode->device->udid : QString()),
                        QMessageBox::Ok, true);
                    return;
                }
            }
            // The load runs a modal loop, in which the node may leave the tree: it is
            // found again by its database afterwards, and device events wait meanwhile.
            const QSharedPointer<AbsWhatsAppDb> db = dbNode->db;
            dbNode = nullptr;
            DeviceWorkScope work(this);
            try {
                const WhatsAppData loaded = LoadWhatsAppDbThread::loadThrow(db);
                dbNode = findDbNode(db);
                // Stops if the node left the tree during the load, or if another load already
                // filled it with chats.
                if (!dbNode || !dbNode->childs.isEmpty()) return;
                mainModel->listChats(dbNode, loaded);
                ui->treeViewDS->expand(mainModel->indexOfItemNode(dbNode));
                // The node's own data is shown, not the local copy; listChats is expected to have
                // stored it on the node.
                loadMessages(dbNode->data, nullptr, true);
            } catch (const std::exception& e) {
                // The error text is HTML-encoded so it shows as plain text in the tip.
                Tips::error(htmlEncode(QString::fromUtf8(e.what())));
            }
        } else {
            loadMessages(dbNode->data, nullptr, true);
        }
    } else {
        // Roots and any other node type clear the message views.
        resetMessagesShow();
    }
}

void MainWindow::onSMSSortIndicatorChanged(int logicalIndex, Qt::SortOrder order) {
    // Only column 0 reloads, in the new order. Sorting the other columns is left to the view.
    if (logicalIndex != 0) return;
    AbsTreeItemModel::_ItemNode* node = currentNode();
    if (!node) return;
    const bool ascending = order == Qt::AscendingOrder;
    if (node->type == ITEMNODE_IOS_DEVICE || node->type == ITEMNODE_ANDROID_DEVICE ||
        node->type == ITEMNODE_LOCAL_DB) {
        // Reloading builds a new source, so the list and the bubble view restart in the chosen
        // order.
        loadMessages(static_cast<_AbsDBItemNode*>(node)->data, nullptr, ascending);
    } else if (node->type == ITEMNODE_CHAT_SESSION && node->parent) {
        loadMessages(static_cast<_AbsDBItemNode*>(node->parent)->data,
                     static_cast<_ChatSessionItemNode*>(node)->chat, ascending);
    }
}

void MainWindow::onSMSItemSelected(const QItemSelection& selected, const QItemSelection&) {
    if (selected.isEmpty() || selected.first().indexes().isEmpty()) return;
    const QModelIndex first = selected.first().indexes().first();
    // A row chosen in column 0 scrolls the bubble view to the same position.
    if (first.column() == 0) bubbleViewMgr.scrollToPos(first.row());
}

void MainWindow::iniShowDSNode(const AbsTreeItemModel::_ItemNode* node) {
    const QModelIndex index = mainModel->indexOfItemNode(node);
    ui->treeViewDS->expand(index);
    const QPersistentModelIndex target(index);
    QPointer<QTreeView> view = ui->treeViewDS;
    // The current index is set from a later event round. The persistent index and the QPointer
    // make the call do nothing if the row is removed or the view is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [view, target] {
            if (view && target.isValid()) view->setCurrentIndex(target);
        },
        Qt::QueuedConnection);
}

PAbsWAMsgsSource MainWindow::selMessages() const {
    const PAbsWAMsgsSource shown = smsModel->source;
    auto* fromData = dynamic_cast<WAMsgsDataSource*>(shown.data());
    // When the shown source is built on loaded data, the copy keeps that data through
    // HeldMessagesSource. Otherwise it is a plain list.
    auto* list = fromData ? new HeldMessagesSource(fromData->data) : new WAMsgsListSource;
    PAbsWAMsgsSource out(list);
    if (!shown || !ui->treeViewSMS->selectionModel()) return out;
    // Each selected row, read in column 0, is copied from the shown source. An empty selection
    // gives an empty list.
    for (const QModelIndex& index : ui->treeViewSMS->selectionModel()->selectedRows(0))
        list->msgs.append(shown->msg(index.row()));
    return out;
}

PAbsWAMsgsSource MainWindow::allMessages() const {
    AbsTreeItemModel::_ItemNode* node = currentNode();
    // Always the whole database in ascending order, even when a chat is selected. Any other node,
    // or none, gives an empty list.
    if (node && (node->type == ITEMNODE_IOS_DEVICE || node->type == ITEMNODE_ANDROID_DEVICE ||
                 node->type == ITEMNODE_LOCAL_DB))
        return PAbsWAMsgsSource(
            new WAMsgsDataSource(static_cast<_AbsDBItemNode*>(node)->data, nullptr, true));
    if (node && node->type == ITEMNODE_CHAT_SESSION && node->parent)
        return PAbsWAMsgsSource(
            new WAMsgsDataSource(static_cast<_AbsDBItemNode*>(node->parent)->data, nullptr, true));
    return PAbsWAMsgsSource(new WAMsgsListSource);
}

void MainWindow::searchMessages() {
    // Only one operation may run at a time. If another holds the lock, the search does nothing.
    OperationLocker lock;
    if (!lock.locked) return;
    ProgressForm form(tr("Searching..."), nullptr);
    form.setVisible(true);
    const QString keyword = ui->txtSMSKeyword->text().trimmed();
    if (keyword.isEmpty()) return;
    const PAbsWAMsgsSource source = smsModel->source;
    if (!source || source->size() == 0) {
        form.hide();
        Tips::info(tr("IDS_CAN_NOT_FOUND_AND_MESSAGES"));
        return;
    }
    const QModelIndex current = ui->treeViewSMS->currentIndex();
    int shownPercent = -1;
    QElapsedTimer sinceEvents;
    MessageSearch search(
        source,
        [&](qint64, int percent) {
            // Returning false stops the search when the dialog's Cancel has been pressed.
            if (form.isCancel()) return false;
            // The dialog changes only when the percentage does.
            if (percent != shownPercent)
                form.invokeUpdateProgress(QString(), shownPercent = percent, QString());
            return true;
        },
        [&sinceEvents] {
            // Keeps the window and the dialog's Cancel alive without paying for an event
            // round after every one of a million messages.
            if (!sinceEvents.isValid() || sinceEvents.elapsed() >= 10) {
                QCoreApplication::processEvents();
                sinceEvents.start();
            }
        });
    // The search starts from the current row, or from -1 when no row is current. Only NotFound
    // shows a tip; any other negative result ends silently.
    const qint64 found = search.find(keyword, current.isValid() ? current.row() : -1);
    form.hide();
    if (found >= 0) {
        // A hit in a source the list no longer shows has no row to select. The list's
        // rows up to the hit are fetched now rather than while walking, so that a long
        // search does not lay out a growing list over and over.
        if (smsModel->source != source) return;
        const QModelIndex root;
        while (found >= smsModel->rowCount(root) && smsModel->canFetchMore(root)) smsModel->fetchMore(root);
        ui->treeViewSMS->setCurrentIndex(smsModel->indexOfPos(int(found)));
    } else if (found == MessageSearch::NotFound) {
        Tips::info(tr("IDS_CAN_NOT_FOUNDSMS_KEYWORD_%0").arg(htmlEncode(keyword)));
    }
}

void MainWindow::searchCotnact() {
    AbsTreeItemModel::_ItemNode* node = currentNode();
    if (!node) return;
    AbsTreeItemModel::_ItemNode* dbNode = nullptr;
    // From a database node the search starts at the first chat. From a chat it starts just after
    // that chat, so repeated searches move on. Example: with chats [A, B, C] and B current, start
    // is 2.
    int start = 0;
    if (node->type == ITEMNODE_IOS_DEVICE || node->type == ITEMNODE_ANDROID_DEVICE ||
        node->type == ITEMNODE_LOCAL_DB) {
        dbNode = node;
    } else if (node->type == ITEMNODE_CHAT_SESSION && node->parent) {
        dbNode = node->parent;
        start = dbNode->childs.indexOf(node) + 1;
    } else {
        return;
    }
    const QString keyword = ui->txtHandleKeyword->text().trimmed();
    if (keyword.isEmpty()) return;
    QStringList texts;
    // The keyword is matched against the chats' displayed node texts.
    for (const AbsTreeItemModel::_ItemNode* child : dbNode->childs) texts << child->text;
    const int found = g_findChat(texts, start, keyword);
    if (found >= 0) {
        ui->treeViewDS->setCurrentIndex(mainModel->indexOfItemNode(dbNode->childs.at(found)));
        return;
    }
    Tips::info(tr("IDS_CAN_NOT_FOUNDCONTACT_KEYWORD_%0").arg(htmlEncode(keyword)));
}

void MainWindow::onMainTreeContextMenu() {
    AbsTreeItemModel::_ItemNode* node = currentNode();
    if (!node) return;
    bool savedCache = false;
    if (node->type == ITEMNODE_IOS_DEVICE) {
        const QSharedPointer<IOSDevice> device = static_cast<_IOSDeviceItemNode*>(node)->device;
        // The saved store is the chat storage path under the bundle id, inside the device's static
        // cache folder. Its presence adds the restore entry.
        const QString savedStore =
            QLatin1String(waplaces::kBundleId) + QLatin1Char('/') + waplaces::chatStoragePath();
        savedCache = device && QFileInfo(device->staticCacheDir().filePath(savedStore)).isFile();
    }
    QMenu menu;
    fillTreeContextMenu(menu, node->type, node->parent ? node->parent->type : NodeNone, iPhoneCount(),
                        savedCache);
    connectOutputMenu(menu);
    connectTransferMenu(menu);
    // Output and transfer entries are added to the same menu. The menu opens only if one of the
    // three fills it.
    if (!menu.isEmpty()) menu.exec(QCursor::pos());
}

void MainWindow::onSMSContextMenu() {
    // Without a current tree node the message list has no context menu.
    if (!ui->treeViewDS->currentIndex().isValid()) return;
    const AbsTreeItemModel::_ItemNode* db = currentDatabaseNode();
    QMenu menu;
    fillListContextMenu(menu, db ? db->type : NodeNone, iPhoneCount());
    connectOutputMenu(menu);
    connectTransferMenu(menu);
    if (!menu.isEmpty()) menu.exec(QCursor::pos());
}
