#pragma once
// A worker that copies a folder of iTunes program files into "tamberlinox_itunes/<name>"
// of the home folder and leaves the marker "__CopyUWPItunesThread" there once the copy
// is complete.
#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QThread>

class ProgressForm;

class CopyUWPItunesThread : public QThread {
    Q_OBJECT

public:
    CopyUWPItunesThread(QString source, bool clearFirst, ProgressForm& progress, QObject* parent);
    ~CopyUWPItunesThread() override;

    // The home folder's "tamberlinox_itunes/" followed by the source's file name.
    static QDir uwpItunesSaveDir(QString source);
    // Whether saveDir holds the marker of a complete copy.
    static bool isUWPItunesCopied(QDir saveDir);

    // Copies source (a file, or a folder with everything it lists) into dest; a file
    // already there is kept. False with error set at the first file that fails.
    bool copyFiles(const QFileInfo& source, QDir dest, QString& error);

protected:
    void run() override;

private:
    QString m_source;
    bool m_clearFirst;
    ProgressForm* m_progress;
};
