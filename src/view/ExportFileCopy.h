#pragma once
// Copying a file into an export or extraction folder: a new file is created (an existing
// one is never replaced) and the data is written through without forcing it to the disk
// after each file, which would make an export of many attachments crawl.
#include <QString>
#include <QStringList>

enum class ExportCopyResult {
    Copied,      // destination holds the whole file
    NoSource,    // nothing to copy: no file there, or it cannot be read
    WriteFailed  // the copy could not be written (error holds why); nothing of it is left
};

ExportCopyResult g_exportCopyFile(const QString& source, const QString& destination, QString* error);

// The copies of one run that could not be made. The run skips each and goes on; at its
// end one box names how many there were and the first few with the reason.
class CopyFailures {
public:
    // name: the file the user knows (the attachment's own name); reason: why, as the
    // system says it, or empty when it is not known.
    void add(const QString& name, const QString& reason = QString());
    int count() const { return m_count; }
    bool isEmpty() const { return m_count == 0; }
    // The number and the first few "name: reason" lines, escaped, for a rich-text box;
    // a very long name with its middle left out.
    QString boxText() const;

private:
    int m_count = 0;
    QStringList m_first;  // escaped lines of the first few
};
