// The text conversions of what a store holds: stored media paths (plain, encoded, kept
// inside the media folder), decomposed and encoded file names, JIDs and profile names,
// emoji escapes and a media item's contact-card names. The input is UTF-8 text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QDir>
#include <QString>

#include "common/SafePath.h"
#include "common/emoji_replace.h"
#include "common/pathutil.h"
#include "common/utf8mac.h"
#include "db/StoredMediaPath.h"
#include "whatsapp/WARecords.h"

namespace {

QString keepCode(void*, QString code) {
    return QStringLiteral("[") + code + QStringLiteral("]");
}

// The emoji's own characters again: a sequence's code points, or the single one.
QString backToText(void*, QString code) {
    QString out;
    for (const QString& part : code.split(QLatin1Char('-'))) {
        bool ok = false;
        const uint cp = part.toUInt(&ok, 16);
        if (!ok || cp > 0x10FFFF) abort();
        out += QString::fromUcs4(&cp, 1);
    }
    return out;
}

QString withoutSelectors(QString text) {
    return text.remove(QChar(0xFE0F));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    static const QDir root(QStringLiteral("/nonexistent-tlx-fuzz-root/Library"));

    (void)storedmedia::relativePath(text);
    const bool safe = storedmedia::isSafe(text);
    const QString clean = storedmedia::cleanRelativePath(text);
    (void)storedmedia::cleanEncodedRelativePath(text);
    bool isFile = false;
    const QString resolved = storedmedia::resolve(root, text, &isFile);
    const QString resolvedEncoded = storedmedia::resolveEncoded(root, text);
    // The resolver for many paths answers as the single look-ups do: the plain path, or the
    // encoded one where the plain one names no file.
    safepath::InsideResolver resolver(root);
    bool eitherIsFile = true;
    const QString either = storedmedia::resolveEither(resolver, text, &eitherIsFile);
    if (either != (resolved.isEmpty() || isFile ? resolved : resolvedEncoded) || eitherIsFile) abort();
    // A path that stays inside the folder never resolves outside it.
    if (safe && !resolved.isEmpty() && !resolved.startsWith(root.absolutePath() + QLatin1Char('/'))) abort();
    if (!safe && !clean.isEmpty()) abort();
    (void)safepath::isSafeFileName(text);

    const QString decomposed = utf8mac_to(text);
    (void)utf8mac_from(decomposed);
    const QString encoded = pathutil::encodeFileName(text);
    (void)pathutil::decodeFileName(encoded);
    (void)pathutil::decodeFileName(text);
    const QString win = pathutil::encodeFileNameWin(text);
    (void)pathutil::decodeFileNameWin(win);

    JIDType type;
    (void)isJIDValid(text, &type);
    (void)getProfileName(text);
    (void)emoji_replace(text, keepCode, nullptr);
    // Text decoded from UTF-8 holds no lone surrogate: every emoji, single or sequence, gives
    // back its characters, and nothing but the selectors inside sequences is taken away.
    if (withoutSelectors(emoji_replace(text, backToText, nullptr)) != withoutSelectors(text)) abort();

    _MediaItem media;
    media.ZVCARDNAME = text;
    media.vCards << text;
    (void)media.vcardDisplayName();
    (void)media.vCardFileNamePrefix(7);
    return 0;
}
