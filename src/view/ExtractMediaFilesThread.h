#pragma once
// The worker thread that copies the attachment of every message of a source into one
// folder: media files (or their thumbnails while the file is missing), the map pictures of
// locations and the contact cards with their photos. Each copy keeps its file name, made
// free with "(1)", "(2)"... when it is taken, and gets the message time as its times.
#include <QDir>
#include <QThread>

#include "whatsapp/WAMsgsSource.h"

class ProgressForm;

class ExtractMediaFilesThread : public QThread {
    Q_OBJECT
public:
    ExtractMediaFilesThread(PAbsWAMsgsSource source, QDir target, ProgressForm& form, QObject* parent);
    ~ExtractMediaFilesThread() override;

    // Files written by the last run.
    qint64 copied() const { return m_copied; }

    // Sets the access and modification times of path to a store time (seconds since
    // 2001-01-01 UTC) in 64-bit seconds; false when that fails or the time is unusable.
    static bool setFileTimes(const QString& path, double storeTime);

protected:
    void run() override;

private:
    PAbsWAMsgsSource m_source;
    QDir m_target;
    ProgressForm* m_form;
    qint64 m_copied = 0;
};
