#pragma once
// The program's main window: the tree of devices, local databases and chats, the
// message list and the chat bubbles, with the menus, the toolbar, the context menus
// and the status-bar notice.
#include <QMainWindow>
#include <QPointer>

#include <memory>

#include "app/StoreListing.h"

class QAction;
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
    // (MainNodeType), with iPhones the number of iPhones in the tree and
    // savedCache whether the iPhone's saved messages cache holds a store. Adds
    // nothing where the node has no menu.
    void fillTreeContextMenu(QMenu& menu, int nodeType, int parentType, int iPhones, bool savedCache);

    // The entries of the message list's context menu for the database node type dbType
    // of the tree's current node.
    void fillListContextMenu(QMenu& menu, int dbType, int iPhones);

    // The stores listed at start-up, in tree order.
    const QList<ListedStore>& localDatabases() const { return m_localDbs; }
    const QList<ListedStore>& virtualIPhones() const { return m_virtualIPhones; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

protected slots:
    void resetMessagesShow();
    void androidUsbTips();
    void androidUsbTipsHref(QString link);
    void updateMenuActionState();

private:
    void initMainMenu();
    void loadAdvNotice();
    void listStores();
    void closeWhenIdle();
    // Number of iPhones attached over USB since start-up.
    int attachedDeviceCount() const;
    // The database node type (N) and the number of iPhones (P) of the tree's current
    // node.
    int currentDatabaseNodeType() const;
    int iPhoneCount() const;
    void setChat(_ChatSession* chat);

    std::unique_ptr<Ui_MainWindow> ui;
    _ChatSession* curChat = nullptr;
    QAction* actBackup = nullptr;
    QAction* actI2i = nullptr;
    QAction* actDb2i = nullptr;
    QAction* actExtractMedia = nullptr;
    QAction* actExport = nullptr;
    QAction* actPrint = nullptr;
    QAction* actDelete = nullptr;
    QAction* actImportiTunes = nullptr;
    QLabel* lbAdv = nullptr;

    QList<ListedStore> m_localDbs;
    QList<ListedStore> m_virtualIPhones;
    QPointer<QTimer> m_exitTimer;
};
