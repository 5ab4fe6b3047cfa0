#include "itunes/MBDBParser.h"
#include "itunes/ReplacingFile.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QStringList>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace {

const char kMbdb[] = "Manifest.mbdb";
const char kManifestDb[] = "Manifest.db";
const int kHeaderSize = 6;
const int kMaxProperties = 255;
// A list is read into memory whole; real ones hold a few megabytes.
const qint64 kMaxListSize = qint64(1) << 30;

[[noreturn]] void fail(const QString& text) {
    throw std::runtime_error(text.toUtf8().toStdString());
}

// A read position in a Manifest.mbdb content; every read checks the bytes that remain
// before it takes or allocates anything.
class MbdbReader {
public:
    explicit MbdbReader(const QByteArray& data) : m_data(data) {}

    bool atEnd() const { return m_pos >= m_data.size(); }
    void skip(int n) { m_pos = qMin(m_data.size(), m_pos + n); }

    const uchar* take(int n) {
        if (n < 0 || m_data.size() - m_pos < n)
            fail(QStringLiteral("Manifest.mbdb ends inside a record (%1 bytes needed at offset %2 of %3).")
                     .arg(n)
                     .arg(m_pos)
                     .arg(m_data.size()));
        const uchar* p = reinterpret_cast<const uchar*>(m_data.constData()) + m_pos;
        m_pos += n;
        return p;
    }

    quint8 readByte() { return *take(1); }
    quint16 readInt16() {
        const uchar* p = take(2);
        return quint16((p[0] << 8) | p[1]);
    }
    quint32 readInt32() {
        const uchar* p = take(4);
        return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
    }
    quint64 readInt64() {
        const quint64 high = readInt32();
        return (high << 32) | readInt32();
    }
    MBDBParser::_MBDBBinary readBinary() {
        MBDBParser::_MBDBBinary b;
        b.length = readInt16();
        if (b.isValid()) {
            const uchar* p = take(b.length);
            b.val = QByteArray(reinterpret_cast<const char*>(p), b.length);
        }
        return b;
    }

private:
    const QByteArray& m_data;
    int m_pos = 0;
};

void writeAll(QIODevice& out, const QByteArray& bytes) {
    if (out.write(bytes) != bytes.size()) fail(out.errorString());
}

// The field writers append to the list being made in memory.
void writeByte(QByteArray& out, quint8 v) {
    out.append(char(v));
}

void writeInt16(QByteArray& out, quint16 v) {
    const char bytes[2] = {char(v >> 8), char(v)};
    out.append(bytes, 2);
}

void writeInt32(QByteArray& out, quint32 v) {
    const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(bytes, 4);
}

void writeInt64(QByteArray& out, quint64 v) {
    writeInt32(out, quint32(v >> 32));
    writeInt32(out, quint32(v));
}

// The stored length, then the bytes of a valid string; the bytes must number the length.
void writeBinary(QByteArray& out, const MBDBParser::_MBDBBinary& b) {
    writeInt16(out, b.length);
    if (!b.isValid()) return;
    if (b.val.size() != b.length)
        fail(QStringLiteral("Manifest.mbdb: a string of %1 bytes is stored with the length %2.")
                 .arg(b.val.size())
                 .arg(b.length));
    out.append(b.val);
}

MBDBParser::_MBDBItem readRecord(MbdbReader& in) {
    MBDBParser::_MBDBItem item;
    item.domain = in.readBinary();
    item.relativePath = in.readBinary();
    item.Target = in.readBinary();
    item.Digest = in.readBinary();
    item.EncryptionKey = in.readBinary();
    item.Mode = in.readInt16();
    item.inodeHigh = in.readInt32();
    item.InodeNumber = in.readInt32();
    item.UserID = in.readInt32();
    item.GroupID = in.readInt32();
    item.LastModified = in.readInt32();
    item.LastStatusChange = in.readInt32();
    item.Birth = in.readInt32();
    item.Size = in.readInt64();
    item.ProtectionClass = in.readByte();
    const int count = in.readByte();
    for (int i = 0; i < count; ++i) {
        MBDBParser::_MBDBProperty prop;
        prop.name = in.readBinary();
        prop.value = in.readBinary();
        item.properties.append(prop);
    }
    return item;
}

