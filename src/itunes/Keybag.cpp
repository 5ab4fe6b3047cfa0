/*
 * Parses a keybag's tag-length-value records into keybag-level attributes and class-key groups,
 * then unlocks it. unlockWithPasscode rejects out-of-bound iteration counts, derives the password
 * key once and stores each password-wrapped class key, unwrapped, as KEY, which unwrapKeyForClass
 * then needs. Key buffers are cleansed with OPENSSL_cleanse before release.
 */
#include "itunes/Keybag.h"

#include "itunes/QOpenSSLEVPAES.h"

#include <QtEndian>

#include <openssl/crypto.h>
#include <openssl/evp.h>

// Membership is tested with QString::contains on this text, so a tag matches wherever its four
// characters appear in it.
const char* const CLASSKEY_TAGS = "CLAS WRAP WPKY KTYP PBKY";

namespace {

qint32 int32Of(const QByteArray& value) {
    // A missing tag gives an empty value and so 0; a longer value uses only its first four bytes.
    if (value.size() < 4) return 0;
    return qFromBigEndian<qint32>(value.constData());
}

// Wipes a buffer that held key material before it is released.
void wipe(QByteArray& bytes) {
    if (!bytes.isEmpty()) OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

bool pbkdf2(const QByteArray& password, const QByteArray& salt, qint32 iterations, const EVP_MD* md,
            QByteArray& out) {
    // A count below 1 is refused before OpenSSL runs, and any failure leaves out empty, never
    // holding partial key bytes.
    out = QByteArray(32, '\0');
    if (iterations < 1 ||
        !PKCS5_PBKDF2_HMAC(password.constData(), password.size(),
                           reinterpret_cast<const unsigned char*>(salt.constData()), salt.size(), iterations,
                           md, out.size(), reinterpret_cast<unsigned char*>(out.data()))) {
        wipe(out);
        return false;
    }
    return true;
}

bool passwordKey(const QByteArray& passcode, const _KeybagInfo& keybag, QByteArray& key) {
    const auto& attrs = keybag.attributes;
    const QByteArray salt = attrs.value(QStringLiteral("SALT"));
    const qint32 iter = int32Of(attrs.value(QStringLiteral("ITER")));
    // With both DPIC and DPSL present, the SHA-256 result over DPSL, not the password, feeds the
    // SHA-1 stage; the intermediate is wiped whether or not that stage succeeds.
    if (attrs.contains(QStringLiteral("DPIC")) && attrs.contains(QStringLiteral("DPSL"))) {
        QByteArray first;
        if (!pbkdf2(passcode, attrs.value(QStringLiteral("DPSL")),
                    int32Of(attrs.value(QStringLiteral("DPIC"))), EVP_sha256(), first))
            return false;
        const bool ok = pbkdf2(first, salt, iter, EVP_sha1(), key);
        wipe(first);
        return ok;
    }
    return pbkdf2(passcode, salt, iter, EVP_sha1(), key);
}

}  // namespace

QString keybagDamage(const _KeybagInfo& keybag) {
    const auto& attrs = keybag.attributes;
    const qint32 iter = int32Of(attrs.value(QStringLiteral("ITER")));
    if (iter > kKeybagMaxIter) return QStringLiteral("ITER %1 is above %2").arg(iter).arg(kKeybagMaxIter);
    // DPIC is bounded only when DPSL is present too, the same condition under which passwordKey
    // uses it.
    if (attrs.contains(QStringLiteral("DPIC")) && attrs.contains(QStringLiteral("DPSL"))) {
        const qint32 dpic = int32Of(attrs.value(QStringLiteral("DPIC")));
        if (dpic > kKeybagMaxDpic) return QStringLiteral("DPIC %1 is above %2").arg(dpic).arg(kKeybagMaxDpic);
    }
    return QString();
}

QByteArray derivePasswordKey(const QByteArray& passcode, const _KeybagInfo& keybag) {
    QByteArray key;
    // On failure the key has already been emptied, so an empty result stands for failure.
    passwordKey(passcode, keybag, key);
    return key;
}

qint32 _KeybagPros::getInt32(const QString& tag) const {
    return int32Of(value(tag));
}

_KeybagInfo parseKeybag(const QByteArray& blob) {
    _KeybagInfo info;
    _KeybagPros current;
    const QString tags = QString::fromLatin1(CLASSKEY_TAGS);
    const QString uuid = QStringLiteral("UUID");
    const QString wrap = QStringLiteral("WRAP");
    const QString clas = QStringLiteral("CLAS");
    const qint64 size = blob.size();
    qint64 pos = 0;
    // A record whose header or value runs past the end of the blob ends the reading;
    // what was read before it stays.
    while (size - pos >= 8) {
        const QString tag = QString::fromLatin1(blob.constData() + pos, 4);
        const quint32 length = qFromBigEndian<quint32>(blob.constData() + pos + 4);
        pos += 8;
        // The comparison is done in 64 bits, so a length near 2^32 cannot wrap past the end check.
        if (qint64(length) > size - pos) break;
        const QByteArray value = blob.mid(int(pos), int(length));
        pos += length;

        // The first UUID and the first WRAP belong to the keybag, and each later UUID opens a new
        // class key. For example, UUID a, WRAP 1, SALT s, UUID b, CLAS 3, WRAP 2, WPKY w gives
        // attributes UUID a, WRAP 1 and SALT s, and classKeys[3] = UUID b, CLAS 3, WRAP 2, WPKY w.
        if (tag == uuid && !info.attributes.contains(uuid)) {
            info.attributes.insert(uuid, value);
        } else if (tag == wrap && !info.attributes.contains(wrap)) {
            info.attributes.insert(wrap, value);
        } else if (tag == uuid) {
            if (current.contains(clas)) info.classKeys.insert(current.getInt32(clas), current);
            current.clear();
            current.insert(uuid, value);
        } else if (tags.contains(tag)) {
            current.insert(tag, value);
        } else {
            info.attributes.insert(tag, value);
        }
        // The group is stored again after every record once its CLAS is known, so later tags and
        // the final group, which no UUID closes, still reach classKeys. A later group with the
        // same CLAS replaces the earlier one.
        if (current.contains(clas)) info.classKeys.insert(current.getInt32(clas), current);
    }
    return info;
}

bool unlockWithPasscode(const QByteArray& passcode, _KeybagInfo& keybag) {
    // Counts far beyond real ones would keep the derivation running for hours.
    if (!keybagDamage(keybag).isEmpty()) return false;
    const QString wpky = QStringLiteral("WPKY");
    QByteArray key;
    bool derived = false;
    bool ok = true;
    // A keybag with no password-wrapped class key derives nothing and returns true.
    for (auto it = keybag.classKeys.begin(); it != keybag.classKeys.end(); ++it) {
        _KeybagPros& classKey = it.value();
        // Bit 2 of WRAP marks a class key that is wrapped by the password key.
        if (!classKey.contains(wpky) || !(classKey.getInt32(QStringLiteral("WRAP")) & 2)) continue;
        // The password key is derived once, when the first protected class key needs it.
        if (!derived) {
            derived = true;
            if (!passwordKey(passcode, keybag, key)) {
                ok = false;
                break;
            }
        }
        const QByteArray unwrapped = QOpenSSLEVPAES::aeswrap(key, classKey.value(wpky), false);
        // Class keys unwrapped before a failure, in ascending CLAS order, keep their KEY.
        if (unwrapped.isEmpty()) {
            ok = false;
            break;
        }
        classKey.insert(QStringLiteral("KEY"), unwrapped);
    }
    wipe(key);
    return ok;
}

QByteArray unwrapKeyForClass(const _KeybagInfo& keybag, int protectionClass, const QByteArray& wrappedKey) {
    const auto it = keybag.classKeys.constFind(protectionClass);
    // A class has a KEY only after unlockWithPasscode, so this needs an unlocked keybag.
    if (it == keybag.classKeys.constEnd() || wrappedKey.size() != 40) return QByteArray();
    return QOpenSSLEVPAES::aeswrap(it.value().value(QStringLiteral("KEY")), wrappedKey, false);
}
