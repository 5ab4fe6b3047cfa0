#pragma once
// The daily requests to the vendor's server (is this build still current, and the
// status-bar notice), their state files, and the addresses of the vendor's pages.
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>

namespace versioncheck {

constexpr const char* kProductId = "7C1E93A05B2D4F68A9E0C3D15B7F2A46";
// A stored check younger than this many seconds makes the requests wait for a later start.
constexpr qint64 kCheckInterval = 86401;

// Seconds since 1970 (UTC) as the daily requests see them.
qint64 now();
// For tests only: the clock now() reads; an empty function restores the system clock.
void setClockForTesting(std::function<qint64()> clock);

// True when the daily requests are due: "last-check-version-time" is missing, cannot
// be read, holds no number or 0, lies in the future, or is at least kCheckInterval
// seconds old.
bool isDue();

// Writes the time of a check to "last-check-version-time" (decimal, no line end),
// replacing the file whole; a failure is not reported.
void storeCheckTime(qint64 seconds);

// Addresses of the two daily requests.
QUrl versionRequestUrl();
QUrl noticeRequestUrl();

// What a complete version answer means.
struct VersionAnswer {
    enum Kind { Ignored, Current, Obsolete } kind = Ignored;
    // For Obsolete: the download address when it is an http or https address that
    // may be handed to the browser; empty otherwise.
    QString downloadUrl;
};
// Status other than 200: Ignored. A text (up to the first NUL byte) that starts with
// "http://" or "https://", in any letter case: Obsolete. Anything else: Current.
VersionAnswer parseVersionAnswer(int status, const QByteArray& body);

// The notice to show for a complete notice answer: the text (UTF-8, up to the first
// NUL byte) with its opening "<a" replaced by an orange, underline-free link tag; empty
// when the status is not 200 or the text does not start with "<a" in any letter case.
QString parseNoticeAnswer(int status, const QByteArray& body);

// Writes the notice to "last-adv" (UTF-8), replacing the file whole; a failure is not
// reported.
void storeNotice(const QString& notice);

// The vendor's pages opened by the Help, Feedback, Home and Check for Update commands.
enum class Page { Help, Feedback, Home, CheckUpdate };
QString pageUrl(Page page);

}  // namespace versioncheck
