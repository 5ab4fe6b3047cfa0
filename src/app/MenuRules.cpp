/*
 * Maps a tree node to the database node its operations act on, then turns that database type and
 * the iPhone count into the enabled commands.
 */
#include "app/MenuRules.h"

int g_databaseNodeType(int nodeType, int parentType) {
    switch (nodeType) {
        case NodeIPhone:
        case NodeAndroid:
        case NodeLocalDb:
            return nodeType;
        case NodeChat:
            // A chat counts only under an iPhone, Android or local database node; under any other
            // parent it has no database node.
            return (parentType == NodeIPhone || parentType == NodeAndroid || parentType == NodeLocalDb)
                       ? parentType
                       : NodeNone;
        default:
            return NodeNone;
    }
}

OperationActionState g_operationActionState(int dbType, int iPhones) {
    OperationActionState s;
    const bool iphone = dbType == NodeIPhone;
    const bool localDb = dbType == NodeLocalDb;
    s.backup = iphone;
    // Copying iPhone to iPhone needs a second iPhone: with exactly one, i2i stays off.
    s.i2i = iphone && iPhones > 1;
    s.db2i = localDb && iPhones > 0;
    s.extractMedia = s.exportMessages = s.print = iphone || localDb;
    s.remove = localDb;
    return s;
}
