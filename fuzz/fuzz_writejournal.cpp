// The journal of a write into a backup folder, read from the folder (anyone who can write there
// can plant one, and a phone can in its staged backup): whatever it says, completing it changes
// nothing outside the folder, also where a two-digit folder is a link to a folder outside, and
// never deletes the list, nor a stored file unless the journal names it for removal (as an undo's
// journal names the files its write added, by their content).
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "itunes/BackupWriteJournal.h"

namespace {

const char kStoredId[] = "ab0123456789abcdef0123456789abcdef012345";
const char kStored[] = "stored content";
const char kList[] = "list content";
const char kSentinel[] = "a user's file";

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The names in a folder, sorted.
QStringList namesIn(const QString& path) {
    return QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                QDir::Name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::unique_ptr<QTemporaryDir> base(new QTemporaryDir());
    const QString root = base->path();
    const QString backup = root + "/bk";
    const QString outside = root + "/outside";

    // A backup folder with a list, one stored file, a temporary file of it and a two-digit
    // folder that leads out of the folder; beside it a user's folder.
    QDir(backup).removeRecursively();
    QDir(outside).removeRecursively();
    if (!QDir().mkpath(backup + "/ab") || !QDir().mkpath(outside)) std::abort();
    const QString stored = backup + "/ab/" + kStoredId;
    if (!writeFile(backup + "/Manifest.db", kList) || !writeFile(stored, kStored) ||
        !writeFile(stored + ".tlx-Ab12Cd", "new content") || !writeFile(outside + "/sentinel", kSentinel) ||
        ::symlink("../outside", QFile::encodeName(backup + "/cd").constData()) != 0)
        std::abort();
    const QByteArray journal(reinterpret_cast<const char*>(data), int(size));
    if (!writeFile(backup + "/" + BackupWriteJournal::fileName(), journal)) std::abort();

    BackupWriteJournal::completeBeforeReading(QDir(backup));

    // Nothing outside the folder changed.
    if (namesIn(outside) != QStringList{"sentinel"} || readFile(outside + "/sentinel") != kSentinel)
        std::abort();
    if (namesIn(root) != (QStringList{"bk", "outside"})) std::abort();
    // The link is still a link, and the list still stands: a move may put the new content in
    // place, never take a place away.
    if (!QFileInfo(backup + "/cd").isSymLink()) std::abort();
    // The stored file goes only by a removal the journal names (done only where it holds the
    // content the journal names).
    const QByteArray removal = QByteArray("\nremove\tab/") + kStoredId + '\t';
    if (!QFileInfo(backup + "/Manifest.db").isFile()) std::abort();
    if (!QFileInfo(stored).isFile() && !journal.contains(removal)) std::abort();
    const QByteArray now = readFile(stored);
    if (QFileInfo(stored).isFile() && now != kStored && now != "new content") std::abort();
    return 0;
}
