#include "view/ExportMessagesThread.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <condition_variable>
#include <deque>
#include <memory>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/FileUtils.h"
#include "common/ProgressForm.h"
#include "common/UndoGuards.h"
#include "view/AbsFormatExport.h"
#include "view/BubbleMarkup.h"
#include "view/ChatExportFileName.h"
#include "view/ExportFileCopy.h"
#include "view/ExportMessagesHtml.h"
#include "view/ExportMessagesTxt.h"

namespace {

using PWriter = QSharedPointer<AbsFormatExport<_Message>>;

std::runtime_error errorText(const QString& text) {
    return std::runtime_error(text.toUtf8().toStdString());
}

// What one run has written, so that a cancel or an error takes back exactly that.
struct ExportRun {
    QHash<_ChatSession*, PWriter> writers;
    QList<PWriter> order;  // the writers in the order they were made
    // Files this run created in folders that were there before, and the folders it created.
    CreatedPathsGuard created;
    // Folders this run created: everything in them is its own.
    QStringList ownFolders;

    void undo() {
        // The writers close their files first.
        order.clear();
        writers.clear();
        for (int i = ownFolders.size() - 1; i >= 0; --i) g_delDirCascade(ownFolders[i]);
        created.undo();
    }
};

// Creates folder (with missing parents) for the run; true when this run created it.
bool makeOwnFolder(ExportRun& run, const QString& folder) {
    const QFileInfo info(folder);
    if (info.isDir()) return false;
    if (info.exists() || info.isSymLink() || !run.created.makeFolder(folder))
        throw errorText(QCoreApplication::translate("ExportMessagesThread", "Can not create folder %1.")
                            .arg(QDir::toNativeSeparators(folder)));
    run.ownFolders << QDir(folder).absolutePath();
    return true;
}

// Reads the source's messages in order on a thread of its own, a few batches ahead of the
// writing, so that reading the store and writing the files take their time side by side.
// The source is used by the reading thread alone while it runs; an error of the source is
// handed on after the messages before it, as the writing would have met it.
class ReadAhead {
public:
    ReadAhead(AbsWAMsgsSource& source, qint64 total) : m_source(source), m_total(total) {
        m_thread = std::thread([this] { readAll(); });
    }
    ~ReadAhead() { stop(); }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next message into msg; false after the last one. Throws what the source threw.
    bool next(_Message& msg) {
        if (m_pos >= m_current.size()) {
            m_pos = 0;
            std::unique_lock<std::mutex> lock(m_mutex);
            // The messages taken go back to the reading thread, which made them, to be freed there.
            if (!m_current.empty()) m_spent.push_back(std::move(m_current));
            m_current = std::vector<_Message>();
            m_changed.wait(lock, [this] { return !m_batches.empty() || m_done; });
            if (m_batches.empty()) {
                if (m_error) std::rethrow_exception(m_error);
                return false;
            }
            m_current.swap(m_batches.front());
            m_batches.pop_front();
            m_changed.notify_all();
        }
        msg = std::move(m_current[m_pos++]);
        return true;
    }

    // Ends the reading and waits for it; the source is the caller's again.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    // Up to 10,240 messages ahead: more than two pages of the store (5,000 messages each),
    // so that the writing has messages to work on while the next page is read.
    static constexpr size_t kBatch = 256;
    static constexpr size_t kBatchesAhead = 40;

    void readAll() {
        std::vector<_Message> batch;
        batch.reserve(kBatch);
        std::exception_ptr error;
        for (qint64 i = 0; i < m_total && !error; ++i) {
            try {
                batch.push_back(m_source.msgThrow(i));
            } catch (...) {
                error = std::current_exception();
            }
            if (batch.size() < kBatch && i + 1 < m_total && !error) continue;
            std::deque<std::vector<_Message>> spent;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [this] { return m_batches.size() < kBatchesAhead || m_stop; });
                if (m_stop) return;
                if (!batch.empty()) m_batches.push_back(std::move(batch));
                spent.swap(m_spent);
                m_changed.notify_all();
            }
            batch = std::vector<_Message>();
            batch.reserve(kBatch);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error = error;
        m_done = true;
        m_changed.notify_all();
    }

    AbsWAMsgsSource& m_source;
    const qint64 m_total;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::vector<_Message>> m_batches;  // read, not yet taken
    std::deque<std::vector<_Message>> m_spent;    // taken and written, to be freed
    bool m_stop = false;
    bool m_done = false;
    std::exception_ptr m_error;
    // The batch being taken, on the writing side.
    std::vector<_Message> m_current;
    size_t m_pos = 0;
};

}  // namespace

ExportMessagesThread::ExportMessagesThread(PAbsWAMsgsSource source, QString outPath, FormatType format,
                                           ProgressForm& form, QObject* parent)
    : QThread(parent), m_source(source), m_outPath(outPath), m_format(format), m_form(&form) {}

ExportMessagesThread::~ExportMessagesThread() = default;

