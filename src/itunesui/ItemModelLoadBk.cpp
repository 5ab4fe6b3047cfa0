/*
 * Holds the backup chooser's rows as a flat list of root nodes, each holding a shared
 * BackupManifest, and serves them to views in three columns: name, short local date and folder
 * path. addBackup finds each new row's place by a linear scan with listedBelow and wraps the
 * insert in beginInsertRows/endInsertRows so that attached views follow. backupAt maps an index of
 * any column back to its manifest, and data and headerData read only that manifest.
 */
#include "itunesui/ItemModelLoadBk.h"

#include <QBrush>
#include <QColor>
#include <QLocale>
#include <QPixmap>
#include <QSize>

ItemModelLoadBk::_BKItemNode::_BKItemNode(AbsTreeItemModel::_ItemNode* parentNode,
                                          QSharedPointer<BackupManifest> backup)
    : _ItemNode(0, backup ? backup->displayName : QString(), parentNode), manifest(std::move(backup)) {}

ItemModelLoadBk::_BKItemNode::~_BKItemNode() = default;

ItemModelLoadBk::ItemModelLoadBk(QObject* parent) : AbsTreeItemModel(parent) {}

ItemModelLoadBk::~ItemModelLoadBk() = default;

bool ItemModelLoadBk::listedBelow(const BackupManifest& listed, const BackupManifest& other) {
    // Newest first; backups of one date by name, then by folder: the order never depends on
    // the order in which the folders were found, which a write into one of them changes.
    if (listed.info.Date != other.info.Date) return listed.info.Date < other.info.Date;
    const int byName = listed.displayName.compare(other.displayName);
    // Same date: listed "Beta" against other "Alpha" gives true, so Alpha goes above.
    if (byName != 0) return byName > 0;
    return listed.folder.absolutePath() > other.folder.absolutePath();
}

AbsTreeItemModel::_ItemNode* ItemModelLoadBk::addBackup(QSharedPointer<BackupManifest> backup) {
    int row = 0;
    // Stops at the first row the new backup goes above. With rows dated 5 and 3 and a new one
    // dated 4, row 0 is passed and the insert lands at row 1; an exact tie goes after the rows
    // already there.
    while (row < roots.size() &&
           !listedBelow(*static_cast<const _BKItemNode*>(roots.at(row))->manifest, *backup))
        ++row;
    beginInsertRows(QModelIndex(), row, row);
    auto* node = new _BKItemNode(nullptr, std::move(backup));
    roots.insert(row, node);
    endInsertRows();
    return node;
}

QSharedPointer<BackupManifest> ItemModelLoadBk::backupAt(const QModelIndex& index) const {
    // Every node addBackup creates is a _BKItemNode, which the cast relies on.
    const auto* node = static_cast<const _BKItemNode*>(nodeOf(index));
    return node ? node->manifest : QSharedPointer<BackupManifest>();
}

int ItemModelLoadBk::columnCount(const QModelIndex&) const {
    return 3;
}

QVariant ItemModelLoadBk::data(const QModelIndex& index, int role) const {
    const auto* node = static_cast<const _BKItemNode*>(nodeOf(index));
    if (!node || role > Qt::SizeHintRole) return QVariant();
    const BackupManifest& backup = *node->manifest;
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            switch (index.column()) {
                case 0:
                    return backup.displayName;
                case 1:
                    // Only the shown text is localized; the order of rows comes from the raw date.
                    return QLocale::system().toString(backup.info.Date, QLocale::ShortFormat);
                case 2:
                    return backup.folder.absolutePath();
                default:
                    return QVariant();
            }
        case Qt::DecorationRole:
            if (index.column() != 0) return QVariant();
            return QPixmap(QStringLiteral(":res/iphone.png")).scaledToWidth(18, Qt::FastTransformation);
        case Qt::BackgroundRole:
            // Even rows are shaded light grey and odd rows white.
            return QBrush(index.row() % 2 == 0 ? QColor(250, 250, 250) : QColor(255, 255, 255));
        case Qt::SizeHintRole:
            // A width of 0 leaves the width to the view; only the row height is set.
            return QSize(0, 25);
        default:
            return QVariant();
    }
}

QVariant ItemModelLoadBk::headerData(int section, Qt::Orientation orientation, int role) const {
    static const char* const kTitles[] = {"Name", "Backup Date", "Path"};
    // Sections outside 0 to 2 return before kTitles is indexed, so the array is never read out of
    // range.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section > 2)
        return QVariant();
    return QString::fromLatin1(kTitles[section]);
}
