// PDF export: file names of chats, files of at most 100 pages with page numbers that
// count on, progress texts, cancel, and files that cannot be written.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>
#include <QTranslator>
#include <QtTest>

#include <memory>

#ifdef Q_OS_LINUX
#include <signal.h>
#include <sys/resource.h>
#endif

#include "common/ProgressForm.h"
#include "common/utf8mac.h"
#include "guitest.h"
#include "printtestutil.h"
#include "testutil.h"
#include "view/ChatExportFileName.h"
#include "view/ExportMessagesPdf.h"
#include "view/PrintWAMsgsExec.h"

using namespace printtest;

namespace {

// A chat of the store with a name and an address; a group when subject is set.
struct Chat {
    _ChatSession chat;
    _GroupInfo group;
    Chat(const QString& name, const QString& jid, bool isGroup, double last = 0) {
        chat.ZPARTNERNAME = name;
        chat.ZCONTACTJID = jid;
        chat.ZLASTMESSAGEDATE = last;
        if (isGroup) chat.group = &group;
    }
};

// Messages of varied height: the first line names the message.
void addMessages(WAMsgsListSource& src, _ChatSession* chat, int count, int linesFrom, int linesSpread) {
    for (int i = 0; i < count; ++i)
        src.msgs << textMessage(lines(QString("m%1").arg(i), linesFrom + (i * 5) % linesSpread), i % 4 == 0,
                                kDay + i, chat);
}

// A list source that also holds chats without messages.
class SourceWithEmptyChat : public WAMsgsListSource {
public:
    _ChatSession* empty = nullptr;
    QHash<_ChatSession*, PAbsWAMsgsSource> chatMsgs() override {
        QHash<_ChatSession*, PAbsWAMsgsSource> out = WAMsgsListSource::chatMsgs();
        out.insert(empty, PAbsWAMsgsSource(new WAMsgsListSource));
        return out;
    }
};

// What the user saw of one export: the texts of the progress line while it ran, and
// the message box at its end.
struct ExportRun {
    QStringList progressTexts;
    QString boxText;
    bool boxShown = false;
    bool formCancelled = false;
};

// Runs an export of src into folder the way the window does (a form shown without
// modality, the export in the GUI thread). cancelAt, when given, is called with each
// new progress text and cancels the export like the user when it answers true.
ExportRun runExport(const QString& folder, PAbsWAMsgsSource src,
                    std::function<bool(const QString&)> cancelAt = nullptr) {
    ExportRun r;
    ProgressForm form(QString(), nullptr);
    auto* label = form.findChild<QLabel*>("lbProgress");
    ExportMessagesPdf exporter{QDir(folder), &form, src, nullptr};
    form.setVisible(true);
    QTimer watch;
    watch.setInterval(0);
    QObject::connect(&watch, &QTimer::timeout, [&]() {
        const QString text = label->text();
        if (!r.progressTexts.isEmpty() && r.progressTexts.last() == text) return;
        r.progressTexts << text;
        if (cancelAt && cancelAt(text)) {
            // The form's Cancel, once confirmed.
            emit form.userCancel();
            form.done(0);
            watch.stop();
        }
    });
    watch.start();
    auto box = guitest::onModal<QMessageBox>([&r](QMessageBox* b) {
        r.boxShown = true;
        r.boxText = b->text();
        b->button(QMessageBox::Ok)->click();
    });
    exporter.exec();
    // The form ends with the export's last report (after its box) or with the cancel.
    if (!QTest::qWaitFor([&form] { return !form.isVisible(); }, 30000)) qWarning("the form did not end");
    r.formCancelled = form.isCancel();
    return r;
}

QStringList filesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files, QDir::Name);
}

}  // namespace

class TestPdfExport : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void fileName_data();
    void fileName();
    void partsOfHundredPages();
    void emptySources_data();
    void emptySources();
    void cancelInSecondFile();
    void cannotWrite();
    void diskFull();
    void longChatName();
    void equalNames();
    void progressOfPercentNames();
    void equalNamesWithEscapes();
    void errorShowsThePath();

private:
    QTemporaryDir m_tmp;
    QTranslator m_translator;
};

