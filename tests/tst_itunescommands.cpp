// The window's iTunes-backup commands and device-cache commands, driven as a user would: the
// backups lie in the "MobileSync/Backup" folder of a temporary home, written by the generator;
// dialogs are answered from inside their modal loops and message boxes are recorded.
#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QSemaphore>
#include <QTreeView>
#include <QtTest>

#include <atomic>
#include <memory>

#include <unistd.h>

#include "app/DeviceCacheFiles.h"
#include "app/MainWindow.h"
#include "app/MenuRules.h"
#include "common/DataFolder.h"
#include "common/FileUtils.h"
#include "common/PrivateTempDir.h"
#include "common/ProgressForm.h"
#include "db/IOSWhatsAppDb.h"
#include "device/IOSDevice.h"
#include "device/WhatsAppTransfer.h"
#include "backupreadback.h"
#include "generatedbackup.h"
#include "generatedstore.h"
#include "guitest.h"
#include "itunes/BackupWriteGuard.h"
#include "itunes/BackupWriteJournal.h"
#include "itunes/BackupWriteLock.h"
#include "itunes/MBDBParser.h"
#include "itunesui/LoadItunesBackupDlg.h"
#include "itunesui/PasscodeDlg.h"
#include "localdbanswer.h"
#include "view/ExportFileCopy.h"
#include "mainwindowfixture.h"
#include "rawsql.h"
#include "testutil.h"

namespace {

using backupreadback::linkTree;
using backupreadback::readBackFolder;
using backupreadback::unevenRecords;

using guitest::BoxRecorder;
using Item = IOSMergeWAFiles2iTunesBKThread::_Item;

const char kApp[] = "AppDomain-net.whatsapp.WhatsApp";
const char kGroup[] = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";
const QString kNoWhatsApp =
    "Found no WhatsApp data in your iTunes Backup. Please check if you have installed and logined WhatsApp "
    "Messenger on your iPhone.";

QString backupRoot() {
    return BackupManifest::iTunesBackupDirs().at(0).absolutePath();
}

QString importCacheRoot() {
    return g_privateTempPath() + "/tamberlinox-itunes_cache";
}

QString sha1Hex(const QString& text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex());
}

// Messages a database of the store lists: what a copy of all of them carries.
int listedMessages(const QJsonObject& storeDesc) {
    int n = 0;
    for (const QJsonValue& c : storeDesc["chats"].toArray())
        n += c.toObject()["counts"].toObject()["listed"].toInt();
    return n;
}

// The stanza ids of the listed messages of a store.
QStringList listedStanzas(const QJsonObject& storeDesc) {
    QStringList out;
    const QJsonObject messages = storeDesc["messages"].toObject();
    for (const QJsonValue& c : storeDesc["chats"].toArray()) {
        for (const QJsonValue& key : c.toObject()["listed"].toArray()) {
            const QString stanza = messages[QString::number(key.toInt())].toObject()["stanza"].toString();
            if (!stanza.isEmpty() && !out.contains(stanza)) out << stanza;
        }
    }
    return out;
}

// Picks the listed backup of folder in the next backup chooser and loads it.
[[nodiscard]] guitest::ModalAction pickBackup(const QString& folder) {
    return guitest::onModal<LoadItunesBackupDlg>([folder](LoadItunesBackupDlg* d) {
        QTreeView* view = d->findChild<QTreeView*>("listBackups");
        for (int row = 0; row < view->model()->rowCount(); ++row)
            if (view->model()->index(row, 2).data().toString() == folder)
                view->setCurrentIndex(view->model()->index(row, 0));
        QTest::mouseClick(d->findChild<QPushButton*>("btnLoad"), Qt::LeftButton);
    });
}

// Types each password into the next password dialog and confirms it; cancels the dialog when
// it is still open after the last one.
[[nodiscard]] guitest::ModalAction typePasswords(const QStringList& tries) {
    return guitest::onModal<PasscodeDlg>([tries](PasscodeDlg* d) {
        for (const QString& typed : tries) {
            d->findChild<QLineEdit*>("txtPasscode")->setText(typed);
            QTest::mouseClick(d->findChild<QPushButton*>("btnOK"), Qt::LeftButton);
        }
        if (d->isVisible()) QTest::mouseClick(d->findChild<QPushButton*>("btnCancel"), Qt::LeftButton);
    });
}

// Runs the entry text of the tree's context menu for the current node, as a click does.
bool runTreeEntry(ShownMainWindow& win, const QString& text, bool savedCache = false) {
    const AbsTreeItemModel::_ItemNode* node = win.current();
    if (!node) return false;
    QMenu menu;
    win.w.fillTreeContextMenu(menu, node->type, node->parent ? node->parent->type : NodeNone,
                              win.model->devicesRoot->deviceCount(ITEMNODE_IOS_DEVICE), savedCache);
    for (QAction* a : menu.actions()) {
        if (a->text() != text) continue;
        if (!a->isEnabled()) return false;
        a->trigger();
        QCoreApplication::sendPostedEvents(&win.w, QEvent::MetaCall);
        return true;
    }
    return false;
}

bool runListEntry(ShownMainWindow& win, const QString& text) {
    const AbsTreeItemModel::_ItemNode* node = win.current();
    if (!node) return false;
    const int db = node->type == ITEMNODE_CHAT_SESSION ? node->parent->type : node->type;
    QMenu menu;
    win.w.fillListContextMenu(menu, db, 0);
    for (QAction* a : menu.actions()) {
        if (a->text() != text || !a->isEnabled()) continue;
        a->trigger();
        QCoreApplication::sendPostedEvents(&win.w, QEvent::MetaCall);
        return true;
    }
    return false;
}

// Every record of a backup as the generator reads it back, by "domain/relativePath"; the plain
// content of each stored file goes into extract.
QHash<QString, QJsonObject> readBack(const GeneratedBackup& bk, const QString& extract) {
    const QString out = bk.folder + "-readback.json";
    QString err;
    if (!testutil::runFixture("backup_crypto.py",
                              {"readback", "--folder", bk.folder, "--desc", bk.folder + ".json", "--describe",
                               out, "--extract", extract},
                              &err))
        qFatal("backup_crypto.py readback: %s", qPrintable(err));
    QHash<QString, QJsonObject> rows;
    for (const QJsonValue& v : QJsonDocument::fromJson(testutil::readFile(out)).array()) {
        const QJsonObject r = v.toObject();
        rows.insert(r.value("domain").toString() + "/" + r.value("relativePath").toString(), r);
    }
    QFile::remove(out);
    return rows;
}

QString storedPath(const GeneratedBackup& bk, const QString& domain, const QString& path) {
    const QString id = sha1Hex(domain + "-" + path);
    return bk.desc["list"].toString() == "db" ? bk.folder + "/" + id.left(2) + "/" + id
                                              : bk.folder + "/" + id;
}

// Exports every message of the local database db into the backup, as the context menu does,
// with the password "pw" when the backup asks for one; the texts of the boxes shown.
QStringList exportAllInto(const GeneratedBackup& bk, const QString& db = QStringLiteral("Src")) {
    BoxRecorder boxes;
    ShownMainWindow win;
    win.select(win.node(win.model->localDbRoot, db));
    auto pick = pickBackup(bk.folder);
    auto typed = typePasswords({"pw"});
    if (!runTreeEntry(win, "Export Messages to iTunes Backup")) return {QStringLiteral("no entry")};
    return boxes.texts;
}

// Imports the backup from the File menu into the local database name (password "pw" when asked
// for); the texts of the boxes shown.
QStringList importFrom(const GeneratedBackup& bk, const QString& name) {
    BoxRecorder boxes;
    ShownMainWindow win;
    auto pick = pickBackup(bk.folder);
    auto typed = typePasswords({"pw"});
    DialogAnswer answer(name);
    win.trigger("actImportiTunes");
    return boxes.texts;
}

// Entries a write leaves in a backup folder while it is not finished.
QStringList writeLeftovers(const QString& folder) {
    QStringList left;
    for (const QString& entry : testutil::folderSnapshot(folder))
        if (entry.contains(".tlx-") || entry.startsWith(BackupWriteJournal::fileName())) left << entry;
    return left;
}

// Copies the SQLite database src to dst as a process that still has it open leaves it: in WAL
// mode, with a table "Pending" that lives only in the log "-wal" beside dst (never checkpointed).
bool copyWithPendingLog(const QString& src, const QString& dst) {
    static const char script[] =
        "import shutil, sqlite3, sys\n"
        "src, dst = sys.argv[1], sys.argv[2]\n"
        "c = sqlite3.connect(src, isolation_level=None)\n"
        "c.execute('pragma journal_mode=wal')\n"
        "c.execute('pragma wal_autocheckpoint=0')\n"
        "c.execute('create table Pending(x)')\n"
        "c.execute(\"insert into Pending values('frame')\")\n"
        "shutil.copyfile(src, dst)\n"
        "shutil.copyfile(src + '-wal', dst + '-wal')\n";
    QProcess py;
    py.start("python3", {"-c", script, src, dst});
    return py.waitForFinished(-1) && py.exitStatus() == QProcess::NormalExit && py.exitCode() == 0 &&
           QFileInfo(dst + "-wal").size() > 0;
}

