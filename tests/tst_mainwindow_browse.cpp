// The main window over a home with stores: what it lists at start, what selecting a
// database or a chat shows, the date order, the two searches, the context menus, the
// chat picture and a damaged store.
#include <QAbstractButton>
#include <QAction>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QToolButton>
#include <QJsonArray>
#include <QFrame>
#include <QtTest>

#include <sqlite3.h>

#include "app/MainWindow.h"
#include "app/MenuRules.h"
#include "common/DataFolder.h"
#include "common/PrivateTempDir.h"
#include "common/tipsutil.h"
#include "device/IOSDevice.h"
#include "generatedstore.h"
#include "guitest.h"
#include "mainwindowfixture.h"
#include "rawsql.h"
#include "testutil.h"
#include "view/ItemModelMain.h"
#include "view/ItemModelSms.h"
#include "view/MyTreeView.h"
#include "view/WABubbleViewMgr.h"

namespace {

using guitest::BoxRecorder;

// initTestCase writes this word into a single message of the flat store. The searches look for it
// in lower case to check that they ignore case.
const char* const kNeedle = "Needle-Qx";

// Texts of a node's direct children in order, for comparing what the tree lists.
QStringList childTexts(const AbsTreeItemModel::_ItemNode* node) {
    QStringList out;
    for (const AbsTreeItemModel::_ItemNode* c : node->childs) out << c->text;
    return out;
}

// The media table's column names joined by commas. QV_QUOTED_SENDER among them marks an upgraded
// store, so its absence shows the store was only read.
const QString kColumnsSql = "select group_concat(name) from pragma_table_info('ZWAMEDIAITEM')";

using Window = ShownMainWindow;

// Entries of the next popup menu, which is then closed; "<none>" when none came.
QStringList popupEntries(const std::function<void()>& open) {
    QStringList out{"<none>"};
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            out.clear();
            for (QAction* a : menu->actions())
                out << (a->isSeparator() ? "-" : (a->isEnabled() ? "" : "~") + a->text());
            menu->close();
        }
    });
    poll.start();
    open();
    return out;
}

}  // namespace

// Three stores are generated once in initTestCase and shared by every test: m_a as a local
// database, and m_old and m_flat as virtual phones under "virtual_ios".
class TestMainWindowBrowse : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void listedAtStartWithoutTouchingStores();
    void selectingShowsMessagesAndChangesNoVirtualIPhone();
    void dateOrder();
    void contextMenus();
    void clickWhenTheTipWouldCome();
    void messageSearch();
    void secondSearchWhileOneRunsDoesNothing();
    void chatSearch();
    void chatPicture();
    void sourcesForCommands();
    void damagedStoreFailsOnlyWhenSelected();
    void removedChatsOfAVirtualIPhone_data();
    void removedChatsOfAVirtualIPhone();
    void virtualIPhoneWithUncheckpointedLog();
    void virtualFolderWithoutStore_data();
    void virtualFolderWithoutStore();

private:
    GeneratedStore m_a, m_old, m_flat;
    // Primary key of the single message holding kNeedle; it stays 0 until initTestCase sets it.
    qint64 m_needlePk = 0;
};

