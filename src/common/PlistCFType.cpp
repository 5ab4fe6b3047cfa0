#include "PlistCFType.h"

#include <QFile>
#include <QStringList>
#include <QXmlStreamReader>

#include <plist/plist.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Seconds from the Unix epoch to 2001-01-01 00:00:00 UTC, the origin of plist dates.
const qint64 kPlistEpochOffset = 978307200;

// Deepest container nesting accepted from outside. Property lists of devices, backups and
// stores are a few levels deep; libplist parses, copies, frees and writes trees recursively.
const int kMaxNesting = 256;

quint64 readBigEndian(const uchar* p, int size) {
    quint64 v = 0;
    for (int i = 0; i < size; ++i) v = (v << 8) | p[i];
    return v;
}

// Checks the object graph of a binary property list before libplist expands it: no cycle,
// nesting of at most kMaxNesting containers, and an expanded tree whose node count and whose
// bytes of data and text stay in proportion to the input (libplist copies an object for every
// reference to it, so a few shared containers could otherwise describe billions of nodes, and
// one shared data object gigabytes of copies).
bool binaryShapeIsSafe(const QByteArray& data) {
    const uchar* d = reinterpret_cast<const uchar*>(data.constData());
    const quint64 n = quint64(data.size());
    if (n < 8 + 32) return false;
    const uchar* trailer = d + n - 32;
    const int offSize = trailer[6];
    const int refSize = trailer[7];
    const quint64 numObjects = readBigEndian(trailer + 8, 8);
    const quint64 root = readBigEndian(trailer + 16, 8);
    const quint64 tableOffset = readBigEndian(trailer + 24, 8);
    const quint64 end = n - 32;
    if (offSize < 1 || offSize > 8 || refSize < 1 || refSize > 8) return false;
    if (numObjects < 1 || numObjects > end || root >= numObjects) return false;
    if (tableOffset < 8 || tableOffset > end || numObjects * quint64(offSize) > end - tableOffset)
        return false;

    // Shape of one object: 1 container (refs and their count set), 0 leaf (the bytes its copy
    // takes set), -1 broken.
    auto container = [&](quint64 obj, quint64* refsPos, quint64* refCount, quint64* payload) -> int {
        const quint64 off = readBigEndian(d + tableOffset + obj * quint64(offSize), offSize);
        if (off < 8 || off >= end) return -1;
        const int type = d[off] >> 4;
        const bool isContainer = type == 0xA || type == 0xB || type == 0xC || type == 0xD;
        // Data and strings carry a length; a UTF-16 string takes up to 3 bytes a unit as UTF-8.
        const bool hasLength = type == 0x4 || type == 0x5 || type == 0x6;
        if (!isContainer && !hasLength) {
            *payload = 0;  // a number, date, boolean or UID: its node is all it takes
            return 0;
        }
        quint64 count = d[off] & 0x0F;
        quint64 p = off + 1;
        if (count == 0x0F) {
            if (p >= end || (d[p] >> 4) != 0x1) return -1;
            const int sizeLog = d[p] & 0x0F;
            if (sizeLog > 3) return -1;
            const int size = 1 << sizeLog;
            if (p + 1 + quint64(size) > end) return -1;
            count = readBigEndian(d + p + 1, size);
            p += 1 + quint64(size);
        }
        if (count > end) return -1;
        if (hasLength) {
            *payload = type == 0x6 ? 3 * count : count;
            // libplist aborts on a string or key that holds U+0000 when it is read, and
            // writes heap bytes after it when a copy is written: such a list is refused.
            if (type == 0x5 || type == 0x6) {
                const quint64 bytes = type == 0x6 ? 2 * count : count;
                if (bytes > end - p) return -1;
                const uchar* s = d + p;
                if (type == 0x5) {
                    if (memchr(s, 0, size_t(bytes))) return -1;
                } else {
                    for (quint64 k = 0; k < bytes; k += 2) {
                        if (s[k] == 0 && s[k + 1] == 0) return -1;
                    }
                }
            }
            return 0;
        }
        const quint64 refs = type == 0xD ? count * 2 : count;
        if (refs * quint64(refSize) > end - p) return -1;
        *refsPos = p;
        *refCount = refs;
        return 1;
    };

    const quint64 cap = 2 * n + 1024;
    // Room for the shared strings of Apple's writer, never a multiple of the input beyond that.
    const quint64 byteCap = 16 * n + (quint64(16) << 20);
    std::vector<uchar> state(numObjects, 0);  // 0 unseen, 1 open, 2 done
    std::vector<quint64> expanded(numObjects, 0);
    std::vector<quint64> expandedBytes(numObjects, 0);
    std::vector<int> depth(numObjects, 0);
    struct Frame {
        quint64 obj, refsPos, refCount, next, sum, bytes;
        int maxChildDepth;
    };
    std::vector<Frame> stack;

    auto open = [&](quint64 obj) -> int {  // 1 pushed, 0 leaf done, -1 broken
        quint64 refsPos = 0, refCount = 0, payload = 0;
        const int kind = container(obj, &refsPos, &refCount, &payload);
        if (kind < 0) return -1;
        if (kind == 0) {
            state[obj] = 2;
            expanded[obj] = 1;
            expandedBytes[obj] = payload;
            depth[obj] = 0;
            return 0;
        }
        if (int(stack.size()) >= kMaxNesting) return -1;
        state[obj] = 1;
        stack.push_back(Frame{obj, refsPos, refCount, 0, 0, 0, 0});
        return 1;
    };
    // Adds a finished object to the container on top of the stack.
    auto addToTop = [&](quint64 obj) -> bool {
        Frame& top = stack.back();
        top.sum += expanded[obj];
        top.bytes += expandedBytes[obj];
        if (depth[obj] > top.maxChildDepth) top.maxChildDepth = depth[obj];
        return top.sum <= cap && top.bytes <= byteCap;
    };

    if (open(root) < 0) return false;
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next < f.refCount) {
            const quint64 ref = readBigEndian(d + f.refsPos + f.next * quint64(refSize), refSize);
            ++f.next;
            if (ref >= numObjects || state[ref] == 1) return false;
            if (state[ref] == 0) {
                const int r = open(ref);
                if (r < 0) return false;
                if (r == 1) continue;
            }
            // A container seen before is not walked again, but its depth still counts here.
            if (int(stack.size()) + depth[ref] > kMaxNesting) return false;
            if (!addToTop(ref)) return false;
            continue;
        }
        const Frame done = f;
        stack.pop_back();
        state[done.obj] = 2;
        expanded[done.obj] = done.sum + 1;
        expandedBytes[done.obj] = done.bytes;
        depth[done.obj] = done.maxChildDepth + 1;
        if (!stack.empty() && !addToTop(done.obj)) return false;
    }
    return expandedBytes[root] <= byteCap;
}

