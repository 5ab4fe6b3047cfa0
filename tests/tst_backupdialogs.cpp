// The backup chooser and the backup password dialog, driven as a user would: the backups
// lie in the "MobileSync/Backup" folder of a temporary home, message boxes go through the
// test seam, modal loops are driven by timers.
#include <QFileDialog>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QStyle>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTranslator>
#include <QTreeView>
#include <QtTest>

#include <utime.h>

#include "common/FileUtils.h"
#include "common/ProgressForm.h"
#include "common/tipsutil.h"
#include "generatedbackup.h"
#include "guitest.h"
#include "itunes/BackupManifest.h"
#include "itunes/BackupWriteLock.h"
#include "itunesui/LoadItunesBackupDlg.h"
#include "itunesui/PasscodeDlg.h"
#include "testutil.h"
#include "writeholder.h"

namespace {

// Records every message box instead of showing it.
using BoxLog = guitest::BoxRecorder;

// Every backup these tests list is created under this folder: the first of the folders
// BackupManifest::iTunesBackupDirs() returns, as an absolute path. initTestCase checks that it
// lies in the temporary home, and init empties it before each test.
QString backupRoot() {
    return BackupManifest::iTunesBackupDirs().at(0).absolutePath();
}

// Sets both the access time and the modification time of the folder to secs, counted in seconds
// since the epoch. The chooser tests use this to give folders times that disagree with their
// Manifest.plist dates, so an order that followed folder times would show up as a failure.
void setFolderTime(const QString& path, qint64 secs) {
    struct utimbuf t;
    t.actime = time_t(secs);
    t.modtime = time_t(secs);
    utime(QFile::encodeName(path).constData(), &t);
}

// Gives noon UTC of the given day as seconds since the epoch. Noon keeps the day the same in any
// time zone from UTC-11 to UTC+11.
qint64 utc(int y, int m, int d) {
    return QDateTime(QDate(y, m, d), QTime(12, 0), Qt::UTC).toSecsSinceEpoch();
}

// What the progress form of a password check showed.
struct FormSeen {
    // Becomes true on the first Show of a ProgressForm while a watch is installed. After a click
    // that opened no form, it stays false.
    bool seen = false;
    QString status;
    // The defaults can only be replaced by the finished handler. A form that never finished leaves
    // -1 here and true in cancelable, so the check !seen.cancelable passes only after a real read.
    int value = -1;
    bool cancelable = true;
};

// Records what the progress form of the next password check showed when it ended: by then
// the form has handled every report of its worker, whichever thread ran first.
class ProgressWatch : public QObject {
public:
    // The filter is installed on the application, so it sees the Show event of a form created deep
    // inside the dialog's click handler. The destructor removes it, which limits the watch to its
    // scope in the test.
    explicit ProgressWatch(FormSeen& seen) : m_seen(seen) { qApp->installEventFilter(this); }
    ~ProgressWatch() override { qApp->removeEventFilter(this); }
    ProgressWatch(const ProgressWatch&) = delete;
    ProgressWatch& operator=(const ProgressWatch&) = delete;

    // Only the first form shown while m_seen.seen is false gets connected. Its label, bar and
    // button are looked up by object name when finished fires, so they hold their final values.
    // Returning false lets every event reach its target unchanged.
    bool eventFilter(QObject* o, QEvent* e) override {
        auto* form = qobject_cast<ProgressForm*>(o);
        if (form && e->type() == QEvent::Show && !m_seen.seen) {
            m_seen.seen = true;
            connect(form, &QDialog::finished, this, [this, form]() {
                m_seen.status = form->findChild<QLabel*>("lbStatus")->text();
                m_seen.value = form->findChild<QProgressBar*>("progressBar")->value();
                m_seen.cancelable = form->findChild<QPushButton*>("btnCancel")->isEnabled();
            });
        }
        return false;
    }

private:
    // This is a reference to the caller's record, so the caller's FormSeen must outlive the watch.
    // Successive watches over one record share its seen flag.
    FormSeen& m_seen;
};

}  // namespace

