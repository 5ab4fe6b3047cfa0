// The print run over a message source (progress, cancel, page limit) and the print
// preview that asks for it.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>
#include <QtTest>

#include "common/ProgressForm.h"
#include "guitest.h"
#include "printtestutil.h"
#include "testutil.h"
#include "view/PrintWAMsgsExec.h"
#include "view/PrintWAMsgsPreview.h"

using namespace printtest;

namespace {

QSharedPointer<WAMsgsListSource> listOf(int count, int linesEach = 1) {
    QSharedPointer<WAMsgsListSource> src(new WAMsgsListSource);
    for (int i = 0; i < count; ++i)
        src->msgs << textMessage(lines(QString("m%1").arg(i), linesEach), i % 2 == 1, kDay + i);
    return src;
}

// A source whose store fails on every read: it has a size, but gives default messages.
class FailingSource : public AbsWAMsgsSource {
public:
    qint64 size() override { return 3; }
    _Message msg(qint64) override { return _Message(); }
    QHash<_ChatSession*, PAbsWAMsgsSource> chatMsgs() override { return {}; }
};

}  // namespace

class TestPrintRun : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void progressFromIndex();
    void emptyAndBeyond_data();
    void emptyAndBeyond();
    void cancel_data();
    void cancel();
    void pageLimit();
    void failingReads();
    void printerFails();
    void preview();
    void previewShowsBubbles();

private:
    QString pdf(const QString& name) { return m_tmp.filePath(name + ".pdf"); }
    QTemporaryDir m_tmp;
    QTranslator m_translator;
};

void TestPrintRun::initTestCase() {
    QVERIFY(m_tmp.isValid());
    QVERIFY(m_translator.load(":/en.qm"));
    QApplication::installTranslator(&m_translator);
}

void TestPrintRun::progressFromIndex() {
    ProgressForm form(QString(), nullptr);
    form.setVisible(true);
    auto* bar = form.findChild<QProgressBar*>("progressBar");
    QVERIFY(bar);
    int highest = -1;
    connect(bar, &QProgressBar::valueChanged, this, [&](int v) { highest = qMax(highest, v); });

    QPrinter printer(QPrinter::ScreenResolution);
    setupPdfPrinter(printer, pdf("progress"));
    PrintWAMsgsExec run(&printer, listOf(1000), 500, &form, 100, 0, nullptr);
    QList<QPair<int, int>> reports;
    connect(&run, &PrintWAMsgsExec::updateProgress, this,
            [&](int cur, int total) { reports.append(qMakePair(cur, total)); });
    run.exec();

    QCOMPARE(run.printed, qint64(500));
    QVERIFY(!run.limitReached);
    // The percentage counts messages printed in this run against the whole source.
    QCOMPARE(highest, 49);
    // Before each message: the count so far from 0, never once more after the last.
    QCOMPARE(reports.size(), 500);
    for (int i = 0; i < reports.size(); ++i) QCOMPARE(reports[i], qMakePair(i, 1000));
    // Success closes the form without a message.
    QCOMPARE(form.result(), 1);
    QVERIFY(!form.isVisible());
    QVERIFY(!form.isCancel());
}

void TestPrintRun::emptyAndBeyond_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("first");
    QTest::newRow("empty source") << 0 << 0;
    QTest::newRow("first index at the end") << 5 << 5;
    QTest::newRow("first index beyond the end") << 5 << 9;
}

void TestPrintRun::emptyAndBeyond() {
    QFETCH(int, size);
    QFETCH(int, first);
    ProgressForm form(QString(), nullptr);
    form.setVisible(true);
    QString status;
    auto* label = form.findChild<QLabel*>("lbStatus");
    QVERIFY(label);
    QPrinter printer(QPrinter::ScreenResolution);
    const QString file = pdf(QString("empty-%1-%2").arg(size).arg(first));
    setupPdfPrinter(printer, file);
    PrintWAMsgsExec run(&printer, listOf(size), first, &form, 100, 0, nullptr);
    int reports = 0;
    connect(&run, &PrintWAMsgsExec::updateProgress, this, [&](int, int) {
        ++reports;
        status = label->text();
    });
    run.exec();
    QCOMPARE(run.printed, qint64(0));
    QCOMPARE(reports, 0);
    QCOMPARE(label->text(), QString("Printing..."));
    QCOMPARE(form.result(), 1);
    // One page with its frame and number 1.
    if (havePoppler()) {
        QCOMPARE(pdfPages(file), 1);
        QCOMPARE(pdfText(file, 1).trimmed(), QString("1"));
    }
}

