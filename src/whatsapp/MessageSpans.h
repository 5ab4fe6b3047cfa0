#pragma once
// The listed messages of a list cut into spans that follow each other in the list's order,
// each read whole on a connection of its own reader, so that several threads can read one
// list at once and hand the spans on in order.
#include <QList>

#include "whatsapp/WARecords.h"

class MessageSpans {
public:
    virtual ~MessageSpans() = default;
    // How many readers there are: span i belongs to reader i % readers().
    virtual int readers() const = 0;
    virtual int spanCount() const = 0;
    // The messages of span i in list order. A reader's spans may be read on any thread, but
    // by one thread at a time; different readers' spans on different threads at once.
    virtual QList<_Message> spanThrow(int i) = 0;
};
