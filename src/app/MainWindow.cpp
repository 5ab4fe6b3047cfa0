#include "app/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>

#include "app/AppStartup.h"
#include "app/BrowseSearch.h"
#include "app/MenuRules.h"
#include "app/OperationLocker.h"
#include "common/AppConstants.h"
#include "common/DataFolder.h"
#include "common/FileUtils.h"
#include "common/PrivateTempDir.h"
#include "common/WinMovable.h"
#include "common/tipsutil.h"
#include "ui_MainWindow.h"
#include "whatsapp/WARecords.h"

namespace {

QAction* iconAction(QMenu* menu, const char* icon, const QString& text) {
    QAction* a = icon ? menu->addAction(QIcon(QString::fromLatin1(icon)), text) : menu->addAction(text);
    return a;
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui_MainWindow) {
    ui->setupUi(this);
    setStyleSheet(getStyleSheet());

    ui->splitter->setSizes({200, 450, 350});

    QHeaderView* header = ui->treeViewSMS->header();
    header->setSectionsMovable(false);
    ui->treeViewSMS->setSortingEnabled(true);
    header->setSortIndicator(0, Qt::AscendingOrder);

    setWindowTitle(QString::fromLatin1(appconst::kAppTitle));
    resetMessagesShow();
    ui->lbChatImg->installEventFilter(this);
    initMainMenu();
    loadAdvNotice();

    QTimer::singleShot(10000, this, &MainWindow::androidUsbTips);
    listStores();
    qDebug("MainWindow::MainWindow: %d local databases, %d virtual iPhones", int(m_localDbs.size()),
           int(m_virtualIPhones.size()));
}

MainWindow::~MainWindow() {
    ui.reset();
}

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
    for (QAction* a : {actBackup, actI2i, actDb2i, actExtractMedia, actExport, actPrint, actDelete})
        a->setEnabled(false);

    QMenu* tools = ui->menuBar->addMenu(tr("Tools"));
    tools->addAction(tr("IDS_MI_CHECK_UPDATE"))->setObjectName("actCheckUpdate");
    tools->addAction(tr("IDS_CLEAR_CACHE"))->setObjectName("actClearCache");

    QMenu* help = ui->menuBar->addMenu(tr("Help"));
    iconAction(help, ":res/help.png", tr("IDS_MI_HELP"))->setObjectName("actHelp");
    help->addAction(tr("IDS_MI_FEEDBACK"))->setObjectName("actFeedback");
    help->addAction(tr("IDS_MI_ABOUT"))->setObjectName("actAbout");

    QToolBar* bar = ui->mainToolBar;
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
    QAction* home = bar->addAction(QIcon(QStringLiteral(":res/home.png")), tr("IDS_MI_HOME"));
    home->setObjectName("actHome");
}

void MainWindow::loadAdvNotice() {
    lbAdv = new QLabel(ui->statusBar);
    lbAdv->setObjectName("lbAdv");
    lbAdv->setOpenExternalLinks(true);
    ui->statusBar->setStyleSheet(QStringLiteral("QStatusBar::item{border: 0px}"));
    ui->statusBar->addWidget(lbAdv, 0);
    QFile f(g_dataSaveDir().filePath("last-adv"));
    if (f.open(QIODevice::ReadOnly)) {
        const QByteArray text = f.readAll();
        f.close();
        lbAdv->setText(QString::fromUtf8(text));
    }
}

void MainWindow::listStores() {
    m_localDbs = g_listLocalDatabases();
    m_virtualIPhones = g_listVirtualIPhones();
}

void MainWindow::resetMessagesShow() {
    setChat(nullptr);
    ui->lbSMSCount->setText(tr("Messages: 0"));
    ui->lbChatImg->hide();
    ui->lbChatName->setText(QString());
}

void MainWindow::setChat(_ChatSession* chat) {
    curChat = chat;
}

int MainWindow::attachedDeviceCount() const {
    return 0;
}