// Drives LoadItunesBackupDlg and PasscodeDlg. Each test function starts from an empty backup root
// and builds its backups with the generator.
class TestBackupDialogs : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;
    // Loaded from ":/en.qm" in initTestCase, so the box and label texts below are compared in
    // English.
    QTranslator m_translator;
    // Numbers the folders of data-driven tests, so each row writes a new folder inside the shared
    // m_tmp instead of reusing the last row's.
    int m_count = 0;

    // When the plan names no files, one HomeDomain file "a" is added. A generator failure stops
    // the whole run with qFatal and its error text, because no test can go on without its backup.
    GeneratedBackup generate(const QString& folder, QJsonObject plan) {
        GeneratedBackup bk;
        QString error;
        if (!plan.contains("files"))
            plan.insert("files", QJsonArray{QJsonObject{{"domain", "HomeDomain"}, {"path", "a"}}});
        if (!bk.generate(folder, plan, &error)) qFatal("make_backup.py: %s", qPrintable(error));
        return bk;
    }

    // A backup in the scanned folder, dated by its Manifest.plist, with the given folder time.
    QString listed(const QString& name, qint64 date, qint64 folderTime) {
        // The folder is placed directly in the scanned root. With no status plist the listed date
        // comes from Manifest.plist, and DeviceName is the folder name. That is why the name
        // column of "b-2020" reads "b-2020-b-2020" in chooserList.
        const QString folder = backupRoot() + "/" + name;
        generate(folder, QJsonObject{{"date", date},
                                     {"status_plist", "none"},
                                     {"device", QJsonObject{{"DeviceName", name}}}});
        // The folder time is set last, after the generator has written into the folder, so the
        // writes do not overwrite it.
        setFolderTime(folder, folderTime);
        return folder;
    }

    // Reads column 2 (Path) of every row in model order. Comparing the result with an expected
    // list therefore checks both which backups are listed and how they are sorted.
    static QStringList paths(LoadItunesBackupDlg& dlg) {
        QTreeView* view = dlg.findChild<QTreeView*>("listBackups");
        QStringList out;
        for (int row = 0; row < view->model()->rowCount(); ++row)
            out << view->model()->index(row, 2).data().toString();
        return out;
    }

    static QTreeView* view(LoadItunesBackupDlg& dlg) { return dlg.findChild<QTreeView*>("listBackups"); }

    // Runs the add-other link with the folder picker answering path (empty: cancelled).
    static void addOther(LoadItunesBackupDlg& dlg, const QString& path) {
        // The handler either rejects the picker, standing for a user's Cancel, or points it at
        // path and accepts. pick stays in scope across the emit below, so the handler is in place
        // when the picker opens.
        auto pick = guitest::onModal<QFileDialog>([path](QFileDialog* fd) {
            if (path.isEmpty()) {
                fd->reject();
                return;
            }
            fd->setDirectory(path);
            // accept is invoked through the meta-object by name, so the dialog's own accept slot
            // runs just as it does for a click on its button.
            QMetaObject::invokeMethod(fd, "accept");
        });
        // As the label's link does.
        emit dlg.findChild<QLabel*>("lbAddOther")->linkActivated(QStringLiteral("#"));
    }

private slots:
    void initTestCase();
    void init();
    void chooserList();
    void chooserWithoutBackups();
    void chooserAddOther();
    void chooserLoad();
    void chooserLooks();
    void chooserOrderIsStable_data();
    void chooserOrderIsStable();
    void chooserDatesReadWhole_data();
    void chooserDatesReadWhole();
    void passwordTries();
    void passwordAsTyped_data();
    void passwordAsTyped();
    void passwordCheckFailure();
    void passwordKeptWhileBusy_data();
    void passwordKeptWhileBusy();
};

// The startsWith check ensures that the deletes in init and in chooserWithoutBackups only ever
// touch the temporary home.
void TestBackupDialogs::initTestCase() {
    QVERIFY(m_translator.load(":/en.qm"));
    QApplication::installTranslator(&m_translator);
    QVERIFY(backupRoot().startsWith(testutil::tempHome()));
}

