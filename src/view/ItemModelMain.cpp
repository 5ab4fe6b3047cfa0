/*
 * Builds the main window's tree model: the constructor makes two fixed roots, addIOSDevice and
 * addLocalDb append database nodes under them, and listChats puts chat nodes under a database
 * node. Each database node keeps a WhatsAppData, and its chat nodes hold raw _ChatSession
 * pointers, so the order of deleting and replacing nodes matters. data() answers display, tooltip,
 * icon and row-height roles from each node's type. Every structural change emits layoutChanged
 * instead of row-insert signals, so attached views re-read the whole tree.
 */
#include "view/ItemModelMain.h"

#include <QPixmap>
#include <QSize>
#include <algorithm>

namespace {

// The page size of the message reads of a database node's data.
constexpr int kPageSize = 5000;
// Icons are scaled to this width in pixels, and every row asks for this height through
// Qt::SizeHintRole.
constexpr int kIconWidth = 18;
constexpr int kRowHeight = 25;

}  // namespace

_RootDeviceItemNode::_RootDeviceItemNode(const QString& nodeText)
    : _ItemNode(ITEMNODE_ROOT_DEVICE, nodeText, nullptr) {}

// Counts only direct children of the given type, not grandchildren; for example, two iPhone nodes
// give 2 for ITEMNODE_IOS_DEVICE and 0 for ITEMNODE_ANDROID_DEVICE.
int _RootDeviceItemNode::deviceCount(ITEMNODE_TYPE nodeType) const {
    int n = 0;
    for (const _ItemNode* child : childs) {
        if (child->type == nodeType) ++n;
    }
    return n;
}

_AbsDBItemNode::_AbsDBItemNode(int nodeType, const QString& nodeText, _ItemNode* parentNode,
                               QSharedPointer<AbsWhatsAppDb> database)
    : _ItemNode(nodeType, nodeText, parentNode), db(database), data(database, kPageSize) {}

// This body runs before the members db and data are destroyed, so children are deleted while data
// still exists; clearing childs afterwards leaves no dangling pointers in the list.
_AbsDBItemNode::~_AbsDBItemNode() {
    // Chat nodes point into data: they go first.
    qDeleteAll(childs);
    childs.clear();
}

_LocalDbItemNode::_LocalDbItemNode(_ItemNode* parentNode, const QString& name,
                                   QSharedPointer<AbsWhatsAppDb> database)
    : _AbsDBItemNode(ITEMNODE_LOCAL_DB, name, parentNode, database) {}

_IOSDeviceItemNode::_IOSDeviceItemNode(_ItemNode* parentNode, QSharedPointer<AbsWhatsAppDb> database,
                                       QSharedPointer<IOSDevice> iosDevice, const QString& deviceName,
                                       bool virtualDevice)
    : _AbsDBItemNode(ITEMNODE_IOS_DEVICE, deviceName, parentNode, database),
      device(iosDevice),
      isVirtual(virtualDevice) {}

_IOSDeviceItemNode::~_IOSDeviceItemNode() = default;

// A null chat gives a node with empty text; data() then shows no icon for it.
_ChatSessionItemNode::_ChatSessionItemNode(_ItemNode* parentNode, _ChatSession* chatSession)
    : _ItemNode(ITEMNODE_CHAT_SESSION, chatSession ? chatSession->displayName(true, true) : QString(),
                parentNode),
      chat(chatSession) {}

ItemModelMain::ItemModelMain(QObject* parent) : AbsTreeItemModel(parent) {
    devicesRoot = new _RootDeviceItemNode(tr("IDS_ROOT_DEVICE"));
    localDbRoot = new _ItemNode(ITEMNODE_ROOT_LOCALDB, tr("IDS_ROOT_LOCALDB"), nullptr);
    roots.append(devicesRoot);
    roots.append(localDbRoot);
}

int ItemModelMain::columnCount(const QModelIndex&) const {
    return 1;
}

