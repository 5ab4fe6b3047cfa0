// Local databases from the window: backing a virtual iPhone up into a new or existing
// local database through the selection dialog, deleting selected messages, a chat and a
// whole database, and opening the databases' folder.
#include <QAction>
#include <QComboBox>
#include <QDirIterator>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QtTest>

#include <unistd.h>

#include "app/LocalDbSelForm.h"
#include "app/MenuRules.h"
#include "app/MainWindow.h"
#include "common/DataFolder.h"
#include "common/tipsutil.h"
#include "generatedstore.h"
#include "mainwindowfixture.h"
#include "guitest.h"
#include "localdbanswer.h"
#include "rawsql.h"
#include "testutil.h"
#include "view/ItemModelMain.h"
#include "view/ItemModelSms.h"
#include "view/MyTreeView.h"

namespace {

using guitest::BoxRecorder;

const QString kInvalid = "Invalid Local Database name(can't contain \\ / : * ? \" < > |).";
const QString kBlank = "Select one Database or enter a new Database name";

using Window = ShownMainWindow;

// Returns the row count of one table in the SQLite file at db, the messages table by default, by
// parsing the text that rawsql::query gives back.
qint64 rows(const QString& db, const QString& table = "ZWAMESSAGE") {
    return rawsql::query(db, "select count(*) from " + table).toLongLong();
}

// Lists the subfolders of path, sorted by name and without "." and "..". Tests compare the local
// database folder before and after an action with it.
QStringList folderNames(const QString& path) {
    return QDir(path).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace

// QtTest runs these slots in declaration order, and later tests use what earlier ones leave on
// disk. The backup database from backupVirtualIPhoneIntoNewThenSameDatabase is used by the delete
// tests, and the "Unsafe" database left by the last data row of
// deleteChatKeepsOtherMediaForUnsafeAddress is the one deleteDatabase removes.
class TestLocalDb : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void dialogRefusesNames_data();
    void dialogRefusesNames();
    void backupVirtualIPhoneIntoNewThenSameDatabase();
    void cancelledDialogChangesNothing();
    void nameKeepsItsBlanks();
    void unwritableFolderReportsNoSuccess();
    void deleteSelectedMessages();
    void deleteSelectedNeedsTheListsOwnStore();
    void deleteChat();
    void deleteChatKeepsOtherMediaForUnsafeAddress_data();
    void deleteChatKeepsOtherMediaForUnsafeAddress();
    void deleteDatabase();
    void deleteDatabaseReportsWhatRemains();
    void selectionOutlivesItsDeletedDatabase();
    void openDatabaseFolder();

private:
    // Generated virtual device. Its desc holds per-chat counts, which are used to work out how
    // many messages a backup must report.
    GeneratedStore m_phone;
    // Path of the SQLite file that the first backup test creates under the local database folder.
    QString backupDb() const { return g_localDbDir().filePath("Old phone_Backup/ChatStorage.sqlite"); }
};

// Builds one device folder, "Old phone", under virtual_ios. It has 4 chats and 120 messages, half
// of them carrying media files, with none missing. The generator's JSON file beside the folder is
// then removed, so only the device folder is left there.
void TestLocalDb::initTestCase() {
    QVERIFY(prepareWindowTests());

    const QString virt = g_dataSaveDir().filePath("virtual_ios");
    QVERIFY(QDir().mkpath(virt));
    QString err;
    QVERIFY2(m_phone.generate(virt + "/Old phone",
                              {"--chats", "4", "--messages", "120", "--media-ratio", "0.5", "--missing-ratio",
                               "0", "--media-files", "yes"},
                              &err),
             qPrintable(err));
    QFile::remove(virt + "/Old phone.json");
}

void TestLocalDb::dialogRefusesNames_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("warning");  // empty: accepted
    QTest::newRow("slash") << "a/b" << kInvalid;
    QTest::newRow("colon") << "a:b" << kInvalid;
    QTest::newRow("tab") << "a\tb" << kInvalid;
    QTest::newRow("blanks") << "   " << kBlank;
    QTest::newRow("empty") << "" << kBlank;
    QTest::newRow("dot") << "." << kInvalid;
    QTest::newRow("dot dot") << ".." << kInvalid;
    // Only "." and ".." are refused among dot names, so "..." is a valid name. A name with blanks
    // around it is returned unchanged, not trimmed.
    QTest::newRow("three dots are a name") << "..."
                                           << "";
    QTest::newRow("blanks around, kept") << " x "
                                         << "";
}

