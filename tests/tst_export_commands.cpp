// The print, export and extract commands of the window: the save dialog's formats and
// names, the scope the File menu and toolbar take (selection, chat, database), the
// context-menu entries, the operation lock, and the print preview with its page limit.
#include <QAction>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QPrintPreviewDialog>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include "app/ExportCommands.h"
#include "app/MainWindow.h"
#include "app/OperationLocker.h"
#include "common/DataFolder.h"
#include "exportfixture.h"
#include "generatedstore.h"
#include "mainwindowfixture.h"
#include "guitest.h"
#include "testutil.h"
#include "view/ItemModelMain.h"
#include "view/ItemModelSms.h"
#include "view/MyTreeView.h"

using namespace exporttest;

namespace {

// The records of a CSV file (fields split, quotes undone), header first.
QList<QStringList> csvRecords(const QByteArray& data) {
    // Builds records one character at a time. Inside quotes, a doubled quote gives one quote, and
    // commas and newlines stay in the field. Outside quotes, a comma ends a field and a newline
    // ends the record. Text after the last newline is never added to out. For example, "a ""b""",c
    // followed by a newline gives the fields a "b" and c. A carriage return is kept as part of the
    // field.
    QList<QStringList> out;
    QStringList row;
    QString field;
    bool quoted = false;
    const QString text = QString::fromUtf8(data);
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            // The bound check keeps a closing quote at the very end of the text from reading past
            // it.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row << field;
            field.clear();
        } else if (c == '\n') {
            row << field;
            out << row;
            row.clear();
            field.clear();
        } else {
            field += c;
        }
    }
    return out;
}

// Answers the save dialog with a path and a filter, and keeps what it was asked.
struct SaveAnswer {
    // Installs a save-dialog hook that records each request, writes the wanted filter into the
    // caller's selected filter, and returns the given path. The hook captures this, so the object
    // must outlive every request the window makes while it is installed.
    SaveAnswer(const QString& path, const QString& filter) {
        exportdialogs::setSaveHook([this, path, filter](const QString& caption, const QString& dir,
                                                        const QString& filters, QString* selected) {
            ++calls;
            askedCaption = caption;
            askedDir = dir;
            askedFilters = filters;
            // "<null>" tells a missing pointer apart from an empty selected filter, which
            // saveDialogAndNothingForAnUnknownFilter expects.
            askedSelected = selected ? *selected : QString("<null>");
            if (selected) *selected = filter;
            return path;
        });
    }
    // Removing the hook on scope exit is why the tests wrap SaveAnswer in braces: the hook is gone
    // before the written files are checked.
    ~SaveAnswer() { exportdialogs::setSaveHook({}); }
    // Counts the dialog requests, so a check for 0 proves a command never reached the dialog.
    int calls = 0;
    QString askedCaption, askedDir, askedFilters, askedSelected;
};

using Window = ShownMainWindow;

// Triggers the entry of the next popup menu whose text is entry.
void chooseInPopup(const std::function<void()>& open, const QString& entry) {
    // Polls every 10 ms because open() may run the popup's own event loop and not return until the
    // menu closes. The poll then fires inside that loop. Every action whose text equals entry is
    // triggered before the menu is closed.
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            poll.stop();
            for (QAction* a : menu->actions())
                if (a->text() == entry) a->trigger();
            menu->close();
        }
    });
    poll.start();
    open();
}

}  // namespace

class TestExportCommands : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void exportChoice_data();
    void exportChoice();
    void saveDialogAndNothingForAnUnknownFilter();
    void chosenNameAndFilterMakeTheOutput_data();
    void chosenNameAndFilterMakeTheOutput();
    void scopes();
    void contextMenuEntries();
    void lockKeepsPrintAndExportOut();
    void extraction();
    void printPreview();
    void printBeyondHundredPagesCloses();

private:
    // The generated database, shared by all tests and moved into the local database folder in
    // initTestCase.
    GeneratedStore m_store;
    QTemporaryDir m_out;
    // The sum of the listed message counts over all chats: the size expected for an export of the
    // whole database.
    qint64 m_total = 0;
};

