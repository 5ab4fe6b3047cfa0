#pragma once
// Copying a file into an export or extraction folder: a new file is created (an existing
// one is never replaced) and the data is written through without forcing it to the disk
// after each file, which would make an export of many attachments crawl.
#include <QHash>
#include <QString>
#include <QStringList>

enum class ExportCopyResult {
    Copied,      // destination holds the whole file
    NoSource,    // nothing to copy: no file there, or it cannot be read
    WriteFailed  // the copy could not be written (error holds why); nothing of it is left
};

ExportCopyResult g_exportCopyFile(const QString& source, const QString& destination, QString* error);

// New files in one folder, each under a free name: its own name when nothing is there, else
// the first free "stem(N).ext" (as g_getValidFilePath names them). Whether a name is free is
// learnt from creating the file itself, which a file, folder or link of that name refuses.
// For a name given more than once, where its search ended is kept, so that a name many files
// share is not tried again from "(1)" for each of them. Meant for one run: files others add
// meanwhile are found when a name is refused.
class FreeNameFolder {
public:
    explicit FreeNameFolder(const QString& folder) : m_folder(folder) {}

    // A copy of source under a free name for name; *path is where it was made or, when the
    // copy could not be written, where it was tried (error then holds why).
    ExportCopyResult copyFile(const QString& source, const QString& name, QString* path, QString* error);
    // A new file of data under a free name for name, created with the permissions a new
    // QFile gets. False when it cannot be created or its data not all be written (nothing
    // then stays); *path is where it was made or tried.
    bool writeFile(const QString& name, const QByteArray& data, QString* path);

private:
    // Creates the file; its descriptor and in *n the number of its name ("(N)"; 0: the name
    // itself), or -1 with errno set.
    int create(const QString& name, int mode, QString* path, int* n);

    QString m_folder;
    QHash<QString, int> m_first;  // per name given again: the first N that may be free
};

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
