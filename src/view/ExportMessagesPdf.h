#pragma once
// Export of a message source as PDF files that look like the printed chat: for every
// chat a series of files of at most 100 pages each ("<name>.pdf", "<name>_2.pdf", ...),
// painted in the GUI thread by the print run, with progress and cancel through a
// progress dialog that the caller shows without modality.
#include <QDir>
#include <QObject>
#include <QSet>
#include <QString>

#include "whatsapp/WAMsgsSource.h"

class ProgressForm;

class ExportMessagesPdf : public QObject {
    Q_OBJECT
public:
    ExportMessagesPdf(QDir outDir, ProgressForm* form, PAbsWAMsgsSource source, QObject* parent);
    ~ExportMessagesPdf() override;

    // Writes every chat of the source, then reports success through the form; after a
    // cancel or a file that could not be written it reports no success.
    void exec();
    // Writes the files of one chat; false on cancel or when a file could not be written
    // (the error then went to the form).
    bool exportThread(const _ChatSession* chat, PAbsWAMsgsSource chatSource);

public slots:
    void exportThreadUpdateProgress(int cur, int total);

private:
    // The path of part n of a chat, kept apart from every file an earlier chat of this
    // export wrote.
    QString partPath(const _ChatSession* chat, int n);

    QDir m_outDir;
    ProgressForm* m_form;
    PAbsWAMsgsSource m_source;
    qint64 m_chatTotal = 0;
    qint64 m_chatDone = 0;
    QString m_partName;
    // Files written by this export, in lower case; and the base name of the chat
    // being written when it had to move away from an earlier chat's name.
    QSet<QString> m_usedFiles;
    QString m_chatBase;
};
