#pragma once
// Shows the messages of one source as chat bubbles in a web view, 50 to a page, keeps
// the view in step with the message list, and handles every click on a link of the
// page: paging, attachments, contact cards and web addresses.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include "whatsapp/WAMsgsSource.h"

class QWebView;

class WABubbleViewMgr : public QObject {
    Q_OBJECT
public:
    static constexpr int kPageSize = 50;

    QPointer<QWebView> webview;  // not owned
    PAbsWAMsgsSource source;
    qint64 count = 0;
    int curPage = 0;  // from 1; 0 when nothing is shown
    int pageCount = 0;
    QString anchor;  // "start", "end" or "sms_<Z_PK>", applied when a page has loaded

    explicit WABubbleViewMgr(QObject* parent = nullptr);
    ~WABubbleViewMgr() override;

    // Takes the view: links are handed to onLinkClicked, scripts and plugins are off.
    void setWebview(QWebView* view);
    // The XHTML of one page (from 1) of the source.
    QString pageHtml(int page);

public slots:
    void showBubble(PAbsWAMsgsSource smslist);
    void onLoadFinish(bool ok);
    void onLinkClicked(const QUrl& url);
    void firstPage();
    void previousPage();
    void nextPage();
    void lastPage();
    // Shows message ipos of the source, loading its page when another one is shown.
    void scrollToPos(int ipos);

private:
    void gotoPage(int page);
    void openAttachment(const QUrl& url, const QString& path, const QString& copyName, const QString& suffix);
};
