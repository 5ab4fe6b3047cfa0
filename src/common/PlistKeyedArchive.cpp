// Keyed archives: an object graph stored as one property list, every object an item of
// "$objects", objects referring to each other by UID nodes holding array indexes.
#include "PlistCFType.h"

#include <QStringList>

#include <algorithm>

namespace {

const char kObjects[] = "$objects";

// The UID at "$top" / "root"; 0 when missing or not a UID.
int rootReference(const PlistCFType& archive) {
    return archive.get(QStringLiteral("$top")).get(QStringLiteral("root")).CFKeyedArchiverUIDGetValue();
}

// Item ref of "$objects", indexed once per decoding; a null value outside the array.
PlistCFType objectAt(const QVector<PlistCFType>& objects, quint32 ref) {
    return ref >= quint32(objects.size()) ? PlistCFType(nullptr, false) : objects.at(int(ref));
}

// The object a value stands for: a UID is followed into objects, and on while the object found
// is a UID again; null when a reference leads outside the array or back to an object met before.
PlistCFType follow(const QVector<PlistCFType>& objects, const PlistCFType& value) {
    if (!value.isCFKeyedArchiverUID()) return value;
    QVector<bool> met(objects.size(), false);
    PlistCFType current = value;
    while (current.isCFKeyedArchiverUID()) {
        const quint32 ref = quint32(current.CFKeyedArchiverUIDGetValue());
        if (ref >= quint32(objects.size()) || met.at(int(ref))) return PlistCFType(nullptr, false);
        met[int(ref)] = true;
        current = objects.at(int(ref));
    }
    return current;
}

}  // namespace

QHash<QString, PlistCFType> PlistCFType::NSKeyedArchiver() const {
    QHash<QString, PlistCFType> fields;
    if (!isCFDictionary()) return fields;
    const PlistCFType objectArray = get(QLatin1String(kObjects));
    if (!objectArray.isCFArray()) return fields;
    const QVector<PlistCFType> objects = objectArray.array_items();
    const PlistCFType root = objectAt(objects, quint32(rootReference(*this)));
    if (!root.isCFDictionary()) return fields;
    // One pass over the root's entries; of equal keys the first counts, as get() finds it.
    for (const auto& entry : root.dict_items()) {
        if (fields.contains(entry.first)) continue;
        const PlistCFType& v = entry.second;
        fields.insert(entry.first, follow(objects, v));
    }
    return fields;
}

PlistCFType PlistCFType::NSKeyedArchiverObject(const PlistCFType& value) const {
    if (!value.isCFKeyedArchiverUID()) return value;
    const PlistCFType objectArray = get(QLatin1String(kObjects));
    if (!objectArray.isCFArray()) return PlistCFType(nullptr, false);
    return follow(objectArray.array_items(), value);
}

PlistCFType PlistCFType::createNSDictionaryStringCFType(const QHash<QString, PlistCFType>& map,
                                                        bool mutableDict) {
    PlistCFType archive = createCFDictionary();
    PlistCFType objects = createCFArray();
    PlistCFType root = createCFDictionary();
    PlistCFType keys = createCFArray();
    PlistCFType values = createCFArray();

    PlistCFType top = createCFDictionary();
    top.put(QStringLiteral("root"), createCFKeyedArchiverUID(1));
    archive.put(QStringLiteral("$archiver"), createCFString(QStringLiteral("NSKeyedArchiver")))
        .put(QLatin1String(kObjects), objects)
        .put(QStringLiteral("$top"), top)
        .put(QStringLiteral("$version"), createCFNumberInt32(100000));

    objects.append(createCFString(QStringLiteral("$null"))).append(root);

    // Keys and values in the keys' order, so that the same map always gives the same archive.
    QList<QString> names = map.keys();
    std::sort(names.begin(), names.end());
    QList<PlistCFType> items;
    for (const QString& name : names) items << map.value(name);
    for (const QString& name : names) {
        keys.append(createCFKeyedArchiverUID(objects.array_size()));
        objects.append(createCFString(name));
    }
    for (const PlistCFType& item : items) {
        // A value that cannot move into the archive (null, or already part of a tree) is
        // archived as a reference to "$null", so that every UID still names its own object.
        const int index = objects.array_size();
        objects.append(item);
        values.append(createCFKeyedArchiverUID(objects.array_size() > index ? index : 0));
    }

    root.put(QStringLiteral("NS.keys"), keys)
        .put(QStringLiteral("NS.objects"), values)
        .put(QStringLiteral("$class"), createCFKeyedArchiverUID(objects.array_size()));

    PlistCFType classes = createCFArray();
    if (mutableDict) classes.append(createCFString(QStringLiteral("NSMutableDictionary")));
    classes.append(createCFString(QStringLiteral("NSDictionary")))
        .append(createCFString(QStringLiteral("NSObject")));
    PlistCFType classObject = createCFDictionary();
    classObject.put(QStringLiteral("$classes"), classes)
        .put(QStringLiteral("$classname"), createCFString(mutableDict ? QStringLiteral("NSMutableDictionary")
                                                                      : QStringLiteral("NSDictionary")));
    objects.append(classObject);
    return archive;
}

QHash<QString, PlistCFType> PlistCFType::parseNSDictionaryStringCFType(const PlistCFType& archive) {
    QHash<QString, PlistCFType> entries;
    const int r = rootReference(archive);
    if (r < 1) return entries;
    const QVector<PlistCFType> objects = archive.get(QLatin1String(kObjects)).array_items();
    const PlistCFType root = objectAt(objects, quint32(r));
    const QVector<PlistCFType> keys = root.get(QStringLiteral("NS.keys")).array_items();
    const QVector<PlistCFType> values = root.get(QStringLiteral("NS.objects")).array_items();
    const int n = qMin(keys.size(), values.size());
    entries.reserve(n);
    for (int i = 0; i < n; ++i) {
        const quint32 ku = quint32(keys.at(i).CFKeyedArchiverUIDGetValue());
        const quint32 vu = quint32(values.at(i).CFKeyedArchiverUIDGetValue());
        entries.insert(objectAt(objects, ku).CFStringQString(), clone(objectAt(objects, vu)));
    }
    return entries;
}
