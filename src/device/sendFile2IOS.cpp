#include "device/sendFile2IOS.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <stdexcept>

#include "common/ThrowText.h"
#include "device/mobiledevice_afc.h"

namespace {

constexpr int kSendBlock = 131072;
constexpr int kHashBlock = 65536;

// The log companions of a database, in the order they are set aside.
const char* const kCompanions[] = {"-wal", "-shm"};

// What the phone answered on one path, when it answered clearly.
struct Seen {
    bool present = false;
    _AfcFileInfo info;
};

// One replacement of a database on the phone, step by step; each step looks at what the phone
// holds before the next one begins. The file in transit ("<name>.sending") stays on the phone
// until it took the store's place or the store's log is back where it was: while it is there,
// every log set aside belongs to the store in place.
class PhoneDatabase {
public:
    PhoneDatabase(mobiledevice_afc& afc, const QString& localFile, const QString& devicePath)
        : m_afc(afc),
          m_local(localFile),
          m_store(devicePath),
          m_sending(devicePath + QStringLiteral(".sending")),
          m_record(devicePath + QStringLiteral(".sending.record")) {}

    void replaceThrow(bool emptyCompanions) {
        readLocalThrow();
        settleThrow();
        try {
            writeRecordThrow();
            uploadThrow();
            setAsideThrow();
        } catch (const std::exception&) {
            undo();
            throw;
        }
        switch (swap()) {
            case Swap::Done:
                break;
            case Swap::Refused:
                undo();
                g_throwText(QStringLiteral("can not rename %1 to %2.").arg(m_sending, m_store));
            case Swap::Unknown:
                // Nothing more is touched: the record tells the next send that the file in
                // transit went through the rename, and it settles the rest.
                g_throwText(
                    QStringLiteral("can not tell whether %1 took the place of %2.").arg(m_sending, m_store));
        }
        // The new file stands whole in place: the send has done its work. What is left to tidy
        // stays for the next send to settle when the phone does not take it now.
        try {
            clearAfterSwapThrow();
        } catch (const std::exception& e) {
            qWarning("replaceDatabaseOnPhone: %s", e.what());
        }
        if (emptyCompanions) sendEmptyCompanions();
    }

private:
    enum class Swap { Done, Refused, Unknown };

    QString companion(const char* suffix) const { return m_store + QLatin1String(suffix); }
    QString aside(const char* suffix) const { return companion(suffix) + QStringLiteral(".aside"); }

