// The device selection dialog: which entry is chosen at the start, Confirm without a
// choice, Cancel and Escape, and the value handed back.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTranslator>
#include <QtTest>

#include "app/DataSourceSelForm.h"
#include "guitest.h"
#include "testutil.h"

class TestDeviceSel : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // The dialog's texts, including the warning box text compared in the tests, are checked in
        // English, so the English translation must load from resources before any dialog is built.
        QVERIFY(m_translator.load(":/en.qm"));
        QApplication::installTranslator(&m_translator);
    }
    void choice_data();
    void choice();
    void cancelReturnsNull();
    void escapeKeepsItOpen();

private:
    // A member, so the installed translator stays alive for the whole test run.
    QTranslator m_translator;
};

// Traced rows: with one entry the dialog shows index 0, a single Confirm returns values[0] = 11
// and no warning appears; with two or three entries it shows -1, the first Confirm warns once,
// then picking 1 returns 22 and picking 0 returns 11.
void TestDeviceSel::choice_data() {
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("preselected");  // current index when the dialog shows
    QTest::addColumn<int>("pick");         // the entry chosen after a first Confirm, -1 none
    QTest::addColumn<int>("expected");     // the entry whose value comes back, -1 null
    QTest::addColumn<int>("warnings");     // "Need to select a Device to continue." boxes
    QTest::newRow("one entry, chosen from the start") << 1 << 0 << -1 << 0 << 0;
    QTest::newRow("two entries, Confirm first warns") << 2 << -1 << 1 << 1 << 1;
    QTest::newRow("three entries, the first chosen") << 3 << -1 << 0 << 0 << 1;
}

void TestDeviceSel::choice() {
    QFETCH(int, entries);
    QFETCH(int, preselected);
    QFETCH(int, pick);
    QFETCH(int, expected);
    QFETCH(int, warnings);
    // Its texts list is compared below with the warning text to count the boxes shown during
    // execSel.
    guitest::BoxRecorder boxes;
    // Three values bound the rows to at most three entries; each item carries a pointer into this
    // array, and the result is checked by address.
    int values[3] = {11, 22, 33};
    QList<DataSourceSelForm::_SelItem> items;
    for (int i = 0; i < entries; ++i)
        items << DataSourceSelForm::_SelItem(":res/iphone.png", QStringLiteral("<b>Phone %1</b>").arg(i),
                                             &values[i]);
    // -2 stays only if the modal callback never ran, which makes the comparison below fail.
    int shownIndex = -2;
    QString label;
    QStringList texts;
    DataSourceSelForm dialog(nullptr);
    auto action = guitest::onModal<DataSourceSelForm>([&](DataSourceSelForm* d) {
        auto* combo = d->findChild<QComboBox*>("cbDevice");
        shownIndex = combo->currentIndex();
        label = d->findChild<QLabel*>("lbSelDevice")->text();
        for (int i = 0; i < combo->count(); ++i) texts << combo->itemText(i);
        auto* ok = d->findChild<QPushButton*>("btnOK");
        // With nothing chosen, the first Confirm must only warn and leave the dialog visible; the
        // entry is picked before the second click.
        if (shownIndex == -1) {
            ok->click();
            QVERIFY(d->isVisible());
            combo->setCurrentIndex(pick);
        }
        ok->click();
    });
    void* result = dialog.execSel(QStringLiteral("Please select an iPhone:"), items);
    QCOMPARE(shownIndex, preselected);
    QCOMPARE(label, QStringLiteral("Please select an iPhone:"));
    QCOMPARE(texts.size(), entries);
    // The last entry's text comes back exactly as given, markup included.
    QCOMPARE(texts.value(entries - 1), QStringLiteral("<b>Phone %1</b>").arg(entries - 1));
    QCOMPARE(result, expected < 0 ? nullptr : static_cast<void*>(&values[expected]));
    QCOMPARE(boxes.texts.count(QStringLiteral("Need to select a Device to continue.")), warnings);
    // Checking the total count too ensures no box other than the warning appeared.
    QCOMPARE(boxes.texts.size(), warnings);
}

// With one entry Confirm returns its value; with none, Confirm only warns and Close returns null,
// so exactly one warning is recorded across both passes. The last part shows Close returns null
// even when an entry is present.
void TestDeviceSel::cancelReturnsNull() {
    guitest::BoxRecorder boxes;
    int value = 1;
    for (int entries : {0, 1}) {
        QList<DataSourceSelForm::_SelItem> items;
        if (entries) items << DataSourceSelForm::_SelItem(":res/iphone.png", "Phone", &value);
        DataSourceSelForm dialog(nullptr);
        auto action = guitest::onModal<DataSourceSelForm>([&](DataSourceSelForm* d) {
            // With no entry, Confirm only warns.
            d->findChild<QPushButton*>("btnOK")->click();
            if (entries == 0) d->findChild<QPushButton*>("btnClose")->click();
        });
        void* result = dialog.execSel("label", items);
        QCOMPARE(result, entries ? static_cast<void*>(&value) : nullptr);
    }
    QCOMPARE(boxes.texts, QStringList{"Need to select a Device to continue."});
    DataSourceSelForm dialog(nullptr);
    auto action = guitest::onModal<DataSourceSelForm>(
        [](DataSourceSelForm* d) { d->findChild<QPushButton*>("btnClose")->click(); });
    QCOMPARE(dialog.execSel("label", {DataSourceSelForm::_SelItem(":res/iphone.png", "Phone", &value)}),
             nullptr);
}

// Escape must leave the dialog open, so the following Confirm still returns the value; the fixed
// size and frameless flag are checked after it closes.
void TestDeviceSel::escapeKeepsItOpen() {
    int value = 1;
    bool openAfterEscape = false;
    DataSourceSelForm dialog(nullptr);
    auto action = guitest::onModal<DataSourceSelForm>([&](DataSourceSelForm* d) {
        QTest::keyClick(d, Qt::Key_Escape);
        openAfterEscape = d->isVisible();
        d->findChild<QPushButton*>("btnOK")->click();
    });
    QCOMPARE(dialog.execSel("label", {DataSourceSelForm::_SelItem(":res/iphone.png", "Phone", &value)}),
             static_cast<void*>(&value));
    QVERIFY(openAfterEscape);
    QCOMPARE(dialog.size(), QSize(421, 152));
    QVERIFY(dialog.windowFlags() & Qt::FramelessWindowHint);
}

TLX_TEST_MAIN(TestDeviceSel)
#include "tst_devicesel.moc"