// Whether an XML property list may go to libplist: a well-formed document (read to its
// end, as libplist reads it), no character U+0000, no internal DTD subset (libplist skips
// it by other rules than XML), and elements nested at most kMaxNesting containers deep
// (plus the <plist> element and a leaf). The nesting is measured by an XML reader, so
// that markup inside comments, processing instructions, CDATA sections, DOCTYPE literals
// or attribute values is never taken for an element.
bool xmlIsSafe(const QByteArray& data) {
    if (data.contains('\0')) return false;
    // libplist reads bytes and ignores an encoding declaration: so does this reader.
    QString text = QString::fromUtf8(data.constData(), data.size());
    // Characters that XML 1.0 leaves out but libplist takes as they are inside a string
    // (a control character in a device name, U+FFFE, U+FFFF) say nothing about the shape of
    // the document: the reader that measures it sees a space in their place.
    for (QChar& c : text) {
        const ushort u = c.unicode();
        if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r') || u == 0xFFFE || u == 0xFFFF)
            c = QLatin1Char(' ');
    }
    QXmlStreamReader reader(text);
    int level = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
            case QXmlStreamReader::StartElement:
                if (++level > kMaxNesting + 2) return false;
                break;
            case QXmlStreamReader::EndElement:
                --level;
                break;
            case QXmlStreamReader::DTD:
                // Its text is the whole declaration: one "<" of its own and no subset.
                if (reader.text().contains(QLatin1Char('[')) || reader.text().count(QLatin1Char('<')) > 1)
                    return false;
                break;
            case QXmlStreamReader::EntityReference:
                // Only the predefined entities and character references, which the reader
                // resolves itself, are known to libplist.
                return false;
            default:
                break;
        }
    }
    return !reader.hasError();
}

QString base64Text(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

}  // namespace

// ---------------------------------------------------------------------------
// Holder