void TestExportCommands::initTestCase() {
    // The English catalog makes the captions and boxes compare against the English strings used
    // below.
    auto* translator = new QTranslator(qApp);
    QVERIFY(translator->load(":/en.qm"));
    QCoreApplication::installTranslator(translator);
    // Keeps the application running when a test's window closes, so the next test can open its
    // own.
    QApplication::setQuitOnLastWindowClosed(false);
    QVERIFY(m_out.isValid());
    QString err;
    const QString tmp = testutil::tempHome() + "/gen/A";
    // Four chats of 60 messages, with the media, quote and parent ratios set to 0.
    QVERIFY2(m_store.generate(tmp,
                              {"--schema", "template", "--upgraded", "--chats", "4", "--messages", "60",
                               "--media-ratio", "0", "--quote-ratio", "0", "--parent-ratio", "0"},
                              &err),
             qPrintable(err));
    // Moving the store into the local database folder lets each window list it as database "A",
    // and root follows the move.
    QVERIFY(QDir().rename(tmp, g_localDbDir().filePath("A")));
    m_store.root = g_localDbDir().filePath("A");
    for (const QJsonValue& c : m_store.desc["chats"].toArray())
        m_total += c.toObject()["counts"].toObject()["listed"].toInt();
    QVERIFY(m_total > 0);
}

void TestExportCommands::exportChoice_data() {
    // The filter is an index into g_exportFilters. By the filter list checked later, 0 is text, 1
    // is doc, 2 is csv, 3 is pdf and 4 is html.
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<int>("filter");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("path");
    // For PDF and HTML the chosen path is cut at the first dot and gets "-pdf" or "-html", so
    // "/h/a.b.pdf" gives the folder "/h/a-pdf".
    QTest::newRow("pdf cut at the first dot") << "/h/a.b.pdf" << 3 << int(ExportChoice::Pdf) << "/h/a-pdf";
    QTest::newRow("html cut at the first dot") << "/h/a.b.pdf" << 4 << int(ExportChoice::Html) << "/h/a-html";
    QTest::newRow("pdf default name")
        << "/h/chats(20200101-000000)" << 3 << int(ExportChoice::Pdf) << "/h/chats(20200101-000000)-pdf";
    QTest::newRow("pdf default name with suffix")
        << "/h/chats(20200101-000000).pdf" << 3 << int(ExportChoice::Pdf) << "/h/chats(20200101-000000)-pdf";
    // Text, doc and csv add their suffix only when the name has none, so "/h/notes.md" stays as it
    // is.
    QTest::newRow("text gets .txt") << "/h/notes" << 0 << int(ExportChoice::Text) << "/h/notes.txt";
    QTest::newRow("text keeps any suffix") << "/h/notes.md" << 0 << int(ExportChoice::Text) << "/h/notes.md";
    QTest::newRow("doc gets .doc") << "/h/notes" << 1 << int(ExportChoice::Doc) << "/h/notes.doc";
    QTest::newRow("csv gets .csv") << "/h/notes" << 2 << int(ExportChoice::Csv) << "/h/notes.csv";
    // Index 9 is past the list, so the fallback "All Files (*)" is used and no kind results.
    QTest::newRow("unknown filter") << "/h/notes" << 9 << int(ExportChoice::None) << "";
}

void TestExportCommands::exportChoice() {
    QFETCH(QString, chosen);
    QFETCH(int, filter);
    QFETCH(int, kind);
    QFETCH(QString, path);
    // value() with a fallback lets the out-of-range row pass a filter that is not in the list.
    const QString filterText = g_exportFilters().value(filter, "All Files (*)");
    const ExportChoice c = g_exportChoice(chosen, filterText);
    QCOMPARE(int(c.kind), kind);
    QCOMPARE(c.path, path);
}

