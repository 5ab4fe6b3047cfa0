#pragma once
// The small dialog that asks which local database a backup goes into: one of the
// existing ones (the messages are merged into it) or a new name.
#include <QDialog>
#include <QString>
#include <QStringList>

#include <memory>

#include "common/WinMovable.h"

class Ui_LocalDbSelForm;

class LocalDbSelForm final : public QDialog {
    Q_OBJECT
public:
    // names: the existing local databases, listed after an empty first entry; name: the
    // proposed name, put in the edit field when not empty.
    LocalDbSelForm(const QStringList& names, const QString& name, QWidget* parent);
    ~LocalDbSelForm() override;

    // Runs the dialog; the confirmed name as typed (blanks around it kept), or an empty
    // text when the dialog was cancelled.
    QString execGetDbName();

    // True when text may name a local database: not blank, none of \ / : * ? " < > |
    // line feed, carriage return or tab, and not "." or "..".
    static bool isValidName(const QString& text);

protected slots:
    void onBtnOkPress();

private:
    WinMovable mover;
    QString name;
    std::unique_ptr<Ui_LocalDbSelForm> ui;
};
