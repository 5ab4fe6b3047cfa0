// Opening an encrypted backup with its password, and copying stored files out of a backup.
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

#include "common/DiskFull.h"
#include "common/FileUtils.h"
#include "common/PrivateTempDir.h"
#include "common/SafePath.h"
#include "common/ProgressForm.h"
#include "common/ThrowText.h"
#include "common/tipsutil.h"
#include "itunes/BackupManifest.h"
#include "itunes/IOSiTunesBKSetPasswordThread.h"
#include "itunes/QOpenSSLEVPAES.h"

namespace {

const qint64 kChunk = 8192;

// The 40 bytes of a stored wrapped key after its 4-byte leading word.
QByteArray wrappedPart(const QByteArray& stored) {
    return stored.mid(4);
}

// A fresh, empty file in the private temporary folder whose name tells which backup its
// decrypted manifest belongs to; "" when none can be made.
QString newDecryptedManifestPath(const QString& backupId) {
    const QString dir = g_privateTempPath();
    if (dir.isEmpty()) return QString();
    QTemporaryFile file(dir + QStringLiteral("/Manifest-decrypted-") + backupId +
                        QStringLiteral("-XXXXXX.db"));
    file.setAutoRemove(false);
    if (!file.open()) return QString();
    return file.fileName();
}

}  // namespace

void BackupManifest::removeDecryptedManifest() {
    // Only a copy this backup's unlock made: its name says so.
    if (decryptedManifestPath.isEmpty()) return;
    const QString name = QFileInfo(decryptedManifestPath).fileName();
    if (name.startsWith(QStringLiteral("Manifest-decrypted-") + dirPathMd5() + QLatin1Char('-')))
        QFile::remove(decryptedManifestPath);
}

bool BackupManifest::setPasscodeNoUIThrow(const QString& password) {
    // Everything is prepared aside and stored only once the password is accepted and the
    // decrypted file list (if any) is complete, so that a failure leaves the object as it was.
    _KeybagInfo unlocked = parseKeybag(info.BackupKeyBag);
    const QString damage = keybagDamage(unlocked);
    if (!damage.isEmpty()) g_throwText(tr("The backup's keybag is damaged: %1.").arg(damage));
    if (!unlockWithPasscode(password.toUtf8(), unlocked)) return false;

    const bool encryptedManifest = unlocked.attributes.contains(QStringLiteral("DPIC")) &&
                                   unlocked.attributes.contains(QStringLiteral("DPSL"));
    if (encryptedManifest) {
        // The list is read only once a write stopped among its moves is completed.
        completeStoppedWriteThrow();
        QByteArray key;
        for (auto it = unlocked.classKeys.constBegin(); it != unlocked.classKeys.constEnd() && key.isEmpty();
             ++it)
            key = unwrapKeyForClass(unlocked, it.key(), wrappedPart(info.ManifestKey));
        if (!key.isEmpty()) {
            const QString copy = newDecryptedManifestPath(dirPathMd5());
            if (copy.isEmpty())
                g_throwText(
                    tr("can not create %1. %2")
                        .arg(QStringLiteral("Manifest-decrypted.db"), tr("No private temporary folder.")));
            QByteArray from;
            try {
                from =
                    decryptListOnceThrow(key, folder.absoluteFilePath(QStringLiteral("Manifest.db")), copy);
            } catch (...) {
                QFile::remove(copy);
                throw;
            }
            removeDecryptedManifest();
            decryptedManifestPath = copy;
            manifestKey = key;
            m_decryptedFrom = from;
        }
        // A manifest key that no class key unwraps leaves the file list unreadable as
        // before; the password itself is still right.
    }
    keybag = unlocked;
    passcode = password;
    return true;
}

