#pragma once
// The rows of the backup chooser: one backup each, newest date first, then by name.
#include <QSharedPointer>

#include "itunes/BackupManifest.h"
#include "view/AbsTreeItemModel.h"

class ItemModelLoadBk : public AbsTreeItemModel {
public:
    // One row: the backup (shared with the dialog's choice and its caller).
    class _BKItemNode : public AbsTreeItemModel::_ItemNode {
    public:
        _BKItemNode(AbsTreeItemModel::_ItemNode* parentNode, QSharedPointer<BackupManifest> backup);
        ~_BKItemNode() override;

        QSharedPointer<BackupManifest> manifest;
    };

    explicit ItemModelLoadBk(QObject* parent = nullptr);
    ~ItemModelLoadBk() override;

    // Inserts a row at its place (newest date first; one date by name, then by folder) and
    // returns its node.
    _ItemNode* addBackup(QSharedPointer<BackupManifest> backup);

    // The backup of the row of index (any column); null for an index without a row.
    QSharedPointer<BackupManifest> backupAt(const QModelIndex& index) const;

    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    // True when other goes above listed.
    static bool listedBelow(const BackupManifest& listed, const BackupManifest& other);
};
