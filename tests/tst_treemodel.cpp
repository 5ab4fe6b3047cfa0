// The tree base (nodes, indexes, announced removals), the main tree of devices, local
// databases and chats, and the two views that report selections and menu requests.
#include <QApplication>
#include <QContextMenuEvent>
#include <QImage>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTranslator>
#include <QtTest>

#include "device/IOSDevice.h"
#include "fakestore.h"
#include "testutil.h"
#include "view/AbsTreeItemModel.h"
#include "view/ItemModelMain.h"
#include "view/MyTreeView.h"

namespace {

using Node = AbsTreeItemModel::_ItemNode;

// A minimal concrete model over the tree base: two columns, and only the display role answers,
// with the node's text; `add` builds the tree directly, so no change is announced while a test
// sets it up.
class TwoColumnModel : public AbsTreeItemModel {
public:
    int columnCount(const QModelIndex& = QModelIndex()) const override { return 2; }
    QVariant data(const QModelIndex& index, int role) const override {
        return role == Qt::DisplayRole ? QVariant(nodeOf(index)->text) : QVariant();
    }

    // Appends to the parent's child list, or to the roots when the parent is null. The new node
    // has type 0. No signal is emitted, so spies created afterwards count only what the tested
    // call announces.
    Node* add(Node* parentNode, const QString& text) {
        auto* node = new Node(0, text, parentNode);
        (parentNode ? parentNode->childs : roots).append(node);
        return node;
    }
};

// Counts node destructions, so that a test sees what a removal deleted.
struct CountedNode : Node {
    // Each destruction bumps the shared counter, so a removal of A with two children should bring
    // it to 3.
    CountedNode(const QString& nodeText, Node* parentNode, int* deaths)
        : Node(0, nodeText, parentNode), m_deaths(deaths) {}
    ~CountedNode() override { ++*m_deaths; }
    int* m_deaths;
};

// Keeps the given order, so a comparison with an expected list also checks the order that
// `nodes()` walks in.
QStringList texts(const QList<const Node*>& nodes) {
    QStringList out;
    for (const Node* n : nodes) out << n->text;
    return out;
}

// Every signal through which a model announces a change.
struct ChangeSpies {
    // Each spy starts counting when the struct is built, so create it after setting up the tree.
    explicit ChangeSpies(QAbstractItemModel* m)
        : aboutToRemove(m, &QAbstractItemModel::rowsAboutToBeRemoved),
          removed(m, &QAbstractItemModel::rowsRemoved),
          inserted(m, &QAbstractItemModel::rowsInserted),
          layout(m, &QAbstractItemModel::layoutChanged),
          data(m, &QAbstractItemModel::dataChanged),
          reset(m, &QAbstractItemModel::modelReset) {}
    // Zero means the model announced nothing at all, by any of the six signals.
    int total() const {
        return aboutToRemove.count() + removed.count() + inserted.count() + layout.count() + data.count() +
               reset.count();
    }
    QSignalSpy aboutToRemove, removed, inserted, layout, data, reset;
};

// Wraps a FakeStore in the shared pointer type that the main model's add methods and WhatsAppData
// take.
QSharedPointer<AbsWhatsAppDb> fakeDb() {
    return QSharedPointer<AbsWhatsAppDb>(new FakeStore(0));
}

QSharedPointer<IOSDevice> device(const QString& name, const QString& udid) {
    QSharedPointer<IOSDevice> d(new IOSDevice);
    d->deviceName = name;
    d->udid = udid;
    return d;
}

// Sets only the key, address, partner name and last-message date; the tests hand the result to
// `insertChat`.
_ChatSession* newChat(qint64 pk, const QString& jid, const QString& name, double last) {
    auto* chat = new _ChatSession;
    chat->Z_PK = pk;
    chat->ZCONTACTJID = jid;
    chat->ZPARTNERNAME = name;
    chat->ZLASTMESSAGEDATE = last;
    return chat;
}

}  // namespace

