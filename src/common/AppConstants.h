#pragma once
// Values that the whole program shares: the program's own identity and
// WhatsApp's server names. The test fixtures use the same values.
#include <QString>

namespace appconst {

constexpr const char* kAppTitle = "Tamberlinox";
constexpr const char* kAppVersion = "1.0.0";
constexpr int kBuildNumber = 203;
constexpr const char* kSupportEmail = "support@tamberlinox.example";

// WhatsApp's server domains: personal chats and groups.
constexpr const char* kUserServer = "s.whatsapp.net";
constexpr const char* kGroupServer = "g.us";

// The longest chain of parent messages (replies to replies) that is read or copied; a
// longer chain is cut there. Real stores nest one or two levels.
constexpr int kMaxParentDepth = 32;

// "@" + server, as chat addresses end.
inline QString userSuffix() {
    return QStringLiteral("@") + QLatin1String(kUserServer);
}
inline QString groupSuffix() {
    return QStringLiteral("@") + QLatin1String(kGroupServer);
}

}  // namespace appconst
