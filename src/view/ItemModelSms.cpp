/*
 * A flat message list model for a source that is read lazily. loadSMS resets the model and records
 * the source size, then the view pulls rows in batches through canFetchMore and fetchMore. Each
 * message is converted once into a cached DisplayItem that data() reads. The four columns are
 * date, direction, contact and content. Indexes in column 0 carry row + 1 as their internal id,
 * and rowCount treats an internal id of 0 as the root.
 */
#include "view/ItemModelSms.h"

#include <QBrush>
#include <QDateTime>
#include <QFontMetrics>
#include <QColor>
#include <QLocale>
#include <QPixmap>
#include <QSize>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTreeView>

namespace {

// This is the largest number of rows one fetchMore call reads from the source.
constexpr int kBatch = 500;
constexpr int kColumns = 4;
constexpr int kIconWidth = 18;
constexpr int kRowHeight = 23;
// Placed before the summary of starred messages in the content column.
const QChar kStar(0x2605);

// A date and time in the system's short format.
QString shortText(const QDateTime& dt) {
    return QLocale::system().toString(dt, QLocale::ShortFormat);
}

}  // namespace

ItemModelSms::ItemModelSms(QObject* parent) : QAbstractItemModel(parent) {}

ItemModelSms::~ItemModelSms() = default;

// After the reset the model has no rows, only total; rows appear when the view calls fetchMore. A
// null source gives a total of 0, so canFetchMore stays false.
void ItemModelSms::loadSMS(PAbsWAMsgsSource smsSource) {
    beginResetModel();
    rows.clear();
    source = smsSource;
    total = source ? source->size() : 0;
    endResetModel();
}

int ItemModelSms::columnCount(const QModelIndex&) const {
    return kColumns;
}

int ItemModelSms::rowCount(const QModelIndex& parent) const {
    return parent.internalId() == 0 ? rows.size() : 0;
}

QModelIndex ItemModelSms::index(int row, int column, const QModelIndex& parent) const {
    if (!hasIndex(row, column, parent)) return QModelIndex();
    // Column 0 gets row + 1 as its internal id, so row 0 has id 1 and no column-0 item looks like
    // the root to rowCount; the other columns get 0.
    return createIndex(row, column, column == 0 ? quintptr(row) + 1 : quintptr(0));
}

QModelIndex ItemModelSms::parent(const QModelIndex&) const {
    return QModelIndex();
}

QVariant ItemModelSms::headerData(int section, Qt::Orientation orientation, int role) const {
    // The list shows oldest first until the user clicks the date header: that first
    // click asks for newest first.
    if (orientation == Qt::Horizontal && role == Qt::InitialSortOrderRole && section == 0)
        return int(Qt::DescendingOrder);
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return QVariant();
    switch (section) {
        case 0:
            return QStringLiteral("Date");
        case 1:
            return QStringLiteral("Flag");
        case 2:
            return QStringLiteral("Contact");
        case 3:
            return QStringLiteral("Content");
        default:
            return QVariant();
    }
}

// Returns the pixel width that fits the widest short-format date with its icon, measured in the
// view's own font and style.
int ItemModelSms::dateColumnWidth(const QTreeView* view) {
    const QFontMetrics metrics = view->fontMetrics();
    // Every field at two digits, each digit the font's widest; each month for formats that
    // name it, a morning and an evening hour for formats with AM and PM.
    QChar widest(QLatin1Char('0'));
    // Finds the widest digit in this font; for example, if '8' is widest, a date such as 3/28/28
    // 10:58 PM is measured as 8/88/88 88:88 PM.
    for (char d = '1'; d <= '9'; ++d)
        if (metrics.horizontalAdvance(QLatin1Char(d)) > metrics.horizontalAdvance(widest))
            widest = QLatin1Char(d);
    QString longest;
    int textWidth = 0;
    for (int month = 1; month <= 12; ++month) {
        for (int hour : {10, 22}) {
            // Day 28 exists in every month, and hours 10 and 22 give a two-digit hour in both
            // 12-hour and 24-hour formats.
            QString text = shortText(QDateTime(QDate(2028, month, 28), QTime(hour, 58, 58)));
            for (QChar& c : text)
                if (c.isDigit()) c = widest;
            const int width = metrics.horizontalAdvance(text);
            if (width > textWidth) {
                textWidth = width;
                longest = text;
            }
        }
    }
    QStyleOptionViewItem option;
    option.initFrom(view);
    option.font = view->font();
    option.fontMetrics = metrics;
    option.features = QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasDecoration;
    option.decorationSize = QSize(kIconWidth, kIconWidth);
    option.decorationPosition = QStyleOptionViewItem::Left;
    option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    option.text = longest;
    // The style adds its own margins and icon spacing around the longest text for an item-view
    // cell.
    const QSize cell = view->style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), view);
    // The cell's own room, or at least the text and the icon when a style answers less.
    const int width = qMax(cell.width(), textWidth + kIconWidth);
    // Column 0 is indented when the root is decorated, so that indentation is added to the width.
    return width + (view->rootIsDecorated() ? view->indentation() : 0);
}

