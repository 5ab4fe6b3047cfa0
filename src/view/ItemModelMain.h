#pragma once
// The main window's tree: the roots "Devices" and "Local Databases", the iPhones and
// local databases under them, and each database's chats, most recent first. Every
// database node carries the loaded data of its database.
#include <QSharedPointer>

#include "view/AbsTreeItemModel.h"
#include "whatsapp/AbsWhatsAppDb.h"
#include "whatsapp/WhatsAppData.h"

// The iPhone record belongs to the device layer, above the views: a device node only
// carries it for the window, and shows the name it is given.
class IOSDevice;

enum ITEMNODE_TYPE {
    ITEMNODE_ROOT_DEVICE = 1,
    ITEMNODE_ROOT_LOCALDB = 2,
    ITEMNODE_IOS_DEVICE = 3,
    ITEMNODE_ANDROID_DEVICE = 4,  // has an icon; no node of this type is made
    ITEMNODE_LOCAL_DB = 5,
    ITEMNODE_CHAT_SESSION = 6,
};

class _RootDeviceItemNode : public AbsTreeItemModel::_ItemNode {
public:
    explicit _RootDeviceItemNode(const QString& nodeText);
    // Number of direct children of that type.
    int deviceCount(ITEMNODE_TYPE nodeType) const;
};

// A node bound to one database, holding its loaded data.
class _AbsDBItemNode : public AbsTreeItemModel::_ItemNode {
public:
    QSharedPointer<AbsWhatsAppDb> db;
    WhatsAppData data;  // empty until listChats()

    _AbsDBItemNode(int nodeType, const QString& nodeText, _ItemNode* parentNode,
                   QSharedPointer<AbsWhatsAppDb> database);
    ~_AbsDBItemNode() override;
};

class _LocalDbItemNode : public _AbsDBItemNode {
public:
    _LocalDbItemNode(_ItemNode* parentNode, const QString& name, QSharedPointer<AbsWhatsAppDb> database);
};

class _IOSDeviceItemNode : public _AbsDBItemNode {
public:
    QSharedPointer<IOSDevice> device;
    bool isVirtual;  // listed from the data folder rather than attached

    _IOSDeviceItemNode(_ItemNode* parentNode, QSharedPointer<AbsWhatsAppDb> database,
                       QSharedPointer<IOSDevice> iosDevice, const QString& deviceName, bool virtualDevice);
    ~_IOSDeviceItemNode() override;
};

class _ChatSessionItemNode : public AbsTreeItemModel::_ItemNode {
public:
    _ChatSession* chat;  // lives in the data of the parent database node

    _ChatSessionItemNode(_ItemNode* parentNode, _ChatSession* chatSession);
};

class ItemModelMain : public AbsTreeItemModel {
    Q_OBJECT
public:
    _RootDeviceItemNode* devicesRoot;
    _ItemNode* localDbRoot;

    explicit ItemModelMain(QObject* parent = nullptr);

    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // A node named deviceName (the phone's name, a virtual iPhone's folder name).
    _IOSDeviceItemNode* addIOSDevice(QSharedPointer<AbsWhatsAppDb> db, QSharedPointer<IOSDevice> device,
                                     const QString& deviceName, bool isVirtual);
    _LocalDbItemNode* addLocalDb(const QString& name, QSharedPointer<AbsWhatsAppDb> db);
    // Keeps data in the node and lists its chats under it, most recent first. The node
    // must have no children (callers that list again clear them first).
    void listChats(_AbsDBItemNode* node, const WhatsAppData& data);
};
