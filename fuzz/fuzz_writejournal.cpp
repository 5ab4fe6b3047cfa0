// The journal of a write into a backup folder, read from the folder (anyone who can write
// there can plant one): whatever it accepts moves only a temporary file of a place onto that
// place, and every place is a file list or a stored file of the folder, never a path out of it.
#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "itunes/BackupWriteJournal.h"
#include "itunes/MBDBParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    QList<BackupWriteJournal::Entry> entries;
    if (!BackupWriteJournal::parse(bytes, &entries)) return 0;
    for (const BackupWriteJournal::Entry& e : entries) {
        if (e.to.contains(QLatin1String("..")) || e.to.startsWith(QLatin1Char('/'))) std::abort();
        if (e.from.contains(QLatin1String("/.")) || e.from.startsWith(QLatin1Char('/'))) std::abort();
        const QString name = e.to.section(QLatin1Char('/'), -1);
        if (name != QLatin1String("Manifest.db") && name != QLatin1String("Manifest.mbdb") &&
            !MBDBParser::isFileId(name))
            std::abort();
        if (e.to.count(QLatin1Char('/')) > 1 || !e.from.startsWith(e.to) ||
            !BackupWriteJournal::isTempName(e.from) || e.newInode == 0)
            std::abort();
    }
    return 0;
}