BackupManifest::PasscodeCheck BackupManifest::checkPasscode(const QString& password) {
    IOSiTunesBKSetPasswordThread::Outcome outcome;
    QString busy;
    {
        ProgressForm form(QString(), nullptr);
        form.setCancelable(false);
        IOSiTunesBKSetPasswordThread thread(*this, password, form, nullptr);
        form.runWorker(thread);
        outcome = thread.outcome();
        busy = thread.busyText();
    }
    switch (outcome) {
        case IOSiTunesBKSetPasswordThread::Outcome::Accepted:
            return PasscodeCheck::Accepted;
        case IOSiTunesBKSetPasswordThread::Outcome::Refused:
            return PasscodeCheck::Refused;
        case IOSiTunesBKSetPasswordThread::Outcome::Busy:
            Tips::warning(busy);
            return PasscodeCheck::Busy;
        case IOSiTunesBKSetPasswordThread::Outcome::Failed:
            break;
    }
    return PasscodeCheck::Failed;
}

bool BackupManifest::setPasscode(const QString& password) {
    return checkPasscode(password) == PasscodeCheck::Accepted;
}

IOSiTunesBKSetPasswordThread::IOSiTunesBKSetPasswordThread(BackupManifest& manifest, QString password,
                                                           ProgressForm& progress, QObject* parent)
    : QThread(parent), m_manifest(manifest), m_password(std::move(password)), m_progress(&progress) {}

IOSiTunesBKSetPasswordThread::~IOSiTunesBKSetPasswordThread() {
    wait();
}

void IOSiTunesBKSetPasswordThread::run() {
    m_outcome = Outcome::Failed;
    m_progress->invokeUpdateProgress(tr("Verifying. Please wait..."), 99, QString());
    try {
        m_outcome = m_manifest.setPasscodeNoUIThrow(m_password) ? Outcome::Accepted : Outcome::Refused;
        m_progress->invokeSucceed(QString());
    } catch (const BackupManifest::Busy& e) {
        // The password was not tried: the check ends quietly, and its caller says why.
        m_busyText = QString::fromUtf8(e.what());
        m_outcome = Outcome::Busy;
        m_progress->invokeSucceed(QString());
    } catch (const std::exception& e) {
        m_progress->invokeErrorOccurred(
            QStringLiteral("IOSiTunesBKSetPasswordThread: %1").arg(htmlEncode(QString::fromUtf8(e.what()))));
    }
}

