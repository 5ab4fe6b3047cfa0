// The window's iPhone road on the simulated iPhone: pairing and its refusals, the attach
// with its password dialog, the node an attach adds and a detach removes, the device
// selection dialog of a transfer, and transfers to an iPhone with the restore they end in.
#include <QApplication>
#include <QComboBox>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <usbmuxd.h>

#include "app/DataSourceSelForm.h"
#include "app/RestoreOption.h"
#include "common/DataFolder.h"
#include "common/ProgressForm.h"
#include "common/ServerBase.h"
#include "common/tipsutil.h"
#include "device/IOSDevice.h"
#include "device/IOSMobileBackupThread.h"
#include "device/LateDeviceRuns.h"
#include "generatedbackup.h"
#include "generatedstore.h"
#include "guitest.h"
#include "itunesui/PasscodeDlg.h"
#include "loopbackhttp.h"
#include "mainwindowfixture.h"
#include "rawsql.h"
#include "simphone/simphone.h"
#include "testutil.h"

namespace {

const QString kWaDomain = QStringLiteral("AppDomain-net.whatsapp.WhatsApp");
const QString kWaGroupDomain = QStringLiteral("AppDomainGroup-group.net.whatsapp.WhatsApp.shared");
const QStringList kFixedIds{
    "70765829101933f25994c71bbee6dfd685535bff", "c159d5c126017800b79c85665222fbe894c3dd77",
    "5f5e43af7970eafdc1329b189f273793e709c809", "80fa782261261e54bb73c0253e5b6beefb6a2f39"};
const QString kTrust = QStringLiteral("You need to allow this computer to access data on your iPhone.");
const QString kICloud = QStringLiteral(
    "Failed to transfer data to device. Please turn off iCloud backup on your iPhone to try again.");
const QString kNoWhatsApp = QStringLiteral(
    "Found no WhatsApp data in your iTunes Backup. Please check if you have installed and logined WhatsApp "
    "Messenger on your iPhone.");
const QString kNoStore = QStringLiteral("Can't access WhatsApp data on your iPhone.");
const QString kFindMy = QStringLiteral("\"Find My iPhone\" must be disabled on iPhone.");
const QString kPassword = QStringLiteral("pass <&> word");

// Message boxes while it lives: their texts; the Trust box is answered with Retry while
// retries last, then with Abort, every other box with OK.
class Boxes {
public:
    Boxes() {
        g_setMessageBoxHook([this](QMessageBox& box) {
            texts << box.text();
            if (box.text().contains(kTrust)) {
                trustButtons = box.standardButtons();
                return int(retries-- > 0 ? QMessageBox::Retry : QMessageBox::Abort);
            }
            return int(QMessageBox::Ok);
        });
    }
    ~Boxes() { g_setMessageBoxHook({}); }
    Boxes(const Boxes&) = delete;
    Boxes& operator=(const Boxes&) = delete;
    int count(const QString& part) const {
        int n = 0;
        for (const QString& t : texts) n += t.contains(part) ? 1 : 0;
        return n;
    }
    QString all() const { return texts.join("\n---\n"); }
    QStringList texts;
    int retries = 0;
    QMessageBox::StandardButtons trustButtons;
};

// The attached (not virtual) iPhone nodes of the tree.
QList<_IOSDeviceItemNode*> iPhoneNodes(const ShownMainWindow& f) {
    QList<_IOSDeviceItemNode*> out;
    for (AbsTreeItemModel::_ItemNode* c : f.model->devicesRoot->childs) {
        auto* n = static_cast<_IOSDeviceItemNode*>(c);
        if (c->type == ITEMNODE_IOS_DEVICE && !n->isVirtual) out << n;
    }
    return out;
}

// Lets the window run what is queued for it (a triggered action is a queued call; it runs its
// modal loops to their end before it returns), then waits until no device work, dialog or box
// of the window runs any more.
void settle(const ShownMainWindow& f) {
    QCoreApplication::sendPostedEvents();
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget() && !f.w.operationRunning(), 60000);
}

QList<QJsonObject> events(const SimPhone& phone, const QString& event) {
    QList<QJsonObject> out;
    for (const QJsonObject& o : phone.record("mobilebackup2"))
        if (o.value("event").toString() == event) out << o;
    return out;
}

QString phoneFile(const SimPhone& phone, const QString& rel) {
    const QString first = phone.stateDir() + "/" + rel;
    if (QFileInfo::exists(first)) return first;
    return phone.stateDir() + "/phones/" + phone.udid() + "/" + rel;
}

// guitest::onModal without its time limit: an attach takes a device backup first.
template <class T>
[[nodiscard]] guitest::ModalAction onModalLong(std::function<void(T*)> act) {
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act]() {
        T* w = qobject_cast<T*>(QApplication::activeModalWidget());
        if (w && w->isVisible()) {
            timer->stop();
            act(w);
        }
    });
    timer->start();
    return guitest::ModalAction(timer);
}