void TestPdfExport::initTestCase() {
    QVERIFY(m_tmp.isValid());
    QVERIFY(m_translator.load(":/en.qm"));
    QApplication::installTranslator(&m_translator);
}

void TestPdfExport::fileName_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("jid");
    QTest::addColumn<bool>("isGroup");
    QTest::addColumn<bool>("noChat");
    QTest::addColumn<int>("part");
    QTest::addColumn<QString>("expected");
    const QString user = "4915550100@s.whatsapp.net";
    QTest::newRow("no chat") << ""
                             << "" << false << true << 1 << "unknown-chat";
    QTest::newRow("no chat, part 3") << ""
                                     << "" << false << true << 3 << "unknown-chat_3";
    QTest::newRow("personal chat") << "Ann" << user << false << false << 1 << "Ann(4915550100)";
    QTest::newRow("part 0 adds nothing") << "Ann" << user << false << false << 0 << "Ann(4915550100)";
    QTest::newRow("part 2") << "Ann" << user << false << false << 2 << "Ann(4915550100)_2";
    QTest::newRow("partner without a name") << "" << user << false << false << 1 << "4915550100";
    QTest::newRow("group") << "Family"
                           << "120363-99@g.us" << true << false << 1 << "Family";
    QTest::newRow("group without subject") << ""
                                           << "120363-99@g.us" << true << false << 12 << "Group120363-99_12";
    QTest::newRow("tab, line breaks, no-break space, directional marks")
        << QString("A\tB\nC\rD") + QChar(0x00A0) + "E" + QChar(0x202A) + "F" + QChar(0x202C) << "1@g.us"
        << true << false << 1 << "ABCDEF";
    QTest::newRow("slash") << "a/b"
                           << "1@g.us" << true << false << 1 << "a%2fb";
    QTest::newRow("forbidden characters")
        << "x:y*z?\"<>|\\%"
        << "1@g.us" << true << false << 1 << "x%3ay%2az%3f%22%3c%3e%7c%5c%25";
    QTest::newRow("dots stay inside the folder") << ".."
                                                 << "1@g.us" << true << false << 1 << "..";
    QTest::newRow("decomposed like the Mac") << QString("Jos") + QChar(0x00E9) << "1@g.us" << true << false
                                             << 1 << QString("Jose") + QChar(0x0301);
    QTest::newRow("no name and no number") << ""
                                           << "" << false << false << 2 << "unknown-chat_2";
    // Nothing left after the cleaning: no hidden ".pdf".
    QTest::newRow("only a tab") << "\t"
                                << "1@g.us" << true << false << 1 << "unknown-chat";
    QTest::newRow("only marks, part 2")
        << QString(QChar(0x00A0)) + QChar(0x202A) << "1@g.us" << true << false << 2 << "unknown-chat_2";
    // Too long for a file: cut to whole characters and escapes, the part number kept.
    const QString cjk = QString(100, QChar(0x5BB6));
    QTest::newRow("long group subject")
        << cjk << "1@g.us" << true << false << 1 << QString(66, QChar(0x5BB6));
    QTest::newRow("long group subject, part 12")
        << cjk << "1@g.us" << true << false << 12 << QString(65, QChar(0x5BB6)) + "_12";
    QTest::newRow("long name of slashes")
        << QString(150, '/') << "1@g.us" << true << false << 2 << QString("%2f").repeated(66) + "_2";
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    QTest::newRow("long name of emoji")
        << emoji.repeated(60) << "1@g.us" << true << false << 1 << emoji.repeated(50);
}

void TestPdfExport::fileName() {
    QFETCH(QString, name);
    QFETCH(QString, jid);
    QFETCH(bool, isGroup);
    QFETCH(bool, noChat);
    QFETCH(int, part);
    QFETCH(QString, expected);
    Chat c(name, jid, isGroup);
    const QString got = chatExportFileName(noChat ? nullptr : &c.chat, part);
    QCOMPARE(got, expected);
    // Always one plain file name inside the output folder.
    QVERIFY(!got.contains('/') && !got.isEmpty());
    QVERIFY(got.toUtf8().size() <= 200);
    QCOMPARE(QFileInfo(QDir(m_tmp.path()).filePath(got + ".pdf")).absolutePath(), m_tmp.path());
}