// A file system of its own mounted over an existing folder (a tmpfs, which only root may
// mount), unmounted when the object goes: a disk that is full once size bytes are used.
class SmallDisk {
public:
    SmallDisk(const QString& folder, qint64 size) : m_folder(folder) {
        if (::geteuid() != 0 || !QDir().mkpath(folder)) return;
        QProcess mount;
        mount.start("mount", {"-t", "tmpfs", "-o", QString("size=%1,mode=0700").arg(size), "tmpfs", folder});
        m_mounted =
            mount.waitForFinished(-1) && mount.exitStatus() == QProcess::NormalExit && mount.exitCode() == 0;
    }
    ~SmallDisk() {
        if (m_mounted) QProcess::execute("umount", {"-l", m_folder});
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return m_mounted; }

private:
    QString m_folder;
    bool m_mounted = false;
};

// The bytes the files below folder take on a file system of 4 KiB blocks.
qint64 blocksUsed(const QString& folder) {
    qint64 n = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        n += (it.fileInfo().size() + 4095) / 4096 * 4096;
    }
    return n;
}

}  // namespace

class TestItunesCommands : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;
    GeneratedStore m_src;  // the local database "Src" whose messages go into backups
    int m_count = 0;

    GeneratedStore m_other;  // a second local database "Other", for a second export

    // The local database name written by the generator with a template schema and media files:
    // chats, messages and the seed as given, media in ratio of the messages. Its description
    // file is removed, so that the window lists the database alone.
    static GeneratedStore localStore(const QString& name, int chats, int messages, int seed, double ratio) {
        GeneratedStore store;
        QString err;
        if (!store.generate(g_localDbDir().filePath(name),
                            {"--schema", "template", "--upgraded", "--chats", QString::number(chats),
                             "--messages", QString::number(messages), "--seed", QString::number(seed),
                             "--media-ratio", QString::number(ratio), "--media-files", "yes"},
                            &err))
            qFatal("make_store.py: %s", qPrintable(err));
        QFile::remove(g_localDbDir().filePath(name + ".json"));
        return store;
    }

    // "Other", made on first use: a few messages of another seed than "Src" and the backups.
    const GeneratedStore& other() {
        if (m_other.root.isEmpty()) m_other = localStore("Other", 2, 8, 13, 0.3);
        return m_other;
    }

    GeneratedBackup makeBackup(const QString& name, QJsonObject plan) {
        GeneratedBackup bk;
        QString err;
        if (!bk.generate(backupRoot() + "/" + name, plan, &err))
            qFatal("make_backup.py: %s", qPrintable(err));
        return bk;
    }
    // A virtual iPhone (listed by the next window) with the folders of its working cache and of
    // its saved copy, each "net.whatsapp.WhatsApp".
    struct Phone {
        QString work, saved;
    };
    static Phone virtualPhone(const QString& name) {
        GeneratedStore store;
        QString err;
        const QString folder = g_virtualIosDirPath() + "/" + name;
        if (!store.generate(folder, {"--layout", "app", "--messages", "5"}, &err))
            qFatal("make_store.py: %s", qPrintable(err));
        QFile::remove(folder + ".json");
        IOSDevice device;
        device.udid = folder;
        return Phone{device.whatsAppRootDir().absolutePath(),
                     device.staticCacheDir().absolutePath() + "/net.whatsapp.WhatsApp"};
    }
    static QJsonObject whatsApp(const QString& ios, const QString& list) {
        QJsonObject plan{{"list", list},
                         {"device", QJsonObject{{"DeviceName", "Anna's iPhone"}, {"ProductVersion", ios}}},
                         {"whatsapp", QJsonObject{{"store_args", QJsonArray{"--chats", "3", "--messages",
                                                                            "40", "--media-ratio", "0.3",
                                                                            "--media-files", "yes"}}}}};
        return plan;
    }

private slots:
    void initTestCase();
    void init();
    void importFromFileMenu();
    void importProposesTheLocalDatabase();
    void importEncrypted();
    void importWithoutWhatsApp();
    void cancelledImportLeavesNoDatabase_data();
    void cancelledImportLeavesNoDatabase();
    void unreadableFileList_data();
    void unreadableFileList();
    void exportIntoBackup_data();
    void exportIntoBackup();
    void exportFailureLeavesBackup();
    void exportCancelledPasswordLeavesNothing();
    void exportRefusesBackupWithoutStore();
    void exportKeepsRemovedChats();
    void writeGuardPutsBackupBack();
    void stoppedWriteIsCompletedBeforeReading_data();
    void stoppedWriteIsCompletedBeforeReading();
    void secondExportWhileFirstRuns_data();
    void secondExportWhileFirstRuns();
    void changedByAnotherProgram_data();
    void changedByAnotherProgram();
    void goneLocalFileFailsWrite_data();
    void goneLocalFileFailsWrite();
    void plainListWithLogStaysUntouched_data();
    void plainListWithLogStaysUntouched();
    void clearCache();
    void clearCacheNamesWhatRemains();
    void saveCacheTwice();
    void saveRefusesCacheWithoutStore();
    void saveFailures_data();
    void saveFailures();
    void copyDirCascadeOverwrite();
    void viewAndDisconnect();
    void diskFullIsNamed_data();
    void diskFullIsNamed();
};

void TestItunesCommands::initTestCase() {
    QVERIFY(prepareWindowTests());
    QVERIFY(backupRoot().startsWith(testutil::tempHome()));
    QString err;
    // Another seed than the backups' stores: its messages are new to them.
    QVERIFY2(m_src.generate(g_localDbDir().filePath("Src"),
                            {"--schema", "template", "--upgraded", "--chats", "3", "--messages", "30",
                             "--seed", "7", "--media-ratio", "0.3", "--media-files", "yes"},
                            &err),
             qPrintable(err));
    QFile::remove(g_localDbDir().filePath("Src.json"));
}

void TestItunesCommands::init() {
    g_delDirCascade(backupRoot());
    QVERIFY(QDir().mkpath(backupRoot()));
}

void TestItunesCommands::importFromFileMenu() {
    const GeneratedBackup bk = makeBackup("plain", whatsApp("14.2", "db"));
    const QStringList before = testutil::folderSnapshot(bk.folder);
    const int listed = listedMessages(bk.desc["whatsapp"]["store"].toObject());
    BoxRecorder boxes;
    ShownMainWindow win;
    QVERIFY(win.enabled("actImportiTunes"));
    auto pick = pickBackup(bk.folder);
    DialogAnswer answer("Anna's iPhone_Backup");
    win.trigger("actImportiTunes");
    QCOMPARE(answer.editText, QString("Anna's iPhone_Backup"));
    QCOMPARE(boxes.texts, QStringList{QString("Successfully backup %1 Messages.").arg(listed)});
    auto* db = win.node(win.model->localDbRoot, "Anna's iPhone_Backup");
    QVERIFY(db);
    QVERIFY(!db->childs.isEmpty());
    const QString store = g_localDbDir().filePath("Anna's iPhone_Backup/ChatStorage.sqlite");
    QVERIFY(rawsql::query(store, "select count(*) from ZWAMESSAGE").toInt() >= listed);
    // The copy of the backup's files is gone; the backup is as it was.
    QVERIFY(!QFileInfo::exists(importCacheRoot()));
    QCOMPARE(testutil::folderSnapshot(bk.folder), before);
}

void TestItunesCommands::importProposesTheLocalDatabase() {
    const GeneratedBackup bk = makeBackup("into-src", whatsApp("12.4", "db"));
    BoxRecorder boxes;
    ShownMainWindow win;
    const int databases = win.model->localDbRoot->childs.size();
    win.select(win.node(win.model->localDbRoot, "Src"));
    auto pick = pickBackup(bk.folder);
    DialogAnswer answer("");  // cancelled after copy and load
    QVERIFY(runTreeEntry(win, "Import from iTunes Backup"));
    QCOMPARE(answer.editText, QString("Src"));
    QCOMPARE(boxes.texts, QStringList());
    QVERIFY(!QFileInfo::exists(importCacheRoot()));
    QCOMPARE(win.model->localDbRoot->childs.size(), databases);

    // The local-databases root proposes the device's name.
    win.select(win.model->localDbRoot);
    auto pickAgain = pickBackup(bk.folder);
    DialogAnswer again("");
    QVERIFY(runTreeEntry(win, "Import from iTunes Backup"));
    QCOMPARE(again.editText, QString("Anna's iPhone_Backup"));
}