// Counts the progress dialogs that show while it lives.
class FormCounter : public QObject {
public:
    FormCounter() { qApp->installEventFilter(this); }
    ~FormCounter() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Show && qobject_cast<ProgressForm*>(o)) shown.insert(o);
        return false;
    }
    QSet<QObject*> shown;
};

// Acts once, as the first progress dialog shows (inside its modal loop, however short).
class OnFirstForm : public QObject {
public:
    explicit OnFirstForm(std::function<void()> act) : m_act(std::move(act)) {
        qApp->installEventFilter(this);
    }
    ~OnFirstForm() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* o, QEvent* e) override {
        if (m_act && e->type() == QEvent::Show && qobject_cast<ProgressForm*>(o)) {
            const std::function<void()> act = std::move(m_act);
            m_act = nullptr;
            act();
        }
        return false;
    }

private:
    std::function<void()> m_act;
};

}  // namespace

class TestMainWindowIPhone : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;
    QTranslator m_translator;
    int m_next = 0;
    GeneratedStore m_local;

    QString newFolder() { return m_tmp.path() + QString("/d%1").arg(++m_next); }
    // Each phone its own udid, so that staged backups of one test never meet another's.
    QString newUdid() { return QString("00008020-0000AA00000000%1").arg(++m_next, 2, 10, QChar('0')); }

    // A phone holding WhatsApp's containers (or what plan says), trusted by this host; with
    // a password the phone encrypts its backups.
    bool startPhone(SimPhone& phone, const QJsonObject& plan, bool seedPair = true,
                    const QString& password = {},
                    std::function<void(const GeneratedBackup&)> edit = nullptr) {
        if (!phone.start()) {
            qWarning("%s", qPrintable(phone.errorString()));
            return false;
        }
        phone.useInThisProcess();
        if (seedPair && !phone.command({{"cmd", "seed_pair"}})) return false;
        if (plan.isEmpty()) return true;
        GeneratedBackup bk;
        QString error;
        if (!bk.generate(newFolder(), plan, &error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        if (edit) edit(bk);
        QJsonObject cmd{{"cmd", "backup"}, {"content", bk.folder}};
        if (!password.isEmpty()) cmd.insert("password", password);
        return phone.command(cmd);
    }

    static QJsonObject whatsAppPlan(const QString& iosVersion = "12.4.1") {
        QJsonObject plan{
            {"list", "db"},
            {"device", QJsonObject{{"ProductVersion", iosVersion}}},
            {"whatsapp", QJsonObject{{"version", "2.19.80"},
                                     {"store_args", QJsonArray{"--chats", "3", "--messages", "30"}}}}};
        return plan;
    }

    // Attaches the phone to a new window and waits for its node.
    static _IOSDeviceItemNode* waitForNode(ShownMainWindow& f) {
        QElapsedTimer t;
        t.start();
        while (iPhoneNodes(f).isEmpty() && t.elapsed() < 60000) QTest::qWait(50);
        return iPhoneNodes(f).value(0);
    }

private slots:
    void initTestCase();
    void init() { resetRestoreOptionForTesting(); }
    void pairing();
    void refusals_data();
    void refusals();
    void encryptedBackup();
    void detach();
    void attachWhileACancelledBackupWaits();
    void selectionDialog();
    void transfer_data();
    void transfer();
    void transferWithoutManifestDb();
    void restoreFromCache();
    void restoreFromCacheOfAGonePhone();
};

void TestMainWindowIPhone::initTestCase() {
    libusbmuxd_set_use_inotify(0);
    QVERIFY(m_translator.load(":/en.qm"));
    QApplication::installTranslator(&m_translator);
    QApplication::setQuitOnLastWindowClosed(false);
    QVERIFY(m_tmp.isValid());
    QString err;
    QVERIFY2(
        m_local.generate(m_tmp.path() + "/Home",
                         {"--chats", "2", "--messages", "12", "--seed", "77", "--media-ratio", "0.3"}, &err),
        qPrintable(err));
    QVERIFY(QDir().rename(m_tmp.path() + "/Home", g_localDbDir().filePath("Home")));
    m_local.root = g_localDbDir().filePath("Home");
}

void TestMainWindowIPhone::pairing() {
    SimPhone phone(newUdid());
    QVERIFY(startPhone(phone, whatsAppPlan(), false));
    QVERIFY(phone.command({{"cmd", "trust"}, {"mode", "pending"}, {"tries", 0}}));
    {
        // Abort: the pairing error, no node.
        Boxes boxes;
        ShownMainWindow f;
        QTRY_VERIFY_WITH_TIMEOUT(boxes.count("Error detail:") == 1, 60000);
        settle(f);
        QCOMPARE(boxes.count(kTrust), 1);
        QCOMPARE(boxes.trustButtons, QMessageBox::Retry | QMessageBox::Abort);
        QVERIFY(iPhoneNodes(f).isEmpty());
        QCOMPARE(boxes.texts.size(), 2);
    }
    // Retry until the phone trusts this computer: the notes, then the node with its chats,
    // expanded and selected.
    QVERIFY(phone.command({{"cmd", "trust"}, {"mode", "pending"}, {"tries", 2}}));
    QVERIFY(phone.command(
        {{"cmd", "set_value"}, {"domain", ""}, {"key", "DeviceName"}, {"value", "<b>Ann's</b> phone"}}));
    Boxes boxes;
    boxes.retries = 100;
    ShownMainWindow f;
    _IOSDeviceItemNode* node = waitForNode(f);
    QVERIFY(node);
    settle(f);
    node = iPhoneNodes(f).value(0);
    QVERIFY(boxes.count(kTrust) >= 1);
    QCOMPARE(boxes.count("Error detail:"), 0);
    QCOMPARE(boxes.count("<b>&lt;b&gt;Ann&#39;s&lt;/b&gt; phone detected.</b>") +
                 boxes.count("<b>&lt;b&gt;Ann's&lt;/b&gt; phone detected.</b>"),
             1);
    QCOMPARE(boxes.count("<p>Notes:</p>"), 1);
    QCOMPARE(node->text, QString("<b>Ann's</b> phone"));
    QCOMPARE(node->device->udid, phone.udid());
    QCOMPARE(node->device->productVersion, QString("12.4.1"));
    QCOMPARE(node->device->productType, QString("iPhone10,4"));
    QCOMPARE(node->device->mobileSubscriberCountryCode, QString("262"));
    QVERIFY(node->device->passcode.isEmpty());
    QVERIFY(!node->childs.isEmpty());
    QVERIFY(f.tree->isExpanded(f.model->indexOfItemNode(node)));
    QTRY_COMPARE_WITH_TIMEOUT(f.current(), static_cast<AbsTreeItemModel::_ItemNode*>(node), 30000);
}

void TestMainWindowIPhone::refusals_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected");
    QTest::newRow("iCloud backup on") << "icloud" << kICloud;
    QTest::newRow("no WhatsApp") << "nowhatsapp" << kNoWhatsApp;
    QTest::newRow("empty store") << "emptystore" << kNoStore;
}