void TestPdfExport::partsOfHundredPages() {
    if (!havePoppler()) QSKIP("poppler-utils are not installed");
    Chat family("Family", "120363-1@g.us", true);
    QSharedPointer<WAMsgsListSource> src(new WAMsgsListSource);
    addMessages(*src, &family.chat, 760, 4, 17);

    // What one 100-page run of the chat holds.
    qint64 firstRun = 0;
    {
        QPrinter printer(QPrinter::ScreenResolution);
        setupPdfPrinter(printer, m_tmp.filePath("probe.pdf"));
        PrintWAMsgsExec run(&printer, src->chatMsgs().value(&family.chat), 0, nullptr, 100, 0, nullptr);
        run.exec();
        QVERIFY(run.limitReached);
        firstRun = run.printed;
    }

    const QString folder = m_tmp.filePath("big-pdf");
    const ExportRun r = runExport(folder, src);
    QVERIFY(r.boxShown);
    QCOMPARE(r.boxText, QString("Successfully exported 760 Messages."));
    QCOMPARE(filesIn(folder), (QStringList{"Family.pdf", "Family_2.pdf", "Family_3.pdf"}));
    const QString f1 = folder + "/Family.pdf", f2 = folder + "/Family_2.pdf", f3 = folder + "/Family_3.pdf";
    for (const QString& f : {f1, f2, f3}) QVERIFY2(pdfInfo(f, "Page size").contains("(A4)"), qPrintable(f));
    QCOMPARE(pdfPages(f1), 100);
    QCOMPARE(pdfPages(f2), 100);
    QVERIFY(pdfPages(f3) >= 1 && pdfPages(f3) < 100);
    QCOMPARE(pdfText(f1, 1).trimmed(), QString("1"));
    QCOMPARE(pdfText(f2, 1).trimmed(), QString("101"));
    QCOMPARE(pdfText(f3, 1).trimmed(), QString("201"));

    // While a file is painted: "<chat>-<part>: <done>/<total>"; the second file starts
    // with the first message that did not fit on page 100 of the first.
    QVERIFY(r.progressTexts.contains("Family-1: 0/760"));
    const QString secondStart = QString("Family-2: %1/760").arg(firstRun);
    QVERIFY2(r.progressTexts.contains(secondStart), qPrintable(r.progressTexts.join(" | ").left(400)));
    for (const QString& t : r.progressTexts)
        if (t.startsWith("Family-2: ")) {
            QCOMPARE(t, secondStart);
            break;
        }

    // Each file opens with a date line: a centred bubble at the top of its first page.
    for (const QString& f : {f1, f2, f3}) {
        const QImage page = renderPage(f, 1, 96);
        QVERIFY(!page.isNull());
        int top = -1, minX = page.width(), maxX = -1;
        for (int y = 40; y < page.height() / 2 && (top < 0 || y < top + 14); ++y)
            for (int x = 40; x < page.width() - 40; ++x)
                if (qGray(page.pixel(x, y)) < 100) {
                    if (top < 0) top = y;
                    minX = qMin(minX, x);
                    maxX = qMax(maxX, x);
                }
        QVERIFY2(top >= 0 && top < 90, qPrintable(QString("%1: %2").arg(f).arg(top)));
        QVERIFY2(qAbs((minX + maxX) / 2 - page.width() / 2) <= 4,
                 qPrintable(QString("%1: %2..%3").arg(f).arg(minX).arg(maxX)));
        QVERIFY(maxX - minX < 150);
    }
}

void TestPdfExport::emptySources_data() {
    QTest::addColumn<bool>("withEmptyChat");
    QTest::newRow("empty source") << false;
    QTest::newRow("chat without messages") << true;
}

void TestPdfExport::emptySources() {
    QFETCH(bool, withEmptyChat);
    Chat quiet("Quiet", "5@s.whatsapp.net", false);
    QSharedPointer<SourceWithEmptyChat> src(new SourceWithEmptyChat);
    if (withEmptyChat) src->empty = &quiet.chat;
    const QString folder = m_tmp.filePath(QString("empty-%1").arg(withEmptyChat));
    const ExportRun r = runExport(folder, src);
    QVERIFY(r.boxShown);
    QCOMPARE(r.boxText, QString("Successfully exported 0 Messages."));
    QVERIFY(filesIn(folder).isEmpty());
}

