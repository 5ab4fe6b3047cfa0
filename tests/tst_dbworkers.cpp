// The database workers behind their progress dialog: loading a store, backing messages up into
// a local database, deleting messages from it. The test plays the user through timers and the
// message-box seam.
#include <sqlite3.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QNetworkProxy>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>

#include "common/DataFolder.h"
#include "common/ProgressForm.h"
#include "common/ServerBase.h"
#include "common/tipsutil.h"
#include "db/IOSWhatsAppDb.h"
#include "db/WhatsAppDbThreads.h"
#include "generatedstore.h"
#include "guitest.h"
#include "loopbackhttp.h"
#include "rawsql.h"
#include "testutil.h"

namespace {

// Waits (processing nothing) until flag is set; false after a minute.
bool waitFor(const std::atomic<bool>& flag) {
    for (int i = 0; i < 30000 && !flag; ++i) QThread::msleep(2);
    return flag;
}

// Every box shown while it lives, answered without a modal loop: questions by `answerYes`,
// the rest with OK. `onQuestion` runs when a question is answered.
class Boxes {
public:
    explicit Boxes(bool answerYes = true) : m_answerYes(answerYes) {
        m_previous = g_setMessageBoxHook([this](QMessageBox& box) {
            const bool question = box.icon() == QMessageBox::Question;
            shown << QString("%1: %2").arg(question                              ? "question"
                                           : box.icon() == QMessageBox::Critical ? "error"
                                                                                 : "info",
                                           box.text());
            if (!question) return int(QMessageBox::Ok);
            if (onQuestion) onQuestion();
            return int(m_answerYes ? QMessageBox::Yes : QMessageBox::No);
        });
    }
    ~Boxes() { g_setMessageBoxHook(m_previous); }

    QStringList shown;
    std::function<void()> onQuestion;

private:
    bool m_answerYes;
    MessageBoxHook m_previous;
};

// Presses Escape on the running progress dialog (which must not end it), then Cancel.
guitest::ModalAction pressEscapeThenCancel(bool* stillOpenAfterEscape) {
    return guitest::onModal<ProgressForm>([stillOpenAfterEscape](ProgressForm* form) {
        QTest::keyClick(form, Qt::Key_Escape);
        QApplication::processEvents();
        *stillOpenAfterEscape = form->isVisible();
        form->findChild<QPushButton*>("btnCancel")->click();
    });
}

// A store whose loading the test scripts, and whose pages hand out `messages` until the
// page `failingPage` (counted from 1; 0: none) or the count fails.
class FakeStore : public AbsWhatsAppDb {
public:
    explicit FakeStore(std::function<void(WhatsAppData&)> load = nullptr)
        : AbsWhatsAppDb("fake.sqlite", QString(), QDir(), QDir()), m_load(std::move(load)) {}
    void loadDataThrow(WhatsAppData& data) override { m_load(data); }
    void beginEdit() override {}
    void endEdit(bool) override {}
    void close() override {}
    qint64 messagesCountThrow(_ChatSession*) override {
        if (failingCount) throw std::runtime_error("source count failed: disk I/O error");
        return messages.size();
    }
    QList<_Message> messagesThrow(WhatsAppData&, _ChatSession*, int page, int pageSize, bool) override {
        if (failingPage > 0 && page >= failingPage)
            throw std::runtime_error("source page failed: disk I/O error");
        return messages.mid((page - 1) * pageSize, pageSize);
    }

    QList<_Message> messages;
    int failingPage = 0;
    bool failingCount = false;

private:
    std::function<void(WhatsAppData&)> m_load;
};

// A list of messages whose message `gate` is handed out only once the dialog has been
// cancelled, so that a cancel falls after exactly that many messages.
class GatedSource : public WAMsgsListSource {
public:
    GatedSource(const QList<_Message>& list, qint64 gate) : m_gate(gate) { msgs = list; }
    ProgressForm* form = nullptr;
    _Message msg(qint64 i) override {
        if (i == m_gate && form) {
            for (int t = 0; t < 30000 && !form->isCancel(); ++t) QThread::msleep(2);
        }
        return WAMsgsListSource::msg(i);
    }

private:
    qint64 m_gate;
};

// What one run of a worker behind its dialog showed.
struct Outcome {
    int result = -1;
    bool cancel = false;
    QString progressText;
    bool openAfterEscape = true;
};

template <class Worker>
Outcome runWorker(IOSWhatsAppDb* db, QSharedPointer<AbsWAMsgsSource> source, bool cancel = false) {
    Outcome out;
    ProgressForm form(QString(), nullptr);
    if (auto* gated = dynamic_cast<GatedSource*>(source.data())) gated->form = &form;
    Worker worker(db, source, form, nullptr);
    std::unique_ptr<guitest::ModalAction> user;
    if (cancel) user.reset(new guitest::ModalAction(pressEscapeThenCancel(&out.openAfterEscape)));
    out.result = form.runWorker(worker);
    out.cancel = form.isCancel();
    out.progressText = form.findChild<QLabel*>("lbProgress")->text();
    return out;
}

std::unique_ptr<IOSWhatsAppDb> localStore(const QString& folder) {
    return std::unique_ptr<IOSWhatsAppDb>(
        new IOSWhatsAppDb(QDir(folder).absoluteFilePath("ChatStorage.sqlite"), QString(),
                          QDir(folder + "/Library"), QDir(folder + "/Library/Media/Profile"), true));
}

QString count(const QString& folder, const QString& sql) {
    return rawsql::query(folder + "/ChatStorage.sqlite", sql);
}

// Files below a folder, relative to it, sorted.
QStringList filesBelow(const QString& folder) {
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

}  // namespace

class TestDbWorkers : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void loadThrow_data();
    void loadThrow();
    void loadThrowUnreadableStore();
    void backup_data();
    void backup();
    void backupCancel_data();
    void backupCancel();
    void backupFailure_data();
    void backupFailure();
    void deleteMessages_data();
    void deleteMessages();
    void backupKeepsLookAlikes();
    void backupCopiesParentMediaAndEncodedThumbnail();
    void deleteKeepsSharedFilesAndRefreshesChat();
    void roundTripKeepsStoreWhole();
    void copyIntoWhatsAppStore();

private:
    // A fresh copy of the fixture store (a local database with media files and profile pictures).
    QString copySource();
    // Loads a store (kept loaded until the test ends) and answers the messages of chat 1 with the given keys,
    // in that order.
    QList<_Message> messagesOf(QSharedPointer<AbsWhatsAppDb> store, const QList<qint64>& keys);
    // Keys of chat 1's messages that have a media row, have no parent, and whose media file
    // is present (or missing).
    QList<qint64> mediaMessages(bool present, int howMany) const;
    // Every message of a store through its reader, in chat and display order (the store
    // stays loaded until the test ends).
    QList<_Message> allMessages(QSharedPointer<AbsWhatsAppDb> store);
    // A file of the given name and content below the test's folder.
    QString sourceFile(const QString& name, const QByteArray& content);

