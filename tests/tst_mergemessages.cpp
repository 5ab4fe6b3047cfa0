// Merging a message source into the local copy of a phone's WhatsApp databases: the layout
// chosen by WhatsApp's version, new and already stored messages, their search documents and
// media, the media list of a backup, cancel, failure and hostile media paths; and the road that
// sends the results straight to the simulated iPhone over AFC.
#include <QApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>

#include "common/ProgressForm.h"
#include "db/IOSWhatsAppDb.h"
#include "db/WhatsAppDbThreads.h"
#include "device/IOSDevice.h"
#include "device/IOSRestoreWAMessagesThread.h"
#include "formrun.h"
#include "generatedstore.h"
#include "guitest.h"
#include "rawsql.h"
#include "simphone/simphone.h"
#include "testutil.h"
#include "whatsapp/WAMsgsSource.h"

namespace {

const char kApp[] = "AppDomain-net.whatsapp.WhatsApp";
const char kGroup[] = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";

// A list whose message `gate` is handed out only once the dialog has been cancelled.
class GatedSource : public WAMsgsListSource {
public:
    GatedSource(const QList<_Message>& list, qint64 gate) : m_gate(gate) { msgs = list; }
    ProgressForm* form = nullptr;
    _Message msg(qint64 i) override {
        if (i == m_gate && form)
            for (int t = 0; t < 30000 && !form->isCancel(); ++t) QThread::msleep(2);
        return WAMsgsListSource::msg(i);
    }

private:
    qint64 m_gate;
};

struct Run {
    int result = -1;
    bool cancel = false;
    QString status;
    QString text;
    QStringList boxes;
    int count = -1;
    QString domain;
    QHash<QString, QString> files;
    QString chatStoragePath;
    QString chatSearchPath;
};

// Counts the calls queued to an object (a worker's reports to its dialog).
class QueuedCalls : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MetaCall) ++count;
        return false;
    }
};

Run runMerge(QSharedPointer<IOSDevice> device, QSharedPointer<AbsWAMsgsSource> source, bool cancel = false,
             QueuedCalls* reports = nullptr, bool sendDirect = false) {
    Run r;
    ProgressForm form(QString(), nullptr);
    if (reports) form.installEventFilter(reports);
    if (auto* gated = dynamic_cast<GatedSource*>(source.data())) gated->form = &form;
    IOSRestoreWAMessagesThread thread(device, source, form, nullptr);
    thread.sendDirect = sendDirect;
    std::function<void(ProgressForm*)> user;
    if (cancel) user = [](ProgressForm* f) { f->findChild<QPushButton*>("btnCancel")->click(); };
    const guitest::FormRun run = guitest::runUnderForm(thread, form, user);
    r.result = run.result;
    r.cancel = run.cancel;
    r.status = run.status;
    r.text = run.text;
    r.boxes = run.boxes;
    r.count = thread.count;
    r.domain = thread.domain;
    r.files = thread.files;
    r.chatStoragePath = thread.chatStoragePath;
    r.chatSearchPath = thread.chatSearchPath;
    return r;
}

bool copyTree(const QString& from, const QString& to) {
    QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString target = to + "/" + QDir(from).relativeFilePath(file);
        QDir().mkpath(QFileInfo(target).absolutePath());
        if (!QFile::copy(file, target)) return false;
    }
    return true;
}

QByteArray pattern(int size) {
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) data[i] = char((i * 7 + i / 253) & 0xff);
    return data;
}

QString q(const QString& db, const QString& sql) {
    return rawsql::query(db, sql);
}

// The search index as its generator reads it: documents, metadata and the documents a word finds.
QJsonObject dumpIndex(const QString& path, const QStringList& words) {
    const QString out = path + ".dump.json";
    QString err;
    if (!testutil::runFixture("make_chatsearch.py", QStringList{"dump", path, out} + words, &err))
        qFatal("make_chatsearch.py: %s", qPrintable(err));
    return QJsonDocument::fromJson(testutil::readFile(out)).object();
}

// The phone's store as WhatsApp leaves it while it runs: a copy of `from` in WAL mode with a
// table that lives only in its "-wal" (SQLite's C interface, no checkpoint on close).
bool putStoreWithLog(const QString& from, const QString& to) {
    QDir().mkpath(QFileInfo(to).absolutePath());
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(to + suffix);
    if (!QFile::copy(from, to)) return false;
    sqlite3* db = nullptr;
    bool ok =
        sqlite3_open_v2(QFile::encodeName(to).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    ok = ok && sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) == SQLITE_OK;
    ok = ok && sqlite3_exec(db,
                            "pragma journal_mode=wal; create table old_log(note text);"
                            "insert into old_log values('only in the old log');",
                            nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok && QFileInfo(to + "-wal").size() > 0;
}

// What a send to the phone keeps beside a database while it works: the file in transit, the
// record of the send and the logs set aside; the suffixes of those that are there.
QStringList leftovers(const QString& db) {
    QStringList left;
    for (const char* suffix : {".sending", ".sending.record", "-wal.aside", "-shm.aside"})
        if (QFileInfo::exists(db + suffix)) left << suffix;
    return left;
}

// A query over a copy of a database with whatever "-wal" and "-shm" lie beside it, as SQLite
// opening the phone's store would read it; the phone's own files stay untouched.
QString queryCopy(const QString& file, const QString& sql, const QString& scratch) {
    QDir(scratch).removeRecursively();
    QDir().mkpath(scratch);
    const QString copy = scratch + "/" + QFileInfo(file).fileName();
    for (const char* suffix : {"", "-wal", "-shm"})
        if (QFileInfo::exists(file + suffix) && !QFile::copy(file + suffix, copy + suffix))
            return "error: cannot copy";
    return q(copy, sql);
}

}  // namespace

