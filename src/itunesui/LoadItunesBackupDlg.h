#pragma once
// Lets the user pick one iTunes backup of this computer (or add a backup folder from
// anywhere) and hands it back with its device values read.
#include <QDialog>
#include <QSharedPointer>

#include <memory>

#include "common/WinMovable.h"
#include "itunes/BackupManifest.h"
#include "itunesui/ItemModelLoadBk.h"

class Ui_LoadItunesBackupDlg;

class LoadItunesBackupDlg final : public QDialog {
    Q_OBJECT
public:
    // Scans the backup folders and lists every backup; errors about broken backups and the
    // notice that none was found are shown from here, before the dialog opens.
    explicit LoadItunesBackupDlg(QWidget* parent = nullptr);
    ~LoadItunesBackupDlg() override;

    // The backup chosen with Load; null until then.
    QSharedPointer<BackupManifest> selected;

public slots:
    void btnAddOtherClicked(const QString& link);
    void btnLoadClicked();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Reads the backup's device values and lists it; shows the error box and answers null
    // when they cannot be read.
    AbsTreeItemModel::_ItemNode* listBackup(const QSharedPointer<BackupManifest>& backup);
    // Shares the list's width among its columns for a dialog dialogWidth wide; the dates are
    // never cut.
    void fitColumns(int dialogWidth);
    // The width that shows the date column's title and every listed date whole.
    int dateColumnNeeds() const;

    std::unique_ptr<Ui_LoadItunesBackupDlg> ui;
    WinMovable movable;
    ItemModelLoadBk model;
};
