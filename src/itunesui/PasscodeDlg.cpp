#include "itunesui/PasscodeDlg.h"

#include <QPushButton>

#include "common/tipsutil.h"
#include "itunes/BackupManifest.h"
#include "ui_PasscodeDlg.h"

PasscodeDlg::PasscodeDlg(BackupManifest* backup, QWidget* parent)
    : QDialog(parent), ui(new Ui_PasscodeDlg), movable(this), manifest(backup) {
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setStyleSheet(getStyleSheet());
    connect(ui->btnOK, &QPushButton::pressed, this, &PasscodeDlg::btnOKPressed);
}

PasscodeDlg::~PasscodeDlg() = default;

void PasscodeDlg::btnOKPressed() {
    // Tried exactly as typed: blanks may be part of a password.
    const QString text = ui->txtPasscode->text();
    if (text.isEmpty()) {
        Tips::warning(tr("IDS_PWD_IS_NULL"));
        return;
    }
    switch (manifest->checkPasscode(text)) {
        case BackupManifest::PasscodeCheck::Accepted:
            password = text;
            accept();
            return;
        case BackupManifest::PasscodeCheck::Busy:
            // Not tried: the box said the backup is busy, and the password stays for the next try.
            return;
        case BackupManifest::PasscodeCheck::Refused:
        case BackupManifest::PasscodeCheck::Failed:
            break;
    }
    Tips::warning(tr("IDS_INVALID_PASSWORD"));
    ui->txtPasscode->clear();
}