class TestMergeMessages : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;
    QTranslator m_translator;
    GeneratedStore m_store;
    QString m_source;  // a copy of the generated app folder that the messages come from
    QList<WhatsAppData> m_loaded;
    QList<_Message> m_chat1;
    int m_roots = 0;

    // A phone whose WhatsApp root is a fresh copy of the generated store (or of the store
    // generated into from, in WAL mode, as WhatsApp keeps it), with "ChatSearch.sqlite" and the
    // group preferences on request.
    QSharedPointer<IOSDevice> newPhone(const QString& version, bool withSearch = true,
                                       const QString& udid = QString(), const QString& from = QString()) {
        auto device = QSharedPointer<IOSDevice>::create();
        ++m_roots;
        device->udid = udid.isEmpty() ? QString("merge-phone-%1").arg(m_roots) : udid;
        const QString root = device->whatsAppRootDir().absolutePath();
        if (!copyTree((from.isEmpty() ? m_store.root : from) + "/net.whatsapp.WhatsApp", root))
            qFatal("copy failed");
        if (q(root + "/Documents/ChatStorage.sqlite", "pragma journal_mode") != "wal" &&
            !rawsql::exec(root + "/Documents/ChatStorage.sqlite", "pragma journal_mode=wal"))
            qFatal("wal");
        QString err;
        if (withSearch && !testutil::runFixture("make_chatsearch.py",
                                                {"create", root + "/Documents/ChatSearch.sqlite"}, &err))
            qFatal("make_chatsearch.py: %s", qPrintable(err));
        if (!version.isNull()) {
            const QString plist =
                QString(
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                    "<key>SPClientVersion</key><string>%1</string></dict></plist>\n")
                    .arg(version);
            testutil::writeFile(root + "/Library/Preferences/group.net.whatsapp.WhatsApp.shared.plist",
                                plist.toUtf8());
        }
        return device;
    }

    // The phone's own store and search index in WAL mode, each with a table only its log holds.
    struct PhoneStores {
        QString store;
        QString search;
        QByteArray oldStore;
        QByteArray oldLog;
        QByteArray oldSearch;
        QByteArray oldSearchLog;
    };
    static bool putPhoneStores(const SimPhone& phone, const QString& root, PhoneStores& p) {
        p.store = phone.afcDir() + "/Documents/ChatStorage.sqlite";
        p.search = phone.afcDir() + "/Documents/ChatSearch.sqlite";
        if (!putStoreWithLog(root + "/Documents/ChatStorage.sqlite", p.store) ||
            !putStoreWithLog(root + "/Documents/ChatSearch.sqlite", p.search))
            return false;
        p.oldStore = testutil::readFile(p.store);
        p.oldLog = testutil::readFile(p.store + "-wal");
        p.oldSearch = testutil::readFile(p.search);
        p.oldSearchLog = testutil::readFile(p.search + "-wal");
        return true;
    }

    // What the phone holds of its messages: "new" (the merged store whole, no log beside it),
    // "old" (its own store with its log), "old, log aside" (its own store, the log waiting
    // beside it for the next send to put back, marked by the file in transit), or "lost".
    QString heldStore(const PhoneStores& p, const QString& merged, const QString& scratch) const {
        return heldStore(p, testutil::readFile(merged), scratch);
    }
    QString heldStore(const PhoneStores& p, const QByteArray& merged, const QString& scratch) const {
        const QByteArray held = testutil::readFile(p.store);
        if (held == merged)
            return QFileInfo(p.store + "-wal").size() == 0 &&
                           queryCopy(p.store, "pragma integrity_check", scratch) == "ok"
                       ? "new"
                       : "lost";
        if (held != p.oldStore) return "lost";
        if (testutil::readFile(p.store + "-wal") == p.oldLog &&
            queryCopy(p.store, "select note from old_log", scratch) == "only in the old log")
            return "old";
        if (!QFileInfo::exists(p.store + "-wal") && testutil::readFile(p.store + "-wal.aside") == p.oldLog &&
            QFileInfo::exists(p.store + ".sending"))
            return "old, log aside";
        return "lost";
    }

    _Message firstOf(int type, bool withMediaFile) const {
        for (const _Message& m : m_chat1) {
            if (m.ZMESSAGETYPE != type || m.parent || m.ZSTANZAID.isEmpty()) continue;
            if (type == WAMsgText && (m.media || m.ZTEXT.isEmpty())) continue;
            if (withMediaFile &&
                (!m.media || m.media->ZMEDIALOCALPATH.isEmpty() || !QFileInfo(m.media->mediaPath).isFile()))
                continue;
            return m;
        }
        qFatal("no such message in the generated store");
        return _Message();
    }

    _Message newText(const QString& stanza, const QString& text) const {
        _Message m = firstOf(WAMsgText, false);
        m.Z_PK = 0;
        m.ZSTANZAID = stanza;
        m.ZTEXT = text;
        return m;
    }

    // A new image message whose media column is path and whose local file holds content
    // ("" for no local file).
    _Message newImage(const QString& stanza, const QString& path, const QByteArray& content,
                      const QString& thumb = QString()) {
        _Message m = firstOf(WAMsgImage, true);
        m.Z_PK = 0;
        m.ZSTANZAID = stanza;
        auto media = QSharedPointer<_MediaItem>::create();
        media->ZMEDIALOCALPATH = path;
        media->ZTHUMBNAILLOCALPATH = thumb;
        if (!content.isEmpty()) {
            media->mediaPath = m_tmp.filePath("local/" + stanza + ".jpg");
            testutil::writeFile(media->mediaPath, content);
            if (!thumb.isEmpty()) {
                media->thumbPath = m_tmp.filePath("local/" + stanza + ".thumb");
                testutil::writeFile(media->thumbPath, "thumb " + content);
            }
        }
        m.media = media;
        return m;
    }

private slots:
    void initTestCase();
    void layout_data();
    void layout();
    void merge();
    void mediaCopies_data();
    void mediaCopies();
    void withoutSearchIndex();
    void cancel();
    void insertError();
    void emptySource();
    void untouchedChatsStayAsTheyAre();
    void sendDirect();
    void sendDirectFailure_data();
    void sendDirectFailure();
    void sendDirectInterrupted_data();
    void sendDirectInterrupted();
    void sendDirectLeftovers_data();
    void sendDirectLeftovers();
    void sendDirectBreaksOff_data();
    void sendDirectBreaksOff();
    void sendDirectRefusedTwice();
    void staysOffThePhoneByDefault();
    void keepsRemovedChats();
    void refusesMissingStore();
    void keysThatCannotGrow_data();
    void keysThatCannotGrow();
};

void TestMergeMessages::initTestCase() {
    testutil::isolateNetwork();
    QVERIFY(m_translator.load(":/en.qm"));
    QApplication::installTranslator(&m_translator);
    QString err;
    QVERIFY2(m_store.generate(m_tmp.filePath("gen"),
                              {"--layout", "app", "--chats", "3", "--messages", "40", "--media-files", "yes"},
                              &err),
             qPrintable(err));
    m_source = m_tmp.filePath("source");
    QVERIFY(copyTree(m_store.root + "/net.whatsapp.WhatsApp", m_source));
    QSharedPointer<AbsWhatsAppDb> src(new IOSWhatsAppDb(m_source + "/Documents/ChatStorage.sqlite", QString(),
                                                        QDir(m_source + "/Library"),
                                                        QDir(m_source + "/Library/Media/Profile"), false));
    WhatsAppData data = LoadWhatsAppDbThread::loadThrow(src);
    m_loaded << data;
    _ChatSession* chat = data.chat(1);
    QVERIFY(chat);
    for (qint64 i = 0; i < data.msgsCount(chat); ++i) m_chat1 << data.msgAt(chat, i, true);
    QVERIFY(m_chat1.size() > 10);
}

void TestMergeMessages::layout_data() {
    QTest::addColumn<QString>("version");  // null: no preferences file
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("prefix");
    QTest::newRow("2.18.39") << "2.18.39" << kApp << "Library/";
    QTest::newRow("0.5") << "0.5" << kApp << "Library/";
    QTest::newRow("2.18.40") << "2.18.40" << kGroup << "Message/";
    QTest::newRow("2.19.1") << "2.19.1" << kGroup << "Message/";
    QTest::newRow("0") << "0" << kGroup << "Message/";
    QTest::newRow("no preferences") << QString() << kGroup << "Message/";
}

void TestMergeMessages::layout() {
    QFETCH(QString, version);
    QFETCH(QString, domain);
    QFETCH(QString, prefix);
    auto list = QSharedPointer<WAMsgsListSource>::create();
    list->msgs << newImage("layout-" + QString::number(m_roots), "/Media/abc.jpg", "abc");
    const Run r = runMerge(newPhone(version), list);
    QCOMPARE(r.result, 1);
    QCOMPARE(r.domain, domain);
    QCOMPARE(r.files.value(list->msgs[0].media->mediaPath), prefix + "Media/abc.jpg");
}

