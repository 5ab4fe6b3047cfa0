#pragma once
// Owners of libimobiledevice's handles: each alias frees its handle with the library's own
// free function when it goes. Where several handles of one conversation live together,
// they are freed in the reverse order of their declaration: declare the device first, then
// its lockdown client, then the service descriptor and the service client, so that a
// client is always freed before the device it talks through.
#include <libimobiledevice/afc.h>
#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/mobilebackup2.h>
#include <libimobiledevice/mobilesync.h>

#include <memory>
#include <type_traits>

// Calls freeFunction on a handle that is set; its result code tells nothing to act on.
template <auto freeFunction>
struct DeviceHandleFree {
    template <typename Handle>
    void operator()(Handle* handle) const {
        if (handle) freeFunction(handle);
    }
};

template <typename Handle, auto freeFunction>
using DeviceHandle = std::unique_ptr<std::remove_pointer_t<Handle>, DeviceHandleFree<freeFunction>>;

using IdeviceHandle = DeviceHandle<idevice_t, idevice_free>;
using LockdownHandle = DeviceHandle<lockdownd_client_t, lockdownd_client_free>;
using ServiceHandle = DeviceHandle<lockdownd_service_descriptor_t, lockdownd_service_descriptor_free>;
using AfcHandle = DeviceHandle<afc_client_t, afc_client_free>;
using Backup2Handle = DeviceHandle<mobilebackup2_client_t, mobilebackup2_client_free>;
using InstproxyHandle = DeviceHandle<instproxy_client_t, instproxy_client_free>;
using InstproxyOptions = DeviceHandle<plist_t, instproxy_client_options_free>;
using MobilesyncHandle = DeviceHandle<mobilesync_client_t, mobilesync_client_free>;
using MobilesyncAnchors = DeviceHandle<mobilesync_anchors_t, mobilesync_anchors_free>;
// A null-terminated list of strings the AFC client allocated (listings, file information).
using AfcList = DeviceHandle<char**, afc_dictionary_free>;

// The out-parameter of a library call that makes a handle: the owner takes what the call
// put there when the full expression of the call ends (as C++23's std::out_ptr does). The
// owner holds nothing yet inside that expression: test the call's code there, and use the
// handle in the next statement.
template <typename Owner>
class HandleOut {
public:
    using Pointer = typename Owner::pointer;

    explicit HandleOut(Owner& owner) : m_owner(owner) {}
    ~HandleOut() { m_owner.reset(m_raw); }
    HandleOut(const HandleOut&) = delete;
    HandleOut& operator=(const HandleOut&) = delete;

    operator Pointer*() { return &m_raw; }

private:
    Owner& m_owner;
    Pointer m_raw = nullptr;
};

template <typename Owner>
HandleOut<Owner> handleOut(Owner& owner) {
    return HandleOut<Owner>(owner);
}
