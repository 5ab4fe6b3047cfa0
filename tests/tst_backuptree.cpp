// The browse tree of a backup's file list: where each record hangs, which records get no
// node, the category indexes, and file lists that are damaged or odd.
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <stdexcept>

#include "generatedbackup.h"
#include "itunes/BackupManifest.h"
#include "testutil.h"

using Node = BackupManifest::_FileNode;

namespace {

using backupplan::dir;
using backupplan::rec;

// Every node below root as "parent names/name <- domain|relative path", in tree order.
void dump(const Node* node, const QString& prefix, QStringList& out) {
    // Walks depth first, each node before its children and siblings in the order of the children
    // list, so the expected lists below also fix the order of siblings.
    for (const Node* child : node->children) {
        // Every dump also checks that each child points back to the node that holds it.
        QCOMPARE(child->parent, node);
        const QString path = prefix.isEmpty() ? child->name : prefix + "/" + child->name;
        // An unset domain or path prints as empty text, which gives the "name <- |" rows of the
        // expected lists.
        out << path + " <- " + child->item.domain.toString() + "|" + child->item.relativePath.toString();
        dump(child, path, out);
    }
}

// Starts at the root with no prefix. The root itself is never listed, so a tree with no nodes
// dumps as an empty list.
QStringList dump(const BackupManifest& m) {
    QStringList out;
    dump(&m.root, QString(), out);
    return out;
}

// Depth-first search for the first node whose record has exactly this domain and relative path.
const Node* findNode(const Node* node, const QString& domain, const QString& path) {
    for (const Node* child : node->children) {
        // A node whose domain and path are both unset is skipped even when both strings compare
        // equal.
        if (child->item.domain.toString() == domain && child->item.relativePath.toString() == path &&
            (child->item.domain.isValid() || child->item.relativePath.isValid()))
            return child;
        // A child's subtree is searched before its later siblings, so among duplicates the first
        // match in tree order wins.
        if (const Node* found = findNode(child, domain, path)) return found;
    }
    // No match gives null, and categories() turns that into a failure naming domain|path.
    return nullptr;
}

}  // namespace

// Most tests build their own backup through generate() and check the tree a BackupManifest builds
// from it. categories() instead reads one manifest parsed once in initTestCase.
class TestBackupTree : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;
    // Numbers the generated backups bk1, bk2 and so on, so no test or data row overwrites another
    // one's folder.
    int m_count = 0;
    GeneratedBackup m_categories;
    // Built in initTestCase once its backup folder exists, and shared by every row of
    // categories().
    std::unique_ptr<BackupManifest> m_categorized;

    // Any failure to generate ends the whole run with qFatal, since no test can go on without its
    // backup.
    GeneratedBackup generate(const QJsonObject& plan) {
        GeneratedBackup bk;
        QString error;
        if (!bk.generate(m_tmp.filePath(QString("bk%1").arg(++m_count)), plan, &error))
            qFatal("make_backup.py: %s", qPrintable(error));
        return bk;
    }

    // The category indexes that hold node, as "name" or "name:key".
    static QStringList categoriesOf(const BackupManifest& m, const Node* node) {
        // Looks node up by pointer in every index, so it lists each slot that holds it, including
        // several keys of one map that hold the same node.
        QStringList out;
        if (m.cameraRollPhotos.contains(node)) out << "photos";
        if (m.cameraRollVideos.contains(node)) out << "videos";
        // names[i] labels maps[i], so both arrays must keep the same order and the count of 5 that
        // the loop uses.
        const QMap<QString, const Node*>* maps[] = {&m.cameraRollThumbnails, &m.smsParts, &m.smsAttachments,
                                                    &m.smsFilesByDevicePath, &m.recordings};
        const char* names[] = {"thumbnails", "smsParts", "smsAttachments", "smsFiles", "recordings"};
        for (int i = 0; i < 5; ++i)
            for (auto it = maps[i]->begin(); it != maps[i]->end(); ++it)
                if (it.value() == node) out << QString("%1:%2").arg(names[i], it.key());
        // voicemails is kept out of the array above and scanned on its own, and its key is printed
        // as it is.
        for (auto it = m.voicemails.begin(); it != m.voicemails.end(); ++it)
            if (it.value() == node) out << QString("voicemails:%1").arg(it.key());
        // Each single slot holds one node or none. A slot equal to node adds its name, so an empty
        // slot cannot match the real node passed in.
        const struct {
            const Node* value;
            const char* name;
        } singles[] = {{m.smsDb, "smsDb"},
                       {m.addressBookDb, "addressBookDb"},
                       {m.addressBookImagesDb, "addressBookImagesDb"},
                       {m.notesDb, "notesDb"},
                       {m.calendarDb, "calendarDb"},
                       {m.calendarExtrasDb, "calendarExtrasDb"},
                       {m.recordingsDb, "recordingsDb"},
                       {m.voicemailDb, "voicemailDb"},
                       {m.safariBookmarksDb, "safariBookmarksDb"},
                       {m.callHistoryDb, "callHistoryDb"},
                       {m.callHistoryStore, "callHistoryStore"}};
        for (const auto& s : singles)
            if (s.value == node) out << s.name;
        // The order is photos, videos, maps, voicemails, then singles. categories() sorts before
        // comparing, so this order is not part of the check.
        return out;
    }