void TestMergeMessages::merge() {
    auto device = newPhone("2.20.121");
    const QString root = device->whatsAppRootDir().absolutePath();
    const QString store = root + "/Documents/ChatStorage.sqlite";
    const QString search = root + "/Documents/ChatSearch.sqlite";

    // A message already stored whose media file the phone lacks.
    const _Message stored = firstOf(WAMsgImage, true);
    const QString storedRel =
        stored.media->ZMEDIALOCALPATH.mid(stored.media->ZMEDIALOCALPATH.startsWith('/'));
    QVERIFY(QFile::remove(root + "/Library/" + storedRel));
    QVERIFY(testutil::writeFile(root + "/Library/Media/exists.jpg", "old"));
    const QString outside = device->cacheDir().absoluteFilePath("x.jpg");

    auto list = QSharedPointer<WAMsgsListSource>::create();
    list->msgs << newText("merge-new-0", "merged zebra zero") << stored
               << newImage("merge-img", "/Media/abc.jpg", "abc")
               << newImage("merge-exists", "/Media/exists.jpg", "new")
               << newImage("merge-double-slash", "//x.jpg", "x")
               << newImage("merge-escape", "/../../x.jpg", "x") << newImage("merge-empty", "", "e", "/");
    for (int i = 7; i < 10; ++i)
        list->msgs << newText(QString("merge-new-%1").arg(i), QString("merged quokka %1").arg(i));
    QCOMPARE(list->msgs.size(), 10);
    const int docsBefore = dumpIndex(search, {}).value("docs").toArray().size();

    const Run r = runMerge(device, list);
    QCOMPARE(r.boxes, QStringList());
    QCOMPARE(r.result, 1);
    QVERIFY(!r.cancel);
    QCOMPARE(r.status, QString("Transferring WhatsApp messages to iPhone..."));
    QCOMPARE(r.text, QString("Messages: 10 / 10"));
    QCOMPARE(r.count, 10);
    QCOMPARE(r.chatStoragePath, store);
    QCOMPARE(r.chatSearchPath, search);
    QCOMPARE(r.domain, QString(kGroup));

    // Read from copies: a reader of the databases themselves would bring their logs back.
    const QString alone = m_tmp.filePath("alone/ChatStorage.sqlite");
    const QString searchAlone = m_tmp.filePath("alone/ChatSearch.sqlite");
    for (const char* suffix : {"-wal", "-shm"}) {
        QVERIFY(QFileInfo(store + suffix).isFile());
        QCOMPARE(QFileInfo(store + suffix).size(), qint64(0));
        QVERIFY(QFileInfo(search + suffix).isFile());
        QCOMPARE(QFileInfo(search + suffix).size(), qint64(0));
    }
    QVERIFY(QDir().mkpath(m_tmp.filePath("alone")));
    QVERIFY(QFile::copy(store, alone));
    QVERIFY(QFile::copy(search, searchAlone));
    // New messages once, the stored one not again; text messages with their documents.
    QCOMPARE(q(alone, "select count(*) from ZWAMESSAGE where ZSTANZAID like 'merge-%'"), QString("9"));
    QCOMPARE(q(alone, QString("select count(*) from ZWAMESSAGE where ZSTANZAID='%1'").arg(stored.ZSTANZAID)),
             QString("1"));
    const QJsonObject index = dumpIndex(searchAlone, {"zebra", "quokka"});
    QCOMPARE(index.value("docs").toArray().size(), docsBefore + 4);
    QCOMPARE(index.value("metadata").toArray().size(), docsBefore + 4);
    const QString docId = q(alone, "select ZDOCID from ZWAMESSAGE where ZSTANZAID='merge-new-0'");
    QVERIFY(docId.toInt() > 0);
    QCOMPARE(index.value("matches").toObject().value("zebra").toArray(), QJsonArray{docId.toInt()});
    QCOMPARE(index.value("matches").toObject().value("quokka").toArray().size(), 3);
    QCOMPARE(q(alone, "select ZDOCID from ZWAMESSAGE where ZSTANZAID='merge-img'"), QString("-2"));

    // Media: copied when missing, recorded for the backup, never outside the media folder.
    QCOMPARE(testutil::readFile(root + "/Library/Media/abc.jpg"), QByteArray("abc"));
    QCOMPARE(r.files.value(list->msgs[2].media->mediaPath), QString("Message/Media/abc.jpg"));
    QCOMPARE(testutil::readFile(root + "/Library/" + storedRel), testutil::readFile(stored.media->mediaPath));
    QCOMPARE(r.files.value(stored.media->mediaPath), "Message/" + storedRel);
    QCOMPARE(testutil::readFile(root + "/Library/Media/exists.jpg"), QByteArray("old"));
    QCOMPARE(r.files.value(list->msgs[3].media->mediaPath), QString("Message/Media/exists.jpg"));
    for (int i : {4, 5, 6})
        QVERIFY2(!r.files.contains(list->msgs[i].media->mediaPath), qPrintable(QString::number(i)));
    QVERIFY(!QFileInfo::exists(outside));
    QVERIFY(!QFileInfo::exists(root + "/x.jpg"));
    for (const QString& rel : r.files) QVERIFY2(!rel.contains("..") && !rel.contains("//"), qPrintable(rel));
}

void TestMergeMessages::mediaCopies_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("otherFileSystem");  // the source in memory (/dev/shm), the copy on disk
    QTest::newRow("picture") << 1000 << 0644 << false;
    QTest::newRow("empty file") << 0 << 0644 << false;
    QTest::newRow("several blocks") << 3 * 131072 + 17 << 0640 << false;
    QTest::newRow("read-only") << 4096 << 0444 << false;
    QTest::newRow("owner only") << 20 << 0600 << false;
    QTest::newRow("several blocks from another file system") << 3 * 131072 + 17 << 0640 << true;
    QTest::newRow("empty file from another file system") << 0 << 0600 << true;
}

// A media file arrives in the phone's copy byte for byte, with the permission bits of its source.
void TestMergeMessages::mediaCopies() {
    QFETCH(int, size);
    QFETCH(int, mode);
    QFETCH(bool, otherFileSystem);
    auto device = newPhone("2.20.121");
    const QString root = device->whatsAppRootDir().absolutePath();
    const QString stanza = QString("copies-%1").arg(m_roots);
    _Message m = newImage(stanza, "/Media/copies/" + stanza + ".jpg", "x");
    std::unique_ptr<QTemporaryDir> memory;
    if (otherFileSystem) {
        if (!QFileInfo("/dev/shm").isDir()) QSKIP("no /dev/shm here");
        memory.reset(new QTemporaryDir("/dev/shm/tst_mergemessages-XXXXXX"));
        QVERIFY(memory->isValid());
        m.media->mediaPath = memory->filePath("picture.jpg");
    }
    const QString source = m.media->mediaPath;
    QVERIFY(testutil::writeFile(source, pattern(size)));
    QVERIFY(::chmod(QFile::encodeName(source).constData(), mode_t(mode)) == 0);
    auto list = QSharedPointer<WAMsgsListSource>::create();
    list->msgs << m;
    const Run r = runMerge(device, list);
    QCOMPARE(r.boxes, QStringList());
    QCOMPARE(r.result, 1);
    const QString target = root + "/Library/Media/copies/" + stanza + ".jpg";
    QCOMPARE(testutil::readFile(target), pattern(size));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), mode);
    QVERIFY(S_ISREG(st.st_mode));
}

void TestMergeMessages::withoutSearchIndex() {
    auto device = newPhone("2.20.121", false);
    const QString store = device->whatsAppRootDir().absoluteFilePath("Documents/ChatStorage.sqlite");
    auto list = QSharedPointer<WAMsgsListSource>::create();
    list->msgs << newText("nosearch-text", "no index") << newImage("nosearch-img", "/Media/n.jpg", "n");
    const Run r = runMerge(device, list);
    QCOMPARE(r.result, 1);
    QCOMPARE(r.count, 2);
    QCOMPARE(
        q(store,
          "select ZSTANZAID, ZDOCID from ZWAMESSAGE where ZSTANZAID like 'nosearch-%' order by ZSTANZAID"),
        QString("nosearch-img|-2;nosearch-text|0"));
    QVERIFY(!QFileInfo::exists(device->whatsAppRootDir().absoluteFilePath("Documents/ChatSearch.sqlite")));
}

void TestMergeMessages::cancel() {
    auto device = newPhone("2.20.121");
    const QString root = device->whatsAppRootDir().absolutePath();
    const QString search = root + "/Documents/ChatSearch.sqlite";
    const QString docsBefore = q(search, "select count(*) from metadata");
    QList<_Message> msgs;
    for (int i = 0; i < 9; ++i) msgs << newText(QString("cancel-%1").arg(i), "cancelled words");
    msgs.insert(1, newImage("cancel-img", "/Media/cancel.jpg", "c"));
    auto gated = QSharedPointer<GatedSource>::create(msgs, 2);
    const Run r = runMerge(device, gated, true);
    QCOMPARE(r.result, 0);
    QVERIFY(r.cancel);
    QCOMPARE(r.boxes, QStringList{"Are You Sure You Want To Cancel?"});
    QCOMPARE(r.count, 0);
    QCOMPARE(q(root + "/Documents/ChatStorage.sqlite",
               "select count(*) from ZWAMESSAGE where ZSTANZAID like 'cancel-%'"),
             QString("0"));
    QCOMPARE(q(search, "select count(*) from metadata"), docsBefore);
    QVERIFY(!QFileInfo::exists(root + "/Library/Media/cancel.jpg"));
}

void TestMergeMessages::insertError() {
    auto device = newPhone("2.20.121");
    const QString root = device->whatsAppRootDir().absolutePath();
    const QString store = root + "/Documents/ChatStorage.sqlite";
    const QString search = root + "/Documents/ChatSearch.sqlite";
    const QString docsBefore = q(search, "select count(*) from metadata");
    QVERIFY(
        rawsql::exec(store,
                     "create trigger t before insert on ZWAMESSAGE when (select count(*) from ZWAMESSAGE "
                     "where ZSTANZAID like 'fail-%') >= 4 begin select raise(abort,'disk says no'); end"));
    auto list = QSharedPointer<WAMsgsListSource>::create();
    for (int i = 0; i < 10; ++i) list->msgs << newText(QString("fail-%1").arg(i), "failing words");
    const Run r = runMerge(device, list);
    QCOMPARE(r.result, 0);
    QCOMPARE(r.boxes.size(), 1);
    QVERIFY2(r.boxes[0].contains("Please restart your phone to try again.<br/><br/>"),
             qPrintable(r.boxes[0]));
    QVERIFY2(r.boxes[0].contains("disk says no"), qPrintable(r.boxes[0]));
    QCOMPARE(r.text, QString("Messages: 5 / 10"));
    QCOMPARE(r.count, 0);
    QCOMPARE(q(store, "select count(*) from ZWAMESSAGE where ZSTANZAID like 'fail-%'"), QString("0"));
    QCOMPARE(q(search, "select count(*) from metadata"), docsBefore);
}