void TestMainWindowBrowse::initTestCase() {
    auto* translator = new QTranslator(qApp);
    QVERIFY(translator->load(":/en.qm"));
    QCoreApplication::installTranslator(translator);
    QApplication::setQuitOnLastWindowClosed(false);

    // Virtual phones are folders under "virtual_ios" in the data folder.
    const QString virt = g_dataSaveDir().filePath("virtual_ios");
    const QString tmp = testutil::tempHome() + "/gen";
    QString err;
    // Five chats in the upgraded template schema, to be listed as a local database.
    QVERIFY2(m_a.generate(tmp + "/A", {"--schema", "template", "--upgraded", "--chats", "5"}, &err),
             qPrintable(err));
    QVERIFY2(
        m_old.generate(tmp + "/Old phone", {"--layout", "app", "--chats", "4", "--messages", "80"}, &err),
        qPrintable(err));
    // One chat of 1234 messages with no media, quotes or parents, so every row is plain text and
    // the counts are easy to predict.
    QVERIFY2(m_flat.generate(tmp + "/Flat",
                             {"--chats", "1", "--messages", "1234", "--media-ratio", "0", "--quote-ratio",
                              "0", "--parent-ratio", "0"},
                             &err),
             qPrintable(err));
    // One word that only message 500 of the flat store's chat holds.
    m_needlePk = m_flat.desc["chats"].toArray().at(0).toObject()["listed"].toArray().at(500).toInt();
    // Index 500 of the listed keys is row 500 of the ascending list, the row messageSearch expects
    // to land on.
    QVERIFY(rawsql::exec(
        m_flat.path("db"),
        QString("update ZWAMESSAGE set ZTEXT = 'see %1 here' where Z_PK = %2").arg(kNeedle).arg(m_needlePk)));
    // Into the data folder, as the README's copy command does.
    QVERIFY(QDir().rename(tmp + "/A", g_localDbDir().filePath("A")));
    // A folder with a Library but no store. The start listing expects only "A", so such a folder
    // is not listed.
    QVERIFY(QDir().mkpath(g_localDbDir().filePath("B/Library")));
    QVERIFY(QDir().mkpath(virt));
    QVERIFY(QDir().rename(tmp + "/Old phone", virt + "/Old phone"));
    QVERIFY(QDir().rename(tmp + "/Flat", virt + "/Flat"));
    // The roots are set after the moves so path() reaches the stores in their new places.
    m_a.root = g_localDbDir().filePath("A");
    m_old.root = virt + "/Old phone";
    m_flat.root = virt + "/Flat";
    // The flat store starts without the upgrade column, so the later checks show that no window
    // added it.
    QVERIFY(!rawsql::query(m_flat.path("db"), kColumnsSql).contains("QV_QUOTED_SENDER"));
}

void TestMainWindowBrowse::listedAtStartWithoutTouchingStores() {
    // The hash is taken before any window exists. The window is built and destroyed inside the
    // scope, and an equal hash afterwards shows that listing wrote nothing.
    const QByteArray before = testutil::treeHash(g_dataSaveDir().absolutePath());
    {
        Window win;
        QCOMPARE(childTexts(win.model->localDbRoot), QStringList{"A"});
        QVERIFY(win.tree->isExpanded(win.model->indexOfItemNode(win.model->localDbRoot)));
        // Both virtual phones are listed in name order, and both count as iOS devices.
        QCOMPARE(childTexts(win.model->devicesRoot), (QStringList{"Flat", "Old phone"}));
        QCOMPARE(win.model->devicesRoot->deviceCount(ITEMNODE_IOS_DEVICE), 2);
        auto* old = static_cast<_IOSDeviceItemNode*>(win.node(win.model->devicesRoot, "Old phone"));
        QVERIFY(old->isVirtual);
        QCOMPARE(old->device->deviceName, QString("Old phone"));
        // A virtual device's udid is the absolute path of its folder.
        QCOMPARE(old->device->udid, QDir(m_old.root).absolutePath());
        QCOMPARE(win.count(), QString("Messages: 0"));
        QVERIFY(old->childs.isEmpty());  // chats load on first selection
    }
    QCOMPARE(testutil::treeHash(g_dataSaveDir().absolutePath()), before);
}

