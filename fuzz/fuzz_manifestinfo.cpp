// "Manifest.plist" of a backup folder from outside: any bytes give values or an error text,
// never a crash, and reading leaves the folder as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <stdexcept>

#include "itunes/BackupManifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QTemporaryDir dir;
    static const QString path = QDir(dir.path()).filePath("Manifest.plist");
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) abort();
        f.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    BackupManifest manifest(dir.path());
    try {
        manifest.readManifestInfo();
    } catch (const std::runtime_error&) {
        abort();  // the file is there and readable: bad content is no error
    }
    (void)manifest.displayName.size();
    (void)manifest.info.Date.isValid();
    if (QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size() != 1)
        abort();
    return 0;
}