    // Only the phone's word that a path is there, or that nothing is, counts. Any other answer
    // is asked again once on a new connection (the phone may have closed this one); when that
    // brings no clear answer either, the send stops here.
    Seen look(const QString& path) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            Seen seen;
            const int rc = m_afc.fileInfoStatus(path, seen.info);
            if (rc == AFC_E_SUCCESS) {
                seen.present = true;
                return seen;
            }
            if (rc == AFC_E_OBJECT_NOT_FOUND) return seen;
            if (attempt == 0 && !m_afc.restartService()) break;
        }
        g_throwText(QStringLiteral("can not tell whether %1 is on the phone.").arg(path));
    }
    bool present(const QString& path) { return look(path).present; }

    // A request's answer is never taken for its effect: the path is looked at afterwards.
    void removeThrow(const QString& path) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!present(path)) return;
            m_afc.del(path);
        }
        if (present(path)) g_throwText(QStringLiteral("can not remove %1.").arg(path));
    }

    // Renames from (seen there) to (seen free), asking twice when the phone did not do it.
    void moveThrow(const QString& from, const QString& to, const QString& error) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            m_afc.rename(from, to);
            const bool fromLeft = present(from);
            const bool arrived = present(to);
            if (!fromLeft && arrived) return;
            if (!fromLeft || arrived) break;  // neither or both: nothing more is moved
        }
        g_throwText(error);
    }

    void readLocalThrow() {
        QFile file(m_local);
        if (!file.open(QIODevice::ReadOnly)) g_throwText(QStringLiteral("can not read %1.").arg(m_local));
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (!hash.addData(&file))
            g_throwText(QStringLiteral("read %1 error. %2").arg(m_local, file.errorString()));
        m_size = file.size();
        m_sha256 = hash.result();
    }

    QByteArray recordText() const {
        return "size " + QByteArray::number(m_size) + "\nsha256 " + m_sha256.toHex() + "\n";
    }

    // The SHA-256 of a file on the phone, read back; empty when it cannot be read whole.
    QByteArray phoneSha256(const QString& path) {
        AfcFile file;
        if (!m_afc.readFile(path, file)) return QByteArray();
        QCryptographicHash hash(QCryptographicHash::Sha256);
        QByteArray buffer(kHashBlock, Qt::Uninitialized);
        for (;;) {
            const int n = file.read(buffer.data(), kHashBlock);
            if (n < 0) return QByteArray();
            if (n == 0) break;
            hash.addData(buffer.constData(), n);
        }
        return hash.result();
    }

    // What an earlier send that broke off left, settled by what it is. While the file in transit
    // is there the store was not replaced: its log comes back, then the rest goes. Once the file
    // in transit has gone beside the record of its send, it went through the rename (nothing
    // else removes it before the log is back), and a log set aside belonged to the store it
    // replaced, once the store is seen in place. A log set aside without a record may belong to
    // the store in place as well: it stays as it is, and so does everything else.
    void settleThrow() {
        if (present(m_sending)) {
            putBackThrow();
            removeThrow(m_sending);
            removeThrow(m_record);
            return;
        }
        QStringList asides;
        for (const char* suffix : kCompanions)
            if (present(aside(suffix))) asides << aside(suffix);
        if (!asides.isEmpty() && !(present(m_record) && look(m_store).info.isFile()))
            g_throwText(
                QStringLiteral("can not tell to which store %1 on the phone belongs; it stays as it is.")
                    .arg(asides.join(QStringLiteral(", "))));
        for (const QString& path : asides) removeThrow(path);
        removeThrow(m_record);
    }

    // A log set aside goes back where no other took its place.
    void putBackThrow() { moveCompanionsThrow(true); }

    // Moves each log companion aside, or back, where it is and nothing stands in its way.
    void moveCompanionsThrow(bool back) {
        for (const char* suffix : kCompanions) {
            const QString from = back ? aside(suffix) : companion(suffix);
            const QString to = back ? companion(suffix) : aside(suffix);
            if (!present(from)) continue;
            if (present(to))
                g_throwText(QStringLiteral("%1 and %2 are both on the phone; they stay as they are.")
                                .arg(aside(suffix), companion(suffix)));
            moveThrow(from, to,
                      back ? QStringLiteral("can not put %1 back as %2.").arg(from, to)
                           : QStringLiteral("can not move %1 aside.").arg(from));
        }
    }

    // The record names what is on its way: the new file's size and SHA-256.
    void writeRecordThrow() {
        const QByteArray text = recordText();
        m_afc.writeFileContent(m_record, text);
        const Seen seen = look(m_record);
        if (!seen.present || seen.info.size != text.size() || m_afc.readFileContent(m_record) != text)
            g_throwText(QStringLiteral("can not create %1.").arg(m_record));
    }

    // A phone that fails while the file is closed, or keeps fewer bytes than it took, does not
    // always say so on the write before: read back, the file in transit must be the local one
    // byte for byte.
    void uploadThrow() {
        sendFile2IOS(m_afc, m_local, m_sending, true);
        const Seen sent = look(m_sending);
        if (!sent.present || !sent.info.isFile() || sent.info.size != m_size ||
            phoneSha256(m_sending) != m_sha256)
            g_throwText(QStringLiteral("write device file %1 error.").arg(m_sending));
    }

    // An old log laid over the new file would make it malformed: it waits beside it.
    void setAsideThrow() { moveCompanionsThrow(false); }

    // The file in transit leaves its name only through the rename.
    Swap swap() {
        for (int attempt = 0; attempt < 2; ++attempt) {
            m_afc.rename(m_sending, m_store);
            if (present(m_sending)) continue;
            const Seen held = look(m_store);
            return held.present && held.info.isFile() && held.info.size == m_size ? Swap::Done
                                                                                  : Swap::Unknown;
        }
        return Swap::Refused;
    }

    // Before the rename: the store gets back its log, the file in transit and the record go.
    // Whatever the phone does not take stays for the next send, which settles it by the same
    // rule; the error that stopped this send is the one reported.
    void undo() {
        try {
            putBackThrow();
            removeThrow(m_sending);
            removeThrow(m_record);
        } catch (const std::exception& e) {
            qWarning("replaceDatabaseOnPhone: %s", e.what());
        }
    }

    // The logs set aside belonged to the store that went; the record goes last.
    void clearAfterSwapThrow() {
        for (const char* suffix : kCompanions) removeThrow(aside(suffix));
        removeThrow(m_record);
    }

    // The new file's empty companions, each on its own. One that did not arrive leaves the
    // store whole all the same.
    void sendEmptyCompanions() {
        for (const char* suffix : {"-shm", "-wal"}) {
            try {
                sendFile2IOS(m_afc, m_local + QLatin1String(suffix), companion(suffix), true);
            } catch (const std::exception& e) {
                qWarning("replaceDatabaseOnPhone: %s", e.what());
            }
        }
    }

    mobiledevice_afc& m_afc;
    QString m_local;
    QString m_store;
    QString m_sending;
    QString m_record;
    qint64 m_size = 0;
    QByteArray m_sha256;
};

}  // namespace

