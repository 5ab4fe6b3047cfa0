/*
 * Starts the platform opener detached, on a web address as given or on a local path made absolute
 * and turned into a fully encoded file: URL.
 */
#include "common/SystemOpen.h"

#include <QFileInfo>
#include <QProcess>
#include <QUrl>

void g_systemOpen(const QString& target, bool isUrl) {
#ifdef Q_OS_MACOS
    const QString opener = QStringLiteral("open");
#else
    const QString opener = QStringLiteral("xdg-open");
#endif
    const QString arg =
        isUrl ? target
              : QUrl::fromLocalFile(QFileInfo(target).absoluteFilePath()).toString(QUrl::FullyEncoded);
    QProcess::startDetached(opener, QStringList{arg});
}
