// The main window: its form, menus, toolbar, context menus, the no-device tip and
// the normal end of the program.
#include <QAction>
#include <QDialog>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QSignalSpy>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/MainWindow.h"
#include "app/MenuRules.h"
#include "app/OperationLocker.h"
#include "common/DataFolder.h"
#include "common/tipsutil.h"
#include "guitest.h"
#include "testutil.h"

namespace {

// "text" per entry, "-" for a separator, a "~" before a disabled entry's text.
QStringList entries(const QList<QAction*>& actions) {
    // Flattens a menu or toolbar into strings so one QCOMPARE checks texts, order, separators and
    // enabled state together. The separator test comes first, so a separator shows as "-" whether
    // it is enabled or not. For example, an enabled "Exit" gives "Exit" and a disabled "Delete"
    // gives "~Delete".
    QStringList out;
    for (QAction* a : actions) {
        if (a->isSeparator())
            out << "-";
        else
            out << (a->isEnabled() ? "" : "~") + a->text();
    }
    return out;
}

// An entry as entries() shows it: disabled ("~") unless its rule holds.
QString enabledWhen(const QString& text, bool rule) {
    // Lets a data row state a rule instead of a literal: enabledWhen("Print", true) gives "Print",
    // and enabledWhen("Print", false) gives "~Print", just as entries() would show them.
    return (rule ? "" : "~") + text;
}

// The import entry's text, shared by the File menu, toolbar and tree menu expectations so all of
// them expect the same string.
const QString kImport = "Import from iTunes Backup";

// Looks the menu up by its title among the menu bar's actions. When no such menu exists it returns
// a one-item list naming the title, so the comparison fails with a readable difference instead of
// dereferencing a null menu.
QStringList menuEntries(QMenuBar* bar, const QString& title) {
    for (QAction* a : bar->actions())
        if (a->text() == title && a->menu()) return entries(a->menu()->actions());
    return {"no menu " + title};
}

struct RecordedBox {
    QMessageBox::Icon icon;
    QString text;
    QMessageBox::StandardButtons buttons;
};

}  // namespace

// Each private slot runs as one test. A slot ending in _data supplies rows, and its namesake runs
// once per row, reading the columns with QFETCH.
class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void form();
    void menusAndToolbar();
    void commandIcons();
    void treeContextMenu_data();
    void treeContextMenu();
    void listContextMenu_data();
    void listContextMenu();
    void storedNotice_data();
    void storedNotice();
    void noDeviceTip();
    void noDeviceTipWithLocalDatabase();
    void exitWaitsForRunningOperation_data();
    void exitWaitsForRunningOperation();
};

// Runs once before every other slot, so the window texts compared below come from the English
// translation; a missing ":/en.qm" fails here rather than in each test. The translator is parented
// to qApp, so it lives for the whole run.
void TestMainWindow::initTestCase() {
    // Closing a window must not end the test's own event loops.
    QApplication::setQuitOnLastWindowClosed(false);
    auto* translator = new QTranslator(qApp);
    QVERIFY(translator->load(":/en.qm"));
    QCoreApplication::installTranslator(translator);
}