    guitest::LoopbackHttp m_server;
    QTranslator m_translator;
    QTemporaryDir m_tmp;
    GeneratedStore m_fixture;  // generated once; tests work on copies
    int m_copies = 0;
    QList<WhatsAppData> m_loaded;
};

void TestDbWorkers::initTestCase() {
    // Error boxes send their report: keep it on this machine.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    QVERIFY(m_server.listen());
    g_setServerBaseForTesting(m_server.baseUrl());
    QVERIFY(m_translator.load(":/en.qm"));
    QApplication::installTranslator(&m_translator);

    QString err;
    QVERIFY2(m_fixture.generate(m_tmp.filePath("fixture"),
                                {"--schema", "template", "--upgraded", "--chats", "3", "--messages", "40",
                                 "--media-files", "yes"},
                                &err),
             qPrintable(err));
    QVERIFY(mediaMessages(true, 3).size() == 3 && mediaMessages(false, 1).size() == 1);
}

QString TestDbWorkers::copySource() {
    const QString to = m_tmp.filePath(QString("copy%1").arg(++m_copies));
    QDirIterator it(m_fixture.root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString from = it.next();
        const QString target = to + "/" + QDir(m_fixture.root).relativeFilePath(from);
        QDir().mkpath(QFileInfo(target).absolutePath());
        if (!QFile::copy(from, target)) return QString();
    }
    QDir().mkpath(to + "/Library/Media/Profile");
    return to;
}

QList<qint64> TestDbWorkers::mediaMessages(bool present, int howMany) const {
    QList<qint64> keys;
    for (const QJsonValue& chat : m_fixture.desc["chats"].toArray()) {
        if (chat["pk"].toInt() != 1) continue;
        for (const QJsonValue& key : chat["messages"].toArray()) {
            const QJsonObject m = m_fixture.message(key.toInt());
            const QJsonObject media = m["media"].toObject();
            if (media.isEmpty() || media["path"].toString().isEmpty() || !m["parent"].isNull()) continue;
            if (media["file"].isNull() == present) continue;
            // Present ones with a picture of their own beside the media file.
            if (present && (media["thumb_file"].isNull() || media["thumb_file"] == media["file"])) continue;
            keys << key.toInt();
            if (keys.size() == howMany) return keys;
        }
    }
    return keys;
}

QList<_Message> TestDbWorkers::messagesOf(QSharedPointer<AbsWhatsAppDb> store, const QList<qint64>& keys) {
    WhatsAppData data = LoadWhatsAppDbThread::loadThrow(store);
    m_loaded << data;  // the messages point into it
    _ChatSession* chat = data.chat(1);
    QList<_Message> found;
    if (!chat) return found;
    for (qint64 k : keys) {
        for (qint64 i = 0; i < data.msgsCount(chat); ++i) {
            const _Message m = data.msgAt(chat, i, true);
            if (m.Z_PK == k) found << m;
        }
    }
    return found;
}

// ---------------------------------------------------------------------------------------------

void TestDbWorkers::loadThrow_data() {
    QTest::addColumn<QString>("behaviour");  // "loads" or "fails"
    QTest::addColumn<QString>("user");       // "waits", "cancels" or "declines" (Cancel, then No)
    QTest::addColumn<int>("chats");          // chats of the answered data; -1: loadThrow threw
    QTest::addColumn<QString>("error");

    QTest::newRow("a loading that succeeds") << "loads"
                                             << "waits" << 1 << "";
    QTest::newRow("a loading that fails throws its text") << "fails"
                                                          << "waits" << -1 << "store broken: no chats";
    QTest::newRow("failed after a cancel: empty data") << "fails"
                                                       << "cancels" << 0 << "";
    QTest::newRow("succeeded after a cancel: the data") << "loads"
                                                        << "cancels" << 1 << "";
    QTest::newRow("cancel declined: loading goes on") << "loads"
                                                      << "declines" << 1 << "";
}

void TestDbWorkers::loadThrow() {
    QFETCH(QString, behaviour);
    QFETCH(QString, user);
    QFETCH(int, chats);
    QFETCH(QString, error);

    std::atomic<bool> released{user == "waits"};
    auto store = QSharedPointer<AbsWhatsAppDb>(new FakeStore([&](WhatsAppData& data) {
        waitFor(released);
        if (behaviour == "fails") throw std::runtime_error("store broken: no chats");
        data.insertChat(7, new _ChatSession);
    }));
    Boxes boxes(user == "cancels");
    boxes.onQuestion = [&]() { released = true; };
    bool stillOpenAfterEscape = true;
    std::unique_ptr<guitest::ModalAction> action;
    if (user != "waits") action.reset(new guitest::ModalAction(pressEscapeThenCancel(&stillOpenAfterEscape)));

    int got = -1;
    QString thrown;
    try {
        WhatsAppData data = LoadWhatsAppDbThread::loadThrow(store);
        QVERIFY(!data.isNull());
        QCOMPARE(data.db(), store);
        QCOMPARE(data.pageSize(), 5000);
        got = data.chatSessions().size();
    } catch (const std::runtime_error& e) {
        thrown = QString::fromUtf8(e.what());
    }
    QCOMPARE(got, chats);
    QCOMPARE(thrown, error);
    QVERIFY(stillOpenAfterEscape);
    QCOMPARE(boxes.shown,
             user == "waits" ? QStringList() : QStringList{"question: Are You Sure You Want To Cancel?"});
}

