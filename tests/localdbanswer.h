#pragma once
// The local-database dialog of a backup, answered from inside its modal loop.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include "app/LocalDbSelForm.h"
#include "guitest.h"

// Answers the next local-database dialog with name (Confirm), or cancels it when name
// is empty; records what the dialog offered.
struct DialogAnswer {
    QString title, label, editText, okText, closeText;
    QStringList items;
    guitest::ModalAction act;
    explicit DialogAnswer(const QString& name)
        : act(guitest::onModal<LocalDbSelForm>([this, name](LocalDbSelForm* d) {
              auto* combo = d->findChild<QComboBox*>("cbLocalDbNames");
              title = d->windowTitle();
              label = d->findChild<QLabel*>("label")->text();
              editText = combo->currentText();
              okText = d->findChild<QPushButton*>("btnOK")->text();
              closeText = d->findChild<QPushButton*>("btnClose")->text();
              for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
              const QString shot = qEnvironmentVariable("TLX_SHOT_DIR");
              if (!shot.isEmpty()) d->grab().save(shot + "/localdbsel.png");
              if (name.isEmpty()) {
                  QTest::mouseClick(d->findChild<QPushButton*>("btnClose"), Qt::LeftButton);
                  return;
              }
              combo->setEditText(name);
              QTest::mouseClick(d->findChild<QPushButton*>("btnOK"), Qt::LeftButton);
          })) {}
};