class TestTreeModel : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void nodesInPreOrder();
    void removeNodeAnnouncesChildrenThenItself();
    void clearChildsAnnouncements();
    void indexOfItemNode();
    void selectNodeNeverShown();
    void indexAndRowCount();
    void removeNodeNotInItsList();
    void mainTreeRoots();
    void listChatsNewestFirst();
    void listChatsSameOrderEveryStart();
    void chatIconFallback_data();
    void chatIconFallback();
    void devicesAndDatabases();
    void viewsSignalFirst();

private:
    // Kept as a member because `installTranslator` holds only a pointer, and the English texts
    // such as "Devices" must stay in force for every test.
    QTranslator m_translator;
};

void TestTreeModel::initTestCase() {
    QVERIFY(m_translator.load(":/en.qm"));
    QApplication::installTranslator(&m_translator);
}

// Pre-order: each parent comes before its children, and a root's whole subtree comes before the
// next root.
void TestTreeModel::nodesInPreOrder() {
    TwoColumnModel m;
    Node* a = m.add(nullptr, "A");
    m.add(a, "A1");
    m.add(a, "A2");
    m.add(nullptr, "B");
    QCOMPARE(texts(m.nodes()), QStringList({"A", "A1", "A2", "B"}));
    QVERIFY(TwoColumnModel().nodes().isEmpty());
}

void TestTreeModel::removeNodeAnnouncesChildrenThenItself() {
    TwoColumnModel m;
    int deaths = 0;
    m.add(nullptr, "first");
    auto* a = new CountedNode("A", nullptr, &deaths);
    m.roots.append(a);
    a->childs << new CountedNode("A1", a, &deaths) << new CountedNode("A2", a, &deaths);
    m.add(nullptr, "B");
    // A sits at row 1 because "first" holds row 0; the index's internal pointer is the node
    // itself.
    const QModelIndex aIndex = m.index(1, 0);
    QCOMPARE(aIndex.internalPointer(), static_cast<void*>(a));

    ChangeSpies spies(&m);
    m.removeNode(a);
    // Two announcements: first A's children, rows 0 to 1 under A's index, then A itself, row 1
    // under the invalid root index.
    QCOMPARE(spies.aboutToRemove.count(), 2);
    const QList<QVariant> children = spies.aboutToRemove.at(0);
    QCOMPARE(children.at(0).toModelIndex().internalPointer(), static_cast<void*>(a));
    QCOMPARE(children.at(1).toInt(), 0);
    QCOMPARE(children.at(2).toInt(), 1);
    const QList<QVariant> itself = spies.aboutToRemove.at(1);
    QVERIFY(!itself.at(0).toModelIndex().isValid());
    QCOMPARE(itself.at(1).toInt(), 1);
    QCOMPARE(itself.at(2).toInt(), 1);
    QCOMPARE(spies.removed.count(), 2);
    // A and both of its children were deleted: 1 + 2 = 3.
    QCOMPARE(deaths, 3);
    QCOMPARE(texts(m.nodes()), QStringList({"first", "B"}));
}

void TestTreeModel::clearChildsAnnouncements() {
    {
        TwoColumnModel empty;
        ChangeSpies spies(&empty);
        // On an empty model there is nothing to remove, and no empty range is announced.
        empty.clearChilds(nullptr);
        QCOMPARE(spies.total(), 0);
    }
    TwoColumnModel m;
    Node* a = m.add(nullptr, "A");
    Node* leaf = m.add(a, "A1");
    m.add(nullptr, "B");
    m.add(nullptr, "C");
    ChangeSpies spies(&m);
    // A leaf has no children, so clearing it announces nothing.
    m.clearChilds(leaf);
    QCOMPARE(spies.total(), 0);

    // Every root goes in one removal under the invalid index.
    m.clearChilds(nullptr);
    // A, B and C go as the range 0 to 2. A's child A1 leaves with A and gets no announcement of
    // its own.
    QCOMPARE(spies.aboutToRemove.count(), 1);
    const QList<QVariant> args = spies.aboutToRemove.at(0);
    QVERIFY(!args.at(0).toModelIndex().isValid());
    QCOMPARE(args.at(1).toInt(), 0);
    QCOMPARE(args.at(2).toInt(), 2);
    QCOMPARE(m.rowCount(), 0);
    QVERIFY(m.nodes().isEmpty());
}

