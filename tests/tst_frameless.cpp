// Frameless windows: dragging, the Escape key, and the style sheet with its pictures.
#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QtTest>

#include "common/WinMovable.h"
#include "guitest.h"
#include "testutil.h"

class TestFrameless : public QObject {
    Q_OBJECT
private slots:
    void drag_data();
    void drag();
    void escapeIsSwallowed();
    void styleSheetReadOnce();
    void pictures_data();
    void pictures();
};

namespace {

// Builds the event with the local position and its screen position from mapToGlobal, then delivers
// it at once through sendEvent, so no event loop has to run. The button is the one that changed
// and buttons is the set held after the event.
void sendMouse(QWidget* w, QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent ev(type, pos, w->mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &ev);
}

}  // namespace

// The shift column is the window's expected move, which is moveTo minus press while the button is
// held: for the first row, (30,25) - (10,10) = (20,15). Rows with (0,0) expect the window to stay
// where it was.
void TestFrameless::drag_data() {
    QTest::addColumn<bool>("onChild");
    QTest::addColumn<int>("button");
    QTest::addColumn<QPoint>("press");
    QTest::addColumn<bool>("releaseFirst");
    QTest::addColumn<QPoint>("moveTo");
    QTest::addColumn<QPoint>("shift");

    QTest::newRow("left button drags")
        << false << int(Qt::LeftButton) << QPoint(10, 10) << false << QPoint(30, 25) << QPoint(20, 15);
    QTest::newRow("drag back and up")
        << false << int(Qt::LeftButton) << QPoint(50, 40) << false << QPoint(20, 10) << QPoint(-30, -30);
    QTest::newRow("right button never drags")
        << false << int(Qt::RightButton) << QPoint(10, 10) << false << QPoint(30, 25) << QPoint(0, 0);
    QTest::newRow("press at the corner is no press")
        << false << int(Qt::LeftButton) << QPoint(0, 0) << false << QPoint(30, 25) << QPoint(0, 0);
    QTest::newRow("release stops the drag")
        << false << int(Qt::LeftButton) << QPoint(10, 10) << true << QPoint(30, 25) << QPoint(0, 0);
    // A label ignores the mouse, so the press reaches the window in its coordinates.
    QTest::newRow("grabbed on a label")
        << true << int(Qt::LeftButton) << QPoint(5, 5) << false << QPoint(25, 5) << QPoint(20, 0);
}

void TestFrameless::drag() {
    QFETCH(bool, onChild);
    QFETCH(int, button);
    QFETCH(QPoint, press);
    QFETCH(bool, releaseFirst);
    QFETCH(QPoint, moveTo);
    QFETCH(QPoint, shift);

    // The mover is attached before the window is placed and shown, so it already sees the first
    // press.
    QDialog window(nullptr, Qt::Dialog | Qt::FramelessWindowHint);
    window.resize(200, 120);
    auto* label = new QLabel(QStringLiteral("surface"), &window);
    label->setGeometry(40, 40, 100, 30);
    WinMovable mover(&window);
    window.move(100, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Taken after the window is exposed, so the expected position is measured from where the
    // window was actually shown.
    const QPoint start = window.pos();

    QWidget* target = onChild ? static_cast<QWidget*>(label) : &window;
    const auto b = Qt::MouseButton(button);
    sendMouse(target, QEvent::MouseButtonPress, press, b, b);
    // The release comes before the move, and the move then carries no held button. That is why
    // this row expects a zero shift.
    if (releaseFirst) sendMouse(target, QEvent::MouseButtonRelease, press, b, Qt::NoButton);
    sendMouse(target, QEvent::MouseMove, moveTo, Qt::NoButton, releaseFirst ? Qt::NoButton : b);
    // Polls window.pos() until it equals start + shift or 30 s pass. Rows that expect no move pass
    // on the first check.
    QTRY_COMPARE_WITH_TIMEOUT(window.pos(), start + shift, 30000);
}

void TestFrameless::escapeIsSwallowed() {
    QDialog dialog(nullptr, Qt::Dialog | Qt::FramelessWindowHint);
    WinMovable mover(&dialog);
    bool stillOpen = false;
    // The lambda presses Escape while the dialog's exec runs and records whether it is still
    // visible. It then ends the loop with done(7), so exec returns 7 only if Escape did not end it
    // first. The returned object is kept in a local while exec runs.
    const auto driver = guitest::onModal<QDialog>([&](QDialog* d) {
        QTest::keyClick(d, Qt::Key_Escape);
        stillOpen = d->isVisible();
        d->done(7);
    });
    QCOMPARE(dialog.exec(), 7);
    QVERIFY(stillOpen);

    // Without the mover the same key closes a dialog, so the test above means something.
    QDialog plain;
    const auto plainDriver = guitest::onModal<QDialog>([](QDialog* d) {
        QTest::keyClick(d, Qt::Key_Escape);
        // If Escape has already closed the dialog, done is skipped and exec returns Rejected.
        if (d->isVisible()) d->done(7);
    });
    QCOMPARE(plain.exec(), int(QDialog::Rejected));
}

void TestFrameless::styleSheetReadOnce() {
    const QString first = getStyleSheet();
    const QString second = getStyleSheet();
    QVERIFY(first.contains(QLatin1String("#ProgressForm")));
    QVERIFY(first.contains(QLatin1String("QMessageBox")));
    QVERIFY(first.contains(QLatin1String("url(:/sub_bg.jpg)")));
    QCOMPARE(second, first);
    // The second call hands out the kept text instead of reading the resource again.
    QVERIFY(first.constData() == second.constData());
}

void TestFrameless::pictures_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    QTest::newRow("dialog background") << ":/sub_bg.jpg" << QSize(480, 102);
    QTest::newRow("main window background") << ":/main_bg.jpg" << QSize(1920, 356);
}

void TestFrameless::pictures() {
    QFETCH(QString, path);
    QFETCH(QSize, size);
    // Loads from the Qt resource system. A missing or undecodable picture gives a null image, and
    // the path is then printed with the failure.
    const QImage image(path);
    QVERIFY2(!image.isNull(), qPrintable(path));
    QCOMPARE(image.size(), size);
}

TLX_TEST_MAIN(TestFrameless)
#include "tst_frameless.moc"
