// The rest of the device layer: the sync client against the simulated iPhone's sync service,
// the library start-up hook, the working device set and the program folder copy.
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <functional>
#include <stdexcept>

#include "common/FileUtils.h"
#include "common/ProgressForm.h"
#include "device/CopyUWPItunesThread.h"
#include "device/WorkingDeviceSet.h"
#include "device/mobiledevice_loader.h"
#include "device/mobiledevice_sync.h"
#include "guitest.h"
#include "simphone/simphone.h"
#include "testutil.h"

namespace {

// Runs f and returns the what() text of a std::runtime_error it throws, or an empty string when f
// returns normally; other exception types pass straight through. The tests compare the result with
// QString() to mean that nothing threw. A failing QVERIFY or QCOMPARE inside f only returns from
// f, so the failure is still recorded while this returns empty.
QString thrownBy(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// Runs the copy thread under its form as a window function would; the form's result.
int runCopy(const QString& source, bool clearFirst, QStringList* boxes = nullptr) {
    // The recorder is created before the form and outlives runWorker, so any message box shown
    // during the run ends up in its texts; those texts are copied out only when the caller passes
    // a list.
    guitest::BoxRecorder recorder;
    ProgressForm form(QString(), nullptr);
    CopyUWPItunesThread thread(source, clearFirst, form, nullptr);
    // runWorker blocks until the thread ends; the tests read 1 as a finished copy and 0 as a
    // failed one.
    const int result = form.runWorker(thread);
    if (boxes) *boxes = recorder.texts;
    return result;
}

// A property list as JSON, to hold against what the phone's control answers.
QJsonValue toJson(const PlistCFType& v) {
    // Each kind is tested in turn: strings, booleans, numbers, arrays and dictionaries. The false
    // and 0 arguments are fallbacks for the typed getters. Numbers go through int64 before
    // becoming double, so a fractional value loses its fraction.
    if (v.isCFString()) return v.CFStringQString();
    if (v.isCFBoolean()) return v.CFNumberBool(false);
    if (v.isCFNumber()) return double(v.CFNumberInt64(0));
    if (v.isCFArray()) {
        QJsonArray a;
        for (const PlistCFType& item : v.array_items()) a << toJson(item);
        return a;
    }
    if (v.isCFDictionary()) {
        QJsonObject o;
        for (const auto& item : v.dict_items()) o.insert(item.first, toJson(item.second));
        return o;
    }
    // Any other kind becomes a null QJsonValue, so two plists that differ only in such values
    // compare equal as JSON.
    return QJsonValue();
}

// Only strings, booleans, arrays and objects are mapped. Anything else, including numbers and
// null, falls through to the dictionary branch, where toObject() is empty, so it becomes an empty
// dictionary.
PlistCFType fromJson(const QJsonValue& v) {
    if (v.isString()) return PlistCFType::createCFString(v.toString());
    if (v.isBool()) return PlistCFType::createCFBoolean(v.toBool());
    if (v.isArray()) {
        PlistCFType a = PlistCFType::createCFArray();
        for (const QJsonValue& item : v.toArray()) a.append(fromJson(item));
        return a;
    }
    PlistCFType d = PlistCFType::createCFDictionary();
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) d.put(it.key(), fromJson(it.value()));
    return d;
}

// Value of the entity field for contact records; kEntity is the field name every record carries,
// as in clara and stranger below.
const char kContact[] = "com.apple.contacts.Contact";
const char kEntity[] = "com.apple.syncservices.RecordEntityName";

// The phone's records of a data class, and the anchor of its last finished session.
QJsonObject phoneRecords(const SimPhone& phone, const QString& dataClass, QString* anchor = nullptr) {
    // The answer holds the records as an object keyed by record id. A missing anchor reads as an
    // empty string, which syncReceiveAll uses to tell that no session had finished.
    const QJsonObject answer = phone.control({{"cmd", "sync_records"}, {"data_class", dataClass}});
    if (anchor) *anchor = answer.value("anchor").toString();
    return answer.value("records").toObject();
}

// The sync service's events of the phone's record with the given name.
QList<QJsonObject> syncEvents(const SimPhone& phone, const QString& event) {
    // Keeps the phone's order of events, so callers can take first() or last() as the earliest or
    // latest of that name.
    QList<QJsonObject> found;
    for (const QJsonObject& o : phone.record("mobilesync"))
        if (o.value("event").toString() == event) found << o;
    return found;
}

// Starts a run of the phone's contacts and receives all of them; the records by id and the
// actions that came with the last batch.
QJsonObject receiveAll(const QString& udid, mobiledevice_sync_client& client, int* batches = nullptr,
                       PlistCFType* lastActions = nullptr, const QString& deviceAnchor = QString("---")) {
    // Each call starts a fresh session on the given client for the contacts class. The device
    // anchor defaults to "---", which the phone reports back in its start event and answers with a
    // slow sync. A caller can pass the anchor of a finished run to get a fast one.
    mobiledevice_sync_start_throw(
        udid, _mobiledevice_sync_ctx("com.apple.Contacts", deviceAnchor, "2026-12-13 10-00-00 +0000"),
        client);
    mobiledevice_sync_start_recv_all_records_throw(client);
    QJsonObject all;
    int n = 0;
    bool more = true;
    // record_next returns whether more batches follow, and the loop body runs at least once, so n
    // also counts the last batch. With the phone's four contacts in batches of two: true, then
    // false, n = 2. Records with the same id in a later batch replace earlier ones, and
    // lastActions keeps only the final batch's actions.
    while (more) {
        PlistCFType entities;
        PlistCFType actions;
        more = mobiledevice_sync_record_next_throw(client, entities, &actions);
        ++n;
        for (const auto& item : entities.dict_items()) all.insert(item.first, toJson(item.second));
        if (lastActions) *lastActions = actions;
    }
    if (batches) *batches = n;
    return all;
}

// Lists every entry below folder, including folders and hidden files, as paths relative to folder.
// The list is sorted so comparisons do not depend on the iteration order, and a folder that does
// not exist yields an empty list.
QStringList treeOf(const QString& folder) {
    QStringList all;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) all << QDir(folder).relativeFilePath(it.next());
    all.sort();
    return all;
}

}  // namespace