void TestTreeModel::indexOfItemNode() {
    TwoColumnModel m;
    Node* a = m.add(nullptr, "A");
    Node* b = m.add(nullptr, "B");
    Node* c = m.add(nullptr, "C");
    Node* c1 = m.add(c, "C1");

    // Never shown: its present position, column 0.
    QModelIndex i = m.indexOfItemNode(c1);
    // C1 is the first child of C, so it gets row 0, and column 0 is used.
    QCOMPARE(i.row(), 0);
    QCOMPARE(i.column(), 0);
    QCOMPARE(i.internalPointer(), static_cast<void*>(c1));
    QVERIFY(!c1->cachedIndex.isValid());  // computing it stores nothing

    // Shown: the index handed out last, even after a sibling before it went.
    m.index(2, 1);
    m.removeNode(a);
    i = m.indexOfItemNode(c);
    QCOMPARE(i.row(), 2);
    QCOMPARE(i.column(), 1);
    QCOMPARE(m.indexOfItemNode(b).row(), 0);

    // A node in no list: row -1, invalid.
    Node stray(0, "stray", nullptr);
    // The stray node is in no list, so no row is found and the index is invalid.
    QVERIFY(!m.indexOfItemNode(&stray).isValid());
}

void TestTreeModel::selectNodeNeverShown() {
    // A view that was never shown has asked for no index: selecting a node deep in the
    // tree still selects that node, and its parents are the nodes above it.
    TwoColumnModel m;
    Node* a = m.add(nullptr, "A");
    Node* b = m.add(nullptr, "B");
    m.add(b, "B1");
    Node* b2 = m.add(b, "B2");
    m.add(b2, "B2a");
    Node* b2b = m.add(b2, "B2b");
    Q_UNUSED(a);

    // Computed without any cached index: B2b is the second child of B2, so its row is 1.
    const QModelIndex i = m.indexOfItemNode(b2b);
    const QModelIndex p = m.parent(i);
    QVERIFY(p.isValid());
    QCOMPARE(p.internalPointer(), static_cast<void*>(b2));
    // B2 is the second child of B and B is the second root, so both rows are 1.
    QCOMPARE(p.row(), 1);
    QCOMPARE(m.parent(p).internalPointer(), static_cast<void*>(b));
    QCOMPARE(m.parent(p).row(), 1);
    QVERIFY(!m.parent(m.parent(p)).isValid());
    // `index()` under the computed parent rebuilds the same index, so a view can walk between the
    // two.
    QCOMPARE(m.index(i.row(), 0, p), i);

    MyTreeView view(nullptr);
    view.setModel(&m);
    view.selectionModel()->setCurrentIndex(i,
                                           QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QCOMPARE(view.currentIndex().internalPointer(), static_cast<void*>(b2b));
    const QModelIndexList selected = view.selectionModel()->selectedIndexes();
    // A row selection in the two-column model covers both columns of B2b's row, so there are two
    // indexes.
    QCOMPARE(selected.size(), 2);
    for (const QModelIndex& s : selected) QCOMPARE(s.internalPointer(), static_cast<void*>(b2b));
}

void TestTreeModel::indexAndRowCount() {
    TwoColumnModel m;
    Node* a = m.add(nullptr, "A");
    m.add(a, "A1");
    m.add(a, "A2");
    m.add(a, "A3");
    const QModelIndex col1 = m.index(0, 1);
    // The index in column 1 still points at A, so it reports A's three children.
    QCOMPARE(m.rowCount(col1), 3);
    const QModelIndex a2 = m.index(1, 0, col1);
    QCOMPARE(m.data(a2, Qt::DisplayRole).toString(), QString("A2"));
    QCOMPARE(m.parent(a2), col1);  // the parent's cached index, as handed out
    QVERIFY(!m.parent(m.index(0, 0)).isValid());
    // Out of range each time: row 3 of 3 children, column 2 of 2 columns, a negative row, and root
    // row 1 when there is only one root.
    QVERIFY(!m.index(3, 0, col1).isValid());
    QVERIFY(!m.index(0, 2, col1).isValid());
    QVERIFY(!m.index(-1, 0).isValid());
    QVERIFY(!m.index(1, 0).isValid());
}

// The orphan's parent pointer names A, but it is not in A's child list. Only its child is
// announced and removed; the orphan itself is a stack object and stays.
void TestTreeModel::removeNodeNotInItsList() {
    TwoColumnModel m;
    Node* a = m.add(nullptr, "A");
    // Built with A as parent but never appended: only its children leave.
    Node orphan(0, "orphan", a);
    orphan.childs << new Node(0, "x", &orphan);
    ChangeSpies spies(&m);
    m.removeNode(&orphan);
    QVERIFY(orphan.childs.isEmpty());
    QCOMPARE(spies.aboutToRemove.count(), 1);
    QCOMPARE(texts(m.nodes()), QStringList({"A"}));
}

// The two fixed roots, shown by their English names through the translator.
void TestTreeModel::mainTreeRoots() {
    ItemModelMain m;
    QCOMPARE(m.rowCount(), 2);
    QCOMPARE(m.columnCount(), 1);
    const QModelIndex devices = m.index(0, 0);
    const QModelIndex dbs = m.index(1, 0);
    QCOMPARE(m.data(devices).toString(), QString("Devices"));
    QCOMPARE(m.data(dbs).toString(), QString("Local Databases"));
    QCOMPARE(m.data(dbs, Qt::ToolTipRole).toString(), QString("Local Databases"));
    QCOMPARE(m.devicesRoot->type, int(ITEMNODE_ROOT_DEVICE));
    QCOMPARE(m.localDbRoot->type, int(ITEMNODE_ROOT_LOCALDB));
    for (const QModelIndex& i : {devices, dbs}) {
        // Each root is 25 pixels high and has an icon scaled to 18 pixels wide. The edit role and
        // other roles give no value.
        QCOMPARE(m.data(i, Qt::SizeHintRole).toSize(), QSize(0, 25));
        const QPixmap icon = m.data(i, Qt::DecorationRole).value<QPixmap>();
        QVERIFY(!icon.isNull());
        QCOMPARE(icon.width(), 18);
        QVERIFY(!m.data(i, Qt::EditRole).isValid());
        QVERIFY(!m.data(i, 14).isValid());
    }
    QVERIFY(!m.headerData(0, Qt::Horizontal).isValid());
    QVERIFY(!m.data(QModelIndex()).isValid());
}

void TestTreeModel::listChatsNewestFirst() {
    ItemModelMain m;
    // Markup characters in the name appear unchanged in the display text.
    _LocalDbItemNode* node = m.addLocalDb("backup <1> & \"x\"", fakeDb());
    QCOMPARE(node->type, int(ITEMNODE_LOCAL_DB));
    QCOMPARE(node->parent, m.localDbRoot);

    WhatsAppData data(node->db, 5000);
    data.insertChat(1, newChat(1, "111@s.whatsapp.net", "Old <b>&amp;", 100));
    data.insertChat(2, newChat(2, "222@s.whatsapp.net", "Newest \U0001F600", 300));
    data.insertChat(3, newChat(3, "333@s.whatsapp.net", "Middle", 200));
    QSignalSpy layout(&m, &QAbstractItemModel::layoutChanged);
    // One layoutChanged for the whole listing, not one insertion per chat.
    m.listChats(node, data);
    QCOMPARE(layout.count(), 1);

    // Local databases are root row 1, and this database is its first child.
    const QModelIndex dbIndex = m.index(0, 0, m.index(1, 0));
    QCOMPARE(m.data(dbIndex).toString(), QString("backup <1> & \"x\""));
    QCOMPARE(m.rowCount(dbIndex), 3);
    QStringList shown;
    for (int r = 0; r < 3; ++r) {
        const QModelIndex i = m.index(r, 0, dbIndex);
        shown << m.data(i).toString();
        QCOMPARE(static_cast<Node*>(i.internalPointer())->type, int(ITEMNODE_CHAT_SESSION));
    }
    // Sorted by last-message date, highest first: chat 2 (300), chat 3 (200), chat 1 (100).
    QCOMPARE(shown, QStringList({data.chat(2)->displayName(true, true), data.chat(3)->displayName(true, true),
                                 data.chat(1)->displayName(true, true)}));
    QVERIFY(shown.at(0).contains(QString::fromUtf8("Newest \xF0\x9F\x98\x80")));
    QVERIFY(shown.at(2).contains("Old <b>&amp;"));  // names show as typed

    // The text was taken once: a later change of the record does not show.
    data.chat(1)->ZPARTNERNAME = "Renamed";
    // Row 2 still shows the old name, because the text was taken when the node was built.
    QVERIFY(m.data(m.index(2, 0, dbIndex)).toString().contains("Old"));

    // Listing again replaces the chat nodes.
    WhatsAppData fewer(node->db, 5000);
    fewer.insertChat(9, newChat(9, "999@s.whatsapp.net", "Only", 1));
    // The database node's children are replaced, not added to: one row is left.
    m.listChats(node, fewer);
    QCOMPARE(m.rowCount(dbIndex), 1);
    QVERIFY(m.data(m.index(0, 0, dbIndex)).toString().contains("Only"));

    // A database without chats keeps the data and shows no children.
    _LocalDbItemNode* empty = m.addLocalDb("empty", fakeDb());
    WhatsAppData none(empty->db, 5000);
    m.listChats(empty, none);
    // The empty database is the second local database, so it is row 1 under root 1.
    QCOMPARE(m.rowCount(m.index(1, 0, m.index(1, 0))), 0);
    // The node keeps the data it was given even when there are no chats.
    QCOMPARE(empty->data.db(), none.db());
}

void TestTreeModel::listChatsSameOrderEveryStart() {
    // Chats of equal or missing last-message dates are listed by key, whatever order the
    // hash of the loaded data walks in at this start.
    const double dates[] = {200, 0, 300, 200, 0, 200, 300};
    for (int seed : {1, 2, 3, 4}) {
        // Each seed changes how the hash walks the loaded chats. Inserting in descending key order
        // also keeps the insertion order from giving the expected list by chance.
        qSetGlobalQHashSeed(seed);
        ItemModelMain m;
        _LocalDbItemNode* node = m.addLocalDb("db", fakeDb());
        WhatsAppData data(node->db, 5000);
        for (qint64 pk = 7; pk >= 1; --pk)
            data.insertChat(pk,
                            newChat(pk, QString::number(pk) + "@s.whatsapp.net", QString(), dates[pk - 1]));
        m.listChats(node, data);
        QStringList shown;
        for (const Node* chat : node->childs) shown << chat->text;
        QCOMPARE(shown, (QStringList{"3", "7", "1", "4", "6", "2", "5"}));
    }
    // -1 puts the global hash seed back to a random value for the tests that follow.
    qSetGlobalQHashSeed(-1);
}

// The fallback icon, chosen by the kind of chat, used when a chat's picture file is missing.
void TestTreeModel::chatIconFallback_data() {
    QTest::addColumn<QString>("jid");
    QTest::addColumn<bool>("group");
    QTest::addColumn<QString>("expected");
    QTest::newRow("contact") << "111@s.whatsapp.net" << false << ":res/contact.png";
    QTest::newRow("group") << "1-2@g.us" << true << ":res/group.png";
    QTest::newRow("broadcast") << "123@broadcast" << false << ":res/broadcast.png";
}

void TestTreeModel::chatIconFallback() {
    QFETCH(QString, jid);
    QFETCH(bool, group);
    QFETCH(QString, expected);
    ItemModelMain m;
    _LocalDbItemNode* node = m.addLocalDb("db", fakeDb());
    WhatsAppData data(node->db, 5000);
    _ChatSession* chat = newChat(1, jid, "chat", 1);
    // This file does not exist, so the model has to use the fallback icon.
    chat->thumbPath = testutil::tempHome() + "/missing/picture.jpg";
    _GroupInfo info;
    // The group info lives on the stack; it is unset again at the end so the chat keeps no pointer
    // to it afterwards.
    if (group) chat->group = &info;
    data.insertChat(1, chat);
    m.listChats(node, data);
    // Chat 0 under database 0 under root 1 (local databases).
    const QModelIndex i = m.index(0, 0, m.index(0, 0, m.index(1, 0)));
    const QPixmap icon = m.data(i, Qt::DecorationRole).value<QPixmap>();
    QCOMPARE(icon.width(), 18);
    // Must match the resource scaled to 18 pixels wide with fast scaling, pixel for pixel.
    QCOMPARE(icon.toImage(), QPixmap(expected).scaledToWidth(18, Qt::FastTransformation).toImage());
    chat->group = nullptr;
}

void TestTreeModel::devicesAndDatabases() {
    ItemModelMain m;
    QSharedPointer<IOSDevice> phone = device("Anna's <iPhone>", "udid-1");
    QSignalSpy layout(&m, &QAbstractItemModel::layoutChanged);
    // Each added device emits one layoutChanged, which gives 2 after two devices.
    _IOSDeviceItemNode* attached = m.addIOSDevice(fakeDb(), phone, phone->deviceName, false);
    _IOSDeviceItemNode* virt =
        m.addIOSDevice(fakeDb(), device("Old phone", "/data/virtual_ios/Old phone"), "Old phone", true);
    QCOMPARE(layout.count(), 2);
    // Counts only the devices root's children of the given type; no database node sits under it.
    QCOMPARE(m.devicesRoot->deviceCount(ITEMNODE_IOS_DEVICE), 2);
    QCOMPARE(m.devicesRoot->deviceCount(ITEMNODE_LOCAL_DB), 0);
    QVERIFY(!attached->isVirtual);
    QVERIFY(virt->isVirtual);
    QCOMPARE(attached->device, phone);
    QCOMPARE(attached->parent, static_cast<Node*>(m.devicesRoot));

    // The first device is row 0 under root row 0.
    const QModelIndex first = m.index(0, 0, m.index(0, 0));
    QCOMPARE(m.data(first).toString(), QString("Anna's <iPhone>"));
    QCOMPARE(m.data(first, Qt::DecorationRole).value<QPixmap>().width(), 18);
    // The name is read once, when the node is built.
    phone->deviceName = "renamed";
    QCOMPARE(m.data(first).toString(), QString("Anna's <iPhone>"));

    // No duplicate check: the same iPhone twice gives two nodes.
    m.addIOSDevice(fakeDb(), phone, phone->deviceName, false);
    // Three device nodes now, two of them for the same phone.
    QCOMPARE(m.devicesRoot->deviceCount(ITEMNODE_IOS_DEVICE), 3);

    // A detached iPhone leaves with its chats.
    WhatsAppData data(attached->db, 5000);
    data.insertChat(1, newChat(1, "1@s.whatsapp.net", "a", 1));
    // Gives the device node one chat child.
    m.listChats(attached, data);
    QSignalSpy removed(&m, &QAbstractItemModel::rowsAboutToBeRemoved);
    m.removeNode(attached);
    // Two announcements: the chat under the device, then the device under the devices root.
    QCOMPARE(removed.count(), 2);
    QCOMPARE(m.devicesRoot->deviceCount(ITEMNODE_IOS_DEVICE), 2);
}

// Each view reports a selection change through its own signal, and a context menu request through
// `createContextMenu`.
void TestTreeModel::viewsSignalFirst() {
    QStandardItemModel model(3, 1);
    MyTreeView tree;
    MyListView list;
    for (QAbstractItemView* view :
         {static_cast<QAbstractItemView*>(&tree), static_cast<QAbstractItemView*>(&list)}) {
        view->setModel(&model);
        QSignalSpy selection(view, SIGNAL(onSelectionChanged(QItemSelection, QItemSelection)));
        QSignalSpy menu(view, SIGNAL(createContextMenu()));
        view->selectionModel()->select(model.index(1, 0), QItemSelectionModel::Select);
        QCOMPARE(selection.count(), 1);
        const QItemSelection selected = selection.at(0).at(0).value<QItemSelection>();
        QVERIFY(selected.contains(model.index(1, 0)));

        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5));
        QApplication::sendEvent(view->viewport(), &event);
        QCOMPARE(menu.count(), 1);
        // The view leaves the event unaccepted after sending the signal.
        QVERIFY(!event.isAccepted());
    }
}

TLX_TEST_MAIN(TestTreeModel)
#include "tst_treemodel.moc"
