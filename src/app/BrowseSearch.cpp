/*
 * Holds search helpers that need no widget. MessageSearch::find makes two passes over one source:
 * from the message after current to the end, then from the start through current, so the search
 * wraps around. pass reads a summary only for a message the source lists as a candidate when the
 * source filters, and reports progress and cancellation through the callbacks. g_findChat does the
 * same wrap-around over plain strings.
 */
#include "app/BrowseSearch.h"

#include <algorithm>

QString g_chatTitle(const QString& name) {
    // For example, a 25-character name becomes 17 characters plus "..." for 20 in all, while a
    // 20-character name stays whole.
    if (name.size() > 20) return name.left(17) + QStringLiteral("...");
    return name;
}

MessageSearch::MessageSearch(PAbsWAMsgsSource source, std::function<bool(qint64, int)> beforeMessage,
                             std::function<void()> afterMiss)
    : m_source(std::move(source)), m_before(std::move(beforeMessage)), m_afterMiss(std::move(afterMiss)) {}

qint64 MessageSearch::find(const QString& keyword, qint64 current) {
    if (!m_source) return NotFound;
    // The candidates first: their pass counts the messages too, which the size then takes.
    m_candidates.clear();
    m_filtered = m_source->summaryCandidates(keyword, &m_candidates);
    const qint64 total = m_source->size();
    // A current at or past the end starts from message 0, as with no current; total 10 with
    // current 10 gives a first pass over 0..9 and no second pass.
    if (current >= total) current = -1;
    qint64 found = NotFound;
    if (!pass(keyword, current + 1, total, &found)) return Cancelled;
    if (found >= 0) return found;
    // The second pass runs only when current is at least 0, covering 0..current, so the message at
    // current is tried last.
    if (current + 1 > 0) {
        if (!pass(keyword, 0, current + 1, &found)) return Cancelled;
    }
    return found;
}

bool MessageSearch::pass(const QString& keyword, qint64 from, qint64 limit, qint64* found) {
    // The next candidate at or after i; a message before it cannot hold the keyword.
    auto next = std::lower_bound(m_candidates.cbegin(), m_candidates.cend(), from);
    for (qint64 i = from; i < limit; ++i) {
        // limit is at least 1 inside the loop, so the division is defined. percent is measured
        // against limit, not the pass start: in a second pass with limit 5, message 2 reports 40.
        if (m_before && !m_before(i, int(i * 100 / limit))) return false;
        bool mayHold = true;
        if (m_filtered) {
            while (next != m_candidates.cend() && *next < i) ++next;
            mayHold = next != m_candidates.cend() && *next == i;
        }
        if (mayHold && m_source->msg(i).summary().contains(keyword, Qt::CaseInsensitive)) {
            *found = i;
            return true;
        }
        if (m_afterMiss) m_afterMiss();
    }
    return true;
}

int g_findChat(const QStringList& texts, int start, const QString& keyword) {
    const int count = texts.size();
    if (start < 0) start = 0;
    for (int i = start; i < count; ++i)
        if (texts.at(i).contains(keyword, Qt::CaseInsensitive)) return i;
    for (int i = 0; i < start && i < count; ++i)
        if (texts.at(i).contains(keyword, Qt::CaseInsensitive)) return i;
    return -1;
}