void TestExportCommands::saveDialogAndNothingForAnUnknownFilter() {
    BoxRecorder boxes;
    Window win;
    win.select(win.db());
    const QString target = m_out.filePath("unknown");
    SaveAnswer answer(target, "All Files (*)");
    // The slot is invoked by its name, so renaming it makes invokeMethod fail and calls stays 0.
    QMetaObject::invokeMethod(&win.w, "miExportAll");
    QCOMPARE(answer.calls, 1);
    QCOMPARE(answer.askedCaption, QString("Please select Save Path for messages."));
    QCOMPARE(
        answer.askedFilters,
        QString(
            "Text Files(*.txt);;Doc Files(*.doc);;CSV Files(*.csv);;PDF Files(*.pdf);;HTML Files(*.html)"));
    // The window passes an empty selected filter, not a null pointer.
    QCOMPARE(answer.askedSelected, QString());
    // The suggested path is the home folder plus chats(yyyyMMdd-hhmmss).
    QVERIFY2(
        QRegularExpression("^" + QRegularExpression::escape(QDir::homePath()) + "/chats\\(\\d{8}-\\d{6}\\)$")
            .match(answer.askedDir)
            .hasMatch(),
        qPrintable(answer.askedDir));
    // No format: no box and nothing written.
    QVERIFY(boxes.texts.isEmpty());
    // An empty folder shows that the unknown filter wrote nothing, not even an empty file.
    QCOMPARE(QDir(m_out.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

void TestExportCommands::chosenNameAndFilterMakeTheOutput_data() {
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("filter");
    // For the PDF and HTML rows this entry is a folder.
    QTest::addColumn<QString>("written");  // what appears in the folder
    QTest::addColumn<QString>("inside");   // a file inside it, for a folder
    QTest::newRow("pdf") << "a.b.pdf"
                         << "PDF Files(*.pdf)"
                         << "a-pdf"
                         << "*.pdf";
    QTest::newRow("html") << "a.b.pdf"
                          << "HTML Files(*.html)"
                          << "a-html"
                          << "*.html";
    QTest::newRow("text") << "notes"
                          << "Text Files(*.txt)"
                          << "notes.txt"
                          << "";
    QTest::newRow("doc") << "notes"
                         << "Doc Files(*.doc)"
                         << "notes.doc"
                         << "";
}

void TestExportCommands::chosenNameAndFilterMakeTheOutput() {
    QFETCH(QString, chosen);
    QFETCH(QString, filter);
    QFETCH(QString, written);
    QFETCH(QString, inside);
    BoxRecorder boxes;
    Window win;
    QVERIFY(win.selectChat());
    // A fresh folder for each row, so entryList sees only this row's output.
    QTemporaryDir folder(m_out.filePath("choice-XXXXXX"));
    {
        SaveAnswer answer(folder.filePath(chosen), filter);
        QMetaObject::invokeMethod(&win.w, "miExportChat");
        // The block ends here, so the hook is removed before the folder is read.
        QCOMPARE(answer.calls, 1);
    }
    QCOMPARE(QDir(folder.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{written});
    if (!inside.isEmpty())
        QCOMPARE(QDir(folder.filePath(written)).entryList({inside}, QDir::Files).size(), 1);
    // Exporting a chat with nothing selected reports the size of the chat's list source.
    QCOMPARE(boxes.texts,
             QStringList{QString("Successfully exported %1 Messages.").arg(win.sms->source->size())});
}

void TestExportCommands::scopes() {
    BoxRecorder boxes;
    Window win;
    const QString csv = "CSV Files(*.csv)";

    // A database current: all its messages, oldest first.
    win.select(win.db());
    {
        SaveAnswer answer(m_out.filePath("all"), csv);
        win.trigger("actExport");
    }
    // Record 0 is the header, so the message count is the size minus one.
    QList<QStringList> rows = csvRecords(testutil::readFile(m_out.filePath("all.csv")));
    QCOMPARE(rows.size() - 1, int(m_total));
    // The dates use the yyyy-MM-dd hh:mm:ss form, so comparing the strings compares the times.
    // Starting at 2 skips the header.
    for (int i = 2; i < rows.size(); ++i) QVERIFY(rows[i - 1][0] <= rows[i][0]);
    QCOMPARE(boxes.texts.last(), QString("Successfully exported %1 Messages.").arg(m_total));

    // A chat current and nothing selected: what the list shows.
    AbsTreeItemModel::_ItemNode* chat = win.db()->childs.value(0);
    QVERIFY(chat);
    win.select(chat);
    const qint64 shown = win.sms->source->size();
    // More than two messages are needed, so that rows 1 and 2 exist for the selection step.
    QVERIFY(shown > 2);
    {
        SaveAnswer answer(m_out.filePath("chat"), csv);
        win.trigger("actExport");
    }
    rows = csvRecords(testutil::readFile(m_out.filePath("chat.csv")));
    QCOMPARE(rows.size() - 1, int(shown));
    const _Message first = win.sms->source->msg(0);
    QCOMPARE(rows[1][0], dtFromTimestamp(first.ZMESSAGEDATE).toString("yyyy-MM-dd hh:mm:ss"));

    // Two rows selected: exactly those, whatever node is current.
    while (win.sms->canFetchMore(QModelIndex())) win.sms->fetchMore(QModelIndex());
    const QModelIndex r1 = win.sms->index(1, 0), r2 = win.sms->index(2, 0);
    QVERIFY(r1.isValid() && r2.isValid());
    // The Rows flag selects whole rows. The export then takes only these two rows, in their list
    // order.
    win.list->selectionModel()->select(r1, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    win.list->selectionModel()->select(r2, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    {
        SaveAnswer answer(m_out.filePath("two"), csv);
        win.trigger("actExport");
    }
    rows = csvRecords(testutil::readFile(m_out.filePath("two.csv")));
    QCOMPARE(rows.size() - 1, 2);
    QCOMPARE(rows[1][0],
             dtFromTimestamp(win.sms->source->msg(1).ZMESSAGEDATE).toString("yyyy-MM-dd hh:mm:ss"));
    QCOMPARE(rows[2][0],
             dtFromTimestamp(win.sms->source->msg(2).ZMESSAGEDATE).toString("yyyy-MM-dd hh:mm:ss"));

    // No current node: the toolbar does nothing.
    win.list->clearSelection();
    // With no current tree node and no selection, the export has no scope.
    win.tree->setCurrentIndex(QModelIndex());
    // Kept until the end of the test, so a zero count proves the dialog was never asked.
    SaveAnswer none(m_out.filePath("none"), csv);
    win.trigger("actExport");
    QCOMPARE(none.calls, 0);
}

void TestExportCommands::contextMenuEntries() {
    BoxRecorder boxes;
    Window win;
    // A chat is current but its selection is cleared, so "selected" means zero messages.
    QVERIFY(win.selectChat());
    win.list->clearSelection();
    {
        SaveAnswer answer(m_out.filePath("sel"), "CSV Files(*.csv)");
        chooseInPopup([&] { QMetaObject::invokeMethod(&win.w, "onSMSContextMenu"); },
                      "Export selected Messages to File");
        // Waits, because the menu entry fires from the event loop and not within the invoke call.
        QTRY_COMPARE_WITH_TIMEOUT(answer.calls, 1, 30000);
    }
    // An empty selection still opens the dialog and reports 0 messages, but no file is created.
    QCOMPARE(boxes.texts, QStringList{"Successfully exported 0 Messages."});
    QVERIFY(!QFileInfo::exists(m_out.filePath("sel.csv")));

    // The chat entry of the tree's menu exports the chat.
    const qint64 shown = win.sms->source->size();
    {
        SaveAnswer answer(m_out.filePath("ctxchat"), "CSV Files(*.csv)");
        chooseInPopup([&] { QMetaObject::invokeMethod(&win.w, "onMainTreeContextMenu"); },
                      "Export Messages with this Contact to File");
        QTRY_COMPARE_WITH_TIMEOUT(answer.calls, 1, 30000);
    }
    QCOMPARE(csvRecords(testutil::readFile(m_out.filePath("ctxchat.csv"))).size() - 1, int(shown));
}

void TestExportCommands::lockKeepsPrintAndExportOut() {
    BoxRecorder boxes;
    Window win;
    win.select(win.db());
    // Declared outside the lock's block, so the same hook also serves the export after the lock is
    // released.
    SaveAnswer answer(m_out.filePath("locked"), "CSV Files(*.csv)");
    {
        // locked is true when this locker took the operation lock, so while it lives the window
        // finds the lock held.
        OperationLocker search;  // as a running search or PDF export holds it
        QVERIFY(search.locked);
        win.w.exportMessages(win.w.allMessages());
        int previews = 0;
        // Closes any preview that opens, so a print that ignored the lock would show up as
        // previews > 0 instead of blocking.
        auto closer = guitest::onModal<QPrintPreviewDialog>([&](QPrintPreviewDialog* d) {
            ++previews;
            d->close();
        });
        win.w.printMessages(win.w.allMessages());
        QCOMPARE(previews, 0);
    }
    // The lock's block is over. Neither command asked the dialog or showed a box while the lock
    // was held.
    QCOMPARE(answer.calls, 0);
    QVERIFY(boxes.texts.isEmpty());
    // Once the lock is free the export runs.
    win.w.exportMessages(win.w.allMessages());
    QCOMPARE(answer.calls, 1);
    QVERIFY(QFileInfo(m_out.filePath("locked.csv")).isFile());
}

void TestExportCommands::extraction() {
    BoxRecorder boxes;
    Window win;
    QVERIFY(win.selectChat());
    const QString chosen = m_out.filePath("extract");
    // The chosen folder must exist, because the hook returns it as the user's choice.
    QVERIFY(QDir().mkpath(chosen));
    QString caption, dir;
    exportdialogs::setFolderHook([&](const QString& c, const QString& d) {
        caption = c;
        dir = d;
        return chosen;
    });
    QMetaObject::invokeMethod(&win.w, "miExtractMediaToolbar");
    // The hook is removed right after the invoke, and the box is checked after it, so the dialog
    // and the extraction both finish before invokeMethod returns.
    exportdialogs::setFolderHook({});
    QCOMPARE(caption, QString("Please select Save Path for media files."));
    QCOMPARE(dir, QDir::home().absolutePath());
    // Extraction makes one attachments(yyyyMMdd-hhmmss) folder inside the chosen one and reports
    // that folder's path.
    const QStringList made = QDir(chosen).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(made.size(), 1);
    QVERIFY2(QRegularExpression("^attachments\\(\\d{8}-\\d{6}\\)$").match(made.first()).hasMatch(),
             qPrintable(made.first()));
    QCOMPARE(
        boxes.texts,
        QStringList{QString("Successfully extracted attachments to %1.").arg(chosen + "/" + made.first())});
}

void TestExportCommands::printPreview() {
    BoxRecorder boxes;
    Window win;
    QVERIFY(win.selectChat());
    QString title;
    bool formInPreview = false;
    // Records the preview's title and closes it, so miPrintToolbar can return.
    auto closer = guitest::onModal<QPrintPreviewDialog>([&](QPrintPreviewDialog* d) {
        title = d->windowTitle();
        d->close();
    });
    // A paint request while the preview is open keeps its progress form inside the preview.
    QTimer probe;
    // Checks every millisecond while the preview is open. A form whose parent is a window still
    // appears in topLevelWidgets when it is a window itself.
    probe.setInterval(1);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->inherits("ProgressForm") && w->isVisible())
                formInPreview = formInPreview || qobject_cast<QPrintPreviewDialog*>(w->parentWidget());
    });
    probe.start();
    QMetaObject::invokeMethod(&win.w, "miPrintToolbar");
    QCOMPARE(title, QString("Print Messages"));
    QVERIFY(boxes.texts.isEmpty());
    QVERIFY(formInPreview);
}

void TestExportCommands::printBeyondHundredPagesCloses() {
    BoxRecorder boxes;
    Window win;
    // One chat holds all the messages built below.
    Chat chat{"Long", "491599999999@s.whatsapp.net", false, 77};
    QList<_Message> msgs;
    // Each message has twelve lines and there are 1500 messages, far more than 100 pages.
    const QString text = QString("line of text\n").repeated(12);
    for (int i = 0; i < 1500; ++i)
        msgs << message(i + 1, &chat.chat, "2020-01-01 00:00:00", WAMsgText, i % 2, text);
    // The preview must close by itself; a guard closes it after a while so that the test ends.
    bool closedByGuard = false;
    QTimer guard;
    guard.setSingleShot(true);
    // Fires once after 120 s. It closes the preview only if it is still modal, and then records
    // that printMessages did not close it by itself.
    QObject::connect(&guard, &QTimer::timeout, [&] {
        if (auto* d = qobject_cast<QPrintPreviewDialog*>(QApplication::activeModalWidget())) {
            closedByGuard = true;
            d->close();
        }
    });
    guard.start(120000);
    win.w.printMessages(listOf(msgs));
    QVERIFY(!closedByGuard);
    // The page limit ends the print with this single box and no other message.
    QCOMPARE(boxes.texts,
             QStringList{
                 "To print more than 100 pages messages, please click \"File\"->\"Export Messages to File\" "
                 "menu to save messages to a PDF file first and then print the PDF file."});
}

TLX_EXPORT_TEST_MAIN(TestExportCommands)
#include "tst_export_commands.moc"
