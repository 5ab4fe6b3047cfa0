// The device udid check on arbitrary USB serial texts: whatever it accepts can name a
// folder safely (only hexadecimal digits and one "-", of a device udid's length).
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "device/mobiledevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString udid = QString::fromLatin1(reinterpret_cast<const char*>(data), int(size));
    if (!mobiledevice_isDeviceUdid(udid)) return 0;
    if (udid.size() != 40 && udid.size() != 25) std::abort();
    int dashes = 0;
    for (const QChar c : udid) {
        if (c == QLatin1Char('-')) {
            ++dashes;
            continue;
        }
        const ushort u = c.unicode();
        const bool hex = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
        if (!hex) std::abort();
    }
    if (dashes != (udid.size() == 25 ? 1 : 0)) std::abort();
    if (udid.size() == 25 && udid.at(8) != QLatin1Char('-')) std::abort();
    return 0;
}
