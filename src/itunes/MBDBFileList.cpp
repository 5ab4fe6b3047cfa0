// The whole operations on a backup's file list: the folder's files choose the format.
#include "itunes/BackupManifest.h"
#include "itunes/MBDBParser.h"

MBDBParser::MBDBItemMap MBDBParser::parse(const BackupManifest& manifest) {
    if (!isIos10Mbdb(manifest.folder)) return parseMbdbThrow(manifest.folder);
    return parseManifestDbThrow(manifest);
}

void MBDBParser::save2File(QList<_MBDBItem> items, BackupManifest& manifest) {
    if (!isIos10Mbdb(manifest.folder)) {
        saveMbdbThrow(items, manifest.folder);
        return;
    }
    saveManifestDbThrow(items, manifest);
}