void TestMainWindowIPhone::refusals() {
    QFETCH(QString, kind);
    QFETCH(QString, expected);
    SimPhone phone(newUdid());
    QJsonObject plan = whatsAppPlan();
    if (kind == "nowhatsapp") {
        plan.remove("whatsapp");
        plan.insert("system_records", true);
    }
    // An empty store: WhatsApp's database file as the phone holds it before verification.
    std::function<void(const GeneratedBackup&)> emptyStore = [](const GeneratedBackup& bk) {
        const QJsonObject r = bk.record(kWaGroupDomain, "ChatStorage.sqlite");
        QVERIFY(!r.isEmpty());
        QVERIFY(testutil::writeFile(bk.folder + "/" + r.value("stored_path").toString(), QByteArray()));
    };
    QVERIFY(startPhone(phone, plan, true, {},
                       kind == "emptystore" ? emptyStore : std::function<void(const GeneratedBackup&)>()));
    if (kind == "icloud")
        QVERIFY(phone.command({{"cmd", "set_value"},
                               {"domain", "com.apple.mobile.backup"},
                               {"key", "CloudBackupEnabled"},
                               {"value", true}}));
    Boxes boxes;
    ShownMainWindow f;
    QTRY_VERIFY_WITH_TIMEOUT(boxes.texts.size() >= 2 || !iPhoneNodes(f).isEmpty(), 60000);
    settle(f);
    QVERIFY2(boxes.count(expected) == 1, qPrintable(boxes.all()));
    QVERIFY2(iPhoneNodes(f).isEmpty(), qPrintable(boxes.all()));
    // The notes of the attach, then the refusal alone.
    QCOMPARE(boxes.texts.size(), 2);
    if (kind == "icloud") {
        QVERIFY(boxes.texts.last().contains(":res/close_icloudbk.jpg"));
        QVERIFY(events(phone, "request").isEmpty());
    }
}