void TestMainWindow::form() {
    // Built on the stack with no parent, so each test gets a fresh window that is destroyed when
    // the slot returns.
    MainWindow w(nullptr);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.windowTitle(), QString("Tamberlinox"));
    QCOMPARE(w.size(), QSize(1000, 680));
    auto* splitter = w.findChild<QSplitter*>("splitter");
    QVERIFY(splitter);
    // The two 1-pixel handles take their room from the other panes.
    const QList<int> sizes = splitter->sizes();
    QCOMPARE(sizes.size(), 3);
    QCOMPARE(sizes.at(0), 200);
    // 200 + 450 + 350 is 1000, the window width. The two handles may leave the second and third
    // panes a pixel short, e.g. 449 and 349, so those two are checked with a tolerance of one and
    // printed on failure.
    QVERIFY2(qAbs(sizes.at(1) - 450) <= 1 && qAbs(sizes.at(2) - 350) <= 1,
             qPrintable(QString("%1 %2").arg(sizes.at(1)).arg(sizes.at(2))));
    QCOMPARE(w.findChild<QLabel*>("lbSMSCount")->text(), QString("Messages: 0"));
    QVERIFY(w.findChild<QLabel*>("lbChatImg")->isHidden());
    // Plain text format shows any markup in a chat name literally instead of rendering it.
    QCOMPARE(w.findChild<QLabel*>("lbChatName")->textFormat(), Qt::PlainText);
    auto* list = w.findChild<QTreeView*>("treeViewSMS");
    QCOMPARE(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    QVERIFY(list->header()->isSortIndicatorShown());
    // The date column holds a date of two-digit day, month and hour whole, beside the icon.
    const QString date =
        QLocale::system().toString(QDateTime(QDate(2024, 12, 28), QTime(22, 58, 59)), QLocale::ShortFormat);
    // The fixed floor holds whatever the locale. The second bound makes the column wide enough for
    // the locale's short date plus the extra room, whichever is larger.
    QVERIFY(list->header()->sectionSize(0) >= 160);
    QVERIFY(list->header()->sectionSize(0) >=
            list->fontMetrics().horizontalAdvance(date) + 18 + list->indentation());
    QVERIFY(w.findChild<QTreeView*>("treeViewDS")->isHeaderHidden());
    QVERIFY(w.findChild<QLabel*>("lbAdv"));
}

void TestMainWindow::menusAndToolbar() {
    // The menus are inspected before the window is shown. With nothing selected, every message
    // command starts disabled, while import, opening the folder and exit are enabled.
    MainWindow w(nullptr);
    QMenuBar* bar = w.menuBar();
    QStringList titles;
    for (QAction* a : bar->actions()) titles << a->text();
    QCOMPARE(titles, (QStringList{"File", "Tools", "Help"}));
    QCOMPARE(menuEntries(bar, "File"),
             (QStringList{"~Backup Messages", "~Transfer Messages from iPhone to iPhone",
                          "~Transfer Messages from Database to iPhone", "-", "~Extract Attachments",
                          "~Export Messages to File", "~Print Messages", "~Delete", "-", kImport,
                          "Open Database Folder", "-", "Exit"}));
    QCOMPARE(menuEntries(bar, "Tools"), (QStringList{"Check for Update", "Clear Cache files"}));
    QCOMPARE(menuEntries(bar, "Help"), (QStringList{"Help", "Feedback and Support", "About"}));

    auto* toolbar = w.findChild<QToolBar*>("mainToolBar");
    // The toolbar reuses the commands in its own order. Import sits right after the three
    // transfers, and "Home", which the File menu lacks, ends it.
    QCOMPARE(entries(toolbar->actions()),
             (QStringList{"~Backup Messages", "~Transfer Messages from iPhone to iPhone",
                          "~Transfer Messages from Database to iPhone", kImport, "-", "~Extract Attachments",
                          "~Export Messages to File", "~Print Messages", "~Delete", "-", "Home"}));
    QVERIFY(!toolbar->isMovable());
    QVERIFY(!toolbar->isFloatable());
    QCOMPARE(toolbar->iconSize(), QSize(52, 52));
    // The toolbar shows the File menu's own actions: enabling one enables both.
    QAction* exportAct = w.findChild<QAction*>("actExport");
    // contains() compares pointers, so this proves the toolbar holds the very QAction of the File
    // menu, not a look-alike.
    QVERIFY(toolbar->actions().contains(exportAct));
    // The first menu bar action is File, as the title check above proves; none of its entries may
    // carry a keyboard shortcut.
    for (QAction* a : bar->actions().at(0)->menu()->actions())
        QVERIFY(a->isSeparator() || a->shortcut().isEmpty());

    // Exit closes the window.
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // trigger() emits triggered() at once, and the check follows with no event processing, so the
    // window must hide within that call.
    w.findChild<QAction*>("actExit")->trigger();
    QVERIFY(!w.isVisible());
}

