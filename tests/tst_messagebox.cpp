// Message boxes and the error report.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkProxy>
#include <QUrlQuery>
#include <QtTest>

#include <algorithm>

#include "common/ServerBase.h"
#include "common/WinMovable.h"
#include "common/tipsutil.h"
#include "guitest.h"
#include "loopbackhttp.h"
#include "testutil.h"

// Test fixture for the program's message-box helpers and the error report sent when an error box
// is shown; each slot pair is a data table plus the test that runs once per row.
class TestMessageBox : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void question_data();
    void question();
    void boxKinds_data();
    void boxKinds();
    void buttonOrder_data();
    void buttonOrder();
    void labelHandedOut();
    void execNullBox();
    void errorReport_data();
    void errorReport();

private:
    // Loopback HTTP server that receives error reports; initTestCase installs its base URL as the
    // server base, and its requests list keeps growing until errorReport clears it for each row.
    guitest::LoopbackHttp m_server;
};

namespace {

// Undoes the report's field encoding: "!" back to "/", "-" back to "=", Base64, UTF-8.
// A field as the server reads it: form decoding ("+" is a blank, %XX a byte), then the
// report's own Base64 variant.
QString decodeField(QByteArray field) {
    // Turning '+' into a blank before percent decoding keeps an encoded "%2B" as a real '+', which
    // Base64 needs; for example, "fn5%2B" becomes "fn5+" and is not broken by a blank.
    field = QByteArray::fromPercentEncoding(field.replace('+', ' '));
    field.replace('!', '/');
    field.replace('-', '=');
    return QString::fromUtf8(QByteArray::fromBase64(field));
}

// Splits on '&' and each pair at its first '='; values stay encoded, and for a repeated key the
// last pair wins because insert overwrites.
QMap<QByteArray, QByteArray> formFields(const QByteArray& body) {
    QMap<QByteArray, QByteArray> fields;
    for (const QByteArray& pair : body.split('&')) {
        const int eq = pair.indexOf('=');
        fields.insert(pair.left(eq), pair.mid(eq + 1));
    }
    return fields;
}

// Button texts of a shown box from left to right.
QStringList buttonTextsLeftToRight(QMessageBox& box) {
    // Sorts by each button's global x so the list follows the screen layout rather than the order
    // the box holds them; positions only mean something once the box is shown.
    QList<QAbstractButton*> buttons = box.buttons();
    std::sort(buttons.begin(), buttons.end(), [](QAbstractButton* a, QAbstractButton* b) {
        return a->mapToGlobal(QPoint()).x() < b->mapToGlobal(QPoint()).x();
    });
    QStringList texts;
    for (QAbstractButton* b : buttons) texts << b->text();
    return texts;
}

// Prefix that boxes marked with a heading in boxKinds are expected to start their text with.
const char kHeading[] = "<nobr><b>Tamberlinox v1.0.0</b></nobr><br/><br/>";

}  // namespace

void TestMessageBox::initTestCase() {
    // Bypasses any system proxy so the report request reaches the loopback server directly.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    QVERIFY(m_server.listen());
    g_setServerBaseForTesting(m_server.baseUrl());
}

void TestMessageBox::question_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("answer");
    QTest::newRow("Yes") << "yes" << true;
    QTest::newRow("No") << "no" << false;
    QTest::newRow("window closed") << "close" << false;
    QTest::newRow("Escape is ignored, then closed") << "escape" << false;
}

void TestMessageBox::question() {
    QFETCH(QString, action);
    QFETCH(bool, answer);

    QString shownText;
    // Starts true so rows without Escape pass the final check; in the escape row it records
    // whether the box stayed visible after Escape, which is required.
    bool openAfterEscape = true;
    // The lambda reads and answers the box while it is open during the Tips::question call below.
    const auto driver = guitest::onModal<QMessageBox>([&](QMessageBox* box) {
        shownText = box->text();
        if (action == "yes") {
            box->button(QMessageBox::Yes)->click();
        } else if (action == "no") {
            box->button(QMessageBox::No)->click();
        } else {
            if (action == "escape") {
                QTest::keyClick(box, Qt::Key_Escape);
                openAfterEscape = box->isVisible();
            }
            // Closing without pressing a button must make question return false, as in the close
            // and escape rows.
            box->close();
        }
    });
    QCOMPARE(Tips::question(QStringLiteral("Delete <b>2</b> messages?")), answer);
    QCOMPARE(shownText, QStringLiteral("Delete <b>2</b> messages?"));
    QVERIFY(openAfterEscape);
}

