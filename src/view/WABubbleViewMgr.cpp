/*
 * Renders a paged chat view. showBubble counts the source and loads page one; the paging and
 * scroll slots set curPage and an anchor; gotoPage loads the XHTML that pageHtml builds; and
 * onLoadFinish scrolls to the anchor once the load completes. Clicks come back through
 * onLinkClicked, which pages for the in-page links, passes web and mail addresses to the browser,
 * and opens attachments from copies in a private temporary folder.
 */
#include "view/WABubbleViewMgr.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QWebFrame>
#include <QWebPage>
#include <QWebSettings>
#include <QWebView>

#include "common/FileUtils.h"
#include "common/PrivateTempDir.h"
#include "common/SafePath.h"
#include "common/tipsutil.h"
#include "view/BubbleMarkup.h"

namespace {

// Suffixes of the copies opened with their application; other attachments open their folder.
const char kOpenedSuffixes[] = "jpg jpeg png bmp gif mp3 mp4 mov";

// The message types that showMessage draws as a bubble; any other type except group events adds
// only its anchor and possibly a date line.
bool hasBubble(int type) {
    switch (type) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 8:
        case 11:
        case 15:
            return true;
        default:
            return false;
    }
}

}  // namespace

WABubbleViewMgr::WABubbleViewMgr(QObject* parent) : QObject(parent) {}

WABubbleViewMgr::~WABubbleViewMgr() = default;

// Settings and link policy are applied to the view given; a null view only clears the pointer.
void WABubbleViewMgr::setWebview(QWebView* view) {
    webview = view;
    if (!view) return;
    QWebSettings* settings = view->settings();
    settings->setAttribute(QWebSettings::JavascriptEnabled, false);
    settings->setAttribute(QWebSettings::PluginsEnabled, false);
    settings->setAttribute(QWebSettings::JavaEnabled, false);
    // Every click reaches onLinkClicked instead of navigating the view, so paging and attachments
    // are handled here.
    view->page()->setLinkDelegationPolicy(QWebPage::DelegateAllLinks);
    connect(view, &QWebView::loadFinished, this, &WABubbleViewMgr::onLoadFinish);
    connect(view, &QWebView::linkClicked, this, &WABubbleViewMgr::onLinkClicked);
}

void WABubbleViewMgr::showBubble(PAbsWAMsgsSource smslist) {
    source = smslist;
    count = source ? source->size() : 0;
    // An empty or missing source clears the view and leaves pageCount at 0, so gotoPage then
    // refuses every page.
    if (count < 1) {
        curPage = 0;
        pageCount = 0;
        if (webview) webview->setHtml(QString(), QUrl());
        return;
    }
    // Rounds up: 120 messages give (120 + 49) / 50 = 3 pages, the last holding 20.
    pageCount = int((count + kPageSize - 1) / kPageSize);
    firstPage();
}

void WABubbleViewMgr::firstPage() {
    curPage = 1;
    // onLoadFinish applies the anchor after the page has loaded; moves forward land at the top,
    // moves backward at the bottom.
    anchor = QStringLiteral("start");
    gotoPage(1);
}

void WABubbleViewMgr::previousPage() {
    if (curPage <= 1) return;
    anchor = QStringLiteral("end");
    --curPage;
    gotoPage(curPage);
}

void WABubbleViewMgr::nextPage() {
    if (curPage >= pageCount) return;
    anchor = QStringLiteral("start");
    ++curPage;
    gotoPage(curPage);
}

void WABubbleViewMgr::lastPage() {
    curPage = pageCount;
    anchor = QStringLiteral("end");
    gotoPage(pageCount);
}

void WABubbleViewMgr::scrollToPos(int ipos) {
    if (!source || ipos < 0 || ipos >= count) return;
    // Pages count from 1: positions 0 to 49 are page 1, and position 120 is on page 3.
    const int page = ipos / kPageSize + 1;
    anchor = QStringLiteral("sms_%1").arg(source->msg(ipos).Z_PK);
    // Nothing reloads on the shown page, so onLoadFinish will not fire and the scroll is done
    // here.
    if (page == curPage) {
        if (webview) webview->page()->mainFrame()->scrollToAnchor(anchor);
    } else {
        curPage = page;
        gotoPage(page);
    }
}

void WABubbleViewMgr::onLoadFinish(bool) {
    if (webview) webview->page()->mainFrame()->scrollToAnchor(anchor);
}

