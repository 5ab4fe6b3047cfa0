#pragma once
// The keybag of an encrypted iTunes backup: parsing, password unlock and key unwrapping.
// Keys live in memory only; nothing here logs or writes a password or a key.
#include <QByteArray>
#include <QMap>
#include <QString>

// One class key: its tags as read (UUID, CLAS, WRAP, WPKY, KTYP, PBKY) and, once
// the keybag is unlocked, KEY, the unwrapped 32-byte class key.
class _KeybagPros : public QMap<QString, QByteArray> {
public:
    // The tag's value read as a big-endian signed 32-bit integer; 0 when the tag is
    // absent or its value is shorter than four bytes.
    qint32 getInt32(const QString& tag) const;
};

// A parsed (and, after unlockWithPasscode, unlocked) keybag.
struct _KeybagInfo {
    // Keybag-level tags: the first UUID, the first WRAP, SALT, ITER, DPIC, DPSL and
    // every tag that is not a class-key tag.
    QMap<QString, QByteArray> attributes;
    // One entry per class key, by its CLAS value.
    QMap<int, _KeybagPros> classKeys;
};

// The tags that belong to a class key, separated by spaces.
extern const char* const CLASSKEY_TAGS;

// Reads a keybag blob of records (4-character tag, 32-bit big-endian length, value).
// Never fails: a malformed blob gives whatever groups were read within its bounds.
_KeybagInfo parseKeybag(const QByteArray& blob);

// The largest iteration counts a keybag may ask for: a hundred times the largest that real
// backups use (DPIC 10,000,000, ITER 10,000). A keybag asking for more is taken as damaged, so
// that the unlock never runs for hours.
const qint32 kKeybagMaxDpic = 1000000000;
const qint32 kKeybagMaxIter = 1000000;

// Empty for a keybag whose iteration counts are within those bounds; otherwise the text that
// says which count is out of bounds.
QString keybagDamage(const _KeybagInfo& keybag);

// The 32-byte password key of a keybag: PBKDF2-HMAC-SHA256 of the password over DPSL and
// DPIC when the keybag has both, then PBKDF2-HMAC-SHA1 over SALT and ITER. Empty when an
// iteration count is below 1. Counts are not bounded here: unlockWithPasscode refuses a damaged keybag. The
// caller holds the key in memory only.
QByteArray derivePasswordKey(const QByteArray& passcode, const _KeybagInfo& keybag);

// Derives the password key from the password's UTF-8 bytes and unwraps every class
// key protected by it, storing it as KEY. False when a protected class key does not
// unwrap (a wrong password) or the keybag is damaged (keybagDamage), true otherwise.
bool unlockWithPasscode(const QByteArray& passcode, _KeybagInfo& keybag);

// Unwraps a 40-byte wrapped key with the KEY of the given protection class; empty
// when the class has no unwrapped key, the input is not 40 bytes or it does not unwrap.
QByteArray unwrapKeyForClass(const _KeybagInfo& keybag, int protectionClass, const QByteArray& wrappedKey);
