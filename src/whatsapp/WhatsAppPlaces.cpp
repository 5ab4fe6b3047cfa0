/*
 * Builds the backup domains and container-relative paths from the identifiers and folder names
 * declared in the header, joining parts with one slash.
 */
#include "whatsapp/WhatsAppPlaces.h"

namespace waplaces {

namespace {

// "folder/name".
QString joined(const char* folder, const QString& name) {
    // Adds exactly one slash and checks neither part, so a name that starts with a slash yields a
    // double slash.
    return QLatin1String(folder) + QLatin1Char('/') + name;
}

}  // namespace

QString appDomain() {
    return QStringLiteral("AppDomain-") + QLatin1String(kBundleId);
}

QString groupDomain() {
    return QStringLiteral("AppDomainGroup-") + QLatin1String(kGroupId);
}

QString chatStoragePath() {
    return joined(kDocuments, QLatin1String(kChatStorage));
}

QString chatSearchPath() {
    return joined(kDocuments, QLatin1String(kChatSearch));
}

QString contactsPath() {
    return joined(kDocuments, QLatin1String(kContacts));
}

QString profileFolderInLibrary() {
    return joined(kMedia, QStringLiteral("Profile"));
}

QString profilePictureFolder() {
    // Puts the media-root path under Library, giving Library/Media/Profile.
    return joined(kLibrary, profileFolderInLibrary());
}

QString groupPreferencesPath() {
    return joined(kLibrary,
                  QStringLiteral("Preferences/") + QLatin1String(kGroupId) + QStringLiteral(".plist"));
}

}  // namespace waplaces
