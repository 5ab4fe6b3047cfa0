#include "view/ChatExportFileName.h"

#include <QRegExp>

#include "common/pathutil.h"
#include "common/utf8mac.h"
#include "whatsapp/WARecords.h"

QString chatExportFileName(const _ChatSession* chat, int n) {
    QString name = chat ? chat->displayName(true, false) : QString();
    // A chat without any usable name would give a hidden file named only ".pdf".
    if (name.isEmpty()) name = QStringLiteral("unknown-chat");
    if (n >= 2) name += QStringLiteral("_%1").arg(n);
    static const QRegExp unwanted(QStringLiteral("[\t\n\r\\x202A\\x00A0\\x202C]"));
    name.remove(unwanted);
    return utf8mac_to(pathutil::encodeFileNameWin(name));
}