void TestDbWorkers::loadThrowUnreadableStore() {
    const QString folder = m_tmp.filePath("garbage");
    QDir().mkpath(folder);
    QFile f(folder + "/ChatStorage.sqlite");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, 'x'));
    f.close();
    QSharedPointer<AbsWhatsAppDb> store(localStore(folder).release());
    // The text the store's own loading gives.
    QString direct;
    try {
        WhatsAppData data(store, 5000);
        localStore(folder)->loadDataThrow(data);
    } catch (const std::exception& e) {
        direct = QString::fromUtf8(e.what());
    }
    QVERIFY(!direct.isEmpty());
    Boxes boxes;
    try {
        LoadWhatsAppDbThread::loadThrow(store);
        QFAIL("loading an unreadable store should throw");
    } catch (const std::runtime_error& e) {
        QCOMPARE(QString::fromUtf8(e.what()), direct);
    }
    QCOMPARE(boxes.shown, QStringList());
}

// ---------------------------------------------------------------------------------------------

void TestDbWorkers::backup_data() {
    QTest::addColumn<QString>("pick");  // "media": three messages with media files; "missing": one
                                        // whose media file is missing; "no thumbnail": one whose
                                        // thumbnail file is missing; "none": no messages
    QTest::newRow("three messages with media") << "media";
    QTest::newRow("a message whose media file is missing") << "missing";
    QTest::newRow("a message whose thumbnail file is missing") << "no thumbnail";
    QTest::newRow("no messages") << "none";
}

void TestDbWorkers::backup() {
    QFETCH(QString, pick);
    const QString source = copySource();
    QVERIFY(!source.isEmpty());
    QList<qint64> keys;
    if (pick == "media") keys = mediaMessages(true, 3);
    if (pick == "missing") keys = mediaMessages(false, 1);
    if (pick == "no thumbnail") {
        // The thumbnail shown in its place is the media file itself, which is no thumbnail to keep.
        keys = mediaMessages(true, 1);
        const QJsonObject media = m_fixture.message(keys[0])["media"].toObject();
        QVERIFY(QFile::remove(source + "/Library/" + media["thumb_file"].toString()));
    }

    // The first message's media file gets a name that the Mac file system would decompose and
    // that holds characters the encoding escapes.
    QString renamedFrom, renamedDir;
    const QString odd = QString::fromUtf8("R\xC3\xA9sum\xC3\xA9 #1?.pdf");
    if (pick == "media") {
        const QJsonObject media = m_fixture.message(keys[0])["media"].toObject();
        renamedFrom = media["path"].toString();
        renamedDir = QFileInfo(renamedFrom).path();
        QVERIFY(
            QFile::rename(source + "/Library/" + renamedFrom, source + "/Library/" + renamedDir + "/" + odd));
        QVERIFY(rawsql::exec(source + "/ChatStorage.sqlite",
                             QString("update ZWAMEDIAITEM set ZMEDIALOCALPATH='%1' where ZMESSAGE=%2")
                                 .arg(renamedDir + "/" + odd)
                                 .arg(keys[0])));
    }
    QSharedPointer<AbsWhatsAppDb> src(localStore(source).release());
    const QList<_Message> msgs = messagesOf(src, keys);
    QCOMPARE(msgs.size(), keys.size());

    // The window's way of making a new local database.
    const QString target = g_localDbDir().absoluteFilePath(QString("backup-%1").arg(++m_copies));
    QVERIFY(QDir().mkpath(target + "/Library/Media/Profile"));
    auto db = localStore(target);
    auto list = QSharedPointer<WAMsgsListSource>::create();
    list->msgs = msgs;
    const QString n = QString::number(msgs.size());

    for (int run = 1; run <= 2; ++run) {
        Boxes boxes;
        const Outcome out = runWorker<BackupMessagesThread>(db.get(), list);
        QCOMPARE(out.result, 1);
        QVERIFY(!out.cancel);
        QCOMPARE(boxes.shown, QStringList{"info: Successfully backup " + n + " Messages."});
        if (!msgs.isEmpty()) QCOMPARE(out.progressText, "Messages: " + n + " / " + n);
        // Copied once: a second run adds no rows.
        QCOMPARE(count(target, "select count(*) from ZWAMESSAGE"), n);
        // The repair pass ran: numbered and counted.
        if (!msgs.isEmpty())
            QCOMPARE(count(target,
                           "select min(ZSORT),max(ZSORT),max(ZMESSAGECOUNTER) from ZWAMESSAGE, "
                           "ZWACHATSESSION"),
                     QString("1|%1|%1").arg(n));
    }

    // Media files and thumbnails lie under their stored folders, under their encoded names.
    QStringList expected;
    for (const _Message& m : msgs) {
        const QJsonObject media = m_fixture.message(m.Z_PK)["media"].toObject();
        if (!media["file"].isNull()) {
            expected << (m.Z_PK == keys.value(0) && pick == "media"
                             ? renamedDir + "/R" + QString("e%CC%81sume%CC%81 #1%3F.pdf")
                             : media["file"].toString());
        }
        if (!media["thumb_file"].isNull() && pick != "no thumbnail")
            expected << media["thumb_file"].toString();
    }
    const QString profile = m_fixture.desc["chats"].toArray()[0].toObject()["profile"].toString();
    if (!msgs.isEmpty())
        expected << "Media/Profile/" + profile + ".jpg"
                 << "Media/Profile/" + profile + ".thumb";
    expected.sort();
    expected.removeDuplicates();
    QCOMPARE(filesBelow(target + "/Library"), expected);
}

void TestDbWorkers::backupCancel_data() {
    QTest::addColumn<int>("after");
    QTest::newRow("before the first message") << 0;
    QTest::newRow("after two messages") << 2;
}

