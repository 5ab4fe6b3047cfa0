#pragma once
// The parts of browsing and searching that need no widget: the chat title above
// the bubbles, the order in which the message search walks a source, and the chat
// search over the texts of the tree's chat nodes.
#include <QString>
#include <QStringList>

#include <functional>

#include "whatsapp/WAMsgsSource.h"

// The chat name as the header above the bubbles shows it: a name longer than 20
// characters becomes its first 17 characters and "...".
QString g_chatTitle(const QString& name);

// One message search over one source. It keeps the source it was started with, so a
// list that changes its source meanwhile neither ends it early nor makes it read past
// the end of the messages it walks.
class MessageSearch {
public:
    enum Result { NotFound = -1, Cancelled = -2 };

    // beforeMessage(i, percent) runs before message i is read and answers false to
    // stop (a cancel); afterMiss() runs after each message without the keyword.
    MessageSearch(PAbsWAMsgsSource source, std::function<bool(qint64 i, int percent)> beforeMessage,
                  std::function<void()> afterMiss);

    // Looks for keyword (ignoring case) in the summaries: first the messages after
    // current (the row of the list's current index, -1 for none), then from the first
    // message up to and including current. Answers the position found, NotFound or
    // Cancelled.
    qint64 find(const QString& keyword, qint64 current);

    PAbsWAMsgsSource source() const { return m_source; }

private:
    bool pass(const QString& keyword, qint64 from, qint64 limit, qint64* found);

    // Messages that cannot hold the keyword are passed over unread when the source names
    // those that may (m_filtered).
    bool m_filtered = false;
    QVector<qint64> m_candidates;

    PAbsWAMsgsSource m_source;
    std::function<bool(qint64, int)> m_before;
    std::function<void()> m_afterMiss;
};

// The chat search: texts are the chat nodes' texts of one database in tree order,
// start the first one to try (0 from the database node, the current chat's row + 1
// from a chat). Tries start to the end, then the first ones up to start - 1.
// Answers the position of the first text holding keyword (ignoring case), or -1.
int g_findChat(const QStringList& texts, int start, const QString& keyword);