void TestMainWindow::commandIcons() {
    // Every command of an operation carries one icon wherever it stands.
    MainWindow w(nullptr);
    QMenu tree, list;
    // A local database node with no parent, one phone and no saved cache. The data rows below show
    // that this case offers all five operations in both menus.
    w.fillTreeContextMenu(tree, NodeLocalDb, NodeNone, 1, false);
    w.fillListContextMenu(list, NodeLocalDb, 1);
    const QList<QAction*> all = tree.actions() + list.actions();
    const QList<QPair<QString, QStringList>> ops{
        {"actExport", {"Export Messages to File", "Export selected Messages to File"}},
        {"actPrint", {"Print Messages", "Print selected Messages"}},
        {"actDelete", {"Delete Messages", "Delete selected Messages"}},
        {"actExtractMedia", {"Extract Messages Attachments", "Export Attachments from selected Messages"}},
        {"actDb2i", {"Transfer Messages from Database to iPhone", "Transfer selected Messages to iPhone"}}};
    for (const auto& op : ops) {
        // Icons are compared as rendered 32-pixel images, so what counts is what is drawn,
        // whichever QIcon object carries it.
        const QImage reference = w.findChild<QAction*>(op.first)->icon().pixmap(32).toImage();
        // A null reference would equal every other null image, so it must exist before the
        // comparisons mean anything.
        QVERIFY2(!reference.isNull(), qPrintable(op.first));
        int matched = 0;
        for (QAction* a : all) {
            if (!op.second.contains(a->text())) continue;
            QVERIFY2(a->icon().pixmap(32).toImage() == reference, qPrintable(a->text()));
            ++matched;
        }
        // Matches are counted because the inner loop alone passes silently over a text that
        // appears in neither menu. Here the count must equal the number of expected texts, two for
        // each operation.
        QCOMPARE(matched, op.second.size());
    }
}

void TestMainWindow::treeContextMenu_data() {
    // nodeType is the clicked node; parentType matters for chat nodes; iPhones is the number of
    // phones attached; savedCache says whether a cache was saved. expected uses the entries()
    // format.
    QTest::addColumn<int>("nodeType");
    QTest::addColumn<int>("parentType");
    QTest::addColumn<int>("iPhones");
    QTest::addColumn<bool>("savedCache");
    QTest::addColumn<QStringList>("expected");

    const QStringList none;
    // Even with two phones the devices root gets an empty menu.
    QTest::newRow("devices root") << int(NodeDevicesRoot) << int(NodeNone) << 2 << false << none;
    QTest::newRow("local databases root") << int(NodeLocalDbRoot) << int(NodeNone) << 0 << false
                                          << QStringList{"Open Database Folder", kImport};
    // The nine entries every phone node gets. Phone-to-phone transfer is enabled only when a
    // second phone is there, and a restore entry is appended only when a cache was saved.
    const auto iphoneHead = [](bool twoPhones) {
        return QStringList{"Backup Messages",
                           enabledWhen("Transfer Messages from iPhone to iPhone", twoPhones),
                           "Extract Messages Attachments",
                           "Export Messages to File",
                           "Print Messages",
                           "Disconnect Device",
                           "View Cache Files",
                           "-",
                           "Save Messages Cache"};
    };
    QTest::newRow("the only iPhone, no saved cache")
        << int(NodeIPhone) << int(NodeNone) << 1 << false << iphoneHead(false);
    QTest::newRow("one of two iPhones, saved cache")
        << int(NodeIPhone) << int(NodeNone) << 2 << true
        << iphoneHead(true) + QStringList{"Restore Messages from Cache"};
    // The seven local database entries; only the transfer depends on a phone being attached.
    const auto localDb = [](bool phone) {
        return QStringList{enabledWhen("Transfer Messages from Database to iPhone", phone),
                           "Extract Messages Attachments",
                           "Export Messages to File",
                           "Print Messages",
                           "Delete Messages",
                           kImport,
                           "Export Messages to iTunes Backup"};
    };
    QTest::newRow("local database, no iPhone")
        << int(NodeLocalDb) << int(NodeNone) << 0 << false << localDb(false);
    QTest::newRow("local database, an iPhone")
        << int(NodeLocalDb) << int(NodeNone) << 1 << false << localDb(true);
    // A chat's menu follows its parent. Under a local database it can be deleted and exported to a
    // backup. Under a phone (next row) it can do neither, and with only one phone its transfer is
    // disabled.
    QTest::newRow("chat of a local database")
        << int(NodeChat) << int(NodeLocalDb) << 1 << false
        << QStringList{"Transfer Messages with this Contact to iPhone",
                       "Extract Attachments from Messages with this Contact",
                       "Export Messages with this Contact to File",
                       "Print Messages with this Contact",
                       "Delete Messages with this Contact",
                       "Export Messages with this contact to iTunes Backup"};
    QTest::newRow("chat of the only iPhone")
        << int(NodeChat) << int(NodeIPhone) << 1 << false
        << QStringList{"Backup Messages with this Contact",
                       enabledWhen("Transfer Messages with this Contact to other iPhone", false),
                       "Extract Attachments from Messages with this Contact",
                       "Export Messages with this Contact to File", "Print Messages with this Contact"};
    // Android nodes get no menu here, whatever the phone count.
    QTest::newRow("android node") << int(NodeAndroid) << int(NodeNone) << 2 << false << none;
}

