#pragma once
// The message list: the messages of one source in four columns (date, direction,
// contact, content), built lazily 500 rows at a time as the view scrolls. A row keeps
// only what it shows.
#include <QAbstractItemModel>
#include <QList>

#include "whatsapp/WAMsgsSource.h"
#include "whatsapp/WARecords.h"

class QTreeView;

class ItemModelSms : public QAbstractItemModel {
    Q_OBJECT
public:
    struct DisplayItem {
        double date = 0;  // ZMESSAGEDATE
        bool outgoing = false;
        int type = 0;
        QString contact;
        QString content;
        bool broadcast = false;
        QList<_ReceiptInfo> receipts;
    };

    PAbsWAMsgsSource source;
    qint64 total = 0;
    QList<DisplayItem> rows;

    explicit ItemModelSms(QObject* parent = nullptr);
    ~ItemModelSms() override;

    // Shows another source, from its first row.
    void loadSMS(PAbsWAMsgsSource smsSource);

    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

    // The index of message pos (column 0), fetched or not; invalid outside the source.
    QModelIndex indexOfPos(int pos) const;

    static DisplayItem displayItem(const _Message& msg);

    // The width the date column needs in view (its font and style) so that the longest
    // date of the system's short format shows whole, with the row's icon and indentation.
    static int dateColumnWidth(const QTreeView* view);

private:
    static QString dateText(double date);
    static QString receiptTip(const DisplayItem& item);
};
