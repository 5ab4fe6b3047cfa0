// Keybag blobs from outside: parse them, unlock with a password, unwrap keys with what was
// found. Iteration counts are kept small here so that each input runs quickly.
#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QtEndian>

#include "itunes/Keybag.h"
#include "itunes/QOpenSSLEVPAES.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray blob(reinterpret_cast<const char*>(data), int(size));
    _KeybagInfo kb = parseKeybag(blob);
    for (const _KeybagPros& c : kb.classKeys) {
        (void)c.getInt32(QStringLiteral("CLAS"));
        (void)c.getInt32(QStringLiteral("WRAP"));
    }
    auto small = [&kb](const char* tag) {
        const QByteArray v = kb.attributes.value(QString::fromLatin1(tag));
        return v.size() < 4 || qFromBigEndian<qint32>(v.constData()) <= 64;
    };
    if (small("ITER") && small("DPIC")) {
        (void)unlockWithPasscode(blob.left(8), kb);
        for (auto it = kb.classKeys.cbegin(); it != kb.classKeys.cend(); ++it) {
            (void)unwrapKeyForClass(kb, it.key(), blob.right(40));
            (void)unwrapKeyForClass(kb, it.key(), it.value().value(QStringLiteral("WPKY")));
        }
    }
    // The key wrap itself, over the input's own bytes as key and data.
    if (size >= 2) {
        const int keyLen = (data[0] % 3 + 2) * 8;  // 16, 24 or 32
        const QByteArray key = blob.mid(1, keyLen);
        const QByteArray rest = blob.mid(1 + keyLen);
        (void)QOpenSSLEVPAES::aeswrap(key, rest, data[0] & 0x80);
    }
    return 0;
}