PlistCFTypePrivacy::PlistCFTypePrivacy(void* n, bool o) : node(n), owned(o) {}

PlistCFTypePrivacy::~PlistCFTypePrivacy() {
    if (node && owned) plist_free(static_cast<plist_t>(node));
}

// ---------------------------------------------------------------------------
// Construction, copy and release

PlistCFType::PlistCFType() = default;

PlistCFType::PlistCFType(void* node, bool owned) : holder(new PlistCFTypePrivacy(node, owned)) {}

PlistCFType::PlistCFType(const PlistCFType& other) : holder(other.holder), children(other.children) {}

PlistCFType& PlistCFType::operator=(const PlistCFType& other) {
    holder = other.holder;
    children = other.children;
    return *this;
}

PlistCFType::~PlistCFType() {
    children.clear();
    holder.reset();
}

void* PlistCFType::ref() const {
    return holder ? holder->p() : nullptr;
}

bool PlistCFType::isNull() const {
    return ref() == nullptr;
}

int PlistCFType::nodeType() const {
    plist_t n = static_cast<plist_t>(ref());
    return n ? int(plist_get_node_type(n)) : int(PLIST_NONE);
}

quint64 PlistCFType::typeId() const {
    switch (nodeType()) {
        case PLIST_BOOLEAN:
            return 21;
        case PLIST_UINT:
        case PLIST_REAL:
            return 22;
        case PLIST_STRING:
        case PLIST_KEY:
            return 7;
        case PLIST_ARRAY:
            return 19;
        case PLIST_DICT:
            return 18;
        case PLIST_DATE:
            return 37;
        case PLIST_DATA:
            return 20;
        case PLIST_UID:
            return 35;
        default:
            return 16;
    }
}

// ---------------------------------------------------------------------------
// Creators

static PlistCFType owning(plist_t node) {
    return PlistCFType(node, true);
}

PlistCFType PlistCFType::createCFBoolean(bool v) {
    return owning(plist_new_bool(v ? 1 : 0));
}

PlistCFType PlistCFType::createCFNumberInt8(char v) {
    return owning(plist_new_uint(quint64(qint64(static_cast<signed char>(v)))));
}

PlistCFType PlistCFType::createCFNumberInt16(short v) {
    return owning(plist_new_uint(quint64(qint64(v))));
}

PlistCFType PlistCFType::createCFNumberInt32(int v) {
    return owning(plist_new_uint(quint64(qint64(v))));
}

PlistCFType PlistCFType::createCFNumberInt64(long long v) {
    return owning(plist_new_uint(quint64(v)));
}

PlistCFType PlistCFType::createCFNumberCFIndex(long v) {
    return owning(plist_new_uint(quint64(qint64(v))));
}

PlistCFType PlistCFType::createCFNumberFloat(float v) {
    return owning(plist_new_real(double(v)));
}

PlistCFType PlistCFType::createCFNumberDouble(double v) {
    return owning(plist_new_real(v));
}

PlistCFType PlistCFType::createCFString(const QString& s) {
    const QByteArray utf8 = s.toUtf8();
    return owning(plist_new_string(utf8.constData()));  // ends at the first NUL
}

PlistCFType PlistCFType::createCFData(const QByteArray& d) {
    return owning(plist_new_data(d.constData(), quint64(d.size())));
}

PlistCFType PlistCFType::createCFDate(QDateTime dt) {
    if (!dt.isValid()) return PlistCFType(nullptr, true);
    // The instant itself, counted from 2001-01-01 00:00 UTC, so that a local time keeps its meaning.
    const qint64 ms = dt.toMSecsSinceEpoch();
    const qint64 seconds = ms / 1000;
    const qint64 rest = ms - seconds * 1000;
    return owning(plist_new_date(qint32(seconds - kPlistEpochOffset), qint32(rest * 1000)));
}

PlistCFType PlistCFType::createCFDictionary() {
    return owning(plist_new_dict());
}

PlistCFType PlistCFType::createCFArray() {
    return owning(plist_new_array());
}

PlistCFType PlistCFType::createCFKeyedArchiverUID(long v) {
    return owning(plist_new_uid(quint64(qint64(v))));
}

PlistCFType PlistCFType::createCFDictionary(const QList<PlistCFType>& keys,
                                            const QList<PlistCFType>& values) {
    PlistCFType dict = createCFDictionary();
    const int n = qMin(keys.size(), values.size());
    for (int i = 0; i < n; ++i) dict.put(keys[i].toString(), values[i]);
    return dict;
}

