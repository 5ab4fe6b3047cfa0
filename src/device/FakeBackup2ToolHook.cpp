/*
 * Keeps only part of a device backup. Files whose names are in keepNames, files of the wanted
 * bundles' containers and the backup's description files are kept. With includeNonAppData, data
 * outside any app container is kept as well. Every file the phone sends is recorded in
 * dname.sqlite (dnameDb) with its domain name, whether it was kept, its times and its size, and
 * listings of the short folders answer from those records. beginThrow runs first, then
 * takePhoneRead fills the app containers that decisions use. recvFileBegin hands its decision to
 * the recvFileOpenWrite that follows.
 */
#include "common/PrivateFolder.h"
#include "device/FakeBackup2ToolHook.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <libimobiledevice/installation_proxy.h>
#include <plist/plist.h>

#include "common/ThrowText.h"
#include "device/mobiledevice.h"

namespace {

QString lastComponent(const QString& path) {
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

bool isFileIdName(const QString& name) {
    static const QRegularExpression re(QStringLiteral("\\A[0-9a-fA-F]{40}\\z"));
    return re.match(name).hasMatch();
}

}  // namespace

FakeBackup2ToolHook::FakeBackup2ToolHook() {
    // Compared with the last component in lower case, so "Manifest.db" and "Status.plist" both
    // match.
    keepNames << QStringLiteral("info.plist") << QStringLiteral("status.plist")
              << QStringLiteral("manifest.mbdb") << QStringLiteral("manifest.mbdx")
              << QStringLiteral("manifest.db") << QStringLiteral("manifest.plist")
              << QStringLiteral("80fa782261261e54bb73c0253e5b6beefb6a2f39");
}

FakeBackup2ToolHook::~FakeBackup2ToolHook() = default;

QString FakeBackup2ToolHook::uuidOf(const QString& text) {
    static const QRegularExpression re(
        QStringLiteral("([a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12})"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(text);
    // The first UUID anywhere in text, upper-cased: "x/ab12cd34-0000-1111-2222-333344445555/y"
    // gives "AB12CD34-0000-1111-2222-333344445555". It is empty when text holds none.
    return m.hasMatch() ? m.captured(1).toUpper() : QString();
}

FakeBackup2ToolHook::AppContainers FakeBackup2ToolHook::readAppContainers(
    const QString& udid, const std::function<bool()>& stopped) {
    AppContainers out;
    // A reader given no stop function never stops early. Every early return answers an empty
    // AppContainers, which adds nothing when taken in.
    const auto stop = [&stopped] { return stopped && stopped(); };
    iDevice dev(udid);
    if (stop() || dev.newDevice() != IDEVICE_E_SUCCESS) return out;
    if (stop() || dev.lockdowndWithHandshake() != LOCKDOWN_E_SUCCESS) return out;
    if (stop()) return out;
    // The proxy is started on the session already open (one lockdown session fewer than
    // instproxy_client_start_service, which opens its own with the same label).
    ServiceHandle service;
    const bool serviceStarted =
        lockdownd_start_service(dev.client.get(), "com.apple.mobile.installation_proxy",
                                handleOut(service)) == LOCKDOWN_E_SUCCESS;
    if (!serviceStarted || !service || stop()) return out;
    // Declared after dev: the proxy goes before the device on every way out.
    InstproxyHandle proxy;
    const bool started =
        instproxy_client_new(dev.device.get(), service.get(), handleOut(proxy)) == INSTPROXY_E_SUCCESS;
    // The descriptor is needed only to make the client, so it is freed whether or not the client
    // was made.
    service.reset();
    if (!started || !proxy || stop()) return out;
    InstproxyOptions options(instproxy_client_options_new());
    instproxy_client_options_add(options.get(), "ApplicationType", "User", nullptr);
    instproxy_client_options_set_return_attributes(options.get(), "CFBundleIdentifier", "Container",
                                                   "GroupContainers", nullptr);
    plist_t result = nullptr;
    const instproxy_error_t rc = instproxy_browse(proxy.get(), options.get(), &result);
    options.reset();
    // The options and the proxy are freed before the reply is walked; only result is needed from
    // here.
    proxy.reset();
    const PlistCFType apps(result, true);
    if (rc != INSTPROXY_E_SUCCESS) return out;
    for (const PlistCFType& app : apps.array_items()) {
        if (!app.isCFDictionary()) continue;
        const QString bundle = app.get(QStringLiteral("CFBundleIdentifier")).CFStringQString();
        QSet<QString> uuids;
        const QString container = uuidOf(app.get(QStringLiteral("Container")).CFStringQString());
        if (!container.isEmpty()) {
            uuids.insert(container);
            out.all.insert(container);
        }
        const PlistCFType groups = app.get(QStringLiteral("GroupContainers"));
        if (groups.isCFDictionary()) {
            for (const auto& g : groups.dict_items()) {
                const QString u = uuidOf(g.second.CFStringQString());
                if (u.isEmpty()) continue;
                uuids.insert(u);
                out.all.insert(u);
            }
        }
        // Every dictionary item gets an entry, even one that names no container UUID.
        out.byBundle.insert(bundle, uuids);
    }
    return out;
}

Backup2ToolHook::PhoneReader FakeBackup2ToolHook::phoneReader(const QString& udid) const {
    return
        [udid](const std::function<bool()>& stopped) { return std::any(readAppContainers(udid, stopped)); };
}

void FakeBackup2ToolHook::takePhoneRead(const std::any& read) {
    // Anything but an AppContainers is ignored. A bundle already known has its set replaced, while
    // allAppUuids only grows.
    const auto* apps = std::any_cast<AppContainers>(&read);
    if (!apps) return;
    for (auto it = apps->byBundle.constBegin(); it != apps->byBundle.constEnd(); ++it)
        appContainers.insert(it.key(), it.value());
    allAppUuids.unite(apps->all);
}

bool FakeBackup2ToolHook::isFileIncluded(QDir, QString fname, QString dname) {
    const QString name = lastComponent(fname);
    if (keepNames.contains(name.toLower())) return true;
    // Listing and open calls pass no dname, so it is taken from the record of the last component.
    if (dname.isEmpty()) dname = dnameDb.getDName(name);
    const QString uuid = uuidOf(dname);
    if (!uuid.isEmpty()) {
        for (const QString& bundle : wantedBundles) {
            const auto it = appContainers.constFind(bundle);
            if (it != appContainers.constEnd() && it->contains(uuid)) return true;
        }
    }
    // A description file of the backup that goes up under a temporary name and is then
    // moved onto its own name (Status.plist.tmp -> Status.plist): it lies directly in the
    // backup folder, is no stored file and belongs to no app.
    if (uuid.isEmpty() && !m_udid.isEmpty() && !isFileIdName(name) &&
        fname.compare(m_udid + QLatin1Char('/') + name) == 0)
        return true;
    // From here the file belongs to no wanted app. With includeNonAppData it is kept unless its
    // UUID is any app's container, so other apps' data is dropped and data outside apps is kept.
    if (!includeNonAppData) return false;
    if (!uuid.isEmpty() && allAppUuids.contains(uuid)) return false;
    return true;
}

void FakeBackup2ToolHook::openRecordsThrow(const QDir& root, const QString& udid) {
    const DevicePath records = devicePathResolve(root, udid + QStringLiteral("/dname.sqlite"), true);
    QString err = QStringLiteral("The record file lies outside the staging folder.");
    // err holds the refusal text for a path that does not resolve. When open fails, the message
    // shows whatever open left in err.
    if (!records.ok() || !dnameDb.open(records.path, &err))
        g_throwText(QStringLiteral("open dname.sqlite failed. %1").arg(err));
    g_makePrivate(records.path);
}

void FakeBackup2ToolHook::beginThrow(QDir root, QString udid) {
    m_udid = udid;
    const QString folder = root.absoluteFilePath(udid);
    const QString recordFile = root.absoluteFilePath(udid + QStringLiteral("/dname.sqlite"));
    // Records of a folder with no Manifest.db are discarded; the database is closed first so that
    // its file can be removed.
    if (!QFileInfo::exists(folder + QStringLiteral("/Manifest.db"))) {
        if (dnameDb.handle()) dnameDb.close();
        QFile::remove(recordFile);
    }
    // When no record file is there, the first recvFileBegin makes and opens it.
    if (QFileInfo::exists(recordFile)) openRecordsThrow(root, udid);
}

QList<Backup2ToolHook::DirItem> FakeBackup2ToolHook::dirContents(QDir root, QString path) {
    QString base = lastComponent(path);
    if (base.compare(QLatin1String("Snapshot"), Qt::CaseInsensitive) == 0)
        return Backup2ToolHook::dirContents(root, path);
    // Only names of one or two characters are passed on. For any longer name, the records' answer
    // to an empty name is returned unchanged.
    if (base.size() > 2) base.clear();
    const QList<DirItem> entries = dnameDb.items(base);
    if (base.isEmpty()) return entries;
    QList<DirItem> out;
    const bool pathOk = devicePathResolve(root, path, true).ok();
    for (const DirItem& e : entries) {
        const QString rel = path + QLatin1Char('/') + e.name;
        // A dropped file is listed from its record even though nothing of it is on disk. A kept
        // file is listed only from what lies on disk, never through a link, and only when the
        // folder itself resolves.
        if (!isFileIncluded(root, rel, QString())) {
            out.append(e);
            continue;
        }
        if (!pathOk) continue;
        const DevicePath p = devicePathResolve(root, rel, false);
        if (!p.ok() || !p.exists || p.isLink) continue;
        const QFileInfo fi(p.path);
        DirItem item;
        item.name = fi.fileName();
        item.type = 1;
        item.size = fi.size();
        item.lastModified = fi.lastModified();
        out.append(item);
    }
    return out;
}

void FakeBackup2ToolHook::recvFileBegin(QDir root, QString udid, QString fname, QString dname) {
    const QString name = lastComponent(fname);
    if (!dnameDb.handle()) openRecordsThrow(root, udid);
    const bool incl = isFileIncluded(root, fname, dname);
    dnameDb.insert(name, dname, incl, QDateTime::currentDateTime());
    // The open that follows decides alike from the record just written.
    m_lastName = fname;
    m_lastIncluded = incl;
}

int FakeBackup2ToolHook::recvFileOpenWrite(QDir root, QString fname, QFile& file, QString& err) {
    // The decision of a begin for this very name is reused. Any other open, or a second open once
    // the name is cleared below, asks isFileIncluded again.
    const bool incl = fname == m_lastName && !m_lastName.isEmpty() ? m_lastIncluded
                                                                   : isFileIncluded(root, fname, QString());
    m_lastName.clear();
    // A dropped file still answers 0 and leaves file closed, so the transfer goes on with nothing
    // written.
    if (!incl) return 0;
    return Backup2ToolHook::recvFileOpenWrite(root, fname, file, err);
}

void FakeBackup2ToolHook::recvFileEnd(QDir, QString fname, unsigned long long size) {
    // Dropped files are updated too, with the size the phone sent.
    dnameDb.update(lastComponent(fname), QDateTime::currentDateTime(), qint64(size));
}

int FakeBackup2ToolHook::moveFile(QDir root, QString from, QString to, QString& err) {
    return Backup2ToolHook::moveFile(root, from, to, err);
}

int FakeBackup2ToolHook::removeFile(QDir root, QString path, QString& err) {
    // Snapshot paths and names shorter than three characters leave the records alone; the disk
    // entry is removed in every case.
    if (!path.contains(QLatin1String("snapshot"), Qt::CaseInsensitive)) {
        const QString name = lastComponent(path);
        if (name.size() >= 3) dnameDb.remove(name);
    }
    return Backup2ToolHook::removeFile(root, path, err);
}

// Copies and new folders the phone asks for are answered as done, and nothing on disk changes.
int FakeBackup2ToolHook::copyFile(QDir, QString, QString, QString&) {
    return 0;
}

int FakeBackup2ToolHook::mkdir(QDir, QString, QString&) {
    return 0;
}