void ExportMessagesThread::run() {
    m_exported = 0;
    CopyFailures failures;  // attachments of all pages that could not be copied
    ExportRun state;
    try {
        m_form->invokeUpdateProgress(tr("IDS_EXPORTING_MESSAGES_TO_FILE"), -1, QString());
        const bool html = m_format == Html || m_format == Html2;
        if (m_format != Text && m_format != Csv && !html)
            throw errorText(QStringLiteral("not support export format."));

        const qint64 total = m_source ? m_source->sizeThrow() : 0;
        const QDir outDir(QFileInfo(m_outPath).absoluteFilePath());
        bool filesOwned = false;
        if (html) {
            const bool outOwned = makeOwnFolder(state, outDir.absolutePath());
            const QString filesPath = outDir.absoluteFilePath(QStringLiteral("files"));
            filesOwned = makeOwnFolder(state, filesPath) || outOwned;
            // The style sheet and pictures the pages refer to; a name already in "files" stays.
            const QDir wabb(wabbDirPath());
            if (wabb.exists()) {
                const QFileInfoList entries =
                    wabb.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted);
                for (const QFileInfo& entry : entries) {
                    const QString target = filesPath + QLatin1Char('/') + entry.fileName();
                    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) continue;
                    QString reason;
                    const ExportCopyResult copied =
                        g_exportCopyFile(entry.absoluteFilePath(), target, &reason);
                    if (copied == ExportCopyResult::NoSource) continue;
                    if (copied == ExportCopyResult::WriteFailed)
                        throw errorText(
                            QCoreApplication::translate("ExportMessagesThread", "Can not write %1.")
                                .arg(QDir::toNativeSeparators(target)) +
                            QStringLiteral(" ") + reason);
                    if (!filesOwned) state.created.addFile(target);
                }
            }
        }

        QSet<QString> usedPages;  // lower case, as a file system that ignores case sees them
        QElapsedTimer sinceReport;
        sinceReport.start();
        int lastPercent = -1;
        std::unique_ptr<ReadAhead> reading;
        if (total > 0) reading.reset(new ReadAhead(*m_source, total));
        _Message msg;
        for (qint64 i = 0; i < total; ++i) {
            if (m_form->isCancel() || isInterruptionRequested()) throw -1;
            if (!reading->next(msg)) break;
            if (!msg.chat) continue;
            ++m_exported;
            const int percent = int(double(m_exported) / double(total) * 100.0);
            // One report per percent and at most ten a second in between, so that a large
            // export does not flood the dialog with events.
            if (percent != lastPercent || sinceReport.elapsed() >= 100 || i + 1 == total) {
                m_form->invokeUpdateProgress(QString(), percent,
                                             tr("Messages: %1/%2").arg(m_exported).arg(total));
                lastPercent = percent;
                sinceReport.restart();
            }

            _ChatSession* key = html ? msg.chat : nullptr;
            PWriter writer = state.writers.value(key);
            if (!writer) {
                if (m_format == Text || m_format == Csv) {
                    const QString path = QFileInfo(m_outPath).absoluteFilePath();
                    writer = m_format == Text ? PWriter(new ExportMessagesTxt(path))
                                              : PWriter(new ExportMessagesCsv(path));
                    writer->init();
                    // Only a plain file is this run's own to take back.
                    const QFileInfo written(path);
                    if (written.isFile() && !written.isSymLink()) state.created.addFile(path);
                } else {
                    // Two chats of the same name get pages of their own, named as their PDF files.
                    // A file of the user's or a link that bears the page's name is neither
                    // written through nor replaced: the page gets a free name. (A folder there
                    // cannot be opened, which init() reports.)
                    QString page =
                        outDir.absoluteFilePath(chatExportFileName(msg.chat, 1) + QStringLiteral(".html"));
                    const QFileInfo taken(page);
                    if (usedPages.contains(page.toLower()) || taken.isSymLink() ||
                        (taken.exists() && !taken.isDir()))
                        page = g_getValidFilePath(page);
                    usedPages.insert(page.toLower());
                    auto* htmlWriter = new ExportMessagesHtml(outDir, QFileInfo(page).fileName(), true);
                    writer = PWriter(htmlWriter);
                    htmlWriter->setCopyFailures(&failures);
                    if (!filesOwned) {
                        CreatedPathsGuard* created = &state.created;
                        htmlWriter->setCreatedHook([created](const QString& path, bool folder) {
                            if (folder)
                                created->addFolder(path);
                            else
                                created->addFile(path);
                        });
                    }
                    writer->init();
                    if (!state.ownFolders.contains(outDir.absolutePath())) state.created.addFile(page);
                }
                state.writers.insert(key, writer);
                state.order << writer;
            }
            writer->write(msg);
        }
        for (const PWriter& writer : state.order) writer->uninit();
        if (m_form->isCancel() || isInterruptionRequested()) throw -1;
        state.created.release();
        state.ownFolders.clear();
        state.order.clear();
        state.writers.clear();
        if (failures.isEmpty()) {
            m_form->invokeSucceed(tr("IDS_SUC_EXPORT_%1_MMS").arg(m_exported));
        } else {
            // The pages and the other files stay; the box says what is missing.
            m_form->invokePartlyFailed(
                tr("Exported %1 Messages to %2, but not every attachment could be copied.")
                    .arg(m_exported)
                    .arg(htmlEncode(QDir::toNativeSeparators(outDir.absolutePath()))) +
                QStringLiteral("<br/><br/>") + failures.boxText());
        }
    } catch (int) {
        state.undo();
    } catch (const std::exception& e) {
        state.undo();
        m_form->invokeErrorOccurred(htmlEncode(QString::fromUtf8(e.what())));
    }
}