int MainWindow::currentDatabaseNodeType() const {
    return NodeNone;
}

int MainWindow::iPhoneCount() const {
    return int(m_virtualIPhones.size());
}

void MainWindow::updateMenuActionState() {
    const OperationActionState s = g_operationActionState(currentDatabaseNodeType(), iPhoneCount());
    actBackup->setEnabled(s.backup);
    actI2i->setEnabled(s.i2i);
    actDb2i->setEnabled(s.db2i);
    actExtractMedia->setEnabled(s.extractMedia);
    actExport->setEnabled(s.exportMessages);
    actPrint->setEnabled(s.print);
    actDelete->setEnabled(s.remove);
}

void MainWindow::fillTreeContextMenu(QMenu& menu, int nodeType, int parentType, int iPhones,
                                     bool savedCache) {
    switch (nodeType) {
        case NodeLocalDbRoot:
            iconAction(&menu, ":res/open_db_folder.png", tr("IDS_MI_OPEN_DB_FOLDER"));
            iconAction(&menu, ":res/load_itunes.png", tr("IDS_MI_IMPORT_FROM_ITUNES"));
            break;
        case NodeIPhone:
            iconAction(&menu, ":res/backup.png", tr("IDS_MI_BACKUP_ALL"));
            iconAction(&menu, ":res/i2i.png", tr("IDS_MI_I2I_ALL"))->setEnabled(iPhones > 1);
            iconAction(&menu, ":res/extract_media.png", tr("IDS_MI_EXTRACT_MEDIA_All"));
            iconAction(&menu, ":res/export.png", tr("IDS_MI_EXPORT_ALL"));
            iconAction(&menu, ":res/print.png", tr("IDS_MI_PRINT_ALL"));
            iconAction(&menu, ":res/unmount.png", tr("IDS_MI_UNMOUNT_DEVICE"));
            menu.addAction(tr("View Cache Files"));
            menu.addSeparator();
            menu.addAction(tr("Save Messages Cache"));
            if (savedCache) menu.addAction(tr("Restore Messages from Cache"));
            break;
        case NodeLocalDb:
            iconAction(&menu, ":res/db2i.png", tr("IDS_MI_DB2I_ALL"))->setEnabled(iPhones > 0);
            iconAction(&menu, ":res/extract_media.png", tr("IDS_MI_EXTRACT_MEDIA_All"));
            iconAction(&menu, ":res/export.png", tr("IDS_MI_EXPORT_ALL"));
            iconAction(&menu, ":res/print.png", tr("IDS_MI_PRINT_ALL"));
            iconAction(&menu, ":res/delete.png", tr("IDS_MI_DELETE_ALL"));
            iconAction(&menu, ":res/load_itunes.png", tr("IDS_MI_IMPORT_FROM_ITUNES"));
            iconAction(&menu, ":res/to_itunes.png", QObject::tr("Export Messages to iTunes Backup"));
            break;
        case NodeChat:
            if (parentType == NodeLocalDb) {
                iconAction(&menu, ":res/db2i.png", tr("IDS_MI_DB2I_CHAT"))->setEnabled(iPhones > 0);
                iconAction(&menu, ":res/extract_media.png", tr("IDS_MI_EXTRACT_MEDIA_CHAT"));
                iconAction(&menu, ":res/export.png", tr("IDS_MI_EXPORT_CHAT"));
                iconAction(&menu, ":res/print.png", tr("IDS_MI_PRINT_CHAT"));
                iconAction(&menu, ":res/delete.png", tr("IDS_MI_DELETE_CHAT"));
                iconAction(&menu, ":res/to_itunes.png",
                           QObject::tr("Export Messages with this contact to iTunes Backup"));
            } else if (parentType == NodeIPhone) {
                iconAction(&menu, ":res/backup.png", tr("IDS_MI_BACKUP_CHAT"));
                iconAction(&menu, ":res/i2i.png", tr("IDS_MI_I2I_CHAT"))->setEnabled(iPhones > 1);
                iconAction(&menu, ":res/extract_media.png", tr("IDS_MI_EXTRACT_MEDIA_CHAT"));
                iconAction(&menu, ":res/export.png", tr("IDS_MI_EXPORT_CHAT"));
                iconAction(&menu, ":res/print.png", tr("IDS_MI_PRINT_CHAT"));
            }
            break;
        default:
            break;
    }
}

