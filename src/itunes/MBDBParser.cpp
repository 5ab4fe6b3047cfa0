#include "itunes/MBDBParser.h"
#include "common/FileUtils.h"
#include "common/ThrowText.h"
#include "itunes/BackupWriteJournal.h"
#include "itunes/ReplacingFile.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

const char kMbdb[] = "Manifest.mbdb";
const char kManifestDb[] = "Manifest.db";
const int kHeaderSize = 6;
const int kMaxProperties = 255;
// A list is read into memory whole; real ones hold a few megabytes.
const qint64 kMaxListSize = qint64(1) << 30;

// A read position in a Manifest.mbdb content; every read checks the bytes that remain
// before it takes or allocates anything.
class MbdbReader {
public:
    explicit MbdbReader(const QByteArray& data) : m_data(data) {}

    bool atEnd() const { return m_pos >= m_data.size(); }
    void skip(int n) { m_pos = qMin(m_data.size(), m_pos + n); }

    const uchar* take(int n) {
        if (n < 0 || m_data.size() - m_pos < n)
            g_throwText(
                QStringLiteral("Manifest.mbdb ends inside a record (%1 bytes needed at offset %2 of %3).")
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
    if (out.write(bytes) != bytes.size()) g_throwText(out.errorString());
}

// Writes the fields of records into a buffer sized for them beforehand.
class MbdbWriter {
public:
    explicit MbdbWriter(char* at) : m_at(at) {}

    char* position() const { return m_at; }

    void writeByte(quint8 v) { *m_at++ = char(v); }
    void writeInt16(quint16 v) {
        m_at[0] = char(v >> 8);
        m_at[1] = char(v);
        m_at += 2;
    }
    void writeInt32(quint32 v) {
        m_at[0] = char(v >> 24);
        m_at[1] = char(v >> 16);
        m_at[2] = char(v >> 8);
        m_at[3] = char(v);
        m_at += 4;
    }
    void writeInt64(quint64 v) {
        writeInt32(quint32(v >> 32));
        writeInt32(quint32(v));
    }
    // The stored length, then the bytes of a valid string (of a writable record: they number
    // the length).
    void writeBinary(const MBDBParser::_MBDBBinary& b) {
        writeInt16(b.length);
        if (!b.isValid()) return;
        std::memcpy(m_at, b.val.constData(), size_t(b.length));
        m_at += b.length;
    }

private:
    char* m_at;
};

// Bytes of a record's fixed fields: five string lengths, the mode, seven 32-bit numbers, the
// size, the protection class and the property count.
const qint64 kFixedRecordSize = 5 * 2 + 2 + 7 * 4 + 8 + 1 + 1;

// Why a record cannot be stored (its first fault in the order the fields are written), or
// nothing: more than 255 properties, or a string whose bytes do not number its length.
QString recordFault(const MBDBParser::_MBDBItem& item) {
    if (item.properties.size() > kMaxProperties)
        return QStringLiteral(
                   "Manifest.mbdb: the record %1 of %2 has %3 properties; at most %4 can be stored.")
            .arg(item.relativePath.toString(), item.domain.toString())
            .arg(item.properties.size())
            .arg(kMaxProperties);
    const auto fault = [](const MBDBParser::_MBDBBinary& b) {
        return b.isValid() && b.val.size() != b.length;
    };
    const MBDBParser::_MBDBBinary* bad = nullptr;
    for (const MBDBParser::_MBDBBinary* b :
         {&item.domain, &item.relativePath, &item.Target, &item.Digest, &item.EncryptionKey})
        if (!bad && fault(*b)) bad = b;
    for (const MBDBParser::_MBDBProperty& prop : item.properties) {
        if (!bad && fault(prop.name)) bad = &prop.name;
        if (!bad && fault(prop.value)) bad = &prop.value;
    }
    if (!bad) return QString();
    return QStringLiteral("Manifest.mbdb: a string of %1 bytes is stored with the length %2.")
        .arg(bad->val.size())
        .arg(bad->length);
}

// recordFault() finds nothing.
bool isWritable(const MBDBParser::_MBDBItem& item) {
    const auto fits = [](const MBDBParser::_MBDBBinary& b) {
        return !b.isValid() || b.val.size() == b.length;
    };
    bool writable = item.properties.size() <= kMaxProperties && fits(item.domain) &&
                    fits(item.relativePath) && fits(item.Target) && fits(item.Digest) &&
                    fits(item.EncryptionKey);
    for (const MBDBParser::_MBDBProperty& prop : item.properties)
        writable = writable && fits(prop.name) && fits(prop.value);
    return writable;
}

qint64 binarySize(const MBDBParser::_MBDBBinary& b) {
    return 2 + (b.isValid() ? b.length : 0);
}

// The bytes of a writable record.
qint64 recordSize(const MBDBParser::_MBDBItem& item) {
    qint64 size = kFixedRecordSize + binarySize(item.domain) + binarySize(item.relativePath) +
                  binarySize(item.Target) + binarySize(item.Digest) + binarySize(item.EncryptionKey) - 5 * 2;
    for (const MBDBParser::_MBDBProperty& prop : item.properties)
        size += binarySize(prop.name) + binarySize(prop.value);
    return size;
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

void writeRecord(MbdbWriter& out, const MBDBParser::_MBDBItem& item) {
    out.writeBinary(item.domain);
    out.writeBinary(item.relativePath);
    out.writeBinary(item.Target);
    out.writeBinary(item.Digest);
    out.writeBinary(item.EncryptionKey);
    out.writeInt16(item.Mode);
    // The whole number, in its two words: a record added to the list is numbered above the
    // highest whole number, which may lie beyond 32 bits (a read record's words come back as
    // they were).
    out.writeInt32(quint32(item.fullInodeNumber() >> 32));
    out.writeInt32(quint32(item.fullInodeNumber()));
    out.writeInt32(item.UserID);
    out.writeInt32(item.GroupID);
    out.writeInt32(item.LastModified);
    out.writeInt32(item.LastStatusChange);
    out.writeInt32(item.Birth);
    out.writeInt64(item.Size);
    out.writeByte(item.ProtectionClass);
    out.writeByte(quint8(item.properties.size()));
    for (const MBDBParser::_MBDBProperty& prop : item.properties) {
        out.writeBinary(prop.name);
        out.writeBinary(prop.value);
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
    countInode(item.InodeNumber, item.inodeHigh);
}

void MBDBParser::MBDBItemMap::countInode(quint64 inodeNumber, quint32 inodeHigh) {
    const qint64 inode = qint64(inodeNumber);
    if (inode > qint64(maxInode)) maxInode = qint32(inode);
    maxInode64 = qMax(maxInode64, (quint64(inodeHigh) << 32) | inodeNumber);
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

bool MBDBParser::isFileId(const QString& fileId) {
    if (fileId.size() != 40) return false;
    for (const QChar c : fileId) {
        const ushort u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F'))) return false;
    }
    return true;
}

QString MBDBParser::getBKFilePath(const QDir& folder, const QString& fileId, bool makeParent) {
    if (!isFileId(fileId)) return QString();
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
    // The stored file's time in seconds since 1970, read as it stands (a link is not followed):
    // no conversion to a local time, which would consult the time zone for every file.
    struct stat st;
    const bool known = ::lstat(QFile::encodeName(storedFile).constData(), &st) == 0;
    return appendFile(map, class4, storedFile, known ? quint32(st.st_mtime) : 0u, domain, relativePath,
                      size >= 0 ? size : (known ? qint64(st.st_size) : 0), cls3, cls4, error);
}

bool MBDBParser::appendFile(MBDBItemMap& map, bool class4, QString storedFile, quint32 storedTime,
                            QString domain, QString relativePath, qint64 size,
                            const ProtectionClsKeyInfo* cls3, const ProtectionClsKeyInfo* cls4,
                            QString* error) {
    if (domain.isEmpty()) return true;
    const quint32 t = storedTime;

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
        item.Size = quint64(qMax<qint64>(size, 0));
        item.ProtectionClass = class4 ? 4 : 3;
        it = map.items.insert(id, item);
    } else if (!it->added) {
        // A record this run added stays one to add: the list holds no row of it to rewrite.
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
    if (!f.open(QIODevice::ReadOnly)) g_throwText(f.errorString());
    if (f.size() > kMaxListSize)
        g_throwText(QStringLiteral("Manifest.mbdb is too large (%1 bytes).").arg(f.size()));
    const QByteArray content = f.readAll();
    if (f.error() != QFileDevice::NoError) g_throwText(f.errorString());
    return parseMbdbThrow(content);
}

QByteArray MBDBParser::readListThrow(const QString& path, QByteArray* state) {
    const UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.ok()) g_throwText(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        g_throwText(QStringLiteral("%1: not a file.").arg(path));
    if (qint64(st.st_size) > kMaxListSize)
        g_throwText(QStringLiteral("%1 is too large (%2 bytes).").arg(path).arg(qint64(st.st_size)));
    QByteArray bytes;
    qint64 size = 0;
    QByteArray sha256;
    if (!BackupWriteJournal::contentOf(fd.get(), &size, &sha256, &bytes) || size > kMaxListSize)
        g_throwText(
            QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno ? errno : EIO))));
    *state = QByteArray::number(size) + ':' + sha256;
    return bytes;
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

using Item = MBDBParser::_MBDBItem;
using Binary = MBDBParser::_MBDBBinary;

// Records and paths are read in an order that follows neither where they lie nor where their
// strings lie: each is asked of the memory a few ahead of its use.
const int kAhead = 8;
// Records checked together before they are staged (see StagedList::stage).
const int kBatch = 16;

void prefetchLines(const void* at, qint64 size) {
    for (qint64 k = 0; k < size; k += 64) __builtin_prefetch(static_cast<const char*>(at) + k);
}

// Bytes readable beyond the last record staged, so that the sort can read any path 16 bytes at
// a time.
const int kSlack = 16;

// A string's text (MBDBParser::_MBDBBinary::toString) as the sort reads it, in UTF-16 units:
// stored bytes where they are ASCII up to the first zero byte (read where they lie, which must
// have kSlack readable bytes beyond them), decoded otherwise.
class SortText {
public:
    SortText() = default;
    // bytes are the string's stored bytes; a decoded text is kept in decoded, which must
    // outlive the SortText.
    SortText(const Binary& b, const char* bytes, std::deque<QString>& decoded) {
        if (!b.isValid()) return;
        const int size = b.val.size();
        int n = 0;
        while (n < size && uchar(bytes[n]) - 1u < 0x7Fu) ++n;  // 0x01-0x7F
        if (n == size || bytes[n] == 0) {
            m_data = bytes;
            m_size = n;
            return;
        }
        decoded.push_back(b.toString());
        m_data = decoded.back().constData();
        m_size = decoded.back().size();
        m_ascii = false;
    }

    // The text decoded, for bytes beyond which nothing may be read.
    static SortText decodedText(const Binary& b, std::deque<QString>& decoded) {
        SortText text;
        if (!b.isValid()) return text;
        decoded.push_back(b.toString());
        text.m_data = decoded.back().constData();
        text.m_size = decoded.back().size();
        text.m_ascii = false;
        return text;
    }

    bool isAscii() const { return m_ascii; }
    int size() const { return m_size; }

    // The address of the units from from on, for prefetching.
    const void* at(int from) const {
        return m_data ? static_cast<const char*>(m_data) + (m_ascii ? from : 2 * from) : nullptr;
    }

    // The units [from, from + 16) of an ASCII text, 8 bits each (narrow), or the units
    // [from, from + 8) of any text, 16 bits each, as one big-endian number of 128 bits in
    // high and low; units past the end of the text are 0.
    void window(int from, bool narrow, quint64& high, quint64& low) const {
        const int count = qBound(0, m_size - from, narrow ? 16 : 8);
        if (narrow) {
            const uchar* bytes = static_cast<const uchar*>(m_data) + from;
            high =
                count > 0 ? qFromBigEndian<quint64>(bytes) & (~quint64(0) << (8 * (8 - qMin(count, 8)))) : 0;
            low = count > 8 ? qFromBigEndian<quint64>(bytes + 8) & (~quint64(0) << (8 * (16 - count))) : 0;
            return;
        }
        high = low = 0;
        for (int k = 0; k < 8; ++k) {
            const quint64 u = k < count ? unit(from + k) : 0;
            if (k < 4)
                high = (high << 16) | u;
            else
                low = (low << 16) | u;
        }
    }

    // <0, 0 or >0 as QString::compare(Qt::CaseSensitive) of the two texts, which are alike in
    // their units before from.
    static int compare(const SortText& a, const SortText& b, int from = 0) {
        const int n = qMin(a.m_size, b.m_size);
        if (a.m_ascii && b.m_ascii) {
            if (n > from) {
                const int byBytes = std::memcmp(static_cast<const char*>(a.m_data) + from,
                                                static_cast<const char*>(b.m_data) + from, size_t(n - from));
                if (byBytes != 0) return byBytes;
            }
        } else {
            for (int i = from; i < n; ++i) {
                const int d = int(a.unit(i)) - int(b.unit(i));
                if (d != 0) return d;
            }
        }
        return a.m_size - b.m_size;
    }

private:
    ushort unit(int i) const {
        return m_ascii ? ushort(static_cast<const uchar*>(m_data)[i])
                       : static_cast<const QChar*>(m_data)[i].unicode();
    }

    const void* m_data = nullptr;
    int m_size = 0;
    bool m_ascii = true;
};

// A record in the sort: the window of its path at the depth the sort has reached, and what
// orders records alike in it: where the path ends, then the record's place in the list.
struct SortEntry {
    quint64 high;
    quint64 low;
    quint64 tie;  // units of the path from the depth on (at most one more than the window), index

    int index() const { return int(quint32(tie)); }
    int rest() const { return int(tie >> 32); }
    void setRest(int rest) { tie = (quint64(rest) << 32) | quint32(tie); }
    bool sameWindow(const SortEntry& o) const { return high == o.high && low == o.low && rest() == o.rest(); }
    bool operator<(const SortEntry& o) const {
        if (high != o.high) return high < o.high;
        if (low != o.low) return low < o.low;
        return tie < o.tie;
    }
};

// Work of a large list is shared by a few threads: parts of its records are staged at the same
// time, and runs of records alike so far sorted at the same time.
const int kParallelFrom = 20000;

int partsFor(qint64 count) {
    if (count < kParallelFrom) return 1;
    return qBound(1, int(std::thread::hardware_concurrency()), 4);
}

// Runs work(part) for each part, part 0 on this thread and the others on threads of their own
// (on this one too when no thread can be started); rethrows the first failure of a part once
// every part has ended.
void runParts(int parts, const std::function<void(int)>& work) {
    std::vector<std::exception_ptr> errors(static_cast<size_t>(parts));
    const auto run = [&](int part) {
        try {
            work(part);
        } catch (...) {
            errors[size_t(part)] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    int started = 1;
    for (; started < parts; ++started) {
        try {
            threads.emplace_back(run, started);
        } catch (const std::system_error&) {
            break;
        }
    }
    for (int part = started; part < parts; ++part) run(part);
    run(0);
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

// A list being written: its records not removed, each written once in the list's order and
// then placed in the order asked for, and the texts that sort them.
class StagedList {
public:
    explicit StagedList(const QList<Item>& items) : m_items(items) {
        // Where each record goes, counted from the lengths its strings declare.
        m_records.resize(size_t(items.size()));
        qint64 size = kHeaderSize;
        for (int i = 0; i < items.size(); ++i) {
            const Item& item = items.at(i);
            if (item.removed) {
                m_records[size_t(i)] = {kRemoved, 0};
                continue;
            }
            const qint64 bytes = recordSize(item);
            // The reader takes no larger list.
            if (size + bytes > kMaxListSize)
                g_throwText(QStringLiteral("Manifest.mbdb would be larger than %1 bytes.").arg(kMaxListSize));
            m_records[size_t(i)] = {int(size), int(bytes)};
            size += bytes;
        }
        m_size = int(size);
        m_bytes.reset(new char[size_t(size) + kSlack]);
        std::memcpy(m_bytes.get(), kHeader, kHeaderSize);
        std::memset(m_bytes.get() + size, 0, kSlack);
        m_rankOf.resize(size_t(items.size()));
        m_paths.resize(size_t(items.size()));

        const int parts = partsFor(items.size());
        m_parts.resize(size_t(parts));
        runParts(parts, [&](int part) {
            stage(m_parts[size_t(part)], int(qint64(items.size()) * part / parts),
                  int(qint64(items.size()) * (part + 1) / parts));
        });
        for (const Part& part : m_parts) m_faulty = m_faulty || part.faulty;
    }

    // The list with its records in their own order.
    QByteArray inListOrder() const {
        for (int i = 0; m_faulty && i < m_items.size(); ++i)
            if (m_records[size_t(i)].begin == kFaulty) g_throwText(recordFault(m_items.at(i)));
        return QByteArray(m_bytes.get(), m_size);
    }

    // Indexes of the records not removed in the order of compareMBDBItemLess, equal ones in
    // their order in the list. Throws for the first of them that cannot be stored.
    std::vector<int> sortedOrder();

    // Writes the list with its records in order.
    void write(QIODevice& out, const std::vector<int>& order) const {
        const int chunk = 1 << 20;
        QByteArray buffer(chunk, Qt::Uninitialized);
        std::memcpy(buffer.data(), kHeader, kHeaderSize);
        int filled = kHeaderSize;
        const char* base = m_bytes.get();
        const size_t count = order.size();
        for (size_t k = 0; k < count; ++k) {
            if (k + 2 * kAhead < count) __builtin_prefetch(&m_records[size_t(order[k + 2 * kAhead])]);
            if (k + kAhead < count) {
                const Staged& ahead = m_records[size_t(order[k + kAhead])];
                prefetchLines(base + ahead.begin, ahead.size);
            }
            const Staged& r = m_records[size_t(order[k])];
            if (filled + r.size > chunk) {
                writeAll(out, QByteArray::fromRawData(buffer.constData(), filled));
                filled = 0;
            }
            if (r.size > chunk) {
                writeAll(out, QByteArray::fromRawData(base + r.begin, r.size));
                continue;
            }
            std::memcpy(buffer.data() + filled, base + r.begin, size_t(r.size));
            filled += r.size;
        }
        writeAll(out, QByteArray::fromRawData(buffer.constData(), filled));
    }

private:
    static constexpr char kHeader[kHeaderSize] = {'m', 'b', 'd', 'b', 5, 0};
    static const int kRemoved = -1;
    static const int kFaulty = -2;

    struct Staged {
        int begin;  // in m_bytes, or kRemoved, kFaulty
        int size;
    };

    // What the staging of one part of the records finds.
    struct Part {
        int first = 0;
        int last = 0;
        bool faulty = false;
        std::deque<QString> decoded;  // texts that are not ASCII
        std::vector<SortText> domains;
        std::unordered_map<std::string_view, int> domainIndex;
        std::string_view lastKey;
        int lastDomain = -1;

        // The index of a domain among those of the part, by its bytes (none for an absent or
        // empty one: its text is empty); bytes are where the domain's bytes lie for as long as
        // the list.
        int indexOf(const Binary& domain, const char* bytes) {
            const std::string_view key =
                domain.isValid() ? std::string_view(bytes, size_t(domain.val.size())) : std::string_view();
            // Records of one domain often follow each other: the domain before is tried first.
            if (lastDomain >= 0 && lastKey == key) return lastDomain;
            auto it = domainIndex.find(key);
            if (it == domainIndex.end()) {
                it = domainIndex.emplace(key, int(domains.size())).first;
                domains.emplace_back(domain, domain.val.constData(), decoded);
            }
            lastKey = key;
            lastDomain = it->second;
            return lastDomain;
        }
    };

    // Writes the records [first, last) into their places, with the texts that sort them.
    void stage(Part& part, int first, int last) {
        part.first = first;
        part.last = last;
        char* const base = m_bytes.get();
        for (int batch = first; batch < last; batch += kBatch) {
            // The records of a batch are checked first, in a loop short enough that the
            // processor reads their strings' blocks at the same time, then staged.
            const int batchEnd = qMin(last, batch + kBatch);
            bool writable[kBatch];
            for (int i = batch; i < batchEnd; ++i) writable[i - batch] = isWritable(m_items.at(i));
            for (int i = batch; i < batchEnd; ++i) {
                Staged& record = m_records[size_t(i)];
                if (record.begin == kRemoved) continue;
                const Item& item = m_items.at(i);
                if (!writable[i - batch]) {
                    // Its place stays empty: the list is not written.
                    std::memset(base + record.begin, 0, size_t(record.size));
                    record = {kFaulty, 0};
                    part.faulty = true;
                    m_rankOf[size_t(i)] = part.indexOf(item.domain, item.domain.val.constData());
                    m_paths[size_t(i)] = SortText::decodedText(item.relativePath, part.decoded);
                    continue;
                }
                MbdbWriter out(base + record.begin);
                writeRecord(out, item);
                Q_ASSERT(out.position() == base + record.begin + record.size);
                // The strings as staged: the domain after its length, the path after it.
                const char* domain = base + record.begin + 2;
                const char* path = domain + (item.domain.isValid() ? item.domain.length : 0) + 2;
                m_rankOf[size_t(i)] = part.indexOf(item.domain, domain);
                m_paths[size_t(i)] = SortText(item.relativePath, path, part.decoded);
            }
        }
    }

    // Ranks the domains of all parts by their texts, for each record not removed: equal texts
    // (whose bytes differ after a zero byte, or that decode alike, or of different parts)
    // share a rank. Answers the number of ranks.
    int rankDomains() {
        std::vector<const SortText*> domains;
        std::vector<int> partFirst;  // index of each part's first domain in domains
        for (const Part& part : m_parts) {
            partFirst.push_back(int(domains.size()));
            for (const SortText& d : part.domains) domains.push_back(&d);
        }
        std::vector<int> byText(domains.size());
        for (size_t d = 0; d < byText.size(); ++d) byText[d] = int(d);
        std::sort(byText.begin(), byText.end(), [&domains](int a, int b) {
            return SortText::compare(*domains[size_t(a)], *domains[size_t(b)]) < 0;
        });
        std::vector<int> rank(domains.size());
        int ranks = 0;
        for (size_t r = 0; r < byText.size(); ++r) {
            const bool same =
                r > 0 && SortText::compare(*domains[size_t(byText[r])], *domains[size_t(byText[r - 1])]) == 0;
            if (!same) ++ranks;
            rank[size_t(byText[r])] = ranks - 1;
        }
        for (size_t p = 0; p < m_parts.size(); ++p) {
            for (int i = m_parts[p].first; i < m_parts[p].last; ++i)
                if (m_records[size_t(i)].begin != kRemoved)
                    m_rankOf[size_t(i)] = rank[size_t(partFirst[p] + m_rankOf[size_t(i)])];
        }
        return ranks;
    }

    const QList<Item>& m_items;
    std::unique_ptr<char[]> m_bytes;  // the header, the records, kSlack bytes
    int m_size = 0;                   // of the header and the records
    std::vector<Staged> m_records;
    bool m_faulty = false;
    std::vector<int> m_rankOf;      // of each record's domain (first its index in its part)
    std::vector<SortText> m_paths;  // of each record
    std::vector<Part> m_parts;
};

constexpr char StagedList::kHeader[kHeaderSize];

// Runs of at most this many records alike so far are sorted by comparing their paths whole.
const int kSmallRun = 32;

// A run of the sort's entries, alike in the units of their paths before depth.
struct SortRange {
    int begin;
    int end;
    int depth;
};

// One step of the sort of a run: its entries ordered by the next units of their paths where
// they differ; the runs that are alike in those units and go on beyond them are added to more.
void sortStep(std::vector<SortEntry>& entries, const std::vector<SortText>& paths, const SortRange& range,
              std::vector<SortRange>& more) {
    const auto begin = entries.begin() + range.begin;
    const auto end = entries.begin() + range.end;
    int depth = range.depth;
    if (range.end - range.begin <= kSmallRun) {
        std::sort(begin, end, [depth, &paths](const SortEntry& a, const SortEntry& b) {
            const int byPath = SortText::compare(paths[size_t(a.index())], paths[size_t(b.index())], depth);
            return byPath != 0 ? byPath < 0 : a.index() < b.index();
        });
        return;
    }
    const bool narrow =
        std::all_of(begin, end, [&paths](const SortEntry& e) { return paths[size_t(e.index())].isAscii(); });
    const int width = narrow ? 16 : 8;  // units in a window
    const int bits = narrow ? 8 : 16;   // of a unit
    for (;;) {
        quint64 diffHigh = 0;
        quint64 diffLow = 0;
        int minRest = width + 1;
        int maxRest = 0;
        for (auto e = begin; e != end; ++e) {
            if (end - e > kAhead) __builtin_prefetch(paths[size_t((e + kAhead)->index())].at(depth));
            const SortText& path = paths[size_t(e->index())];
            path.window(depth, narrow, e->high, e->low);
            const int rest = qBound(0, path.size() - depth, width + 1);
            e->setRest(rest);
            diffHigh |= e->high ^ begin->high;
            diffLow |= e->low ^ begin->low;
            minRest = qMin(minRest, rest);
            maxRest = qMax(maxRest, rest);
        }
        if ((diffHigh | diffLow) == 0 && minRest == maxRest) {
            // All alike: they stay in the list's order unless their paths go on.
            if (minRest <= width) return;
            depth += width;
            continue;
        }
        // Units alike in every path, none of which ends before them, need no sorting.
        const int alikeBits =
            diffHigh ? qCountLeadingZeroBits(diffHigh) : 64 + qCountLeadingZeroBits(diffLow);
        const int skip = qMin(alikeBits / bits, minRest);
        if (skip == 0) break;
        depth += skip;
    }
    std::sort(begin, end);
    // Runs alike in this window whose paths go on beyond it are ordered by what follows.
    for (auto run = begin; run != end;) {
        auto runEnd = run + 1;
        while (runEnd != end && runEnd->sameWindow(*run)) ++runEnd;
        if (run->rest() > width && runEnd - run > 1)
            more.push_back({int(run - entries.begin()), int(runEnd - entries.begin()), depth + width});
        run = runEnd;
    }
}

// The runs shared among parts, the longest first, each to the part with the fewest entries yet.
std::vector<std::vector<SortRange>> shareRuns(std::vector<SortRange> runs, int parts) {
    std::sort(runs.begin(), runs.end(),
              [](const SortRange& a, const SortRange& b) { return a.end - a.begin > b.end - b.begin; });
    std::vector<std::vector<SortRange>> shares(static_cast<size_t>(parts));
    std::vector<qint64> load(static_cast<size_t>(parts), 0);
    for (const SortRange& run : runs) {
        const size_t least = size_t(std::min_element(load.begin(), load.end()) - load.begin());
        shares[least].push_back(run);
        load[least] += run.end - run.begin;
    }
    return shares;
}

// The records are put in order by their domains' ranks, then by 16 (or 8) units of their paths
// at a time: those alike so far are ordered by their next units, and so on, each path read in
// one piece per step, until few are left alike: those compare their paths whole. Each rank
// takes its first step in one part, and the runs left take their other steps in one part each.
std::vector<int> StagedList::sortedOrder() {
    const int ranks = rankDomains();
    // The entries by rank, each rank in the list's order.
    std::vector<int> firstOfRank(size_t(ranks) + 1, 0);
    qint64 kept = 0;
    for (int i = 0; i < m_items.size(); ++i) {
        if (m_records[size_t(i)].begin == kRemoved) continue;
        ++firstOfRank[size_t(m_rankOf[size_t(i)]) + 1];
        ++kept;
    }
    for (size_t r = 1; r < firstOfRank.size(); ++r) firstOfRank[r] += firstOfRank[r - 1];
    std::vector<SortEntry> entries(static_cast<size_t>(kept));
    {
        std::vector<int> next(firstOfRank.begin(), firstOfRank.end() - 1);
        for (int i = 0; i < m_items.size(); ++i)
            if (m_records[size_t(i)].begin != kRemoved)
                entries[size_t(next[size_t(m_rankOf[size_t(i)])]++)] = {0, 0, quint32(i)};
    }

    std::vector<SortRange> runs;
    for (size_t r = 0; r + 1 < firstOfRank.size(); ++r)
        if (firstOfRank[r + 1] - firstOfRank[r] > 1) runs.push_back({firstOfRank[r], firstOfRank[r + 1], 0});
    const int parts = partsFor(kept);
    // The first steps, then the runs they leave, to the end; each part with runs of its own.
    for (const bool toTheEnd : {false, true}) {
        const std::vector<std::vector<SortRange>> shares = shareRuns(std::move(runs), parts);
        std::vector<std::vector<SortRange>> left(static_cast<size_t>(parts));
        runParts(parts, [&](int part) {
            std::vector<SortRange> todo = shares[size_t(part)];
            if (!toTheEnd) {
                for (const SortRange& run : todo) sortStep(entries, m_paths, run, left[size_t(part)]);
                return;
            }
            while (!todo.empty()) {
                const SortRange run = todo.back();
                todo.pop_back();
                sortStep(entries, m_paths, run, todo);
            }
        });
        runs.clear();
        for (const std::vector<SortRange>& l : left) runs.insert(runs.end(), l.begin(), l.end());
    }

    std::vector<int> order;
    order.reserve(entries.size());
    for (const SortEntry& e : entries) {
        if (m_records[size_t(e.index())].begin == kFaulty) g_throwText(recordFault(m_items.at(e.index())));
        order.push_back(e.index());
    }
    return order;
}

}  // namespace

void MBDBParser::writeMbdbThrow(QIODevice& out, const QList<_MBDBItem>& items) {
    writeAll(out, StagedList(items).inListOrder());
}

void MBDBParser::saveMbdbAsThrow(QList<_MBDBItem> items, const QString& path) {
    StagedList list(items);
    const std::vector<int> order = list.sortedOrder();

    // The new list is written beside the old one and put in its place only when complete (a
    // link standing there is replaced, never written through).
    ReplacingFile f(path);
    list.write(f.openThrow(), order);
    f.commitThrow();
}
