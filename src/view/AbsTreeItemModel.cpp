/*
 * Keeps a model's trees as _ItemNode objects: each node has a parent pointer and owns its
 * children, and roots holds the top level. index() puts the node pointer into the QModelIndex,
 * nodeOf() reads it back, and the index handed out is cached in the node. parent() and
 * indexOfItemNode() use that cache, or else search the owner list for the node's row. Removals are
 * wrapped in beginRemoveRows/endRemoveRows so attached views stay in step. Each node deletes its
 * own children, so deleting the roots frees the whole tree.
 */
#include "view/AbsTreeItemModel.h"

AbsTreeItemModel::_ItemNode::_ItemNode(int nodeType, const QString& nodeText, _ItemNode* parentNode)
    : type(nodeType), text(nodeText), parent(parentNode) {}

AbsTreeItemModel::_ItemNode::~_ItemNode() {
    qDeleteAll(childs);
    childs.clear();
}

AbsTreeItemModel::AbsTreeItemModel(QObject* parent) : QAbstractItemModel(parent) {}

AbsTreeItemModel::~AbsTreeItemModel() {
    qDeleteAll(roots);
    roots.clear();
}

AbsTreeItemModel::_ItemNode* AbsTreeItemModel::nodeOf(const QModelIndex& index) {
    return static_cast<_ItemNode*>(index.internalPointer());
}

// hasIndex() checks row and column against rowCount() and columnCount(). The cache keeps the
// column of the latest call, so indexOfItemNode() may return a column other than 0.
QModelIndex AbsTreeItemModel::index(int row, int column, const QModelIndex& parent) const {
    if (!hasIndex(row, column, parent)) return QModelIndex();
    const _ItemNode* parentNode = nodeOf(parent);
    _ItemNode* node = parentNode ? parentNode->childs.at(row) : roots.at(row);
    node->cachedIndex = createIndex(row, column, node);
    return node->cachedIndex;
}

QModelIndex AbsTreeItemModel::parent(const QModelIndex& child) const {
    const _ItemNode* node = nodeOf(child);
    if (!node || !node->parent) return QModelIndex();
    // The parent's cached index as handed out; a parent the view never asked for (a node
    // selected before its branch was shown) gets its present position instead.
    return indexOfItemNode(node->parent);
}

int AbsTreeItemModel::rowCount(const QModelIndex& parent) const {
    // An invalid parent has no internal pointer, so it stands for the top level and the count is
    // that of roots.
    const _ItemNode* node = nodeOf(parent);
    return node ? node->childs.size() : roots.size();
}

QList<AbsTreeItemModel::_ItemNode*>* AbsTreeItemModel::ownerList(const _ItemNode* node) {
    return node->parent ? &node->parent->childs : &roots;
}

const QList<AbsTreeItemModel::_ItemNode*>& AbsTreeItemModel::ownerList(const _ItemNode* node) const {
    return node->parent ? node->parent->childs : roots;
}

QModelIndex AbsTreeItemModel::indexOfItemNode(const _ItemNode* node) const {
    if (!node) return QModelIndex();
    if (node->cachedIndex.isValid()) return node->cachedIndex;
    // This is a linear search of the owner list, so its cost grows with the number of siblings.
    const int row = ownerList(node).indexOf(const_cast<_ItemNode*>(node));
    if (row < 0) return QModelIndex();
    return createIndex(row, 0, const_cast<_ItemNode*>(node));
}

void AbsTreeItemModel::removeNode(const _ItemNode* node) {
    if (!node) return;
    // The children go first, in their own announced removal, so that the row removed next has no
    // subtree left.
    clearChilds(node);
    QList<_ItemNode*>* list = ownerList(node);
    const int row = list->indexOf(const_cast<_ItemNode*>(node));
    if (row < 0) return;
    const QModelIndex parentIndex = node->parent ? indexOfItemNode(node->parent) : QModelIndex();
    beginRemoveRows(parentIndex, row, row);
    delete list->takeAt(row);
    endRemoveRows();
}

void AbsTreeItemModel::clearChilds(const _ItemNode* node) {
    // A null node means the roots. indexOfItemNode(nullptr) is invalid, which is the root parent
    // the removal needs.
    QList<_ItemNode*>& list = node ? const_cast<_ItemNode*>(node)->childs : roots;
    if (list.isEmpty()) return;
    const QModelIndex nodeIndex = indexOfItemNode(node);
    beginRemoveRows(nodeIndex, 0, list.size() - 1);
    // The list is emptied before its nodes are deleted, so the model no longer counts them while
    // they are destroyed.
    const QList<_ItemNode*> taken = list;
    list.clear();
    qDeleteAll(taken);
    endRemoveRows();
}

void AbsTreeItemModel::contentsUpdate() {
    emit layoutChanged();
}

void AbsTreeItemModel::invokeDataChanged(const _ItemNode* node) {
    if (!node) return;
    const QModelIndex first = indexOfItemNode(node);
    const QModelIndex last = node->childs.isEmpty() ? first : indexOfItemNode(node->childs.last());
    emit dataChanged(first, last);
}

QList<const AbsTreeItemModel::_ItemNode*> AbsTreeItemModel::nodes() const {
    QList<const _ItemNode*> list;
    for (const _ItemNode* root : roots) appendNode(list, root);
    return list;
}

void AbsTreeItemModel::appendNode(QList<const _ItemNode*>& list, const _ItemNode* node) {
    // This is recursive pre-order: a node is listed before its children, and the children keep
    // display order.
    if (!node) return;
    list.append(node);
    for (const _ItemNode* child : node->childs) appendNode(list, child);
}
