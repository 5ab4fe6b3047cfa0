// The contact-card operations of a media item: display name, file names, saved files.
#include <QFile>

#include "whatsapp/QVCardParser.h"
#include "whatsapp/WARecords.h"
#include "common/pathutil.h"
#include "common/utf8mac.h"

QString _MediaItem::vcardDisplayName() const {
    if (vCards.size() >= 2) return QString("%1 contacts").arg(vCards.size());
    return ZVCARDNAME;
}

// File systems allow names of 255 bytes; a prefix of at most 200 leaves room for "(k)"
// of a name taken twice and for the extension.
static const int kMaxPrefixBytes = 200;

// The longest start of name that fits in maxBytes of UTF-8, never splitting a percent
// escape, a surrogate pair or a letter from the accents that follow it.
static QString fittedName(const QString& name, int maxBytes) {
    int bytes = 0;
    int i = 0;
    while (i < name.size()) {
        int len = 1;
        if (name.at(i) == QLatin1Char('%') && i + 2 < name.size())
            len = 3;
        else if (name.at(i).isHighSurrogate() && i + 1 < name.size())
            len = 2;
        while (i + len < name.size() && name.at(i + len).isMark()) ++len;
        const int size = name.midRef(i, len).toUtf8().size();
        if (bytes + size > maxBytes) break;
        bytes += size;
        i += len;
    }
    return name.left(i);
}

QString _MediaItem::vCardFileNamePrefix(qint64 msgId) const {
    const QString name = QString("tamberlinox-wavcard-%1-%2-%3").arg(msgId).arg(Z_PK).arg(vcardDisplayName());
    // A long name (from the store) would make a file name that cannot be created.
    return fittedName(utf8mac_to(pathutil::encodeFileNameWin(name)), kMaxPrefixBytes);
}

// Creates path and writes data to it; an existing file is never replaced.
static void writeNewFile(const QString& path, const QByteArray& data) {
    if (QFile::exists(path)) return;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return;
    file.write(data);
    file.close();
}

bool _MediaItem::vCardFileData(QByteArray* photo, QByteArray* card) const {
    photo->clear();
    if (vCards.isEmpty()) return false;
    const QList<QList<QVCardParser::_Property> > cards = QVCardParser::parse(vCards.first().toUtf8());
    if (!cards.isEmpty()) {
        const auto props = vCardPropertiesMap(cards.first());
        const QVCardParser::_Property* found = props.value(QStringLiteral("PHOTO"));
        // A photo whose value was lost to malformed text gives no (empty) file.
        if (found) *photo = found->value;
    }
    *card = vCards.join(QLatin1Char('\n')).toUtf8();
    return true;
}

void _MediaItem::saveVCard(QString photoFile, QString vcfFile) const {
    QByteArray photo, card;
    if (!vCardFileData(&photo, &card)) return;
    if (!photo.isEmpty()) writeNewFile(photoFile, photo);
    writeNewFile(vcfFile, card);
}
