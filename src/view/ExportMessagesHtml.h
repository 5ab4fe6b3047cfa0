#pragma once
// The HTML export of one chat: one XHTML page of chat bubbles with the style classes and
// pictures of the chat view. The page refers only to files in the folder "files" beside
// it (style sheet, pictures, the attachments it copies there and the emoji pictures it
// uses, in "files/emoji"), so that the export folder can be moved or opened as a whole.
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QString>
#include <QTextStream>
#include <QVector>

#include <functional>

#include "view/AbsFormatExport.h"
#include "view/ExportFileCopy.h"
#include "whatsapp/WARecords.h"

class ExportMessagesHtml : public AbsFormatExport<_Message> {
public:
    // Told of every file and folder the writer creates in "files" (path, true for a folder).
    using CreatedHook = std::function<void(const QString& path, bool folder)>;

    // The page is outDir's fileName; "files" in outDir is created when missing. With
    // handlesAlways every bubble gets a name line, else only those of group members.
    ExportMessagesHtml(QDir const& outDir, QString fileName, bool handlesAlways);
    ~ExportMessagesHtml() override;
    ExportMessagesHtml(const ExportMessagesHtml&) = delete;
    ExportMessagesHtml& operator=(const ExportMessagesHtml&) = delete;

    void setCreatedHook(CreatedHook hook) { m_created = std::move(hook); }
    // Where the copies that could not be made are counted; the writer's own list when
    // none is set. Several writers of one export share one.
    void setCopyFailures(CopyFailures* failures) { m_failures = failures ? failures : &m_ownFailures; }
    const CopyFailures& copyFailures() const { return *m_failures; }

    void init() override;
    void write(_Message& msg) override;
    void uninit() override;

    // The file name in "files" of a copy of path (a free name; the original name when it
    // is free), or "" when there is no file at path or its copy could not be made (then
    // counted in copyFailures()). An attachment never takes the emoji pictures' folder.
    QString saveAttaFile(QString path);

    // The name of the emoji pictures' folder in "files".
    static QString emojiFolderName();

private:
    void outputMessage(_Message const* msg);
    void outputEventInfo(QString text);
    // Ends a line of the page.
    void endLine();
    // Hands what is written to the file; throws when it cannot be written.
    void flushThrow();
    // g_htmlEncode of text, with each emoji picture taken from "files/emoji", where it is
    // copied the first time a page uses it.
    QString encode(const QString& text);
    void contactCard(const _Message* msg);
    // A bubble's time of day, "hh:mm ap".
    QString timeText(double storeTime);
    void noteCreated(const QString& path, bool folder);
    // The emoji pictures' folder in "files", created when missing; "" when it cannot be.
    QString emojiDir();

    QDate lastDate;
    QDir outDir;
    QDir filesDir;
    QFile file;
    QTextStream stream;
    bool handlesAlways;
    CreatedHook m_created;
    QSet<QString> m_emojiDone;    // pictures copied into the emoji folder
    QSet<QString> m_emojiFailed;  // pictures that could not be
    QString m_emojiDir;
    CopyFailures m_ownFailures;
    CopyFailures* m_failures = &m_ownFailures;
    QElapsedTimer sinceFlush;
    WallClock clock;
    FreeNameFolder m_names;        // the attachments and cards in "files"
    QVector<QString> m_timeTexts;  // a bubble's time by its minute of the day, once made
};