// QtTest runs the private slots in the order they are declared here. syncWrongDirection_data is
// found by its _data suffix and feeds its rows to syncWrongDirection.
class TestDevicePeriphery : public QObject {
    Q_OBJECT

private slots:
    void syncWithoutRun();
    void syncStartFailures();
    void syncTetheredSwitch();
    void syncReceiveAll();
    void syncSendAndFinish();
    void syncWrongDirection_data();
    void syncWrongDirection();
    void loaderStartUp();
    void workingDeviceLockers();
    void workingDeviceSetFromThreads();
    void copyFolderTree();
    void copyEdgeSources();
    void copyFailure();
};

void TestDevicePeriphery::syncWithoutRun() {
    // A default client holds no connection, and each step below then returns without throwing.
    mobiledevice_sync_client none;
    QVERIFY(!none.client);
    // Both outputs are filled beforehand so the checks after the lambda can show that record_next
    // left them alone on an empty client.
    PlistCFType entities = PlistCFType::createCFString("kept");
    PlistCFType actions = PlistCFType::createCFString("kept too");
    QCOMPARE(
        thrownBy([&] {
            mobiledevice_sync_start_recv_all_records_throw(none);
            QVERIFY(!mobiledevice_sync_record_next_throw(none, entities, &actions));
            QVERIFY(!mobiledevice_sync_record_next_throw(none, entities, nullptr));
            mobiledevice_sync_start_send_to_device_throw(none);
            // On an empty client the send call returns a null plist instead of an id mapping.
            QVERIFY(mobiledevice_sync_send_throw(none, PlistCFType::createCFDictionary(), true, PlistCFType())
                        .isNull());
            mobiledevice_sync_send_finish_throw(none);
        }),
        QString());
    QCOMPARE(entities.CFStringQString(), QString("kept"));
    QCOMPARE(actions.CFStringQString(), QString("kept too"));
    // The direction call of a client that does not exist is refused by the library.
    QCOMPARE(mobilesync_ready_to_send_changes_from_computer_nocheck(nullptr), MOBILESYNC_E_INVALID_ARG);
}