// Runs before each test function and each data row: it removes every backup a previous test left
// and recreates the empty root.
void TestBackupDialogs::init() {
    g_delDirCascade(backupRoot());
    QVERIFY(QDir().mkpath(backupRoot()));
}

void TestBackupDialogs::chooserList() {
    // t is a base folder time. The folders get t, t+100, t+200 and t+300, in an order unrelated to
    // their manifest dates.
    const qint64 t = utc(2021, 3, 1);
    const QString a = listed("a-2019", utc(2019, 5, 1), t + 300);
    const QString b = listed("b-2020", utc(2020, 1, 1), t);
    const QString c = listed("c-same-newer-folder", utc(2018, 1, 1), t + 200);
    // c and d share one date. c sorts before d by name, even though each has a different folder
    // time, so the expected list is b (newest date), a, c, d.
    const QString d = listed("d-same-older-folder", utc(2018, 1, 1), t + 100);
    // Not a backup: no Manifest.plist. No message either.
    QVERIFY(testutil::writeFile(backupRoot() + "/e-no-plist/Manifest.db", "SQLite format 3"));
    // A Manifest.plist that cannot be read: an error box, the others are listed.
    const QString f = backupRoot() + "/f-broken";
    generate(f, QJsonObject{{"manifest_plist", false}});
    // A directory is made where the file should be, so reading Manifest.plist fails, and the box
    // names that path.
    QVERIFY(QDir().mkpath(f + "/Manifest.plist"));

    BoxLog boxes;
    LoadItunesBackupDlg dlg;
    // One date: by name, whatever the folders' times.
    QCOMPARE(paths(dlg), (QStringList{b, a, c, d}));
    // Exactly one box appears: the folder without Manifest.plist is passed over silently.
    QCOMPARE(boxes.texts.size(), 1);
    QVERIFY2(boxes.texts.at(0).contains("load " + f + " error. Cannot find " + f + "/Manifest.plist"),
             qPrintable(boxes.texts.at(0)));
    // No row is preselected when the dialog opens.
    QVERIFY(!view(dlg)->currentIndex().isValid());
    QCOMPARE(view(dlg)->model()->index(0, 0).data().toString(), QString("b-2020-b-2020"));
}

void TestBackupDialogs::chooserWithoutBackups() {
    // Deletes the root itself, so the dialog searches a folder that does not exist.
    g_delDirCascade(backupRoot());  // the folder itself is missing too
    BoxLog boxes;
    LoadItunesBackupDlg dlg;
    QCOMPARE(boxes.texts.size(), 1);
    // What helps on this system: the folder searched, and that the user may read it.
    QCOMPARE(boxes.texts.at(0), "Can't find any backups. Tamberlinox looks for iPhone backups in " +
                                    backupRoot() +
                                    ". Please copy the backup folders there and make sure your user may "
                                    "read them.");
    // The dialog still opens, and Cancel closes it.
    auto cancel = guitest::onModal<LoadItunesBackupDlg>([](LoadItunesBackupDlg* shown) {
        QTest::mouseClick(shown->findChild<QPushButton*>("btnCancel"), Qt::LeftButton);
    });
    // The onModal handler clicks Cancel once exec opens the dialog: the result is 0 and nothing is
    // selected.
    QCOMPARE(dlg.exec(), 0);
    QVERIFY(dlg.selected.isNull());

    // A folder whose name holds markup is shown as its text.
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    // The folder name holds "&", "<" and ">". The expected text is the HTML-escaped path followed
    // by "/MobileSync/Backup", so the root is taken from XDG_DATA_HOME.
    const QString odd = m_tmp.filePath("R&D <b>data</b>");
    QVERIFY(QDir().mkpath(odd));
    qputenv("XDG_DATA_HOME", odd.toUtf8());
    BoxLog oddBoxes;
    { LoadItunesBackupDlg oddDlg; }
    // The variable is restored before any check, so a failed comparison cannot leave it changed
    // for the tests that follow.
    qputenv("XDG_DATA_HOME", dataHome);
    QCOMPARE(oddBoxes.texts.size(), 1);
    QVERIFY2(oddBoxes.texts.at(0).contains(" in " + odd.toHtmlEscaped() + "/MobileSync/Backup. "),
             qPrintable(oddBoxes.texts.at(0)));
}