void TestPdfExport::cancelInSecondFile() {
    if (!havePoppler()) QSKIP("poppler-utils are not installed");
    Chat family("Family", "120363-1@g.us", true);
    QSharedPointer<WAMsgsListSource> src(new WAMsgsListSource);
    addMessages(*src, &family.chat, 500, 4, 17);
    const QString folder = m_tmp.filePath("cancel-pdf");
    int secondTexts = 0;
    const ExportRun r = runExport(folder, src, [&](const QString& text) {
        return text.startsWith("Family-2: ") && ++secondTexts == 20;
    });
    // No success after a cancel; the files written so far stay.
    QVERIFY2(!r.boxShown, qPrintable(r.boxText));
    QVERIFY(r.formCancelled);
    QCOMPARE(filesIn(folder), (QStringList{"Family.pdf", "Family_2.pdf"}));
    QCOMPARE(pdfPages(folder + "/Family.pdf"), 100);
    const int second = pdfPages(folder + "/Family_2.pdf");
    QVERIFY2(second >= 1 && second < 100, qPrintable(QString::number(second)));
    QCOMPARE(pdfText(folder + "/Family_2.pdf", 1).trimmed(), QString("101"));
}

void TestPdfExport::cannotWrite() {
    Chat family("Family", "120363-1@g.us", true);
    QSharedPointer<WAMsgsListSource> src(new WAMsgsListSource);
    addMessages(*src, &family.chat, 5, 1, 3);
    // A folder below a plain file can never be made.
    QVERIFY(testutil::writeFile(m_tmp.filePath("plain"), "x"));
    const QString folder = m_tmp.filePath("plain/out-pdf");
    const ExportRun r = runExport(folder, src);
    QVERIFY(r.boxShown);
    QVERIFY2(r.boxText.contains(QDir::toNativeSeparators(folder + "/Family.pdf")), qPrintable(r.boxText));
    QVERIFY(!r.boxText.contains("Successfully"));
    QVERIFY(r.formCancelled);
}

void TestPdfExport::diskFull() {
#ifndef Q_OS_LINUX
    QSKIP("needs a limit on the size of written files");
#else
    Chat family("Family", "120363-1@g.us", true);
    QSharedPointer<WAMsgsListSource> src(new WAMsgsListSource);
    addMessages(*src, &family.chat, 60, 3, 9);
    const QString folder = m_tmp.filePath("full-pdf");
    // Writes beyond 40 kB fail as on a full disk.
    struct rlimit old;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 40000;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    const ExportRun r = runExport(folder, src);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &old), 0);
    QVERIFY(r.boxShown);
    QVERIFY2(r.boxText.contains(QDir::toNativeSeparators(folder + "/Family.pdf")), qPrintable(r.boxText));
    QVERIFY(!r.boxText.contains("Successfully"));
    QVERIFY(r.formCancelled);
#endif
}

void TestPdfExport::longChatName() {
    // A group subject of 100 CJK characters is 300 bytes, more than a file name may hold.
    Chat family(QString(100, QChar(0x5BB6)), "120363-1@g.us", true);
    QSharedPointer<WAMsgsListSource> src(new WAMsgsListSource);
    addMessages(*src, &family.chat, 3, 1, 2);
    const QString folder = m_tmp.filePath("long-pdf");
    const ExportRun r = runExport(folder, src);
    QCOMPARE(r.boxText, QString("Successfully exported 3 Messages."));
    QCOMPARE(filesIn(folder), QStringList{QString(66, QChar(0x5BB6)) + ".pdf"});
}