void TestDevicePeriphery::syncStartFailures() {
    // The context stores its three strings in argument order: data class, device anchor, computer
    // anchor.
    const _mobiledevice_sync_ctx ctx("com.apple.Contacts", "device-anchor", "computer-anchor");
    QCOMPARE(ctx.dataClass, QString("com.apple.Contacts"));
    QCOMPARE(ctx.deviceAnchor, QString("device-anchor"));
    QCOMPARE(ctx.computerAnchor, QString("computer-anchor"));
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    phone.useInThisProcess();
    QVERIFY(phone.command({{"cmd", "seed_pair"}}));

    // No phone has this udid.
    mobiledevice_sync_client absent;
    // The expected text carries the numeric return code, so it changes if the library reports a
    // different error.
    QCOMPARE(thrownBy([&] {
                 mobiledevice_sync_start_throw("0123456789abcdef0123456789abcdef01234567", ctx, absent);
             }),
             QString("mobiledevice_sync_start_throw: open device failed. return %1.")
                 .arg(int(IDEVICE_E_NO_DEVICE)));
    // After a failed start the client stays without a connection, as a default client does.
    QVERIFY(!absent.client);

    // The phone refuses the sync service.
    QVERIFY(phone.command({{"cmd", "refuse_service"}, {"service", "com.apple.mobilesync"}, {"on", true}}));
    mobiledevice_sync_client refused;
    QCOMPARE(thrownBy([&] { mobiledevice_sync_start_throw(phone.udid(), ctx, refused); }),
             QString("mobiledevice_sync_start_throw: start service failed. return %1.")
                 .arg(int(MOBILESYNC_E_UNKNOWN_ERROR)));
    QVERIFY(!refused.client);
    bool asked = false;
    // Each StartService request the phone logged carries the same label. At least one of them must
    // have named the sync service, to show the refusal came at that step.
    for (const QJsonObject& o : phone.lockdownRequests("StartService")) {
        QCOMPARE(o.value("label").toString(), QString("TAMBERLINOX"));
        asked = asked || o.value("args").toObject().value("Service").toString() == "com.apple.mobilesync";
    }
    QVERIFY(asked);

    // From iOS 14 on a phone speaks a newer device-link version than the library installed
    // here takes.
    SimPhone newer("00008030-001A2B3C4D5E6F71", "14.2");
    QVERIFY2(newer.startTrusted(true), qPrintable(newer.errorString()));
    mobiledevice_sync_client tooNew;
    QCOMPARE(thrownBy([&] { mobiledevice_sync_start_throw(newer.udid(), ctx, tooNew); }),
             QString("mobiledevice_sync_start_throw: start service failed. return %1.")
                 .arg(int(MOBILESYNC_E_BAD_VERSION)));
    QVERIFY(!tooNew.client);
}

void TestDevicePeriphery::syncReceiveAll() {
    SimPhone phone;
    QVERIFY2(phone.startTrusted(true), qPrintable(phone.errorString()));
    // The simulated phone starts with four contact records; the batch count checked below depends
    // on that.
    const QJsonObject onPhone = phoneRecords(phone, "com.apple.Contacts");
    QCOMPARE(onPhone.size(), 4);

    mobiledevice_sync_client client;
    int batches = 0;
    PlistCFType actions;
    QJsonObject received;
    // Running receiveAll inside thrownBy turns an unexpected exception into a compare failure that
    // shows its message.
    QCOMPARE(thrownBy([&] { received = receiveAll(phone.udid(), client, &batches, &actions); }), QString());
    QVERIFY(client.client);
    // Every record, field for field, in the phone's batches of two, each acknowledged.
    QCOMPARE(received, onPhone);
    QCOMPARE(batches, 2);
    // The phone notes an acknowledgement once it has read it, which may follow the host's return.
    QTRY_COMPARE_WITH_TIMEOUT(syncEvents(phone, "acknowledged").size(), 2, 60000);
    // The final batch's actions name the contact entity and set the flag that all records of the
    // pulled type were sent.
    QVERIFY(toJson(actions.get("SyncDeviceLinkEntityNamesKey")).toArray().contains(QString(kContact)));
    QCOMPARE(actions.get("SyncDeviceLinkAllRecordsOfPulledEntityTypeSentKey").CFNumberBool(false), true);
    const QList<QJsonObject> starts = syncEvents(phone, "start");
    QCOMPARE(starts.size(), 1);
    // The start event records the protocol version the host offered and the device anchor it
    // passed; "---" came from receiveAll's default.
    QCOMPARE(starts.first().value("version").toInt(), 106);
    QCOMPARE(starts.first().value("device_anchor").toString(), QString("---"));
    QCOMPARE(syncEvents(phone, "started").first().value("sync_type").toString(), QString("SDSyncTypeSlow"));
    bool labelled = false;
    for (const QJsonObject& o : phone.lockdownRequests("StartService"))
        labelled =
            labelled || (o.value("args").toObject().value("Service").toString() == "com.apple.mobilesync" &&
                         o.value("label").toString() == "TAMBERLINOX");
    QVERIFY(labelled);

    // A run that only reads finishes without changing the phone's records.
    QCOMPARE(thrownBy([&] { mobiledevice_sync_send_finish_throw(client); }), QString());
    // The phone logs the end of the session on its own side after the host returns, hence the
    // retry.
    QTRY_COMPARE(syncEvents(phone, "finished").size(), 1);
    QString anchor;
    QCOMPARE(phoneRecords(phone, "com.apple.Contacts", &anchor), onPhone);
    // A finished session leaves a new anchor; syncSendAndFinish passes such an anchor to its next
    // start.
    QVERIFY(!anchor.isEmpty());
}

