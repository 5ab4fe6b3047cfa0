// Device-link conversations from outside: any sequence of messages and raw bytes a phone
// could send, served by the backup protocol host with the default or the partial-backup
// hook. Nothing may be written outside the served folder, and nothing may crash.
//
// Input: records of [4-byte big-endian length][property list] [4-byte length][raw bytes],
// the raw bytes following that message on the connection. The first byte picks the hook.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <stdexcept>

#include "../tests/scriptedlink.h"
#include "device/FakeBackup2ToolHook.h"
#include "device/backup2tool.h"
#include "whatsapp/WhatsAppPlaces.h"

namespace {

const char* const kUdid = "00008020-001A2B3C4D5E6F70";

quint32 takeLength(const uint8_t*& data, size_t& size) {
    if (size < 4) {
        size = 0;
        return 0;
    }
    const quint32 n = (quint32(data[0]) << 24) | (quint32(data[1]) << 16) | (quint32(data[2]) << 8) | data[3];
    data += 4;
    size -= 4;
    return quint32(qMin<size_t>(n, size));
}

struct Folders {
    QTemporaryDir dir;
    QString root;
    QString outside;
    Folders() {
        // No phone: the installation proxy is not reachable.
        qputenv("USBMUXD_SOCKET_ADDRESS", QByteArray("UNIX:") + dir.path().toUtf8() + "/no-usbmuxd");
        root = dir.path() + "/a/b/served";
        outside = dir.path() + "/a/sentinel";
        QDir().mkpath(outside);
        QFile f(outside + "/keep.txt");
        if (f.open(QIODevice::WriteOnly)) f.write("keep");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Folders folders;
    if (size < 1) return 0;
    const bool partial = data[0] & 1;
    ++data;
    --size;

    ScriptedLink link;
    int messages = 0;
    while (size > 0 && messages < 64) {
        const quint32 n = takeLength(data, size);
        const PlistCFType msg =
            PlistCFType::createCFPropertyList(QByteArray(reinterpret_cast<const char*>(data), int(n)));
        data += n;
        size -= n;
        const quint32 m = takeLength(data, size);
        const QByteArray raw(reinterpret_cast<const char*>(data), int(m));
        data += m;
        size -= m;
        if (msg.isNull() || !msg.at(0).isCFString()) continue;
        link.push(msg, raw);
        ++messages;
    }

    QDir(folders.root).removeRecursively();
    QDir().mkpath(folders.root + "/" + kUdid);
    {
        QSharedPointer<Backup2ToolHook> hook;
        if (partial) {
            auto fake = QSharedPointer<FakeBackup2ToolHook>::create();
            fake->wantedBundles << QString::fromLatin1(waplaces::kBundleId);
            hook = fake;
        }
        backup2tool tool(QString::fromLatin1(kUdid), QDir(folders.root), hook);
        tool.manifestSubstitute = QStringLiteral("Manifest-wa.db");
        try {
            tool.runThrow(link, _backup2tool_req(partial ? backup2tool_backup : backup2tool_restore));
        } catch (const std::exception&) {
        }
    }
    // The folders above the served one hold only what they held.
    const QStringList above =
        QDir(folders.dir.path() + "/a").entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    const QStringList sentinel = QDir(folders.outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    if (above != QStringList({"b", "sentinel"}) || sentinel != QStringList({"keep.txt"})) abort();
    if (QDir(folders.dir.path() + "/a/b").entryList(QDir::AllEntries | QDir::NoDotAndDotDot) !=
        QStringList({"served"}))
        abort();
    return 0;
}