void TestMainWindow::treeContextMenu() {
    QFETCH(int, nodeType);
    QFETCH(int, parentType);
    QFETCH(int, iPhones);
    QFETCH(bool, savedCache);
    QFETCH(QStringList, expected);
    MainWindow w(nullptr);
    QMenu menu;
    // The menu is filled directly and never shown, so its content depends only on these four
    // arguments.
    w.fillTreeContextMenu(menu, nodeType, parentType, iPhones, savedCache);
    QCOMPARE(entries(menu.actions()), expected);
}

void TestMainWindow::listContextMenu_data() {
    QTest::addColumn<int>("dbType");
    QTest::addColumn<int>("iPhones");
    QTest::addColumn<QStringList>("expected");
    // Without a database, or on an Android node, the message list offers nothing.
    QTest::newRow("no database") << int(NodeNone) << 1 << QStringList();
    QTest::newRow("android") << int(NodeAndroid) << 1 << QStringList();
    QTest::newRow("local database, no iPhone")
        << int(NodeLocalDb) << 0
        << QStringList{enabledWhen("Transfer selected Messages to iPhone", false),
                       "Export Attachments from selected Messages",
                       "Export selected Messages to File",
                       "Print selected Messages",
                       "Delete selected Messages",
                       "Export selected Messages to iTunes Backup"};
    // For a phone node with two phones, the transfer is enabled, while delete and the backup
    // export are left out.
    QTest::newRow("one of two iPhones: no iTunes entry")
        << int(NodeIPhone) << 2
        << QStringList{"Backup selected Messages", "Transfer selected Messages to other iPhone",
                       "Export Attachments from selected Messages", "Export selected Messages to File",
                       "Print selected Messages"};
}

void TestMainWindow::listContextMenu() {
    QFETCH(int, dbType);
    QFETCH(int, iPhones);
    QFETCH(QStringList, expected);
    MainWindow w(nullptr);
    QMenu menu;
    w.fillListContextMenu(menu, dbType, iPhones);
    QCOMPARE(entries(menu.actions()), expected);
}

void TestMainWindow::storedNotice_data() {
    // kind picks what sits at the notice path: "file" holds the shown text, "none" nothing,
    // "folder" a directory and "pipe" a FIFO. Every row except "file" expects an empty label.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("shown");
    // The non-ASCII text and the anchor check that the file is read as UTF-8 and shown as given.
    QTest::newRow("rich text with a link")
        << "file" << QString::fromUtf8("New: <a href=\"https://x.example/\">Grüße</a>");
    QTest::newRow("missing") << "none"
                             << "";
    QTest::newRow("unreadable") << "folder"
                                << "";
    // Opening a pipe for reading waits for a writer: the window must not.
    QTest::newRow("pipe") << "pipe"
                          << "";
}

