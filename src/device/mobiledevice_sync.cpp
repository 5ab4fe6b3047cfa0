/*
 * Runs one data class through libimobiledevice's mobilesync service: the start opens the device,
 * starts the service and negotiates the anchors; each batch of the device's records is then
 * received and acknowledged; the computer's batches are sent, each followed by a request for the
 * remapping of new ids; and the run ends with finish. Each step needs the client stored in
 * mobiledevice_sync_client by the start, and any step called without one does nothing. A library
 * failure is turned into an exception via g_throwText, with the function name and code in the
 * message.
 */
#include "device/mobiledevice_sync.h"

#include <plist/plist.h>

#include <cstdlib>

#include "common/ThrowText.h"
#include "device/mobiledevice.h"

namespace {

// The version of the data class storage on the computer that mobilesync_start() tells the
// phone (its computer_data_class_version).
const uint64_t kComputerDataClassVersion = 106;

// [[noreturn]] lets callers throw without a following return.
[[noreturn]] void failCode(const char* what, int code) {
    g_throwText(QStringLiteral("%1 failed. return %2.").arg(QLatin1String(what)).arg(code));
}

}  // namespace

// Plain forwarder to the library call; no direction check is added here.
mobilesync_error_t mobilesync_ready_to_send_changes_from_computer_nocheck(mobilesync_client_t client) {
    return mobilesync_ready_to_send_changes_from_computer(client);
}

void mobiledevice_sync_start_throw(const QString& udid, const _mobiledevice_sync_ctx& ctx,
                                   mobiledevice_sync_client& client) {
    iDevice dev(udid);
    const idevice_error_t opened = dev.newDevice();
    if (opened != IDEVICE_E_SUCCESS)
        g_throwText(
            QStringLiteral("mobiledevice_sync_start_throw: open device failed. return %1.").arg(int(opened)));
    // The client is stored in the caller's record as soon as it is made, so it stays owned there
    // even when a later step throws.
    const mobilesync_error_t started =
        mobilesync_client_start_service(dev.device.get(), handleOut(client.client), g_mobiledeviceLabel);
    if (started != MOBILESYNC_E_SUCCESS)
        g_throwText(QStringLiteral("mobiledevice_sync_start_throw: start service failed. return %1.")
                        .arg(int(started)));

    MobilesyncAnchors anchors(mobilesync_anchors_new(ctx.deviceAnchor.toUtf8().constData(),
                                                     ctx.computerAnchor.toUtf8().constData()));
    // These are the library's answers for the run; the sync type starts as FAST before the call.
    mobilesync_sync_type_t syncType = MOBILESYNC_SYNC_TYPE_FAST;
    uint64_t deviceVersion = 0;
    char* description = nullptr;
    const mobilesync_error_t rc =
        mobilesync_start(client.client.get(), ctx.dataClass.toUtf8().constData(), anchors.get(),
                         kComputerDataClassVersion, &syncType, &deviceVersion, &description);
    // The anchors are only needed for the start request.
    anchors.reset();
    const QString detail = description ? QString::fromUtf8(description) : QString();
    // The library allocates the description; it is freed after being copied into detail, and
    // free() on null does nothing.
    std::free(description);
    if (rc != MOBILESYNC_E_SUCCESS)
        g_throwText(QStringLiteral("mobiledevice_sync_start_throw: start failed. return %1. %2")
                        .arg(int(rc))
                        .arg(detail));
}

void mobiledevice_sync_start_recv_all_records_throw(mobiledevice_sync_client& client) {
    // Without a started client the request is silently skipped.
    if (!client.client) return;
    const mobilesync_error_t rc = mobilesync_get_all_records_from_device(client.client.get());
    if (rc != MOBILESYNC_E_SUCCESS) failCode("mobilesync_get_all_records_from_device", rc);
}

bool mobiledevice_sync_record_next_throw(mobiledevice_sync_client& client, PlistCFType& entities,
                                         PlistCFType* actions) {
    if (!client.client) return false;
    plist_t entitiesNode = nullptr;
    plist_t actionsNode = nullptr;
    uint8_t isLast = 0;
    const mobilesync_error_t rc =
        mobilesync_receive_changes(client.client.get(), &entitiesNode, &isLast, &actionsNode);
    // Whatever arrived is owned here, also when the call failed.
    PlistCFType received(entitiesNode, true);
    // Both nodes are wrapped before the status check, so a throw below still frees them.
    PlistCFType receivedActions(actionsNode, true);
    if (rc != MOBILESYNC_E_SUCCESS) failCode("mobilesync_receive_changes", rc);
    entities = received;
    if (actions) *actions = receivedActions;
    // Each batch is acknowledged before the next one is asked for; isLast nonzero marks the final
    // batch and yields false.
    const mobilesync_error_t ack = mobilesync_acknowledge_changes_from_device(client.client.get());
    if (ack != MOBILESYNC_E_SUCCESS) failCode("mobilesync_acknowledge_changes_from_device", ack);
    return isLast == 0;
}

void mobiledevice_sync_start_send_to_device_throw(mobiledevice_sync_client& client) {
    if (!client.client) return;
    const mobilesync_error_t rc = mobilesync_ready_to_send_changes_from_computer_nocheck(client.client.get());
    if (rc != MOBILESYNC_E_SUCCESS) failCode("mobilesync_ready_to_send_changes_from_computer", rc);
}

PlistCFType mobiledevice_sync_send_throw(mobiledevice_sync_client& client, PlistCFType entities,
                                         bool isLastRecord, PlistCFType actions) {
    if (!client.client) return PlistCFType();
    const mobilesync_error_t rc = mobilesync_send_changes(
        client.client.get(), static_cast<plist_t>(entities.ref()), isLastRecord ? 1 : 0,
        actions.isNull() ? nullptr : static_cast<plist_t>(actions.ref()));
    if (rc != MOBILESYNC_E_SUCCESS) failCode("mobilesync_send_changes", rc);
    plist_t mapping = nullptr;
    const mobilesync_error_t remap = mobilesync_remap_identifiers(client.client.get(), &mapping);
    // Wrapped before the status check so the mapping is freed even when the call fails.
    PlistCFType result(mapping, true);
    if (remap != MOBILESYNC_E_SUCCESS) failCode("mobilesync_remap_identifiers", remap);
    return result;
}

void mobiledevice_sync_send_finish_throw(mobiledevice_sync_client& client) {
    if (!client.client) return;
    const mobilesync_error_t rc = mobilesync_finish(client.client.get());
    if (rc != MOBILESYNC_E_SUCCESS) failCode("mobilesync_finish", rc);
}

bool mobiledevice_sync_set_tethered_throw(const QString& udid, const QString& dataClass, bool disable) {
    // The value written is a dictionary {DisableTethered: disable}, stored in the tethered_sync
    // domain under the data class as its key; the answer of mobiledevice_set is returned
    // unchanged.
    PlistCFType value = PlistCFType::createCFDictionary();
    value.put(QStringLiteral("DisableTethered"), PlistCFType::createCFBoolean(disable));
    return mobiledevice_set(udid, QStringLiteral("com.apple.mobile.tethered_sync"), dataClass, value);
}