void TestMergeMessages::emptySource() {
    auto device = newPhone(QString());
    const QString store = device->whatsAppRootDir().absoluteFilePath("Documents/ChatStorage.sqlite");
    const QString before = q(store, "select count(*) from ZWAMESSAGE");
    const Run r = runMerge(device, QSharedPointer<WAMsgsListSource>::create());
    QCOMPARE(r.boxes, QStringList());
    QCOMPARE(r.result, 1);
    QCOMPARE(r.count, 0);
    QVERIFY(r.files.isEmpty());
    QCOMPARE(QFileInfo(store + "-wal").size(), qint64(0));
    QCOMPARE(QFileInfo(store + "-shm").size(), qint64(0));
    QCOMPARE(q(store, "select count(*) from ZWAMESSAGE"), before);
}

// A merge renumbers and refreshes only the chats it wrote into: a chat it did not touch keeps its
// rows as they were, even with an uneven sort order that the repair would change. A merge of
// thousands of messages reports its progress a few times a second, not once per message.
void TestMergeMessages::untouchedChatsStayAsTheyAre() {
    auto device = newPhone("2.20.121");
    const QString store = device->whatsAppRootDir().absoluteFilePath("Documents/ChatStorage.sqlite");
    QVERIFY(rawsql::exec(store,
                         "update ZWAMESSAGE set ZSORT=(Z_PK*37)%101 where ZCHATSESSION=2;"
                         "update ZWACHATSESSION set ZMESSAGECOUNTER=999,ZLASTMESSAGE=NULL where Z_PK=2"));
    const QString untouched = "ifnull(ZCHATSESSION,0)<>1";
    const QString messagesBefore = rawsql::exactRows(store, "ZWAMESSAGE", untouched);
    const QString chatsBefore = rawsql::exactRows(store, "ZWACHATSESSION", "Z_PK<>1");
    QVERIFY(messagesBefore.contains("'"));

    auto list = QSharedPointer<WAMsgsListSource>::create();
    const int n = 2000;
    for (int i = 0; i < n; ++i) list->msgs << newText(QString("untouched-%1").arg(i), "more words");
    QVERIFY(list->msgs[0].chat && list->msgs[0].chat->ZCONTACTJID == q(store,
                                                                       "select ZCONTACTJID from "
                                                                       "ZWACHATSESSION where Z_PK=1"));
    QueuedCalls reports;
    QElapsedTimer timer;
    timer.start();
    const Run r = runMerge(device, list, false, &reports);
    const qint64 elapsed = timer.elapsed();
    QCOMPARE(r.boxes, QStringList());
    QCOMPARE(r.result, 1);
    QCOMPARE(r.text, QString("Messages: %1 / %1").arg(n));
    // At most one report per 250 ms besides the first, the last and the run's own messages.
    QVERIFY2(reports.count <= 6 + elapsed / 250,
             qPrintable(QString("%1 reports in %2 ms").arg(reports.count).arg(elapsed)));

    const QString alone = m_tmp.filePath("untouched/ChatStorage.sqlite");
    QVERIFY(QDir().mkpath(m_tmp.filePath("untouched")));
    QVERIFY(QFile::copy(store, alone));
    QCOMPARE(q(alone, "select count(*) from ZWAMESSAGE where ZSTANZAID like 'untouched-%'"),
             QString::number(n));
    QCOMPARE(rawsql::exactRows(alone, "ZWAMESSAGE", untouched), messagesBefore);
    QCOMPARE(rawsql::exactRows(alone, "ZWACHATSESSION", "Z_PK<>1"), chatsBefore);
    // The chat written into is numbered 1..n and names its latest message.
    QCOMPARE(q(alone,
               "select min(ZSORT)=1 and max(ZSORT)=count(*) and count(distinct ZSORT)=count(*) "
               "from ZWAMESSAGE where ZCHATSESSION=1"),
             QString("1"));
    QCOMPARE(q(alone,
               "select ZMESSAGECOUNTER=(select count(*) from ZWAMESSAGE where ZCHATSESSION=1) from "
               "ZWACHATSESSION where Z_PK=1"),
             QString("1"));
}

void TestMergeMessages::sendDirect() {
    SimPhone phone("00008020-00000000000000D1");
    QVERIFY2(phone.startTrusted(true), qPrintable(phone.errorString()));
    auto device = newPhone("2.20.121", true, phone.udid());
    const QString root = device->whatsAppRootDir().absolutePath();
    const QString afc = phone.afcDir();

    const _Message stored = firstOf(WAMsgImage, true);
    const QString storedRel =
        stored.media->ZMEDIALOCALPATH.mid(stored.media->ZMEDIALOCALPATH.startsWith('/'));
    const _ChatSession* chat = stored.chat;
    QVERIFY(chat);
    QVERIFY2(QFileInfo(chat->photoPath).isFile() && QFileInfo(chat->thumbPath).isFile(),
             "the chat of the messages has a picture and its thumbnail");
    const QString photo = "/Library/Media/Profile/" + QFileInfo(chat->photoPath).fileName();
    const QString thumb = "/Library/Media/Profile/" + QFileInfo(chat->thumbPath).fileName();
    // What the phone holds already stays as it is.
    QVERIFY(testutil::writeFile(afc + "/Library/Media/exists.jpg", "the phone's own"));
    QVERIFY(testutil::writeFile(afc + thumb, "the phone's own thumbnail"));
    QVERIFY(testutil::writeFile(afc + "/Documents/ChatStorage.sqlite-wal", "an old log"));
    QVERIFY(testutil::writeFile(afc + "/Documents/ChatSearch.sqlite-wal", "an old log"));
    QVERIFY(testutil::writeFile(afc + "/Documents/ChatSearch.sqlite-shm", "an old index"));

    auto list = QSharedPointer<WAMsgsListSource>::create();
    list->msgs << newText("direct-text", "sent straight") << stored
               << newImage("direct-img", "/Media/d/abc.jpg", pattern(131073), "/Media/d/abc.thumb")
               << newImage("direct-exists", "/Media/exists.jpg", "new")
               << newImage("direct-escape", "/../../escape.jpg", "x");
    const Run r = runMerge(device, list, false, nullptr, true);
    QCOMPARE(r.boxes, QStringList());
    QCOMPARE(r.result, 1);
    QCOMPARE(r.count, 5);
    // Nothing is left for a backup to carry.
    QVERIFY(r.files.isEmpty());
    QCOMPARE(q(r.chatStoragePath, "select count(*) from ZWAMESSAGE where ZSTANZAID like 'direct-%'"),
             QString("4"));

    // Pictures and media arrive byte for byte, and nothing the phone had is overwritten.
    QCOMPARE(testutil::readFile(afc + photo), testutil::readFile(chat->photoPath));
    QCOMPARE(testutil::readFile(afc + thumb), QByteArray("the phone's own thumbnail"));
    QCOMPARE(testutil::readFile(afc + "/Library/Media/d/abc.jpg"), pattern(131073));
    QCOMPARE(testutil::readFile(afc + "/Library/Media/d/abc.thumb"), "thumb " + pattern(131073));
    QCOMPARE(testutil::readFile(afc + "/Library/" + storedRel), testutil::readFile(stored.media->mediaPath));
    QCOMPARE(testutil::readFile(afc + "/Library/Media/exists.jpg"), QByteArray("the phone's own"));
    // A media path that climbs out of the media folder is sent nowhere.
    QVERIFY(!QFileInfo::exists(afc + "/escape.jpg"));
    QVERIFY(!QFileInfo::exists(afc + "/Library/escape.jpg"));

    // The databases replace the phone's, with empty companions.
    QCOMPARE(testutil::readFile(afc + "/Documents/ChatStorage.sqlite"),
             testutil::readFile(r.chatStoragePath));
    QCOMPARE(testutil::readFile(afc + "/Documents/ChatSearch.sqlite"), testutil::readFile(r.chatSearchPath));
    // The names the databases travelled under are gone.
    QVERIFY(!QFileInfo::exists(afc + "/Documents/ChatStorage.sqlite.sending"));
    QVERIFY(!QFileInfo::exists(afc + "/Documents/ChatSearch.sqlite.sending"));
    for (const char* suffix : {"-wal", "-shm"}) {
        QVERIFY(QFileInfo(afc + "/Documents/ChatStorage.sqlite" + suffix).isFile());
        QCOMPARE(QFileInfo(afc + "/Documents/ChatStorage.sqlite" + suffix).size(), qint64(0));
        QVERIFY(!QFileInfo::exists(afc + "/Documents/ChatSearch.sqlite" + suffix));
    }
}

