#include "itunesui/LoadItunesBackupDlg.h"

#include <QFileDialog>
#include <QHeaderView>
#include <QResizeEvent>

#include <stdexcept>

#include "common/PlatformAdvice.h"
#include "common/tipsutil.h"
#include "ui_LoadItunesBackupDlg.h"
#include "common/FileUtils.h"

namespace {

bool isBackupFolder(const QDir& dir) {
    return (QFileInfo(dir.absoluteFilePath(QStringLiteral("Manifest.mbdb"))).isFile() ||
            QFileInfo(dir.absoluteFilePath(QStringLiteral("Manifest.db"))).isFile()) &&
           QFileInfo::exists(dir.absoluteFilePath(QStringLiteral("Manifest.plist")));
}

}  // namespace

LoadItunesBackupDlg::LoadItunesBackupDlg(QWidget* parent)
    : QDialog(parent), ui(new Ui_LoadItunesBackupDlg), movable(this), model(this) {
    ui->setupUi(this);
    connect(ui->lbAddOther, &QLabel::linkActivated, this, &LoadItunesBackupDlg::btnAddOtherClicked);
    connect(ui->btnLoad, &QPushButton::pressed, this, &LoadItunesBackupDlg::btnLoadClicked);
    connect(ui->listBackups, &QTreeView::doubleClicked, this, &LoadItunesBackupDlg::btnLoadClicked);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setStyleSheet(getStyleSheet());
    ui->listBackups->setModel(&model);

    for (const QDir& base : BackupManifest::iTunesBackupDirs()) {
        const QFileInfoList entries =
            base.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Time | QDir::Reversed);
        for (const QFileInfo& entry : entries) {
            const QDir dir(entry.absoluteFilePath());
            if (!isBackupFolder(dir)) continue;
            listBackup(QSharedPointer<BackupManifest>::create(dir.absolutePath(), nullptr));
        }
    }
    ui->listBackups->setCurrentIndex(QModelIndex());

    if (model.rowCount() == 0) {
        Tips::warning(
            platformadvice::noBackupsFound(BackupManifest::iTunesBackupDirs().constFirst().absolutePath()));
    }
}

LoadItunesBackupDlg::~LoadItunesBackupDlg() {
    ui.reset();
}

AbsTreeItemModel::_ItemNode* LoadItunesBackupDlg::listBackup(const QSharedPointer<BackupManifest>& backup) {
    try {
        backup->readManifestInfo();
    } catch (const std::exception& e) {
        qWarning("%s", e.what());
        Tips::error(tr("load %1 error. %2")
                        .arg(htmlEncode(backup->folder.absolutePath()), QString::fromUtf8(e.what())));
        return nullptr;
    }
    return model.addBackup(backup);
}

void LoadItunesBackupDlg::btnAddOtherClicked(const QString&) {
    const QString path = QFileDialog::getExistingDirectory(nullptr, QString(), QDir::home().absolutePath(),
                                                           QFileDialog::ShowDirsOnly);
    if (path.isEmpty()) return;
    auto backup = QSharedPointer<BackupManifest>::create(path, nullptr);
    const QString id = backup->dirPathMd5();
    for (int row = 0; row < model.rowCount(); ++row) {
        if (model.backupAt(model.index(row, 0))->dirPathMd5() == id) {
            Tips::warning(tr("IDS_LOAD_BK_EXISTS"));
            return;
        }
    }
    if (AbsTreeItemModel::_ItemNode* node = listBackup(backup))
        ui->listBackups->setCurrentIndex(model.indexOfItemNode(node));
}

void LoadItunesBackupDlg::btnLoadClicked() {
    const QSharedPointer<BackupManifest> backup = model.backupAt(ui->listBackups->currentIndex());
    if (!backup) {
        Tips::warning(tr("IDS_PLEASE_SELECT_ONE_ITUNES_BACKUP"));
        return;
    }
    selected = backup;
    accept();
}

void LoadItunesBackupDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    const int w = event->size().width() - 80;
    QHeaderView* header = ui->listBackups->header();
    header->resizeSection(0, int(0.4 * w));
    header->resizeSection(1, int(0.25 * w));
    header->resizeSection(2, int(0.35 * w));
}
