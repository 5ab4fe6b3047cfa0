/*
 * Runs a frameless, fixed-size picker dialog. execSel fills the combo with the entries, storing
 * each opaque pointer as an unsigned 64-bit number in the item's user data. It then runs the
 * dialog modally and turns the chosen item's number back into the pointer. OK accepts only when an
 * entry is chosen; otherwise it warns and leaves the dialog open, while Close rejects.
 */
#include "app/DataSourceSelForm.h"

#include <QIcon>

#include "common/tipsutil.h"
#include "ui_DataSourceSelForm.h"

DataSourceSelForm::_SelItem::_SelItem(QString iconPath, QString entryText, void* value)
    : icon(std::move(iconPath)), text(std::move(entryText)), data(value) {}

DataSourceSelForm::DataSourceSelForm(QWidget* parent)
    : QDialog(parent), mover(this), ui(new Ui_DataSourceSelForm) {
    ui->setupUi(this);
    setFixedSize(421, 152);
    connect(ui->btnClose, &QPushButton::pressed, this, &QDialog::reject);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setStyleSheet(getStyleSheet());
    connect(ui->btnOK, &QPushButton::pressed, this, &DataSourceSelForm::onBtnOkPressed);
}

DataSourceSelForm::~DataSourceSelForm() = default;

void* DataSourceSelForm::execSel(QString label, QList<_SelItem> items) {
    ui->lbSelDevice->setText(label);
    // Items are appended after whatever the combo already holds; nothing clears it between calls.
    for (const _SelItem& item : items)
        ui->cbDevice->insertItem(ui->cbDevice->count(), QIcon(item.icon), item.text,
                                 QVariant::fromValue(qulonglong(reinterpret_cast<quintptr>(item.data))));
    ui->cbDevice->setCurrentIndex(items.size() < 2 ? 0 : -1);
    if (exec() != QDialog::Accepted) return nullptr;
    // An accepted dialog always has a chosen entry, since onBtnOkPressed accepts only when the
    // index is not -1.
    return reinterpret_cast<void*>(quintptr(ui->cbDevice->currentData(Qt::UserRole).toULongLong()));
}

void DataSourceSelForm::onBtnOkPressed() {
    if (ui->cbDevice->currentIndex() == -1) {
        Tips::warning(tr("IDS_PLEASE_SELECT_ONE_DATASOURCE"));
        return;
    }
    accept();
}