void TestMainWindowBrowse::selectingShowsMessagesAndChangesNoVirtualIPhone() {
    BoxRecorder boxes;
    Window win;

    // A local database: its chats are listed and all its messages shown.
    auto* a = win.node(win.model->localDbRoot, "A");
    win.select(a);
    QCOMPARE(win.chatName(), QString("All"));
    // The expected total is the listed count summed over every described chat.
    int total = 0;
    for (const QJsonValue& c : m_a.desc["chats"].toArray())
        total += c.toObject()["counts"].toObject()["listed"].toInt();
    QCOMPARE(win.count(), QString("Messages: %1").arg(total));
    // Broadcast chats are not tree children, though their messages count in the total above.
    int listedChats = 0;
    for (const QJsonValue& c : m_a.desc["chats"].toArray())
        listedChats += c.toObject()["kind"] != "broadcast";
    QCOMPARE(a->childs.size(), listedChats);
    QVERIFY(win.tree->isExpanded(win.model->indexOfItemNode(a)));
    // A local database offers no backup, but its messages can be deleted.
    QVERIFY(!win.enabled("actBackup"));
    QVERIFY(win.enabled("actDelete"));

    // A chat of it: its name, cut when long, and its own count.
    auto* chatNode = static_cast<_ChatSessionItemNode*>(a->childs.at(0));
    win.select(chatNode);
    const QString name = chatNode->chat->displayName(false, false);
    // Names over 20 characters are cut to 17 plus "...", so a 25-character name shows as 20
    // characters.
    QCOMPARE(win.chatName(), name.size() > 20 ? name.left(17) + "..." : name);
    QJsonObject described;
    // The description is found by primary key, since tree order need not match description order.
    for (const QJsonValue& c : m_a.desc["chats"].toArray())
        if (c.toObject()["pk"].toInt() == chatNode->chat->Z_PK) described = c.toObject();
    QCOMPARE(win.count(), QString("Messages: %1").arg(described["counts"].toObject()["listed"].toInt()));
    QVERIFY(!win.enabled("actBackup"));
    // Two virtual iPhones stand in the tree: the transfer to one of them is offered.
    QVERIFY(win.enabled("actDb2i"));
    for (const char* act : {"actExtractMedia", "actExport", "actPrint", "actDelete"})
        QVERIFY(win.enabled(act));

    // A root empties list and bubbles.
    win.select(win.model->devicesRoot);
    QCOMPARE(win.count(), QString("Messages: 0"));
    QCOMPARE(win.sms->rowCount(QModelIndex()), 0);
    QCOMPARE(win.bubbles->count, qint64(0));
    QCOMPARE(win.chatName(), QString());
    QVERIFY(!win.enabled("actExport"));

    // A virtual iPhone is only read, in both layouts: neither store is upgraded.
    const QByteArray phonesBefore = testutil::treeHash(g_dataSaveDir().filePath("virtual_ios"));
    win.select(win.node(win.model->devicesRoot, "Old phone"));
    QVERIFY(win.chatName() == "All");
    win.select(win.node(win.model->devicesRoot, "Flat"));
    // Every message of the flat store's only chat, matching its generation.
    QCOMPARE(win.count(), QString("Messages: 1234"));
    QVERIFY(win.enabled("actBackup"));
    // A virtual phone offers backup, and phone-to-phone transfer is offered because two phones are
    // listed.
    QVERIFY(win.enabled("actI2i"));
    QVERIFY(!rawsql::query(m_flat.path("db"), kColumnsSql).contains("QV_QUOTED_SENDER"));
    QVERIFY(!rawsql::query(m_old.path("db"), kColumnsSql).contains("QV_QUOTED_SENDER"));
    QCOMPARE(testutil::treeHash(g_dataSaveDir().filePath("virtual_ios")), phonesBefore);
    QVERIFY2(boxes.texts.isEmpty(), qPrintable(boxes.texts.join(" | ")));
}

void TestMainWindowBrowse::dateOrder() {
    Window win;
    auto* flat = win.node(win.model->devicesRoot, "Flat");
    win.select(flat);
    QVERIFY(!flat->childs.isEmpty());
    win.select(flat->childs.at(0));
    // The generator's listed keys in ascending date order; row 0 starts as the oldest.
    const QJsonArray listed = m_flat.desc["chats"].toArray().at(0).toObject()["listed"].toArray();
    QCOMPARE(win.sms->source->msg(0).Z_PK, qint64(listed.first().toInt()));

    // A click on the date header: newest first.
    win.list->header()->setSortIndicator(0, Qt::DescendingOrder);
    QCOMPARE(win.sms->source->msg(0).Z_PK, qint64(listed.last().toInt()));
    QCOMPARE(win.count(), QString("Messages: 1234"));
    // Another column changes nothing.
    win.list->header()->setSortIndicator(2, Qt::AscendingOrder);
    QCOMPARE(win.sms->source->msg(0).Z_PK, qint64(listed.last().toInt()));

    // The next tree selection is ascending again, without an indicator.
    win.select(flat);
    win.select(flat->childs.at(0));
    QCOMPARE(win.sms->source->msg(0).Z_PK, qint64(listed.first().toInt()));
    // -1 means no section shows an indicator.
    QCOMPARE(win.list->header()->sortIndicatorSection(), -1);

    // The user's click on the date header after a selection turns the list to newest
    // first; the next click back to oldest first.
    QHeaderView* header = win.list->header();
    // The centre of the date section in header viewport coordinates: its start plus half its
    // width, at half the header height.
    const QPoint dateHeader(header->sectionViewportPosition(0) + header->sectionSize(0) / 2,
                            header->height() / 2);
    // After the reset, the first click must give newest first and the second oldest first.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, dateHeader);
    QCOMPARE(win.sms->source->msg(0).Z_PK, qint64(listed.last().toInt()));
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, dateHeader);
    QCOMPARE(win.sms->source->msg(0).Z_PK, qint64(listed.first().toInt()));
}