void TestDevicePeriphery::syncSendAndFinish() {
    SimPhone phone;
    QVERIFY2(phone.startTrusted(true), qPrintable(phone.errorString()));
    const QJsonObject before = phoneRecords(phone, "com.apple.Contacts");
    mobiledevice_sync_client client;
    QJsonObject anna;
    // Clara is new to the phone. The number record points at her through the host id "host-c1",
    // which the phone has to rewrite to its own id.
    const QJsonObject clara{{kEntity, kContact}, {"first name", "Clara"}, {"last name", "Nowak"}};
    const QJsonObject number{{kEntity, "com.apple.contacts.Phone Number"},
                             {"contact", QJsonArray{"host-c1"}},
                             {"type", "mobile"},
                             {"value", "+48 600 000 001"}};
    PlistCFType firstMapping;
    PlistCFType lastMapping = PlistCFType::createCFString("untouched");
    QCOMPARE(
        thrownBy([&] {
            // Record "1" is one of the phone's own contacts. It is changed and sent back below as
            // the last batch.
            anna = receiveAll(phone.udid(), client).value("1").toObject();
            mobiledevice_sync_start_send_to_device_throw(client);
            // New records in a first batch, a changed one of the phone's in the last.
            firstMapping = mobiledevice_sync_send_throw(
                client, fromJson(QJsonObject{{"host-c1", clara}, {"host-p1", number}}), false, PlistCFType());
            anna.insert("last name", "Becker-Wolf");
            // true marks the final batch. It holds only a record the phone already knows, so no
            // mapping comes back and lastMapping turns null.
            lastMapping =
                mobiledevice_sync_send_throw(client, fromJson(QJsonObject{{"1", anna}}), true, PlistCFType());
        }),
        QString());
    // The phone gives its own ids to the records it did not know, and none for its own.
    const QJsonObject mapping = toJson(firstMapping).toObject();
    // QJsonObject keeps its keys sorted, so the comparison does not depend on the order the phone
    // sent them.
    QCOMPARE(QStringList(mapping.keys()), QStringList({"host-c1", "host-p1"}));
    QVERIFY(lastMapping.isNull());
    const QString claraId = mapping.value("host-c1").toString();
    const QString numberId = mapping.value("host-p1").toString();
    QVERIFY(!claraId.isEmpty() && claraId != numberId && !before.contains(claraId));
    // Nothing is kept before the run finishes.
    QCOMPARE(phoneRecords(phone, "com.apple.Contacts"), before);

    QCOMPARE(thrownBy([&] { mobiledevice_sync_send_finish_throw(client); }), QString());
    QString anchor;
    // Records are stored only after the finish reaches the phone, so this retries until 4 + 2 = 6
    // records are there. Each poll also refreshes anchor, so it holds the anchor of the last read.
    QTRY_COMPARE(phoneRecords(phone, "com.apple.Contacts", &anchor).size(), before.size() + 2);
    const QJsonObject after = phoneRecords(phone, "com.apple.Contacts");
    QCOMPARE(after.value(claraId).toObject(), clara);
    QJsonObject storedNumber = number;
    // The stored number's contact link now carries Clara's phone id instead of "host-c1".
    storedNumber.insert("contact", QJsonArray{claraId});
    QCOMPARE(after.value(numberId).toObject(), storedNumber);
    QCOMPARE(after.value("1").toObject().value("last name").toString(), QString("Becker-Wolf"));
    // Record "2" was not sent, so it must stay exactly as before.
    QCOMPARE(after.value("2"), before.value("2"));

    // The anchor of the finished run makes the next one fast.
    mobiledevice_sync_client next;
    QCOMPARE(thrownBy([&] {
                 mobiledevice_sync_start_throw(
                     phone.udid(),
                     _mobiledevice_sync_ctx("com.apple.Contacts", anchor, "2026-12-13 11-00-00 +0000"), next);
             }),
             QString());
    // The newest started event belongs to the start just above; the earlier one of this test was
    // slow.
    QCOMPARE(syncEvents(phone, "started").last().value("sync_type").toString(), QString("SDSyncTypeFast"));
}

