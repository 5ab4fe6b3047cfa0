// The browse tree of a backup's file list and its category indexes.
#include <QHash>
#include <QMap>
#include <QRegularExpression>

#include <algorithm>
#include <functional>
#include <vector>

#include "itunes/BackupManifest.h"
#include "whatsapp/WhatsAppPlaces.h"

namespace {

using FileNode = BackupManifest::_FileNode;

// The domains of the system that share one namespace at the root of the tree.
const char kSystemDomains[] =
    "=Domain=MediaDomain=RootDomain=HomeDomain=SystemPreferencesDomain=MobileDeviceDomain=WirelessDomain="
    "DatabaseDomain=CameraRollDomain=HealthDomain=KeychainDomain=KeyboardDomain=ManagedPreferencesDomain=";

QRegularExpression ci(const char* pattern) {
    return QRegularExpression(QLatin1String(pattern), QRegularExpression::CaseInsensitiveOption);
}

bool equalsCi(const QString& a, const char* b) {
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// The file name up to its first ".".
QString baseName(const QString& name) {
    const int dot = name.indexOf(QLatin1Char('.'));
    return dot < 0 ? name : name.left(dot);
}

}  // namespace

// Enters a new node into the category indexes its record belongs to; domain and path are its
// record's, decoded.
static void categorize(BackupManifest& m, const FileNode* node, const QString& domain, const QString& path) {
    static const QRegularExpression rxDcim = ci("^Media/DCIM/\\d+APPLE/[^/\\.]+(\\.[^/\\.]+)");
    static const QRegularExpression rxThm =
        ci("^Media/PhotoData/MetaData/DCIM/\\d+APPLE/([^/\\.]+)(\\.[^/\\.]+)");
    static const QRegularExpression rxThmb =
        ci("^Media/DCIM/\\.THMB/[^/]+/\\d+APPLE___([^/\\.]+)(\\.[^/\\.]+)");
    static const QRegularExpression rxVoicemail = ci("^Library/Voicemail/(\\d+)\\.amr$");
    static const QRegularExpression rxRecording = ci("^Media/Recordings/([^/.]+\\.m4a)$");
    static const QRegularExpression rxSmsPart = ci("^Library/SMS/Parts/[^/]+/[^/]+/([^/]+)$");
    static const QRegularExpression rxSmsAttachment = ci("^Library/SMS/Attachments/([^/]+)/([^/]+)$");

    if (equalsCi(domain, "CameraRollDomain")) {
        const QRegularExpressionMatch dcim = rxDcim.match(path);
        if (dcim.hasMatch()) {
            const QString ext = dcim.captured(1);
            if (equalsCi(ext, ".mov"))
                m.cameraRollVideos.append(node);
            else if (equalsCi(ext, ".jpg") || equalsCi(ext, ".png"))
                m.cameraRollPhotos.append(node);
            return;
        }
        const QRegularExpressionMatch thm = rxThm.match(path);
        if (thm.hasMatch()) {
            if (equalsCi(thm.captured(2), ".thm")) m.cameraRollThumbnails.insert(thm.captured(1), node);
            return;
        }
        const QRegularExpressionMatch thmb = rxThmb.match(path);
        if (thmb.hasMatch() && (equalsCi(thmb.captured(2), ".jpg") || equalsCi(thmb.captured(2), ".png")))
            m.cameraRollThumbnails.insert(thmb.captured(1), node);
        return;
    }

    if (equalsCi(domain, "HomeDomain")) {
        struct Slot {
            const BackupManifest::_FileNode** field;
            const char* path;
        };
        const Slot homeSlots[] = {
            {&m.smsDb, "Library/SMS/sms.db"},
            {&m.addressBookDb, "Library/AddressBook/AddressBook.sqlitedb"},
            {&m.addressBookImagesDb, "Library/AddressBook/AddressBookImages.sqlitedb"},
            {&m.notesDb, "Library/Notes/notes.sqlite"},
            {&m.calendarDb, "Library/Calendar/Calendar.sqlitedb"},
            {&m.calendarExtrasDb, "Library/Calendar/Extras.db"},
            {&m.voicemailDb, "Library/Voicemail/voicemail.db"},
            {&m.safariBookmarksDb, "Library/Safari/Bookmarks.db"},
            {&m.callHistoryStore, "Library/CallHistoryDB/CallHistory.storedata"},
        };
        for (const Slot& slot : homeSlots) {
            if (*slot.field == nullptr && equalsCi(path, slot.path)) {
                *slot.field = node;
                return;
            }
        }
        const QRegularExpressionMatch vm = rxVoicemail.match(path);
        if (vm.hasMatch()) m.voicemails.insert(vm.captured(1).toInt(), node);
        return;
    }

    if (equalsCi(domain, "MediaDomain")) {
        if (m.recordingsDb == nullptr && equalsCi(path, "Media/Recordings/Recordings.db")) {
            m.recordingsDb = node;
            return;
        }
        const bool isSms = path.startsWith(QLatin1String("Library/SMS/"), Qt::CaseInsensitive);
        if (isSms) {
            if (node->item.isFolder()) return;
            const QString prefix = QStringLiteral("/var/mobile/");
            const int p = path.lastIndexOf(QLatin1String("-preview"), -1, Qt::CaseSensitive);
            if (p > 0) {
                m.smsFilesByDevicePath.insert(prefix + path.left(p) + QLatin1String("-preview"), node);
                const QString fileName = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
                if (fileName.contains(QLatin1String("-preview-left"), Qt::CaseInsensitive))
                    m.smsFilesByDevicePath.insert(prefix + path.left(p) + QLatin1String("-preview-left"),
                                                  node);
            } else {
                const int d = path.lastIndexOf(QLatin1Char('.'));
                m.smsFilesByDevicePath.insert(prefix + (d > 0 ? path.left(d) : path), node);
            }
            const QRegularExpressionMatch part = rxSmsPart.match(path);
            if (part.hasMatch()) {
                m.smsParts.insert(baseName(part.captured(1)), node);
                return;
            }
            const QRegularExpressionMatch att = rxSmsAttachment.match(path);
            if (att.hasMatch())
                m.smsAttachments.insert(att.captured(1) + QLatin1Char('/') + baseName(att.captured(2)), node);
            return;
        }
        const QRegularExpressionMatch rec = rxRecording.match(path);
        if (rec.hasMatch() && !node->item.isFolder()) m.recordings.insert(rec.captured(1), node);
        return;
    }

    if (equalsCi(domain, "WirelessDomain")) {
        if (m.callHistoryDb == nullptr && equalsCi(path, "Library/CallHistory/call_history.db"))
            m.callHistoryDb = node;
    }
}

namespace {

// Where the records of each domain go in the tree: the top folder (none for the system's shared
// root) and the prefix of their full paths. A list holds few domains and many records of each,
// so each domain is placed once.
class TreePlaces {
public:
    TreePlaces() : m_systemDomains(QLatin1String(kSystemDomains)) {}

