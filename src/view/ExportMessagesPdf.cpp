#include "view/ExportMessagesPdf.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPrinter>

#include <algorithm>

#include "common/FileUtils.h"
#include "common/ProgressForm.h"
#include "view/ChatExportFileName.h"
#include "view/PrintWAMsgsExec.h"

namespace {

const int kPagesPerFile = 100;

// True when the file is there and was written to its end: a PDF file closes with its
// end-of-file marker, which a full disk or a failed write leaves out.
bool isWholePdf(const QString& path) {
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) return false;
    const qint64 size = file.size();
    if (size <= 0 || !file.seek(qMax<qint64>(0, size - 1024))) return false;
    return file.readAll().contains("%%EOF");
}

}  // namespace

ExportMessagesPdf::ExportMessagesPdf(QDir outDir, ProgressForm* form, PAbsWAMsgsSource source,
                                     QObject* parent)
    : QObject(parent), m_outDir(outDir), m_form(form), m_source(source) {}

ExportMessagesPdf::~ExportMessagesPdf() = default;

void ExportMessagesPdf::exec() {
    m_form->invokeUpdateProgress(tr("IDS_EXPORTING_MESSAGES_TO_FILE"), 0, QString());
    const qint64 overall = m_source->size();
    const QHash<_ChatSession*, PAbsWAMsgsSource> chats = m_source->chatMsgs();
    // A fixed order (latest chat first), so that chats of equal names are told apart
    // the same way every time.
    QList<_ChatSession*> order = chats.keys();
    std::stable_sort(order.begin(), order.end(), [](const _ChatSession* a, const _ChatSession* b) {
        if (!a || !b) return a != nullptr && b == nullptr;
        if (compareChatSessionLess(a, b)) return true;
        if (compareChatSessionLess(b, a)) return false;
        return a->Z_PK < b->Z_PK;
    });

    qint64 exported = 0;
    for (_ChatSession* chat : order) {
        const PAbsWAMsgsSource chatSource = chats.value(chat);
        const qint64 n = chatSource->size();
        if (m_form->isCancel()) return;
        const int percent = overall > 0 ? int(qMin<qint64>((exported + n) * 100 / overall, 100)) : 100;
        m_form->invokeUpdateProgress(QString(), percent, QString());
        if (!exportThread(chat, chatSource)) return;
        exported += n;
    }
    if (m_form->isCancel()) return;
    m_form->invokeSucceed(tr("IDS_SUC_EXPORT_%1_MMS").arg(exported));
}

QString ExportMessagesPdf::partPath(const _ChatSession* chat, int n) {
    const QDir folder(m_outDir.absolutePath());
    QString name = n <= 1                 ? chatExportFileName(chat, 1)
                   : m_chatBase.isEmpty() ? chatExportFileName(chat, n)
                                          : QStringLiteral("%1_%2").arg(m_chatBase, QString::number(n));
    if (n <= 1) m_chatBase.clear();
    QString path = folder.absoluteFilePath(name + QStringLiteral(".pdf"));
    // A name an earlier chat of this export wrote (in any letter case, as on a file
    // system that ignores case) moves on to the first free name by the rule of
    // g_getValidFilePath ("name(k).pdf").
    if (m_usedFiles.contains(path.toLower())) {
        path = g_getValidFilePath(path);
        if (n <= 1) m_chatBase = QFileInfo(path).completeBaseName();
    }
    m_usedFiles.insert(path.toLower());
    return path;
}

bool ExportMessagesPdf::exportThread(const _ChatSession* chat, PAbsWAMsgsSource chatSource) {
    const QString folder = m_outDir.absolutePath();
    if (!QDir(folder).exists()) QDir().mkpath(folder);
    m_chatTotal = chatSource->size();
    m_chatDone = 0;
    qint64 first = 0;
    int part = 1;
    int partIndex = 0;
    const QString chatName = chat ? chat->displayName(true, false) : QString();
    while (first < m_chatTotal) {
        m_partName = QStringLiteral("%1-%2").arg(chatName, QString::number(part));
        const QString file = partPath(chat, part);

        QPrinter printer(QPrinter::ScreenResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(file);
        printer.setPageOrientation(QPageLayout::Portrait);
        printer.setPageSize(QPageSize(QPageSize::A4));
        printer.setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Point);

        PrintWAMsgsExec run(&printer, chatSource, first, nullptr, kPagesPerFile, partIndex, nullptr);
        connect(&run, &PrintWAMsgsExec::updateProgress, this, &ExportMessagesPdf::exportThreadUpdateProgress);
        connect(m_form, &ProgressForm::userCancel, &run, &PrintWAMsgsExec::setCancel);
        run.exec();
        if (run.paintFailed || !isWholePdf(file)) {
            m_form->invokeErrorOccurred(
                tr("IDS_PDF_FILE_CREATE_FAILED_%1").arg(htmlEncode(QDir::toNativeSeparators(file))));
            return false;
        }
        first += run.printed;
        m_chatDone = first;
        if (m_form->isCancel()) return false;
        // Every run prints at least one message unless it was cancelled; stay safe
        // against a run that printed nothing all the same.
        if (run.printed == 0) break;
        QCoreApplication::processEvents();
        ++part;
        ++partIndex;
    }
    return true;
}

void ExportMessagesPdf::exportThreadUpdateProgress(int cur, int total) {
    Q_UNUSED(total);
    // One pass over the pattern: a chat name holding "%1" stays as it is.
    m_form->invokeUpdateProgress(
        QString(), -1,
        QStringLiteral("%1: %2/%3")
            .arg(m_partName, QString::number(m_chatDone + cur), QString::number(m_chatTotal)));
}
