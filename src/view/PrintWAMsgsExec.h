#pragma once
// One print run: a message source painted page after page onto a printer, with
// progress, cancel and a page limit. Runs in the GUI thread and keeps the interface
// alive by processing pending events after every message.
#include <QObject>

#include "view/PrintWAMsgsCore.h"
#include "whatsapp/WAMsgsSource.h"

class ProgressForm;
class QPrinter;

class PrintWAMsgsExec : public QObject {
    Q_OBJECT
public:
    // form may be null (no reports then); maxPages of 0 or less means no limit;
    // partIndex numbers the pages on from maxPages x partIndex.
    PrintWAMsgsExec(QPrinter* printer, QSharedPointer<AbsWAMsgsSource> source, qint64 firstIndex,
                    ProgressForm* form, int maxPages, int partIndex, QObject* parent);
    ~PrintWAMsgsExec() override;

    // Paints from firstIndex until the source ends, the page limit stops it or it
    // is cancelled; the pages painted so far stay.
    void exec();

    // True when the page limit stopped the last run.
    bool limitReached = false;
    // Messages printed by the last run.
    qint64 printed = 0;
    // True when the painter could not begin on the printer (nothing was painted).
    bool paintFailed = false;

public slots:
    void setCancel();

signals:
    // Before each message: the messages printed so far in this run, and the source's size.
    void updateProgress(int cur, int total);

private:
    PrintWAMsgsCore core;
    PAbsWAMsgsSource source;
    ProgressForm* form;
    qint64 firstIndex;
    bool cancelled = false;
};