void TestMainWindowIPhone::encryptedBackup() {
    SimPhone phone(newUdid());
    // The phone's content encrypted as the phone keeps it (its file list readable to it).
    QJsonObject plan = whatsAppPlan();
    plan.insert("encryption", QJsonObject{{"password", kPassword}, {"manifest_key", false}});
    QVERIFY(startPhone(phone, plan, true, kPassword));
    Boxes boxes;
    // Cancelled: the attach ends without a word.
    {
        int asked = 0;
        auto cancel = onModalLong<PasscodeDlg>([&](PasscodeDlg* d) {
            ++asked;
            d->findChild<QPushButton*>("btnCancel")->click();
        });
        ShownMainWindow f;
        QTRY_VERIFY_WITH_TIMEOUT(
            asked == 1 || (!boxes.texts.isEmpty() && boxes.texts.last().contains("Error")), 60000);
        QVERIFY2(asked == 1, qPrintable(boxes.all()));
        settle(f);
        QVERIFY(iPhoneNodes(f).isEmpty());
        QCOMPARE(boxes.texts.size(), 1);  // the notes of the attach
    }
    // The right password: the node, with the password kept in its device record; the next
    // attach asks again.
    boxes.texts.clear();
    int asked = 0;
    QTimer answer;
    answer.setInterval(20);
    connect(&answer, &QTimer::timeout, this, [&]() {
        auto* d = qobject_cast<PasscodeDlg*>(QApplication::activeModalWidget());
        if (!d || !d->isVisible()) return;
        ++asked;
        d->findChild<QLineEdit*>("txtPasscode")->setText(kPassword);
        d->findChild<QPushButton*>("btnOK")->click();
    });
    answer.start();
    ShownMainWindow f;
    for (int attach = 0; attach < 2; ++attach) {
        QVERIFY(waitForNode(f));
        settle(f);
        QCOMPARE(asked, attach + 1);
        _IOSDeviceItemNode* node = iPhoneNodes(f).value(0);
        QCOMPARE(node->device->passcode, kPassword);
        QVERIFY(!node->childs.isEmpty());
        QVERIFY2(!boxes.all().contains(kPassword) && !boxes.all().contains(kPassword.toHtmlEscaped()),
                 qPrintable(boxes.all()));
        if (attach == 0) {
            QVERIFY(phone.command({{"cmd", "detach"}}));
            QTRY_VERIFY_WITH_TIMEOUT(iPhoneNodes(f).isEmpty(), 60000);
            QVERIFY(phone.command({{"cmd", "attach"}}));
        }
    }
}

void TestMainWindowIPhone::detach() {
    SimPhone phone(newUdid());
    QVERIFY(startPhone(phone, whatsAppPlan()));
    Boxes boxes;
    ShownMainWindow f;
    QVERIFY(waitForNode(f));
    settle(f);
    QSharedPointer<IOSDevice> device = iPhoneNodes(f).value(0)->device;
    const QString staged = iosbackup_temp_dir("wa").absoluteFilePath(phone.udid());
    const QString store = device->whatsAppRootDir().filePath("Documents/ChatStorage.sqlite");
    QVERIFY(QFileInfo(staged + "/Manifest.db").isFile());
    QVERIFY(QFileInfo(store).isFile());
    QVERIFY(phone.command({{"cmd", "detach"}}));
    QTRY_VERIFY_WITH_TIMEOUT(iPhoneNodes(f).isEmpty(), 60000);
    QVERIFY(QFileInfo(staged + "/Manifest.db").isFile());
    QVERIFY(QFileInfo(store).isFile());

    // Unplugged while the backup runs: no crash, no node of it; the error box of the
    // backup at most.
    QVERIFY(phone.command({{"cmd", "backup"}, {"block_delay_ms", 300}, {"full", true}}));
    boxes.texts.clear();
    bool pulled = false;
    auto pull = onModalLong<ProgressForm>([&](ProgressForm*) {
        QTimer::singleShot(300, [&]() { pulled = phone.command({{"cmd", "detach"}}); });
    });
    QVERIFY(phone.command({{"cmd", "attach"}}));
    QTRY_VERIFY_WITH_TIMEOUT(pulled, 60000);
    settle(f);
    QVERIFY2(iPhoneNodes(f).isEmpty(), qPrintable(boxes.all()));
}