void TestMessageBox::boxKinds_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QStringList>("buttons");
    QTest::addColumn<bool>("heading");
    QTest::addColumn<int>("pictureHeight");

    QTest::newRow("error") << "error" << int(QMessageBox::Critical) << QStringList{"OK"} << true << -1;
    // The information box carries the program's own picture in place of the standard icon.
    QTest::newRow("info") << "info" << int(QMessageBox::NoIcon) << QStringList{"OK"} << false << 32;
    QTest::newRow("warning") << "warning" << int(QMessageBox::Warning) << QStringList{"OK"} << false << -1;
    QTest::newRow("question") << "question" << int(QMessageBox::Question) << QStringList{"Yes", "No"} << false
                              << -1;
    QTest::newRow("trust prompt, with heading")
        << "show" << int(QMessageBox::Warning) << QStringList{"Abort", "Retry"} << true << -1;
}

void TestMessageBox::boxKinds() {
    QFETCH(QString, kind);
    QFETCH(int, icon);
    QFETCH(QStringList, buttons);
    QFETCH(bool, heading);
    QFETCH(int, pictureHeight);

    const QString msg = QStringLiteral("Line one<br/>line two");
    // What the box showed, read inside its loop and compared after it closed.
    struct Seen {
        int count = 0;
        int icon = -1;
        QString title, styleSheet, text;
        bool frameless = false, modal = false;
        Qt::TextFormat format = Qt::AutoText;
        int pictureHeight = -1;
        QStringList buttons;
    } seen;
    // Only what the box showed is compared, so clicking its last button just ends the loop,
    // whatever answer that gives.
    const auto driver = guitest::onModal<QMessageBox>([&](QMessageBox* box) {
        ++seen.count;
        seen.icon = box->icon();
        seen.title = box->windowTitle();
        seen.frameless = box->windowFlags() & Qt::FramelessWindowHint;
        seen.styleSheet = box->styleSheet();
        seen.format = box->textFormat();
        seen.modal = box->isModal();
        seen.text = box->text();
        // Only the info row checks this, expecting 32; rows with -1 skip the check.
        seen.pictureHeight = box->iconPixmap().height();
        seen.buttons = buttonTextsLeftToRight(*box);
        box->buttons().last()->click();
    });

    if (kind == "error") Tips::error(msg);
    if (kind == "info") Tips::info(msg);
    if (kind == "warning") Tips::warning(msg);
    if (kind == "question") Tips::question(msg);
    if (kind == "show")
        g_showMessageBox(QMessageBox::Warning, msg, QMessageBox::Retry | QMessageBox::Abort, true);

    QCOMPARE(seen.count, 1);
    QCOMPARE(seen.icon, icon);
    QCOMPARE(seen.title, QStringLiteral("Tamberlinox"));
    QVERIFY(seen.frameless);
    QCOMPARE(seen.styleSheet, getStyleSheet());
    QCOMPARE(seen.format, Qt::RichText);
    QVERIFY(seen.modal);
    // Only the error row and the g_showMessageBox call with true as its last argument expect the
    // heading.
    QCOMPARE(seen.text.startsWith(QLatin1String(kHeading)), heading);
    QVERIFY(seen.text.contains(msg));
    if (kind == "error") {
        QCOMPARE(seen.text,
                 QLatin1String(kHeading) + QStringLiteral("An Error Occurred. <br/><br/>") + msg +
                     QStringLiteral("<br/><br/> Or you can contact support@tamberlinox.example for help."));
    }
    if (pictureHeight > 0) QCOMPARE(seen.pictureHeight, pictureHeight);
    // Where the buttons sit is the platform's button-box layout; which ones are there is ours.
    seen.buttons.sort();
    buttons.sort();
    QCOMPARE(seen.buttons, buttons);
}

void TestMessageBox::buttonOrder_data() {
    QTest::addColumn<int>("mask");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<bool>("ordered");  // whether texts is also the order on screen
    QTest::newRow("Ok and Yes") << int(QMessageBox::Ok | QMessageBox::Yes) << QStringList{"Yes", "OK"}
                                << true;
    // With seven buttons the screen order is the platform's, so this row is compared sorted; the
    // other rows also pin the order, for example Yes left of OK.
    QTest::newRow("all seven") << int(QMessageBox::Ignore | QMessageBox::Retry | QMessageBox::Abort |
                                      QMessageBox::Cancel | QMessageBox::Ok | QMessageBox::No |
                                      QMessageBox::Yes)
                               << QStringList{"Yes", "No", "OK", "Cancel", "Abort", "Retry", "Ignore"}
                               << false;
    // Save and Help bits in the mask produce no button, so only Cancel appears.
    QTest::newRow("other bits add nothing")
        << int(QMessageBox::Save | QMessageBox::Help | QMessageBox::Cancel) << QStringList{"Cancel"} << true;
}