private slots:
    void initTestCase();
    void tree_data();
    void tree();
    void secondParseChangesNothing();
    void parseErrorLeavesTreeUntouched();
    void oddFileLists_data();
    void oddFileLists();
    void categories_data();
    void categories();
    void exportTree_data();
    void exportTree();
};

// Runs once before the tests. It builds and parses the shared backup, so each categories row only
// has to find its node.
void TestBackupTree::initTestCase() {
    // One backup holds a record for every row of the category table.
    QJsonArray files;
    // Each row is a domain, a relative path and a kind. Every path is one that categories_data
    // asks for, including the near misses that must land in no index.
    const char* const paths[][3] = {
        {"CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.JPG", "file"},
        {"CameraRollDomain", "Media/DCIM/100APPLE/IMG_0002.png", "file"},
        {"CameraRollDomain", "Media/DCIM/101APPLE/IMG_0003.MOV", "file"},
        {"CameraRollDomain", "Media/DCIM/100APPLE/IMG_0004.AAE", "file"},
        {"CameraRollDomain", "Media/DCIM/APPLE/IMG_0005.JPG", "file"},
        {"CameraRollDomain", "Media/PhotoData/MetaData/DCIM/100APPLE/IMG_0001.THM", "file"},
        {"CameraRollDomain", "Media/DCIM/.THMB/x/100APPLE___IMG_0006.JPG", "file"},
        {"HomeDomain", "LIBRARY/sms/SMS.DB", "file"},
        {"HomeDomain", "Library/SMS/sms.db", "file"},
        {"HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", "file"},
        {"HomeDomain", "Library/Calendar/Extras.db", "file"},
        {"HomeDomain", "Library/CallHistoryDB/CallHistory.storedata", "file"},
        {"HomeDomain", "Library/Voicemail/12.amr", "file"},
        {"HomeDomain", "Library/Voicemail/x12.amr", "file"},
        {"HomeDomain", "Library/Voicemail/voicemail.db", "file"},
        {"MediaDomain", "Media/Recordings/Recordings.db", "file"},
        {"MediaDomain", "Media/Recordings/20200101 101010.m4a", "file"},
        {"MediaDomain", "Library/SMS/Parts/0a/01/12-1.jpg", "file"},
        {"MediaDomain", "Library/SMS/Attachments/ab/IMG_7.heic.jpg", "file"},
        {"MediaDomain", "Library/SMS/Attachments/ab/IMG_7-preview-left.jpg", "file"},
        {"MediaDomain", "Library/SMS/Attachments/cd", "dir"},
        {"WirelessDomain", "Library/CallHistory/call_history.db", "file"},
        {"AppDomain-net.example.x", "Library/SMS/sms.db", "file"},
    };
    for (const auto& p : paths) files.append(rec(p[0], p[1], {{"kind", p[2]}}));
    m_categories = generate(QJsonObject{{"files", files}});
    m_categorized = std::make_unique<BackupManifest>(m_categories.folder);
    // If this throws, initTestCase fails and QtTest runs none of the tests.
    m_categorized->parseInfo();
}

// Runs tree() on both file-list formats, so one set of expectations holds whether the records come
// from Manifest.mbdb or Manifest.db.
void TestBackupTree::tree_data() {
    QTest::addColumn<QString>("list");
    QTest::newRow("Manifest.mbdb") << "mbdb";
    QTest::newRow("Manifest.db") << "db";
}