void TestPrintRun::cancel_data() {
    QTest::addColumn<bool>("throughForm");
    QTest::newRow("setCancel") << false;
    QTest::newRow("form cancelled") << true;
}

void TestPrintRun::cancel() {
    QFETCH(bool, throughForm);
    ProgressForm form(QString(), nullptr);
    form.setVisible(true);
    QPrinter printer(QPrinter::ScreenResolution);
    const QString file = pdf(QString("cancel-%1").arg(throughForm));
    setupPdfPrinter(printer, file);
    PrintWAMsgsExec run(&printer, listOf(200, 8), 0, &form, 100, 0, nullptr);
    connect(&run, &PrintWAMsgsExec::updateProgress, this, [&](int cur, int) {
        // Arrives as an event while message 40 is printed: seen before message 41.
        if (cur != 40) return;
        if (throughForm)
            QTimer::singleShot(0, &form, [&form]() { form.done(0); });
        else
            QTimer::singleShot(0, &run, &PrintWAMsgsExec::setCancel);
    });
    run.exec();
    QCOMPARE(run.printed, qint64(41));
    QVERIFY(!run.limitReached);
    // The pages painted so far are kept.
    if (havePoppler()) QVERIFY(pdfPages(file) >= 2);
}

void TestPrintRun::pageLimit() {
    if (!havePoppler()) QSKIP("pdfinfo is not installed");
    // Messages of varied height, enough for well over 100 pages.
    QSharedPointer<WAMsgsListSource> src(new WAMsgsListSource);
    for (int i = 0; i < 900; ++i) src->msgs << textMessage(lines(QString("m%1").arg(i), 4 + (i * 5) % 17));
    QPrinter printer(QPrinter::ScreenResolution);
    setupPdfPrinter(printer, pdf("limit-a"));
    PrintWAMsgsExec first(&printer, src, 0, nullptr, 100, 0, nullptr);
    first.exec();
    QVERIFY(first.limitReached);
    QVERIFY(first.printed > 0 && first.printed < 900);
    QCOMPARE(pdfPages(pdf("limit-a")), 100);
    QCOMPARE(pdfText(pdf("limit-a"), 100).trimmed(), QString("100"));

    // The message that did not fit opens the next part, whose pages count on.
    QPrinter next(QPrinter::ScreenResolution);
    setupPdfPrinter(next, pdf("limit-b"));
    PrintWAMsgsExec second(&next, src, first.printed, nullptr, 100, 1, nullptr);
    second.exec();
    QVERIFY(second.printed > 0);
    QCOMPARE(pdfText(pdf("limit-b"), 1).trimmed(), QString("101"));
}

void TestPrintRun::failingReads() {
    QPrinter printer(QPrinter::ScreenResolution);
    setupPdfPrinter(printer, pdf("failing"));
    PrintWAMsgsExec run(&printer, PAbsWAMsgsSource(new FailingSource), 0, nullptr, 100, 0, nullptr);
    run.exec();
    QCOMPARE(run.printed, qint64(3));
    QVERIFY(!run.paintFailed);
}

void TestPrintRun::printerFails() {
    // A file below a plain file can never be created.
    QVERIFY(testutil::writeFile(m_tmp.filePath("plain"), "x"));
    QPrinter printer(QPrinter::ScreenResolution);
    setupPdfPrinter(printer, m_tmp.filePath("plain/out.pdf"));
    ProgressForm form(QString(), nullptr);
    form.setVisible(true);
    QString shown;
    auto box = guitest::onModal<QMessageBox>([&shown](QMessageBox* b) {
        shown = b->text();
        b->button(QMessageBox::Ok)->click();
    });
    PrintWAMsgsExec run(&printer, listOf(5), 0, &form, 100, 0, nullptr);
    run.exec();
    QTRY_VERIFY_WITH_TIMEOUT(!form.isVisible(), 30000);
    QVERIFY(run.paintFailed);
    QCOMPARE(run.printed, qint64(0));
    // Not reported as success.
    QVERIFY(form.isCancel());
    QVERIFY(shown.contains("could not be painted on"));
}

