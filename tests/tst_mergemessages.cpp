// Merging a message source into the local copy of a phone's WhatsApp databases: the layout
// chosen by WhatsApp's version, new and already stored messages, their search documents and
// media, the media list of a backup, cancel, failure and hostile media paths.
#include <QApplication>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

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

Run runMerge(QSharedPointer<IOSDevice> device, QSharedPointer<AbsWAMsgsSource> source, bool cancel = false) {
    Run r;
    ProgressForm form(QString(), nullptr);
    if (auto* gated = dynamic_cast<GatedSource*>(source.data())) gated->form = &form;
    IOSRestoreWAMessagesThread thread(device, source, form, nullptr);
    thread.sendDirect = false;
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

    // A phone whose WhatsApp root is a fresh copy of the generated store (in WAL mode, as
    // WhatsApp keeps it), with "ChatSearch.sqlite" and the group preferences on request.
    QSharedPointer<IOSDevice> newPhone(const QString& version, bool withSearch = true) {
        auto device = QSharedPointer<IOSDevice>::create();
        device->udid = QString("merge-phone-%1").arg(++m_roots);
        const QString root = device->whatsAppRootDir().absolutePath();
        if (!copyTree(m_store.root + "/net.whatsapp.WhatsApp", root)) qFatal("copy failed");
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
    void withoutSearchIndex();
    void cancel();
    void insertError();
    void emptySource();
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

TLX_TEST_MAIN(TestMergeMessages)
#include "tst_mergemessages.moc"
