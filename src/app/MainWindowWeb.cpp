// The window's exchanges with the vendor's web server: the daily version check and
// status-bar notice, the commands that open the vendor's pages, and the About box.
#include <QLabel>
#include <QPushButton>

#include "app/AboutUsForm.h"
#include "app/HttpsGet.h"
#include "app/MainWindow.h"
#include "app/VersionCheck.h"
#include "common/FileUtils.h"
#include "common/tipsutil.h"

void MainWindow::sendDailyRequests() {
    if (!versioncheck::isDue()) return;
    httpsget::get(versioncheck::versionRequestUrl(), this,
                  [this](int status, const QByteArray& body) { onCheckVersionAnswer(status, body); });
    httpsget::get(versioncheck::noticeRequestUrl(), this,
                  [this](int status, const QByteArray& body) { onGetAdvAnswer(status, body); });
}

// The check time is stored only when the answer says this build is current, so an ignored answer
// leaves no record of a check. Any kind other than Ignored or Current is taken as obsolete.
void MainWindow::onCheckVersionAnswer(int status, const QByteArray& body) {
    const versioncheck::VersionAnswer answer = versioncheck::parseVersionAnswer(status, body);
    if (answer.kind == versioncheck::VersionAnswer::Ignored) return;
    if (answer.kind == versioncheck::VersionAnswer::Current) {
        versioncheck::storeCheckTime(versioncheck::now());
        return;
    }
    // The warning box blocks until it is closed; the download address, when the answer carries
    // one, then opens, and the program exits in either case.
    qDebug("MainWindow::onCheckVersionAnswer: this build is obsolete");
    QSharedPointer<QMessageBox> box = g_messageBox(
        QMessageBox::Warning,
        tr("This version of Tamberlinox software has become obsolete. Please download the latest version to "
           "install on your computer."),
        0, nullptr, false);
    box->addButton(QStringLiteral("Download"), QMessageBox::AcceptRole);
    g_execMessageBox(box);
    // Only a web address goes to the browser, as one argument of the opener.
    if (!answer.downloadUrl.isEmpty()) g_openLink(answer.downloadUrl);
    exitProgram();
}

void MainWindow::onGetAdvAnswer(int status, const QByteArray& body) {
    const QString notice = versioncheck::parseNoticeAnswer(status, body);
    // An empty notice leaves the label and the stored notice as they were; the label may not
    // exist, but the notice is still stored.
    if (notice.isEmpty()) return;
    if (lbAdv) lbAdv->setText(notice);
    versioncheck::storeNotice(notice);
}

void MainWindow::miCheckUpdate() {
    g_openLink(versioncheck::pageUrl(versioncheck::Page::CheckUpdate));
}

void MainWindow::miHelp() {
    g_openLink(versioncheck::pageUrl(versioncheck::Page::Help));
}

void MainWindow::miFeedback() {
    g_openLink(versioncheck::pageUrl(versioncheck::Page::Feedback));
}

void MainWindow::miHome() {
    g_openLink(versioncheck::pageUrl(versioncheck::Page::Home));
}

void MainWindow::miAbout() {
    AboutUsForm form(this);
    form.exec();
}
