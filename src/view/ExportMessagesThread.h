#pragma once
// The worker thread of the text, CSV and HTML exports. Text and CSV put every message
// with a chat into one file; HTML writes one page per chat into the output folder,
// beside the folder "files" with the style sheet, the pictures and the attachments.
// On cancel or error it removes what this run wrote, and nothing else.
#include <QString>
#include <QThread>

#include "whatsapp/WAMsgsSource.h"

class ProgressForm;

class ExportMessagesThread : public QThread {
    Q_OBJECT
public:
    enum FormatType { Text = 0, Csv = 1, Pdf = 2, Html = 3, Html2 = 4 };

    // outPath: the file (text, CSV) or the folder (HTML) to write.
    ExportMessagesThread(PAbsWAMsgsSource source, QString outPath, FormatType format, ProgressForm& form,
                         QObject* parent);
    ~ExportMessagesThread() override;

    // Messages written by the last run.
    qint64 exported() const { return m_exported; }

protected:
    void run() override;

private:
    PAbsWAMsgsSource m_source;
    QString m_outPath;
    FormatType m_format;
    ProgressForm* m_form;
    qint64 m_exported = 0;
};