void TestDevicePeriphery::syncWrongDirection_data() {
    // step picks the wrong move to make, error is the expected exception text, and phoneRefused
    // says whether the phone logs a refusal of its own.
    QTest::addColumn<int>("step");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("phoneRefused");
    // The phone ends the session when asked for its records while the computer sends.
    QTest::newRow("records asked while the computer sends")
        << 0 << QString("mobilesync_receive_changes failed. return %1.").arg(int(MOBILESYNC_E_CANCELLED))
        << true;
    // The phone ends the session when the computer sends before the phone handed it the turn.
    QTest::newRow("records sent before the turn")
        << 1
        << QString("mobilesync_ready_to_send_changes_from_computer failed. return %1.")
               .arg(int(MOBILESYNC_E_CANCELLED))
        << true;
    // The library checks the direction first: a second turn to the computer is refused before
    // anything reaches the phone.
    QTest::newRow("a second turn to the computer")
        << 2
        << QString("mobilesync_ready_to_send_changes_from_computer failed. return %1.")
               .arg(int(MOBILESYNC_E_WRONG_DIRECTION))
        << false;
}

void TestDevicePeriphery::syncWrongDirection() {
    QFETCH(int, step);
    QFETCH(QString, error);
    QFETCH(bool, phoneRefused);
    SimPhone phone;
    QVERIFY2(phone.startTrusted(true), qPrintable(phone.errorString()));
    const QJsonObject before = phoneRecords(phone, "com.apple.Contacts");
    const QJsonObject stranger{{kEntity, kContact}, {"first name", "Out of turn"}};
    mobiledevice_sync_client client;
    // Step 1 starts a session and, without receiving, sends a raw change message before taking the
    // turn. Steps 0 and 2 first receive all records and take the turn: step 0 then asks for
    // records again, and step 2 takes the turn a second time.
    const QString thrown = thrownBy([&] {
        if (step == 1) {
            mobiledevice_sync_start_throw(
                phone.udid(),
                _mobiledevice_sync_ctx("com.apple.Contacts", "---", "2026-12-13 10-00-00 +0000"), client);
            // A five-element message built by hand: command name, data class, records keyed by
            // host id, a false flag and a fixed string parameter. It goes out through the raw
            // library call so the client's own direction checks are bypassed.
            PlistCFType message = PlistCFType::createCFArray(
                {PlistCFType::createCFString("SDMessageProcessChanges"),
                 PlistCFType::createCFString("com.apple.Contacts"),
                 fromJson(QJsonObject{{"host-x", stranger}}), PlistCFType::createCFBoolean(false),
                 PlistCFType::createCFString("___EmptyParameterString___")});
            // The raw send itself succeeds. The phone's refusal only surfaces at the next call,
            // the turn request, which produces the expected error.
            QCOMPARE(mobilesync_send(client.client.get(), static_cast<plist_t>(message.ref())),
                     MOBILESYNC_E_SUCCESS);
            mobiledevice_sync_start_send_to_device_throw(client);
            // Returning here keeps step 1 out of the receive-then-turn path below.
            return;
        }
        receiveAll(phone.udid(), client);
        mobiledevice_sync_start_send_to_device_throw(client);
        if (step == 0) {
            mobiledevice_sync_start_recv_all_records_throw(client);
            PlistCFType entities;
            mobiledevice_sync_record_next_throw(client, entities, nullptr);
        } else {
            mobiledevice_sync_start_send_to_device_throw(client);
        }
    });
    // In every row the session ends without a finished event and without changing the stored
    // records.
    QCOMPARE(thrown, error);
    QCOMPARE(syncEvents(phone, "refused").size(), phoneRefused ? 1 : 0);
    QCOMPARE(syncEvents(phone, "finished").size(), 0);
    QCOMPARE(phoneRecords(phone, "com.apple.Contacts"), before);
}