void BackupManifest::copyItemThrow(const MBDBParser::_MBDBItem& item, const QString& dest, void* ctx,
                                   void (*progress)(long long, long long, void*)) const {
    const QString source = MBDBParser::getBKFilePath(folder, item.backupFileName(), false);
    // A stored file is read only when it is a regular file reached through no link: a link
    // planted in the backup folder would copy whatever it names.
    QFile in;
    if (!safepath::isPlainFileBelow(folder, source))
        g_throwText(tr("can not open %1. %2").arg(source, tr("Not a regular file of the backup folder.")));
    UniqueFd fd(::open(QFile::encodeName(source).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok() ||
        !in.open(fd.get(), QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle))
        g_throwText(tr("can not open %1. %2").arg(source, QString::fromLocal8Bit(std::strerror(errno))));
    fd.release();  // the file closes it now

    const QByteArray key = storedFileKeyThrow(item, in.size());
    if (!key.isEmpty()) {
        decryptOpenedThrow(key, in, dest, WholeFile::StoredFile);
    } else {
        QFileInfo(dest).absoluteDir().mkpath(QStringLiteral("."));
        // Written beside the destination and put in its place when complete: a failure never
        // leaves a cut file under the destination's name. A copy out of a backup can be made
        // again, so it is not flushed to the disk file by file (thousands of media files).
        QTemporaryFile out(dest + QStringLiteral(".XXXXXX"));
        if (!out.open()) g_throwText(tr("can not create %1. %2").arg(dest, out.errorString()));
        const long long total = in.size();
        long long done = 0;
        QByteArray buffer(int(kChunk), Qt::Uninitialized);
        for (;;) {
            const qint64 n = in.read(buffer.data(), kChunk);
            if (n < 0) g_throwText(tr("read %1 failed. %2").arg(source, in.errorString()));
            if (n == 0) break;
            const QString failure = g_writeAll(&out, buffer.constData(), n);
            if (!failure.isEmpty()) g_throwText(tr("write %1 failed. %2").arg(dest, failure));
            done += n;
            if (progress) progress(total, done, ctx);
        }
        errno = 0;
        if (!out.flush()) g_throwText(tr("write %1 failed. %2").arg(dest, g_writeFailure(&out, errno)));
        out.close();
        if (std::rename(QFile::encodeName(out.fileName()).constData(), QFile::encodeName(dest).constData()) !=
            0)
            g_throwText(tr("write %1 failed. %2").arg(dest, QString::fromLocal8Bit(std::strerror(errno))));
        out.setAutoRemove(false);
    }

    struct utimbuf times;
    times.actime = time_t(qint32(item.LastModified));
    times.modtime = times.actime;
    utime(QFile::encodeName(dest).constData(), &times);
}

QByteArray BackupManifest::storedFileKeyThrow(const MBDBParser::_MBDBItem& item, qint64 storedSize) const {
    // A record with a key is ciphertext, whatever Manifest.plist says (it may be unreadable); so
    // is every record of a protected class in an encrypted backup. Such bytes are decrypted or
    // not copied at all.
    const bool hasKey = item.EncryptionKey.isValid() && !item.EncryptionKey.val.isEmpty();
    if (!hasKey && !(info.IsEncrypted && item.ProtectionClass != 0)) return QByteArray();
    const QString name =
        (item.domain.toString() + QLatin1Char('/') + item.relativePath.toString()).toHtmlEscaped();
    const QByteArray key =
        hasKey ? unwrapKeyForClass(keybag, item.ProtectionClass, wrappedPart(item.EncryptionKey.val))
               : QByteArray();
    if (key.isEmpty()) g_throwText(tr("can not decrypt %1.").arg(name));
    // Ciphertext is whole blocks, at most the record's Size and a full padding block; a record
    // may name a Size larger than its file. An empty stored file is an empty file.
    const qint64 most = (qint64(item.Size) / 16 + 1) * 16;
    if (storedSize % 16 != 0 || storedSize > most) g_throwText(tr("can not decrypt %1.").arg(name));
    return key;
}

void BackupManifest::writeItemIntoThrow(const MBDBParser::_MBDBItem& item, QFile& in, QFile& out,
                                        const QString& dest) const {
    const QByteArray key = storedFileKeyThrow(item, in.size());
    if (!key.isEmpty()) {
        decryptIntoThrow(key, in, out, dest, WholeFile::StoredFile);
        return;
    }
    int code = 0;
    if (!g_copyFdData(in.handle(), out.handle(), &code))
        g_throwText(tr("write %1 failed. %2").arg(dest, g_ioErrorText(code)));
}

void BackupManifest::copyFile(const _FileNode* node, const QString& dest, void* ctx,
                              void (*progress)(long long, long long, void*)) const {
    if (!node) return;
    copyItemThrow(node->item, dest, ctx, progress);
}

void BackupManifest::firstEncryptedItem(MBDBParser::ProtectionClsKeyInfo& class3,
                                        MBDBParser::ProtectionClsKeyInfo& class4) {
    // Records are read only until both keys are found (the list afresh, as it now stands).
    auto take = [&](const MBDBParser::_MBDBItem& item) {
        const int cls = item.ProtectionClass;
        MBDBParser::ProtectionClsKeyInfo* slot = cls == 3 ? &class3 : cls == 4 ? &class4 : nullptr;
        if (item.isFolder() || !slot || !slot->key.isEmpty()) return false;
        const QByteArray key = unwrapKeyForClass(keybag, cls, wrappedPart(item.EncryptionKey.val));
        if (key.isEmpty()) return false;
        slot->protectionClass = cls;
        slot->wrappedKey = item.EncryptionKey;
        slot->key = key;
        return !class3.key.isEmpty() && !class4.key.isEmpty();
    };
    MBDBParser::parseWantedThrow(*this, MBDBParser::Wanted(), take);
    if (!class3.key.isEmpty() && !class4.key.isEmpty()) return;
    g_throwText(QStringLiteral("BackupManifest::firstEncryptedItem, no valid keys"));
}