void TestMessageBox::buttonOrder() {
    QFETCH(int, mask);
    QFETCH(QStringList, texts);
    QFETCH(bool, ordered);
    // The box is shown without exec and the test waits until it is exposed, so
    // buttonTextsLeftToRight reads real screen positions.
    QSharedPointer<QMessageBox> box = g_messageBox(QMessageBox::Information, "x", mask, nullptr, false);
    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box.data()));
    QStringList shown = buttonTextsLeftToRight(*box);
    if (!ordered) {
        shown.sort();
        texts.sort();
    }
    QCOMPARE(shown, texts);
}

void TestMessageBox::labelHandedOut() {
    QWidget* label = nullptr;
    // Passing &label gets the box's text label back; the checks tie it to the box by object name,
    // by text and by its top-level window.
    QSharedPointer<QMessageBox> box = g_messageBox(
        QMessageBox::Warning, "See <a href=\"https://x.example/\">help</a>", QMessageBox::Ok, &label, false);
    QVERIFY(label);
    QCOMPARE(label->objectName(), QStringLiteral("qt_msgbox_label"));
    QCOMPARE(qobject_cast<QLabel*>(label)->text(), box->text());
    QVERIFY(label->window() == box.data());

    // The answer of g_execMessageBox is the clicked button.
    const auto driver = guitest::clickOnNextBox(QMessageBox::Ok);
    QCOMPARE(g_execMessageBox(box), int(QMessageBox::Ok));
}

void TestMessageBox::execNullBox() {
    // A null box pointer yields 0 rather than any button code.
    QCOMPARE(g_execMessageBox(QSharedPointer<QMessageBox>()), 0);
}

void TestMessageBox::errorReport_data() {
    QTest::addColumn<QString>("msg");
    QTest::addColumn<QByteArray>("field");  // the encoded field, when given literally
    QTest::addColumn<QString>("errText");   // what the field decodes to

    // Rows with a literal field pin the exact encoding: "ab" is "YWI=" in Base64, so padding
    // becomes '-'; "ab?" gives "YWI/", so slash becomes '!'; "~~~" gives "fn5+", so '+' is sent as
    // %2B. Rows with an empty field check only the decoded text.
    QTest::newRow("Base64 padding as -") << "ab" << QByteArray("YWI-") << "ab";
    QTest::newRow("slash as !") << "ab?" << QByteArray("YWI!") << "ab?";
    QTest::newRow("plus percent-encoded") << "~~~" << QByteArray("fn5%2B") << "~~~";
    // Every case and spacing of a br tag becomes CRLF, while the angle brackets of any other tag,
    // including the look-alike brx, are escaped.
    QTest::newRow("br in every spelling")
        << "a<br>b<BR/>c< br />d<Br  />e" << QByteArray() << "a\r\nb\r\nc\r\nd\r\ne";
    QTest::newRow("other tags defused")
        << "<b>Disk</b> <brx> full" << QByteArray() << "&lt;b&gt;Disk&lt;/b&gt; &lt;brx&gt; full";
    QTest::newRow("non-ASCII as UTF-8")
        << QString::fromUtf8("Datei „Ä“ fehlt") << QByteArray() << QString::fromUtf8("Datei „Ä“ fehlt");
}

void TestMessageBox::errorReport() {
    QFETCH(QString, msg);
    QFETCH(QByteArray, field);
    QFETCH(QString, errText);

    // Clearing first makes the count below see only this row's report.
    m_server.requests.clear();
    const auto driver = guitest::clickOnNextBox(QMessageBox::Ok);
    Tips::error(msg);
    // The report arrives after the box is answered and not at once, so the check waits up to 30
    // seconds for exactly one request.
    QTRY_COMPARE_WITH_TIMEOUT(m_server.requests.size(), 1, 30000);

    const guitest::HttpRequest& req = m_server.requests.first();
    QCOMPARE(req.requestLine, QByteArray("POST /err_report.php HTTP/1.1"));
    QCOMPARE(req.headers.value("content-type"), QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(req.headers.value("host"),
             QByteArray("127.0.0.1:") + QByteArray::number(QUrl(m_server.baseUrl()).port()));
    // The body must begin with the prod and ver fields in this order, using fixed encoded values,
    // followed by err.
    QVERIFY(req.body.startsWith("prod=VGFtYmVybGlub3g-&ver=MS4wLjAoMjAzKQ--&err="));

    const QMap<QByteArray, QByteArray> fields = formFields(req.body);
    // QMap keeps its keys sorted, so this asserts the three fields in alphabetical order and that
    // no other field was sent.
    QCOMPARE(fields.keys(), (QList<QByteArray>{"err", "prod", "ver"}));
    if (!field.isEmpty()) QCOMPARE(fields.value("err"), field);
    QCOMPARE(decodeField(fields.value("err")), errText);
}

TLX_TEST_MAIN(TestMessageBox)
#include "tst_messagebox.moc"