void TestItunesCommands::importEncrypted() {
    const QString password = "Secr3t-Passw0rd";
    QJsonObject plan = whatsApp("14.2", "db");
    plan.insert("encryption", QJsonObject{{"password", password}});
    const GeneratedBackup bk = makeBackup("encrypted", plan);
    const QStringList before = testutil::folderSnapshot(bk.folder);
    const QStringList localDbs = QDir(g_localDbDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    {
        BoxRecorder boxes;
        ShownMainWindow win;
        auto pick = pickBackup(bk.folder);
        auto typed = typePasswords({"", "wrong"});
        DialogAnswer answer("never");
        win.trigger("actImportiTunes");
        QCOMPARE(boxes.texts, (QStringList{"Password is required.", "Invalid password."}));
        QVERIFY(answer.title.isEmpty());
    }
    QVERIFY(!QFileInfo::exists(importCacheRoot()));
    QCOMPARE(testutil::folderSnapshot(bk.folder), before);
    QCOMPARE(QDir(g_localDbDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), localDbs);
    {
        BoxRecorder boxes;
        ShownMainWindow win;
        auto pick = pickBackup(bk.folder);
        auto typed = typePasswords({password});
        DialogAnswer answer("Encrypted import");
        win.trigger("actImportiTunes");
        QCOMPARE(boxes.texts, QStringList{QString("Successfully backup %1 Messages.")
                                              .arg(listedMessages(bk.desc["whatsapp"]["store"].toObject()))});
    }
    // No decrypted copy stays behind, and the password is written nowhere.
    QVERIFY(!QFileInfo::exists(importCacheRoot()));
    // (The chat view's contact cards are the only files there.)
    for (const QString& entry : testutil::folderSnapshot(g_privateTempPath()))
        QVERIFY2(entry.startsWith("tamberlinox-wavcard-"), qPrintable(entry));
    QCOMPARE(testutil::folderSnapshot(bk.folder), before);
    for (const QString& folder : {g_privateTempPath(), g_dataSaveDir().absolutePath()}) {
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            QVERIFY2(!testutil::readFile(file).contains(password.toUtf8()), qPrintable(file));
        }
    }
}

void TestItunesCommands::importWithoutWhatsApp() {
    const GeneratedBackup bk =
        makeBackup("no-whatsapp", QJsonObject{{"list", "db"}, {"system_records", true}});
    BoxRecorder boxes;
    ShownMainWindow win;
    auto pick = pickBackup(bk.folder);
    DialogAnswer answer("never");
    win.trigger("actImportiTunes");
    QCOMPARE(boxes.texts.size(), 1);
    QVERIFY2(boxes.texts.at(0).contains(kNoWhatsApp), qPrintable(boxes.texts.at(0)));
    QVERIFY(answer.title.isEmpty());
    QVERIFY(!QFileInfo::exists(importCacheRoot()));
}

void TestItunesCommands::cancelledImportLeavesNoDatabase_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("exists");  // the name is a listed local database
    QTest::newRow("a new database") << "Big cancel" << false;
    QTest::newRow("a second new database") << "Big cancel 2" << false;
    QTest::newRow("the listed database") << "Src" << true;
}

// Yes during "Backing up Messages...": the run is undone, a database the import made for it
// goes with it, a listed one stays as it was, and each progress form closes once.
void TestItunesCommands::cancelledImportLeavesNoDatabase() {
    QFETCH(QString, name);
    QFETCH(bool, exists);
    const GeneratedBackup bk = makeBackup("to-cancel", whatsApp("14.2", "db"));
    const QString srcStore = g_localDbDir().filePath("Src/ChatStorage.sqlite");
    const QString srcBefore = rawsql::query(srcStore, "select count(*) from ZWAMESSAGE");
    const QStringList databases = QDir(g_localDbDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);

    // The user: presses Cancel as soon as the form says it backs messages up (before the form
    // handles anything the worker reports later), and answers Yes.
    struct User : QObject {
        int forms = 0;       // progress forms shown
        int shownAgain = 0;  // shows of a form that had been shown before
        bool cancelled = false;
        bool eventFilter(QObject* o, QEvent* e) override {
            auto* form = qobject_cast<ProgressForm*>(o);
            if (!form) return false;
            if (e->type() == QEvent::Show) {
                if (form->property("tst_shown").toBool())
                    ++shownAgain;
                else
                    ++forms;
                form->setProperty("tst_shown", true);
            }
            if (e->type() != QEvent::MetaCall || cancelled) return false;
            static_cast<QObject*>(form)->event(e);
            if (form->findChild<QLabel*>("lbStatus")->text() == "Backing up Messages...") {
                cancelled = true;
                form->findChild<QPushButton*>("btnCancel")->click();
            }
            return true;
        }
    } user;
    qApp->installEventFilter(&user);
    const auto stop = qScopeGuard([&user] { qApp->removeEventFilter(&user); });
    BoxRecorder boxes(true);
    {
        ShownMainWindow win;
        const int listed = win.model->localDbRoot->childs.size();
        auto pick = pickBackup(bk.folder);
        DialogAnswer answer(name);
        win.trigger("actImportiTunes");
        QVERIFY(user.cancelled);
        QCOMPARE(boxes.texts, QStringList{"Are You Sure You Want To Cancel?"});
        QCOMPARE(win.model->localDbRoot->childs.size(), listed);
        QCOMPARE(win.node(win.model->localDbRoot, name) != nullptr, exists);
    }
    QCOMPARE(QDir(g_localDbDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), databases);
    QCOMPARE(rawsql::query(srcStore, "select count(*) from ZWAMESSAGE"), srcBefore);
    QVERIFY(!QFileInfo::exists(importCacheRoot()));
    QVERIFY(user.forms >= 2);  // the copy out of the backup, the backup into the database
    QCOMPARE(user.shownAgain, 0);
}

void TestItunesCommands::unreadableFileList_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<bool>("exportInto");
    QTest::newRow("cut Manifest.mbdb, import") << "mbdb" << false;
    QTest::newRow("cut Manifest.mbdb, export") << "mbdb" << true;
    QTest::newRow("Manifest.db that is no database, import") << "db" << false;
    QTest::newRow("keybag that does not parse, export") << "keybag" << true;
}

void TestItunesCommands::unreadableFileList() {
    QFETCH(QString, list);
    QFETCH(bool, exportInto);
    QJsonObject plan = whatsApp("14.2", list == "keybag" ? "mbdb" : list);
    if (list == "mbdb") plan.insert("cut", QJsonObject{{"Manifest.mbdb", 30}});
    if (list == "keybag") {
        plan.insert("is_encrypted", true);
        plan.insert("backup_keybag_hex", "56455253000000040000000354595045000000");
    }
    const GeneratedBackup bk = makeBackup(QString("broken%1").arg(++m_count), plan);
    if (list == "db") QVERIFY(testutil::writeFile(bk.folder + "/Manifest.db", QByteArray(4096, 'x')));
    const QStringList before = testutil::folderSnapshot(bk.folder);
    BoxRecorder boxes;
    ShownMainWindow win;
    auto pick = pickBackup(bk.folder);
    auto typed = typePasswords({"pw"});
    if (exportInto) {
        win.select(win.node(win.model->localDbRoot, "Src"));
        QVERIFY(runTreeEntry(win, "Export Messages to iTunes Backup"));
    } else {
        win.trigger("actImportiTunes");
    }
    QVERIFY(!boxes.texts.isEmpty());
    QVERIFY2(boxes.texts.at(0).contains("An Error Occurred."), qPrintable(boxes.texts.at(0)));
    for (const QString& text : boxes.texts) QVERIFY2(!text.contains("Success"), qPrintable(text));
    QCOMPARE(testutil::folderSnapshot(bk.folder), before);
    QVERIFY(!QFileInfo::exists(importCacheRoot()));
    QVERIFY(!QFileInfo::exists(g_iosCacheRootPath() + "/virtual_" + BackupManifest(bk.folder).dirPathMd5()));
}

void TestItunesCommands::exportIntoBackup_data() {
    QTest::addColumn<QString>("ios");
    QTest::addColumn<QString>("list");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QString>("entry");  // the context menu entry that runs it
    QTest::newRow("iOS 14.2, Manifest.db, whole database")
        << "14.2"
        << "db" << false << "Export Messages to iTunes Backup";
    QTest::newRow("iOS 8.3, Manifest.mbdb, one chat")
        << "8.3"
        << "mbdb" << false << "Export Messages with this contact to iTunes Backup";
    QTest::newRow("iOS 8.2.1, Manifest.mbdb, selected messages")
        << "8.2.1"
        << "mbdb" << false << "Export selected Messages to iTunes Backup";
    QTest::newRow("iOS 14.2, encrypted Manifest.db") << "14.2"
                                                     << "db" << true << "Export Messages to iTunes Backup";
}

