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
#include <map>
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

// Reads the source's messages in order ahead of the writing, so that reading the store and
// writing the files take their time side by side: on one thread of its own, a few batches
// ahead, or, where the source can cut its messages into spans read on several connections
// at once, on one thread per connection, a few spans ahead. The messages come out in the
// source's order either way. The source is used by the reading threads alone while they run;
// an error of the source is handed on after the messages before it.
class ReadAhead {
public:
    ReadAhead(AbsWAMsgsSource& source, qint64 total) : m_source(source), m_total(total) {
        try {
            m_spans = source.spansThrow(kPerSpan);
        } catch (const std::exception&) {
            // Read one after another instead, which meets and reports what failed.
        }
        const int readers = m_spans && m_spans->spanCount() > 1 ? m_spans->readers() : 1;
        if (readers < 2) m_spans.reset();
        m_ahead = m_spans ? size_t(2 * readers) : kBatchesAhead;
        m_spent.resize(size_t(readers));
        try {
            for (int r = 0; r < readers; ++r) {
                m_threads.emplace_back([this, r] {
                    if (m_spans)
                        readSpans(r);
                    else
                        readAll();
                });
            }
        } catch (...) {
            stop();
            throw;
        }
    }
    ~ReadAhead() { stop(); }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next message into msg; false after the last one. Throws what the source threw.
    bool next(_Message& msg) {
        while (m_pos >= m_current.msgs.size()) {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_current.error) std::rethrow_exception(m_current.error);
            // The messages taken go back to the reading thread that made them, to be freed there.
            if (!m_current.msgs.empty())
                m_spent[size_t(m_current.reader)].push_back(std::move(m_current.msgs));
            m_current = Unit();
            m_pos = 0;
            m_changed.wait(lock,
                           [this] { return m_ready.count(m_nextUnit) || m_finished == m_threads.size(); });
            const auto it = m_ready.find(m_nextUnit);
            if (it == m_ready.end()) return false;
            m_current = std::move(it->second);
            m_ready.erase(it);
            ++m_nextUnit;
            m_changed.notify_all();
        }
        msg = std::move(m_current.msgs[m_pos++]);
        return true;
    }

    // Ends the reading and waits for it; the source is the caller's again.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        for (std::thread& thread : m_threads) {
            if (thread.joinable()) thread.join();
        }
        m_spans.reset();
    }

private:
    // Messages read in one go by one reading thread, numbered in the source's order; an
    // error comes after the messages it holds.
    struct Unit {
        std::vector<_Message> msgs;
        int reader = 0;
        std::exception_ptr error;
    };

    // One thread alone: up to 10,240 messages ahead, more than two pages of the store (5,000
    // messages each), so that the writing has messages to work on while the next page is read.
    static constexpr size_t kBatch = 256;
    static constexpr size_t kBatchesAhead = 40;
    // Several threads: spans of about a page each, two per thread ahead.
    static constexpr int kPerSpan = 5000;

    // Waits until unit may be read (the writing is close enough) and answers true, or
    // answers false when the reading is to end.
    bool mayRead(std::unique_lock<std::mutex>& lock, qint64 unit) {
        m_changed.wait(lock, [this, unit] { return unit < m_nextUnit + qint64(m_ahead) || m_stop; });
        return !m_stop;
    }

    // Hands a unit over; the messages the writing gave back to this thread go into spent,
    // to be freed outside the lock.
    void put(qint64 number, Unit unit, std::deque<std::vector<_Message>>& spent) {
        std::lock_guard<std::mutex> lock(m_mutex);
        spent.swap(m_spent[size_t(unit.reader)]);
        m_ready.emplace(number, std::move(unit));
        m_changed.notify_all();
    }

    void finish() {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_finished;
        m_changed.notify_all();
    }

    void readAll() {
        Unit unit;
        unit.msgs.reserve(kBatch);
        qint64 number = 0;
        for (qint64 i = 0; i < m_total && !unit.error; ++i) {
            try {
                unit.msgs.push_back(m_source.msgThrow(i));
            } catch (...) {
                unit.error = std::current_exception();
            }
            if (unit.msgs.size() < kBatch && i + 1 < m_total && !unit.error) continue;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                if (!mayRead(lock, number)) break;
            }
            std::deque<std::vector<_Message>> spent;
            put(number++, std::move(unit), spent);
            unit = Unit();
            unit.msgs.reserve(kBatch);
        }
        finish();
    }

    void readSpans(int reader) {
        const int readers = m_spans->readers();
        for (int span = reader; span < m_spans->spanCount(); span += readers) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                if (!mayRead(lock, span)) break;
            }
            Unit unit;
            unit.reader = reader;
            try {
                QList<_Message> msgs = m_spans->spanThrow(span);
                unit.msgs.reserve(size_t(msgs.size()));
                for (_Message& msg : msgs) unit.msgs.push_back(std::move(msg));
            } catch (...) {
                unit.msgs.clear();
                unit.error = std::current_exception();
            }
            const bool failed = bool(unit.error);
            std::deque<std::vector<_Message>> spent;
            put(span, std::move(unit), spent);
            // The writing stops at the error: nothing after it is needed.
            if (failed) break;
        }
        finish();
    }

    AbsWAMsgsSource& m_source;
    const qint64 m_total;
    std::unique_ptr<MessageSpans> m_spans;  // null when one thread reads the source itself
    size_t m_ahead = kBatchesAhead;         // how many units may wait for the writing
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<qint64, Unit> m_ready;                          // read, not yet taken, by number
    std::vector<std::deque<std::vector<_Message>>> m_spent;  // taken and written, by reader
    qint64 m_nextUnit = 0;                                   // the number the writing takes next
    size_t m_finished = 0;                                   // reading threads that ended
    bool m_stop = false;
    // The unit being taken, on the writing side.
    Unit m_current;
    size_t m_pos = 0;
};

}  // namespace

ExportMessagesThread::ExportMessagesThread(PAbsWAMsgsSource source, QString outPath, FormatType format,
                                           ProgressForm& form, QObject* parent)
    : QThread(parent), m_source(source), m_outPath(outPath), m_format(format), m_form(&form) {}

// A run still going is asked to stop (it then takes back what it wrote) and waited for.
ExportMessagesThread::~ExportMessagesThread() {
    requestInterruption();
    wait();
}

void ExportMessagesThread::run() {
    m_exported = 0;
    CopyFailures failures;  // attachments of all pages that could not be copied
    ExportRun state;
    try {
        m_form->invokeUpdateProgress(tr("IDS_EXPORTING_MESSAGES_TO_FILE"), -1, QString());
        const bool html = m_format == Html || m_format == Html2;
        if (m_format != Text && m_format != Csv && !html)
            throw errorText(QStringLiteral("not support export format."));

        // Text and CSV use no file of the messages: their reading looks none up on disk.
        const WithoutFilePaths noFiles(html ? nullptr : m_source.data());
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