void TestBackupDialogs::chooserAddOther() {
    // a has the older date, so b is listed first and row 1 is a.
    const QString a = listed("a", utc(2019, 5, 1), utc(2021, 1, 1));
    const QString b = listed("b", utc(2020, 1, 1), utc(2021, 1, 1));
    const QString other = m_tmp.filePath("elsewhere/backup");
    // other lies outside the scanned root. Its date falls between b's and a's.
    generate(other, QJsonObject{{"date", utc(2019, 12, 1)}, {"status_plist", "none"}, {"list", "db"}});
    const QString notABackup = m_tmp.filePath("elsewhere/photos");
    QVERIFY(QDir().mkpath(notABackup));

    BoxLog boxes;
    LoadItunesBackupDlg dlg;
    dlg.show();
    view(dlg)->setCurrentIndex(view(dlg)->model()->index(1, 0));

    // Adding a backup that is already listed shows one note, leaves the list as it was and keeps
    // the selection on row 1.
    addOther(dlg, a);
    QCOMPARE(boxes.texts, QStringList{"This iTunes Backup has been listed on the left."});
    QCOMPARE(paths(dlg), (QStringList{b, a}));
    QCOMPARE(view(dlg)->currentIndex().row(), 1);

    // A cancelled picker adds no box.
    addOther(dlg, QString());
    QCOMPARE(boxes.texts.size(), 1);

    // An empty folder gives a load error box and the list stays the same.
    addOther(dlg, notABackup);
    QCOMPARE(boxes.texts.size(), 2);
    QVERIFY2(boxes.texts.at(1).contains("load " + notABackup + " error. Cannot find "),
             qPrintable(boxes.texts.at(1)));
    QCOMPARE(paths(dlg), (QStringList{b, a}));

    // other is inserted by its date, between b and a, without a box. It becomes the current row,
    // which shows its device name rather than its path.
    addOther(dlg, other);
    QCOMPARE(boxes.texts.size(), 2);
    QCOMPARE(paths(dlg), (QStringList{b, other, a}));
    QCOMPARE(view(dlg)->currentIndex().row(), 1);
    QCOMPARE(view(dlg)->currentIndex().data(Qt::DisplayRole).toString(), QString("Bob's iPhone-backup"));
}

// Load with nothing selected keeps the dialog open with a box. Escape is ignored. Both a click on
// Load and a double-click on a row accept with result 1.
void TestBackupDialogs::chooserLoad() {
    const QString a = listed("a", utc(2019, 5, 1), utc(2021, 1, 1));
    const QString b = listed("b", utc(2020, 1, 1), utc(2021, 1, 1));
    BoxLog boxes;
    {
        LoadItunesBackupDlg dlg;
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QPushButton* load = dlg.findChild<QPushButton*>("btnLoad");
        QTest::mouseClick(load, Qt::LeftButton);
        QCOMPARE(boxes.texts, QStringList{"Need to select an iTunes Backup to continue."});
        QVERIFY(dlg.isVisible());
        QVERIFY(dlg.selected.isNull());

        // Escape does not close it.
        QTest::keyClick(&dlg, Qt::Key_Escape);
        QVERIFY(dlg.isVisible());

        // Row 1 is a; column 2 shows that any column of a row selects it.
        view(dlg)->setCurrentIndex(view(dlg)->model()->index(1, 2));
        QTest::mouseClick(load, Qt::LeftButton);
        QCOMPARE(dlg.result(), 1);
        QVERIFY(dlg.selected);
        QCOMPARE(dlg.selected->folder.absolutePath(), a);
        QVERIFY(!dlg.selected->displayName.isEmpty());
        // The chooser only reads the manifest's info: no file tree has been built yet.
        QVERIFY(dlg.selected->root.children.isEmpty());  // chosen, not parsed
    }
    {
        LoadItunesBackupDlg dlg;
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QTreeView* list = view(dlg);
        // Row 0 is b. The first click selects it and the double-click at the same point accepts.
        const QPoint at = list->visualRect(list->model()->index(0, 1)).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QCOMPARE(dlg.result(), 1);
        QVERIFY(dlg.selected);
        QCOMPARE(dlg.selected->folder.absolutePath(), b);
        // The choice outlives the dialog.
        QSharedPointer<BackupManifest> kept = dlg.selected;
        QCOMPARE(boxes.texts.size(), 1);
    }
}