void TestMergeMessages::sendDirectFailure_data() {
    QTest::addColumn<QJsonObject>("command");
    QTest::addColumn<QString>("error");  // %1: the first file sent, a chat picture
    QTest::addColumn<bool>("committed");
    const auto fault = [](const char* op, const char* path) {
        return QJsonObject{{"cmd", "afc_fault"}, {"op", op}, {"path", path}, {"code", 10}};
    };
    QTest::newRow("media not created") << fault("file_open", "/Library/Media/fault.jpg")
                                       << "can not create /Library/Media/fault.jpg." << false;
    QTest::newRow("media not written") << fault("file_write", "/Library/Media/fault.jpg")
                                       << "write device file /Library/Media/fault.jpg error." << false;
    QTest::newRow("store not created") << fault("file_open", "/Documents/ChatStorage.sqlite.sending")
                                       << "can not create /Documents/ChatStorage.sqlite.sending." << true;
    QTest::newRow("no file service") << QJsonObject{{"cmd", "refuse_service"},
                                                    {"service", "com.apple.afc"},
                                                    {"on", true}}
                                     << "can not create %1." << false;
}

void TestMergeMessages::sendDirectFailure() {
    QFETCH(QJsonObject, command);
    QFETCH(QString, error);
    QFETCH(bool, committed);
    SimPhone phone(QString("00008020-00000000000000%1").arg(0xE0 + m_roots, 2, 16).toUpper());
    QVERIFY2(phone.startTrusted(true), qPrintable(phone.errorString()));
    QVERIFY(phone.command(command));
    auto device = newPhone("2.20.121", true, phone.udid());

    auto list = QSharedPointer<WAMsgsListSource>::create();
    list->msgs << newText("fault-text", "fails") << newImage("fault-img", "/Media/fault.jpg", "f");
    const _ChatSession* chat = list->msgs[0].chat;
    QVERIFY(chat && QFileInfo(chat->photoPath).isFile());
    const Run r = runMerge(device, list, false, nullptr, true);
    QCOMPARE(r.result, 0);
    QCOMPARE(r.count, 0);
    const QString first = "/Library/Media/Profile/" + QFileInfo(chat->photoPath).fileName();
    QCOMPARE(r.boxes.size(), 1);
    const QString expected = "Please restart your phone to try again.<br/><br/>" +
                             (error.contains("%1") ? error.arg(first) : error);
    QVERIFY2(r.boxes[0].contains(expected), qPrintable(r.boxes[0]));
    // A failed send before the commit undoes the merge; one of the databases after it keeps it.
    QCOMPARE(q(r.chatStoragePath, "select count(*) from ZWAMESSAGE where ZSTANZAID like 'fault-%'"),
             QString(committed ? "2" : "0"));
}

void TestMergeMessages::sendDirectInterrupted_data() {
    // The fault is set on the path and on the path with ".sending" (the name a database travels
    // under before it is renamed into place), so that it meets whichever the road writes.
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("path");
    // The phone's answer: a status, "drop" (the connection ends there, nothing done),
    // "drop_after" (done, then the connection ends unanswered), "data" (data where the status
    // belongs, nothing done), "short" (a write taken whole, half of it kept).
    QTest::addColumn<QJsonValue>("code");
    // What the phone holds afterwards: "old" its store with its log, "new" the merged store.
    QTest::addColumn<QString>("store");
    QTest::addColumn<bool>("searchSent");
    QTest::addColumn<bool>("succeeds");
    const QString store = "/Documents/ChatStorage.sqlite";
    const QString search = "/Documents/ChatSearch.sqlite";
    // A status beyond 32 bits, which the library reads as success.
    const QJsonValue wide(4294967296.0);
    QTest::newRow("store not created") << "file_open" << store << QJsonValue(10) << "old" << false << false;
    QTest::newRow("drop opening the store")
        << "file_open" << store << QJsonValue("drop") << "old" << false << false;
    QTest::newRow("store not written") << "file_write" << store << QJsonValue(5) << "old" << false << false;
    QTest::newRow("drop after opening the store")
        << "file_write" << store << QJsonValue("drop") << "old" << false << false;
    QTest::newRow("short store kept")
        << "file_write" << store << QJsonValue("short") << "old" << false << false;
    // The file arrived whole although the phone's answer to its closing was lost.
    QTest::newRow("drop closing the store")
        << "file_close" << store << QJsonValue("drop") << "new" << true << true;
    QTest::newRow("log not moved aside")
        << "rename_path" << store + "-wal" << QJsonValue(10) << "old" << false << false;
    QTest::newRow("wide status moving the log aside")
        << "rename_path" << store + "-wal" << wide << "old" << false << false;
    QTest::newRow("drop moving the log aside")
        << "rename_path" << store + "-wal" << QJsonValue("drop") << "old" << false << false;
    QTest::newRow("drop after moving the log aside")
        << "rename_path" << store + "-wal" << QJsonValue("drop_after") << "new" << true << true;
    QTest::newRow("index not moved aside")
        << "rename_path" << store + "-shm" << QJsonValue(10) << "old" << false << false;
    QTest::newRow("rename refused") << "rename_path" << store << QJsonValue(10) << "old" << false << false;
    QTest::newRow("wide status at the rename") << "rename_path" << store << wide << "old" << false << false;
    QTest::newRow("data at the rename")
        << "rename_path" << store << QJsonValue("data") << "old" << false << false;
    QTest::newRow("drop at the rename")
        << "rename_path" << store << QJsonValue("drop") << "old" << false << false;
    QTest::newRow("drop after the rename")
        << "rename_path" << store << QJsonValue("drop_after") << "new" << true << true;
    // The new store stands whole without its empty companions.
    QTest::newRow("shm not sent") << "file_open" << store + "-shm" << QJsonValue(10) << "new" << true << true;
    QTest::newRow("drop sending the log")
        << "file_open" << store + "-wal" << QJsonValue("drop") << "new" << true << true;
    QTest::newRow("drop after opening the search index")
        << "file_write" << search << QJsonValue("drop") << "new" << false << false;
    QTest::newRow("short search index kept")
        << "file_write" << search << QJsonValue("short") << "new" << false << false;
    QTest::newRow("search index not renamed")
        << "rename_path" << search << QJsonValue(10) << "new" << false << false;
    QTest::newRow("wide status renaming the search index")
        << "rename_path" << search << wide << "new" << false << false;
}