void TestItunesCommands::exportIntoBackup() {
    QFETCH(QString, ios);
    QFETCH(QString, list);
    QFETCH(bool, encrypted);
    QFETCH(QString, entry);
    QJsonObject plan = whatsApp(ios, list);
    const bool appContainer = ios == "8.2.1";
    if (appContainer) {
        QJsonObject wa = plan.value("whatsapp").toObject();
        wa.insert("databases", "app");
        plan.insert("whatsapp", wa);
    }
    if (encrypted) {
        plan.insert("encryption", QJsonObject{{"password", "pw"}});
        // As on a phone, files of the other protection classes lie beside WhatsApp's.
        plan.insert(
            "files",
            QJsonArray{
                QJsonObject{
                    {"domain", "HomeDomain"}, {"path", "Library/four"}, {"content", "4"}, {"pclass", 4}},
                QJsonObject{
                    {"domain", "HomeDomain"}, {"path", "Library/three"}, {"content", "3"}, {"pclass", 3}}});
    }
    const GeneratedBackup bk = makeBackup(QString("export%1").arg(++m_count), plan);
    const QString dbDomain = appContainer ? kApp : kGroup;
    const QString dbDir = appContainer ? "Documents/" : "";

    BoxRecorder boxes;
    ShownMainWindow win;
    auto* src = win.node(win.model->localDbRoot, "Src");
    win.select(src);
    QStringList stanzas;
    int expected = 0;
    std::unique_ptr<guitest::ModalAction> typed;
    if (encrypted) typed.reset(new guitest::ModalAction(typePasswords({"pw"})));
    auto pick = pickBackup(bk.folder);
    if (entry.contains("this contact")) {
        auto* chat = src->childs.at(0);
        win.select(chat);
        expected = win.sms->source->size();
        for (int i = 0; i < expected; ++i) stanzas << win.sms->source->msg(i).ZSTANZAID;
        QVERIFY(runTreeEntry(win, entry));
    } else if (entry.contains("selected")) {
        win.select(src->childs.at(1));
        QList<qint64> pks;
        for (int i = 0; i < 3; ++i) {
            pks << win.sms->source->msg(i).Z_PK;
            stanzas << win.sms->source->msg(i).ZSTANZAID;
        }
        win.selectRows(pks);
        expected = 3;
        QVERIFY(runListEntry(win, entry));
    } else {
        expected = listedMessages(m_src.desc);
        stanzas = listedStanzas(m_src.desc);
        QVERIFY(runTreeEntry(win, entry));
    }
    QCOMPARE(boxes.texts,
             QStringList{
                 QString("Successfully transferred %1 messages to iTunes Backup.<br/><br/>").arg(expected)});
    QVERIFY(!QFileInfo::exists(g_iosCacheRootPath() + "/virtual_" + BackupManifest(bk.folder).dirPathMd5()));

    // The generator reads the backup back: the store holds the messages, its companions are empty.
    const QString extract = m_tmp.filePath(QString("extract%1").arg(m_count));
    const QHash<QString, QJsonObject> rows = readBack(bk, extract);
    const QString key = dbDomain + "/" + dbDir + "ChatStorage.sqlite";
    QVERIFY2(rows.contains(key), qPrintable(key));
    const QString fileId = rows[key]["fileID"].toString();
    QCOMPARE(fileId, sha1Hex(dbDomain + "-" + dbDir + "ChatStorage.sqlite"));
    QVERIFY(QFileInfo(storedPath(bk, dbDomain, dbDir + "ChatStorage.sqlite")).isFile());
    stanzas.removeAll(QString());
    QVERIFY(!stanzas.isEmpty());
    QCOMPARE(rawsql::query(extract + "/" + fileId,
                           "select count(distinct ZSTANZAID) from ZWAMESSAGE where ZSTANZAID in ('" +
                               stanzas.join("','") + "')"),
             QString::number(stanzas.size()));
    for (const char* companion : {"-wal", "-shm"}) {
        const QJsonObject row = rows.value(key + companion);
        QVERIFY2(!row.isEmpty(), companion);
        QCOMPARE(row["size"].toInt(), 0);
        QCOMPARE(QFileInfo(extract + "/" + row["fileID"].toString()).size(), qint64(0));
    }
    if (encrypted) QCOMPARE(rows[key]["key_class"].toInt(), 3);
}

void TestItunesCommands::exportFailureLeavesBackup() {
    QJsonObject plan = whatsApp("14.2", "db");
    plan.insert("files",
                QJsonArray{QJsonObject{
                    {"domain", kGroup}, {"path", "ChatStorage.sqlite-wal"}, {"content", "old frames"}}});
    const GeneratedBackup bk = makeBackup("fails", plan);
    // The stored log cannot be replaced: a folder stands where its file belongs.
    const QString wal = storedPath(bk, kGroup, "ChatStorage.sqlite-wal");
    QVERIFY(QFile::remove(wal));
    QVERIFY(QDir().mkpath(wal + "/inside"));
    const QStringList before = testutil::folderSnapshot(bk.folder);

    const QStringList boxes = exportAllInto(bk);
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.at(0).contains("can not overwrite " + wal), qPrintable(boxes.at(0)));
    QCOMPARE(testutil::folderSnapshot(bk.folder), before);
    QVERIFY(!QFileInfo::exists(g_iosCacheRootPath() + "/virtual_" + BackupManifest(bk.folder).dirPathMd5()));
}

void TestItunesCommands::exportCancelledPasswordLeavesNothing() {
    QJsonObject plan = whatsApp("14.2", "db");
    plan.insert("encryption", QJsonObject{{"password", "pw"}});
    const GeneratedBackup bk = makeBackup("cancelled", plan);
    const QStringList before = testutil::folderSnapshot(bk.folder);
    const QByteArray data = testutil::treeHash(g_dataSaveDir().absolutePath());
    BoxRecorder boxes;
    ShownMainWindow win;
    win.select(win.node(win.model->localDbRoot, "Src"));
    auto pick = pickBackup(bk.folder);
    auto typed = typePasswords({});
    QVERIFY(runTreeEntry(win, "Export Messages to iTunes Backup"));
    QCOMPARE(boxes.texts, QStringList());
    QCOMPARE(testutil::folderSnapshot(bk.folder), before);
    QCOMPARE(testutil::treeHash(g_dataSaveDir().absolutePath()), data);
}

// WhatsApp's containers without its store: the export makes up no store and changes nothing.
void TestItunesCommands::exportRefusesBackupWithoutStore() {
    QJsonObject plan = whatsApp("14.2", "db");
    QJsonObject wa = plan.value("whatsapp").toObject();
    wa.insert("no_store", true);
    plan.insert("whatsapp", wa);
    const GeneratedBackup bk = makeBackup("no-store", plan);
    QVERIFY(
        !readBack(bk, m_tmp.filePath("no-store-extract")).contains(QString(kGroup) + "/ChatStorage.sqlite"));
    const QByteArray before = testutil::treeState(bk.folder);

    const QStringList boxes = exportAllInto(bk);
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.at(0).contains(kNoWhatsApp), qPrintable(boxes.at(0)));
    QCOMPARE(testutil::treeState(bk.folder), before);
    QVERIFY(!QFileInfo::exists(g_iosCacheRootPath() + "/virtual_" + BackupManifest(bk.folder).dirPathMd5()));
}

// The backup's store keeps the chats WhatsApp marked as removed, byte for byte.
void TestItunesCommands::exportKeepsRemovedChats() {
    QJsonObject plan = whatsApp("14.2", "db");
    QJsonObject wa = plan.value("whatsapp").toObject();
    wa.insert("store_args", QJsonArray{"--chats", "3", "--messages", "40", "--removed-chat"});
    plan.insert("whatsapp", wa);
    const GeneratedBackup bk = makeBackup("removed-chat", plan);
    const QString key = QString(kGroup) + "/ChatStorage.sqlite";
    const QString extractBefore = m_tmp.filePath("removed-before");
    const QString storeBefore =
        extractBefore + "/" + readBack(bk, extractBefore).value(key)["fileID"].toString();
    const QString before = rawsql::removedChatRows(storeBefore);
    QVERIFY2(before.contains("this chat was removed") && !before.contains("error"), qPrintable(before));

    const QStringList boxes = exportAllInto(bk);
    QCOMPARE(boxes, QStringList{QString("Successfully transferred %1 messages to iTunes Backup.<br/><br/>")
                                    .arg(listedMessages(m_src.desc))});

    const QString extractAfter = m_tmp.filePath("removed-after");
    const QString storeAfter =
        extractAfter + "/" + readBack(bk, extractAfter).value(key)["fileID"].toString();
    QCOMPARE(rawsql::removedChatRows(storeAfter), before);
    QStringList stanzas = listedStanzas(m_src.desc);
    stanzas.removeAll(QString());
    QCOMPARE(
        rawsql::query(storeAfter, "select count(distinct ZSTANZAID) from ZWAMESSAGE where ZSTANZAID in ('" +
                                      stanzas.join("','") + "')"),
        QString::number(stanzas.size()));
}

// A write that got as far as saving the file list and replacing stored files, then failed.
void TestItunesCommands::writeGuardPutsBackupBack() {
    const GeneratedBackup bk = makeBackup(
        "guarded",
        QJsonObject{
            {"list", "db"},
            {"files",
             QJsonArray{
                 QJsonObject{{"domain", kGroup}, {"path", "ChatStorage.sqlite"}, {"content", "old store"}},
                 QJsonObject{{"domain", kGroup}, {"path", "Message/kept.jpg"}, {"content", "kept"}}}}});
    const QString local = m_tmp.filePath("guard-local.bin");
    QVERIFY(testutil::writeFile(local, "new"));
    // A file id whose two-digit folder the backup does not hold yet.
    QString added;
    for (int i = 0; added.isEmpty(); ++i) {
        const QString path = QString("Message/Media/n%1.jpg").arg(i);
        if (!QFileInfo::exists(bk.folder + "/" + sha1Hex(QString(kGroup) + "-" + path).left(2))) added = path;
    }
    const QList<Item> items{Item(kGroup, local, "ChatStorage.sqlite", true, false),
                            Item(kGroup, local, "Message/kept.jpg", false, false),
                            Item(kGroup, local, added, false, false)};
    const QString store = storedPath(bk, kGroup, "ChatStorage.sqlite");
    const QString addedStored = storedPath(bk, kGroup, added);
    const QStringList before = testutil::folderSnapshot(bk.folder);

    auto write = [&] {
        QVERIFY(rawsql::exec(bk.folder + "/Manifest.db", "delete from Files"));
        QVERIFY(testutil::writeFile(store + ".new", "replaced"));
        QVERIFY(::rename(QFile::encodeName(store + ".new").constData(),
                         QFile::encodeName(store).constData()) == 0);
        QVERIFY(testutil::writeFile(addedStored, "added"));
    };
    {
        BackupWriteGuard guard(QDir(bk.folder), items);
        guard.prepareThrow();
        QCOMPARE(guard.keptPaths(), (QStringList{bk.folder + "/Manifest.db", store}));
        QVERIFY(guard.addedPaths().contains(addedStored));
        write();
        QVERIFY(testutil::folderSnapshot(bk.folder) != before);
    }
    QCOMPARE(testutil::folderSnapshot(bk.folder), before);
    {
        BackupWriteGuard guard(QDir(bk.folder), items);
        guard.prepareThrow();
        write();
        guard.release();
    }
    QCOMPARE(testutil::readFile(store), QByteArray("replaced"));
    QCOMPARE(testutil::readFile(addedStored), QByteArray("added"));
}