// Checks the list at 680 pixels wide. The columns are 240, 150 and 210, which sum to 600. Even
// rows have a 250-grey background, odd rows are white, and rows are 25 pixels high. Only the name
// column has an icon, 18 pixels wide, and each cell's tooltip repeats its text.
void TestBackupDialogs::chooserLooks() {
    listed("a", utc(2019, 5, 1), utc(2021, 1, 1));
    listed("b", utc(2020, 1, 1), utc(2021, 1, 1));
    listed("c", utc(2018, 1, 1), utc(2021, 1, 1));
    LoadItunesBackupDlg dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    dlg.resize(680, 400);
    // The resize can reach the window later through the window system, so the check retries for up
    // to 30 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(dlg.width(), 680, 30000);
    QTreeView* list = view(dlg);
    QCOMPARE(list->header()->sectionSize(0), 240);
    QCOMPARE(list->header()->sectionSize(1), 150);
    QCOMPARE(list->header()->sectionSize(2), 210);

    QAbstractItemModel* model = list->model();
    QCOMPARE(model->headerData(0, Qt::Horizontal).toString(), QString("Name"));
    QCOMPARE(model->headerData(1, Qt::Horizontal).toString(), QString("Backup Date"));
    QCOMPARE(model->headerData(2, Qt::Horizontal).toString(), QString("Path"));
    for (int row = 0; row < 3; ++row) {
        const QColor expected = row % 2 == 0 ? QColor(250, 250, 250) : QColor(255, 255, 255);
        for (int col = 0; col < 3; ++col) {
            const QModelIndex index = model->index(row, col);
            QCOMPARE(index.data(Qt::BackgroundRole).value<QBrush>().color(), expected);
            QCOMPARE(index.data(Qt::SizeHintRole).toSize().height(), 25);
            QCOMPARE(index.data(Qt::DecorationRole).isValid(), col == 0);
            QCOMPARE(index.data(Qt::ToolTipRole), index.data(Qt::DisplayRole));
        }
        QCOMPARE(list->visualRect(model->index(row, 0)).height(), 25);
    }
    QCOMPARE(model->index(0, 0).data(Qt::DecorationRole).value<QPixmap>().width(), 18);
}

void TestBackupDialogs::chooserOrderIsStable_data() {
    // Folder times fall with the index: the first name gets the newest folder.
    QTest::addColumn<QStringList>("names");     // backups of one date, newest folder first
    QTest::addColumn<QStringList>("expected");  // the order listed
    QTest::newRow("names that differ at their end")
        << QStringList{"Anna's iPhone 2026-12-14 a", "Anna's iPhone 2026-12-14 b"}
        << QStringList{"Anna's iPhone 2026-12-14 a", "Anna's iPhone 2026-12-14 b"};
    QTest::newRow("newest folder last by name") << QStringList{"c", "b", "a"} << QStringList{"a", "b", "c"};
    // The expected order puts "Backup-2" first and "backup-1" before "backup-10". That is neither
    // a case-insensitive nor a numeric order: uppercase comes first, and a prefix sorts before its
    // longer form.
    QTest::newRow("case and digits") << QStringList{"backup-10", "Backup-2", "backup-1"}
                                     << QStringList{"Backup-2", "backup-1", "backup-10"};
}