QVariant ItemModelMain::headerData(int, Qt::Orientation, int) const {
    return QVariant();
}

QVariant ItemModelMain::data(const QModelIndex& index, int role) const {
    // Roles above Qt::SizeHintRole, including any user role, get no value.
    if (!index.isValid() || role >= Qt::SizeHintRole + 1) return QVariant();
    const _ItemNode* node = nodeOf(index);
    if (!node) return QVariant();
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return node->text;
        case Qt::DecorationRole: {
            QPixmap pm;
            switch (node->type) {
                case ITEMNODE_ROOT_DEVICE:
                    pm.load(QStringLiteral(":res/devices.png"));
                    break;
                case ITEMNODE_ROOT_LOCALDB:
                    pm.load(QStringLiteral(":res/databases.png"));
                    break;
                case ITEMNODE_IOS_DEVICE:
                    pm.load(QStringLiteral(":res/iphone.png"));
                    break;
                case ITEMNODE_ANDROID_DEVICE:
                    pm.load(QStringLiteral(":res/android.png"));
                    break;
                case ITEMNODE_LOCAL_DB:
                    pm.load(QStringLiteral(":res/database.png"));
                    break;
                case ITEMNODE_CHAT_SESSION: {
                    // The cast holds because in this model only _ChatSessionItemNode is built with
                    // ITEMNODE_CHAT_SESSION.
                    const _ChatSession* chat = static_cast<const _ChatSessionItemNode*>(node)->chat;
                    if (chat) pm = chat->icon();
                    break;
                }
                default:
                    return QVariant();
            }
            // A failed resource load or a chat without an icon leaves a null pixmap, which is
            // returned unscaled.
            if (pm.isNull()) return pm;
            // Scaling keeps the aspect ratio, so a 36x36 icon becomes 18x18.
            return pm.scaledToWidth(kIconWidth, Qt::FastTransformation);
        }
        case Qt::SizeHintRole:
            // A width of 0 leaves the width to the view; only the height is fixed.
            return QSize(0, kRowHeight);
        default:
            return QVariant();
    }
}

_IOSDeviceItemNode* ItemModelMain::addIOSDevice(QSharedPointer<AbsWhatsAppDb> db,
                                                QSharedPointer<IOSDevice> device, const QString& deviceName,
                                                bool isVirtual) {
    auto* node = new _IOSDeviceItemNode(devicesRoot, db, device, deviceName, isVirtual);
    devicesRoot->childs.append(node);
    // No beginInsertRows or endInsertRows is used; views learn of the new node only through this
    // signal.
    emit layoutChanged();
    return node;
}

_LocalDbItemNode* ItemModelMain::addLocalDb(const QString& name, QSharedPointer<AbsWhatsAppDb> db) {
    auto* node = new _LocalDbItemNode(localDbRoot, name, db);
    localDbRoot->childs.append(node);
    emit layoutChanged();
    return node;
}

void ItemModelMain::listChats(_AbsDBItemNode* node, const WhatsAppData& data) {
    if (!node) return;
    // Chat nodes point into the data they were listed from: old ones never outlive it.
    clearChilds(node);
    QList<_ChatSession*> chats = data.chatSessions();
    // Latest first; chats of equal (or missing) last-message dates by key, at every start.
    std::stable_sort(chats.begin(), chats.end(), [](const _ChatSession* a, const _ChatSession* b) {
        // The ordering comes from compareChatSessionLess in both directions; only when neither
        // chat is less does the key decide, so the result does not depend on the order
        // chatSessions() returned them. For example, two chats with equal dates and Z_PK 7 and 3
        // list 3 first.
        if (compareChatSessionLess(a, b)) return true;
        if (compareChatSessionLess(b, a)) return false;
        return a->Z_PK < b->Z_PK;
    });
    node->data = data;
    for (_ChatSession* chat : chats) node->childs.append(new _ChatSessionItemNode(node, chat));
    emit layoutChanged();
}