void TestLocalDb::dialogRefusesNames() {
    QFETCH(QString, typed);
    QFETCH(QString, warning);
    // boxes.texts collects the message box texts shown while boxes lives, so each row can check
    // for exactly one warning or none.
    BoxRecorder boxes(true);
    LocalDbSelForm dialog({"A", "B"}, "Proposed", nullptr);
    bool stayedOpen = false;
    // Runs once the dialog is shown modally. It types the name, clicks OK, and notes whether the
    // dialog stayed open. When it did, it clicks Close, because otherwise execGetDbName would
    // never return.
    auto act = guitest::onModal<LocalDbSelForm>([&](LocalDbSelForm* d) {
        d->findChild<QComboBox*>("cbLocalDbNames")->setEditText(typed);
        QTest::mouseClick(d->findChild<QPushButton*>("btnOK"), Qt::LeftButton);
        stayedOpen = d->isVisible();
        if (stayedOpen) QTest::mouseClick(d->findChild<QPushButton*>("btnClose"), Qt::LeftButton);
    });
    // Blocks until the dialog closes. It gives the typed name when OK was accepted and an empty
    // string when the dialog was closed.
    const QString name = dialog.execGetDbName();
    QCOMPARE(boxes.texts, warning.isEmpty() ? QStringList() : QStringList{warning});
    QCOMPARE(stayedOpen, !warning.isEmpty());
    QCOMPARE(name, warning.isEmpty() ? typed : QString());
    QCOMPARE(dialog.size(), QSize(423, 156));
}

void TestLocalDb::backupVirtualIPhoneIntoNewThenSameDatabase() {
    // Expected message count: the sum of the "listed" counts over every chat in the generator's
    // description. Both the success box and the message counter must show this number.
    const qint64 listed = [&] {
        qint64 n = 0;
        for (const QJsonValue& c : m_phone.desc["chats"].toArray())
            n += c.toObject()["counts"].toObject()["listed"].toInt();
        return n;
    }();
    {
        BoxRecorder boxes(true);
        Window win;
        auto* phone = win.node(win.model->devicesRoot, "Old phone");
        QVERIFY(phone);
        win.select(phone);
        // Answers the next database selection dialog with this name and records the dialog's
        // title, label, button texts, edit text and items.
        DialogAnswer answer("Old phone_Backup");
        win.trigger("actBackup");
        QCOMPARE(answer.title, QString("Select one Database for backup"));
        QCOMPARE(answer.label, QString("Select current database to merge or enter a new database name:"));
        QCOMPARE(answer.okText, QString("Confirm"));
        QCOMPARE(answer.closeText, QString("Cancel"));
        QCOMPARE(answer.editText, QString("Old phone_Backup"));
        // No local database exists yet, so the combo box holds only an empty entry. The second run
        // below also lists the new one.
        QCOMPARE(answer.items, QStringList{""});
        QCOMPARE(boxes.texts, QStringList{QString("Successfully backup %1 Messages.").arg(listed)});

        const QDir folder(g_localDbDir().filePath("Old phone_Backup"));
        QVERIFY(QFileInfo(folder.filePath("ChatStorage.sqlite")).isFile());
        QVERIFY(QFileInfo(folder.filePath("Library/Media/Profile")).isDir());
        QVERIFY(rows(backupDb()) >= listed);  // parents of replies come along
        auto* target = win.node(win.model->localDbRoot, "Old phone_Backup");
        QVERIFY(target);
        QVERIFY(!target->childs.isEmpty());
        // The backup finishes before the tree moves to the new database, so the check waits up to
        // 30 seconds for the selection.
        QTRY_COMPARE_WITH_TIMEOUT(win.current(), target, 30000);
        QCOMPARE(win.count(), QString("Messages: %1").arg(listed));
        // A screenshot is saved only when TLX_SHOT_DIR is set.
        const QString shot = qEnvironmentVariable("TLX_SHOT_DIR");
        if (!shot.isEmpty()) win.w.grab().save(shot + "/backup-done.png");
    }
    // Row count after the first backup, used as the baseline that the second backup must not
    // change.
    const qint64 stored = rows(backupDb());
    {
        // Again, from a chat, into the same database named in other letter case: nothing new.
        BoxRecorder boxes(true);
        Window win;
        auto* phone = win.node(win.model->devicesRoot, "Old phone");
        win.select(phone);
        win.select(phone->childs.at(0));
        // Differs from the existing name only in letter case. The checks below show it matches
        // that database: still one folder, one tree node and the same row count.
        DialogAnswer answer("OLD PHONE_backup");
        win.trigger("actBackup");
        QCOMPARE(answer.items, (QStringList{"", "Old phone_Backup"}));
        QCOMPARE(boxes.texts.size(), 1);
        QCOMPARE(win.model->localDbRoot->childs.size(), 1);
        QCOMPARE(folderNames(g_localDbDir().absolutePath()), QStringList{"Old phone_Backup"});
        QCOMPARE(rows(backupDb()), stored);
    }
}