PlistCFType PlistCFType::createCFArray(const QList<PlistCFType>& items) {
    PlistCFType array = createCFArray();
    for (const PlistCFType& item : items) array.append(item);
    return array;
}

PlistCFType PlistCFType::createCFDictionaryCreateMutableCopy(const PlistCFType& dict) {
    if (!dict.isCFDictionary()) return createCFDictionary();
    return owning(plist_copy(static_cast<plist_t>(dict.ref())));
}

PlistCFType PlistCFType::clone(const PlistCFType& v) {
    if (v.isNull()) return PlistCFType(nullptr, true);
    return owning(plist_copy(static_cast<plist_t>(v.ref())));
}

// ---------------------------------------------------------------------------
// Type tests

bool PlistCFType::isCFBoolean() const {
    return nodeType() == PLIST_BOOLEAN;
}
bool PlistCFType::isCFNumber() const {
    return nodeType() == PLIST_UINT || nodeType() == PLIST_REAL;
}
bool PlistCFType::isCFString() const {
    return nodeType() == PLIST_STRING || nodeType() == PLIST_KEY;
}
bool PlistCFType::isCFArray() const {
    return nodeType() == PLIST_ARRAY;
}
bool PlistCFType::isCFDictionary() const {
    return nodeType() == PLIST_DICT;
}
bool PlistCFType::isCFDate() const {
    return nodeType() == PLIST_DATE;
}
bool PlistCFType::isCFData() const {
    return nodeType() == PLIST_DATA;
}
bool PlistCFType::isCFKeyedArchiverUID() const {
    return nodeType() == PLIST_UID;
}

// ---------------------------------------------------------------------------
// Getters

bool PlistCFType::CFNumberBool(bool def) const {
    if (!isCFBoolean()) return def;
    uint8_t v = 0;
    plist_get_bool_val(static_cast<plist_t>(ref()), &v);
    return v != 0;
}

char PlistCFType::CFNumberInt8(char def) const {
    return nodeType() == PLIST_UINT ? char(CFNumberInt64(0)) : def;
}

short PlistCFType::CFNumberInt16(short def) const {
    return nodeType() == PLIST_UINT ? short(CFNumberInt64(0)) : def;
}

int PlistCFType::CFNumberInt(int def) const {
    return nodeType() == PLIST_UINT ? int(CFNumberInt64(0)) : def;
}

long long PlistCFType::CFNumberInt64(long long def) const {
    if (nodeType() != PLIST_UINT) return def;
    uint64_t v = 0;
    plist_get_uint_val(static_cast<plist_t>(ref()), &v);
    return static_cast<long long>(v);
}

double PlistCFType::CFNumberDouble(double def) const {
    if (nodeType() != PLIST_REAL) return def;
    double v = 0;
    plist_get_real_val(static_cast<plist_t>(ref()), &v);
    return v;
}

float PlistCFType::CFNumberFloat(float def) const {
    return nodeType() == PLIST_REAL ? float(CFNumberDouble(0.0)) : def;
}

QString PlistCFType::CFStringQString() const {
    const int type = nodeType();
    if (type != PLIST_STRING && type != PLIST_KEY) return QString();
    char* s = nullptr;
    if (type == PLIST_STRING)
        plist_get_string_val(static_cast<plist_t>(ref()), &s);
    else
        plist_get_key_val(static_cast<plist_t>(ref()), &s);
    if (!s) return QString();
    const QString text = QString::fromUtf8(s);
    free(s);
    return text;
}

int PlistCFType::CFStringLength() const {
    return CFStringQString().size();
}

QByteArray PlistCFType::CFDataBytes() const {
    if (!isCFData()) return QByteArray();
    uint64_t length = 0;
    const char* p = plist_get_data_ptr(static_cast<plist_t>(ref()), &length);
    if (!p || length == 0 || length > uint64_t(INT_MAX)) return QByteArray();
    return QByteArray(p, int(length));
}

int PlistCFType::CFDataLength() const {
    return CFDataBytes().size();
}

int PlistCFType::CFKeyedArchiverUIDGetValue() const {
    if (!isCFKeyedArchiverUID()) return 0;
    uint64_t v = 0;
    plist_get_uid_val(static_cast<plist_t>(ref()), &v);
    return int(quint32(v));
}