    // The full path of a record of domain with relative path path; its top folder's name in
    // *topName ("" for the shared root).
    QString fullPath(const QString& domain, const QString& path, QString* topName) {
        static const QRegularExpression rxAppDomain(QStringLiteral("^AppDomain([^-]*)-(.+)"));
        auto place = m_places.constFind(domain);
        if (place == m_places.constEnd()) {
            Place made;
            const QRegularExpressionMatch app = rxAppDomain.match(domain);
            if (app.hasMatch()) {
                const QString kind = app.captured(1);
                made.topName =
                    kind.isEmpty() ? QStringLiteral("Applications") : QStringLiteral("AppDomain") + kind;
                made.prefix = made.topName + QLatin1Char('/') + app.captured(2);
                made.app = true;
            } else if (!m_systemDomains.contains(QLatin1Char('=') + domain + QLatin1Char('='))) {
                made.topName = domain;
                made.prefix = domain;
            } else {
                made.shared = true;
            }
            place = m_places.insert(domain, made);
        }
        *topName = place->topName;
        if (place->shared) return path;
        if (path.isEmpty() && place->app) return place->prefix;
        QString full;
        full.reserve(place->prefix.size() + 1 + path.size());
        full += place->prefix;
        full += QLatin1Char('/');
        full += path;
        return full;
    }

private:
    struct Place {
        QString topName;      // empty for the shared root
        QString prefix;       // what comes before "/" and the relative path
        bool app = false;     // an app's domain: an empty relative path names the app's folder
        bool shared = false;  // a domain of the system: the relative path alone
    };
    const QString m_systemDomains;
    QHash<QString, Place> m_places;
};

// Whether the copy of an export reads the node of full path path: WhatsApp's app and group
// containers (named in any letter case, as the copy finds them), without the media folders it
// leaves out ("Library/Media" of the app, "Message" and "Media" of the group). What lies below a
// folder the copy leaves out is never reached by it, whatever the tree holds there.
bool exportReads(const QString& path) {
    const QVector<QStringRef> parts = path.splitRef(QLatin1Char('/'));
    auto is = [&parts](int i, const char* name) {
        return parts.size() > i && parts.at(i).compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
    };
    if (is(0, "Applications"))
        return parts.size() == 1 || (is(1, waplaces::kBundleId) &&
                                     !(parts.size() > 4 && is(2, "Library") && is(3, waplaces::kMedia)));
    if (is(0, "AppDomainGroup"))
        return parts.size() == 1 ||
               (is(1, waplaces::kGroupId) &&
                !(parts.size() > 3 && (is(2, waplaces::kMessage) || is(2, waplaces::kMedia))));
    return false;
}

}  // namespace

void BackupManifest::clearTree() {
    for (FileNode* child : root.children) delete child;
    root.children.clear();
    cameraRollPhotos.clear();
    cameraRollVideos.clear();
    cameraRollThumbnails.clear();
    smsParts.clear();
    smsAttachments.clear();
    smsFilesByDevicePath.clear();
    for (const FileNode** slot :
         {&smsDb, &addressBookDb, &addressBookImagesDb, &notesDb, &calendarDb, &calendarExtrasDb,
          &recordingsDb, &voicemailDb, &safariBookmarksDb, &callHistoryDb, &callHistoryStore})
        *slot = nullptr;
    recordings.clear();
    voicemails.clear();
    m_partialTree = false;
}

void BackupManifest::parseInfo() {
    if (!root.children.isEmpty() && !m_partialTree) return;
    MBDBParser::MBDBItemMap read = currentRecordsThrow();
    m_treeState = m_readState;
    // The export's tree of a few containers gives way to the whole one.
    clearTree();
    records = std::move(read);
    buildTree(nullptr);
}

void BackupManifest::parseExportInfo() {
    if (!root.children.isEmpty()) return;
    TreePlaces places;
    QString topName;
    auto reads = [&places, &topName](const MBDBParser::_MBDBItem& record) {
        return exportReads(
            places.fullPath(record.domain.toString(), record.relativePath.toString(), &topName));
    };
    const QByteArray log = logStateBeforeRead();
    QByteArray read;
    records = MBDBParser::parseWantedThrow(*this, reads, MBDBParser::Enough(), &read);
    m_treeState = readState(read, log);
    buildTree(reads);
    m_partialTree = true;
}

void BackupManifest::buildTree(const std::function<bool(const MBDBParser::_MBDBItem&)>& keep) {
    // The records are sorted where they lie (the map is not changed while the tree is built), in
    // the order of compareMBDBItemLess, with each one's domain and path decoded once.
    struct Sorted {
        const MBDBParser::_MBDBItem* record;
        QString domain;
        QString path;
    };
    std::vector<Sorted> sorted;
    sorted.reserve(size_t(records.items.size()));
    for (auto it = records.items.cbegin(); it != records.items.cend(); ++it)
        if (!keep || keep(it.value()))
            sorted.push_back({&it.value(), it.value().domain.toString(), it.value().relativePath.toString()});
    // Stable, so that equal keys (which one file list cannot hold twice) keep a fixed order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) {
        const int byDomain = QString::compare(a.domain, b.domain, Qt::CaseSensitive);
        if (byDomain != 0) return byDomain < 0;
        return QString::compare(a.path, b.path, Qt::CaseSensitive) < 0;
    });

    TreePlaces places;
    QHash<QString, FileNode*> byPath;
    byPath.reserve(int(sorted.size()));

    for (const Sorted& entry : sorted) {
        const MBDBParser::_MBDBItem& record = *entry.record;
        const QString& domain = entry.domain;
        const QString& path = entry.path;
        QString topName;
        const QString fullPath = places.fullPath(domain, path, &topName);

        if (!topName.isEmpty() && !byPath.contains(topName)) {
            MBDBParser::_MBDBItem folderRecord;
            folderRecord.Mode = 0x4000;
            folderRecord.LastModified = 0;
            folderRecord.Size = 0;
            auto* top = new FileNode(&root, folderRecord, topName);
            root.children.append(top);
            byPath.insert(topName, top);
        }

        const int slash = fullPath.lastIndexOf(QLatin1Char('/'));
        const QString name = slash < 0 ? fullPath : fullPath.mid(slash + 1);
        if (name.isEmpty()) continue;
        if (byPath.contains(fullPath)) continue;

        FileNode* parentNode = slash < 0 ? &root : byPath.value(fullPath.left(slash), &root);
        auto* node = new FileNode(parentNode, record, name);
        parentNode->children.append(node);
        byPath.insert(fullPath, node);
        categorize(*this, node, domain, path);
    }
}