QString WABubbleViewMgr::pageHtml(int page) {
    QString html = QStringLiteral(
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
        "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">"
        "<html xmlns=\"http://www.w3.org/1999/xhtml\">");
    html += QStringLiteral(
        "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />"
        "<title>Bubble</title>"
        "<link href=\"wabb/style.css\" type=\"text/css\" rel=\"stylesheet\"/></head><body>");
    html += QStringLiteral("<a name=\"start\"></a>");
    if (page > 1) html += QStringLiteral("<p><a href=\"/pre_page\">&lt;&lt;Previous Page</a></p>");
    // The last page holds only the remainder: on page 3 of 120 messages, first is 100 and n is 20.
    const qint64 first = qint64(page - 1) * kPageSize;
    const qint64 n = qMin<qint64>(kPageSize, count - first);
    QDate lastDate;
    for (qint64 i = 0; i < n; ++i) {
        const _Message msg = source->msg(first + i);
        html += QStringLiteral("<a name=\"sms_%1\"></a>").arg(msg.Z_PK);
        const QDate date = dtFromTimestamp(msg.ZMESSAGEDATE).date();
        // A date line goes before the first message of each day; lastDate starts null, so the
        // page's first message gets one unless its own date is null.
        if (date != lastDate) {
            html += showCenterInfo(date.toString(QStringLiteral("dd MMM yyyy")));
            lastDate = date;
        }
        if (msg.ZMESSAGETYPE == WAMsgGroupEvent)
            html += showCenterInfo(msg.groupEventDisplay());
        else if (hasBubble(msg.ZMESSAGETYPE))
            html += showMessage(&msg);
    }
    if (page < pageCount) html += QStringLiteral("<p><a href=\"/next_page\">&gt;&gt;Next Page</a></p>");
    html += QStringLiteral("<a name=\"end\"></a></body></html>");
    return html;
}

void WABubbleViewMgr::gotoPage(int page) {
    // Pages out of range are ignored, which lets callers set curPage before calling.
    if (page < 1 || page > pageCount || !source) return;
    const QString html = pageHtml(page);
    // The application folder is the base URL, so wabb/style.css and the other relative paths in
    // the page resolve beside the program.
    if (webview)
        webview->setHtml(html,
                         QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + QStringLiteral("/")));
}

void WABubbleViewMgr::onLinkClicked(const QUrl& url) {
    const QString path = url.path();
    if (url.isLocalFile() || url.scheme().isEmpty()) {
        if (path == QLatin1String("/pre_page")) {
            previousPage();
            return;
        }
        if (path == QLatin1String("/next_page")) {
            nextPage();
            return;
        }
    }
    if (!url.isLocalFile()) {
        const QString scheme = url.scheme().toLower();
        if (scheme != QLatin1String("atta")) {
            // Only web and mail addresses leave the view, and only to the browser.
            if (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
                scheme == QLatin1String("mailto"))
                g_openLink(url.toString());
            return;
        }
        const QUrlQuery query(url);
        // An atta link carries the file path as hex-encoded UTF-8 in ph and the suffix in sf; the
        // copy is named after the file plus that suffix.
        const QString file =
            QString::fromUtf8(QByteArray::fromHex(query.queryItemValue(QStringLiteral("ph")).toLatin1()));
        const QString suffix = query.queryItemValue(QStringLiteral("sf"), QUrl::FullyDecoded).toLower();
        openAttachment(url, file, QFileInfo(file).fileName() + QLatin1Char('.') + suffix, suffix);
        return;
    }
    // Any other local file is copied under its own name; its suffix is the text after the last
    // dot, and empty when the name has no dot.
    const QString file = url.toLocalFile();
    const QString name = QFileInfo(file).fileName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    openAttachment(url, file, name, dot < 0 ? QString() : name.mid(dot + 1).trimmed());
}

void WABubbleViewMgr::openAttachment(const QUrl& url, const QString& path, const QString& copyName,
                                     const QString& suffix) {
    const QFileInfo info(path);
    // Missing, non-regular or empty files are reported instead; the message shows at most the last
    // three path parts, so /a/b/c/d.jpg appears as ...b/c/d.jpg.
    if (path.isEmpty() || !info.isFile() || info.size() < 1) {
        static const QRegularExpression lastThree(QStringLiteral("([^/]+/[^/]+/[^/]+)$"));
        const QRegularExpressionMatch m = lastThree.match(path);
        const QString shown = m.hasMatch() ? QStringLiteral("...") + m.captured(1) : path;
        Tips::warning(QStringLiteral("can not find %1.").arg(htmlEncode(shown)));
        return;
    }
    const QString temp = g_privateTempPath();
    // The copy name comes from the clicked link, so it must pass isSafeFileName before it is
    // joined to the folder.
    if (temp.isEmpty() || !safepath::isSafeFileName(copyName)) {
        Tips::warning(QStringLiteral("can not copy %1.").arg(htmlEncode(info.fileName())));
        return;
    }
    // One folder per link, named by the hash of the whole URL, so repeated clicks on the same link
    // reuse its folder.
    const QString dirPath = QDir(temp).absoluteFilePath(g_md5(url.toString()));
    QDir().mkpath(dirPath);
    const QString copy = QDir(dirPath).absoluteFilePath(copyName);
    QFile::copy(path, copy);  // a copy left by an earlier click stays and is used
    // Listed suffixes open the copy itself; anything else opens the folder that holds it.
    if (!suffix.isEmpty() && QString::fromLatin1(kOpenedSuffixes).contains(suffix))
        g_openFileOrFolder(copy);
    else
        g_openFileOrFolder(dirPath);
}