// A cancelled backup leaves the local database as it was: no rows, no files, no success.
void TestDbWorkers::backupCancel() {
    QFETCH(int, after);
    const QString source = copySource();
    QSharedPointer<AbsWhatsAppDb> src(localStore(source).release());
    const QList<_Message> msgs = messagesOf(src, mediaMessages(true, 3));
    QCOMPARE(msgs.size(), 3);

    const QString target = m_tmp.filePath(QString("cancel-%1").arg(after));
    QVERIFY(QDir().mkpath(target + "/Library/Media/Profile"));
    auto db = localStore(target);
    Boxes boxes;
    const Outcome out =
        runWorker<BackupMessagesThread>(db.get(), QSharedPointer<GatedSource>::create(msgs, after), true);
    QCOMPARE(out.result, 0);
    QVERIFY(out.cancel);
    QVERIFY(out.openAfterEscape);
    QCOMPARE(boxes.shown, QStringList{"question: Are You Sure You Want To Cancel?"});
    QCOMPARE(count(target, "select count(*) from ZWAMESSAGE"), QString("0"));
    QCOMPARE(count(target, "select count(*) from ZWACHATSESSION"), QString("0"));
    QCOMPARE(filesBelow(target + "/Library"), QStringList());
    QVERIFY(QDir(target + "/Library/Media/Profile").exists());
}

void TestDbWorkers::backupFailure_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error");  // what the error box must say
    QTest::addColumn<QString>("rows");   // messages in the local database afterwards

    QTest::newRow("an insert fails halfway") << "insert"
                                             << "disk says no"
                                             << "0";
    QTest::newRow("the commit fails") << "commit"
                                      << "locked"
                                      << "0";
    QTest::newRow("the database folder cannot hold a database") << "folder"
                                                                << "unable to open"
                                                                << "";
    // The copied messages were committed before the repair pass failed: they stay.
    QTest::newRow("the repair pass fails") << "repair"
                                           << "statistics refused"
                                           << "3";
    // The messages come from a loaded store, two a page, whose reading fails.
    QTest::newRow("the source fails after two messages") << "source page"
                                                         << "source page failed"
                                                         << "0";
    QTest::newRow("the source cannot count its messages") << "source count"
                                                          << "source count failed"
                                                          << "0";
}

void TestDbWorkers::backupFailure() {
    QFETCH(QString, fault);
    QFETCH(QString, error);
    QFETCH(QString, rows);
    const QString source = copySource();
    QSharedPointer<AbsWhatsAppDb> src(localStore(source).release());
    auto list = QSharedPointer<WAMsgsListSource>::create();
    list->msgs = messagesOf(src, mediaMessages(true, 3));
    QCOMPARE(list->msgs.size(), 3);

    QString target = m_tmp.filePath("failure-" + fault);
    QVERIFY(QDir().mkpath(target + "/Library/Media/Profile"));
    if (fault == "folder") {
        // A file where the database's folder should be.
        target += "/plainfile";
        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly));
    } else {
        // The local database exists already; the fault is planted in it.
        auto first = localStore(target);
        first->beginEdit();
        first->endEdit(true);
        first->close();
        const QString trigger =
            fault == "insert"
                ? "create trigger t before insert on ZWAMESSAGE when "
                  "(select count(*) from ZWAMESSAGE) >= 2 begin select raise(abort,'disk says no'); end"
            : fault == "repair" ? "create trigger t before update of ZMESSAGECOUNTER on ZWACHATSESSION "
                                  "begin select raise(abort,'statistics refused'); end"
                                : "";
        if (!trigger.isEmpty()) QVERIFY(rawsql::exec(target + "/ChatStorage.sqlite", trigger));
    }
    // A reader holding the database stops the commit.
    sqlite3* reader = nullptr;
    if (fault == "commit") {
        QCOMPARE(sqlite3_open(QFile::encodeName(target + "/ChatStorage.sqlite").constData(), &reader),
                 SQLITE_OK);
        QCOMPARE(sqlite3_exec(reader, "begin; select count(*) from ZWAMESSAGE", nullptr, nullptr, nullptr),
                 SQLITE_OK);
    }

    QSharedPointer<AbsWAMsgsSource> messages = list;
    if (fault.startsWith("source")) {
        auto failing = QSharedPointer<FakeStore>::create();
        failing->messages = list->msgs;
        failing->failingPage = fault == "source page" ? 2 : 0;
        failing->failingCount = fault == "source count";
        messages.reset(new WAMsgsDataSource(WhatsAppData(failing, 2), nullptr, true));
    }

    auto db = localStore(target);
    Boxes boxes;
    const Outcome out = runWorker<BackupMessagesThread>(db.get(), messages);
    if (reader) {
        sqlite3_exec(reader, "rollback", nullptr, nullptr, nullptr);
        sqlite3_close(reader);
    }
    QCOMPARE(out.result, 0);
    QVERIFY(out.cancel);
    QCOMPARE(boxes.shown.size(), 1);
    QVERIFY2(boxes.shown[0].startsWith("error: ") && boxes.shown[0].contains(error),
             qPrintable(boxes.shown[0]));
    if (fault == "folder") {
        QVERIFY(QFileInfo(target).isFile());
        return;
    }
    QCOMPARE(count(target, "select count(*) from ZWAMESSAGE"), rows);
    // Files copied for rows that were not saved are gone again; profile folder left as found.
    if (rows == "0")
        QCOMPARE(filesBelow(target + "/Library"), QStringList());
    else
        QVERIFY(filesBelow(target + "/Library").size() >= 3);
}

// ---------------------------------------------------------------------------------------------

void TestDbWorkers::deleteMessages_data() {
    QTest::addColumn<QString>("how");     // "delete", "outside", "fail", "cancel", "source", "none"
    QTest::addColumn<int>("deleted");     // messages gone afterwards
    QTest::addColumn<bool>("filesGone");  // their media files gone afterwards
    QTest::addColumn<QString>("box");     // the box shown

    QTest::newRow("two messages and their files")
        << "delete" << 2 << true << "info: Successfully deleted 2 Messages.";
    QTest::newRow("a file outside the media folder stays")
        << "outside" << 2 << true << "info: Successfully deleted 2 Messages.";
    QTest::newRow("a failed deletion keeps rows and files")
        << "fail" << 0 << false << "error: deletion refused";
    // The cancel is confirmed while the last message is handled.
    QTest::newRow("a cancelled deletion keeps rows and files")
        << "cancel" << 0 << false << "question: Are You Sure You Want To Cancel?";
    // The messages come from a loaded store, one a page, whose second page cannot be read.
    QTest::newRow("a source that fails keeps rows and files")
        << "source" << 0 << false << "error: source page failed";
    QTest::newRow("no messages") << "none" << 0 << false << "info: Successfully deleted 0 Messages.";
}