void TestItunesCommands::stoppedWriteIsCompletedBeforeReading_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("encrypted, Manifest.db") << "db" << true;
    QTest::newRow("encrypted, Manifest.mbdb") << "mbdb" << true;
    QTest::newRow("plain, Manifest.db") << "db" << false;
    QTest::newRow("plain, Manifest.mbdb") << "mbdb" << false;
}

// An export stopped anywhere among its moves (a kill after its journal, after each move) leaves
// a backup that the next export and the next import both read whole: each completes the stopped
// write before it reads anything, and the generator's reader then finds every record with its
// stored file.
void TestItunesCommands::stoppedWriteIsCompletedBeforeReading() {
    QFETCH(QString, list);
    QFETCH(bool, encrypted);
    // A small local database, so that the export makes a short row of moves.
    const GeneratedStore few = localStore("Few", 1, 6, 11, 0.4);
    QString err;
    struct Cleanup {
        ~Cleanup() {
            g_delDirCascade(g_localDbDir().filePath("Few"));
            g_delDirCascade(g_localDbDir().filePath("Killed"));
        }
    } cleanup;
    const QString success = QString("Successfully transferred %1 messages to iTunes Backup.<br/><br/>")
                                .arg(listedMessages(few.desc));
    QStringList stanzas = listedStanzas(few.desc);
    stanzas.removeAll(QString());
    QVERIFY(!stanzas.isEmpty());

    QJsonObject plan = whatsApp(list == "db" ? "14.2" : "9.3", list);
    if (encrypted) {
        plan.insert("encryption", QJsonObject{{"password", "pw"}});
        plan.insert(
            "files",
            QJsonArray{QJsonObject{
                {"domain", "HomeDomain"}, {"path", "Library/four"}, {"content", "4"}, {"pclass", 4}}});
    }
    const GeneratedBackup bk = makeBackup(QString("killed%1").arg(++m_count), plan);
    const QString desc = bk.folder + ".json";

    // What a process killed after the journal and after each move leaves, kept twice (links to
    // the same files): one for the next export, one for the next import.
    struct Stop {
        QString exportInto, importFrom;
    };
    QList<Stop> stops;
    IOSMergeWAFiles2iTunesBKThread::setStepHook([&](const char* step) {
        if (qstrcmp(step, "journal") != 0 && qstrcmp(step, "move") != 0) return;
        const QString base = QString("%1-stop%2").arg(bk.folder).arg(stops.size());
        stops << Stop{linkTree(bk.folder, base + "e") ? base + "e" : QString(),
                      linkTree(bk.folder, base + "i") ? base + "i" : QString()};
    });
    const QStringList first = exportAllInto(bk, "Few");
    IOSMergeWAFiles2iTunesBKThread::setStepHook(nullptr);
    QCOMPARE(first, QStringList{success});
    QVERIFY(stops.size() >= 3);

    const QString storeKey = QString(kGroup) + "/ChatStorage.sqlite";
    int split = 0;
    QStringList failures;
    for (int i = 0; i < stops.size(); ++i) {
        const Stop& stop = stops.at(i);
        QVERIFY(!stop.exportInto.isEmpty() && !stop.importFrom.isEmpty());
        // As the kill left it, before anything completed it.
        QHash<QString, QJsonObject> rows;
        if (!readBackFolder(stop.importFrom, desc, &rows, &err) || !unevenRecords(rows).isEmpty()) ++split;
        // Each road meets the stopped write's journal.
        for (const QString& folder : {stop.exportInto, stop.importFrom})
            QVERIFY2(QFileInfo::exists(folder + "/Tamberlinox-write.journal"), qPrintable(folder));

        GeneratedBackup exported = bk;
        exported.folder = stop.exportInto;
        const QStringList exportBoxes = exportAllInto(exported, "Few");
        if (exportBoxes != QStringList{success})
            failures << QString("stop %1, export: %2").arg(i).arg(exportBoxes.join(" | "));
        GeneratedBackup imported = bk;
        imported.folder = stop.importFrom;
        const QStringList importBoxes = importFrom(imported, "Killed");
        if (importBoxes.size() != 1 || !importBoxes.at(0).startsWith("Successfully backup "))
            failures << QString("stop %1, import: %2").arg(i).arg(importBoxes.join(" | "));

        // Both backups whole: every record's stored file decrypts (its padding checked) to the
        // record's size, the store is a sound database that holds the stopped export's messages,
        // and nothing of the stopped write is left.
        for (const QString& folder : {stop.exportInto, stop.importFrom}) {
            const QString extract = m_tmp.filePath(QFileInfo(folder).fileName() + "-extract");
            QVERIFY2(readBackFolder(folder, desc, &rows, &err, extract), qPrintable(folder + ": " + err));
            QVERIFY2(unevenRecords(rows).isEmpty(),
                     qPrintable(folder + ": " + unevenRecords(rows).join(", ")));
            const QString store = extract + "/" + rows.value(storeKey).value("fileID").toString();
            QCOMPARE(rawsql::query(store, "pragma integrity_check"), QString("ok"));
            QCOMPARE(rawsql::query(store,
                                   "select count(distinct ZSTANZAID) from ZWAMESSAGE where ZSTANZAID in ('" +
                                       stanzas.join("','") + "')"),
                     QString::number(stanzas.size()));
            QCOMPARE(writeLeftovers(folder), QStringList());
        }
    }
    qInfo(
        "%s: %d kill points among the moves, %d of them left records apart from their stored files; "
        "then %d exports and %d imports failed",
        QTest::currentDataTag(), int(stops.size()), split, int(failures.filter(", export:").size()),
        int(failures.filter(", import:").size()));
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join("\n")));
}

namespace {

// Holds an export at the named step of its run ("start" before it locks the backup, "locked",
// "copied" and "merged" in the window's thread, "file", "list" and the rest in its writer's
// thread) and runs act there once; the writer waits until act has run in the window's thread.
class HoldExport {
public:
    HoldExport(const QString& at, std::function<void()> act) : m_at(at), m_act(std::move(act)) {
        WhatsAppTransfer::setStepHook([this](const char* step) {
            if (m_at == step && !m_held.exchange(true)) m_act();
        });
        IOSMergeWAFiles2iTunesBKThread::setStepHook([this](const char* step) {
            if (m_at != step || m_held.exchange(true)) return;
            QSemaphore done;
            QMetaObject::invokeMethod(
                qApp,
                [this, &done] {
                    m_act();
                    done.release();
                },
                Qt::QueuedConnection);
            done.acquire();
        });
    }
    ~HoldExport() {
        WhatsAppTransfer::setStepHook(nullptr);
        IOSMergeWAFiles2iTunesBKThread::setStepHook(nullptr);
    }
    HoldExport(const HoldExport&) = delete;
    HoldExport& operator=(const HoldExport&) = delete;
    bool held() const { return m_held; }

private:
    QString m_at;
    std::function<void()> m_act;
    std::atomic<bool> m_held{false};
};

// How many of stanzas the backup's store holds.
int storedStanzas(const QHash<QString, QJsonObject>& rows, const QString& extract, QStringList stanzas) {
    stanzas.removeAll(QString());
    const QString store =
        extract + "/" + rows.value(QString(kGroup) + "/ChatStorage.sqlite")["fileID"].toString();
    return rawsql::query(store, "select count(distinct ZSTANZAID) from ZWAMESSAGE where ZSTANZAID in ('" +
                                    stanzas.join("','") + "')")
        .toInt();
}

QString successText(int messages) {
    return QString("Successfully transferred %1 messages to iTunes Backup.<br/><br/>").arg(messages);
}

// folderSnapshot with the times of the files (a folder's own time changes with what passes
// through it).
QStringList filesWithTimes(const QString& folder) {
    QStringList out;
    for (const QString& line : testutil::folderSnapshot(folder, true)) {
        const QStringList parts = line.split(' ');
        out << (parts.size() >= 3 && parts.at(parts.size() - 2) == "dir" ? line.left(line.lastIndexOf(' '))
                                                                         : line);
    }
    return out;
}

}  // namespace