void TestDevicePeriphery::syncTetheredSwitch() {
    // For a udid that no phone has, the call returns false rather than throwing.
    QVERIFY(!mobiledevice_sync_set_tethered_throw("0123456789abcdef0123456789abcdef01234567",
                                                  "com.apple.Contacts", true));
    SimPhone phone;
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    phone.useInThisProcess();
    QVERIFY(phone.command({{"cmd", "seed_pair"}}));
    // Clearing the log first means the order and SetValue checks below see only this call's
    // requests.
    QVERIFY(phone.clearRecord());
    QVERIFY(mobiledevice_sync_set_tethered_throw(phone.udid(), "com.apple.Contacts", true));
    QStringList order;
    for (const QJsonObject& o : phone.record("lockdown")) order << o.value("request").toString();
    QVERIFY(order.contains("StartSession"));
    // The value is set inside a lockdown session, so StartSession must be logged before SetValue.
    QVERIFY(order.indexOf("StartSession") < order.indexOf("SetValue"));
    const QList<QJsonObject> sets = phone.lockdownRequests("SetValue");
    QCOMPARE(sets.size(), 1);
    const QJsonObject args = sets.first().value("args").toObject();
    QCOMPARE(args.value("Domain").toString(), QString("com.apple.mobile.tethered_sync"));
    QCOMPARE(args.value("Key").toString(), QString("com.apple.Contacts"));
    // The setting is a dictionary whose DisableTethered entry carries the call's boolean argument.
    QCOMPARE(args.value("Value").toObject(), QJsonObject({{"DisableTethered", true}}));
    QCOMPARE(sets.first().value("label").toString(), QString("TAMBERLINOX"));

    // A second call with false logs a further SetValue; only the newest one is checked.
    QVERIFY(mobiledevice_sync_set_tethered_throw(phone.udid(), "com.apple.Contacts", false));
    QCOMPARE(phone.lockdownRequests("SetValue").last().value("args").toObject().value("Value").toObject(),
             QJsonObject({{"DisableTethered", false}}));
}

void TestDevicePeriphery::loaderStartUp() {
    // mobiledevice_init returns 1, shows no message box and leaves the stored path empty; only
    // mobiledevice_loader_ini sets it.
    QCOMPARE(mobiledevice_loader_ini_uwpiTunesPath(), QString());
    {
        guitest::BoxRecorder boxes;
        QCOMPARE(mobiledevice_init(), 1);
        QVERIFY(boxes.texts.isEmpty());
    }
    QCOMPARE(mobiledevice_loader_ini_uwpiTunesPath(), QString());
    QString error = "untouched";
    QStringList list{"a"};
    // Success returns 1, leaves the error text untouched and stores the path. A later call
    // replaces it, as the "/other" step shows.
    QCOMPARE(mobiledevice_loader_ini(error, "/opt/iTunes", list), 1);
    QCOMPARE(error, QString("untouched"));
    QCOMPARE(mobiledevice_loader_ini_uwpiTunesPath(), QString("/opt/iTunes"));
    QCOMPARE(mobiledevice_loader_ini(error, "/other", list), 1);
    QCOMPARE(mobiledevice_loader_ini_uwpiTunesPath(), QString("/other"));

    QProcessEnvironment env;
    env.insert("X", "1");
    // With an empty name the result is the helper's resource folder, ending in a slash. With a
    // name, the name is simply appended. The environment passed in is not changed: it still holds
    // exactly one key with its value.
    const QString folder = mobiledevice_exe32_path(QString(), env);
    QVERIFY(folder.endsWith("AppleMobileDeviceHelper.app/Contents/Resources/"));
    QCOMPARE(mobiledevice_exe32_path("helper", env), folder + "helper");
    QCOMPARE(env.value("X"), QString("1"));
    QCOMPARE(env.keys().size(), 1);
}

