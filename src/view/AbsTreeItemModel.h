#pragma once
// Base of every tree model of the program: it owns trees of typed nodes and answers
// index(), parent() and rowCount() from them, so that a concrete model only says how
// many columns it has and what a node shows.
#include <QAbstractItemModel>
#include <QList>
#include <QModelIndex>
#include <QString>

class AbsTreeItemModel : public QAbstractItemModel {
public:
    // One node of a tree. Built with the node that will own it as parent (null for a
    // root); whoever builds it appends it to that node's childs (or to roots).
    class _ItemNode {
    public:
        int type;
        QString text;
        // The index index() handed out last for this node; invalid until then. Read
        // back by parent() and indexOfItemNode() without being checked against the
        // node's present row; while it is invalid both use the node's present row.
        QModelIndex cachedIndex;
        _ItemNode* parent;
        QList<_ItemNode*> childs;  // owned, in display order

        _ItemNode(int nodeType, const QString& nodeText, _ItemNode* parentNode);
        virtual ~_ItemNode();
        _ItemNode(const _ItemNode&) = delete;
        _ItemNode& operator=(const _ItemNode&) = delete;
    };

    QList<_ItemNode*> roots;  // owned, in display order

    explicit AbsTreeItemModel(QObject* parent = nullptr);
    ~AbsTreeItemModel() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;

    // The node's cached index when valid, else (its present row, column 0); row -1 when
    // the node is not in its owner's list.
    QModelIndex indexOfItemNode(const _ItemNode* node) const;
    // Removes the node with its subtree: first its children (one announced removal),
    // then the node itself.
    void removeNode(const _ItemNode* node);
    // Removes every child of the node (every root when node is null) in one announced
    // removal; a node without children announces nothing.
    void clearChilds(const _ItemNode* node);
    void contentsUpdate();
    // dataChanged() from the node to its last child (the node alone when it has none).
    void invokeDataChanged(const _ItemNode* node);
    // Every node in pre-order.
    QList<const _ItemNode*> nodes() const;

protected:
    static _ItemNode* nodeOf(const QModelIndex& index);

private:
    QList<_ItemNode*>* ownerList(const _ItemNode* node);
    const QList<_ItemNode*>& ownerList(const _ItemNode* node) const;
    static void appendNode(QList<const _ItemNode*>& list, const _ItemNode* node);
};