void TestItunesCommands::secondExportWhileFirstRuns_data() {
    QTest::addColumn<QString>("holdAt");
    QTest::addColumn<bool>("firstWins");  // else the second wins, run before the first read anything
    QTest::newRow("first opened the backup, not yet locked") << "start" << false;
    QTest::newRow("first locked, before its copy-out") << "locked" << true;
    QTest::newRow("first copied out") << "copied" << true;
    QTest::newRow("first merged") << "merged" << true;
    QTest::newRow("first written, before its first move") << "list" << true;
}

// Two windows export into one backup: the first is held at a step while the second runs whole.
// Exactly one reports success, the other is refused before it copies anything (the first's
// cache stays as it was), and the backup holds exactly the messages of the one that succeeded.
void TestItunesCommands::secondExportWhileFirstRuns() {
    QFETCH(QString, holdAt);
    QFETCH(bool, firstWins);
    const GeneratedBackup bk = makeBackup(QString("race%1").arg(++m_count), whatsApp("14.2", "db"));
    const GeneratedStore& second = other();
    const QString cache = g_iosCacheRootPath() + "/virtual_" + BackupManifest(bk.folder).dirPathMd5();

    QStringList secondBoxes;
    bool cacheKept = false;
    HoldExport hold(holdAt, [&] {
        const QByteArray before = testutil::treeHash(cache);
        secondBoxes = exportAllInto(bk, "Other");
        cacheKept = testutil::treeHash(cache) == before;
    });
    const QStringList firstBoxes = exportAllInto(bk, "Src");
    QVERIFY(hold.held());

    const QString srcSuccess = successText(listedMessages(m_src.desc));
    const QString otherSuccess = successText(listedMessages(second.desc));
    if (firstWins) {
        QCOMPARE(firstBoxes, QStringList{srcSuccess});
        QCOMPARE(secondBoxes.size(), 1);
        QVERIFY2(secondBoxes.at(0).contains(BackupWriteLock::ownWriteText()), qPrintable(secondBoxes.at(0)));
        QVERIFY(cacheKept);
    } else {
        QCOMPARE(secondBoxes, QStringList{otherSuccess});
        QCOMPARE(firstBoxes.size(), 1);
        QVERIFY2(firstBoxes.at(0).contains(WhatsAppTransfer::changedText({"Manifest.db"})),
                 qPrintable(firstBoxes.at(0)));
    }
    const QString extract = m_tmp.filePath(QString("race-extract%1").arg(m_count));
    const QHash<QString, QJsonObject> rows = readBack(bk, extract);
    QCOMPARE(unevenRecords(rows), QStringList());
    const QStringList winner = listedStanzas(firstWins ? m_src.desc : second.desc);
    const QStringList loser = listedStanzas(firstWins ? second.desc : m_src.desc);
    QCOMPARE(storedStanzas(rows, extract, winner), int(winner.size() - winner.count(QString())));
    QCOMPARE(storedStanzas(rows, extract, loser), 0);
    QVERIFY(!QFileInfo::exists(cache));
    QCOMPARE(writeLeftovers(bk.folder), QStringList());
    QVERIFY(!QFileInfo::exists(bk.folder + "/" + BackupWriteLock::fileName()));
}

void TestItunesCommands::changedByAnotherProgram_data() {
    QTest::addColumn<QString>("holdAt");
    QTest::addColumn<QString>("change");
    QTest::newRow("list changed after the copy-out") << "copied"
                                                     << "list";
    QTest::newRow("store rewritten in place after the merge") << "merged"
                                                              << "store in place";
    QTest::newRow("store replaced before the first move") << "list"
                                                          << "store replaced";
    QTest::newRow("list changed before the first move") << "list"
                                                        << "list";
}

// Another program (one that knows nothing of the lock) changes the file list or the stored
// message store while the export runs: the write is refused with a box naming what changed,
// and the backup stays as the other program left it, byte for byte and time for time.
void TestItunesCommands::changedByAnotherProgram() {
    QFETCH(QString, holdAt);
    QFETCH(QString, change);
    const GeneratedBackup bk = makeBackup(QString("changed%1").arg(++m_count), whatsApp("14.2", "db"));
    const QString store = storedPath(bk, kGroup, "ChatStorage.sqlite");
    const QString changedPath = change == "list" ? bk.folder + "/Manifest.db" : store;
    const QString changedRel = QDir(bk.folder).relativeFilePath(changedPath);
    const QStringList before = filesWithTimes(bk.folder);

    // Runs in the writer's thread for "list": no test macros there.
    bool changed = false;
    QStringList changedLines;
    HoldExport hold(holdAt, [&] {
        if (change == "list") {
            changed = rawsql::exec(changedPath, "create table OtherProgram(x)");
        } else if (change == "store in place") {
            QFile f(changedPath);
            QByteArray middle;
            changed = f.open(QIODevice::ReadWrite) && f.seek(f.size() / 2) &&
                      (middle = f.read(1)).size() == 1 && f.seek(f.size() / 2) &&
                      f.write(QByteArray(1, char(~middle.at(0)))) == 1;
        } else {
            changed = testutil::writeFile(changedPath + ".other", "a store of another program") &&
                      ::rename(QFile::encodeName(changedPath + ".other").constData(),
                               QFile::encodeName(changedPath).constData()) == 0;
        }
        for (const QString& line : filesWithTimes(bk.folder))
            if (line.startsWith(changedRel + " ")) changedLines << line;
    });
    const QStringList boxes = exportAllInto(bk);
    QVERIFY(hold.held());
    QVERIFY(changed);
    QCOMPARE(changedLines.size(), 1);

    const QString name = change == "list" ? QString("Manifest.db") : QString(kGroup) + "/ChatStorage.sqlite";
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.at(0).contains(WhatsAppTransfer::changedText({name})), qPrintable(boxes.at(0)));
    QStringList expected;
    for (const QString& line : before)
        if (!line.startsWith(changedRel + " ")) expected << line;
    expected << changedLines;
    expected.sort();
    QCOMPARE(filesWithTimes(bk.folder), expected);
    QVERIFY(!QFileInfo::exists(g_iosCacheRootPath() + "/virtual_" + BackupManifest(bk.folder).dirPathMd5()));
}

void TestItunesCommands::goneLocalFileFailsWrite_data() {
    QTest::addColumn<QString>("removeAt");
    QTest::newRow("removed after the merge") << "merged";
    QTest::newRow("removed while the write runs") << "file";
}

// The media files of the exported messages go while the export runs: the write fails with the
// name of the first that is gone, and the backup stays as it was.
void TestItunesCommands::goneLocalFileFailsWrite() {
    QFETCH(QString, removeAt);
    const QString folder = g_localDbDir().filePath("Gone");
    const GeneratedStore gone = localStore("Gone", 1, 8, 17, 0.5);
    struct Cleanup {
        ~Cleanup() { g_delDirCascade(g_localDbDir().filePath("Gone")); }
    } cleanup;
    // The messages' media files, without the profile pictures (which a backup is not given).
    QStringList media;
    QDirIterator it(gone.path("media_root") + "/Media", QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.contains("/Media/Profile/")) media << path;
    }
    QVERIFY(!media.isEmpty());

    const GeneratedBackup bk = makeBackup(QString("gone%1").arg(++m_count), whatsApp("14.2", "db"));
    const QStringList before = filesWithTimes(bk.folder);
    int removed = 0;
    HoldExport hold(removeAt, [&] {
        for (const QString& path : media) removed += QFile::remove(path) ? 1 : 0;
    });
    const QStringList boxes = exportAllInto(bk, "Gone");
    QVERIFY(hold.held());
    QCOMPARE(removed, media.size());
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.at(0).contains("can not open " + folder + "/") &&
                 boxes.at(0).contains("No such file or directory"),
             qPrintable(boxes.at(0)));
    QCOMPARE(filesWithTimes(bk.folder), before);
    QVERIFY(!QFileInfo::exists(g_iosCacheRootPath() + "/virtual_" + BackupManifest(bk.folder).dirPathMd5()));
}

void TestItunesCommands::plainListWithLogStaysUntouched_data() {
    QTest::addColumn<bool>("exportInto");
    QTest::addColumn<bool>("linked");
    QTest::newRow("import, list behind a link") << false << true;
    QTest::newRow("export, list behind a link") << true << true;
    QTest::newRow("import, log beside the list") << false << false;
    QTest::newRow("export, log beside the list") << true << false;
}

