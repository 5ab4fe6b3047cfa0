#pragma once
// Copying a file into an export or extraction folder: a new file is created (an existing
// one is never replaced) and the data is written through without forcing it to the disk
// after each file, which would make an export of many attachments crawl.
#include <QString>

enum class ExportCopyResult {
    Copied,      // destination holds the whole file
    NoSource,    // nothing to copy: no file there, or it cannot be read
    WriteFailed  // the copy could not be written (error holds why); nothing of it is left
};

ExportCopyResult g_exportCopyFile(const QString& source, const QString& destination, QString* error);