void MainWindow::fillListContextMenu(QMenu& menu, int dbType, int iPhones) {
    if (dbType == NodeLocalDb) {
        iconAction(&menu, ":res/db2i.png", tr("IDS_MI_DB2I_SEL"))->setEnabled(iPhones > 0);
        iconAction(&menu, ":res/extract_media.png", tr("IDS_MI_EXTRACT_MEDIA_SEL"));
        iconAction(&menu, ":res/export.png", tr("IDS_MI_EXPORT_SEL"));
        iconAction(&menu, ":res/print.png", tr("IDS_MI_PRINT_SEL"));
        iconAction(&menu, ":res/delete.png", tr("IDS_MI_DELETE_SEL"));
        iconAction(&menu, ":res/to_itunes.png", QObject::tr("Export selected Messages to iTunes Backup"));
    } else if (dbType == NodeIPhone) {
        iconAction(&menu, ":res/backup.png", tr("IDS_MI_BACKUP_SEL"));
        iconAction(&menu, ":res/i2i.png", tr("IDS_MI_I2I_SEL"))->setEnabled(iPhones > 1);
        iconAction(&menu, ":res/extract_media.png", tr("IDS_MI_EXTRACT_MEDIA_SEL"));
        iconAction(&menu, ":res/export.png", tr("IDS_MI_EXPORT_SEL"));
        iconAction(&menu, ":res/print.png", tr("IDS_MI_PRINT_SEL"));
    }
}

void MainWindow::androidUsbTips() {
    if (attachedDeviceCount() != 0) return;
    QWidget* label = nullptr;
    const QString text =
        tr("<b>Failed to Detect Your Phone.</b>") + QStringLiteral("<br/><br/>") +
        tr("For iPhone, please follow these steps:<br/>1. Use your passcode to unlock iPhone.<br/>2. "
           "Connect your iPhone with another USB port.<br/>3. Exit Tamberlinox and then launch iTunes "
           "(Finder  if MacOS 10.15 or above) to install USB driver.");
    QSharedPointer<QMessageBox> box =
        g_messageBox(QMessageBox::Question, text, QMessageBox::Ok, &label, false);
    if (auto* l = qobject_cast<QLabel*>(label)) {
        l->setOpenExternalLinks(false);
        connect(l, &QLabel::linkActivated, this, &MainWindow::androidUsbTipsHref);
    }
    g_execMessageBox(box);
}

void MainWindow::androidUsbTipsHref(QString link) {
    g_openLink(link);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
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
    return QMainWindow::eventFilter(watched, event);
}

bool MainWindow::operationRunning() const {
    if (!OperationLocker::mutex().tryLock()) return true;
    OperationLocker::mutex().unlock();
    if (QApplication::activeModalWidget() || QApplication::activePopupWidget()) return true;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w != this && w->isVisible() && qobject_cast<QDialog*>(w)) return true;
    }
    return false;
}

void MainWindow::exitProgram() {
    if (!m_exitTimer) {
        m_exitTimer = new QTimer(this);
        m_exitTimer->setInterval(100);
        connect(m_exitTimer, &QTimer::timeout, this, &MainWindow::closeWhenIdle);
    }
    closeWhenIdle();
}

void MainWindow::closeWhenIdle() {
    if (operationRunning()) {
        if (!m_exitTimer->isActive()) m_exitTimer->start();
        return;
    }
    m_exitTimer->stop();
    close();
}
