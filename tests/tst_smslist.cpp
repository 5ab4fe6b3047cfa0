// The message list over an in-memory source: batches of 500 rows, the four columns,
// tool tips, icons and backgrounds.
#include <QApplication>
#include <QBrush>
#include <QLocale>
#include <QSignalSpy>
#include <QTimeZone>
#include <QtTest>

#include "testutil.h"
#include "view/ItemModelSms.h"
#include "view/MyTreeView.h"

// Registers QList<_ReceiptInfo> with the meta-type system so that QTest::addColumn and QFETCH can
// carry whole receipt lists as one column of the receiptTip data rows.
Q_DECLARE_METATYPE(QList<_ReceiptInfo>)

namespace {

// Formats with the system locale's short format, the same text the date column is expected to
// show, so the expected tool tips are built the way the model builds its own.
QString shortText(const QDateTime& dt) {
    return QLocale::system().toString(dt, QLocale::ShortFormat);
}

// Message i gets Z_PK i + 1, text "i" and date 600000000 + i. Because the content column of row i
// then reads "i", a test can check which message landed on which row. With n = 0 the source is
// empty.
QSharedPointer<WAMsgsListSource> listOf(int n) {
    QSharedPointer<WAMsgsListSource> src(new WAMsgsListSource);
    for (int i = 0; i < n; ++i) {
        _Message m;
        m.Z_PK = i + 1;
        m.ZTEXT = QString::number(i);
        m.ZMESSAGEDATE = 600000000 + i;
        src->msgs.append(m);
    }
    return src;
}

// An invalid QDateTime for either time marks that time as absent. The receiptTip rows depend on
// this when they leave out a delivery or read time.
_ReceiptInfo receipt(const QString& jid, const QDateTime& delivered, const QDateTime& read) {
    _ReceiptInfo r;
    r.jid = jid;
    r.deliveredTime = delivered;
    r.readTime = read;
    return r;
}

}  // namespace

class TestSmsList : public QObject {
    Q_OBJECT
private slots:
    void fetchesInBatches();
    void emptySource();
    void headers();
    void rows();
    void receiptTip_data();
    void receiptTip();
    void unreadableMessage();
    void reloadStartsOver();
    void inAView();
    void dateColumnWidth();

private:
    _ChatSession m_chat;
    _GroupMember m_member;
};

// loadSMS sets total but adds no rows. Each fetchMore then inserts at most 500 rows under the
// invalid root. For 1234 messages that gives 500 + 500 + 234, that is rows 0–499, 500–999 and
// 1000–1233. After that canFetchMore is false and a further fetchMore inserts nothing.
void TestSmsList::fetchesInBatches() {
    ItemModelSms model;
    model.loadSMS(listOf(1234));
    QCOMPARE(model.total, qint64(1234));
    QCOMPARE(model.rowCount(), 0);
    // The spy is created after loadSMS, so it records only the insertions made by fetchMore.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsAboutToBeInserted);
    const QList<QPair<int, int>> expected{{0, 499}, {500, 999}, {1000, 1233}};
    for (const auto& range : expected) {
        QVERIFY(model.canFetchMore(QModelIndex()));
        model.fetchMore(QModelIndex());
        QCOMPARE(inserted.count(), 1);
        // takeFirst removes the record, so each pass's count of 1 refers to that batch alone.
        const QList<QVariant> args = inserted.takeFirst();
        QVERIFY(!args.at(0).toModelIndex().isValid());
        QCOMPARE(args.at(1).toInt(), range.first);
        QCOMPARE(args.at(2).toInt(), range.second);
        QCOMPARE(model.rowCount(), range.second + 1);
    }
    QVERIFY(!model.canFetchMore(QModelIndex()));
    model.fetchMore(QModelIndex());
    QCOMPARE(inserted.count(), 0);
    // Row i is message i.
    QCOMPARE(model.data(model.index(777, 3)).toString(), QString("777"));
    QCOMPARE(model.data(model.index(1233, 3)).toString(), QString("1233"));

    // Only a column-0 cell is a row with (no) children; the root and other columns count rows.
    QCOMPARE(model.rowCount(model.index(5, 0)), 0);
    QCOMPARE(model.rowCount(model.index(5, 2)), 1234);
    QVERIFY(!model.parent(model.index(5, 0)).isValid());
    // Rows end at total (1234) and columns at columnCount (4); an index one past either bound is
    // invalid.
    QVERIFY(!model.index(1234, 0).isValid());
    QVERIFY(!model.index(0, 4).isValid());
}

