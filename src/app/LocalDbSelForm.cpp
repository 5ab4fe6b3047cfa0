/*
 * Runs a frameless, fixed-size dialog for picking a local database name. The constructor fills the
 * combo box with an empty first entry followed by the existing names. The OK handler copies the
 * combo text into name, checks it and accepts. execGetDbName runs the modal loop and returns name
 * only after an accept.
 */
#include "app/LocalDbSelForm.h"

#include <QRegExp>

#include "common/tipsutil.h"
#include "ui_LocalDbSelForm.h"

LocalDbSelForm::LocalDbSelForm(const QStringList& names, const QString& proposed, QWidget* parent)
    : QDialog(parent), mover(this), ui(new Ui_LocalDbSelForm) {
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setStyleSheet(getStyleSheet());
    setFixedSize(size());
    connect(ui->btnOK, &QPushButton::pressed, this, &LocalDbSelForm::onBtnOkPress);
    connect(ui->btnClose, &QPushButton::pressed, this, &QDialog::reject);
    ui->cbLocalDbNames->addItem(QString());
    ui->cbLocalDbNames->addItems(names);
    // With no row selected the field starts blank, so the empty first entry is only something to
    // go back to. A non-empty proposed text then replaces the blank.
    ui->cbLocalDbNames->setCurrentIndex(-1);
    if (!proposed.isEmpty()) ui->cbLocalDbNames->setEditText(proposed);
}

LocalDbSelForm::~LocalDbSelForm() = default;

QString LocalDbSelForm::execGetDbName() {
    if (exec() == QDialog::Accepted && !name.isEmpty()) return name;
    return QString();
}

bool LocalDbSelForm::isValidName(const QString& text) {
    if (text.trimmed().isEmpty()) return false;
    // A character class of backslash, slash, colon, star, question mark, quote, angle brackets,
    // bar, line feed, carriage return and tab. Any one of them anywhere in the text rejects it.
    static const QRegExp forbidden(QStringLiteral("[\\\\/:*?\"<>|\\n\\r\\t]"));
    if (forbidden.indexIn(text, 0) >= 0) return false;
    // These would name the local-databases folder itself or the data folder.
    return text != QLatin1String(".") && text != QLatin1String("..");
}

void LocalDbSelForm::onBtnOkPress() {
    // Kept as typed. Blanks are trimmed only for the empty check, so " a " stays " a ". On a
    // failed check name keeps the refused text, but execGetDbName returns it only after accept().
    name = ui->cbLocalDbNames->currentText();
    if (name.trimmed().isEmpty()) {
        Tips::warning(tr("IDS_PLEASE_SELECT_DATABASE_OR_INPUT_NEW_NAME"));
        return;
    }
    if (!isValidName(name)) {
        Tips::warning(tr("IDS_INVALID_LOCALDB_NAME"));
        return;
    }
    accept();
}