void TestDbWorkers::deleteMessages() {
    QFETCH(QString, how);
    QFETCH(int, deleted);
    QFETCH(bool, filesGone);
    QFETCH(QString, box);
    const QString folder = copySource();
    const QList<qint64> keys = mediaMessages(true, 2);
    QSharedPointer<AbsWhatsAppDb> store(localStore(folder).release());
    QList<_Message> msgs = how == "none" ? QList<_Message>() : messagesOf(store, keys);
    const QStringList before = filesBelow(folder + "/Library");
    QStringList theirFiles;
    for (const _Message& m : msgs) {
        for (const QString& path : {m.media->mediaPath, m.media->thumbPath, m.media->xmppThumbPath})
            if (!path.isEmpty()) theirFiles << QDir(folder + "/Library").relativeFilePath(path);
    }
    theirFiles.removeDuplicates();
    QCOMPARE(theirFiles.size() >= 2, how != "none");

    // Records whose XMPP thumbnail paths point outside the store, at a file that must survive.
    const QString outside = m_tmp.filePath("outside-keep.jpg");
    if (how == "outside") {
        QFile f(outside);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("keep");
        f.close();
        const QStringList paths{folder + "/Library/Media/../../../" + QFileInfo(outside).fileName(), outside};
        for (int i = 0; i < 2; ++i) {
            auto media = QSharedPointer<_MediaItem>::create();
            media->Z_PK = msgs[i].media->Z_PK;
            media->mediaPath = msgs[i].media->mediaPath;
            media->thumbPath = msgs[i].media->thumbPath;
            media->xmppThumbPath = paths[i];
            msgs[i].media = media;
        }
    }
    if (how == "fail")
        QVERIFY(rawsql::exec(folder + "/ChatStorage.sqlite",
                             QString("create trigger t before delete on ZWAMESSAGE when old.Z_PK=%1 begin "
                                     "select raise(abort,'deletion refused'); end")
                                 .arg(keys[1])));

    QSharedPointer<AbsWAMsgsSource> source;
    if (how == "cancel") {
        source = QSharedPointer<GatedSource>::create(msgs, 1);
    } else if (how == "source") {
        auto failing = QSharedPointer<FakeStore>::create();
        failing->messages = msgs;
        failing->failingPage = 2;
        source.reset(new WAMsgsDataSource(WhatsAppData(failing, 1), nullptr, true));
    } else {
        auto list = QSharedPointer<WAMsgsListSource>::create();
        list->msgs = msgs;
        source = list;
    }
    auto* db = static_cast<IOSWhatsAppDb*>(store.data());
    Boxes boxes;
    const Outcome out = runWorker<DeleteLocalDbMessagesThread>(db, source, how == "cancel");
    db->close();

    QCOMPARE(boxes.shown.size(), 1);
    QVERIFY2(
        boxes.shown[0].startsWith(box.section(": ", 0, 0)) && boxes.shown[0].contains(box.section(": ", 1)),
        qPrintable(boxes.shown[0]));
    QCOMPARE(out.result, box.startsWith("info") ? 1 : 0);
    QVERIFY(out.openAfterEscape);
    QStringList keyList;
    for (qint64 k : keys) keyList << QString::number(k);
    QCOMPARE(
        count(folder, QString("select count(*) from ZWAMESSAGE where Z_PK in (%1)").arg(keyList.join(','))),
        QString::number(how == "none" ? 2 : 2 - deleted));
    const QStringList after = filesBelow(folder + "/Library");
    for (const QString& f : theirFiles) QCOMPARE(after.contains(f), !filesGone);
    // Nothing else was touched.
    for (const QString& f : before)
        if (!theirFiles.contains(f)) QVERIFY2(after.contains(f), qPrintable(f));
    if (how == "outside") QVERIFY(QFile::exists(outside));
}

QList<_Message> TestDbWorkers::allMessages(QSharedPointer<AbsWhatsAppDb> store) {
    WhatsAppData data = LoadWhatsAppDbThread::loadThrow(store);
    m_loaded << data;
    QList<_Message> all;
    for (_ChatSession* chat : data.chatSessions()) {
        for (qint64 i = 0; i < data.msgsCount(chat); ++i) all << data.msgAt(chat, i, true);
    }
    return all;
}