QString ItemModelSms::dateText(double date) {
    return shortText(dtFromTimestamp(date));
}

// Lists read receipts first, then delivery receipts, one "jid: time" line each. When no receipt
// has a valid time, for example an empty list, it falls back to the message date.
QString ItemModelSms::receiptTip(const DisplayItem& item) {
    QStringList read, delivered;
    for (const _ReceiptInfo& r : item.receipts) {
        if (r.readTime.isValid()) read.append(r.jid + QStringLiteral(": ") + shortText(r.readTime));
        if (r.deliveredTime.isValid())
            delivered.append(r.jid + QStringLiteral(": ") + shortText(r.deliveredTime));
    }
    QString tip;
    if (!read.isEmpty()) tip = QStringLiteral("Read by:\n") + read.join(QLatin1Char('\n'));
    if (!delivered.isEmpty()) {
        if (!tip.isEmpty()) tip += QLatin1Char('\n');
        tip += QStringLiteral("Delivered to:\n") + delivered.join(QLatin1Char('\n'));
    }
    if (tip.isEmpty()) tip = dateText(item.date);
    return tip;
}

QVariant ItemModelSms::data(const QModelIndex& index, int role) const {
    // Rows not yet fetched, and any other row outside the cache, return nothing.
    if (!index.isValid() || index.row() < 0 || index.row() >= rows.size()) return QVariant();
    const DisplayItem& item = rows.at(index.row());
    const int column = index.column();
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            switch (column) {
                case 0:
                    // Only outgoing messages show receipts in the date tooltip; incoming ones show
                    // the date again.
                    if (role == Qt::ToolTipRole && item.outgoing) return receiptTip(item);
                    return dateText(item.date);
                case 1:
                    // Group events have no direction, so the flag cell stays empty.
                    if (item.type == WAMsgGroupEvent) return QString();
                    return item.outgoing ? QStringLiteral("To") : QStringLiteral("From");
                case 2:
                    return item.contact;
                case 3:
                    return item.content;
                default:
                    return QVariant();
            }
        case Qt::DecorationRole: {
            if (column != 0) return QVariant();
            // The broadcast icon takes precedence over the sent and received icons.
            QPixmap pm(item.broadcast  ? QStringLiteral(":res/broadcast_flag.png")
                       : item.outgoing ? QStringLiteral(":/res/icon_sms-sent.png")
                                       : QStringLiteral(":/res/icon_sms-receive.png"));
            if (pm.isNull()) return pm;
            return pm.scaledToWidth(kIconWidth, Qt::FastTransformation);
        }
        case Qt::BackgroundRole:
            // Outgoing rows are tinted light green; incoming rows stay white.
            return QBrush(item.outgoing ? QColor(245, 255, 226) : QColor(255, 255, 255));
        case Qt::SizeHintRole:
            return QSize(0, kRowHeight);
        default:
            return QVariant();
    }
}

bool ItemModelSms::canFetchMore(const QModelIndex&) const {
    // Stays true while fewer rows are cached than the source held at load time.
    return total > rows.size();
}

ItemModelSms::DisplayItem ItemModelSms::displayItem(const _Message& msg) {
    DisplayItem item;
    item.date = msg.ZMESSAGEDATE;
    item.outgoing = msg.ZISFROMME != 0;
    item.type = msg.ZMESSAGETYPE;
    item.contact = msg.ZMESSAGETYPE == WAMsgGroupEvent ? QStringLiteral("<System>") : msg.contactDisplay();
    // A starred message gets the star before its summary, so the star is also part of what is
    // displayed.
    item.content = (msg.ZSTARRED != 0 ? QString(kStar) : QString()) + msg.summary();
    item.receipts = msg.receipts;
    return item;
}

void ItemModelSms::fetchMore(const QModelIndex&) {
    if (!source) return;
    const int n = rows.size();
    // Takes at most one batch; for example, with total 1200 and 1000 rows cached, count is 200 and
    // rows 1000 to 1199 are appended.
    const qint64 count = qMin<qint64>(total - n, kBatch);
    // Nothing is inserted once every row is already cached.
    if (count <= 0) return;
    beginInsertRows(QModelIndex(), n, n + int(count) - 1);
    for (qint64 i = n; i < n + count; ++i) rows.append(displayItem(source->msg(i)));
    endInsertRows();
}

QModelIndex ItemModelSms::indexOfPos(int pos) const {
    // The position is checked against total, the source size, not against the cached rows; the
    // internal id matches what index(pos, 0) gives.
    if (pos < 0 || pos >= total) return QModelIndex();
    return createIndex(pos, 0, quintptr(pos) + 1);
}
