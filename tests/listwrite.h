#pragma once
// A backup's file list rewritten as a write into the backup does it: the new list is written
// complete under a temporary name beside the old one (MBDBParser::writeListThrow) and then
// renamed into its place; a failure leaves nothing behind.
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

#include <cstdio>
#include <stdexcept>

#include "itunes/BackupManifest.h"
#include "itunes/MBDBParser.h"

namespace listwrite {

inline void putThrow(const QList<MBDBParser::_MBDBItem>& items, BackupManifest& manifest) {
    const QString place = manifest.folder.absoluteFilePath(
        QLatin1String(MBDBParser::isIos10Mbdb(manifest.folder) ? "Manifest.db" : "Manifest.mbdb"));
    const QString temp = place + QStringLiteral(".tlx-Test01");
    QString plain;
    auto cleanUp = [&] {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"})
            QFile::remove(temp + QLatin1String(suffix));
        if (!plain.isEmpty()) QFile::remove(plain);
    };
    try {
        // The writer fills a file that the caller made (as the journal's temporary names are).
        QFile made(temp);
        if (!made.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw std::runtime_error("listwrite: can not create the new list");
        made.close();
        MBDBParser::writeListThrow(items, manifest, temp, &plain);
    } catch (...) {
        cleanUp();
        throw;
    }
    if (std::rename(QFile::encodeName(temp).constData(), QFile::encodeName(place).constData()) != 0) {
        cleanUp();
        throw std::runtime_error("listwrite: can not move the new list into place");
    }
    MBDBParser::adoptDecryptedList(manifest, plain);
}

// The same for a folder that holds a Manifest.mbdb (or no list yet).
inline void putThrow(const QList<MBDBParser::_MBDBItem>& items, const QDir& folder) {
    BackupManifest manifest(folder.absolutePath());
    putThrow(items, manifest);
}

}  // namespace listwrite
