/*
 * Builds the rich text of the stopped-write box from a StoppedWrite: an opening paragraph chosen
 * by the journal's state, one on whether the records agree, and one on the kept files with the
 * advice whether they may be deleted. Paragraphs are separated by a blank line. At most five
 * disagreeing places are named in the text itself, while the full lists of disagreeing places and
 * kept files go into a details section through g_withDetails.
 */
#include "common/StoppedWriteBox.h"

#include <QCoreApplication>
#include <QLocale>

#include "common/FileUtils.h"
#include "common/tipsutil.h"

namespace {

// Places named in the box itself; the rest are in the details.
const int kPlacesShown = 5;

QString tr(const char* text) {
    return QCoreApplication::translate("StoppedWriteBox", text);
}

// A path as the box shows it: it may wrap after each folder.
QString breakablePath(const QString& path) {
    // Encoded first, then each slash is followed by U+200B (zero width space), a point where the
    // line may wrap.
    return htmlEncode(path).replace(QLatin1Char('/'), QStringLiteral("/") + QChar(0x200B));
}

QString keptLine(const StoppedWrite::Kept& kept) {
    // A negative size marks something that is no regular file; it is listed by path alone.
    if (kept.size < 0) return kept.path;
    return tr("%1 (%2 bytes)").arg(kept.path, QLocale().toString(kept.size));
}

}  // namespace

QString g_stoppedWriteBox(const StoppedWrite& facts) {
    // No box is needed only when nothing disagrees, nothing is kept and the records are known to
    // agree; with unknown records a box is still built.
    if (facts.disagreeing.isEmpty() && facts.kept.isEmpty() && facts.recordsKnown) return QString();
    QStringList paragraphs;
    // Each journal state opens the box with its own paragraph.
    switch (facts.journal) {
        case StoppedWrite::Journal::Unreadable:
            paragraphs << tr(
                "The iTunes Backup holds the journal of a write that was stopped before it ended, "
                "and the journal cannot be read. It was set aside; nothing it may name was moved "
                "or removed.");
            break;
        case StoppedWrite::Journal::NoLongerFits:
            paragraphs << tr(
                "The iTunes Backup holds a write that was stopped before it ended and could not be "
                "completed: the backup has changed since. Its journal was set aside; nothing it "
                "names was moved or removed.");
            break;
        case StoppedWrite::Journal::NotCompleted:
            paragraphs << tr(
                "The iTunes Backup holds a write that was stopped before it ended and could not be "
                "completed.");
            break;
    }

    // Whether the backup reads whole.
    QStringList details;
    if (!facts.disagreeing.isEmpty()) {
        QStringList shown;
        // With 8 disagreeing places, the first 5 are named here and "and 3 more" is added below.
        for (int i = 0; i < facts.disagreeing.size() && i < kPlacesShown; ++i)
            shown << breakablePath(facts.disagreeing.at(i));
        QString text =
            (facts.disagreeing.size() == 1
                 ? tr("This record disagrees with its stored file:")
                 : tr("These %1 records disagree with their stored files:").arg(facts.disagreeing.size())) +
            QStringLiteral("<br>") + shown.join(QStringLiteral("<br>"));
        if (facts.disagreeing.size() > kPlacesShown)
            text += QStringLiteral("<br>") +
                    tr("and %1 more (see the details).").arg(facts.disagreeing.size() - kPlacesShown);
        paragraphs << text;
        // The details take the whole list, not only the places named in the text.
        details << tr("Records that disagree with their stored files:") << facts.disagreeing;
    } else if (!facts.recordsKnown) {
        paragraphs << tr(
            "Whether every record of the backup still agrees with its stored file cannot be "
            "told: some may not.");
    } else {
        paragraphs << tr("Every record of the backup agrees with its stored file: the backup reads whole.");
    }

    // What is kept, how much, and where.
    if (!facts.kept.isEmpty()) {
        qint64 bytes = 0;
        // A blank line separates the kept files from the list of disagreeing places when both are
        // present.
        if (!details.isEmpty()) details << QString();
        details << tr("Kept in the backup folder:");
        for (const StoppedWrite::Kept& k : facts.kept) {
            // Entries of size -1 add nothing to the total.
            bytes += qMax<qint64>(0, k.size);
            details << keptLine(k);
        }
        const QString size = QLocale().formattedDataSize(bytes);
        QString text = facts.kept.size() == 1
                           ? tr("One file of the stopped write (%1) is kept in the backup folder %2.")
                                 .arg(size, breakablePath(facts.folder))
                           : tr("%1 files of the stopped write (%2 in all) are kept in the backup folder %3.")
                                 .arg(facts.kept.size())
                                 .arg(size, breakablePath(facts.folder));
        // A kept file may hold what a record needs unless every record is known to agree, or the
        // journal no longer fits a folder none of whose places the write had reached.
        const bool deletable =
            facts.recordsKnown && !facts.keptNeeded &&
            (facts.disagreeing.isEmpty() || facts.journal == StoppedWrite::Journal::NoLongerFits);
        // For example, with known records, keptNeeded false, two disagreeing places and a journal
        // that no longer fits, the files are called deletable; with the journal NotCompleted they
        // are not.
        text += QLatin1Char(' ') +
                (deletable ? tr("Nothing reads them and no record needs them: you may delete them.")
                           : tr("Nothing reads them, but they may hold what a record needs: keep them."));
        text += QLatin1Char(' ') + tr("Their list is in the details.");
        paragraphs << text;
    }
    const QString text = paragraphs.join(QStringLiteral("<br><br>"));
    // The details section is added only when some list was made.
    return details.isEmpty() ? text : g_withDetails(text, details);
}
