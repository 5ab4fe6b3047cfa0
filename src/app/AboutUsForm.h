#pragma once
// The About box: the program's icon, name and version, the copyright line with the
// current year and the link to the home page.
#include <QDialog>

#include <memory>

#include "common/WinMovable.h"

class Ui_AboutUsForm;

class AboutUsForm final : public QDialog {
    Q_OBJECT
public:
    explicit AboutUsForm(QWidget* parent);
    ~AboutUsForm() override;

private:
    WinMovable mover;
    std::unique_ptr<Ui_AboutUsForm> ui;
};
