#pragma once
// Asks for the password of an encrypted backup until one is accepted or the user cancels.
#include <QDialog>
#include <QString>

#include <memory>

#include "common/WinMovable.h"

class BackupManifest;
class Ui_PasscodeDlg;

class PasscodeDlg final : public QDialog {
    Q_OBJECT
public:
    // The backup is not owned; it outlives the dialog.
    explicit PasscodeDlg(BackupManifest* manifest, QWidget* parent = nullptr);
    ~PasscodeDlg() override;

    // The accepted password; empty until the dialog is accepted.
    QString password;

private slots:
    void btnOKPressed();

private:
    std::unique_ptr<Ui_PasscodeDlg> ui;
    WinMovable movable;
    BackupManifest* manifest;
};