void TestLocalDb::cancelledDialogChangesNothing() {
    BoxRecorder boxes(true);
    Window win;
    win.select(win.node(win.model->devicesRoot, "Old phone"));
    const QStringList before = folderNames(g_localDbDir().absolutePath());
    // An empty answer cancels the dialog. The proposed name is still checked, and no box, folder
    // or tree node may appear.
    DialogAnswer answer("");
    win.trigger("actBackup");
    QCOMPARE(answer.editText, QString("Old phone_Backup"));
    QCOMPARE(boxes.texts, QStringList());
    QCOMPARE(folderNames(g_localDbDir().absolutePath()), before);
    // The tree holds exactly one local database node per folder.
    QCOMPARE(win.model->localDbRoot->childs.size(), before.size());
}

void TestLocalDb::nameKeepsItsBlanks() {
    BoxRecorder boxes(true);
    {
        Window win;
        auto* phone = win.node(win.model->devicesRoot, "Old phone");
        win.select(phone);
        // Backs up only the device's second chat.
        win.select(phone->childs.at(1));
        DialogAnswer answer(" spaced ");
        win.trigger("actBackup");
        QVERIFY(win.node(win.model->localDbRoot, " spaced "));
    }
    QCOMPARE(boxes.texts.size(), 1);
    QVERIFY(boxes.texts.at(0).startsWith("Successfully backup "));
    QVERIFY(QFileInfo(g_localDbDir().filePath(" spaced /ChatStorage.sqlite")).isFile());
    // No folder with the trimmed name is made. The spaced folder is then removed so it does not
    // stay for the following tests.
    QVERIFY(!QFileInfo::exists(g_localDbDir().filePath("spaced")));
    QVERIFY(QDir(g_localDbDir().filePath(" spaced ")).removeRecursively());
}

void TestLocalDb::unwritableFolderReportsNoSuccess() {
    const QString folder = g_localDbDir().absolutePath();
    // A folder nothing can be created in: read-only, or for root an immutable folder.
    const bool root = geteuid() == 0;
    if (root) {
        if (QProcess::execute("chattr", {"+i", folder}) != 0) QSKIP("no way to pin a folder here");
    } else {
        // Owner read and execute only, without write, so no entry can be created in the folder.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
    }
    BoxRecorder boxes(true);
    bool created = false, listedWithoutChats = false;
    {
        Window win;
        win.select(win.node(win.model->devicesRoot, "Old phone"));
        DialogAnswer answer("Elsewhere");
        win.trigger("actBackup");
        // Results are captured while the window lives, and the folder is unlocked before any
        // QCOMPARE runs. A failing check returns early, and it would otherwise leave the local
        // database folder locked for every later test.
        created = QFileInfo::exists(folder + "/Elsewhere");
        auto* node = win.node(win.model->localDbRoot, "Elsewhere");
        // The database is expected to appear in the tree, but with no chats.
        listedWithoutChats = node && node->childs.isEmpty();
    }
    if (root)
        QProcess::execute("chattr", {"-i", folder});
    else
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(boxes.texts.size(), 1);
    QVERIFY2(!boxes.texts.at(0).startsWith("Successfully"), qPrintable(boxes.texts.at(0)));
    QVERIFY(!created);
    QVERIFY(listedWithoutChats);
}