// Backups of one date are listed by name: the order is the same whichever folder a write
// touched last, so that the row the user picked before stands for the same backup.
void TestBackupDialogs::chooserOrderIsStable() {
    QFETCH(QStringList, names);
    QFETCH(QStringList, expected);
    const qint64 date = utc(2026, 12, 14);
    QStringList expectedPaths;
    // Name i gets a folder time 60 seconds earlier than name i-1.
    for (int i = 0; i < names.size(); ++i) listed(names.at(i), date, utc(2026, 12, 20) - i * 60);
    for (const QString& name : expected) expectedPaths << backupRoot() + "/" + name;
    // A newer date still goes on top.
    const QString newer = listed("zz-newer", utc(2026, 12, 15), utc(2026, 1, 1));
    expectedPaths.prepend(newer);
    {
        LoadItunesBackupDlg dlg;
        QCOMPARE(paths(dlg), expectedPaths);
    }
    // A write into each folder in turn (its time becomes the newest): listed again, the same.
    for (int i = names.size() - 1; i >= 0; --i) {
        setFolderTime(backupRoot() + "/" + names.at(i), utc(2026, 12, 21) + i);
        LoadItunesBackupDlg dlg;
        QCOMPARE(paths(dlg), expectedPaths);
    }
}

void TestBackupDialogs::chooserDatesReadWhole_data() {
    QTest::addColumn<int>("width");
    // 0 keeps the font from the style sheet. A positive value sets the list's font size in pixels.
    QTest::addColumn<int>("fontPixels");  // 0: the style sheet's font
    QTest::newRow("600, as it opens") << 600 << 0;
    QTest::newRow("680") << 680 << 0;
    QTest::newRow("600, a larger font") << 600 << 20;
    QTest::newRow("1000, a larger font") << 1000 << 26;
}

// The date column shows every date whole, whatever the dialog's width; the columns share the
// list; names that differ only at their end still differ as shown.
void TestBackupDialogs::chooserDatesReadWhole() {
    QFETCH(int, width);
    QFETCH(int, fontPixels);
    const QString longName = "Anna's iPhone backup from the week before the move to the new flat";
    listed(longName + " 1", utc(2026, 12, 14), utc(2026, 12, 20));
    listed(longName + " 2", utc(2026, 12, 14), utc(2026, 12, 20));
    listed("b", utc(2020, 11, 30), utc(2021, 1, 1));
    LoadItunesBackupDlg dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QTreeView* list = view(dlg);
    // A larger font makes the dates wider, so the date column has to grow with the text instead of
    // keeping a fixed width.
    if (fontPixels > 0) list->setStyleSheet(QString("QTreeView { font-size: %1px; }").arg(fontPixels));
    // Resizing first to width+10 and then to width forces a resize even when width is already the
    // dialog's opening width of 600.
    dlg.resize(width + 10, 400);
    QTRY_COMPARE_WITH_TIMEOUT(dlg.width(), width + 10, 30000);
    dlg.resize(width, 400);
    QTRY_COMPARE_WITH_TIMEOUT(dlg.width(), width, 30000);
    QHeaderView* header = list->header();
    // The cell text is inset by the focus frame margin plus one on each side. The room is the
    // section width less both insets, and elidedText returns the date unchanged only if it fits.
    const int margin = list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1;
    QAbstractItemModel* model = list->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        const QString date = model->index(row, 1).data().toString();
        const int room = header->sectionSize(1) - 2 * margin;
        QCOMPARE(list->fontMetrics().elidedText(date, Qt::ElideRight, room), date);
    }
    QVERIFY(header->sectionSize(1) >= header->sectionSizeHint(1));
    // At least 80 pixels of the dialog's width stay outside the three columns.
    QVERIFY(header->sectionSize(0) + header->sectionSize(1) + header->sectionSize(2) <= width - 80);
    // The two long names are told apart in the name column.
    const int nameRoom = header->sectionSize(0) - 2 * margin - 18;
    QStringList shown;
    for (int row = 0; row < 2; ++row)
        shown << list->fontMetrics().elidedText(model->index(row, 0).data().toString(), list->textElideMode(),
                                                nameRoom);
    // The two names differ only in their last character. They must still differ after eliding with
    // the list's own elide mode.
    QVERIFY2(shown.at(0) != shown.at(1), qPrintable(shown.join(" | ")));
    // Even at 1000 pixels wide with a 26-pixel font, the dialog stays within 1024 by 768.
    QVERIFY(dlg.width() <= 1024 && dlg.height() <= 768);
}