void TestBackupTree::tree() {
    QFETCH(QString, list);
    const QString app = "AppDomain-net.whatsapp.WhatsApp";
    const QString group = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";
    const QJsonArray files{
        // Given out of order: the tree must not depend on the order of the list.
        rec(app, "Documents/ChatStorage.sqlite"),
        dir(app, "Documents"),
        dir(app, ""),
        dir(group, ""),
        dir(group, "Message"),
        dir("AppDomainPlugin-net.example.share", ""),
        rec("AppDomainPlugin-net.example.share", "a.txt"),
        rec("appDomain-net.example.lower", "x"),
        dir("OtherDomain", ""),
        rec("OtherDomain", "y"),
        dir("RootDomain", "Library"),
        dir("RootDomain", "Library/Caches"),
        dir("HomeDomain", "Library"),
        dir("HomeDomain", ""),
        rec("HomeDomain", "Library/Orphans/lost.txt"),
    };
    const GeneratedBackup bk = generate(QJsonObject{{"list", list}, {"files", files}});
    BackupManifest m(bk.folder);
    m.parseInfo();

    // The top order follows the records' domains sorted case-sensitively, not the node names. So
    // the AppDomain container "Applications" comes before "AppDomainGroup", and "appDomain-..."
    // with its lower-case a matches no container and comes last under its whole name. App, group
    // and plugin domains hang in their container under the text after the first "-". Root records
    // of HomeDomain and RootDomain get no node, and OtherDomain's root record does not back its
    // folder.
    const QStringList expected{
        "Applications <- |",
        "Applications/net.whatsapp.WhatsApp <- " + app + "|",
        "Applications/net.whatsapp.WhatsApp/Documents <- " + app + "|Documents",
        "Applications/net.whatsapp.WhatsApp/Documents/ChatStorage.sqlite <- " + app +
            "|Documents/ChatStorage.sqlite",
        "AppDomainGroup <- |",
        "AppDomainGroup/group.net.whatsapp.WhatsApp.shared <- " + group + "|",
        "AppDomainGroup/group.net.whatsapp.WhatsApp.shared/Message <- " + group + "|Message",
        "AppDomainPlugin <- |",
        "AppDomainPlugin/net.example.share <- AppDomainPlugin-net.example.share|",
        "AppDomainPlugin/net.example.share/a.txt <- AppDomainPlugin-net.example.share|a.txt",
        // Shared namespace of the system domains: HomeDomain's Library sorts first and wins.
        "Library <- HomeDomain|Library",
        "Library/Caches <- RootDomain|Library/Caches",
        // Its folder record is missing: it hangs under the root.
        "lost.txt <- HomeDomain|Library/Orphans/lost.txt",
        "OtherDomain <- |",
        "OtherDomain/y <- OtherDomain|y",
        "appDomain-net.example.lower <- |",
        "appDomain-net.example.lower/x <- appDomain-net.example.lower|x",
    };
    QCOMPARE(dump(m), expected);
    // Records without a node, such as the root records and RootDomain's Library, are still kept.
    // records holds every entry of the list; the nodes do not.
    QCOMPARE(m.records.items.size(), files.size());

    // The first top node is the "Applications" container, printed with no domain or path. It is a
    // folder with zero time and zero size.
    const Node* top = m.root.children.at(0);
    QVERIFY(top->item.isFolder());
    QCOMPARE(top->item.LastModified, 0u);
    QCOMPARE(top->item.Size, 0ull);
}

// A second parseInfo on a parsed manifest returns without error and keeps the tree, even with the
// list file gone.
void TestBackupTree::secondParseChangesNothing() {
    const GeneratedBackup bk =
        generate(QJsonObject{{"files", QJsonArray{rec("HomeDomain", "a"), rec("HomeDomain", "b")}}});
    BackupManifest m(bk.folder);
    m.parseInfo();
    const QStringList first = dump(m);
    const Node* firstNode = m.root.children.at(0);
    // The list changes on disk (here: it is gone); the tree stays as it was.
    QVERIFY(QFile::remove(QDir(bk.folder).filePath("Manifest.mbdb")));
    m.parseInfo();
    QCOMPARE(dump(m), first);
    // The pointer is the same, so the nodes were not rebuilt.
    QCOMPARE(m.root.children.at(0), firstNode);
}

