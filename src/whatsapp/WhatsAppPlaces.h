#pragma once
// Where WhatsApp keeps its files on an iPhone: its bundle and group identifiers, the backup
// domains of its two containers and the layout inside them. The program's caches and local
// databases keep the same layout, so these names serve them too.
#include <QString>

namespace waplaces {

// WhatsApp's bundle identifier; also the name of its app container's folder in a cache or a
// virtual iPhone's folder.
inline constexpr char kBundleId[] = "net.whatsapp.WhatsApp";
// The app group WhatsApp shares with its extensions: its group container's identifier.
inline constexpr char kGroupId[] = "group.net.whatsapp.WhatsApp.shared";

// The app container's folder of the databases.
inline constexpr char kDocuments[] = "Documents";
// The app container's folder of media and preferences; a store's media root.
inline constexpr char kLibrary[] = "Library";
// The folder of the chats' media, inside "Library" (and at the top of the group container
// before WhatsApp 2.18.40).
inline constexpr char kMedia[] = "Media";
// The group container's folder whose "Media" holds the chats' media from WhatsApp 2.18.40 on.
inline constexpr char kMessage[] = "Message";

// The message store.
inline constexpr char kChatStorage[] = "ChatStorage.sqlite";
// The full-text search index of the messages.
inline constexpr char kChatSearch[] = "ChatSearch.sqlite";
// The contacts WhatsApp knows.
inline constexpr char kContacts[] = "Contacts.sqlite";
// The newer contacts database, when there is one beside "Contacts.sqlite".
inline constexpr char kContactsV2[] = "ContactsV2.sqlite";

// The backup domain of the app container: "AppDomain-net.whatsapp.WhatsApp".
QString appDomain();
// The backup domain of the group container: "AppDomainGroup-group.net.whatsapp.WhatsApp.shared".
QString groupDomain();

// In the app container: "Documents/ChatStorage.sqlite".
QString chatStoragePath();
// In the app container: "Documents/ChatSearch.sqlite".
QString chatSearchPath();
// In the app container: "Documents/Contacts.sqlite".
QString contactsPath();
// In the app container (and beside a local store): "Library/Media/Profile", the chats'
// and contacts' pictures.
QString profilePictureFolder();
// The same folder inside a media root ("Library"): "Media/Profile".
QString profileFolderInLibrary();
// In the app container: the group's preferences, which name WhatsApp's version
// ("Library/Preferences/group.net.whatsapp.WhatsApp.shared.plist").
QString groupPreferencesPath();

}  // namespace waplaces