void TestPrintRun::preview() {
    // Closing while no dialog is open does nothing.
    PrintWAMsgsPreview idle(nullptr);
    idle.close();

    QSharedPointer<WAMsgsListSource> src = listOf(30, 2);
    PrintWAMsgsPreview preview(nullptr);
    int requests = 0;
    qint64 printed = -1;
    connect(&preview, &PrintWAMsgsPreview::previewPaintRequest, this,
            [&](PrintWAMsgsPreview* from, QPrinter* printer, PAbsWAMsgsSource messages) {
                ++requests;
                QCOMPARE(from, &preview);
                QCOMPARE(messages.data(), static_cast<AbsWAMsgsSource*>(src.data()));
                QCOMPARE(printer->pageLayout().pageSize().id(), QPageSize::A4);
                QCOMPARE(printer->pageLayout().orientation(), QPageLayout::Portrait);
                QCOMPARE(printer->pageLayout().margins(QPageLayout::Point), QMarginsF(20, 20, 20, 20));
                PrintWAMsgsExec run(printer, messages, 0, nullptr, 100, 0, nullptr);
                run.exec();
                printed = run.printed;
            });
    QString title;
    bool modal = false;
    bool stillOpenAfterClose = false;
    auto act = guitest::onModal<QPrintPreviewDialog>([&](QPrintPreviewDialog* dlg) {
        title = dlg->windowTitle();
        modal = dlg->isModal() && dlg->windowModality() == Qt::ApplicationModal;
        preview.close();
        // Closes only once the event loop runs again.
        stillOpenAfterClose = dlg->isVisible();
    });
    preview.previewExec(src);
    QCOMPARE(title, QString("Print Messages"));
    QVERIFY(modal);
    QVERIFY(stillOpenAfterClose);
    QVERIFY(requests >= 1);
    QCOMPARE(printed, qint64(30));
    // After the dialog closed, close() has nothing to act on.
    preview.close();
}

void TestPrintRun::previewShowsBubbles() {
    // What the user sees in the preview: the chat's pages, A4, with the bubbles painted.
    QSharedPointer<WAMsgsListSource> src = listOf(12, 2);
    PrintWAMsgsPreview preview(nullptr);
    connect(&preview, &PrintWAMsgsPreview::previewPaintRequest, this,
            [](PrintWAMsgsPreview*, QPrinter* printer, PAbsWAMsgsSource messages) {
                PrintWAMsgsExec run(printer, messages, 0, nullptr, 100, 0, nullptr);
                run.exec();
            });
    QImage shot;
    auto act = guitest::onModal<QPrintPreviewDialog>([&](QPrintPreviewDialog* dlg) {
        dlg->resize(700, 900);
        // The new size is laid out once the posted layout requests have run; the pages are
        // there once the preview has been generated.
        QCoreApplication::processEvents();
        auto* pages = dlg->findChild<QPrintPreviewWidget*>();
        if (!QTest::qWaitFor([pages] { return pages && pages->pageCount() > 0; }, 30000))
            qWarning("the preview shows no page");
        if (pages) shot = pages->grab().toImage().convertToFormat(QImage::Format_RGB32);
        dlg->close();
    });
    preview.previewExec(src);
    QVERIFY(!shot.isNull());
    const QString png = QCoreApplication::applicationDirPath() + "/print_preview.png";
    QVERIFY(shot.save(png));
    qInfo("preview: %s", qPrintable(png));

    // The sheet: the outermost white, in A4's proportions.
    QRect paper;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (shot.pixel(x, y) == qRgb(255, 255, 255)) paper |= QRect(x, y, 1, 1);
    QVERIFY(paper.width() > 300);
    const double ratio = double(paper.width()) / paper.height();
    QVERIFY2(qAbs(ratio - 210.0 / 297.0) < 0.01, qPrintable(QString::number(ratio)));

    // The page's background fills most of it; sent bubbles (the fill of the outgoing
    // pictures) stand only on its right half.
    const auto near = [](QRgb a, QRgb b) {
        return qAbs(qRed(a) - qRed(b)) <= 4 && qAbs(qGreen(a) - qGreen(b)) <= 4 &&
               qAbs(qBlue(a) - qBlue(b)) <= 4;
    };
    const QImage& fill = BB2_PICS()[4];
    QVERIFY(!fill.isNull());
    const QRgb sent = fill.pixel(fill.width() / 2, fill.height() / 2);
    int background = 0, sentLeft = 0, sentRight = 0;
    for (int y = paper.top(); y <= paper.bottom(); ++y)
        for (int x = paper.left(); x <= paper.right(); ++x) {
            const QRgb p = shot.pixel(x, y);
            if (near(p, BG_COLOR.rgb())) ++background;
            if (near(p, sent)) (x < paper.center().x() ? sentLeft : sentRight)++;
        }
    QVERIFY2(background > paper.width() * paper.height() / 2, qPrintable(QString::number(background)));
    QVERIFY(sentRight > 1000);
    QCOMPARE(sentLeft, 0);
}

TLX_TEST_MAIN(TestPrintRun)
#include "tst_printrun.moc"