void TestBackupTree::parseErrorLeavesTreeUntouched() {
    // The "cut" entry damages Manifest.mbdb so that parsing it throws.
    const GeneratedBackup bk = generate(QJsonObject{{"files", QJsonArray{rec("HomeDomain", "abc")}},
                                                    {"cut", QJsonObject{{"Manifest.mbdb", 12}}}});
    BackupManifest m(bk.folder);
    QVERIFY_EXCEPTION_THROWN(m.parseInfo(), std::runtime_error);
    // A failed parse leaves neither nodes nor records behind.
    QVERIFY(m.root.children.isEmpty());
    QVERIFY(m.records.items.isEmpty());
}

void TestBackupTree::oddFileLists_data() {
    QTest::addColumn<QJsonArray>("files");
    QTest::addColumn<QStringList>("expected");
    const QString app = "AppDomain-net.whatsapp.WhatsApp";
    // Two records with the same domain and path give one node.
    QTest::newRow("duplicate paths") << QJsonArray{dir(app, ""), rec(app, "a"), rec(app, "a")}
                                     << QStringList{"Applications <- |",
                                                    "Applications/net.whatsapp.WhatsApp <- " + app + "|",
                                                    "Applications/net.whatsapp.WhatsApp/a <- " + app + "|a"};
    // Paths with a leading slash or an empty component find no parent folder. They hang under the
    // root, named by their last component and in path order: "//dbl", then "/abs", then "d//x".
    QTest::newRow("empty components and leading slashes")
        << QJsonArray{dir(app, ""),     dir(app, "d"),     rec(app, "d//x"),
                      rec(app, "/abs"), rec(app, "//dbl"), rec(app, "d/")}
        << QStringList{"Applications <- |", "Applications/net.whatsapp.WhatsApp <- " + app + "|",
                       "Applications/net.whatsapp.WhatsApp/d <- " + app + "|d",
                       // "d/" ends with "/": no name, no node.
                       "dbl <- " + app + "|//dbl", "abs <- " + app + "|/abs", "x <- " + app + "|d//x"};
    // A record with a null domain or a null path gets no node, and neither does MediaDomain's root
    // record. Only z remains, at the top where HomeDomain's files sit.
    QTest::newRow("records without a domain or a path")
        << QJsonArray{rec(QJsonValue::Null, "x"), dir("HomeDomain", QJsonValue::Null), rec("MediaDomain", ""),
                      rec("HomeDomain", "z")}
        << QStringList{"z <- HomeDomain|z"};
    // Root records of system domains alone give an empty tree.
    QTest::newRow("only root records of system domains")
        << QJsonArray{dir("HomeDomain", ""), dir("MediaDomain", "")} << QStringList{};
}

void TestBackupTree::oddFileLists() {
    QFETCH(QJsonArray, files);
    QFETCH(QStringList, expected);
    const GeneratedBackup bk = generate(QJsonObject{{"files", files}});
    BackupManifest m(bk.folder);
    m.parseInfo();
    QCOMPARE(dump(m), expected);
}