void TestLocalDb::deleteSelectedMessages() {
    // Uses the backup made by backupVirtualIPhoneIntoNewThenSameDatabase.
    const QString db = backupDb();
    // Two messages of one chat with media files on disk.
    const QStringList picked =
        rawsql::query(
            db,
            "select m.Z_PK, m.ZCHATSESSION, i.ZMEDIALOCALPATH from ZWAMESSAGE m join ZWAMEDIAITEM i on "
            "i.ZMESSAGE = m.Z_PK where i.ZMEDIALOCALPATH is not null and m.ZCHATSESSION = (select "
            "ZCHATSESSION from ZWAMEDIAITEM i2 join ZWAMESSAGE m2 on i2.ZMESSAGE = m2.Z_PK where "
            "i2.ZMEDIALOCALPATH is not null group by m2.ZCHATSESSION having count(*) >= 3 limit 1) "
            "limit 2")
            .split(';');
    QCOMPARE(picked.size(), 2);
    QList<qint64> pks;
    QStringList files;
    // Media paths in the database are relative to the Library folder beside ChatStorage.sqlite.
    const QDir library(QFileInfo(db).dir().filePath("Library"));
    for (const QString& r : picked) {
        pks << r.section('|', 0, 0).toLongLong();
        files << library.filePath(r.section('|', 2, 2));
        QVERIFY2(QFileInfo(files.last()).isFile(), qPrintable(files.last()));
    }
    // Both rows belong to the same chat because the query filters on one chat, so the first row's
    // chat is enough.
    const qint64 chatPk = picked.first().section('|', 1, 1).toLongLong();
    const qint64 before = rows(db);

    BoxRecorder boxes(true);
    Window win;
    auto* local = win.node(win.model->localDbRoot, "Old phone_Backup");
    win.select(local);
    _ChatSessionItemNode* chat = win.chat(local, chatPk);
    QVERIFY(chat);
    win.select(chat);
    // Selects in the message list the rows whose keys are in pks. The next check makes sure
    // exactly those two are selected.
    win.selectRows(pks);
    QCOMPARE(win.list->selectionModel()->selectedRows(0).size(), 2);
    const int shownBefore = win.sms->source->size();
    win.trigger("actDelete");
    QCOMPARE(boxes.texts,
             (QStringList{"Confirm to delete selected Messages?", "Successfully deleted 2 Messages."}));
    QCOMPARE(rows(db), before - 2);
    // Deleting messages also removes their media files from disk.
    for (const QString& f : files) QVERIFY2(!QFileInfo::exists(f), qPrintable(f));
    // The chat's list is shown again without them; the chat stays in the tree.
    QCOMPARE(win.sms->source->size(), shownBefore - 2);
    QCOMPARE(win.current(), static_cast<AbsTreeItemModel::_ItemNode*>(chat));
}

void TestLocalDb::deleteSelectedNeedsTheListsOwnStore() {
    // The list still shows the backup after a damaged database failed to load: rows
    // selected there are not deleted through the damaged database's node.
    const QString broken = g_localDbDir().filePath("Broken");
    // 4096 bytes of 'z' are not an SQLite file, so selecting this database fails to load and shows
    // one error box.
    QVERIFY(testutil::writeFile(broken + "/ChatStorage.sqlite", QByteArray(4096, 'z')));
    const qint64 before = rows(backupDb());
    BoxRecorder boxes(true);
    {
        Window win;
        auto* local = win.node(win.model->localDbRoot, "Old phone_Backup");
        win.select(local);
        const int shown = win.sms->source->size();
        win.select(win.node(win.model->localDbRoot, "Broken"));
        QCOMPARE(boxes.texts.size(), 1);  // the load error
        // The list keeps showing the backup's messages after the failed load.
        QCOMPARE(win.sms->source->size(), shown);
        while (win.sms->canFetchMore(QModelIndex())) win.sms->fetchMore(QModelIndex());
        win.list->selectAll();
        QVERIFY(!win.list->selectionModel()->selectedRows(0).isEmpty());
        win.trigger("actDelete");
        QCOMPARE(boxes.texts.size(), 1);  // no question
    }
    // The backup keeps every row. The damaged folder is removed so later tests do not see it.
    QCOMPARE(rows(backupDb()), before);
    QDir(broken).removeRecursively();
}

