/*
 * Builds, shows or hands to a test hook the program's message boxes, and reports errors to the
 * server. A box text may carry a details section between two comment markers: g_withDetails
 * appends it, and g_messageBox cuts it out with g_takeDetails and sets it as the box's detailed
 * text. g_showMessageBox and the Tips functions build a box and pass it to g_execMessageBox, which
 * either runs it modally or gives it to the one shared hook. Tips::error also posts a
 * Base64-encoded form after its box closes.
 */
#include "common/tipsutil.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLayout>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>

#include "common/AppConstants.h"
#include "common/FileUtils.h"
#include "common/ServerBase.h"
#include "common/WinMovable.h"

namespace {

// Created on first use; g_execMessageBox reads it and g_setMessageBoxHook swaps it.
MessageBoxHook& messageBoxHook() {
    static MessageBoxHook hook;
    return hook;
}

QString appTitle() {
    return QObject::tr(appconst::kAppTitle);
}

// Report field encoding: Base64 of the UTF-8 bytes, "/" written as "!", "=" as "-" and
// "+" as "%2B" (a form decoder would read a bare "+" as a blank).
QString base64_var(const QString& text) {
    // Example: "?" gives "Pw==", which is sent as "Pw--".
    QString encoded = QString::fromLatin1(text.toUtf8().toBase64());
    encoded.replace(QLatin1Char('/'), QLatin1Char('!'));
    encoded.replace(QLatin1Char('='), QLatin1Char('-'));
    encoded.replace(QLatin1Char('+'), QStringLiteral("%2B"));
    return encoded;
}

// The error text of the report: line breaks as CR LF, every other tag defused.
QString reportErrorText(QString msg) {
    // Matches "<br>", "<br/>" and spaced or upper-case forms such as "< BR />". They become CR LF
    // before the angle brackets are escaped, because escaping first would leave no tag to match.
    static const QRegularExpression br(QStringLiteral("< *br */?>"),
                                       QRegularExpression::CaseInsensitiveOption);
    msg.replace(br, QStringLiteral("\r\n"));
    msg.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    msg.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    return msg;
}

// Sends the error report without waiting for it; the reply is dropped when it ends.
// The request goes over HTTPS with the usual certificate and host checks.
void sendErrorReport(const QString& msg) {
    // The manager is parented to the application object. The QPointer turns null if that object
    // deletes it, and a new manager is then made.
    static QPointer<QNetworkAccessManager> manager;
    if (!manager) manager = new QNetworkAccessManager(QCoreApplication::instance());

    const QString version =
        QStringLiteral("%1(%2)").arg(QLatin1String(appconst::kAppVersion)).arg(appconst::kBuildNumber);
    const QString form = QStringLiteral("prod=") + base64_var(appTitle()) + QStringLiteral("&ver=") +
                         base64_var(version) + QStringLiteral("&err=") + base64_var(reportErrorText(msg));

    QNetworkRequest request(g_serverUrl(QStringLiteral("/err_report.php")));
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded"));
    QNetworkReply* reply = manager->post(request, form.toUtf8());
    // Nothing reads the answer. The reply deletes itself once it has finished, on a network error
    // as well.
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

const QString kDetailsStart = QStringLiteral("<!--details-->");
const QString kDetailsEnd = QStringLiteral("<!--/details-->");

}  // namespace

QString g_withDetails(const QString& text, const QStringList& details) {
    // Each line encoded as any outside text is: none of them can end the section early.
    QStringList lines;
    for (const QString& line : details) lines << htmlEncode(line);
    return text + kDetailsStart + lines.join(QStringLiteral("<br/>")) + kDetailsEnd;
}

QString g_takeDetails(QString* text) {
    const int start = text->indexOf(kDetailsStart);
    if (start < 0) return QString();
    // The end marker is searched only after the start marker. Without an end marker, the details
    // run to the end of the text, and everything from the start marker on is removed.
    const int end = text->indexOf(kDetailsEnd, start);
    const int from = start + kDetailsStart.size();
    QString details = text->mid(from, end < 0 ? -1 : end - from);
    text->remove(start, end < 0 ? text->size() - start : end + kDetailsEnd.size() - start);
    details.replace(QStringLiteral("<br/>"), QStringLiteral("\n"));
    details.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
    details.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    // &amp; is decoded last, so an encoded "&amp;lt;" comes back as the literal "&lt;" and not as
    // "<".
    details.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    return details;
}

QSharedPointer<QMessageBox> g_messageBox(QMessageBox::Icon icon, QString text, int buttons, QWidget** label,
                                         bool heading) {
    const QString details = g_takeDetails(&text);
    if (heading) {
        text = QStringLiteral("<nobr><b>") + appTitle() +
               QStringLiteral(" v%1").arg(QLatin1String(appconst::kAppVersion)) +
               QStringLiteral("</b></nobr><br/><br/>") + text;
    }
    QSharedPointer<QMessageBox> box(new QMessageBox(icon, appTitle(), text, QMessageBox::NoButton, nullptr));

    if (icon == QMessageBox::Information) {
        // Only information boxes get this picture, scaled to 32 pixels high. When the resource
        // fails to load, the standard icon stays.
        const QPixmap picture(QStringLiteral(":/tipsutil_res/icon_info.png"));
        if (!picture.isNull()) box->setIconPixmap(picture.scaledToHeight(32, Qt::FastTransformation));
    }

    box->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    box->setStyleSheet(getStyleSheet());

    static const struct {
        QMessageBox::StandardButton button;
        const char* text;
    } kButtons[] = {
        {QMessageBox::Yes, QT_TRANSLATE_NOOP("QObject", "Yes")},
        {QMessageBox::No, QT_TRANSLATE_NOOP("QObject", "No")},
        {QMessageBox::Ok, QT_TRANSLATE_NOOP("QObject", "OK")},
        {QMessageBox::Cancel, QT_TRANSLATE_NOOP("QObject", "Cancel")},
        {QMessageBox::Abort, QT_TRANSLATE_NOOP("QObject", "Abort")},
        {QMessageBox::Retry, QT_TRANSLATE_NOOP("QObject", "Retry")},
        {QMessageBox::Ignore, QT_TRANSLATE_NOOP("QObject", "Ignore")},
    };
    for (const auto& b : kButtons) {
        // Button texts are looked up in the "QObject" context that the QT_TRANSLATE_NOOP entries
        // name. Example: a buttons value of Yes|No adds only those two buttons.
        if (buttons & b.button) box->addButton(b.button)->setText(QObject::tr(b.text));
    }

    if (label) {
        QLayout* layout = box->layout();
        for (int i = 0; layout && i < layout->count(); ++i) {
            QWidget* w = layout->itemAt(i)->widget();
            // qt_msgbox_label is the object name Qt gives the box's text label. Only the top
            // layout's items are searched, and *label stays unchanged when none of them matches.
            if (w && w->objectName() == QLatin1String("qt_msgbox_label")) {
                *label = w;
                break;
            }
        }
    }

    // Rich text is forced, so the heading's tags and callers' "<br/>" are always read as markup.
    box->setTextFormat(Qt::RichText);
    if (!details.isEmpty()) box->setDetailedText(details);
    return box;
}

int g_execMessageBox(QSharedPointer<QMessageBox> box) {
    if (!box) return 0;
    // With a hook set, the box is never shown and no WinMovable is made.
    if (messageBoxHook()) return messageBoxHook()(*box);
    // It lives until exec returns, which keeps the frameless box draggable while it runs.
    WinMovable mover(box.data());
    return box->exec();
}

int g_showMessageBox(QMessageBox::Icon icon, QString text, int buttons, bool heading) {
    return g_execMessageBox(g_messageBox(icon, text, buttons, nullptr, heading));
}

MessageBoxHook g_setMessageBoxHook(MessageBoxHook hook) {
    MessageBoxHook previous = std::move(messageBoxHook());
    messageBoxHook() = std::move(hook);
    return previous;
}

void Tips::error(QString msg) {
    const QString text =
        QCoreApplication::translate("Tips", "An Error Occurred. <br/><br/>%1<br/><br/>").arg(msg) +
        QCoreApplication::translate("Tips", " Or you can contact ") + QLatin1String(appconst::kSupportEmail) +
        QCoreApplication::translate("Tips", " for help.");
    // The box is modal, so the report is sent only after the box is closed. The report carries msg
    // alone, without the surrounding box text.
    g_showMessageBox(QMessageBox::Critical, text, QMessageBox::Ok, true);
    sendErrorReport(msg);
}

void Tips::info(QString msg) {
    g_showMessageBox(QMessageBox::Information, msg, QMessageBox::Ok, false);
}

void Tips::warning(QString msg) {
    g_showMessageBox(QMessageBox::Warning, msg, QMessageBox::Ok, false);
}

bool Tips::question(QString msg) {
    return g_showMessageBox(QMessageBox::Question, msg, QMessageBox::Yes | QMessageBox::No, false) ==
           QMessageBox::Yes;
}
