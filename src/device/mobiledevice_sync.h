#pragma once
// One data class of the phone's sync service driven through libimobiledevice's mobilesync
// client: start with the two anchors, receive the device's records, send the computer's,
// take the remapping of new record ids, finish; and the tethered-sync switch of a data
// class. All but the switch throw std::runtime_error with the library's code.
#include <QString>

#include <libimobiledevice/mobilesync.h>

#include "common/PlistCFType.h"
#include "device/DeviceHandles.h"

struct _mobiledevice_sync_ctx {
    _mobiledevice_sync_ctx(const QString& dataClass_, const QString& deviceAnchor_,
                           const QString& computerAnchor_)
        : dataClass(dataClass_), deviceAnchor(deviceAnchor_), computerAnchor(computerAnchor_) {}

    QString dataClass;
    QString deviceAnchor;
    QString computerAnchor;
};

// The caller's record of a started run: the library's client, null while none is
// started. The record owns the client and frees it when it goes.
struct mobiledevice_sync_client {
    MobilesyncHandle client;
};

// Tells the device that the computer is about to send changes; 0 on success. The
// library installed here offers only the form that checks the run's direction first, so
// this calls it: in a run that has already turned to sending from the computer it fails
// with MOBILESYNC_E_WRONG_DIRECTION.
mobilesync_error_t mobilesync_ready_to_send_changes_from_computer_nocheck(mobilesync_client_t client);

void mobiledevice_sync_start_throw(const QString& udid, const _mobiledevice_sync_ctx& ctx,
                                   mobiledevice_sync_client& client);
void mobiledevice_sync_start_recv_all_records_throw(mobiledevice_sync_client& client);
// Receives one batch of records and acknowledges it; true while more follow. With
// actions null, the batch's actions are dropped.
bool mobiledevice_sync_record_next_throw(mobiledevice_sync_client& client, PlistCFType& entities,
                                         PlistCFType* actions);
void mobiledevice_sync_start_send_to_device_throw(mobiledevice_sync_client& client);
// Sends one batch and answers the device's remapping of record ids (null when none).
PlistCFType mobiledevice_sync_send_throw(mobiledevice_sync_client& client, PlistCFType entities,
                                         bool isLastRecord, PlistCFType actions);
void mobiledevice_sync_send_finish_throw(mobiledevice_sync_client& client);
// Switches tethered sync of the data class; true when the device took the value. Never throws.
bool mobiledevice_sync_set_tethered_throw(const QString& udid, const QString& dataClass, bool disable);