void TestBackupDialogs::passwordTries() {
    // Costly enough that the check's progress form stays up a moment.
    const GeneratedBackup bk = generate(
        m_tmp.filePath("slow"),
        QJsonObject{{"list", "db"},
                    {"encryption", QJsonObject{{"password", "right"}, {"iter", 200000}, {"dpic", 100000}}}});
    BackupManifest m(bk.folder);
    m.readManifestInfo();
    BoxLog boxes;
    PasscodeDlg dlg(&m);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QLineEdit* edit = dlg.findChild<QLineEdit*>("txtPasscode");
    QPushButton* ok = dlg.findChild<QPushButton*>("btnOK");
    QCOMPARE(edit->echoMode(), QLineEdit::Password);
    QCOMPARE(edit->placeholderText(), QString("Enter password"));

    FormSeen seen;
    {
        // Each watch has its own scope, so its filter is gone before the next click. After this
        // empty try, seen stays false because no check ran.
        ProgressWatch watch(seen);
        QTest::mouseClick(ok, Qt::LeftButton);
    }
    QCOMPARE(boxes.texts, QStringList{"Password is required."});
    QVERIFY(!seen.seen);

    edit->setText("wrong");
    {
        ProgressWatch watch(seen);
        QTest::mouseClick(ok, Qt::LeftButton);
    }
    // These values are read right after the click returns, so the check and its form have ended by
    // then. The form showed 99, a status line and a disabled Cancel.
    QVERIFY(seen.seen);
    QCOMPARE(seen.status, QString("Verifying. Please wait..."));
    QCOMPARE(seen.value, 99);
    QVERIFY(!seen.cancelable);
    QCOMPARE(boxes.texts, (QStringList{"Password is required.", "Invalid password."}));
    // A wrong password clears the field and stores nothing in the manifest.
    QVERIFY(edit->text().isEmpty());
    QVERIFY(dlg.isVisible());
    QVERIFY(m.passcode.isEmpty());

    edit->setText("right");
    QTest::mouseClick(ok, Qt::LeftButton);
    QCOMPARE(dlg.result(), 1);
    QVERIFY(!dlg.isVisible());
    QCOMPARE(dlg.password, QString("right"));
    QCOMPARE(m.passcode, QString("right"));
    // The right password stays in both the dialog and the manifest, and it yields a manifest key
    // without another box.
    QVERIFY(!m.manifestKey.isEmpty());
    QCOMPARE(boxes.texts.size(), 2);
}

void TestBackupDialogs::passwordAsTyped_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("accepted");
    // The backup's password has blanks at both ends. Only the exact text opens it: it is neither
    // trimmed nor treated as empty. Blanks alone give "Invalid password." rather than "Password is
    // required."
    QTest::newRow("with its blanks") << " pass word " << true;
    QTest::newRow("trimmed") << "pass word" << false;
    QTest::newRow("blanks only") << "   " << false;
}

void TestBackupDialogs::passwordAsTyped() {
    QFETCH(QString, typed);
    QFETCH(bool, accepted);
    const GeneratedBackup bk =
        generate(m_tmp.filePath(QString("blanks%1").arg(++m_count)),
                 QJsonObject{{"encryption", QJsonObject{{"password", " pass word "}}}});
    BackupManifest m(bk.folder);
    m.readManifestInfo();
    BoxLog boxes;
    PasscodeDlg dlg(&m);
    dlg.show();
    QLineEdit* edit = dlg.findChild<QLineEdit*>("txtPasscode");
    edit->setText(typed);
    QTest::mouseClick(dlg.findChild<QPushButton*>("btnOK"), Qt::LeftButton);
    if (accepted) {
        QCOMPARE(dlg.result(), 1);
        QCOMPARE(dlg.password, typed);
        QCOMPARE(boxes.texts, QStringList());
        return;
    }
    QCOMPARE(boxes.texts, QStringList{"Invalid password."});
    // Cancel after the failed try.
    QTest::mouseClick(dlg.findChild<QPushButton*>("btnCancel"), Qt::LeftButton);
    QCOMPARE(dlg.result(), 0);
    QVERIFY(!dlg.isVisible());
    QVERIFY(dlg.password.isEmpty());
    QVERIFY(edit->text().isEmpty());
}