void TestPdfExport::equalNames() {
    if (!havePoppler()) QSKIP("poppler-utils are not installed");
    // Written latest chat first: two groups "Family", then a person whose name with
    // number reads like the second group's new name.
    Chat first("Family", "120363-1@g.us", true, 300);
    Chat second("Family", "120363-2@g.us", true, 200);
    Chat person("Family", "1@s.whatsapp.net", false, 100);
    QSharedPointer<WAMsgsListSource> src(new WAMsgsListSource);
    addMessages(*src, &first.chat, 3, 1, 2);
    // One page each: 101 pages, two files.
    for (int i = 0; i < 101; ++i)
        src->msgs << textMessage(lines(QString("p%1").arg(i), 44), false, kDay, &second.chat);
    addMessages(*src, &person.chat, 2, 1, 2);

    const QString folder = m_tmp.filePath("names-pdf");
    const ExportRun r = runExport(folder, src);
    QCOMPARE(r.boxText, QString("Successfully exported 106 Messages."));
    QCOMPARE(filesIn(folder),
             (QStringList{"Family(1)(1).pdf", "Family(1).pdf", "Family(1)_2.pdf", "Family.pdf"}));
    QCOMPARE(pdfPages(folder + "/Family.pdf"), 1);
    QCOMPARE(pdfPages(folder + "/Family(1).pdf"), 100);
    QCOMPARE(pdfPages(folder + "/Family(1)_2.pdf"), 1);
    QCOMPARE(pdfText(folder + "/Family(1)_2.pdf", 1).trimmed(), QString("101"));
    QCOMPARE(pdfPages(folder + "/Family(1)(1).pdf"), 1);
    QVERIFY(r.progressTexts.contains("Family(1)-1: 0/2"));
}

void TestPdfExport::progressOfPercentNames() {
    // Names may hold what looks like a placeholder; the progress line shows them as they are.
    Chat sale("50%2 off %1", "120363-7@g.us", true);
    QSharedPointer<WAMsgsListSource> src(new WAMsgsListSource);
    addMessages(*src, &sale.chat, 2, 1, 2);
    const QString folder = m_tmp.filePath("percent-pdf");
    const ExportRun r = runExport(folder, src);
    QCOMPARE(r.boxText, QString("Successfully exported 2 Messages."));
    QVERIFY2(r.progressTexts.contains("50%2 off %1-1: 0/2"), qPrintable(r.progressTexts.join(" | ")));
    QVERIFY2(r.progressTexts.contains("50%2 off %1-1: 1/2"), qPrintable(r.progressTexts.join(" | ")));
    QCOMPARE(filesIn(folder), QStringList{"50%252 off %251.pdf"});
}

void TestPdfExport::equalNamesWithEscapes() {
    if (!havePoppler()) QSKIP("poppler-utils are not installed");
    // Two groups "a/b": the later one moves to "a%2fb(1)" and its second file follows that
    // name, escape included.
    Chat first("a/b", "120363-1@g.us", true, 300);
    Chat second("a/b", "120363-2@g.us", true, 200);
    QSharedPointer<WAMsgsListSource> src(new WAMsgsListSource);
    addMessages(*src, &first.chat, 2, 1, 2);
    for (int i = 0; i < 101; ++i)
        src->msgs << textMessage(lines(QString("p%1").arg(i), 44), false, kDay, &second.chat);
    const QString folder = m_tmp.filePath("escaped-names-pdf");
    const ExportRun r = runExport(folder, src);
    QCOMPARE(r.boxText, QString("Successfully exported 103 Messages."));
    QStringList files = filesIn(folder);
    files.sort();
    QCOMPARE(files, (QStringList{"a%2fb(1).pdf", "a%2fb(1)_2.pdf", "a%2fb.pdf"}));
    QCOMPARE(pdfText(folder + "/a%2fb(1)_2.pdf", 1).trimmed(), QString("101"));
}

void TestPdfExport::errorShowsThePath() {
    // The error box is rich text: the path it names reads as it is on disk.
    Chat chat("R&amp;D <x>", "120363-1@g.us", true);
    QSharedPointer<WAMsgsListSource> src(new WAMsgsListSource);
    addMessages(*src, &chat.chat, 2, 1, 2);
    QVERIFY(testutil::writeFile(m_tmp.filePath("plain-b"), "x"));
    const QString folder = m_tmp.filePath("plain-b/<b>out</b>");
    const ExportRun r = runExport(folder, src);
    QVERIFY(r.boxShown);
    QTextDocument shown;
    shown.setHtml(r.boxText);
    const QString path = QDir::toNativeSeparators(folder + "/R&amp;D %3cx%3e.pdf");
    QVERIFY2(shown.toPlainText().contains(path), qPrintable(shown.toPlainText()));
}

TLX_TEST_MAIN(TestPdfExport)
#include "tst_pdfexport.moc"
