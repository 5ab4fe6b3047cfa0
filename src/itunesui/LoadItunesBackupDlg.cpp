/*
 * Builds the backup chooser. On construction it scans each iTunes backup base folder for
 * subfolders holding a manifest database and Manifest.plist, reads each one's device values and
 * inserts it into the sorted model, warning once when nothing got listed. The link adds another
 * folder, refused when a listed backup has the same dirPathMd5. Load or a double click stores the
 * current row's backup in selected and accepts. Column widths are recomputed on every resize and
 * after each add, so the date column always fits its widest text.
 */
#include "itunesui/LoadItunesBackupDlg.h"

#include <QFileDialog>
#include <QHeaderView>
#include <QResizeEvent>
#include <QStyle>
#include <QTreeView>

#include <algorithm>

#include <stdexcept>

#include "common/PlatformAdvice.h"
#include "common/tipsutil.h"
#include "ui_LoadItunesBackupDlg.h"
#include "common/FileUtils.h"

namespace {

// Room beside a date's text for what a style sheet may add around a cell.
const int kDateSlack = 6;

// Either manifest database must be a regular file; Manifest.plist only has to exist.
bool isBackupFolder(const QDir& dir) {
    return (QFileInfo(dir.absoluteFilePath(QStringLiteral("Manifest.mbdb"))).isFile() ||
            QFileInfo(dir.absoluteFilePath(QStringLiteral("Manifest.db"))).isFile()) &&
           QFileInfo::exists(dir.absoluteFilePath(QStringLiteral("Manifest.plist")));
}

}  // namespace

LoadItunesBackupDlg::LoadItunesBackupDlg(QWidget* parent)
    : QDialog(parent), ui(new Ui_LoadItunesBackupDlg), movable(this), model(this) {
    // The widgets the connects below use are created here.
    ui->setupUi(this);
    connect(ui->lbAddOther, &QLabel::linkActivated, this, &LoadItunesBackupDlg::btnAddOtherClicked);
    connect(ui->btnLoad, &QPushButton::pressed, this, &LoadItunesBackupDlg::btnLoadClicked);
    connect(ui->listBackups, &QTreeView::doubleClicked, this, &LoadItunesBackupDlg::btnLoadClicked);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setStyleSheet(getStyleSheet());
    ui->listBackups->setModel(&model);
    // Names and paths that differ only at their end stay apart when they are cut.
    ui->listBackups->setTextElideMode(Qt::ElideMiddle);

    for (const QDir& base : BackupManifest::iTunesBackupDirs()) {
        // Oldest folders come first; the model sorts rows itself, so this order only decides which
        // error boxes show first.
        const QFileInfoList entries =
            base.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Time | QDir::Reversed);
        for (const QFileInfo& entry : entries) {
            const QDir dir(entry.absoluteFilePath());
            if (!isBackupFolder(dir)) continue;
            listBackup(QSharedPointer<BackupManifest>::create(dir.absolutePath(), nullptr));
        }
    }
    // No row starts current, so Load asks for a pick instead of taking a row by default.
    ui->listBackups->setCurrentIndex(QModelIndex());

    if (model.rowCount() == 0) {
        // constFirst needs iTunesBackupDirs to return at least one folder.
        Tips::warning(
            platformadvice::noBackupsFound(BackupManifest::iTunesBackupDirs().constFirst().absolutePath()));
    }
}

LoadItunesBackupDlg::~LoadItunesBackupDlg() {
    // The generated ui struct goes first, before model and movable, which are destroyed after this
    // body in reverse declaration order.
    ui.reset();
}

AbsTreeItemModel::_ItemNode* LoadItunesBackupDlg::listBackup(const QSharedPointer<BackupManifest>& backup) {
    try {
        // A broken backup only shows its own error box; the scan in the constructor goes on with
        // the next folder.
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
    // Duplicates are matched by dirPathMd5 of the folder rather than by comparing path text.
    const QString id = backup->dirPathMd5();
    for (int row = 0; row < model.rowCount(); ++row) {
        if (model.backupAt(model.index(row, 0))->dirPathMd5() == id) {
            Tips::warning(tr("IDS_LOAD_BK_EXISTS"));
            return;
        }
    }
    if (AbsTreeItemModel::_ItemNode* node = listBackup(backup)) {
        // The new row becomes current, and the columns are refitted because its date may be wider
        // than any listed so far.
        ui->listBackups->setCurrentIndex(model.indexOfItemNode(node));
        fitColumns(width());
    }
}

void LoadItunesBackupDlg::btnLoadClicked() {
    // backupAt accepts an index of any column and answers null when there is no current row.
    const QSharedPointer<BackupManifest> backup = model.backupAt(ui->listBackups->currentIndex());
    if (!backup) {
        Tips::warning(tr("IDS_PLEASE_SELECT_ONE_ITUNES_BACKUP"));
        return;
    }
    // Set before accept, so the caller can read it once exec returns.
    selected = backup;
    accept();
}

void LoadItunesBackupDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    fitColumns(event->size().width());
}

int LoadItunesBackupDlg::dateColumnNeeds() const {
    // What the view draws of a cell: its text between two margins of the style.
    const QTreeView* view = ui->listBackups;
    const int margin = view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    // Starts from the header's own hint, so the title "Backup Date" is never cut either.
    int needed = view->header()->sectionSizeHint(1);
    for (int row = 0; row < model.rowCount(); ++row) {
        const QString date = model.index(row, 1).data().toString();
        // A date 100 px wide with a margin of 3 needs 100 + 6 + 6 = 112 px.
        needed = std::max(needed, view->fontMetrics().horizontalAdvance(date) + 2 * margin + kDateSlack);
    }
    return needed;
}

void LoadItunesBackupDlg::fitColumns(int dialogWidth) {
    // Name, date and path share the list as 0.4, 0.25 and 0.35 of it; when a quarter is too
    // narrow for the dates, the date column takes what they need and the others share the rest.
    const int w = dialogWidth - 80;
    int name = int(0.4 * w);
    int date = int(0.25 * w);
    int path = int(0.35 * w);
    const int needed = dateColumnNeeds();
    // Dialog 880 wide: w is 800, giving 320, 200 and 280. If the dates need 260, rest is 540, name
    // 288 and path 252.
    if (needed > date) {
        date = needed;
        // When the dates alone need more than w, the other columns get 0 rather than a negative
        // width.
        const int rest = std::max(0, w - date);
        name = int(rest * 0.4 / 0.75);
        // Path takes the remainder, so name and path add up to rest exactly despite rounding.
        path = rest - name;
    }
    QHeaderView* header = ui->listBackups->header();
    header->resizeSection(0, name);
    header->resizeSection(1, date);
    header->resizeSection(2, path);
}