void TestBackupDialogs::passwordCheckFailure() {
    const GeneratedBackup bk = generate(
        m_tmp.filePath("nodb"), QJsonObject{{"list", "db"}, {"encryption", QJsonObject{{"password", "pw"}}}});
    const QString manifestDb = QDir(bk.folder).filePath("Manifest.db");
    // Manifest.plist is left in place, so readManifestInfo still succeeds. Only the check, which
    // opens Manifest.db, fails.
    QVERIFY(QFile::remove(manifestDb));
    BackupManifest m(bk.folder);
    m.readManifestInfo();
    BoxLog boxes;
    PasscodeDlg dlg(&m);
    dlg.show();
    dlg.findChild<QLineEdit*>("txtPasscode")->setText("pw");
    QTest::mouseClick(dlg.findChild<QPushButton*>("btnOK"), Qt::LeftButton);
    // Two boxes appear: the check's error naming the missing database, then "Invalid password."
    // Nothing is stored in the manifest.
    QCOMPARE(boxes.texts.size(), 2);
    QVERIFY2(boxes.texts.at(0).contains("IOSiTunesBKSetPasswordThread: can not open " + manifestDb),
             qPrintable(boxes.texts.at(0)));
    QCOMPARE(boxes.texts.at(1), QString("Invalid password."));
    QVERIFY(dlg.isVisible());
    QVERIFY(m.passcode.isEmpty());
    QVERIFY(m.manifestKey.isEmpty());
    QVERIFY(m.decryptedManifestPath.isEmpty());
}

void TestBackupDialogs::passwordKeptWhileBusy_data() {
    QTest::addColumn<bool>("thisProgram");
    QTest::newRow("another program writes") << false;
    QTest::newRow("a write of this program") << true;
}

// OK while another write holds the backup: the box says it is busy, the password was not tried
// and stays in the field; once the write is over, the same OK opens the backup.
void TestBackupDialogs::passwordKeptWhileBusy() {
    QFETCH(bool, thisProgram);
    const GeneratedBackup bk =
        generate(m_tmp.filePath(QString("busy%1").arg(++m_count)),
                 QJsonObject{{"list", "db"}, {"encryption", QJsonObject{{"password", "pw"}}}});
    BackupManifest m(bk.folder);
    m.readManifestInfo();
    // Holds a write on the backup folder, as this program or as another one. ok() confirms the
    // hold was taken.
    WriteHolder holder(bk.folder, thisProgram);
    QVERIFY(holder.ok());

    BoxLog boxes;
    PasscodeDlg dlg(&m);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QLineEdit* edit = dlg.findChild<QLineEdit*>("txtPasscode");
    edit->setText("pw");
    QTest::mouseClick(dlg.findChild<QPushButton*>("btnOK"), Qt::LeftButton);
    // The text depends on who holds the write: the program's own write has a different message
    // than another program's.
    const QString busy = thisProgram ? BackupWriteLock::ownWriteText() : BackupWriteLock::busyText();
    QCOMPARE(boxes.texts, QStringList{busy});
    // Unlike a wrong password, the field keeps its text and the manifest is left untouched.
    QCOMPARE(edit->text(), QString("pw"));
    QVERIFY(dlg.isVisible());
    QVERIFY(m.passcode.isEmpty());
    QVERIFY(m.decryptedManifestPath.isEmpty());

    holder.release();
    // After release, the same OK with no retyping opens the backup. The box count stays at one.
    QTest::mouseClick(dlg.findChild<QPushButton*>("btnOK"), Qt::LeftButton);
    QCOMPARE(dlg.result(), 1);
    QCOMPARE(dlg.password, QString("pw"));
    QCOMPARE(boxes.texts.size(), 1);
}

TLX_TEST_MAIN(TestBackupDialogs)
#include "tst_backupdialogs.moc"
