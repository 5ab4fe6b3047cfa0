// The pruned file list that a device restore of chosen app domains is given in place of
// Manifest.db.
#include <sqlite3.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <sys/stat.h>

#include "common/PrivateTempDir.h"
#include "common/ThrowText.h"
#include "itunes/BackupManifest.h"
#include "itunes/MBDBParser.h"
#include "itunes/ReplacingFile.h"
#include "sqlite/Sqlite3DB.h"

namespace {

// File ids that a restore always keeps while present: HomeDomain's root folder, its
// "Library" and "Library/Preferences", and one more fixed record.
const QSet<QString>& keepItemsSet() {
    static const QSet<QString> ids{
        QStringLiteral("70765829101933f25994c71bbee6dfd685535bff"),
        QStringLiteral("c159d5c126017800b79c85665222fbe894c3dd77"),
        QStringLiteral("5f5e43af7970eafdc1329b189f273793e709c809"),
        QStringLiteral("80fa782261261e54bb73c0253e5b6beefb6a2f39"),
    };
    return ids;
}

QString textOf(sqlite3_value* v, bool* isNull) {
    const unsigned char* text = sqlite3_value_text(v);
    *isNull = text == nullptr;
    if (!text) return QString();
    return QString::fromUtf8(reinterpret_cast<const char*>(text), sqlite3_value_bytes(v));
}

// True when the stored file of fileId is a regular file of the backup folder (a link is none).
// A row whose id is no file id (one holding "..", say) has no stored file: it would name a path
// outside the folder.
bool storedFilePresent(const QDir& folder, const QString& fileId) {
    if (!MBDBParser::isFileId(fileId)) return false;
    const QString path = folder.absoluteFilePath(fileId.left(2) + QLatin1Char('/') + fileId);
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// A private temporary file's path that stays until removed; "" when none can be made.
QString newPrivateFile(const QString& pattern) {
    const QString dir = g_privateTempPath();
    if (dir.isEmpty()) return QString();
    QTemporaryFile file(dir + QLatin1Char('/') + pattern);
    file.setAutoRemove(false);
    if (!file.open()) return QString();
    return file.fileName();
}

// Removes the files it was given when it goes.
class RemoveOnExit {
public:
    ~RemoveOnExit() {
        for (const QString& path : paths)
            if (!path.isEmpty()) QFile::remove(path);
    }
    QStringList paths;
};

}  // namespace

void sqlite3fun_fvalid(sqlite3_context* context, int argc, sqlite3_value** argv) {
    const auto* ctx = static_cast<const sqlite3fun_fvalid_ctx*>(sqlite3_user_data(context));
    if (argc != 3 || !ctx) {
        sqlite3_result_int(context, 1);
        return;
    }
    bool fileIdNull = false;
    bool domainNull = false;
    const QString fileId = textOf(argv[0], &fileIdNull);
    const QString domain = textOf(argv[1], &domainNull);
    const int flags = sqlite3_value_int(argv[2]);
    if (fileIdNull || domainNull || fileId.size() < 3) {
        sqlite3_result_int(context, 1);
        return;
    }
    const bool appDomain = domain.startsWith(QLatin1String("AppDomain"), Qt::CaseInsensitive);
    const bool appleApp = appDomain && domain.contains(QLatin1String("com.apple."), Qt::CaseInsensitive);
    const bool present = flags == 2 || (flags == 1 && storedFilePresent(ctx->backupFolder, fileId));
    bool keep;
    if (keepItemsSet().contains(fileId.toLower()) || ctx->domains.contains(domain))
        keep = present;
    else
        keep = present && ctx->keepOtherSystemDomains && (!appDomain || appleApp);
    sqlite3_result_int(context, keep ? 1 : 0);
}

void BackupManifest::saveManifestDbAsThrow(bool keepOtherSystemDomains, const QSet<QString>& domains,
                                           const QString& outputPath, void (*hook)(Sqlite3DB*)) {
    completeStoppedWriteThrow();
    const QString source = manifestKey.isEmpty() ? folder.absoluteFilePath(QStringLiteral("Manifest.db"))
                                                 : decryptedManifestPath;
    if (!QFileInfo(source).isFile()) g_throwText(tr("can not open %1. %2").arg(source, tr("No such file.")));

    // The pruned copy is made in the private temporary folder; only the finished (and, for an
    // encrypted list, encrypted) file reaches the output's folder.
    RemoveOnExit temporary;
    const QString work = newPrivateFile(QStringLiteral("Manifest-wa-XXXXXX.db"));
    temporary.paths << work;
    if (work.isEmpty())
        g_throwText(tr("can not create %1. %2").arg(outputPath, tr("No private temporary folder.")));
    temporary.paths << work + QStringLiteral("-journal");
    {
        QFile in(source);
        QFile out(work);
        if (!in.open(QIODevice::ReadOnly))
            g_throwText(tr("can not open %1. %2").arg(source, in.errorString()));
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            g_throwText(tr("can not create %1. %2").arg(work, out.errorString()));
        QByteArray buffer;
        while (!(buffer = in.read(1 << 16)).isEmpty())
            if (out.write(buffer) != buffer.size())
                g_throwText(tr("can not write %1. %2").arg(work, out.errorString()));
        if (in.error() != QFileDevice::NoError)
            g_throwText(tr("can not open %1. %2").arg(source, in.errorString()));
        if (!out.flush()) g_throwText(tr("can not write %1. %2").arg(work, out.errorString()));
    }

    {
        Sqlite3DB db;
        db.openThrow(work, Sqlite3DB::ReadWrite);
        sqlite3fun_fvalid_ctx ctx{folder, keepOtherSystemDomains, domains};
        sqlite3_create_function_v2(db.handle(), "fvalid", 3, SQLITE_ANY, &ctx, sqlite3fun_fvalid, nullptr,
                                   nullptr, nullptr);
        db.executeThrow(Sqlite3Sql("delete from files where not fvalid(fileid, domain, flags)"));
        if (hook) hook(&db);
        db.executeThrow(Sqlite3Sql("vacuum"));
        db.close();
    }

    if (manifestKey.isEmpty()) {
        // Copied beside the output and renamed over it when complete.
        QFile in(work);
        if (!in.open(QIODevice::ReadOnly)) g_throwText(tr("can not open %1. %2").arg(work, in.errorString()));
        ReplacingFile(outputPath).copyFromThrow(in);
    } else {
        encryptFileThrow(work, outputPath, manifestKey);
    }
}