void TestMainWindowBrowse::contextMenus() {
    Window win;
    // Selects the node, then emits the view's own context-menu signal and reads the popup it
    // opens.
    auto treeMenu = [&win](const AbsTreeItemModel::_ItemNode* n) {
        win.select(n);
        return popupEntries([&win] { emit win.tree->createContextMenu(); });
    };
    // The devices root opens no popup at all.
    QCOMPARE(treeMenu(win.model->devicesRoot), QStringList{"<none>"});
    QCOMPARE(treeMenu(win.model->localDbRoot),
             (QStringList{"Open Database Folder", "Import from iTunes Backup"}));
    const QStringList phone = treeMenu(win.node(win.model->devicesRoot, "Old phone"));
    // Enabled by its rule: two iPhones.
    QCOMPARE(phone.value(1), QString("Transfer Messages from iPhone to iPhone"));
    // Old phone has no saved cache, so it gets no restore entry.
    QVERIFY(!phone.join('\n').contains("Restore Messages from Cache"));
    // The list's menu follows the tree's node, also with no row selected.
    win.select(win.node(win.model->localDbRoot, "A"));
    // No row is selected, yet the list's menu comes from the current tree node, database A.
    const QStringList list = popupEntries([&win] { emit win.list->createContextMenu(); });
    // Enabled, again because two virtual phones are listed.
    QCOMPARE(list.value(0), QString("Transfer selected Messages to iPhone"));
    QCOMPARE(list.value(5), QString("Export selected Messages to iTunes Backup"));
}

void TestMainWindowBrowse::clickWhenTheTipWouldCome() {
    // Stores listed and no iPhone attached: a click on a chat 10.5 s after the start selects
    // it, and no box or tip comes.
    BoxRecorder boxes;
    // Started before the window is built, so the waits below count from before its tip timer
    // starts.
    QElapsedTimer clock;
    clock.start();
    Window win;
    win.select(win.db());
    // value(2) gives null when A lists fewer than three chats, which the next check catches.
    const AbsTreeItemModel::_ItemNode* chat = win.db()->childs.value(2);
    QVERIFY(chat);
    // 10500 ms is half a second past the tip timer's 10 s. qMax stops a setup that already took
    // longer from passing a negative wait.
    QTest::qWait(qMax(0, int(10500 - clock.elapsed())));
    const QModelIndex index = win.model->indexOfItemNode(chat);
    QTest::mouseClick(win.tree->viewport(), Qt::LeftButton, {}, win.tree->visualRect(index).center());
    QCOMPARE(win.current(), chat);
    // Waiting until 12 s gives any late tip or box time to appear before checking that none did.
    QTest::qWait(qMax(0, int(12000 - clock.elapsed())));
    QVERIFY(!QApplication::activeModalWidget());
    QVERIFY(!win.w.findChild<QFrame*>("noPhoneTip"));
    QVERIFY2(boxes.texts.isEmpty(), qPrintable(boxes.texts.join(" | ")));
}