void TestLocalDb::deleteChat() {
    const QString db = backupDb();
    const QDir library(QFileInfo(db).dir().filePath("Library"));
    // A chat with a media folder of its own.
    const QString row =
        rawsql::query(db,
                      "select c.Z_PK, c.ZCONTACTJID from ZWACHATSESSION c where exists (select 1 "
                      "from ZWAMESSAGE m join ZWAMEDIAITEM i on i.ZMESSAGE = m.Z_PK where "
                      "m.ZCHATSESSION = c.Z_PK and i.ZMEDIALOCALPATH is not null) limit 1");
    // Columns are the chat key and the contact JID. The chat's media folder is named after that
    // JID under Library/Media.
    const qint64 chatPk = row.section('|', 0, 0).toLongLong();
    const QString address = row.section('|', 1, 1);
    QVERIFY(QFileInfo(library.filePath("Media/" + address)).isDir());
    // Profile pictures are shared, so they must survive the chat's deletion unchanged.
    const QStringList profiles = QDir(library.filePath("Media/Profile")).entryList(QDir::Files);
    QVERIFY(!profiles.isEmpty());

    BoxRecorder boxes(true);
    Window win;
    auto* local = win.node(win.model->localDbRoot, "Old phone_Backup");
    win.select(local);
    const int chats = local->childs.size();
    win.select(win.chat(local, chatPk));
    // With no message rows selected, actDelete removes the whole chat rather than the selected
    // messages, as deleteSelectedMessages shows for a selection.
    win.list->clearSelection();
    win.trigger("actDelete");
    QCOMPARE(boxes.texts, (QStringList{"Confirm to delete Messages with this contact?",
                                       "Successfully deleted Messages with this contact."}));
    QVERIFY(!QFileInfo::exists(library.filePath("Media/" + address)));
    QCOMPARE(QDir(library.filePath("Media/Profile")).entryList(QDir::Files), profiles);
    QCOMPARE(
        rawsql::query(db, QString("select count(*) from ZWAMESSAGE where ZCHATSESSION = %1").arg(chatPk)),
        QString("0"));
    QCOMPARE(local->childs.size(), chats - 1);
    QVERIFY(!win.chat(local, chatPk));
}

// Each address climbs out of Library/Media with "..". Three of them resolve outside it and one
// resolves to a plain folder inside it.
void TestLocalDb::deleteChatKeepsOtherMediaForUnsafeAddress_data() {
    QTest::addColumn<QString>("address");
    // Listed chats end in one of WhatsApp's two server names.
    QTest::newRow("into the media root") << "../@g.us";
    QTest::newRow("into the database folder") << "../../@s.whatsapp.net";
    QTest::newRow("beside the database") << "x/../../../../@s.whatsapp.net";
    QTest::newRow("inner path") << "Profile/../@s.whatsapp.net";
}