// A plain Manifest.db with log frames not yet checkpointed beside it, behind a link to a
// database elsewhere or in the backup folder itself: reading the backup never writes there (no
// "-shm", no checkpoint into the database), and the log's records are read all the same. An
// export writes a new list in place of a link; a list whose log lies in the backup folder is
// not written (the old frames would be laid over the new list), and the backup stays as it was.
void TestItunesCommands::plainListWithLogStaysUntouched() {
    QFETCH(bool, exportInto);
    QFETCH(bool, linked);
    const GeneratedBackup bk = makeBackup(QString("linked%1").arg(++m_count), whatsApp("14.2", "db"));
    const QString sentinel = linked ? m_tmp.filePath(QString("sentinel%1").arg(m_count)) : bk.folder;
    QVERIFY(QDir().mkpath(sentinel));
    const QString list = bk.folder + "/Manifest.db";
    if (linked) {
        QVERIFY(copyWithPendingLog(list, sentinel + "/Manifest.db"));
        QVERIFY(QFile::remove(list));
        QVERIFY(QFile::link(sentinel + "/Manifest.db", list));
    } else {
        const QString original = m_tmp.filePath(QString("original%1.db").arg(m_count));
        QVERIFY(QFile::rename(list, original));
        QVERIFY(copyWithPendingLog(original, list));
    }
    // The list with its companions, byte- and time-identical or not (the whole folder where it
    // lies apart from the backup).
    auto listState = [&] {
        if (linked) return testutil::treeState(sentinel);
        QByteArray state;
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            const QFileInfo f(list + suffix);
            state +=
                suffix + QByteArray(f.exists() ? " present " : " absent ") +
                QByteArray::number(f.lastModified().toMSecsSinceEpoch()) + " " +
                QCryptographicHash::hash(testutil::readFile(f.filePath()), QCryptographicHash::Sha1).toHex() +
                "\n";
        }
        return state;
    };
    const QByteArray before = listState();

    {
        // Opening it as every road does.
        auto bm = bk.open();
        QVERIFY(!bm->root.children.isEmpty());
    }
    QCOMPARE(listState(), before);
    if (exportInto && !linked) {
        const QStringList boxes = exportAllInto(bk);
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes.at(0).contains("has changes that were never saved into it"), qPrintable(boxes.at(0)));
    } else if (exportInto) {
        QCOMPARE(exportAllInto(bk),
                 QStringList{QString("Successfully transferred %1 messages to iTunes Backup.<br/><br/>")
                                 .arg(listedMessages(m_src.desc))});
        // The new list took the link's place; it holds what the log held.
        QVERIFY(!QFileInfo(list).isSymLink());
        QCOMPARE(rawsql::query(list, "select x from Pending"), QString("frame"));
    } else {
        const QStringList boxes = importFrom(bk, "Linked");
        g_delDirCascade(g_localDbDir().filePath("Linked"));
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes.at(0).startsWith("Successfully backup "), qPrintable(boxes.at(0)));
    }
    QCOMPARE(listState(), before);
}

void TestItunesCommands::clearCache() {
    const QString cacheRoot = g_iosCacheRootPath();
    const QString staging = g_iosBackupStagingDirPath("wa");
    const QString marker = g_iosBackupStagingMarkerFilePath();
    const QString udid = "00008030-000A1B2C3D4E5F60";
    GeneratedStore phone;
    QString err;
    QVERIFY2(phone.generate(cacheRoot + "/" + udid, {"--layout", "app", "--messages", "20"}, &err),
             qPrintable(err));
    QFile::remove(cacheRoot + "/" + udid + ".json");
    QVERIFY(testutil::writeFile(staging + "/" + udid + "/Manifest.db", "staged"));
    QVERIFY(testutil::writeFile(marker, "x"));
    QVERIFY(testutil::writeFile(g_iosStaticCacheRootPath() + "/" + udid + "/saved", "saved"));

    BoxRecorder boxes;
    ShownMainWindow win;
    // An attached iPhone in the tree: a warning, and nothing is deleted.
    QSharedPointer<IOSDevice> device(new IOSDevice);
    device->udid = udid;
    device->deviceName = "Bob's iPhone";
    const QDir app = device->whatsAppRootDir();
    QSharedPointer<AbsWhatsAppDb> db(new IOSWhatsAppDb(app.filePath("Documents/ChatStorage.sqlite"),
                                                       QString(), QDir(app.filePath("Library")),
                                                       QDir(app.filePath("Library/Media/Profile")), false));
    auto* node = win.model->addIOSDevice(db, device, device->deviceName, false);
    win.select(node);
    const QByteArray data = testutil::treeHash(g_dataSaveDir().absolutePath());
    const QByteArray staged = testutil::treeHash(staging);
    win.trigger("actClearCache");
    QCOMPARE(boxes.texts,
             QStringList{"To delete and clear the cache files, please disconnect your phone first."});
    QCOMPARE(testutil::treeHash(g_dataSaveDir().absolutePath()), data);
    QCOMPARE(testutil::treeHash(staging), staged);

    // Disconnected, though still plugged in: the caches go, the saved copy stays.
    QVERIFY(runTreeEntry(win, "Disconnect Device"));
    QVERIFY(!win.node(win.model->devicesRoot, "Bob's iPhone"));
    boxes.texts.clear();
    win.trigger("actClearCache");
    QCOMPARE(boxes.texts, QStringList{"Successfully cleared cache files."});
    QVERIFY(!QFileInfo::exists(cacheRoot));
    QVERIFY(!QFileInfo::exists(staging));
    QVERIFY(!QFileInfo::exists(marker));
    QCOMPARE(testutil::readFile(g_iosStaticCacheRootPath() + "/" + udid + "/saved"), QByteArray("saved"));
}

void TestItunesCommands::clearCacheNamesWhatRemains() {
    // A cache folder that is a link is not followed, so it stays: the box names it.
    const QString elsewhere = m_tmp.filePath("linked-cache");
    QVERIFY(testutil::writeFile(elsewhere + "/phone/file", "kept"));
    g_delDirCascade(g_iosCacheRootPath());
    QVERIFY(QFile::link(elsewhere, g_iosCacheRootPath()));
    BoxRecorder boxes;
    ShownMainWindow win;
    win.trigger("actClearCache");
    QFile::remove(g_iosCacheRootPath());
    QCOMPARE(boxes.texts.size(), 1);
    QVERIFY2(
        boxes.texts.at(0).contains("These cache files could not be deleted:<br/>" + g_iosCacheRootPath()),
        qPrintable(boxes.texts.at(0)));
    QVERIFY(!boxes.texts.at(0).contains("Successfully"));
    QCOMPARE(testutil::readFile(elsewhere + "/phone/file"), QByteArray("kept"));
}

void TestItunesCommands::saveCacheTwice() {
    const Phone phone = virtualPhone("Saved phone");
    const QString& work = phone.work;
    const QString& saved = phone.saved;
    QVERIFY(testutil::writeFile(work + "/Documents/ChatStorage.sqlite", "first"));
    QVERIFY(testutil::writeFile(work + "/Documents/ChatStorage.sqlite-wal", "first wal"));
    QVERIFY(testutil::writeFile(work + "/Documents/ChatStorage.sqlite-shm", "first shm"));
    QVERIFY(testutil::writeFile(work + "/Documents/.hidden", "hidden"));
    QVERIFY(testutil::writeFile(work + "/Library/Media/a.jpg", "working a"));
    QVERIFY(testutil::writeFile(work + "/Library/Media/b.jpg", "working b"));

    BoxRecorder boxes;
    ShownMainWindow win;
    win.select(win.node(win.model->devicesRoot, "Saved phone"));
    QVERIFY(runTreeEntry(win, "Save Messages Cache"));
    QCOMPARE(boxes.texts, QStringList{"Save messages cache successfully."});
    QCOMPARE(testutil::readFile(saved + "/Documents/ChatStorage.sqlite"), QByteArray("first"));
    QVERIFY(!QFileInfo::exists(saved + "/Documents/.hidden"));
    QCOMPARE(testutil::readFile(saved + "/Library/Media/a.jpg"), QByteArray("working a"));

    // The saved media that are not empty stay; the earlier database moves aside.
    QVERIFY(testutil::writeFile(saved + "/Library/Media/a.jpg", "saved a"));
    QVERIFY(testutil::writeFile(saved + "/Library/Media/b.jpg", ""));
    QVERIFY(testutil::writeFile(work + "/Documents/ChatStorage.sqlite", "second"));
    QVERIFY(QFile::remove(work + "/Documents/ChatStorage.sqlite-shm"));
    QVERIFY(runTreeEntry(win, "Save Messages Cache"));
    QCOMPARE(boxes.texts,
             (QStringList{"Save messages cache successfully.", "Save messages cache successfully."}));
    const QStringList aside = QDir(saved + "/Documents").entryList({"db_*"}, QDir::Dirs);
    QCOMPARE(aside.size(), 1);
    QVERIFY(QRegularExpression("^db_[0-9]{13}$").match(aside.at(0)).hasMatch());
    const QString first = saved + "/Documents/" + aside.at(0);
    QCOMPARE(testutil::readFile(first + "/ChatStorage.sqlite"), QByteArray("first"));
    QCOMPARE(testutil::readFile(first + "/ChatStorage.sqlite-wal"), QByteArray("first wal"));
    QCOMPARE(testutil::readFile(first + "/ChatStorage.sqlite-shm"), QByteArray("first shm"));
    QCOMPARE(testutil::readFile(saved + "/Documents/ChatStorage.sqlite"), QByteArray("second"));
    QVERIFY(!QFileInfo::exists(saved + "/Documents/ChatStorage.sqlite-shm"));
    QCOMPARE(testutil::readFile(saved + "/Library/Media/a.jpg"), QByteArray("saved a"));
    QCOMPARE(testutil::readFile(saved + "/Library/Media/b.jpg"), QByteArray("working b"));
}