void TestMainWindowBrowse::messageSearch() {
    BoxRecorder boxes;
    Window win;
    auto* flat = win.node(win.model->devicesRoot, "Flat");
    win.select(flat);
    win.select(flat->childs.at(0));
    // Rows are fetched in batches, so row 500 is not loaded before the search.
    QVERIFY(win.sms->rowCount(QModelIndex()) <= 500);  // row 500 not fetched yet
    auto* field = win.w.findChild<QLineEdit*>("txtSMSKeyword");
    auto* button = win.w.findChild<QToolButton*>("btnSearchSMS");

    // Found only in message 500: the next rows are fetched, row 500 becomes current
    // and the bubbles turn to its page.
    field->setText(QString("  %1 ").arg(QString(kNeedle).toLower()));
    emit button->pressed();
    QVERIFY2(boxes.texts.isEmpty(), qPrintable(boxes.texts.join(" | ")));
    QCOMPARE(win.list->currentIndex().row(), 500);
    QCOMPARE(win.sms->source->msg(500).Z_PK, m_needlePk);
    // 500 / 50 + 1 is 11: with 50 rows a page and pages counted from 1, page 11 holds rows 500 to
    // 549.
    QCOMPARE(win.bubbles->curPage, 500 / 50 + 1);
    // From there the search goes round and finds the same row again.
    emit field->returnPressed();
    QCOMPARE(win.list->currentIndex().row(), 500);

    field->setText("zzz");
    emit button->pressed();
    QCOMPARE(boxes.texts, QStringList{"Find no Message with keyword zzz."});

    // Blanks only: nothing at all.
    field->setText("   ");
    emit button->pressed();
    QCOMPARE(boxes.texts.size(), 1);

    // With a root selected no messages are listed, which gives a different box.
    win.select(win.model->localDbRoot);
    field->setText("zzz");
    emit button->pressed();
    QCOMPARE(boxes.texts.value(1), QString("Can't find any Message."));
}

void TestMainWindowBrowse::secondSearchWhileOneRunsDoesNothing() {
    BoxRecorder boxes;
    Window win;
    auto* flat = win.node(win.model->devicesRoot, "Flat");
    win.select(flat);
    win.select(flat->childs.at(0));
    auto* field = win.w.findChild<QLineEdit*>("txtSMSKeyword");
    auto* button = win.w.findChild<QToolButton*>("btnSearchSMS");
    field->setText("zzz");
    int nested = 0;
    // Runs inside the first search, which lets events through after each message.
    QTimer::singleShot(0, button, [&] {
        ++nested;
        emit button->pressed();
    });
    emit button->pressed();
    // 1 shows the timer fired during the first search, since no other event loop ran between the
    // press and this check. One box shows the nested press searched nothing.
    QCOMPARE(nested, 1);
    QCOMPARE(boxes.texts, QStringList{"Find no Message with keyword zzz."});
    // The lock is free again afterwards.
    emit button->pressed();
    QCOMPARE(boxes.texts.size(), 2);
}

void TestMainWindowBrowse::chatSearch() {
    BoxRecorder boxes;
    Window win;
    auto* field = win.w.findChild<QLineEdit*>("txtHandleKeyword");
    auto* button = win.w.findChild<QToolButton*>("btnSearchHandle");
    auto* a = win.node(win.model->localDbRoot, "A");

    // Chats never listed: nothing to find.
    win.tree->selectionModel()->setCurrentIndex(win.model->indexOfItemNode(a), QItemSelectionModel::NoUpdate);
    field->setText("zzz");
    emit button->pressed();
    QCOMPARE(boxes.texts, QStringList{"Find no contact with keyword zzz."});

    win.select(a);
    const AbsTreeItemModel::_ItemNode* last = a->childs.last();
    // The first four letters in upper case. Any chat of A matching them case-insensitively may be
    // chosen, so the checks test the prefix rather than equality with the last chat.
    field->setText(last->text.left(4).toUpper());
    emit field->returnPressed();
    const auto* current =
        static_cast<AbsTreeItemModel::_ItemNode*>(win.tree->currentIndex().internalPointer());
    QVERIFY(current && current->parent == a);
    QVERIFY(current->text.contains(last->text.left(4), Qt::CaseInsensitive));
    QCOMPARE(win.count().startsWith("Messages: "), true);
    // The successful search added no box to the one from before.
    QCOMPARE(boxes.texts.size(), 1);
}

