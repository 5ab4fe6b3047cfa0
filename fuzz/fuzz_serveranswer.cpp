// The vendor server's answers on arbitrary bytes: the version answer never hands
// anything but an http or https address with a host to the browser, a notice is
// either refused or keeps the text after its opening tag unchanged, and the restore
// option is read without an exception escaping, from the bytes before the first zero
// byte only.
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/RestoreOption.h"
#include "app/VersionCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), int(size));
    const versioncheck::VersionAnswer answer = versioncheck::parseVersionAnswer(200, body);
    if (!answer.downloadUrl.isEmpty()) {
        if (answer.kind != versioncheck::VersionAnswer::Obsolete) std::abort();
        const QUrl url(answer.downloadUrl, QUrl::StrictMode);
        const QString scheme = url.scheme();
        if (!url.isValid() || url.host().isEmpty() || (scheme != "http" && scheme != "https")) std::abort();
        if (answer.downloadUrl.contains(QLatin1Char(' ')) || answer.downloadUrl.contains(QLatin1Char('"')))
            std::abort();
    }
    if (versioncheck::parseVersionAnswer(404, body).kind != versioncheck::VersionAnswer::Ignored)
        std::abort();

    const QString notice = versioncheck::parseNoticeAnswer(200, body);
    if (!notice.isEmpty()) {
        const QString prefix = QStringLiteral("<a style=\"color:#FF8B00;text-decoration:none;\"");
        if (!notice.startsWith(prefix)) std::abort();
        const int nul = body.indexOf('\0');
        const QString text = QString::fromUtf8(nul < 0 ? body : body.left(nul));
        if (notice.mid(prefix.size()) != text.mid(2)) std::abort();
    }

    int mode = 7;
    const bool read = g_readRestoreOption(body, &mode);
    if (!read && mode != 7) std::abort();  // nothing stored on failure
    int again = 7;
    const QByteArray cut = body.left(body.indexOf('\0') < 0 ? body.size() : body.indexOf('\0'));
    if (g_readRestoreOption(cut + QByteArray("\0{\"system_mode\":9}", 18), &again) != read) std::abort();
    if (read && again != mode) std::abort();
    return 0;
}
