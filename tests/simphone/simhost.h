#pragma once
// A minimal backup host on libimobiledevice's own calls, for the tests of the simulated
// iPhone that the stock client cannot drive: it opens the phone's backup service, sends a
// request, and reads or answers each device-link message itself.
#include <QByteArray>
#include <QList>
#include <QString>

#include <QMap>

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/mobilebackup2.h>
#include <plist/plist.h>

#include <cstdlib>

#include "device/DeviceHandles.h"

struct SimHost {
    // Freed in the reverse order: the AFC client, the backup client, the service
    // descriptor, the lockdown client, the device.
    IdeviceHandle device;
    LockdownHandle lockdown;
    ServiceHandle service;
    Backup2Handle client;
    AfcHandle afc;

    // One file of an upload: its two names, the data length of each block and the code
    // that ended it (0 success, 0x0B an error text).
    struct Upload {
        QByteArray phoneName, name, data, errorText;
        QList<int> blocks;
        int endCode = -1;
    };

    void close() {
        afc.reset();
        client.reset();
        service.reset();
        lockdown.reset();
        device.reset();
    }

    // Opens the phone's lockdown without a session.
    bool openPlain(const QByteArray& udid) {
        if (idevice_new_with_options(handleOut(device), udid.constData(), IDEVICE_LOOKUP_USBMUX) !=
            IDEVICE_E_SUCCESS)
            return false;
        return lockdownd_client_new(device.get(), handleOut(lockdown), "TAMBERLINOX") == LOCKDOWN_E_SUCCESS;
    }

    // Opens the phone's AFC service in a session (into afc).
    bool openAfc(const QByteArray& udid) {
        if (!openLockdown(udid) || lockdownd_start_service(lockdown.get(), "com.apple.afc",
                                                           handleOut(service)) != LOCKDOWN_E_SUCCESS)
            return false;
        return afc_client_new(device.get(), service.get(), handleOut(afc)) == AFC_E_SUCCESS;
    }

    // AFC's file information of a path as key -> value (empty when it failed).
    static QMap<QString, QString> afcInfo(afc_client_t afc, const char* path) {
        AfcList list;
        QMap<QString, QString> out;
        if (afc_get_file_info(afc, path, handleOut(list)) != AFC_E_SUCCESS) return out;
        char** p = list.get();
        for (int i = 0; p && p[i] && p[i + 1]; i += 2) out.insert(p[i], p[i + 1]);
        return out;
    }

    // Opens the phone's lockdown with a session (the pair record must be there).
    bool openLockdown(const QByteArray& udid) {
        if (idevice_new_with_options(handleOut(device), udid.constData(), IDEVICE_LOOKUP_USBMUX) !=
            IDEVICE_E_SUCCESS)
            return false;
        return lockdownd_client_new_with_handshake(device.get(), handleOut(lockdown), "TAMBERLINOX") ==
               LOCKDOWN_E_SUCCESS;
    }

    // Opens the backup service, exchanges versions and sends the request; false on any failure.
    bool start(const QByteArray& udid, const char* request = "Backup", plist_t options = nullptr) {
        if (!openLockdown(udid)) return false;
        if (lockdownd_start_service_with_escrow_bag(lockdown.get(), "com.apple.mobilebackup2",
                                                    handleOut(service)) != LOCKDOWN_E_SUCCESS)
            return false;
        if (mobilebackup2_client_new(device.get(), service.get(), handleOut(client)) !=
            MOBILEBACKUP2_E_SUCCESS)
            return false;
        double versions[2] = {2.0, 2.1};
        double remote = 0;
        if (mobilebackup2_version_exchange(client.get(), versions, 2, &remote) != MOBILEBACKUP2_E_SUCCESS)
            return false;
        return mobilebackup2_send_request(client.get(), request, udid.constData(), udid.constData(),
                                          options) == MOBILEBACKUP2_E_SUCCESS;
    }

    // The next device-link message: its name ("" when none came) and, in *msg, the message.
    QString next(plist_t* msg = nullptr) {
        plist_t m = nullptr;
        char* name = nullptr;
        if (mobilebackup2_receive_message(client.get(), &m, &name) != MOBILEBACKUP2_E_SUCCESS) {
            if (m) plist_free(m);
            free(name);
            return QString();
        }
        const QString n = QString::fromUtf8(name ? name : "");
        free(name);
        if (msg)
            *msg = m;
        else
            plist_free(m);
        return n;
    }

    bool status(int code, const char* description = nullptr) {
        plist_t empty = plist_new_dict();
        const bool ok = mobilebackup2_send_status_response(client.get(), code, description, empty) ==
                        MOBILEBACKUP2_E_SUCCESS;
        plist_free(empty);
        return ok;
    }

    bool raw(char* buf, uint32_t n) {
        uint32_t got = 0;
        while (got < n) {
            uint32_t r = 0;
            if (mobilebackup2_receive_raw(client.get(), buf + got, n - got, &r) != MOBILEBACKUP2_E_SUCCESS ||
                r == 0)
                return false;
            got += r;
        }
        return true;
    }
    bool length(uint32_t* n) {
        unsigned char b[4];
        if (!raw(reinterpret_cast<char*>(b), 4)) return false;
        *n = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
        return true;
    }
    bool bytes(uint32_t n, QByteArray* out) {
        out->resize(int(n));
        return n == 0 || raw(out->data(), n);
    }

    // Reads the files of one DLMessageUploadFiles up to its end mark (no status is sent).
    // False when the stream broke; *announced is set when a block length above maxBlock came.
    bool readUpload(QList<Upload>* files, uint32_t maxBlock = 1u << 20, uint32_t* announced = nullptr) {
        for (;;) {
            uint32_t n = 0;
            if (!length(&n)) return false;
            if (n == 0) return true;
            Upload u;
            if (!bytes(n, &u.phoneName) || !length(&n) || !bytes(n, &u.name)) return false;
            for (;;) {
                if (!length(&n) || n == 0) return false;
                if (n > maxBlock) {
                    if (announced) *announced = n;
                    return false;
                }
                QByteArray block;
                if (!bytes(n, &block)) return false;
                const int code = uchar(block.at(0));
                if (code == 0x0C) {
                    u.data += block.mid(1);
                    u.blocks << block.size() - 1;
                    continue;
                }
                u.endCode = code;
                if (code != 0) u.errorText = block.mid(1);
                break;
            }
            files->append(u);
        }
    }
};
