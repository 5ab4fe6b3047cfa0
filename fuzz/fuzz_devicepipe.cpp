// The pipe channel's reader of responses on arbitrary bytes from the peer: framing
// (lengths of any value, short payloads) and the property lists behind them. Every answer
// is a parsed list or the null value, and nothing is read beyond what the peer sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <unistd.h>

#include "common/PlistCFType.h"
#include "device/mobiledevice_pipe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // What fits into the pipe at once, so that the peer's write never waits for the reader.
    if (size > 60000) return 0;
    mobiledevice_pipe pipe(1);
    if (!pipe.create()) return 0;
    const int peer = pipe.peerWriteDescriptor().toInt();
    if (size > 0 && ::write(peer, data, size) != ssize_t(size)) std::abort();
    for (size_t i = 0; i < size / 4 + 1; ++i) {
        const PlistCFType answer = pipe.readReponse();
        if (answer.isNull()) break;
        (void)answer.CFPropertyListToBytes(100);
    }
    return 0;
}