void writeRecord(QByteArray& out, const MBDBParser::_MBDBItem& item) {
    writeBinary(out, item.domain);
    writeBinary(out, item.relativePath);
    writeBinary(out, item.Target);
    writeBinary(out, item.Digest);
    writeBinary(out, item.EncryptionKey);
    writeInt16(out, item.Mode);
    writeInt32(out, item.inodeHigh);
    writeInt32(out, quint32(item.InodeNumber));
    writeInt32(out, item.UserID);
    writeInt32(out, item.GroupID);
    writeInt32(out, item.LastModified);
    writeInt32(out, item.LastStatusChange);
    writeInt32(out, item.Birth);
    writeInt64(out, item.Size);
    writeByte(out, item.ProtectionClass);
    writeByte(out, quint8(item.properties.size()));
    for (const MBDBParser::_MBDBProperty& prop : item.properties) {
        writeBinary(out, prop.name);
        writeBinary(out, prop.value);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

QString MBDBParser::_MBDBBinary::toString() const {
    if (!isValid()) return QString();
    const int zero = val.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? val : val.left(zero));
}

void MBDBParser::_MBDBBinary::setVal(const QByteArray& bytes) {
    val = bytes;
    length = quint16(bytes.size());
}

QString MBDBParser::_MBDBItem::backupFileName() const {
    return getFileHashName(domain.toString(), relativePath.toString());
}

void MBDBParser::MBDBItemMap::insert(const _MBDBItem& item) {
    items.insert(item.backupFileName(), item);
    const qint64 inode = qint64(item.InodeNumber);
    if (inode > qint64(maxInode)) maxInode = qint32(inode);
    maxInode64 = qMax(maxInode64, item.fullInodeNumber());
}

bool compareMBDBItemLess(const MBDBParser::_MBDBItem& a, const MBDBParser::_MBDBItem& b) {
    const int byDomain = QString::compare(a.domain.toString(), b.domain.toString(), Qt::CaseSensitive);
    if (byDomain != 0) return byDomain < 0;
    return QString::compare(a.relativePath.toString(), b.relativePath.toString(), Qt::CaseSensitive) < 0;
}

// ---------------------------------------------------------------------------
// Stored-file names

QString MBDBParser::getFileHashName(const QString& domain, const QString& relativePath) {
    const QByteArray text = (domain + QLatin1Char('-') + relativePath).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha1).toHex());
}

bool MBDBParser::isIos10Mbdb(const QDir& folder) {
    return !QFileInfo(folder.absoluteFilePath(QLatin1String(kMbdb))).isFile() &&
           QFileInfo(folder.absoluteFilePath(QLatin1String(kManifestDb))).isFile();
}

QString MBDBParser::getBKFilePath(const QDir& folder, const QString& fileId, bool makeParent) {
    if (!isIos10Mbdb(folder)) return folder.absoluteFilePath(fileId);
    const QString sub = fileId.left(2);
    if (makeParent) folder.mkpath(sub);
    return folder.absoluteFilePath(QStringLiteral("%1/%2").arg(sub, fileId));
}

QByteArray MBDBParser::readFileHash(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha1);
    if (!hash.addData(&f)) return QByteArray();
    return hash.result();
}

// ---------------------------------------------------------------------------
// Records of files written into a backup

namespace {

MBDBParser::_MBDBItem newRecord(MBDBParser::MBDBItemMap& map, const QString& domain, const QString& path,
                                quint16 mode, quint32 t) {
    MBDBParser::_MBDBItem item;
    item.domain.setVal(domain.toUtf8());
    item.relativePath.setVal(path.toUtf8());
    item.Mode = mode;
    item.inodeHigh = 0;
    item.InodeNumber = ++map.maxInode64;
    if (qint64(item.InodeNumber) > qint64(map.maxInode)) map.maxInode = qint32(item.InodeNumber);
    item.UserID = 501;
    item.GroupID = 501;
    item.LastModified = item.LastStatusChange = item.Birth = t;
    item.Size = 0;
    item.ProtectionClass = 0;
    item.added = true;
    return item;
}

}  // namespace