void TestBackupTree::categories_data() {
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("expected");
    // Adds one row: a name, the record's domain and path, and the indexes expected to hold its
    // node.
    auto row = [](const char* name, const char* domain, const char* path, const QStringList& expected) {
        QTest::newRow(name) << domain << path << expected;
    };
    row("photo .JPG", "CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.JPG", {"photos"});
    row("photo .png", "CameraRollDomain", "Media/DCIM/100APPLE/IMG_0002.png", {"photos"});
    row("video .MOV", "CameraRollDomain", "Media/DCIM/101APPLE/IMG_0003.MOV", {"videos"});
    // A DCIM file whose extension is in neither the photo set nor the video set lands in no index.
    row("other extension", "CameraRollDomain", "Media/DCIM/100APPLE/IMG_0004.AAE", {});
    // The DCIM folder needs its number, as in "100APPLE". "APPLE" alone does not count.
    row("folder without number", "CameraRollDomain", "Media/DCIM/APPLE/IMG_0005.JPG", {});
    // A .THM thumbnail is keyed by its file name without the extension.
    row("thumbnail .THM", "CameraRollDomain", "Media/PhotoData/MetaData/DCIM/100APPLE/IMG_0001.THM",
        {"thumbnails:IMG_0001"});
    // A .THMB thumbnail is keyed by the part after "___" without the extension, so
    // "100APPLE___IMG_0006.JPG" gives IMG_0006.
    row("thumbnail .THMB", "CameraRollDomain", "Media/DCIM/.THMB/x/100APPLE___IMG_0006.JPG",
        {"thumbnails:IMG_0006"});
    // "LIBRARY/sms/SMS.DB" sorts before "Library/SMS/sms.db" and takes the slot first.
    row("sms.db in other letter case", "HomeDomain", "LIBRARY/sms/SMS.DB", {"smsDb"});
    // smsDb holds one node. This later entry in sort order finds the slot taken and lands nowhere.
    row("second sms.db", "HomeDomain", "Library/SMS/sms.db", {});
    row("address book", "HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", {"addressBookDb"});
    row("calendar extras", "HomeDomain", "Library/Calendar/Extras.db", {"calendarExtrasDb"});
    row("call history store", "HomeDomain", "Library/CallHistoryDB/CallHistory.storedata",
        {"callHistoryStore"});
    // A voicemail is keyed by its numeric file name without the extension. "x12.amr" is not a
    // number and lands nowhere.
    row("voicemail 12", "HomeDomain", "Library/Voicemail/12.amr", {"voicemails:12"});
    row("voicemail not numbered", "HomeDomain", "Library/Voicemail/x12.amr", {});
    row("voicemail db", "HomeDomain", "Library/Voicemail/voicemail.db", {"voicemailDb"});
    row("recordings db", "MediaDomain", "Media/Recordings/Recordings.db", {"recordingsDb"});
    // Unlike a thumbnail, a recording keeps its whole file name as its key, extension included.
    row("recording", "MediaDomain", "Media/Recordings/20200101 101010.m4a",
        {"recordings:20200101 101010.m4a"});
    // smsParts keys by the file name without the extension. smsFiles keys by the device path,
    // which is "/var/mobile/" plus the relative path without the extension.
    row("sms part", "MediaDomain", "Library/SMS/Parts/0a/01/12-1.jpg",
        {"smsParts:12-1", "smsFiles:/var/mobile/Library/SMS/Parts/0a/01/12-1"});
    // The two keys strip differently. smsAttachments drops everything from the first dot, so
    // "IMG_7.heic.jpg" becomes "ab/IMG_7". smsFiles drops only the last extension and keeps
    // ".heic".
    row("sms attachment", "MediaDomain", "Library/SMS/Attachments/ab/IMG_7.heic.jpg",
        {"smsAttachments:ab/IMG_7", "smsFiles:/var/mobile/Library/SMS/Attachments/ab/IMG_7.heic"});
    // A preview is also held under its device path with the last "-" part removed, so one node
    // sits under two smsFiles keys.
    row("sms preview", "MediaDomain", "Library/SMS/Attachments/ab/IMG_7-preview-left.jpg",
        {"smsAttachments:ab/IMG_7-preview-left",
         "smsFiles:/var/mobile/Library/SMS/Attachments/ab/IMG_7-preview",
         "smsFiles:/var/mobile/Library/SMS/Attachments/ab/IMG_7-preview-left"});
    row("sms folder", "MediaDomain", "Library/SMS/Attachments/cd", {});
    row("call history", "WirelessDomain", "Library/CallHistory/call_history.db", {"callHistoryDb"});
    // The path matches sms.db, but this copy in an app domain fills no slot.
    row("app domain", "AppDomain-net.example.x", "Library/SMS/sms.db", {});
}

void TestBackupTree::categories() {
    QFETCH(QString, domain);
    QFETCH(QString, path);
    QFETCH(QStringList, expected);
    // Because the search runs over the tree, a record that got no node fails here rather than in
    // the comparison.
    const Node* node = findNode(&m_categorized->root, domain, path);
    QVERIFY2(node, qPrintable(domain + "|" + path));
    QStringList got = categoriesOf(*m_categorized, node);
    // Both lists are sorted, since categoriesOf gives its names in index order.
    got.sort();
    expected.sort();
    QCOMPARE(got, expected);
}

TLX_TEST_MAIN(TestBackupTree)
#include "tst_backuptree.moc"

void TestBackupTree::exportTree_data() {
    // Same rows as tree(), so exportTree runs once per file-list format.
    tree_data();
}