void TestLocalDb::deleteChatKeepsOtherMediaForUnsafeAddress() {
    QFETCH(QString, address);
    // Generated straight into the local database folder so it is listed as a local database. It is
    // cleared first because each data row builds it again.
    const QString folder = g_localDbDir().filePath("Unsafe");
    QDir(folder).removeRecursively();
    GeneratedStore store;
    QString err;
    QVERIFY2(store.generate(folder,
                            {"--chats", "3", "--messages", "40", "--media-ratio", "0.6", "--missing-ratio",
                             "0", "--media-files", "yes"},
                            &err),
             qPrintable(err));
    // Removes the generator's JSON file that sits beside the folder.
    QFile::remove(folder + ".json");
    const QString db = folder + "/ChatStorage.sqlite";
    const qint64 chatPk = rawsql::query(db, "select Z_PK from ZWACHATSESSION limit 1").toLongLong();
    // Gives one chat the row's address as its contact JID.
    QVERIFY(rawsql::exec(
        db,
        QString("update ZWACHATSESSION set ZCONTACTJID = '%1' where Z_PK = %2").arg(address).arg(chatPk)));
    const QString media = folder + "/Library/Media";
    // What the address names when joined without a check: a folder with a file in it.
    const QString decoy = QDir::cleanPath(media + "/" + address);
    // Worked example: "x/../../../../@s.whatsapp.net" cleans to the local database folder's own
    // "@s.whatsapp.net", next to Unsafe. "Profile/../@s.whatsapp.net" stays at
    // Media/@s.whatsapp.net. Each decoy gets a file that must survive.
    QVERIFY(testutil::writeFile(decoy + "/keep.txt", "keep"));
    const QStringList mediaBefore = folderNames(media);
    // Media holds at least two folders, so an unchanged list below shows that no folder there was
    // removed.
    QVERIFY(mediaBefore.size() >= 2);
    const QStringList localBefore = folderNames(g_localDbDir().absolutePath());
    QVERIFY(
        rawsql::query(db, "select count(*) from ZWAMESSAGE where ZCHATSESSION = " + QString::number(chatPk))
            .toInt() > 0);

    BoxRecorder boxes(true);
    Window win;
    auto* local = win.node(win.model->localDbRoot, "Unsafe");
    QVERIFY(local);
    win.select(local);
    // If the chat is missing from the tree, the failure message shows any boxes, such as a load
    // error.
    QVERIFY2(win.chat(local, chatPk), qPrintable(boxes.texts.join(";")));
    win.select(win.chat(local, chatPk));
    win.trigger("actDelete");
    QCOMPARE(boxes.texts, (QStringList{"Confirm to delete Messages with this contact?",
                                       "Successfully deleted Messages with this contact."}));
    // The chat's messages go, but the media folders, the local database folders, the database file
    // and the decoy's file all stay.
    QCOMPARE(folderNames(media), mediaBefore);
    QCOMPARE(folderNames(g_localDbDir().absolutePath()), localBefore);
    QVERIFY(QFileInfo(db).isFile());
    QVERIFY(QFileInfo(decoy + "/keep.txt").isFile());
    // Only the "beside the database" decoy lies outside Unsafe. It is removed by hand, and the
    // others go with the Unsafe folder.
    if (!decoy.startsWith(folder)) QDir(decoy).removeRecursively();
}

// Deletes the "Unsafe" database left by the previous test, which must still hold messages.
void TestLocalDb::deleteDatabase() {
    BoxRecorder boxes(true);
    Window win;
    auto* local = win.node(win.model->localDbRoot, "Unsafe");
    QVERIFY(local);
    win.select(local);
    QVERIFY(win.count() != "Messages: 0");
    // From the database's context menu this time.
    QMenu menu;
    // Builds the menu for a local database node under the local database root. The entry is then
    // found by its text.
    win.w.fillTreeContextMenu(menu, NodeLocalDb, NodeLocalDbRoot, 0, false);
    QAction* entry = nullptr;
    for (QAction* a : menu.actions())
        if (a->text() == "Delete Messages") entry = a;
    QVERIFY(entry);
    entry->trigger();
    // Both boxes may come after the trigger returns, so the check waits up to 30 seconds for two
    // of them.
    QTRY_COMPARE_WITH_TIMEOUT(boxes.texts.size(), 2, 30000);
    QCOMPARE(boxes.texts,
             (QStringList{"Confirm to delete this database?", "Successfully deleted database."}));
    QVERIFY(!QFileInfo::exists(g_localDbDir().filePath("Unsafe")));
    QVERIFY(!win.node(win.model->localDbRoot, "Unsafe"));
    // Nothing shown reads the deleted store any more.
    auto* shown = dynamic_cast<WAMsgsDataSource*>(win.sms->source.data());
    // Passes when the shown source is not a WAMsgsDataSource, has no database, or reads a database
    // outside Unsafe.
    QVERIFY(!shown || !shown->data.db() || !shown->data.db()->dbPath().contains("/Unsafe/"));
    // The other local database is left untouched.
    QVERIFY(QFileInfo(backupDb()).isFile());
}