void TestItunesCommands::saveRefusesCacheWithoutStore() {
    const Phone phone = virtualPhone("Empty cache");
    const QString& work = phone.work;
    const QString& saved = phone.saved;
    QVERIFY(testutil::writeFile(work + "/Library/Media/a.jpg", "working a"));
    QVERIFY(testutil::writeFile(saved + "/Documents/ChatStorage.sqlite", "saved store"));
    const QStringList before = testutil::folderSnapshot(saved);

    BoxRecorder boxes;
    ShownMainWindow win;
    win.select(win.node(win.model->devicesRoot, "Empty cache"));
    QVERIFY(runTreeEntry(win, "Save Messages Cache"));
    QCOMPARE(boxes.texts.size(), 1);
    QVERIFY2(boxes.texts.at(0).startsWith("The messages cache holds no message database (" + work +
                                          "/Documents/ChatStorage.sqlite); nothing was saved."),
             qPrintable(boxes.texts.at(0)));
    QCOMPARE(testutil::folderSnapshot(saved), before);
}

void TestItunesCommands::saveFailures_data() {
    QTest::addColumn<QString>("broken");  // what stands in the saved copy
    QTest::addColumn<QString>("error");   // the box, with %1 for the saved copy
    QTest::newRow("Documents is a file") << "documents-file"
                                         << "mkpath %1/Documents failed.";
    QTest::newRow("a folder where a file belongs") << "folder"
                                                   << "remove old file %1/Documents/Contacts.sqlite failed.";
    QTest::newRow("Library is a file") << "library-file"
                                       << "mkpath %1/Library failed.";
}

void TestItunesCommands::saveFailures() {
    QFETCH(QString, broken);
    QFETCH(QString, error);
    const Phone phone = virtualPhone("Broken " + broken);
    const QString& work = phone.work;
    const QString& saved = phone.saved;
    QVERIFY(testutil::writeFile(work + "/Documents/ChatStorage.sqlite", "store"));
    QVERIFY(testutil::writeFile(work + "/Documents/Contacts.sqlite", "contacts"));
    QVERIFY(testutil::writeFile(work + "/Library/Media/a.jpg", "a"));
    if (broken == "documents-file") QVERIFY(testutil::writeFile(saved + "/Documents", "file"));
    if (broken == "folder") QVERIFY(QDir().mkpath(saved + "/Documents/Contacts.sqlite/x"));
    if (broken == "library-file") QVERIFY(testutil::writeFile(saved + "/Library", "file"));

    BoxRecorder boxes;
    ShownMainWindow win;
    win.select(win.node(win.model->devicesRoot, "Broken " + broken));
    QVERIFY(runTreeEntry(win, "Save Messages Cache"));
    QCOMPARE(boxes.texts.size(), 1);
    QVERIFY2(boxes.texts.at(0).contains(error.arg(saved)), qPrintable(boxes.texts.at(0)));
}

void TestItunesCommands::copyDirCascadeOverwrite() {
    const QString from = m_tmp.filePath("cascade/from");
    const QString to = m_tmp.filePath("cascade/to");
    QVERIFY(testutil::writeFile(from + "/full", "new full"));
    QVERIFY(testutil::writeFile(from + "/empty", "new empty"));
    QVERIFY(testutil::writeFile(from + "/sub/deep", "new deep"));
    QVERIFY(testutil::writeFile(from + "/.hidden", "hidden"));
    // A link back to a folder on the way is not copied without end.
    QVERIFY(QFile::link(from, from + "/sub/loop"));
    for (bool overwrite : {false, true}) {
        g_delDirCascade(to);
        QVERIFY(testutil::writeFile(to + "/full", "old full"));
        QVERIFY(testutil::writeFile(to + "/empty", ""));
        QString error = "untouched";
        QVERIFY(copyDirCascade(QDir(from), QDir(to), overwrite, error));
        QCOMPARE(error, QString("untouched"));
        QCOMPARE(testutil::readFile(to + "/full"), QByteArray(overwrite ? "new full" : "old full"));
        QCOMPARE(testutil::readFile(to + "/empty"), QByteArray("new empty"));
        QCOMPARE(testutil::readFile(to + "/sub/deep"), QByteArray("new deep"));
        QVERIFY(!QFileInfo::exists(to + "/.hidden"));
    }
}

void TestItunesCommands::viewAndDisconnect() {
    // The folder above the working cache's "net.whatsapp.WhatsApp", missing at first.
    const QString cache = QFileInfo(virtualPhone("Viewed phone").work).absolutePath();
    g_delDirCascade(cache);

    BoxRecorder boxes;
    ShownMainWindow win;
    win.select(win.node(win.model->devicesRoot, "Viewed phone"));
    {
        testutil::RecordingOpener opener;
        QVERIFY(runTreeEntry(win, "View Cache Files"));
        QCOMPARE(opener.waitForCall(), QStringList{QUrl::fromLocalFile(cache).toString(QUrl::FullyEncoded)});
        QVERIFY(QFileInfo(cache).isDir());
    }
    const QByteArray data = testutil::treeHash(g_dataSaveDir().absolutePath());
    QVERIFY(runTreeEntry(win, "Disconnect Device"));
    QVERIFY(!win.node(win.model->devicesRoot, "Viewed phone"));
    QCOMPARE(testutil::treeHash(g_dataSaveDir().absolutePath()), data);
    QCOMPARE(boxes.texts, QStringList());
}

void TestItunesCommands::diskFullIsNamed_data() {
    QTest::addColumn<QString>("road");
    QTest::addColumn<QString>("full");
    QTest::newRow("export, the copy out of the backup") << "export"
                                                        << "cache";
    QTest::newRow("export, the write into the backup") << "export"
                                                       << "backup";
    QTest::newRow("export, the merge into the copy") << "export"
                                                     << "merge";
    QTest::newRow("import, the copy out of the backup") << "import"
                                                        << "cache";
    QTest::newRow("import, into a new local database") << "import"
                                                       << "database";
    QTest::newRow("the attachment copy of an export") << "attachment"
                                                      << "folder";
}

// A disk that fills up says so in one text, whichever road and step meets it, and the road
// leaves the backup as it was.
void TestItunesCommands::diskFullIsNamed() {
    QFETCH(QString, road);
    QFETCH(QString, full);
    if (::geteuid() != 0) QSKIP("a small file system needs root");
    QStringList boxes;
    if (road == "attachment") {
        const QString source = m_tmp.filePath("attachment.jpg");
        QVERIFY(testutil::writeFile(source, QByteArray(200000, 'a')));
        const QString folder = m_tmp.filePath("full-attachments");
        const SmallDisk disk(folder, 60 * 1024);
        QVERIFY(disk.mounted());
        FreeNameFolder names(folder);
        QString path, error;
        QCOMPARE(names.copyFile(source, "attachment.jpg", &path, &error), ExportCopyResult::WriteFailed);
        CopyFailures failures;
        failures.add("attachment.jpg", error);
        boxes << failures.boxText();
        QVERIFY(QDir(folder).entryList(QDir::Files).isEmpty());
    } else {
        const QString name = QString("full-%1-%2").arg(road, full);
        GeneratedBackup bk = makeBackup(name, whatsApp("14.2", "db"));
        std::unique_ptr<SmallDisk> disk;
        if (full == "backup") {
            // The backup on a disk with room for little more than itself: the new store does
            // not fit.
            const QString aside = m_tmp.filePath(name);
            QVERIFY(QDir().rename(bk.folder, aside));
            disk.reset(new SmallDisk(bk.folder, blocksUsed(aside) + 8 * 4096));
            QVERIFY(disk->mounted());
            QCOMPARE(QProcess::execute("cp", {"-a", aside + "/.", bk.folder}), 0);
        } else if (full == "merge") {
            // Room for the copy out of the backup and nothing more.
            qint64 copied = 0;
            for (const QJsonValue& v : bk.records())
                if (!v.toObject().value("cache_path").toString().isEmpty())
                    copied += (qint64(v.toObject().value("size").toDouble()) + 4095) / 4096 * 4096;
            disk.reset(new SmallDisk(g_iosCacheRootPath(), copied));
            QVERIFY(disk->mounted());
        } else if (full == "database") {
            disk.reset(new SmallDisk(g_localDbDir().absoluteFilePath("Full disk"), 16 * 1024));
            QVERIFY(disk->mounted());
        } else {
            const QString cache = road == "export" ? g_iosCacheRootPath() : importCacheRoot();
            disk.reset(new SmallDisk(cache, 16 * 1024));
            QVERIFY(disk->mounted());
        }
        const QStringList before = testutil::folderSnapshot(bk.folder);
        boxes = road == "export" ? exportAllInto(bk) : importFrom(bk, "Full disk");
        QCOMPARE(testutil::folderSnapshot(bk.folder), before);
    }
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.at(0).contains("The disk is full."), qPrintable(boxes.at(0)));
    QVERIFY2(!boxes.at(0).contains("database or disk is full") && !boxes.at(0).contains("No space left"),
             qPrintable(boxes.at(0)));
    // The box names what the user knows (a backup's file, the backup), never a temporary file.
    QVERIFY2(!boxes.at(0).contains(".tlx-"), qPrintable(boxes.at(0)));
}

TLX_TEST_MAIN(TestItunesCommands)
#include "tst_itunescommands.moc"