void sendFile2IOS(mobiledevice_afc& afc, const QString& localFile, const QString& deviceFile,
                  bool overwrite) {
    if (!QFileInfo::exists(localFile) || deviceFile.isEmpty()) return;
    if (!overwrite && afc.isStarted()) {
        // Only the phone's word that nothing is there lets a file be written: a request that
        // failed says nothing, and what the phone has is never overwritten on a guess. (Without
        // a started service nothing can be written and the open below fails.)
        _AfcFileInfo held;
        const int rc = afc.fileInfoStatus(deviceFile, held);
        if (rc == AFC_E_SUCCESS && held.isFile()) return;
        if (rc != AFC_E_SUCCESS && rc != AFC_E_OBJECT_NOT_FOUND)
            g_throwText(QStringLiteral("can not tell whether %1 is on the phone.").arg(deviceFile));
    }

    // The folder as the device sees it: device paths are rooted at the media area, never
    // at this computer's working folder.
    const QString devicePath =
        QDir::cleanPath(deviceFile.startsWith(QLatin1Char('/')) ? deviceFile : QLatin1Char('/') + deviceFile);
    QString folder = devicePath.left(devicePath.lastIndexOf(QLatin1Char('/')));
    if (folder.isEmpty()) folder = QStringLiteral("/");
    if (!afc.fileInfo(folder).isValid()) afc.mkdir(folder);

    AfcFile target;
    if (!afc.writeFile(deviceFile, target)) g_throwText(QStringLiteral("can not create %1.").arg(deviceFile));
    QFile source(localFile);
    if (!source.open(QIODevice::ReadOnly)) g_throwText(QStringLiteral("can not read %1.").arg(localFile));

    QByteArray buffer(kSendBlock, Qt::Uninitialized);
    while (!source.atEnd()) {
        const qint64 n = source.read(buffer.data(), kSendBlock);
        if (n < 0) g_throwText(QStringLiteral("read %1 error. %2").arg(localFile, source.errorString()));
        if (n == 0) continue;
        if (target.write(buffer.constData(), int(n)) != n)
            g_throwText(QStringLiteral("write device file %1 error.").arg(deviceFile));
    }
    target.close();
    source.close();
}

void sendFile2IOSAbs(mobiledevice_afc& afc, const QString& localFile, const QString& deviceRoot,
                     const QString& relPath, bool) {
    const QString rel = formatAbsPath(relPath);
    if (rel.isEmpty()) return;
    sendFile2IOS(afc, localFile, QDir(deviceRoot).filePath(rel), false);
}

void replaceDatabaseOnPhone(mobiledevice_afc& afc, const QString& localFile, const QString& devicePath,
                            bool emptyCompanions) {
    if (!QFileInfo(localFile).isFile()) return;
    PhoneDatabase(afc, localFile, devicePath).replaceThrow(emptyCompanions);
}

QString formatAbsPath(const QString& path) {
    return path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
}