// However the sending of the databases breaks off, the phone keeps a store SQLite reads with
// all it held: its own with the log that belongs to it, or the merged one; never a new file
// beside an old log, never an empty or partly written store. The run's result says what the
// phone holds, and nothing the road made for itself is left there.
void TestMergeMessages::sendDirectInterrupted() {
    QFETCH(QString, op);
    QFETCH(QString, path);
    QFETCH(QJsonValue, code);
    QFETCH(QString, store);
    QFETCH(bool, searchSent);
    QFETCH(bool, succeeds);
    static int phones = 0;
    ++phones;
    SimPhone phone(QString("00008020-000000000000D%1").arg(phones, 3, 16, QChar('0')).toUpper());
    QVERIFY2(phone.startTrusted(true), qPrintable(phone.errorString()));
    auto device = newPhone("2.20.121", true, phone.udid());
    const QString root = device->whatsAppRootDir().absolutePath();
    const QString phoneStore = phone.afcDir() + "/Documents/ChatStorage.sqlite";
    const QString phoneSearch = phone.afcDir() + "/Documents/ChatSearch.sqlite";
    QVERIFY(putStoreWithLog(root + "/Documents/ChatStorage.sqlite", phoneStore));
    QVERIFY(QFile::copy(root + "/Documents/ChatSearch.sqlite", phoneSearch));
    const QByteArray oldStore = testutil::readFile(phoneStore);
    const QByteArray oldLog = testutil::readFile(phoneStore + "-wal");
    const QByteArray oldSearch = testutil::readFile(phoneSearch);
    const QString scratch = m_tmp.filePath(QString("interrupted-%1").arg(phones));
    QCOMPARE(queryCopy(phoneStore, "select note from old_log", scratch), QString("only in the old log"));
    for (const QString& p : {path, path + ".sending"})
        QVERIFY(phone.command({{"cmd", "afc_fault"}, {"op", op}, {"path", p}, {"code", code}}));

    auto list = QSharedPointer<WAMsgsListSource>::create();
    list->msgs << newText("interrupted-text", "sent while the phone went away")
               << newImage("interrupted-img", "/Media/interrupted.jpg", "i");
    const Run r = runMerge(device, list, false, nullptr, true);
    if (succeeds) {
        QCOMPARE(r.boxes, QStringList());
        QCOMPARE(r.result, 1);
        QCOMPARE(r.count, 2);
    } else {
        QCOMPARE(r.result, 0);
        QCOMPARE(r.count, 0);
        QCOMPARE(r.boxes.size(), 1);
        QVERIFY2(r.boxes[0].contains("Please restart your phone to try again.<br/><br/>"),
                 qPrintable(r.boxes[0]));
    }
    bool faultMet = false;
    for (const QJsonObject& o : phone.record("afc")) faultMet = faultMet || o.contains("fault");
    QVERIFY(faultMet);

    QVERIFY(QFileInfo(phoneStore).size() > 0);
    QCOMPARE(queryCopy(phoneStore, "pragma integrity_check", scratch), QString("ok"));
    if (store == "new") {
        QCOMPARE(testutil::readFile(phoneStore), testutil::readFile(r.chatStoragePath));
        QCOMPARE(queryCopy(phoneStore, "select count(*) from ZWAMESSAGE where ZSTANZAID like 'interrupted-%'",
                           scratch),
                 QString("2"));
        QVERIFY(!queryCopy(phoneStore, "select note from old_log", scratch).contains("only in the old log"));
        QVERIFY(QFileInfo(phoneStore + "-wal").size() == 0);
    } else {
        QCOMPARE(testutil::readFile(phoneStore), oldStore);
        QCOMPARE(queryCopy(phoneStore, "select count(*) from ZWAMESSAGE where ZSTANZAID like 'interrupted-%'",
                           scratch),
                 QString("0"));
        // The log is back with what only it held.
        QCOMPARE(testutil::readFile(phoneStore + "-wal"), oldLog);
        QCOMPARE(queryCopy(phoneStore, "select note from old_log", scratch), QString("only in the old log"));
    }
    QCOMPARE(queryCopy(phoneSearch, "pragma integrity_check", scratch), QString("ok"));
    QCOMPARE(testutil::readFile(phoneSearch), searchSent ? testutil::readFile(r.chatSearchPath) : oldSearch);
    // No half-sent file and no log set aside is left: a phone that went away is reached anew.
    for (const QString& db : {phoneStore, phoneSearch}) QCOMPARE(leftovers(db), QStringList());
}

void TestMergeMessages::sendDirectLeftovers_data() {
    // What a send that broke off left on the phone without a record of what it was doing (as a
    // send of an earlier version leaves it), and whether this send's rename is refused. Its
    // sent file still there says the store was not replaced: the log set aside is the store's
    // and goes back. A log set aside beside no sent file may be the store's own log as well as
    // that of a store already replaced: it stays where it is, with everything else.
    QTest::addColumn<QString>("left");
    QTest::addColumn<bool>("renameRefused");
    // "new"; "old": the store with its log; "kept": the store, its log and the log set aside
    // as they were, and the send stopped before it changed anything
    QTest::addColumn<QString>("store");
    QTest::newRow("sent file") << "sending" << false << "new";
    QTest::newRow("sent file and log aside") << "sending and log aside" << false << "new";
    QTest::newRow("sent file and log aside, rename refused") << "sending and log aside" << true << "old";
    QTest::newRow("log aside without a record") << "log aside" << false << "kept";
    QTest::newRow("log aside without a record, rename refused") << "log aside" << true << "kept";
}

void TestMergeMessages::sendDirectLeftovers() {
    QFETCH(QString, left);
    QFETCH(bool, renameRefused);
    QFETCH(QString, store);
    static int phones = 0;
    ++phones;
    SimPhone phone(QString("00008020-000000000000C%1").arg(phones, 3, 16, QChar('0')).toUpper());
    QVERIFY2(phone.startTrusted(true), qPrintable(phone.errorString()));
    auto device = newPhone("2.20.121", true, phone.udid());
    const QString root = device->whatsAppRootDir().absolutePath();
    const QString phoneStore = phone.afcDir() + "/Documents/ChatStorage.sqlite";
    QVERIFY(putStoreWithLog(root + "/Documents/ChatStorage.sqlite", phoneStore));
    const QByteArray oldStore = testutil::readFile(phoneStore);
    const QByteArray oldLog = testutil::readFile(phoneStore + "-wal");
    const QString scratch = m_tmp.filePath(QString("leftovers-%1").arg(phones));
    if (left.startsWith("sending")) QVERIFY(testutil::writeFile(phoneStore + ".sending", "half a store"));
    if (left == "sending and log aside") {
        for (const char* suffix : {"-wal", "-shm"})
            if (QFileInfo::exists(phoneStore + suffix))
                QVERIFY(QFile::rename(phoneStore + suffix, phoneStore + suffix + ".aside"));
    }
    if (left == "log aside")
        QVERIFY(testutil::writeFile(phoneStore + "-wal.aside", "a replaced store's log"));
    if (renameRefused)
        QVERIFY(phone.command({{"cmd", "afc_fault"},
                               {"op", "rename_path"},
                               {"path", "/Documents/ChatStorage.sqlite.sending"},
                               {"code", 10}}));

    auto list = QSharedPointer<WAMsgsListSource>::create();
    list->msgs << newText("leftover-text", "sent after a dropped send");
    const Run r = runMerge(device, list, false, nullptr, true);
    QCOMPARE(r.result, store == "new" ? 1 : 0);
    QCOMPARE(queryCopy(phoneStore, "pragma integrity_check", scratch), QString("ok"));
    if (store == "new") {
        QCOMPARE(testutil::readFile(phoneStore), testutil::readFile(r.chatStoragePath));
    } else {
        QCOMPARE(testutil::readFile(phoneStore), oldStore);
        QCOMPARE(testutil::readFile(phoneStore + "-wal"), oldLog);
        QCOMPARE(queryCopy(phoneStore, "select note from old_log", scratch), QString("only in the old log"));
    }
    if (store == "kept") {
        QCOMPARE(r.boxes.size(), 1);
        QVERIFY2(r.boxes[0].contains("can not tell to which store /Documents/ChatStorage.sqlite-wal.aside"),
                 qPrintable(r.boxes[0]));
        QCOMPARE(testutil::readFile(phoneStore + "-wal.aside"), QByteArray("a replaced store's log"));
        QCOMPARE(leftovers(phoneStore), QStringList{"-wal.aside"});
        // Nothing was sent: the search index is as it was.
        QVERIFY(!QFileInfo::exists(phone.afcDir() + "/Documents/ChatSearch.sqlite"));
    } else {
        QCOMPARE(leftovers(phoneStore), QStringList());
    }
}

