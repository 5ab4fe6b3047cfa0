#pragma once
// Which operation commands the selection allows. N is the database node of the
// tree's current node (the node itself for an iPhone or a local database, the parent
// for a chat, none otherwise); P the number of iPhones in the tree, virtual ones
// included.

// Node types of the main tree.
enum MainNodeType {
    NodeNone = 0,
    NodeDevicesRoot = 1,
    NodeLocalDbRoot = 2,
    NodeIPhone = 3,
    NodeAndroid = 4,
    NodeLocalDb = 5,
    NodeChat = 6
};

struct OperationActionState {
    bool backup = false;
    bool i2i = false;
    bool db2i = false;
    bool extractMedia = false;
    bool exportMessages = false;
    bool print = false;
    bool remove = false;
};

// The type of N for a current node of type nodeType whose parent has type
// parentType; NodeNone when there is no N.
int g_databaseNodeType(int nodeType, int parentType);

// The state of the seven operation actions for N of type dbType and P iPhones.
OperationActionState g_operationActionState(int dbType, int iPhones);
