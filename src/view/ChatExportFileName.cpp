#include "view/ChatExportFileName.h"

#include <QRegExp>

#include "common/pathutil.h"
#include "common/utf8mac.h"
#include "whatsapp/WARecords.h"

namespace {

// File systems allow names of 255 bytes; this leaves room for "(k)" of a name taken
// twice and for an extension.
const int kMaxNameBytes = 200;

QString cleaned(QString name) {
    static const QRegExp unwanted(QStringLiteral("[\t\n\r\\x202A\\x00A0\\x202C]"));
    name.remove(unwanted);
    return utf8mac_to(pathutil::encodeFileNameWin(name));
}

// The longest start of name that fits in maxBytes of UTF-8, never splitting a
// percent escape or a surrogate pair.
QString fitted(const QString& name, int maxBytes) {
    int bytes = 0;
    int i = 0;
    while (i < name.size()) {
        int len = 1;
        if (name.at(i) == QLatin1Char('%') && i + 2 < name.size())
            len = 3;
        else if (name.at(i).isHighSurrogate() && i + 1 < name.size())
            len = 2;
        const int size = name.midRef(i, len).toUtf8().size();
        if (bytes + size > maxBytes) break;
        bytes += size;
        i += len;
    }
    return name.left(i);
}

}  // namespace

QString chatExportFileName(const _ChatSession* chat, int n) {
    QString base = chat ? chat->displayName(true, false) : QString();
    // A chat without any usable name (or one made only of the characters the cleaning
    // removes) would give a hidden file named only ".pdf".
    if (cleaned(base).isEmpty()) base = QStringLiteral("unknown-chat");
    const QString part = n >= 2 ? QStringLiteral("_%1").arg(n) : QString();
    const QString name = cleaned(base + part);
    if (name.toUtf8().size() <= kMaxNameBytes) return name;
    // A name too long for a file is cut, keeping its part number.
    return fitted(cleaned(base), kMaxNameBytes - part.size()) + part;
}