void TestMergeMessages::sendDirectBreaksOff_data() {
    // One request of the send fails once: refused, its connection dropped, or the phone
    // unplugged at it or right after it did it (until it is plugged in again).
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonValue>("code");
    // The next send's rename is refused: it ends with what the first one left in place.
    QTest::addColumn<bool>("nextRefused");
    const QString store = "/Documents/ChatStorage.sqlite";
    const QString search = "/Documents/ChatSearch.sqlite";
    const QString record = store + ".sending.record";
    const QString sending = store + ".sending";
    const QJsonValue detach("detach");
    const QJsonValue detachAfter("detach_after");
    QTest::newRow("unplugged writing the record") << "file_write" << record << detach << false;
    QTest::newRow("unplugged after the record") << "file_close" << record << detachAfter << false;
    QTest::newRow("unplugged sending the store") << "file_write" << sending << detach << false;
    QTest::newRow("unplugged once the store arrived") << "file_close" << sending << detachAfter << false;
    QTest::newRow("unplugged once the log went aside")
        << "rename_path" << store + "-wal" << detachAfter << false;
    QTest::newRow("unplugged at the rename") << "rename_path" << sending << detach << false;
    QTest::newRow("unplugged after the rename") << "rename_path" << sending << detachAfter << false;
    QTest::newRow("unplugged clearing the old log")
        << "remove_path_and_contents" << store + "-wal.aside" << detach << false;
    QTest::newRow("unplugged after the search index's rename")
        << "rename_path" << search + ".sending" << detachAfter << false;
    QTest::newRow("record refused") << "file_open" << record << QJsonValue(10) << false;
    QTest::newRow("information on the file in transit refused")
        << "get_file_info" << sending << QJsonValue(10) << false;
    QTest::newRow("information on the log refused")
        << "get_file_info" << store + "-wal" << QJsonValue(10) << false;
    QTest::newRow("information on the search index's log refused")
        << "get_file_info" << search + "-wal" << QJsonValue(10) << false;
    QTest::newRow("rename refused once") << "rename_path" << sending << QJsonValue(10) << false;
    QTest::newRow("old log not removed once")
        << "remove_path_and_contents" << store + "-wal.aside" << QJsonValue(10) << false;
    QTest::newRow("dropped at the rename") << "rename_path" << sending << QJsonValue("drop") << false;
    QTest::newRow("unplugged after the rename, next rename refused")
        << "rename_path" << sending << detachAfter << true;
    QTest::newRow("unplugged clearing the old log, next rename refused")
        << "remove_path_and_contents" << store + "-wal.aside" << detach << true;
    QTest::newRow("unplugged once the log went aside, next rename refused")
        << "rename_path" << store + "-wal" << detachAfter << true;
}

// Wherever the send breaks off, no message is lost on the phone: it holds its own store with
// its log, or the merged store whole, and the run says success only for the latter. The next
// send, with the phone back, settles what the broken one left and puts the merged store in
// place with nothing of its own left beside it.
void TestMergeMessages::sendDirectBreaksOff() {
    QFETCH(QString, op);
    QFETCH(QString, path);
    QFETCH(QJsonValue, code);
    QFETCH(bool, nextRefused);
    static int phones = 0;
    ++phones;
    SimPhone phone(QString("00008020-000000000000B%1").arg(phones, 3, 16, QChar('0')).toUpper());
    QVERIFY2(phone.startTrusted(true), qPrintable(phone.errorString()));
    auto device = newPhone("2.20.121", true, phone.udid());
    PhoneStores p;
    QVERIFY(putPhoneStores(phone, device->whatsAppRootDir().absolutePath(), p));
    const QString scratch = m_tmp.filePath(QString("breaks-off-%1").arg(phones));
    QVERIFY(phone.command({{"cmd", "afc_fault"}, {"op", op}, {"path", path}, {"code", code}, {"times", 1}}));

    auto list = QSharedPointer<WAMsgsListSource>::create();
    list->msgs << newText("broken-text", "sent while the phone went away")
               << newImage("broken-img", "/Media/broken.jpg", "b");
    const Run first = runMerge(device, list, false, nullptr, true);
    bool faultMet = false;
    for (const QJsonObject& o : phone.record("afc")) faultMet = faultMet || o.contains("fault");
    QVERIFY(faultMet);
    const QString held = heldStore(p, first.chatStoragePath, scratch);
    if (first.result == 1) {
        QCOMPARE(first.boxes, QStringList());
        QCOMPARE(held, QString("new"));
        QCOMPARE(testutil::readFile(p.search), testutil::readFile(first.chatSearchPath));
        QCOMPARE(QFileInfo(p.search + "-wal").size(), qint64(0));
        QCOMPARE(leftovers(p.store), QStringList());
        QCOMPARE(leftovers(p.search), QStringList());
    } else {
        QCOMPARE(first.result, 0);
        QCOMPARE(first.count, 0);
        QVERIFY2(held != "lost", qPrintable(held));
        // The search index: its own with its log (perhaps waiting beside it), or the new one.
        const QByteArray search = testutil::readFile(p.search);
        if (search == p.oldSearch)
            QVERIFY(testutil::readFile(p.search + "-wal") == p.oldSearchLog ||
                    (!QFileInfo::exists(p.search + "-wal") &&
                     testutil::readFile(p.search + "-wal.aside") == p.oldSearchLog &&
                     QFileInfo::exists(p.search + ".sending")));
        else
            QVERIFY(search == testutil::readFile(first.chatSearchPath) &&
                    QFileInfo(p.search + "-wal").size() == 0);
    }

    QVERIFY(phone.command({{"cmd", "attach"}}));
    if (nextRefused) {
        // What the first send left is settled before anything else: a log set aside beside a
        // store already replaced never comes back over it.
        const QByteArray firstMerged = testutil::readFile(first.chatStoragePath);
        QVERIFY(phone.command({{"cmd", "afc_fault"},
                               {"op", "rename_path"},
                               {"path", "/Documents/ChatStorage.sqlite.sending"},
                               {"code", 10}}));
        const Run second = runMerge(device, list, false, nullptr, true);
        QCOMPARE(second.result, 0);
        if (held == "new")
            QCOMPARE(heldStore(p, firstMerged, scratch), QString("new"));
        else
            QCOMPARE(heldStore(p, QByteArray(), scratch), QString("old"));
        QCOMPARE(leftovers(p.store), QStringList());
        return;
    }
    const Run second = runMerge(device, list, false, nullptr, true);
    QCOMPARE(second.boxes, QStringList());
    QCOMPARE(second.result, 1);
    QCOMPARE(second.count, 2);
    QCOMPARE(heldStore(p, second.chatStoragePath, scratch), QString("new"));
    QCOMPARE(queryCopy(p.store, "select count(*) from ZWAMESSAGE where ZSTANZAID like 'broken-%'", scratch),
             QString("2"));
    QCOMPARE(testutil::readFile(p.search), testutil::readFile(second.chatSearchPath));
    QCOMPARE(QFileInfo(p.search + "-wal").size(), qint64(0));
    QCOMPARE(queryCopy(p.search, "pragma integrity_check", scratch), QString("ok"));
    QCOMPARE(leftovers(p.store), QStringList());
    QCOMPARE(leftovers(p.search), QStringList());
}

// The rename into place is refused and so is putting the log back: the log waits beside the
// store, marked for return. A second send whose rename is refused as well first puts it back,
// and ends with the store and its log as they were; the third puts the merged store in place.
void TestMergeMessages::sendDirectRefusedTwice() {
    SimPhone phone("00008020-00000000000000A1");
    QVERIFY2(phone.startTrusted(true), qPrintable(phone.errorString()));
    auto device = newPhone("2.20.121", true, phone.udid());
    PhoneStores p;
    QVERIFY(putPhoneStores(phone, device->whatsAppRootDir().absolutePath(), p));
    const QString scratch = m_tmp.filePath("refused-twice");
    const auto refuse = [&](const QString& from) {
        return phone.command({{"cmd", "afc_fault"}, {"op", "rename_path"}, {"path", from}, {"code", 10}});
    };
    const auto allow = [&](const QString& from) {
        return phone.command(
            {{"cmd", "afc_fault"}, {"op", "rename_path"}, {"path", from}, {"code", QJsonValue()}});
    };
    auto list = QSharedPointer<WAMsgsListSource>::create();
    list->msgs << newText("refused-text", "sent to a phone that refuses");

    QVERIFY(refuse("/Documents/ChatStorage.sqlite.sending"));
    QVERIFY(refuse("/Documents/ChatStorage.sqlite-wal.aside"));
    const Run first = runMerge(device, list, false, nullptr, true);
    QCOMPARE(first.result, 0);
    QCOMPARE(heldStore(p, first.chatStoragePath, scratch), QString("old, log aside"));

    QVERIFY(allow("/Documents/ChatStorage.sqlite-wal.aside"));
    const Run second = runMerge(device, list, false, nullptr, true);
    QCOMPARE(second.result, 0);
    QCOMPARE(heldStore(p, second.chatStoragePath, scratch), QString("old"));
    QCOMPARE(leftovers(p.store), QStringList());

    QVERIFY(allow("/Documents/ChatStorage.sqlite.sending"));
    const Run third = runMerge(device, list, false, nullptr, true);
    QCOMPARE(third.boxes, QStringList());
    QCOMPARE(third.result, 1);
    QCOMPARE(heldStore(p, third.chatStoragePath, scratch), QString("new"));
    QCOMPARE(leftovers(p.store), QStringList());
}