void TestMainWindowBrowse::chatPicture() {
    // Records calls that would open a file externally; waitForCall returns the arguments of one
    // such call.
    testutil::RecordingOpener opener;
    Window win;
    auto* a = win.node(win.model->localDbRoot, "A");
    win.select(a);
    _ChatSessionItemNode* withPhoto = nullptr;
    // The last chat of A whose photo file exists is kept.
    for (AbsTreeItemModel::_ItemNode* c : a->childs) {
        auto* chatNode = static_cast<_ChatSessionItemNode*>(c);
        if (QFileInfo(chatNode->chat->photoPath).isFile()) withPhoto = chatNode;
    }
    QVERIFY(withPhoto);
    win.select(withPhoto);
    auto* picture = win.w.findChild<QLabel*>("lbChatImg");
    QVERIFY(picture->isVisible());
    QTest::mouseClick(picture, Qt::LeftButton);
    const QStringList call = opener.waitForCall();
    // The click opens a copy in the private temp folder, named after the thumbnail file plus
    // ".jpg". Its URL is the call's last argument, and its bytes are those of the photo.
    const QString copy =
        QDir(g_privateTempPath()).filePath(QFileInfo(withPhoto->chat->thumbPath).fileName() + ".jpg");
    QCOMPARE(call.value(call.size() - 1), QUrl::fromLocalFile(copy).toString());
    QCOMPARE(testutil::readFile(copy), testutil::readFile(withPhoto->chat->photoPath));
}

