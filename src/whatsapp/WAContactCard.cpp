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

QString _MediaItem::vCardFileNamePrefix(qint64 msgId) const {
    const QString name = QString("tamberlinox-wavcard-%1-%2-%3").arg(msgId).arg(Z_PK).arg(vcardDisplayName());
    return utf8mac_to(pathutil::encodeFileNameWin(name));
}

// Creates path and writes data to it; an existing file is never replaced.
static void writeNewFile(const QString& path, const QByteArray& data) {
    if (QFile::exists(path)) return;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return;
    file.write(data);
    file.close();
}

void _MediaItem::saveVCard(QString photoFile, QString vcfFile) const {
    if (vCards.isEmpty()) return;
    const QList<QList<QVCardParser::_Property> > cards = QVCardParser::parse(vCards.first().toUtf8());
    if (!cards.isEmpty()) {
        const auto props = vCardPropertiesMap(cards.first());
        const QVCardParser::_Property* photo = props.value(QStringLiteral("PHOTO"));
        // A photo whose value was lost to malformed text gives no (empty) file.
        if (photo && !photo->value.isEmpty()) writeNewFile(photoFile, photo->value);
    }
    writeNewFile(vcfFile, vCards.join(QLatin1Char('\n')).toUtf8());
}