void TestDevicePeriphery::workingDeviceLockers() {
    // instance() returns the same table on every call.
    WorkingDeviceSet* set = WorkingDeviceSet::instance();
    QCOMPARE(WorkingDeviceSet::instance(), set);
    QVERIFY(!set->contains("phone"));
    QVERIFY(!set->get("phone").isValid());
    {
        // A locker writes its value under the key for its lifetime. The inner locker overwrites
        // the outer one's value, and its destructor removes the key outright instead of restoring
        // 1.
        WorkingDeviceLocker first("phone", 1);
        QCOMPARE(set->get("phone").toInt(), 1);
        {
            WorkingDeviceLocker second("phone", QString("two"));
            QCOMPARE(set->get("phone").toString(), QString("two"));
            QVERIFY(set->contains("phone"));
        }
        // The second locker took the key with it although the first still lives.
        QVERIFY(!set->contains("phone"));
        QVERIFY(!set->get("phone").isValid());
        // set stores a value with no locker, and removing a key that is absent does nothing.
        set->set("other", 5);
        set->remove("absent");
    }
    // The outer locker's destructor finds "phone" already gone and leaves the unrelated "other"
    // entry alone.
    QVERIFY(!set->contains("phone"));
    QCOMPARE(set->get("other").toInt(), 5);
    set->remove("other");
    QVERIFY(!set->contains("other"));
}

void TestDevicePeriphery::workingDeviceSetFromThreads() {
    // First calls of instance() race from many threads and all get one table; the
    // operations themselves run concurrently without losing entries.
    std::atomic<bool> go{false};
    QList<QThread*> threads;
    // Each thread writes only its own slot of seen and held, and the main thread reads them after
    // wait(), so the vectors need no lock.
    QVector<WorkingDeviceSet*> seen(8, nullptr);
    QVector<int> held(8, 0);
    for (int i = 0; i < 8; ++i) {
        threads << QThread::create([&, i] {
            // Busy-waits on the atomic flag so all eight threads reach their first instance() call
            // as close together as possible.
            while (!go) {
            }
            seen[i] = WorkingDeviceSet::instance();
            for (int k = 0; k < 200; ++k) {
                const QString key = QStringLiteral("t%1-%2").arg(i).arg(k);
                WorkingDeviceLocker lock(key, k);
                // held counts keys still present while their locker lives; with no lost entries
                // each thread reaches 200.
                if (seen[i]->contains(key)) ++held[i];
            }
            seen[i]->set(QStringLiteral("t%1").arg(i), i);
        });
        threads.last()->start();
    }
    go = true;
    for (QThread* t : threads) {
        // Each thread gets up to 30 seconds. It is deleted only after it has finished, since the
        // threads capture locals of this function.
        QVERIFY(t->wait(30000));
        delete t;
    }
    for (int i = 0; i < 8; ++i) {
        QCOMPARE(seen[i], WorkingDeviceSet::instance());
        QCOMPARE(held[i], 200);
        QCOMPARE(WorkingDeviceSet::instance()->get(QStringLiteral("t%1").arg(i)).toInt(), i);
        // Removing the per-thread keys leaves the shared table empty for later tests.
        WorkingDeviceSet::instance()->remove(QStringLiteral("t%1").arg(i));
    }
}