// With no messages nothing can be fetched, and no position has an index.
void TestSmsList::emptySource() {
    ItemModelSms model;
    model.loadSMS(listOf(0));
    QVERIFY(!model.canFetchMore(QModelIndex()));
    QVERIFY(!model.indexOfPos(0).isValid());

    model.loadSMS(listOf(1234));
    QVERIFY(!model.indexOfPos(-1).isValid());
    QVERIFY(!model.indexOfPos(1234).isValid());
    // indexOfPos accepts 0 to total − 1 before the row is fetched. The internalId of 1234 equals
    // that message's Z_PK, which listOf sets to pos + 1. data on such an unfetched index is
    // invalid.
    const QModelIndex last = model.indexOfPos(1233);  // valid before it is fetched
    QVERIFY(last.isValid());
    QCOMPARE(last.row(), 1233);
    QCOMPARE(last.column(), 0);
    QCOMPARE(last.internalId(), quintptr(1234));
    QVERIFY(!model.data(last).isValid());
}

// Four horizontal headers in this order. An out-of-range section, the vertical orientation and
// roles other than display all give an invalid QVariant.
void TestSmsList::headers() {
    ItemModelSms model;
    QStringList texts;
    for (int s = 0; s < model.columnCount(); ++s) texts << model.headerData(s, Qt::Horizontal).toString();
    QCOMPARE(texts, QStringList({"Date", "Flag", "Contact", "Content"}));
    QVERIFY(!model.headerData(4, Qt::Horizontal).isValid());
    QVERIFY(!model.headerData(0, Qt::Vertical).isValid());
    QVERIFY(!model.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
}

void TestSmsList::rows() {
    m_chat.ZCONTACTJID = "4915112345678@s.whatsapp.net";
    // The partner name mixes markup characters, quotes and an emoji. The check below compares only
    // the part before the emoji, which shows the contact column keeps the characters unescaped.
    m_chat.ZPARTNERNAME = "Bob <&> \"B\" \U0001F600";
    m_member.ZMEMBERJID = "4917600000000@s.whatsapp.net";
    m_member.ZCONTACTNAME = "Carol";

    QSharedPointer<WAMsgsListSource> src(new WAMsgsListSource);
    _Message starred;
    starred.ZTEXT = "hi";
    starred.ZSTARRED = 1;
    starred.chat = &m_chat;
    src->msgs << starred;
    _Message event;
    event.ZMESSAGETYPE = WAMsgGroupEvent;
    event.ZGROUPEVENTTYPE = GroupEventJoined;
    event.member = &m_member;
    event.chat = &m_chat;
    src->msgs << event;
    _Message sent;
    sent.ZISFROMME = 1;
    sent.ZTEXT = "a < b & \"c\"";
    sent.chat = &m_chat;
    src->msgs << sent;

    ItemModelSms model;
    model.loadSMS(src);
    // A single fetchMore is enough, because three rows fit in one batch of 500.
    model.fetchMore(QModelIndex());
    QCOMPARE(model.rowCount(), 3);
    auto cell = [&](int row, int col, int role = Qt::DisplayRole) {
        return model.data(model.index(row, col), role);
    };

    // Incoming rows are flagged "From" and outgoing rows "To"; a group event has an empty flag,
    // "<System>" as its contact, and the member name plus "joined" as its content.
    QCOMPARE(cell(0, 1).toString(), QString("From"));
    QCOMPARE(cell(0, 2).toString(), m_chat.displayName(false, false));
    QVERIFY(cell(0, 2).toString().startsWith("Bob <&> \"B\" "));  // as typed
    // A starred message's content carries a prefix before its own text.
    QCOMPARE(cell(0, 3).toString(), QString::fromUtf8("\xE2\x98\x85hi"));
    QCOMPARE(cell(1, 1).toString(), QString(""));
    QCOMPARE(cell(1, 2).toString(), QString("<System>"));
    QCOMPARE(cell(1, 3).toString(), QString("Carol joined"));
    QCOMPARE(cell(2, 1).toString(), QString("To"));
    QCOMPARE(cell(2, 3).toString(), QString("a < b & \"c\""));

    // Tool tips of columns 1 to 3 repeat the text; an incoming row's date tip is its date.
    QCOMPARE(cell(0, 3, Qt::ToolTipRole).toString(), cell(0, 3).toString());
    QCOMPARE(cell(0, 0, Qt::ToolTipRole).toString(), cell(0, 0).toString());

    // An outgoing row's cell is painted (245, 255, 226), an incoming row's cell white, and rows
    // ask for a height of 23 with no width.
    QCOMPARE(cell(2, 2, Qt::BackgroundRole).value<QBrush>().color(), QColor(245, 255, 226));
    QCOMPARE(cell(0, 0, Qt::BackgroundRole).value<QBrush>().color(), QColor(255, 255, 255));
    QCOMPARE(cell(1, 3, Qt::SizeHintRole).toSize(), QSize(0, 23));

    // Column 0 shows the sent or received resource icon scaled to width 18. The icons are compared
    // as QImage so that their pixels are checked.
    const QPixmap sentIcon = cell(2, 0, Qt::DecorationRole).value<QPixmap>();
    const QPixmap receivedIcon = cell(0, 0, Qt::DecorationRole).value<QPixmap>();
    QCOMPARE(sentIcon.width(), 18);
    QCOMPARE(sentIcon.toImage(), QPixmap(":/res/icon_sms-sent.png").scaledToWidth(18).toImage());
    QCOMPARE(receivedIcon.toImage(), QPixmap(":/res/icon_sms-receive.png").scaledToWidth(18).toImage());
    QVERIFY(!cell(0, 1, Qt::DecorationRole).isValid());
    QVERIFY(!cell(0, 1, Qt::EditRole).isValid());
    QVERIFY(!cell(0, 1, Qt::FontRole).isValid());
}

// A tip lists "Read by:" entries before "Delivered to:" entries, one "jid: time" line each, and a
// receipt adds only the times that are valid. When no time is valid at all, the tip is the row's
// date text. That text depends on the locale and time zone in use, so it is written %D here and
// substituted in receiptTip.
void TestSmsList::receiptTip_data() {
    QTest::addColumn<QList<_ReceiptInfo>>("receipts");
    QTest::addColumn<QString>("tip");  // %D: the row's date text
    const QDateTime delivered(QDate(2020, 5, 1), QTime(10, 0));
    const QDateTime read(QDate(2020, 5, 1), QTime(10, 30));
    const QString d = shortText(delivered), r = shortText(read);
    QTest::newRow("both times") << QList<_ReceiptInfo>{receipt("491511", delivered, read)}
                                << "Read by:\n491511: " + r + "\nDelivered to:\n491511: " + d;
    QTest::newRow("delivered only") << QList<_ReceiptInfo>{receipt("491511", delivered, QDateTime())}
                                    << "Delivered to:\n491511: " + d;
    QTest::newRow("two readers") << QList<_ReceiptInfo>{receipt("a", QDateTime(), read),
                                                        receipt("b", QDateTime(), read)}
                                 << "Read by:\na: " + r + "\nb: " + r;
    QTest::newRow("no receipts") << QList<_ReceiptInfo>{} << "%D";
    QTest::newRow("no valid time") << QList<_ReceiptInfo>{receipt("a", QDateTime(), QDateTime())} << "%D";
}

// One outgoing message carries the row's receipts. Its date text is read back from column 0 and
// put in place of %D before comparing.
void TestSmsList::receiptTip() {
    QFETCH(QList<_ReceiptInfo>, receipts);
    QFETCH(QString, tip);
    QSharedPointer<WAMsgsListSource> src(new WAMsgsListSource);
    _Message sent;
    sent.ZISFROMME = 1;
    sent.ZMESSAGEDATE = 610000000;
    sent.receipts = receipts;
    src->msgs << sent;
    ItemModelSms model;
    model.loadSMS(src);
    model.fetchMore(QModelIndex());
    const QString date = model.data(model.index(0, 0)).toString();
    QCOMPARE(model.data(model.index(0, 0), Qt::ToolTipRole).toString(), QString(tip).replace("%D", date));
}

void TestSmsList::unreadableMessage() {
    // A source answers a default message for what it cannot read.
    struct Failing : WAMsgsListSource {
        // Overriding only size gives two rows but stores no messages, so every read falls back to
        // a default message.
        qint64 size() override { return 2; }
    };
    ItemModelSms model;
    model.loadSMS(PAbsWAMsgsSource(new Failing));
    model.fetchMore(QModelIndex());
    QCOMPARE(model.rowCount(), 2);
    // A default message reads as incoming with empty contact and content. Its date shows
    // 2001-01-01 00:00 UTC in local time.
    QCOMPARE(model.data(model.index(1, 1)).toString(), QString("From"));
    QCOMPARE(model.data(model.index(1, 2)).toString(), QString());
    QCOMPARE(model.data(model.index(1, 3)).toString(), QString());
    const QDateTime epoch(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    QCOMPARE(model.data(model.index(1, 0)).toString(), shortText(epoch.toLocalTime()));
}

// Loading a new source into a model that already has rows emits exactly one modelReset. It empties
// the rows and sets total to the new size, and rows come back only through fetchMore.
void TestSmsList::reloadStartsOver() {
    ItemModelSms model;
    model.loadSMS(listOf(700));
    model.fetchMore(QModelIndex());
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    model.loadSMS(listOf(3));
    QCOMPARE(reset.count(), 1);
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(model.total, qint64(3));
    model.fetchMore(QModelIndex());
    QCOMPARE(model.rowCount(), 3);
}

void TestSmsList::inAView() {
    ItemModelSms model;
    model.loadSMS(listOf(1234));
    MyTreeView view;
    view.setModel(&model);
    view.resize(400, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // The view fetches the first batch itself, and the next when scrolled to the end.
    QTRY_VERIFY_WITH_TIMEOUT(model.rowCount() >= 500, 30000);
    // Column-0 rows report no children, so the tree draws no expanders.
    QVERIFY(!view.model()->hasChildren(model.index(0, 0)));
    const int before = model.rowCount();
    view.scrollToBottom();
    QTRY_VERIFY_WITH_TIMEOUT(model.rowCount() > before, 30000);
    // Position 1100 has an index even though its row may not be fetched yet. After the two fetches
    // made by the view, one more fetchMore must reach all 1234 rows.
    view.setCurrentIndex(model.indexOfPos(1100));
    model.fetchMore(QModelIndex());
    QCOMPARE(model.rowCount(), 1234);
}

// At 12 and 30 pixels the width must be at least the wider of the two dates plus 18 for the icon
// plus the indentation of 5, i.e. needed + 23. At 30 pixels it must also exceed 160.
void TestSmsList::dateColumnWidth() {
    // The date column fits the longest dates (two-digit days, months and hours) with the
    // row's icon and indentation, in whatever font the view has.
    for (int pixels : {12, 30}) {
        MyTreeView view;
        view.setIndentation(5);
        QFont font = view.font();
        font.setPixelSize(pixels);
        view.setFont(font);
        int needed = 0;
        for (const QDateTime& dt : {QDateTime(QDate(2024, 12, 28), QTime(22, 58, 59)),
                                    QDateTime(QDate(2024, 11, 30), QTime(10, 59, 58))})
            needed = qMax(needed, view.fontMetrics().horizontalAdvance(
                                      QLocale::system().toString(dt, QLocale::ShortFormat)));
        const int width = ItemModelSms::dateColumnWidth(&view);
        QVERIFY2(width >= needed + 18 + view.indentation(),
                 qPrintable(QString("%1 %2").arg(width).arg(needed)));
        if (pixels == 30) QVERIFY2(width > 160, qPrintable(QString::number(width)));
    }
}

TLX_TEST_MAIN(TestSmsList)
#include "tst_smslist.moc"