QDateTime PlistCFType::CFDateToDateTime(int offsetSecs) const {
    if (!isCFDate()) return QDateTime();
    int32_t sec = 0, usec = 0;
    plist_get_date_val(static_cast<plist_t>(ref()), &sec, &usec);
    // Counted from 2001-01-01 00:00 UTC; 64-bit, so dates after 2038 stay right.
    const qint64 t = kPlistEpochOffset + qint64(offsetSecs) + qint64(sec);
    return QDateTime::fromMSecsSinceEpoch(t * 1000 + usec / 1000, Qt::LocalTime);
}

int PlistCFType::array_size() const {
    return isCFArray() ? int(plist_array_get_size(static_cast<plist_t>(ref()))) : 0;
}

int PlistCFType::dict_size() const {
    return isCFDictionary() ? int(plist_dict_get_size(static_cast<plist_t>(ref()))) : 0;
}

QString PlistCFType::toString() const {
    switch (nodeType()) {
        case PLIST_BOOLEAN:
            return CFNumberBool(false) ? QStringLiteral("1") : QStringLiteral("0");
        case PLIST_UINT:
            return QString::number(CFNumberInt64(0));
        case PLIST_REAL:
            return QString::number(CFNumberDouble(0.0), 'g', 6);
        case PLIST_STRING:
        case PLIST_KEY:
            return CFStringQString();
        case PLIST_ARRAY: {
            QStringList items;
            for (const PlistCFType& item : array_items()) items << item.toString();
            return QStringLiteral("[") + items.join(QStringLiteral(", ")) + QStringLiteral("]");
        }
        case PLIST_DICT: {
            QStringList entries;
            for (const auto& entry : dict_items())
                entries << QStringLiteral("%1 : %2").arg(entry.first, entry.second.toString());
            return QStringLiteral("{") + entries.join(QStringLiteral(", ")) + QStringLiteral("}");
        }
        case PLIST_DATE:
            return CFDateToDateTime(0).toString(Qt::TextDate);
        case PLIST_DATA:
            return base64Text(CFDataBytes());
        case PLIST_UID:
            return QString::number(CFKeyedArchiverUIDGetValue());
        default:
            return QStringLiteral("NULL");
    }
}

// ---------------------------------------------------------------------------
// Attaching

// A value can be attached when it owns a standalone tree that does not hold this node.
// Values that already belong to a tree, borrowed values and nodes that would close a cycle
// are refused: the tree would free them twice or never.
bool PlistCFType::canAttach(const PlistCFType& value) const {
    if (value.isNull() || !value.holder->owned) return false;
    plist_t v = static_cast<plist_t>(value.ref());
    if (plist_get_parent(v)) return false;
    for (plist_t n = static_cast<plist_t>(ref()); n; n = plist_get_parent(n)) {
        if (n == v) return false;
    }
    return true;
}

void PlistCFType::recordAttached(const PlistCFType& value) {
    children.insert(value.ref(), value.holder);
    value.holder->owned = false;
}

// ---------------------------------------------------------------------------
// Dictionaries

PlistCFType PlistCFType::get(const QString& key) const {
    if (!isCFDictionary()) return PlistCFType(nullptr, false);
    const QByteArray utf8 = key.toUtf8();
    return PlistCFType(plist_dict_get_item(static_cast<plist_t>(ref()), utf8.constData()), false);
}

PlistCFType PlistCFType::get(const PlistCFType& key) const {
    return get(key.toString());
}

PlistCFType& PlistCFType::put(const QString& key, const PlistCFType& value) {
    if (!isCFDictionary() || !canAttach(value)) return *this;
    recordAttached(value);
    const QByteArray utf8 = key.toUtf8();
    plist_dict_set_item(static_cast<plist_t>(ref()), utf8.constData(), static_cast<plist_t>(value.ref()));
    return *this;
}

PlistCFType& PlistCFType::put(const PlistCFType& key, const PlistCFType& value) {
    if (key.isNull()) return *this;
    return put(key.toString(), value);
}

PlistCFType& PlistCFType::dict_replace(const PlistCFType& key, const PlistCFType& value) {
    return put(key, value);
}

QList<PlistCFType> PlistCFType::dict_keys() const {
    QList<PlistCFType> keys;
    if (!isCFDictionary()) return keys;
    plist_t dict = static_cast<plist_t>(ref());
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    if (!it) return keys;
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(dict, it, &key, &item);
        if (!key) break;
        keys << owning(plist_new_string(key));
        free(key);
    }
    free(it);
    return keys;
}

