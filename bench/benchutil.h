#pragma once
// What the benchmarks share: timing and a generated store that later runs re-use.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include <cstdio>
#include <stdexcept>

#include "whatsapp/WhatsAppPlaces.h"
#include "common/ProgressForm.h"

namespace benchutil {

inline double seconds(const QElapsedTimer& t) {
    return t.nsecsElapsed() / 1e9;
}

// Runs a worker behind its progress form as the window does (ProgressForm::runWorker); answers
// the seconds it took, or throws `failure` when the form did not end accepted.
inline double runBehindForm(QThread& thread, ProgressForm& form, const char* failure) {
    QElapsedTimer t;
    t.start();
    const int result = form.runWorker(thread);
    const double secs = seconds(t);
    if (result != 1) throw std::runtime_error(failure);
    return secs;
}

// The message store of a local database's folder dir.
inline QString storeFile(const QString& dir) {
    return dir + QLatin1Char('/') + QLatin1String(waplaces::kChatStorage);
}

// The copy of a generated store's ChatStorage.sqlite as the generator wrote it.
inline QString pristinePath(const QString& dir) {
    return dir + QStringLiteral("/ChatStorage.generated.sqlite");
}

// Writes a store into dir with the fixture generator and its arguments, unless a store
// made with the same arguments is there already.
inline bool generateStore(const QString& dir, const QStringList& args) {
    const QString marker = dir + QStringLiteral("/bench-args.txt");
    const QString key = args.join(QLatin1Char(' '));
    QFile m(marker);
    if (QFile::exists(storeFile(dir)) && m.open(QIODevice::ReadOnly) &&
        QString::fromUtf8(m.readAll()).trimmed() == key) {
        std::printf("store: re-using %s\n", qPrintable(dir));
        return true;
    }
    m.close();
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    QElapsedTimer t;
    t.start();
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(
        QStringLiteral(TLX_PYTHON),
        QStringList{QStringLiteral(TLX_FIXTURES_DIR "/make_store.py"), QStringLiteral("--out"), dir} + args);
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "the fixture generator failed\n");
        return false;
    }
    // The store as written, before any open changes it (an open purges removed chats and
    // may upgrade the schema): the benchmarks that time a first open start from a copy.
    QFile::copy(storeFile(dir), pristinePath(dir));
    if (m.open(QIODevice::WriteOnly)) m.write(key.toUtf8());
    std::printf("store: %s generated in %.1f s\n", qPrintable(dir), seconds(t));
    return true;
}

// The arguments of a local database of `messages` messages in `chats` chats, one of them
// a removed chat that the first open purges.
inline QStringList localStoreArgs(qint64 messages, int chats) {
    return {QStringLiteral("--schema"),   QStringLiteral("whatsapp"), QStringLiteral("--layout"),
            QStringLiteral("local"),      QStringLiteral("--chats"),  QString::number(chats),
            QStringLiteral("--messages"), QString::number(messages),  QStringLiteral("--removed-chat")};
}

}  // namespace benchutil
