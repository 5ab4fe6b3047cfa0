/*
 * Drives one print run: it begins the core on the printer, then prints each message from
 * firstIndex, first its date and then its body. While it runs it reports progress to the optional
 * form and through updateProgress, and pumps events so that cancel requests arrive. The loop stops
 * at the source's end, on cancel, or when the core refuses a date or a message, which is taken as
 * the page limit. The core is ended after the loop, and only then is the form told of success or
 * of a painter failure.
 */
#include "view/PrintWAMsgsExec.h"

#include <QCoreApplication>

#include "common/ProgressForm.h"

PrintWAMsgsExec::PrintWAMsgsExec(QPrinter* printer, QSharedPointer<AbsWAMsgsSource> source_,
                                 qint64 firstIndex_, ProgressForm* form_, int maxPages, int partIndex,
                                 QObject* parent)
    : QObject(parent), core(printer, maxPages), source(source_), form(form_), firstIndex(firstIndex_) {
    core.setPartIndex(partIndex);
}

PrintWAMsgsExec::~PrintWAMsgsExec() = default;

void PrintWAMsgsExec::setCancel() {
    cancelled = true;
}

void PrintWAMsgsExec::exec() {
    if (form) form->invokeUpdateProgress(tr("Printing..."), 0, QString());
    core.begin();
    printed = 0;
    limitReached = false;
    // Whether the core's painter became active decides whether anything is attempted; when it is
    // inactive the loop is skipped and the form gets an error.
    paintFailed = !core.isActive();
    const qint64 total = source ? source->size() : 0;
    // A printer that cannot be painted on would only give empty pages.
    for (qint64 i = firstIndex; !paintFailed && i < total; ++i) {
        if ((form && form->isCancel()) || cancelled) break;
        // Percent of the whole source size, not of the part after firstIndex: 25 printed of 200
        // gives 12.
        if (form) form->invokeUpdateProgress(QString(), int(printed * 100 / total), QString());
        emit updateProgress(int(printed), int(total));
        const _Message msg = source->msg(i);
        // A false from either call counts as the page limit, and that message is not added to
        // printed.
        if (!core.printMsgDate(dtFromTimestamp(msg.ZMESSAGEDATE)) || !core.printMsg(msg)) {
            limitReached = true;
            break;
        }
        ++printed;
        // The run holds the GUI thread, so setCancel and the form's cancel flag are only seen
        // through this call between messages.
        QCoreApplication::processEvents();
    }
    core.end();
    if (!form) return;
    if (paintFailed)
        form->invokeErrorOccurred(tr("IDS_PRINT_PAINTER_FAILED"));
    else
        form->invokeSucceed(QString());
}