bool MBDBParser::appendFile(MBDBItemMap& map, bool class4, QString storedFile, QString domain,
                            QString relativePath, qint64 size, const ProtectionClsKeyInfo* cls3,
                            const ProtectionClsKeyInfo* cls4, QString* error) {
    if (domain.isEmpty()) return true;
    const QFileInfo stored(storedFile);
    const quint32 t = quint32(stored.lastModified().toSecsSinceEpoch());

    QString p = relativePath;
    int k = p.lastIndexOf(QLatin1Char('/'));
    while (k >= 1) {
        p = p.left(k);
        const QString id = getFileHashName(domain, p);
        auto it = map.items.constFind(id);
        if (it == map.items.constEnd()) {
            map.items.insert(id, newRecord(map, domain, p, 0x41C0, t));
            k = p.lastIndexOf(QLatin1Char('/'));
            continue;
        }
        if (it->isFolder()) break;
        if (error)
            *error = QStringLiteral("MBDBParser::appendFile(%1) error. \"%2\" is not a folder.")
                         .arg(relativePath, p);
        return false;
    }

    const QString id = getFileHashName(domain, relativePath);
    auto it = map.items.find(id);
    if (it == map.items.end()) {
        _MBDBItem item = newRecord(map, domain, relativePath, 0x81A4, t);
        item.Size = quint64(size >= 0 ? size : stored.size());
        item.ProtectionClass = class4 ? 4 : 3;
        it = map.items.insert(id, item);
    } else {
        it->updated = true;
    }
    _MBDBItem& item = *it;
    if (class4) item.Digest.setVal(readFileHash(storedFile));
    item.LastModified = item.LastStatusChange = item.Birth = t;
    const ProtectionClsKeyInfo* key = class4 ? cls4 : cls3;
    if (key) {
        item.EncryptionKey = key->wrappedKey;
        item.ProtectionClass = quint8(key->protectionClass > 0 ? key->protectionClass : (class4 ? 4 : 3));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Manifest.mbdb

MBDBParser::MBDBItemMap MBDBParser::parseMbdbThrow(const QDir& folder) {
    QFile f(folder.absoluteFilePath(QLatin1String(kMbdb)));
    if (!f.open(QIODevice::ReadOnly)) fail(f.errorString());
    if (f.size() > kMaxListSize) fail(QStringLiteral("Manifest.mbdb is too large (%1 bytes).").arg(f.size()));
    const QByteArray content = f.readAll();
    if (f.error() != QFileDevice::NoError) fail(f.errorString());
    return parseMbdbThrow(content);
}

MBDBParser::MBDBItemMap MBDBParser::parseMbdbThrow(const QByteArray& content) {
    MBDBItemMap map;
    MbdbReader in(content);
    in.skip(kHeaderSize);  // "mbdb" 05 00, not compared
    while (!in.atEnd()) {
        const _MBDBItem item = readRecord(in);
        if (item.domain.isValid()) map.insert(item);
    }
    return map;
}

namespace {

// The header and the records not removed, in the given order of indexes into items.
QByteArray makeMbdb(const QList<MBDBParser::_MBDBItem>& items, const std::vector<int>& order) {
    static const char header[kHeaderSize] = {'m', 'b', 'd', 'b', 5, 0};
    QByteArray content(header, kHeaderSize);
    qint64 estimate = kHeaderSize;
    for (const MBDBParser::_MBDBItem& item : items)
        estimate += 50 + item.domain.val.size() + item.relativePath.val.size();
    content.reserve(int(qMin<qint64>(estimate, 1 << 30)));
    for (int i : order) {
        const MBDBParser::_MBDBItem& item = items.at(i);
        if (item.removed) continue;
        if (item.properties.size() > kMaxProperties)
            fail(QStringLiteral(
                     "Manifest.mbdb: the record %1 of %2 has %3 properties; at most %4 can be stored.")
                     .arg(item.relativePath.toString(), item.domain.toString())
                     .arg(item.properties.size())
                     .arg(kMaxProperties));
        writeRecord(content, item);
    }
    return content;
}

}  // namespace

void MBDBParser::writeMbdbThrow(QIODevice& out, const QList<_MBDBItem>& items) {
    std::vector<int> order(size_t(items.size()));
    for (int i = 0; i < items.size(); ++i) order[size_t(i)] = i;
    writeAll(out, makeMbdb(items, order));
}

void MBDBParser::saveMbdbThrow(QList<_MBDBItem> items, const QDir& folder) {
    // The order of compareMBDBItemLess, with each record's texts decoded once. A backup has
    // few domains: they are ranked once, so that records compare their domains as numbers.
    struct SortKey {
        int domainRank;
        QString path;
    };
    QMap<QByteArray, QString> domainTexts;  // the stored bytes of each domain, decoded
    for (const _MBDBItem& item : qAsConst(items)) {
        if (!domainTexts.contains(item.domain.val))
            domainTexts.insert(item.domain.val, item.domain.toString());
    }
    QStringList domains = domainTexts.values();
    std::sort(domains.begin(), domains.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseSensitive) < 0;
    });
    QHash<QByteArray, int> rankOf;
    for (auto it = domainTexts.cbegin(); it != domainTexts.cend(); ++it) {
        // Equal texts (bytes after a zero byte differ) share one rank: the first of them.
        const auto at = std::lower_bound(
            domains.cbegin(), domains.cend(), it.value(),
            [](const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseSensitive) < 0; });
        rankOf.insert(it.key(), int(at - domains.cbegin()));
    }
    std::vector<SortKey> keys;
    keys.reserve(size_t(items.size()));
    for (const _MBDBItem& item : qAsConst(items))
        keys.push_back({rankOf.value(item.domain.val), item.relativePath.toString()});
    std::vector<int> order(keys.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
    std::stable_sort(order.begin(), order.end(), [&keys](int a, int b) {
        const SortKey& ka = keys[size_t(a)];
        const SortKey& kb = keys[size_t(b)];
        if (ka.domainRank != kb.domainRank) return ka.domainRank < kb.domainRank;
        return QString::compare(ka.path, kb.path, Qt::CaseSensitive) < 0;
    });
    const QByteArray content = makeMbdb(items, order);

    // The new list is written beside the old one and put in its place only when complete (a
    // link standing there is replaced, never written through).
    ReplacingFile f(folder.absoluteFilePath(QLatin1String(kMbdb)));
    writeAll(f.openThrow(), content);
    f.commitThrow();
}