void TestMainWindow::storedNotice() {
    QFETCH(QString, kind);
    QFETCH(QString, shown);
    const QString path = g_lastAdvFilePath();
    // Removing both a file and a folder at the path makes each row start from nothing, whatever
    // the previous row created.
    QFile::remove(path);
    QDir(path).removeRecursively();
    if (kind == "file") QVERIFY(testutil::writeFile(path, shown.toUtf8()));
    if (kind == "folder") QVERIFY(QDir().mkpath(path));
    // Atomic because the main thread sets it while the writer thread reads it.
    std::atomic<bool> built{false};
    std::thread writer;
    if (kind == "pipe") {
        QVERIFY(mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        // Feeds a reader that opened the pipe; gives up once the window is built.
        writer = std::thread([&built, fifo = QFile::encodeName(path)] {
            for (int i = 0; i < 300 && !built; ++i) {
                // Opening the write end with O_NONBLOCK fails at once while no reader has the FIFO
                // open, so the thread polls instead of blocking; 300 tries 10 ms apart give up
                // after about 3 s. If the window opens the pipe for reading, this open succeeds,
                // and the write and close release that reader so the test cannot hang.
                const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    if (::write(fd, "piped", 5) != 5) qWarning("short write");
                    ::close(fd);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    MainWindow w(nullptr);
    // Set after the constructor returns, so a writer that never found a reader stops at its next
    // try instead of running out all 300.
    built = true;
    if (writer.joinable()) writer.join();
    // The FIFO is removed before the checks, because a failed QCOMPARE returns from the slot and
    // would skip the removal at the end.
    if (kind == "pipe") QFile::remove(path);
    auto* label = w.findChild<QLabel*>("lbAdv");
    QCOMPARE(label->text(), shown);
    // Links are enabled for every row, including those where the label stays empty.
    QVERIFY(label->openExternalLinks());
    QFile::remove(path);
    QDir(path).removeRecursively();
}

void TestMainWindow::noDeviceTip() {
    // Nothing listed and no iPhone: when the window's 10 s are up the tip shows in the status
    // bar. It opens no box, takes no focus, and a click made once it is there reaches the
    // window. The test lets the window's own timer run out instead of waiting 10 s.
    guitest::BoxRecorder boxes;
    MainWindow w(nullptr);
    auto tip = [&w] { return w.findChild<QFrame*>("noPhoneTip"); };
    auto* timer = w.findChild<QTimer*>("noPhoneTipTimer");
    QVERIFY(timer);
    QVERIFY(timer->isSingleShot());
    QCOMPARE(timer->interval(), 10000);
    // Not there before its time: no event has been handled since the window was built.
    QVERIFY(timer->isActive());
    QVERIFY(!tip());
    w.show();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    auto* keyword = w.findChild<QLineEdit*>("txtSMSKeyword");
    keyword->setFocus();
    // start(0) restarts the single-shot timer with no delay, so it fires on the next pass of the
    // event loop; the 60 s timeout only bounds a slow run.
    timer->start(0);
    QTRY_VERIFY_WITH_TIMEOUT(tip() && tip()->isVisible(), 60000);
    // Being single-shot, the timer stays stopped once it has fired, so the tip comes once.
    QVERIFY(!timer->isActive());
    QVERIFY(!QApplication::activeModalWidget());
    // Focus was put on the keyword field before the timer fired; the tip must leave it there and
    // keep the window active.
    QCOMPARE(QApplication::focusWidget(), keyword);
    QCOMPARE(QApplication::activeWindow(), &w);

    const QString text = tip()->findChild<QLabel*>("lbNoPhoneTip")->text();
    QVERIFY2(text.startsWith(
                 "<b>Failed to Detect Your Phone.</b><br/><br/>For iPhone, please follow these steps:"),
             qPrintable(text));
#ifdef Q_OS_MACOS
    QVERIFY(text.contains("iTunes"));
#else
    // What helps on this system: the usbmuxd service, the cable, trusting the computer.
    QVERIFY2(text.contains("usbmuxd") && text.contains("cable") && text.contains("Trust"), qPrintable(text));
    QVERIFY(!text.contains("iTunes") && !text.contains("MacOS"));
#endif

    // A click once it is there selects what it was aimed at, and no box comes with it.
    auto* tree = w.findChild<QTreeView*>("treeViewDS");
    // Top-level row 1 of the tree's model, the local databases root.
    const QModelIndex localRoot = tree->model()->index(1, 0);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(localRoot).center());
    QCOMPARE(tree->currentIndex(), localRoot);
    QVERIFY(!QApplication::activeModalWidget());
    QVERIFY2(boxes.texts.isEmpty(), qPrintable(boxes.texts.join(" | ")));

    // Its close button puts it away.
    const int statusHeight = w.statusBar()->height();
    QTest::mouseClick(tip()->findChild<QToolButton*>("btnCloseNoPhoneTip"), Qt::LeftButton);
    // A null findChild result shows the frame is destroyed, not only hidden; QTRY waits in case
    // the deletion is deferred.
    QTRY_VERIFY_WITH_TIMEOUT(!tip(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(w.statusBar()->height() < statusHeight, 30000);
}

void TestMainWindow::noDeviceTipWithLocalDatabase() {
    // A listed local database is something to work with: no tip.
    const QString folder = g_localDbDir().filePath("Listed");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(testutil::writeFile(folder + "/ChatStorage.sqlite", QByteArray()));
    {
        MainWindow w(nullptr);
        // invokeMethod calls the slot by name without waiting for the 10 s timer. It returns false
        // when no such invokable exists, so QVERIFY checks both that the slot exists and that it
        // ran.
        QVERIFY(QMetaObject::invokeMethod(&w, "androidUsbTips"));
        QVERIFY(!w.findChild<QFrame*>("noPhoneTip"));
    }
    QVERIFY(QDir(folder).removeRecursively());
    // Without it, the same call shows the tip.
    MainWindow w(nullptr);
    QVERIFY(QMetaObject::invokeMethod(&w, "androidUsbTips"));
    QVERIFY(w.findChild<QFrame*>("noPhoneTip"));
}

void TestMainWindow::exitWaitsForRunningOperation_data() {
    // "" runs nothing, "lock" holds an OperationLocker and "dialog" keeps a separate QDialog open;
    // each of the last two must count as a running operation.
    QTest::addColumn<QString>("operation");
    QTest::newRow("nothing runs") << "";
    QTest::newRow("message search, print or export") << "lock";
    QTest::newRow("a progress form or dialog") << "dialog";
}

void TestMainWindow::exitWaitsForRunningOperation() {
    QFETCH(QString, operation);
    MainWindow w(nullptr);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Held in unique_ptrs so the test can end the operation with reset() or close(), and anything
    // left is released when the slot returns.
    std::unique_ptr<OperationLocker> lock;
    std::unique_ptr<QDialog> dialog;
    if (operation == "lock") lock = std::make_unique<OperationLocker>();
    if (operation == "dialog") {
        dialog = std::make_unique<QDialog>();
        dialog->show();
    }
    // True exactly when a lock or a dialog is there.
    QVERIFY(w.operationRunning() == !operation.isEmpty());

    // For the empty row the window closes without polling.
    w.exitProgram();
    if (!operation.isEmpty()) {
        // The window looks again and again whether the operation has ended, and stays open
        // while it runs.
        auto* poll = w.findChild<QTimer*>("exitTimer");
        QVERIFY(poll);
        QVERIFY(poll->isActive());
        // Two timeouts show the window looked more than once and stayed open between looks.
        QSignalSpy looks(poll, &QTimer::timeout);
        QTRY_VERIFY_WITH_TIMEOUT(looks.count() >= 2, 60000);
        QVERIFY2(w.isVisible(), "closed while the operation still ran");
        lock.reset();
        if (dialog) dialog->close();
    }
    // Once the lock is released and the dialog closed, a later look lets the window close.
    QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), 30000);
}

TLX_TEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