QString TestDbWorkers::sourceFile(const QString& name, const QByteArray& content) {
    const QString path = m_tmp.filePath("sources/" + name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return QString();
    f.write(content);
    return path;
}

namespace {

_Message plainMessage(_ChatSession* chat, const QString& stanza, double date, const QString& text) {
    _Message m;
    m.chat = chat;
    m.ZSTANZAID = stanza;
    m.ZMESSAGETYPE = WAMsgText;
    m.ZISFROMME = 1;
    m.ZTOJID = chat->ZCONTACTJID;
    m.ZMESSAGEDATE = date;
    m.ZTEXT = text;
    return m;
}

QSharedPointer<_MediaItem> mediaItem(const QString& stored, const QString& file) {
    auto media = QSharedPointer<_MediaItem>::create();
    media->ZMEDIALOCALPATH = stored;
    media->mediaPath = file;
    media->thumbPath = file;
    media->displayPath = file;
    return media;
}

QSharedPointer<AbsWAMsgsSource> listOf(const QList<_Message>& msgs) {
    auto list = QSharedPointer<WAMsgsListSource>::create();
    list->msgs = msgs;
    return list;
}

}  // namespace

// Messages without a stanza id that look alike (two "ok" sent in the same second, two
// photos without caption) are different messages: both are copied, and a second backup
// adds none.
void TestDbWorkers::backupKeepsLookAlikes() {
    const QString folder = m_tmp.filePath("lookalikes");
    QDir().mkpath(folder + "/Library/Media/Profile");
    auto db = localStore(folder);
    _ChatSession chat;
    chat.ZCONTACTJID = "491111111111@s.whatsapp.net";
    QList<_Message> msgs{plainMessage(&chat, "", 600000000, "ok"), plainMessage(&chat, "", 600000000, "ok")};
    for (int i = 0; i < 2; ++i) {
        _Message photo = plainMessage(&chat, "", 600000100, QString());
        photo.ZMESSAGETYPE = WAMsgImage;
        photo.media = mediaItem(QString("Media/%1/photo%2.jpg").arg(chat.ZCONTACTJID).arg(i),
                                sourceFile(QString("photo%1.jpg").arg(i), "photo " + QByteArray::number(i)));
        msgs << photo;
    }
    // A third "ok" a second later is no look-alike of the first two.
    msgs << plainMessage(&chat, "", 600000001, "ok");

    for (int run = 0; run < 2; ++run) {
        Boxes boxes;
        runWorker<BackupMessagesThread>(db.get(), listOf(msgs));
        QCOMPARE(boxes.shown.size(), 1);
        QVERIFY2(boxes.shown[0].startsWith("info"), qPrintable(boxes.shown[0]));
        QCOMPARE(count(folder, "select count(*) from ZWAMESSAGE"), QString("5"));
        QCOMPARE(count(folder, "select count(*) from ZWAMESSAGE where ZTEXT='ok'"), QString("3"));
        QCOMPARE(count(folder, "select count(*) from ZWAMEDIAITEM"), QString("2"));
    }
    const QStringList files = filesBelow(folder + "/Library/Media");
    QCOMPARE(files.size(), 2);
}

// A parent message that comes in only through a reply gets its media file like any copied
// message, and a thumbnail whose name needs encoding is found again by the reader.
void TestDbWorkers::backupCopiesParentMediaAndEncodedThumbnail() {
    const QString folder = m_tmp.filePath("parents");
    QDir().mkpath(folder + "/Library/Media/Profile");
    QSharedPointer<AbsWhatsAppDb> store(localStore(folder).release());
    auto* db = static_cast<IOSWhatsAppDb*>(store.data());
    _ChatSession chat;
    chat.ZCONTACTJID = "491111111111@s.whatsapp.net";
    const QString thumbName = QString::fromUtf8("Fotoğraf ä:1.jpg");
    auto parent = QSharedPointer<_Message>::create(plainMessage(&chat, "PARENT", 600000000, QString()));
    parent->ZMESSAGETYPE = WAMsgImage;
    parent->media = mediaItem("/Media/chat/parent.jpg", sourceFile("parent.jpg", "the parent's photo"));
    parent->media->ZTHUMBNAILLOCALPATH = "/Media/chat/" + thumbName;
    parent->media->thumbPath = sourceFile(thumbName, "its thumbnail");
    _Message reply = plainMessage(&chat, "REPLY", 600000060, "nice");
    reply.parent = parent;

    Boxes boxes;
    runWorker<BackupMessagesThread>(db, listOf({reply}));
    QCOMPARE(boxes.shown.size(), 1);
    QVERIFY2(boxes.shown[0].startsWith("info"), qPrintable(boxes.shown[0]));
    QCOMPARE(count(folder, "select count(*) from ZWAMESSAGE"), QString("2"));

    const QList<_Message> back = allMessages(store);
    QCOMPARE(back.size(), 2);
    const _Message& storedParent = back[0].ZSTANZAID == "PARENT" ? back[0] : back[1];
    const _Message& storedReply = back[0].ZSTANZAID == "PARENT" ? back[1] : back[0];
    QVERIFY(storedParent.media);
    QVERIFY(QFileInfo(storedParent.media->mediaPath).isFile());
    QCOMPARE(testutil::readFile(storedParent.media->mediaPath), QByteArray("the parent's photo"));
    QVERIFY(QFileInfo(storedParent.media->thumbPath).isFile());
    QCOMPARE(testutil::readFile(storedParent.media->thumbPath), QByteArray("its thumbnail"));
    QVERIFY(storedReply.parent);
    QCOMPARE(testutil::readFile(storedReply.parent->media->mediaPath), QByteArray("the parent's photo"));
}

// Forwarded media share one file: deleting one message keeps the file the other still
// names, deleting the other removes it. The chat's statistics follow every deletion.
void TestDbWorkers::deleteKeepsSharedFilesAndRefreshesChat() {
    const QString folder = m_tmp.filePath("shared");
    QDir().mkpath(folder + "/Library/Media/Profile");
    QSharedPointer<AbsWhatsAppDb> store(localStore(folder).release());
    auto* db = static_cast<IOSWhatsAppDb*>(store.data());
    _ChatSession chat;
    chat.ZCONTACTJID = "491111111111@s.whatsapp.net";
    const QString shared = sourceFile("shared.jpg", "forwarded photo");
    QList<_Message> msgs;
    for (int i = 0; i < 6; ++i) {
        _Message m =
            plainMessage(&chat, QString("M%1").arg(i), 600000000 + 100 * i, QString("text %1").arg(i));
        if (i == 2 || i == 3) {
            m.ZMESSAGETYPE = WAMsgImage;
            m.ZTEXT.clear();
            m.media = mediaItem("Media/chat/shared.jpg", shared);
        }
        msgs << m;
    }
    {
        Boxes boxes;
        runWorker<BackupMessagesThread>(db, listOf(msgs));
        QVERIFY2(boxes.shown.value(0).startsWith("info"), qPrintable(boxes.shown.value(0)));
    }
    const QString file = folder + "/Library/Media/chat/shared.jpg";
    QVERIFY(QFileInfo(file).isFile());
    auto keyOf = [&](const QString& stanza) {
        return count(folder, QString("select Z_PK from ZWAMESSAGE where ZSTANZAID='%1'").arg(stanza));
    };
    QCOMPARE(count(folder, "select ZLASTMESSAGE from ZWACHATSESSION"), keyOf("M5"));

    auto deleteStanzas = [&](const QStringList& stanzas) {
        QList<_Message> records;
        for (const _Message& m : allMessages(store))
            if (stanzas.contains(m.ZSTANZAID)) records << m;
        QCOMPARE(records.size(), stanzas.size());
        Boxes boxes;
        runWorker<DeleteLocalDbMessagesThread>(db, listOf(records));
        db->close();
        QCOMPARE(boxes.shown.size(), 1);
        QVERIFY2(boxes.shown[0].startsWith("info"), qPrintable(boxes.shown[0]));
    };
    deleteStanzas({"M2"});
    QVERIFY(QFileInfo(file).isFile());  // M3 still names it
    QCOMPARE(count(folder, "select ZLASTMESSAGE, ZMESSAGECOUNTER from ZWACHATSESSION"), keyOf("M5") + "|5");

    // The last three messages, M3 the last one naming the shared file.
    deleteStanzas({"M3", "M4", "M5"});
    QVERIFY(!QFileInfo::exists(file));
    QCOMPARE(count(folder, "select ZLASTMESSAGE, ZMESSAGECOUNTER, ZLASTMESSAGEDATE from ZWACHATSESSION"),
             keyOf("M1") + "|2|600000100");
}

namespace {

// What must hold of any store the workers wrote: every link names an existing row of the
// right chat, the chat statistics follow the messages, no key counter lies below a key.
QStringList storeFaults(const QString& folder) {
    const QStringList checks{
        "select 'dangling parent', count(*) from ZWAMESSAGE where ZPARENTMESSAGE is not null and "
        "ZPARENTMESSAGE not in (select Z_PK from ZWAMESSAGE)",
        "select 'dangling media', count(*) from ZWAMESSAGE where ifnull(ZMEDIAITEM,0)<>0 and ZMEDIAITEM "
        "not in (select Z_PK from ZWAMEDIAITEM)",
        "select 'orphan media row', count(*) from ZWAMEDIAITEM where ZMESSAGE not in (select Z_PK from "
        "ZWAMESSAGE)",
        "select 'orphan receipt row', count(*) from ZWAMESSAGEINFO where ZMESSAGE not in (select Z_PK from "
        "ZWAMESSAGE)",
        "select 'member of another chat', count(*) from ZWAMESSAGE m join ZWAGROUPMEMBER g on "
        "g.Z_PK=m.ZGROUPMEMBER where g.ZCHATSESSION<>m.ZCHATSESSION",
        "select 'dangling member', count(*) from ZWAMESSAGE where ifnull(ZGROUPMEMBER,0)<>0 and ZGROUPMEMBER "
        "not in (select Z_PK from ZWAGROUPMEMBER)",
        "select 'duplicate member', count(*) from (select 1 from ZWAGROUPMEMBER group by ZCHATSESSION, "
        "ZMEMBERJID having count(*)>1)",
        "select 'wrong counter', count(*) from ZWACHATSESSION c where ZMESSAGECOUNTER <> (select count(*) "
        "from ZWAMESSAGE where ZCHATSESSION=c.Z_PK)",
        "select 'wrong last message', count(*) from ZWACHATSESSION c where (select count(*) from ZWAMESSAGE "
        "where ZCHATSESSION=c.Z_PK)>0 and ifnull(ZLASTMESSAGE,0) not in (select Z_PK from ZWAMESSAGE "
        "where ZCHATSESSION=c.Z_PK)",
        "select 'key above counter', count(*) from Z_PRIMARYKEY p where Z_MAX < ifnull((select max(Z_PK) "
        "from ZWAMESSAGE where p.Z_NAME='WAMessage'),0) or Z_MAX < ifnull((select max(Z_PK) from "
        "ZWAMEDIAITEM where p.Z_NAME='WAMediaItem'),0) or Z_MAX < ifnull((select max(Z_PK) from "
        "ZWACHATSESSION where p.Z_NAME='WAChatSession'),0) or Z_MAX < ifnull((select max(Z_PK) from "
        "ZWAGROUPMEMBER where p.Z_NAME='WAGroupMember'),0)",
    };
    QStringList faults;
    for (const QString& sql : checks) {
        const QString row = count(folder, sql);
        if (!row.endsWith("|0")) faults << row;
    }
    return faults;
}

QString counters(const QString& folder) {
    return count(folder, "select Z_NAME, Z_MAX from Z_PRIMARYKEY order by Z_ENT");
}

}  // namespace

// A WhatsApp store copied whole twice, then half of it deleted and copied again: the copies add
// nothing the second time, a deletion leaves no link to a deleted row and no stale statistics,
// the key counters never fall and the files the remaining rows name stay.
void TestDbWorkers::roundTripKeepsStoreWhole() {
    GeneratedStore phone;
    QString err;
    QVERIFY2(phone.generate(m_tmp.filePath("roundtrip-phone"),
                            {"--layout", "app", "--chats", "6", "--messages", "300", "--media-files", "yes",
                             "--parent-ratio", "0.2", "--empty-stanza", "--removed-chat", "--parent-loop"},
                            &err),
             qPrintable(err));
    QSharedPointer<AbsWhatsAppDb> src(new IOSWhatsAppDb(phone.path("db"), phone.path("contacts"),
                                                        QDir(phone.path("media_root")),
                                                        QDir(phone.path("profile_dir")), false));
    WhatsAppData data = LoadWhatsAppDbThread::loadThrow(src);
    m_loaded << data;
    auto all = QSharedPointer<WAMsgsDataSource>::create(data, nullptr, true);
    const qint64 n = all->sizeThrow();
    QVERIFY(n > 250);

    const QString folder = m_tmp.filePath("roundtrip-local");
    QDir().mkpath(folder + "/Library/Media/Profile");
    QSharedPointer<AbsWhatsAppDb> store(localStore(folder).release());
    auto* db = static_cast<IOSWhatsAppDb*>(store.data());
    QString copied;
    for (int run = 0; run < 2; ++run) {
        Boxes boxes;
        runWorker<BackupMessagesThread>(db, all);
        QVERIFY2(boxes.shown.value(0).startsWith("info"), qPrintable(boxes.shown.join('\n')));
        const QString now = count(folder,
                                  "select count(*), (select count(*) from ZWAMEDIAITEM), (select "
                                  "count(*) from ZWAGROUPMEMBER), (select count(*) from ZWAMESSAGEINFO) "
                                  "from ZWAMESSAGE");
        if (run == 0) copied = now;
        QCOMPARE(now, copied);
        QCOMPARE(storeFaults(folder), QStringList());
    }
    // Every message of the source, and the parents that only the chain brings (group events).
    const qint64 stored = count(folder, "select count(*) from ZWAMESSAGE").toLongLong();
    QVERIFY2(stored >= n && stored < n + 10, qPrintable(QString::number(stored)));
    const QStringList filesBefore = filesBelow(folder + "/Library/Media");
    const QString countersBefore = counters(folder);

    // Every other message goes, replies and parents, media sharing a file or not.
    QList<_Message> local = allMessages(store);
    QList<_Message> doomed;
    for (int i = 0; i < local.size(); i += 2) doomed << local[i];
    {
        Boxes boxes;
        runWorker<DeleteLocalDbMessagesThread>(db, listOf(doomed));
        db->close();
        QVERIFY2(boxes.shown.value(0).startsWith("info"), qPrintable(boxes.shown.join('\n')));
    }
    QCOMPARE(count(folder, "select count(*) from ZWAMESSAGE").toLongLong(), stored - doomed.size());
    QCOMPARE(storeFaults(folder), QStringList());
    QCOMPARE(counters(folder), countersBefore);
    // Every file a remaining message shows is still there.
    const QStringList filesAfter = filesBelow(folder + "/Library/Media");
    QVERIFY(filesAfter.size() < filesBefore.size());  // the deleted messages' own files went
    QStringList lost;
    for (const _Message& m : allMessages(store)) {
        if (!m.media) continue;
        for (const QString& f : {m.media->mediaPath, m.media->thumbPath}) {
            const QString rel = QDir(folder + "/Library/Media").relativeFilePath(f);
            if (filesBefore.contains(rel) && !filesAfter.contains(rel)) lost << rel;
        }
    }
    QCOMPARE(lost, QStringList());

    // Copied again: whole again, with new keys above every key handed out before.
    const qint64 maxBefore =
        count(folder, "select Z_MAX from Z_PRIMARYKEY where Z_NAME='WAMessage'").toLongLong();
    {
        Boxes boxes;
        runWorker<BackupMessagesThread>(db, all);
        QVERIFY2(boxes.shown.value(0).startsWith("info"), qPrintable(boxes.shown.join('\n')));
    }
    QCOMPARE(count(folder,
                   "select count(*), (select count(*) from ZWAMEDIAITEM), (select count(*) from "
                   "ZWAGROUPMEMBER), (select count(*) from ZWAMESSAGEINFO) from ZWAMESSAGE"),
             copied);
    QCOMPARE(storeFaults(folder), QStringList());
    QCOMPARE(
        count(folder, QString("select count(*) from ZWAMESSAGE where Z_PK > %1").arg(maxBefore)).toLongLong(),
        qint64(doomed.size()));
    QCOMPARE(filesBelow(folder + "/Library/Media"), filesBefore);
}

// Messages of a local database copied into a store as WhatsApp keeps it (other entity numbers,
// key counters above the keys in use): new rows carry that store's entity numbers and keys above
// every key it handed out, and the store stays whole.
void TestDbWorkers::copyIntoWhatsAppStore() {
    GeneratedStore phone, local;
    QString err;
    QVERIFY2(
        phone.generate(m_tmp.filePath("into-phone"),
                       {"--layout", "app", "--chats", "5", "--messages", "120", "--media-files", "no"}, &err),
        qPrintable(err));
    QVERIFY2(local.generate(m_tmp.filePath("into-local"),
                            {"--schema", "template", "--upgraded", "--chats", "6", "--messages", "150",
                             "--seed", "7", "--media-files", "no", "--parent-ratio", "0.2"},
                            &err),
             qPrintable(err));
    const QString db = phone.path("db");
    const QString before = rawsql::query(db, "select Z_NAME, Z_ENT, Z_MAX from Z_PRIMARYKEY order by Z_ENT");
    QSharedPointer<AbsWhatsAppDb> src(localStore(local.root).release());
    WhatsAppData data = LoadWhatsAppDbThread::loadThrow(src);
    m_loaded << data;
    auto all = QSharedPointer<WAMsgsDataSource>::create(data, nullptr, true);

    IOSWhatsAppDb target(db, phone.path("contacts"), QDir(phone.path("media_root")),
                         QDir(phone.path("profile_dir")), false);
    const qint64 maxMsg =
        rawsql::query(db, "select Z_MAX from Z_PRIMARYKEY where Z_NAME='WAMessage'").toLongLong();
    const qint64 rows = rawsql::query(db, "select count(*) from ZWAMESSAGE").toLongLong();
    for (int run = 0; run < 2; ++run) {
        Boxes boxes;
        runWorker<BackupMessagesThread>(&target, all);
        QVERIFY2(boxes.shown.value(0).startsWith("info"), qPrintable(boxes.shown.join('\n')));
    }
    const qint64 added = rawsql::query(db, "select count(*) from ZWAMESSAGE").toLongLong() - rows;
    QVERIFY(added >= all->sizeThrow());
    QCOMPARE(rawsql::query(db, QString("select count(*) from ZWAMESSAGE where Z_PK > %1").arg(maxMsg))
                 .toLongLong(),
             added);
    // Every row carries its entity's number in this store.
    for (const QString& pair : before.split(';')) {
        const QStringList f = pair.split('|');
        const QString table = "Z" + f[0].toUpper();
        if (rawsql::query(db, QString("select count(*) from sqlite_master where name='%1'").arg(table)) !=
            "1")
            continue;
        QCOMPARE(rawsql::query(db, QString("select count(*) from %1 where Z_ENT<>%2").arg(table, f[1])),
                 QString("0"));
    }
    QCOMPARE(storeFaults(QFileInfo(db).absolutePath()), QStringList());
}

TLX_TEST_MAIN(TestDbWorkers)
#include "tst_dbworkers.moc"