void TestDevicePeriphery::copyFolderTree() {
    QTemporaryDir src;
    const QString source = src.filePath("iTunes");
    QVERIFY(testutil::writeFile(source + "/iTunes.exe", "exe"));
    // A 100000-byte file checks that a larger file arrives intact, not only the small ones.
    QVERIFY(testutil::writeFile(source + "/Resources/a.dll", QByteArray(100000, 'a')));
    QVERIFY(testutil::writeFile(source + "/Resources/deep/b.dat", "b"));
    const QString root = testutil::tempHome() + "/tamberlinox_itunes";
    // The save folder is the copy root under the temporary home plus the last component of the
    // source path.
    const QDir save = CopyUWPItunesThread::uwpItunesSaveDir(source);
    QCOMPARE(QDir::cleanPath(save.absolutePath()), root + "/iTunes");
    QVERIFY(!CopyUWPItunesThread::isUWPItunesCopied(save));

    QCOMPARE(runCopy(source, true), 1);
    QCOMPARE(treeOf(root + "/iTunes"),
             QStringList({"Resources", "Resources/a.dll", "Resources/deep", "Resources/deep/b.dat",
                          "__CopyUWPItunesThread", "iTunes.exe"}));
    QCOMPARE(testutil::readFile(root + "/iTunes/Resources/a.dll"), QByteArray(100000, 'a'));
    QVERIFY(CopyUWPItunesThread::isUWPItunesCopied(save));

    // A second run without clearing keeps what is there, copies nothing and marks again.
    QVERIFY(testutil::writeFile(root + "/iTunes/iTunes.exe", "changed in the copy"));
    // The marker is deleted so the check after the next run shows that run writes it again.
    QVERIFY(QFile::remove(root + "/iTunes/__CopyUWPItunesThread"));
    QCOMPARE(runCopy(source, false), 1);
    QCOMPARE(testutil::readFile(root + "/iTunes/iTunes.exe"), QByteArray("changed in the copy"));
    QVERIFY(CopyUWPItunesThread::isUWPItunesCopied(save));

    // Clearing first removes the whole copy root, then copies again.
    QVERIFY(testutil::writeFile(root + "/stale/file", "x"));
    QCOMPARE(runCopy(source, true), 1);
    QVERIFY(!QFileInfo::exists(root + "/stale"));
    QCOMPARE(testutil::readFile(root + "/iTunes/iTunes.exe"), QByteArray("exe"));
    QVERIFY(CopyUWPItunesThread::isUWPItunesCopied(save));
}

void TestDevicePeriphery::copyEdgeSources() {
    // The same copy root is shared by all copy tests, so each case depends on what earlier ones
    // left there.
    const QString root = testutil::tempHome() + "/tamberlinox_itunes";
    QTemporaryDir src;
    // An empty folder: success, but no save folder and so no marker.
    QVERIFY(QDir().mkpath(src.filePath("Empty")));
    QCOMPARE(runCopy(src.filePath("Empty"), true), 1);
    QVERIFY(!QFileInfo::exists(root + "/Empty"));
    QVERIFY(!CopyUWPItunesThread::isUWPItunesCopied(
        CopyUWPItunesThread::uwpItunesSaveDir(src.filePath("Empty"))));

    // A single file lands in the copy root; its marker has no folder to go to.
    QVERIFY(testutil::writeFile(src.filePath("single.bin"), "one"));
    QCOMPARE(runCopy(src.filePath("single.bin"), true), 1);
    QCOMPARE(testutil::readFile(root + "/single.bin"), QByteArray("one"));
    QVERIFY(!CopyUWPItunesThread::isUWPItunesCopied(
        CopyUWPItunesThread::uwpItunesSaveDir(src.filePath("single.bin"))));

    // A missing source copies nothing and reports success.
    QCOMPARE(runCopy(src.filePath("missing"), true), 1);
    QCOMPARE(treeOf(root), QStringList());
    // A source ending in "/" names the copy root itself.
    QCOMPARE(
        QDir::cleanPath(CopyUWPItunesThread::uwpItunesSaveDir(src.filePath("Empty") + "/").absolutePath()),
        root);
}

void TestDevicePeriphery::copyFailure() {
    QTemporaryDir src;
    const QString source = src.filePath("iTunes");
    QVERIFY(testutil::writeFile(source + "/a.txt", "a"));
    const QString root = testutil::tempHome() + "/tamberlinox_itunes";
    // The target of one file is taken by a folder of the same name's path: its parent is
    // a file, so the copy into it fails.
    QVERIFY(testutil::writeFile(source + "/sub/b.txt", "b"));
    // Removing the root first leaves the planted file as the only conflict. clearFirst is false
    // below so the run does not delete it.
    g_delDirCascade(root);
    QVERIFY(testutil::writeFile(root + "/iTunes/sub", "a file where the folder belongs"));
    QStringList boxes;
    // A failed copy makes the run return 0 and show exactly one message box. No marker is written,
    // as the last check shows.
    QCOMPARE(runCopy(source, false, &boxes), 0);
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains("Can not copy iTunes files. "), qPrintable(boxes.first()));
    QVERIFY(!CopyUWPItunesThread::isUWPItunesCopied(CopyUWPItunesThread::uwpItunesSaveDir(source)));
}

TLX_TEST_MAIN(TestDevicePeriphery)
#include "tst_deviceperiphery.moc"