void TestLocalDb::deleteDatabaseReportsWhatRemains() {
    // A small database without media, with one extra file under Library that deletion cannot
    // remove.
    const QString folder = g_localDbDir().filePath("Stuck");
    GeneratedStore store;
    QString err;
    QVERIFY2(store.generate(folder, {"--chats", "1", "--messages", "5", "--media-ratio", "0"}, &err),
             qPrintable(err));
    QFile::remove(folder + ".json");
    const QString pinned = folder + "/Library/pinned.txt";
    QVERIFY(testutil::writeFile(pinned, "x"));
    // Keep one file from being removed: a read-only folder, or for root an immutable file.
    const bool root = geteuid() == 0;
    if (root) {
        if (QProcess::execute("chattr", {"+i", pinned}) != 0) QSKIP("no way to pin a file here");
    } else {
        // Without write permission on Library, pinned.txt cannot be unlinked there.
        QFile::setPermissions(folder + "/Library", QFile::ReadOwner | QFile::ExeOwner);
    }
    BoxRecorder boxes(true);
    {
        Window win;
        auto* local = win.node(win.model->localDbRoot, "Stuck");
        win.select(local);
        win.trigger("actDelete");
    }
    // Unlocked before the checks, for the same reason as in unwritableFolderReportsNoSuccess.
    if (root)
        QProcess::execute("chattr", {"-i", pinned});
    else
        QFile::setPermissions(folder + "/Library", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(boxes.texts.size(), 2);
    // The confirmation comes first. The second box must name the file left behind instead of
    // reporting success.
    QVERIFY(!boxes.texts.contains("Successfully deleted database."));
    QVERIFY2(boxes.texts.at(1).contains("Library/pinned.txt"), qPrintable(boxes.texts.at(1)));
    QVERIFY(QFileInfo::exists(pinned));
    // Cleans up once the file can be removed again.
    QDir(folder).removeRecursively();
}

void TestLocalDb::selectionOutlivesItsDeletedDatabase() {
    // A PDF export of the selected messages runs in the window's thread and leaves the
    // window usable: the database can be deleted while the export still reads the
    // selection's chats and members.
    const QString folder = g_localDbDir().filePath("Doomed");
    GeneratedStore store;
    QString err;
    QVERIFY2(store.generate(folder, {"--chats", "3", "--messages", "40", "--media-ratio", "0"}, &err),
             qPrintable(err));
    QFile::remove(folder + ".json");
    BoxRecorder boxes(true);
    Window win;
    // Cast to reach the node's db, which holds the loaded database.
    auto* local = static_cast<_AbsDBItemNode*>(win.node(win.model->localDbRoot, "Doomed"));
    QVERIFY(local);
    win.select(local);
    while (win.sms->canFetchMore(QModelIndex())) win.sms->fetchMore(QModelIndex());
    win.list->selectAll();
    // Collects the selected rows as a message source that the test keeps after the database node
    // is gone.
    const PAbsWAMsgsSource picked = win.w.selMessages();
    QVERIFY(picked->size() > 10);
    QStringList before;
    for (qint64 i = 0; i < picked->size(); ++i) {
        const _Message m = picked->msg(i);
        QVERIFY(m.chat);
        // Records each selected message's chat JID and display name, to be compared after the
        // deletion.
        before << m.chat->ZCONTACTJID + "|" + m.chat->displayName(true, false);
    }
    // Weak reference to the loaded database. If it is still not null after deletion, something
    // (here the selection) still holds a strong reference to it.
    const QWeakPointer<AbsWhatsAppDb> loadedFrom = local->db;

    QMenu menu;
    win.w.fillTreeContextMenu(menu, NodeLocalDb, NodeLocalDbRoot, 0, false);
    // Triggers every entry titled "Delete Messages", the same entry deleteDatabase uses.
    for (QAction* a : menu.actions())
        if (a->text() == "Delete Messages") a->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(
        boxes.texts, (QStringList{"Confirm to delete this database?", "Successfully deleted database."}),
        30000);
    QVERIFY(!win.node(win.model->localDbRoot, "Doomed"));

    // The selection still holds what its messages point at.
    QVERIFY(!loadedFrom.isNull());
    QStringList after;
    for (qint64 i = 0; i < picked->size(); ++i) {
        const _Message m = picked->msg(i);
        after << m.chat->ZCONTACTJID + "|" + m.chat->displayName(true, false);
    }
    QCOMPARE(after, before);
}

void TestLocalDb::openDatabaseFolder() {
    // waitForCall returns the URLs the program handed over for opening, so no real file manager
    // starts.
    testutil::RecordingOpener opener;
    Window win;
    const QString folder = g_localDbDir().absolutePath();
    // The folder is removed first. The action recreates it and passes it on as a fully encoded
    // file URL.
    QVERIFY(QDir(folder).removeRecursively());
    win.trigger("actOpenDbFolder");
    QCOMPARE(opener.waitForCall(), QStringList{QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded)});
    QVERIFY(QFileInfo(folder).isDir());
}

TLX_TEST_MAIN(TestLocalDb)
#include "tst_localdb.moc"
