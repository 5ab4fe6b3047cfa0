#pragma once
// Value handle on one libplist node, with CoreFoundation-style operations.
//
// Ownership: a value made by a creator, by parsing or by clone() owns its tree and frees it
// with the last copy. A value returned by get(), at() or NSKeyedArchiver() borrows a node of
// another tree and is valid only while that tree lives. Attaching a value (put, append,
// array_replace, the list-taking creators) moves its node into the container: from then on
// the value and all its copies borrow that node. No operation throws.
#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSharedPointer>
#include <QPair>
#include <QString>
#include <QVector>

// Serialisation format: 100 is XML, every other value binary.
typedef int CFPropertyListFormat;
enum {
    kCFPropertyListXMLFormat_v1_0 = 100,
    kCFPropertyListBinaryFormat_v1_0 = 200,
};

// The holder of one node; frees the node when it owns it.
class PlistCFTypePrivacy {
public:
    PlistCFTypePrivacy(void* node, bool owned);
    ~PlistCFTypePrivacy();
    PlistCFTypePrivacy(const PlistCFTypePrivacy&) = delete;
    PlistCFTypePrivacy& operator=(const PlistCFTypePrivacy&) = delete;

    void* p() const { return node; }

    void* node;
    bool owned;
};

class PlistCFType {
public:
    PlistCFType();
    PlistCFType(void* node, bool owned);
    PlistCFType(const PlistCFType& other);
    PlistCFType& operator=(const PlistCFType& other);
    virtual ~PlistCFType();

    // The node handle (null for a null value); the value keeps ownership.
    void* ref() const;
    // CoreFoundation type number of the node (16 for a null value).
    quint64 typeId() const;
    // No holder, or a holder on a null node.
    bool isNull() const;

    // Creators: each returns an owning value on a new standalone node.
    static PlistCFType createCFBoolean(bool v);
    static PlistCFType createCFNumberInt8(char v);
    static PlistCFType createCFNumberInt16(short v);
    static PlistCFType createCFNumberInt32(int v);
    static PlistCFType createCFNumberInt64(long long v);
    static PlistCFType createCFNumberCFIndex(long v);
    static PlistCFType createCFNumberFloat(float v);
    static PlistCFType createCFNumberDouble(double v);
    static PlistCFType createCFString(const QString& s);
    static PlistCFType createCFData(const QByteArray& d);
    static PlistCFType createCFDate(QDateTime dt);
    static PlistCFType createCFDictionary();
    static PlistCFType createCFArray();
    static PlistCFType createCFKeyedArchiverUID(long v);
    static PlistCFType createCFDictionary(const QList<PlistCFType>& keys, const QList<PlistCFType>& values);
    static PlistCFType createCFArray(const QList<PlistCFType>& items);
    static PlistCFType createCFDictionaryCreateMutableCopy(const PlistCFType& dict);
    static PlistCFType clone(const PlistCFType& v);

    // Type tests; false for a null value.
    bool isCFBoolean() const;
    bool isCFNumber() const;
    bool isCFString() const;
    bool isCFArray() const;
    bool isCFDictionary() const;
    bool isCFDate() const;
    bool isCFData() const;
    bool isCFKeyedArchiverUID() const;

    // Getters: the default for a null value or a node of another type. No conversion
    // between integer and real.
    bool CFNumberBool(bool def) const;
    char CFNumberInt8(char def) const;
    short CFNumberInt16(short def) const;
    int CFNumberInt(int def) const;
    long long CFNumberInt64(long long def) const;
    double CFNumberDouble(double def) const;
    float CFNumberFloat(float def) const;
    QString CFStringQString() const;
    int CFStringLength() const;
    QByteArray CFDataBytes() const;
    int CFDataLength() const;
    int CFKeyedArchiverUIDGetValue() const;
    QDateTime CFDateToDateTime(int offsetSecs) const;
    int array_size() const;
    int dict_size() const;
    QString toString() const;

    // Dictionaries.
    PlistCFType get(const QString& key) const;
    PlistCFType get(const PlistCFType& key) const;
    PlistCFType& put(const QString& key, const PlistCFType& value);
    PlistCFType& put(const PlistCFType& key, const PlistCFType& value);
    PlistCFType& dict_replace(const PlistCFType& key, const PlistCFType& value);
    QList<PlistCFType> dict_keys() const;
    // Every entry in the dictionary's order, each value borrowed; one pass over the node.
    // libplist keeps a parsed container unindexed, so get() walks it from the start: a
    // walk over many entries reads them here instead.
    QList<QPair<QString, PlistCFType>> dict_items() const;
    // The entries by key (the first of equal keys), for many lookups in one dictionary.
    QHash<QString, PlistCFType> dict_index() const;

    // Arrays. at(i) walks the array from its start: a walk over many items reads them all
    // with array_items() (one pass, each item borrowed) and indexes that.
    PlistCFType at(int i) const;
    QVector<PlistCFType> array_items() const;
    PlistCFType& append(const PlistCFType& value);
    PlistCFType& array_replace(int i, const PlistCFType& value);

    // Parsing and serialising.
    static PlistCFType createCFPropertyList(const QByteArray& data);
    static PlistCFType createCFPropertyListFromFile(const QString& path);
    QByteArray CFPropertyListToBytes(CFPropertyListFormat f) const;
    PlistCFType CFPropertyListToData(CFPropertyListFormat f) const;

    // Keyed archives (NSKeyedArchiver layout).
    // The root object's fields with references resolved (NSKeyedArchiverObject); borrowed.
    QHash<QString, PlistCFType> NSKeyedArchiver() const;
    // The object a value of this archive stands for: a UID is followed into "$objects" (and on,
    // while the object found is a UID again); any other value is itself. A null value when a
    // reference leads outside the array or back to an object already met. Borrowed.
    PlistCFType NSKeyedArchiverObject(const PlistCFType& value) const;
    // A new archive of the map as an archived (mutable) dictionary; the map's nodes move into it.
    static PlistCFType createNSDictionaryStringCFType(const QHash<QString, PlistCFType>& map,
                                                      bool mutableDict);
    // The entries of an archived dictionary, each value an owning deep copy.
    static QHash<QString, PlistCFType> parseNSDictionaryStringCFType(const PlistCFType& archive);

private:
    int nodeType() const;
    bool canAttach(const PlistCFType& value) const;
    void recordAttached(const PlistCFType& value);

    QSharedPointer<PlistCFTypePrivacy> holder;
    QHash<void*, QSharedPointer<PlistCFTypePrivacy>> children;
};