// The open for an export builds only WhatsApp's containers without the media folders its copy
// leaves out, and decodes no other record of a Manifest.db; the window's open afterwards builds
// the whole tree, as it does on a backup opened only by it.
void TestBackupTree::exportTree() {
    QFETCH(QString, list);
    const QString app = "AppDomain-net.whatsapp.WhatsApp";
    const QString group = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";
    // In the app, old.jpg under Library/Media is left out while the folder stays. In the group,
    // Media stays empty, and Message/Media is left out entirely together with a.jpg. Mediathek.txt
    // and Library/c.txt are kept, so the cut goes by folder, not by name prefix.
    const QJsonArray files{
        dir(app, ""),
        dir(app, "Library"),
        dir(app, "Library/Preferences"),
        rec(app, "Library/Preferences/net.whatsapp.WhatsApp.plist"),
        dir(app, "Library/Media"),
        rec(app, "Library/Media/old.jpg"),
        rec(app, "Library/Mediathek.txt"),
        dir(group, ""),
        rec(group, "ChatStorage.sqlite"),
        dir(group, "Message"),
        dir(group, "Message/Media"),
        rec(group, "Message/Media/a.jpg"),
        dir(group, "Media"),
        rec(group, "Media/b.jpg"),
        dir(group, "Library"),
        rec(group, "Library/c.txt"),
        // Another app and group, a system domain and a domain of its own: none of them is read.
        dir("AppDomain-net.example.other", ""),
        rec("AppDomain-net.example.other", "Library/x"),
        dir("AppDomainGroup-group.net.example.other", ""),
        rec("AppDomainGroup-group.net.example.other", "y"),
        dir("HomeDomain", "Library"),
        rec("HomeDomain", "Library/z"),
        rec("OtherDomain", "w"),
    };
    const GeneratedBackup bk = generate(QJsonObject{{"list", list}, {"files", files}});
    BackupManifest m(bk.folder);
    m.parseExportInfo();
    const QStringList expected{
        "Applications <- |",
        "Applications/net.whatsapp.WhatsApp <- " + app + "|",
        "Applications/net.whatsapp.WhatsApp/Library <- " + app + "|Library",
        "Applications/net.whatsapp.WhatsApp/Library/Media <- " + app + "|Library/Media",
        "Applications/net.whatsapp.WhatsApp/Library/Mediathek.txt <- " + app + "|Library/Mediathek.txt",
        "Applications/net.whatsapp.WhatsApp/Library/Preferences <- " + app + "|Library/Preferences",
        "Applications/net.whatsapp.WhatsApp/Library/Preferences/net.whatsapp.WhatsApp.plist <- " + app +
            "|Library/Preferences/net.whatsapp.WhatsApp.plist",
        "AppDomainGroup <- |",
        "AppDomainGroup/group.net.whatsapp.WhatsApp.shared <- " + group + "|",
        "AppDomainGroup/group.net.whatsapp.WhatsApp.shared/ChatStorage.sqlite <- " + group +
            "|ChatStorage.sqlite",
        "AppDomainGroup/group.net.whatsapp.WhatsApp.shared/Library <- " + group + "|Library",
        "AppDomainGroup/group.net.whatsapp.WhatsApp.shared/Library/c.txt <- " + group + "|Library/c.txt",
        "AppDomainGroup/group.net.whatsapp.WhatsApp.shared/Media <- " + group + "|Media",
        "AppDomainGroup/group.net.whatsapp.WhatsApp.shared/Message <- " + group + "|Message",
    };
    QCOMPARE(dump(m), expected);
    // A Manifest.mbdb is read whole; of a Manifest.db only the records of the tree.
    QCOMPARE(m.records.items.size(), list == "db" ? expected.size() - 2 : files.size());

    // A parseInfo after parseExportInfo rebuilds the full tree, unlike a second parseInfo after
    // parseInfo. The result must match a manifest opened with parseInfo alone.
    m.parseInfo();
    BackupManifest whole(bk.folder);
    whole.parseInfo();
    QCOMPARE(dump(m), dump(whole));
    QCOMPARE(m.records.items.size(), files.size());
    // Records the export skipped, both from another domain and from a dropped media folder, now
    // have nodes.
    QVERIFY(findNode(&m.root, "HomeDomain", "Library/z"));
    QVERIFY(findNode(&m.root, group, "Message/Media/a.jpg"));
}