// The attach's backup cancelled while the phone is slow to start its backup service: the
// window answers at once, and the same phone attached again meanwhile waits for that
// conversation to end, saying so, and then attaches.
void TestMainWindowIPhone::attachWhileACancelledBackupWaits() {
    const QString waiting =
        QStringLiteral("Your iPhone is still ending the work that was cancelled. Please wait...");
    SimPhone phone(newUdid());
    QVERIFY(startPhone(phone, whatsAppPlan()));
    QVERIFY(phone.command({{"cmd", "backup"}, {"hold", QJsonArray{"start_service"}}}));
    auto release = [&phone] { phone.command({{"cmd", "release"}, {"at", "start_service"}}); };
    const auto releaseAtEnd = qScopeGuard(release);
    auto held = [&phone] {
        for (const QJsonObject& o : events(phone, "held"))
            if (o.value("at").toString() == "start_service") return true;
        return false;
    };
    // The cancel question is answered Yes, every other box OK.
    QStringList texts;
    g_setMessageBoxHook([&texts](QMessageBox& box) {
        texts << box.text();
        return int(box.button(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok);
    });
    const auto hookAtEnd = qScopeGuard([] { g_setMessageBoxHook({}); });

    // The user: cancels the backup's dialog once the phone is held; later, as the second attach
    // shows that it waits, notes the phone's service starts and lets the phone go on.
    bool cancelled = false;
    int startsWhileWaiting = -1;
    auto backupStarts = [&phone] {
        int n = 0;
        for (const QJsonObject& o : phone.lockdownRequests("StartService"))
            if (o.value("args").toObject().value("Service").toString() == "com.apple.mobilebackup2") ++n;
        return n;
    };
    QTimer user;
    user.setInterval(20);
    connect(&user, &QTimer::timeout, &user, [&] {
        auto* form = qobject_cast<ProgressForm*>(QApplication::activeModalWidget());
        if (!form || !form->isVisible()) return;
        if (!cancelled && held()) {
            cancelled = true;
            form->findChild<QPushButton*>("btnCancel")->click();
        } else if (cancelled && startsWhileWaiting < 0 &&
                   form->findChild<QLabel*>("lbProgress")->text() == waiting) {
            startsWhileWaiting = backupStarts();
            release();
        }
    });
    user.start();

    ShownMainWindow f;
    QTRY_VERIFY_WITH_TIMEOUT(cancelled, 60000);
    settle(f);
    // The window is back while the phone is still held: no node, no box but the question.
    QVERIFY(iPhoneNodes(f).isEmpty());
    QVERIFY(events(phone, "released").isEmpty());
    QVERIFY(latedeviceruns::isBusy(phone.udid()));
    const int boxesAfterCancel = texts.size();

    // The phone is reported again (as usbmuxd does after a reconnect).
    QVERIFY(QMetaObject::invokeMethod(&f.w, "iosDeviceConnected", Qt::QueuedConnection,
                                      Q_ARG(QString, phone.udid())));
    _IOSDeviceItemNode* node = waitForNode(f);
    settle(f);
    user.stop();
    QVERIFY2(node, qPrintable(texts.join("\n---\n")));
    QCOMPARE(startsWhileWaiting, 1);
    QCOMPARE(backupStarts(), 2);
    QCOMPARE(events(phone, "request").size(), 1);
    for (int i = boxesAfterCancel; i < texts.size(); ++i)
        QVERIFY2(!texts[i].contains("error", Qt::CaseInsensitive), qPrintable(texts[i]));
}

void TestMainWindowIPhone::selectionDialog() {
    // A listed virtual iPhone beside the attached one.
    GeneratedStore virt;
    QString err;
    const QString folder = g_dataSaveDir().filePath("virtual_ios/Old phone");
    QVERIFY2(virt.generate(folder, {"--layout", "app", "--chats", "1", "--messages", "3"}, &err),
             qPrintable(err));
    SimPhone phone(newUdid());
    QVERIFY(startPhone(phone, whatsAppPlan()));
    Boxes boxes;
    {
        ShownMainWindow f;
        QVERIFY(waitForNode(f));
        settle(f);
        struct Seen {
            QString label;
            QStringList entries;
            int current = -2;
        };
        auto open = [&](const char* action, bool confirmFirst) {
            Seen seen;
            auto act = onModalLong<DataSourceSelForm>([&](DataSourceSelForm* d) {
                auto* combo = d->findChild<QComboBox*>("cbDevice");
                seen.label = d->findChild<QLabel*>("lbSelDevice")->text();
                for (int i = 0; i < combo->count(); ++i) seen.entries << combo->itemText(i);
                seen.current = combo->currentIndex();
                if (confirmFirst) d->findChild<QPushButton*>("btnOK")->click();
                d->findChild<QPushButton*>("btnClose")->click();
            });
            f.trigger(action);
            settle(f);
            return seen;
        };
        // From the local database: both iPhones, none chosen; Confirm first warns; Cancel ends it.
        f.select(f.db());
        QTRY_VERIFY_WITH_TIMEOUT(!f.db()->childs.isEmpty(), 30000);
        boxes.texts.clear();
        Seen seen = open("actDb2i", true);
        QCOMPARE(seen.label, QString("Please select an iPhone:"));
        QCOMPARE(seen.entries.size(), 2);
        QVERIFY(seen.entries.contains("Old phone") && seen.entries.contains("Test iPhone"));
        QCOMPARE(seen.current, -1);
        QCOMPARE(boxes.texts, QStringList{"Need to select a Device to continue."});
        // From the attached phone: only the other one, chosen from the start.
        f.select(iPhoneNodes(f).value(0));
        QVERIFY(f.enabled("actI2i"));
        boxes.texts.clear();
        seen = open("actI2i", false);
        QCOMPARE(seen.entries, QStringList{"Old phone"});
        QCOMPARE(seen.current, 0);
        QVERIFY(boxes.texts.isEmpty());
    }
    QVERIFY(QDir(g_dataSaveDir().filePath("virtual_ios")).removeRecursively());
}

void TestMainWindowIPhone::transfer_data() {
    QTest::addColumn<QString>("productVersion");  // of the staged backup
    QTest::addColumn<QString>("option");          // the server's answer; empty: no server
    QTest::addColumn<bool>("systemMode");
    QTest::addColumn<bool>("withSearch");  // the phone holds a search index "ChatSearch.sqlite"
    QTest::newRow("normal mode, no server") << "12.4.1" << QString() << false << false;
    QTest::newRow("system mode") << "12.4.1"
                                 << R"({"system_mode":1})" << true << false;
    QTest::newRow("normal mode answered") << "12.4.1"
                                          << R"({"system_mode":0})" << false << false;
    QTest::newRow("staged by iOS 8.2.1") << "8.2.1" << QString() << false << false;
    QTest::newRow("staged by iOS 8.2.1 with a search index") << "8.2.1" << QString() << false << true;
}

void TestMainWindowIPhone::transfer() {
    QFETCH(QString, productVersion);
    QFETCH(QString, option);
    QFETCH(bool, systemMode);
    QFETCH(bool, withSearch);
    guitest::LoopbackHttp server;
    if (!option.isEmpty()) {
        QVERIFY(server.listen());
        guitest::HttpAnswer answer;
        answer.body = option.toUtf8();
        server.answers.append({QByteArray("/itunes_bk_options.php"), answer});
        g_setServerBaseForTesting(server.baseUrl());
    }
    QJsonObject plan = whatsAppPlan(productVersion);
    if (withSearch) {
        const QString search = newFolder() + "-ChatSearch.sqlite";
        QString err;
        QVERIFY2(testutil::runFixture("make_chatsearch.py", {"create", search}, &err), qPrintable(err));
        plan.insert("files", QJsonArray{QJsonObject{
                                 {"domain", kWaDomain},
                                 {"path", "Documents/ChatSearch.sqlite"},
                                 {"content_hex", QString::fromLatin1(testutil::readFile(search).toHex())}}});
    }
    SimPhone phone(newUdid());
    QVERIFY(startPhone(phone, plan));
    Boxes boxes;
    ShownMainWindow f;
    QVERIFY(waitForNode(f));
    settle(f);
    f.select(f.db());
    QTRY_VERIFY_WITH_TIMEOUT(!f.db()->childs.isEmpty(), 30000);
    QVERIFY(f.enabled("actDb2i"));
    QVERIFY(!f.enabled("actI2i"));
    QVERIFY(phone.clearRecord());
    boxes.texts.clear();
    FormCounter forms;
    auto confirm = onModalLong<DataSourceSelForm>(
        [](DataSourceSelForm* d) { d->findChild<QPushButton*>("btnOK")->click(); });
    f.trigger("actDb2i");
    settle(f);
    testutil::isolateNetwork();

    QCOMPARE(boxes.texts.size(), 2);
    QVERIFY(boxes.texts[0].contains(kFindMy));
    const QRegularExpressionMatch done =
        QRegularExpression(
            "Successfully transferred (\\d+) messages to iPhone. Now please disconnect your iPhone "
            "from computer.")
            .match(boxes.texts[1]);
    QVERIFY2(done.hasMatch(), qPrintable(boxes.all()));
    QVERIFY(done.captured(1).toInt() > 0);
    // The messages reach the phone through the restore only: the merge sent nothing over AFC.
    for (const QJsonObject& o : phone.record("afc"))
        QVERIFY2(o.value("op").toString() != "file_open" || o.value("mode").toInt() == 1,
                 qPrintable(o.value("path").toString()));
    QVERIFY(boxes.texts[1].contains("Don't Transfer App &amp; Data") ||
            boxes.texts[1].contains("Don't Transfer App & Data"));
    QCOMPARE(forms.shown.size(), 3);
    int optionRequests = 0;
    for (const guitest::HttpRequest& r : server.requests)
        optionRequests += r.requestLine.startsWith("GET /itunes_bk_options.php") ? 1 : 0;
    if (!option.isEmpty()) QCOMPARE(optionRequests, 1);

    const QList<QJsonObject> request = events(phone, "request");
    QCOMPARE(request.size(), 1);
    QCOMPARE(request[0].value("request").toString(), QString("Restore"));
    QJsonObject expected{{"RestoreSystemFiles", !systemMode},
                         {"RestorePreserveSettings", true},
                         {"RestoreDontCopyBackup", true}};
    if (!systemMode) {
        expected.insert("RestoreShouldReboot", true);
        expected.insert("RemoveItemsNotRestored", false);
    }
    QCOMPARE(request[0].value("options").toObject(), expected);

    // The phone got the pruned list: WhatsApp's two domains and the fixed records only.
    const QString staged = iosbackup_temp_dir("wa").absoluteFilePath(phone.udid());
    const QString pruned = staged + "/Manifest-wa.db";
    QCOMPARE(testutil::readFile(phoneFile(phone, "received_Manifest.db")), testutil::readFile(pruned));
    const QStringList rows = rawsql::query(pruned, "select fileID, domain from Files").split(';');
    QVERIFY(rows.size() > 3);
    for (const QString& row : rows) {
        const QStringList cols = row.split('|');
        QVERIFY2(cols.value(1) == kWaDomain || cols.value(1) == kWaGroupDomain ||
                     kFixedIds.contains(cols.value(0)),
                 qPrintable(row));
    }
    // The databases where the staged backup's iOS keeps them.
    const bool old = productVersion.startsWith("8.");
    const QString dbRows = rawsql::query(
        pruned,
        QString("select relativePath from Files where domain = '%1' and relativePath like '%%ChatS%%' "
                "order by relativePath")
            .arg(old ? kWaDomain : kWaGroupDomain));
    // (The phone's search index comes along only when the phone has one; below iOS 8.3 the two
    // databases go without companions.)
    QCOMPARE(dbRows,
             old ? QString(withSearch ? "Documents/ChatSearch.sqlite;" : "") + "Documents/ChatStorage.sqlite"
                 : QString("ChatStorage.sqlite;ChatStorage.sqlite-shm;ChatStorage.sqlite-wal"));
    if (!old) {
        QCOMPARE(
            rawsql::query(pruned, QString("select count(*) from Files where domain = '%1' and relativePath "
                                          "like 'ChatStorage.sqlite-%%'")
                                      .arg(kWaGroupDomain)),
            QString("2"));
    }
    const QJsonObject restored = phone.control({{"cmd", "restored_files"}}).value("files").toObject();
    QVERIFY2(restored.contains(old ? kWaDomain + "/Documents/ChatStorage.sqlite"
                                   : kWaGroupDomain + "/ChatStorage.sqlite"),
             qPrintable(QStringList(restored.keys()).join(", ")));
}

void TestMainWindowIPhone::transferWithoutManifestDb() {
    SimPhone phone(newUdid());
    QVERIFY(startPhone(phone, whatsAppPlan()));
    Boxes boxes;
    ShownMainWindow f;
    QVERIFY(waitForNode(f));
    settle(f);
    const QString staged = iosbackup_temp_dir("wa").absoluteFilePath(phone.udid());
    QVERIFY(QFile::rename(staged + "/Manifest.db", staged + "/Manifest.db.away"));
    const QString store =
        iPhoneNodes(f).value(0)->device->whatsAppRootDir().filePath("Documents/ChatStorage.sqlite");
    const QByteArray before = testutil::readFile(store);
    f.select(f.db());
    QTRY_VERIFY_WITH_TIMEOUT(!f.db()->childs.isEmpty(), 30000);
    QVERIFY(phone.clearRecord());
    boxes.texts.clear();
    auto confirm = onModalLong<DataSourceSelForm>(
        [](DataSourceSelForm* d) { d->findChild<QPushButton*>("btnOK")->click(); });
    f.trigger("actDb2i");
    settle(f);
    QCOMPARE(boxes.texts.size(), 1);
    QVERIFY2(boxes.texts[0].contains("Cannot find \"Manifest.db\"") &&
                 boxes.texts[0].contains(staged.toHtmlEscaped() + "/Manifest.db"),
             qPrintable(boxes.all()));
    QCOMPARE(testutil::readFile(store), before);
    QVERIFY(events(phone, "request").isEmpty());
}

// "Save Messages Cache" then "Restore Messages from Cache": the saved copy goes back to the
// same iPhone through a restore, without a device dialog.
void TestMainWindowIPhone::restoreFromCache() {
    // The phone's store holds a chat WhatsApp marked as removed: the phone gets it back as it was.
    QJsonObject plan = whatsAppPlan("12.4.1");
    plan.insert("whatsapp", QJsonObject{{"version", "2.19.80"},
                                        {"store_args",
                                         QJsonArray{"--chats", "3", "--messages", "30", "--removed-chat"}}});
    const auto storedStore = [](const QString& folder) {
        const QString id = QString::fromLatin1(
            QCryptographicHash::hash(QString(kWaGroupDomain + "-ChatStorage.sqlite").toUtf8(),
                                     QCryptographicHash::Sha1)
                .toHex());
        return folder + "/" + id.left(2) + "/" + id;
    };
    // Read from a copy alone: SQLite would leave its log files beside the stored file.
    const auto removedRows = [this](const QString& stored) {
        const QString alone = newFolder() + "/ChatStorage.sqlite";
        if (!QDir().mkpath(QFileInfo(alone).absolutePath()) || !QFile::copy(stored, alone))
            return QString("no copy");
        return rawsql::removedChatRows(alone);
    };
    QString before;
    SimPhone phone(newUdid());
    QVERIFY(startPhone(phone, plan, true, {},
                       [&](const GeneratedBackup& bk) { before = removedRows(storedStore(bk.folder)); }));
    QVERIFY2(before.contains("this chat was removed") && !before.contains("error"), qPrintable(before));
    Boxes boxes;
    ShownMainWindow f;
    QVERIFY(waitForNode(f));
    settle(f);
    const QList<_IOSDeviceItemNode*> nodes = iPhoneNodes(f);
    QCOMPARE(nodes.size(), 1);
    f.select(nodes[0]);
    settle(f);
    boxes.texts.clear();
    QVERIFY(QMetaObject::invokeMethod(&f.w, "miSaveDeviceCache"));
    settle(f);
    QVERIFY2(boxes.count("Save messages cache successfully.") == 1, qPrintable(boxes.all()));
    QVERIFY(phone.clearRecord());
    boxes.texts.clear();
    QVERIFY(QMetaObject::invokeMethod(&f.w, "miRestoreFromCache"));
    settle(f);
    testutil::isolateNetwork();
    QVERIFY2(boxes.count("Successfully transferred") == 1, qPrintable(boxes.all()));
    const QList<QJsonObject> request = events(phone, "request");
    QCOMPARE(request.size(), 1);
    QCOMPARE(request[0].value("request").toString(), QString("Restore"));
    const QString staged = iosbackup_temp_dir("wa").absoluteFilePath(phone.udid());
    QCOMPARE(removedRows(storedStore(staged)), before);
}

// "Restore Messages from Cache" of a phone unplugged while its saved copy loads, with a second
// phone attached: a box names the phone that went, and nothing reaches the other one.
void TestMainWindowIPhone::restoreFromCacheOfAGonePhone() {
    SimPhone phone(newUdid());
    QVERIFY(startPhone(phone, whatsAppPlan("12.4.1")));
    Boxes boxes;
    ShownMainWindow f;
    QVERIFY(waitForNode(f));
    settle(f);
    // The second phone, behind the same socket, with WhatsApp's data of its own.
    GeneratedBackup otherContent;
    QString error;
    QVERIFY2(otherContent.generate(newFolder(), whatsAppPlan("12.4.1"), &error), qPrintable(error));
    const QString other = newUdid();
    QVERIFY(phone.command({{"cmd", "add_phone"}, {"udid", other}, {"version", "12.4.1"}}));
    QVERIFY(phone.command({{"cmd", "seed_pair"}, {"phone", other}}));
    QVERIFY(phone.command({{"cmd", "backup"}, {"phone", other}, {"content", otherContent.folder}}));
    QTRY_VERIFY_WITH_TIMEOUT(iPhoneNodes(f).size() == 2, 60000);
    settle(f);
    _IOSDeviceItemNode* saved = nullptr;
    QSharedPointer<IOSDevice> otherDevice;
    for (_IOSDeviceItemNode* n : iPhoneNodes(f)) {
        if (n->device->udid == phone.udid()) saved = n;
        if (n->device->udid == other) otherDevice = n->device;
    }
    QVERIFY(saved && otherDevice);
    f.select(saved);
    settle(f);
    boxes.texts.clear();
    QVERIFY(QMetaObject::invokeMethod(&f.w, "miSaveDeviceCache"));
    settle(f);
    QVERIFY2(boxes.count("Save messages cache successfully.") == 1, qPrintable(boxes.all()));
    const QString otherStaged = iosbackup_temp_dir("wa").absoluteFilePath(other);
    const QStringList otherFiles = testutil::folderSnapshot(otherStaged) +
                                   testutil::folderSnapshot(otherDevice->cacheDir().absolutePath());
    QVERIFY(!otherFiles.isEmpty());
    QVERIFY(phone.clearRecord());
    boxes.texts.clear();

    // Unplugged once the saved copy is loading: the phone goes, and its detach reaches the
    // window inside the loading's modal loop.
    bool pulled = false;
    OnFirstForm pull([&]() {
        pulled = phone.command({{"cmd", "detach"}});
        QMetaObject::invokeMethod(&f.w, "iosDeviceDisconnected", Q_ARG(QString, phone.udid()));
    });
    QVERIFY(QMetaObject::invokeMethod(&f.w, "miRestoreFromCache"));
    settle(f);
    QVERIFY(pulled);
    QCOMPARE(boxes.count("was disconnected while its saved messages were loading"), 1);
    QVERIFY2(boxes.count(phone.udid()) == 1, qPrintable(boxes.all()));
    QCOMPARE(boxes.count("Successfully transferred"), 0);
    QCOMPARE(boxes.count("Notes:"), 0);
    QVERIFY(events(phone, "request").isEmpty());
    QCOMPARE(testutil::folderSnapshot(otherStaged) +
                 testutil::folderSnapshot(otherDevice->cacheDir().absolutePath()),
             otherFiles);
    // The detach that waited has run since.
    QTRY_COMPARE(iPhoneNodes(f).size(), 1);
    QCOMPARE(iPhoneNodes(f).value(0)->device->udid, other);
}

TLX_TEST_MAIN(TestMainWindowIPhone)
#include "tst_mainwindow_iphone.moc"