void TestMainWindowBrowse::sourcesForCommands() {
    Window win;
    // With no current node the source is empty, and the same holds with a root selected.
    QCOMPARE(win.w.allMessages()->size(), qint64(0));  // no current node
    win.select(win.model->localDbRoot);
    QCOMPARE(win.w.allMessages()->size(), qint64(0));

    auto* flat = win.node(win.model->devicesRoot, "Flat");
    win.select(flat);
    win.select(flat->childs.at(0));
    // A chat current: the whole database, ascending.
    PAbsWAMsgsSource all = win.w.allMessages();
    QCOMPARE(all->size(), qint64(1234));
    const QJsonArray listed = m_flat.desc["chats"].toArray().at(0).toObject()["listed"].toArray();
    QCOMPARE(all->msg(0).Z_PK, qint64(listed.first().toInt()));

    // The selected rows in the order the selection model lists them, taken from the
    // list's source, here in descending order.
    win.list->header()->setSortIndicator(0, Qt::DescendingOrder);
    // With nothing selected, nothing is picked.
    QCOMPARE(win.w.selMessages()->size(), qint64(0));
    // Sorting descending refills the list, so the test waits until row 3 exists.
    QTRY_VERIFY_WITH_TIMEOUT(win.sms->rowCount(QModelIndex()) > 3, 30000);
    QItemSelectionModel* sel = win.list->selectionModel();
    // Rows 3 and 1 are selected in that order; expected follows whatever order selectedRows()
    // reports.
    sel->select(win.sms->index(3, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    sel->select(win.sms->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QList<qint64> expected;
    for (const QModelIndex& i : sel->selectedRows(0)) expected << win.sms->source->msg(i.row()).Z_PK;
    PAbsWAMsgsSource picked = win.w.selMessages();
    QCOMPARE(picked->size(), qint64(2));
    QCOMPARE((QList<qint64>{picked->msg(0).Z_PK, picked->msg(1).Z_PK}), expected);
    // In descending order, row 1 holds listed[size - 2] and row 3 holds listed[size - 4]; with
    // 1234 messages these are indices 1232 and 1230.
    QVERIFY(expected.contains(qint64(listed.at(listed.size() - 4).toInt())));
    QVERIFY(expected.contains(qint64(listed.at(listed.size() - 2).toInt())));
}

void TestMainWindowBrowse::damagedStoreFailsOnlyWhenSelected() {
    // 4096 bytes of 'x' are not a SQLite database, yet the folder is listed, so listing does not
    // open stores.
    QVERIFY(testutil::writeFile(g_localDbDir().filePath("Broken/ChatStorage.sqlite"), QByteArray(4096, 'x')));
    BoxRecorder boxes;
    Window win;
    QCOMPARE(childTexts(win.model->localDbRoot), (QStringList{"A", "Broken"}));
    auto* broken = win.node(win.model->localDbRoot, "Broken");
    win.select(broken);
    // The error box comes only on selection and may need the event loop to run, hence the wait.
    QTRY_COMPARE_WITH_TIMEOUT(boxes.texts.size(), 1, 30000);
    QVERIFY(broken->childs.isEmpty());
    // Selecting it again tries again.
    win.select(win.model->localDbRoot);
    win.select(broken);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.texts.size(), 2, 30000);
    QCOMPARE(boxes.texts.at(1), boxes.texts.at(0));  // the same error box again
}

void TestMainWindowBrowse::removedChatsOfAVirtualIPhone_data() {
    // "local" puts the store directly in the folder, and "app" puts it inside an app folder
    // layout.
    QTest::addColumn<QString>("layout");
    QTest::newRow("store in the folder") << "local";
    QTest::newRow("app folder") << "app";
}

// A chat the user deleted on the phone is not listed, and neither are its messages, but the
// user's copy keeps it: the folder stays byte- and time-identical.
void TestMainWindowBrowse::removedChatsOfAVirtualIPhone() {
    QFETCH(QString, layout);
    const QString folder = g_dataSaveDir().filePath("virtual_ios/Removed");
    GeneratedStore store;
    QString err;
    QVERIFY2(store.generate(folder,
                            {"--layout", layout, "--chats", "4", "--messages", "60", "--removed-chat"}, &err),
             qPrintable(err));
    QFile::remove(folder + ".json");
    // treeState covers both bytes and times, as the comment above requires.
    const auto state = [&folder] { return testutil::treeState(folder); };
    const QByteArray before = state();
    const QString removedCount = "select count(*) from ZWACHATSESSION where ZREMOVED=1";
    // The generated store holds exactly one chat marked removed.
    QCOMPARE(rawsql::query(store.path("db"), removedCount), QString("1"));

    QSet<qint64> removedPks;
    for (const QJsonValue& c : store.desc["chats"].toArray())
        if (c.toObject()["removed"].toBool()) removedPks.insert(c.toObject()["pk"].toInt());
    QCOMPARE(removedPks.size(), 1);
    {
        BoxRecorder boxes;
        Window win;
        auto* phone = win.node(win.model->devicesRoot, "Removed");
        QVERIFY(phone);
        win.select(phone);
        QVERIFY2(boxes.texts.isEmpty(), qPrintable(boxes.texts.join(" | ")));
        const QJsonObject counts = store.desc["counts"].toObject();
        // listed_chats leaves out the removed chat.
        QCOMPARE(phone->childs.size(), counts["listed_chats"].toInt());
        for (const AbsTreeItemModel::_ItemNode* c : phone->childs)
            QVERIFY(!removedPks.contains(static_cast<const _ChatSessionItemNode*>(c)->chat->Z_PK));
        QCOMPARE(win.count(), QString("Messages: %1").arg(counts["listed"].toInt()));
        while (win.sms->canFetchMore(QModelIndex())) win.sms->fetchMore(QModelIndex());
        for (int row = 0; row < win.sms->rowCount(QModelIndex()); ++row)
            QVERIFY(!removedPks.contains(win.sms->source->msg(row).ZCHATSESSION));
    }
    // Still one removed chat, so the store was read and not rewritten.
    QCOMPARE(rawsql::query(store.path("db"), removedCount), QString("1"));
    QCOMPARE(state(), before);
    QVERIFY(QDir(folder).removeRecursively());
}

// A copy taken while WhatsApp wrote holds part of its content in "ChatStorage.sqlite-wal": it
// is read from a private copy, so that content shows and the user's files stay as they are.
void TestMainWindowBrowse::virtualIPhoneWithUncheckpointedLog() {
    const QString folder = g_dataSaveDir().filePath("virtual_ios/Live");
    GeneratedStore store;
    QString err;
    QVERIFY2(store.generate(testutil::tempHome() + "/gen/Live", {"--chats", "2", "--messages", "20"}, &err),
             qPrintable(err));
    // A chat written into the log by a connection that is still open, then the files copied.
    sqlite3* writer = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(store.path("db")).constData(), &writer), SQLITE_OK);
    // WAL mode with automatic checkpoints off keeps the new chat, key 9001, in the -wal file only.
    QCOMPARE(sqlite3_exec(writer,
                          "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                          "INSERT INTO ZWACHATSESSION (Z_PK, Z_ENT, Z_OPT, ZCONTACTJID, ZPARTNERNAME) VALUES "
                          "(9001, 4, 1, '4911122233@s.whatsapp.net', 'Only in the log');",
                          nullptr, nullptr, nullptr),
             SQLITE_OK);
    QVERIFY(QDir().mkpath(folder));
    // The three files are copied while the writer is still open, so the copies keep the log
    // unmerged; closing it afterwards touches only the original.
    for (const char* suffix : {"", "-wal", "-shm"})
        QVERIFY(QFile::copy(store.path("db") + suffix, folder + "/ChatStorage.sqlite" + suffix));
    sqlite3_close(writer);
    // A non-empty copied log shows the chat really sits there.
    QVERIFY(QFileInfo(folder + "/ChatStorage.sqlite-wal").size() > 0);
    const QByteArray before = testutil::treeState(folder);
    {
        BoxRecorder boxes;
        Window win;
        auto* phone = win.node(win.model->devicesRoot, "Live");
        win.select(phone);
        QVERIFY2(boxes.texts.isEmpty(), qPrintable(boxes.texts.join(" | ")));
        // Chat 9001 being listed proves the log's content was read.
        QVERIFY(win.chat(phone, 9001));
    }
    QCOMPARE(testutil::treeState(folder), before);
    // The private copy went with the store.
    QCOMPARE(QDir(g_privateTempPath()).entryList(QStringList{"store-*"}, QDir::Dirs), QStringList());
    QVERIFY(QDir(folder).removeRecursively());
}

