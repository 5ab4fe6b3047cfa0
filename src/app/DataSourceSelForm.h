#pragma once
// A small frameless dialog that offers a list of entries (icon, text, opaque value) in a
// combo box and hands back the value of the one the user confirms.
#include <QDialog>
#include <QList>
#include <QString>

#include <memory>

#include "common/WinMovable.h"

class Ui_DataSourceSelForm;

class DataSourceSelForm final : public QDialog {
    Q_OBJECT
public:
    // One entry; data is handed back as it is and not owned.
    struct _SelItem {
        _SelItem(QString icon, QString text, void* data);
        QString icon;  // resource path of the entry's icon
        QString text;
        void* data;
    };

    explicit DataSourceSelForm(QWidget* parent);
    ~DataSourceSelForm() override;

    // Shows label above the entries and runs the dialog: the chosen entry's data, or null
    // when the dialog was cancelled. A single entry is chosen from the start; with more
    // (or none) the user must choose.
    void* execSel(QString label, QList<_SelItem> items);

protected slots:
    void onBtnOkPressed();

private:
    WinMovable mover;
    std::unique_ptr<Ui_DataSourceSelForm> ui;
};