// A merge whose caller says nothing about sending keeps off the phone: its AFC service is not
// even started, and the media are listed for a backup.
void TestMergeMessages::staysOffThePhoneByDefault() {
    SimPhone phone("00008020-00000000000000D0");
    QVERIFY2(phone.startTrusted(true), qPrintable(phone.errorString()));
    auto device = newPhone("2.20.121", true, phone.udid());
    QVERIFY(phone.clearRecord());
    auto list = QSharedPointer<WAMsgsListSource>::create();
    list->msgs << newText("default-text", "kept in the copy")
               << newImage("default-img", "/Media/default.jpg", "d");
    ProgressForm form(QString(), nullptr);
    IOSRestoreWAMessagesThread thread(device, list, form, nullptr);
    const guitest::FormRun run = guitest::runUnderForm(thread, form);
    QCOMPARE(run.boxes, QStringList());
    QCOMPARE(run.result, 1);
    QCOMPARE(thread.count, 2);
    QCOMPARE(thread.files.value(list->msgs[1].media->mediaPath), QString("Message/Media/default.jpg"));
    QVERIFY(phone.record("start_service").isEmpty());
    QVERIFY(phone.record("afc").isEmpty());
    QVERIFY(!QFileInfo::exists(phone.afcDir() + "/Documents/ChatStorage.sqlite"));
}

// The phone's copy goes back to the phone: a chat WhatsApp marked as removed is neither deleted
// nor given messages, also when the source holds messages of the same address.
void TestMergeMessages::keepsRemovedChats() {
    GeneratedStore removed;
    QString err;
    QVERIFY2(
        removed.generate(m_tmp.filePath("removed"),
                         {"--layout", "app", "--chats", "3", "--messages", "20", "--removed-chat"}, &err),
        qPrintable(err));
    auto device = newPhone("2.20.121", true, QString(), removed.root);
    const QString store = device->whatsAppRootDir().absoluteFilePath("Documents/ChatStorage.sqlite");
    const QString before = rawsql::removedChatRows(store);
    QVERIFY2(before.contains("this chat was removed") && !before.contains("error"), qPrintable(before));
    const QStringList removedChat =
        q(store, "select Z_PK, ZCONTACTJID, ZPARTNERNAME from ZWACHATSESSION where ZREMOVED=1").split('|');
    QCOMPARE(removedChat.size(), 3);
    const QString storedStanza =
        q(store,
          QString("select ZSTANZAID from ZWAMESSAGE where ZCHATSESSION=%1 and ZTEXT='this chat was removed'")
              .arg(removedChat[0]));
    QVERIFY(!storedStanza.isEmpty());

    // A message of the removed chat as the source holds it, and a new one to the same address.
    _ChatSession chat;
    chat.ZCONTACTJID = removedChat[1];
    chat.ZPARTNERNAME = removedChat[2];
    _Message again = newText(storedStanza, "this chat was removed");
    again.ZISFROMME = 0;
    again.ZFROMJID = chat.ZCONTACTJID;
    again.chat = &chat;
    _Message fresh = newText("removed-address-new", "written again");
    fresh.ZISFROMME = 0;
    fresh.ZFROMJID = chat.ZCONTACTJID;
    fresh.chat = &chat;
    auto list = QSharedPointer<WAMsgsListSource>::create();
    list->msgs << again << fresh << newText("removed-other-new", "elsewhere");
    const Run r = runMerge(device, list);
    QCOMPARE(r.boxes, QStringList());
    QCOMPARE(r.result, 1);

    const QString alone = m_tmp.filePath(QString("removed-alone%1/ChatStorage.sqlite").arg(m_roots));
    QVERIFY(QDir().mkpath(QFileInfo(alone).absolutePath()));
    QVERIFY(QFile::copy(store, alone));
    QCOMPARE(rawsql::removedChatRows(alone), before);
    // The address's messages went into a chat of its own, as after a purge.
    QCOMPARE(
        q(alone, QString("select count(*) from ZWACHATSESSION where ZCONTACTJID='%1' and ZREMOVED is not 1")
                     .arg(chat.ZCONTACTJID)),
        QString("1"));
    QCOMPARE(q(alone, QString("select count(*) from ZWAMESSAGE as m join ZWACHATSESSION as c on "
                              "c.Z_PK=m.ZCHATSESSION where c.ZCONTACTJID='%1' and c.ZREMOVED is not 1")
                          .arg(chat.ZCONTACTJID)),
             QString("2"));
    QCOMPARE(q(alone, "select count(*) from ZWAMESSAGE where ZSTANZAID='removed-other-new'"), QString("1"));
}

// The copy of a phone or backup without a store: nothing is made up in its place.
void TestMergeMessages::refusesMissingStore() {
    auto device = newPhone("2.20.121");
    const QString root = device->whatsAppRootDir().absolutePath();
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(root + "/Documents/ChatStorage.sqlite" + suffix);
    const QByteArray state = testutil::treeState(root);
    auto list = QSharedPointer<WAMsgsListSource>::create();
    list->msgs << newText("nostore-text", "nowhere");
    const Run r = runMerge(device, list);
    QCOMPARE(r.result, 0);
    QCOMPARE(r.boxes.size(), 1);
    QVERIFY2(r.boxes[0].contains("No WhatsApp store at"), qPrintable(r.boxes[0]));
    QCOMPARE(testutil::treeState(root), state);
}

void TestMergeMessages::keysThatCannotGrow_data() {
    QTest::addColumn<QString>("sql");
    QTest::addColumn<bool>("image");
    QTest::addColumn<int>("texts");
    QTest::newRow("message counter")
        << "update Z_PRIMARYKEY set Z_MAX=9223372036854775807 where Z_NAME='WAMessage'" << false << 1;
    QTest::newRow("largest message key")
        << "update ZWAMESSAGE set Z_PK=9223372036854775807 where Z_PK=(select max(Z_PK) from ZWAMESSAGE)"
        << false << 1;
    QTest::newRow("media item counter")
        << "update Z_PRIMARYKEY set Z_MAX=9223372036854775807 where Z_NAME='WAMediaItem'" << true << 1;
    // One key is left: the first message takes it, the second finds none.
    QTest::newRow("message counter, one key left, two messages")
        << "update Z_PRIMARYKEY set Z_MAX=9223372036854775806 where Z_NAME='WAMessage'" << false << 2;
    QTest::newRow("largest message key, one key left, two messages")
        << "update ZWAMESSAGE set Z_PK=9223372036854775806 where Z_PK=(select max(Z_PK) from ZWAMESSAGE)"
        << false << 2;
}

// A store whose keys are used up ends the merge with an error, and nothing of it changes.
void TestMergeMessages::keysThatCannotGrow() {
    QFETCH(QString, sql);
    QFETCH(bool, image);
    QFETCH(int, texts);
    auto device = newPhone("2.20.121");
    const QString root = device->whatsAppRootDir().absolutePath();
    const QString store = root + "/Documents/ChatStorage.sqlite";
    const QString search = root + "/Documents/ChatSearch.sqlite";
    QVERIFY(rawsql::exec(store, sql));
    const QByteArray storeBytes = testutil::readFile(store);
    const QByteArray searchBytes = testutil::readFile(search);
    auto list = QSharedPointer<WAMsgsListSource>::create();
    for (int i = 0; i < texts; ++i)
        list->msgs << newText(i == 0 ? QString("nokey-text") : QString("nokey-text%1").arg(i), "no key left");
    if (image) list->msgs << newImage("nokey-img", "/Media/nokey.jpg", "k");
    const Run r = runMerge(device, list);
    QCOMPARE(r.result, 0);
    QCOMPARE(r.count, 0);
    QCOMPARE(r.boxes.size(), 1);
    QVERIFY2(r.boxes[0].contains("has handed out its last key"), qPrintable(r.boxes[0]));
    QVERIFY(testutil::readFile(store) == storeBytes);
    QVERIFY(testutil::readFile(search) == searchBytes);
    QVERIFY(QFileInfo(store + "-wal").size() == 0);
    QVERIFY(!QFileInfo::exists(root + "/Library/Media/nokey.jpg"));
}

TLX_TEST_MAIN(TestMergeMessages)
#include "tst_mergemessages.moc"