void TestMainWindowBrowse::virtualFolderWithoutStore_data() {
    QTest::addColumn<QString>("inside");  // what the folder holds, "" nothing
    QTest::newRow("empty folder") << "";
    QTest::newRow("app folder one level too deep")
        << "copy/net.whatsapp.WhatsApp/Documents/ChatStorage.sqlite";
}

// A folder of "virtual_ios" without a store gets nothing written into it: selecting it shows
// an error box that names it.
void TestMainWindowBrowse::virtualFolderWithoutStore() {
    QFETCH(QString, inside);
    // The "<b>" in the name checks escaping: the box text must hold the folder's native path
    // HTML-escaped.
    const QString folder = g_dataSaveDir().filePath("virtual_ios/No store <b>");
    QVERIFY(QDir().mkpath(folder));
    if (!inside.isEmpty()) {
        QVERIFY(QDir().mkpath(QFileInfo(folder + "/" + inside).path()));
        // A full copy of the flat store at that depth must still give the error.
        QVERIFY(QFile::copy(m_flat.path("db"), folder + "/" + inside));
    }
    const QByteArray before = testutil::treeState(folder);
    // Lists all entries, hidden ones included, so any new file left beside the store would show up
    // in the comparison afterwards.
    const QStringList entries =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    {
        BoxRecorder boxes;
        Window win;
        auto* phone = win.node(win.model->devicesRoot, "No store <b>");
        QVERIFY(phone);
        win.select(phone);
        QTRY_COMPARE_WITH_TIMEOUT(boxes.texts.size(), 1, 30000);
        const QString text = boxes.texts.at(0);
        QVERIFY2(text.contains("No WhatsApp data was found in the folder"), qPrintable(text));
        QVERIFY2(text.contains(QDir::toNativeSeparators(folder).toHtmlEscaped()), qPrintable(text));
        // The box names both places where a store is looked for.
        QVERIFY2(text.contains("net.whatsapp.WhatsApp/Documents/ChatStorage.sqlite") &&
                     text.contains("\"ChatStorage.sqlite\" beside its \"Library\" folder"),
                 qPrintable(text));
        // Nothing is loaded, and the count stays at zero.
        QVERIFY(phone->childs.isEmpty());
        QCOMPARE(win.count(), QString("Messages: 0"));
    }
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), entries);
    QCOMPARE(testutil::treeState(folder), before);
    QVERIFY(QDir(folder).removeRecursively());
}

TLX_TEST_MAIN(TestMainWindowBrowse)
#include "tst_mainwindow_browse.moc"