QList<QPair<QString, PlistCFType>> PlistCFType::dict_items() const {
    QList<QPair<QString, PlistCFType>> entries;
    if (!isCFDictionary()) return entries;
    plist_t dict = static_cast<plist_t>(ref());
    entries.reserve(int(plist_dict_get_size(dict)));
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    if (!it) return entries;
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(dict, it, &key, &item);
        if (!key) break;
        entries.append(qMakePair(QString::fromUtf8(key), PlistCFType(item, false)));
        free(key);
    }
    free(it);
    return entries;
}

QHash<QString, PlistCFType> PlistCFType::dict_index() const {
    QHash<QString, PlistCFType> index;
    const QList<QPair<QString, PlistCFType>> entries = dict_items();
    index.reserve(entries.size());
    // The first of equal keys, as get() finds it.
    for (const auto& entry : entries) {
        if (!index.contains(entry.first)) index.insert(entry.first, entry.second);
    }
    return index;
}

// ---------------------------------------------------------------------------
// Arrays

QVector<PlistCFType> PlistCFType::array_items() const {
    QVector<PlistCFType> items;
    if (!isCFArray()) return items;
    plist_t array = static_cast<plist_t>(ref());
    items.reserve(int(plist_array_get_size(array)));
    plist_array_iter it = nullptr;
    plist_array_new_iter(array, &it);
    if (!it) return items;
    for (;;) {
        plist_t item = nullptr;
        plist_array_next_item(array, it, &item);
        if (!item) break;
        items.append(PlistCFType(item, false));
    }
    free(it);
    return items;
}

PlistCFType PlistCFType::at(int i) const {
    if (!isCFArray() || i < 0 || i >= array_size()) return PlistCFType(nullptr, false);
    return PlistCFType(plist_array_get_item(static_cast<plist_t>(ref()), uint32_t(i)), false);
}

PlistCFType& PlistCFType::append(const PlistCFType& value) {
    if (!isCFArray() || !canAttach(value)) return *this;
    recordAttached(value);
    plist_array_append_item(static_cast<plist_t>(ref()), static_cast<plist_t>(value.ref()));
    return *this;
}

PlistCFType& PlistCFType::array_replace(int i, const PlistCFType& value) {
    if (!isCFArray() || i < 0 || i >= array_size() || !canAttach(value)) return *this;
    recordAttached(value);
    plist_array_set_item(static_cast<plist_t>(ref()), static_cast<plist_t>(value.ref()), uint32_t(i));
    return *this;
}

// ---------------------------------------------------------------------------
// Parsing and serialising

PlistCFType PlistCFType::createCFPropertyList(const QByteArray& data) {
    plist_t root = nullptr;
    if (data.size() > 6 && data.startsWith("bplist")) {
        if (binaryShapeIsSafe(data)) plist_from_bin(data.constData(), uint32_t(data.size()), &root);
    } else {
        // Zero bytes after the document (a C string's end, a padded buffer) are no part of it.
        int n = data.size();
        while (n > 0 && data.at(n - 1) == '\0') --n;
        const QByteArray xml = QByteArray::fromRawData(data.constData(), n);
        if (n > 0 && xmlIsSafe(xml)) plist_from_xml(xml.constData(), uint32_t(n), &root);
    }
    return PlistCFType(root, true);
}

PlistCFType PlistCFType::createCFPropertyListFromFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return PlistCFType(nullptr, true);
    return createCFPropertyList(f.readAll());
}

QByteArray PlistCFType::CFPropertyListToBytes(CFPropertyListFormat f) const {
    plist_t node = static_cast<plist_t>(ref());
    if (!node) return QByteArray();
    char* out = nullptr;
    uint32_t length = 0;
    QByteArray bytes;
    if (f == kCFPropertyListXMLFormat_v1_0) {
        plist_to_xml(node, &out, &length);
        if (out) bytes = QByteArray(out, int(length));
        plist_to_xml_free(out);
    } else {
        plist_to_bin(node, &out, &length);
        if (out) bytes = QByteArray(out, int(length));
        plist_to_bin_free(out);
    }
    return bytes;
}

PlistCFType PlistCFType::CFPropertyListToData(CFPropertyListFormat f) const {
    return createCFData(CFPropertyListToBytes(f));
}
