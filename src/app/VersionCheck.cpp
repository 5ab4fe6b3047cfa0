/*
 * Supports the daily version and notice requests. isDue compares the time stored in a state file
 * with now(), whose clock tests may replace. The two parse functions turn replies into a verdict
 * or a notice. storeCheckTime and storeNotice write state back through replaceFile. Files and
 * replies are read only up to their first NUL byte, and only regular files are read or replaced.
 */
#include "app/VersionCheck.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include "common/AppConstants.h"
#include "common/DataFolder.h"
#include "common/ServerBase.h"

namespace versioncheck {

namespace {

std::function<qint64()>& clock() {
    // Empty until setClockForTesting fills it; a function-local static exists before its first
    // use.
    static std::function<qint64()> c;
    return c;
}

// The bytes before the first NUL byte.
QByteArray beforeNul(const QByteArray& bytes) {
    const int nul = bytes.indexOf('\0');
    return nul < 0 ? bytes : bytes.left(nul);
}

// Replaces path whole with data. Only a regular file (or nothing) is replaced: opening
// a pipe or a device there could block the window.
void replaceFile(const QString& path, const QByteArray& data) {
    const QFileInfo info(path);
    // A symlink is refused even when it points to a regular file.
    if (info.exists() && (!info.isFile() || info.isSymLink())) return;
    // QSaveFile writes to a temporary file and renames it on commit, so a failed write leaves the
    // old file whole.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return;
    f.write(data);
    f.commit();
}

}  // namespace

qint64 now() {
    return clock() ? clock()() : QDateTime::currentSecsSinceEpoch();
}

void setClockForTesting(std::function<qint64()> c) {
    clock() = std::move(c);
}

bool isDue() {
    const QString path = g_lastCheckVersionTimeFilePath();
    // Only a regular file is read: a pipe or a device there could block the window.
    if (!QFileInfo(path).isFile()) return true;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return true;
    // At most 64 bytes are read: a decimal time needs far fewer, and a large file is never loaded.
    const QByteArray text = beforeNul(f.read(64));
    bool ok = false;
    const qint64 stored = QString::fromLatin1(text).toLongLong(&ok);
    // Text such as "12x", or an empty file, fails the conversion and makes the check due.
    if (!ok || stored == 0) return true;
    const qint64 age = now() - stored;
    // Example: stored 1000 and now 87400 give age 86400, below kCheckInterval, so not due; at
    // 87401 the check is due. A negative age, from a clock set back, is due too.
    return age < 0 || age >= kCheckInterval;
}

void storeCheckTime(qint64 seconds) {
    replaceFile(g_lastCheckVersionTimeFilePath(), QByteArray::number(seconds));
}

QUrl versionRequestUrl() {
    return g_serverUrl(QStringLiteral("/sms_check_update.php?pid=%1&ver=%2&q=1")
                           .arg(QLatin1String(kProductId))
                           .arg(appconst::kBuildNumber));
}

QUrl noticeRequestUrl() {
    return g_serverUrl(QStringLiteral("/adv.php?pid=%1").arg(QLatin1String(kProductId)));
}

VersionAnswer parseVersionAnswer(int status, const QByteArray& body) {
    VersionAnswer answer;
    if (status != 200) return answer;
    const QString text = QString::fromLatin1(beforeNul(body));
    if (!text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) &&
        !text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) {
        answer.kind = VersionAnswer::Current;
        return answer;
    }
    answer.kind = VersionAnswer::Obsolete;
    // Obsolete is decided before the address is checked: a link that fails the strict parse, has
    // no host or has another scheme still means Obsolete, with downloadUrl left empty.
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (url.isValid() && !url.host().isEmpty() &&
        (scheme == QLatin1String("http") || scheme == QLatin1String("https")))
        answer.downloadUrl = url.toString(QUrl::FullyEncoded);
    return answer;
}

QString parseNoticeAnswer(int status, const QByteArray& body) {
    if (status != 200) return QString();
    QString text = QString::fromUtf8(beforeNul(body));
    if (!text.startsWith(QLatin1String("<a"), Qt::CaseInsensitive)) return QString();
    // Anchored at the start, so only the opening tag gets the style; later "<a" tags keep their
    // own.
    static const QRegularExpression open(QStringLiteral("^<a"), QRegularExpression::CaseInsensitiveOption);
    text.replace(open,
                 QStringLiteral("<a style=\"color:%1;text-decoration:none;\"").arg(QLatin1String("#FF8B00")));
    return text;
}

void storeNotice(const QString& notice) {
    replaceFile(g_lastAdvFilePath(), notice.toUtf8());
}

QString pageUrl(Page page) {
    switch (page) {
        case Page::Help:
            return g_serverUrl(QStringLiteral("/lanterquay/help.html")).toString();
        case Page::Feedback:
            return g_serverUrl(QStringLiteral("/support.html")).toString();
        case Page::Home:
            return g_serverUrl(QStringLiteral("/lanterquay.html")).toString();
        case Page::CheckUpdate:
            break;
    }
#ifdef Q_OS_MACOS
    const char* sys = "macx";
#else
    const char* sys = "linux";
#endif
    // Page::CheckUpdate leaves the switch and ends up here.
    return g_serverUrl(QStringLiteral("/sms_check_update.php?pid=%1&ver=%2&vs=%3&sys=%4")
                           .arg(QLatin1String(kProductId))
                           .arg(appconst::kBuildNumber)
                           .arg(123456)
                           .arg(QLatin1String(sys)))
        .toString();
}

}  // namespace versioncheck
