/*
 * Builds the About box entirely in its constructor. The form's widgets are set up, the window is
 * made frameless and styled, and the application icon is drawn into a graphics scene before the
 * labels are filled. The home-page label shows the server base address as a link but does not open
 * it itself; activating it hands the address to g_openLink. OK accepts the dialog.
 */
#include "app/AboutUsForm.h"

#include <QDate>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>

#include "common/AppConstants.h"
#include "common/FileUtils.h"
#include "common/ServerBase.h"
#include "ui_AboutUsForm.h"

AboutUsForm::AboutUsForm(QWidget* parent) : QDialog(parent), mover(this), ui(new Ui_AboutUsForm) {
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setStyleSheet(getStyleSheet());

    auto* scene = new QGraphicsScene(this);
    // The icon is scaled to 64 pixels high without smoothing. The scene is parented to the dialog,
    // so it is freed along with it.
    const QPixmap icon = QPixmap(QStringLiteral(":main")).scaledToHeight(64, Qt::FastTransformation);
    scene->addPixmap(icon);
    ui->picApp->setScene(scene);

    ui->lbProduct->setText(QStringLiteral("%1 v%2")
                               .arg(QObject::tr(appconst::kAppTitle))
                               .arg(QLatin1String(appconst::kAppVersion)));
    ui->lbCopyRight->setText(tr("IDS_ABOUT_COPYRIGHT_%1").arg(QDate::currentDate().year()));
    const QString home = g_serverBase();
    // The address is used both as href and as visible text; any double quote left after htmlEncode
    // becomes &quot;, so it cannot close the attribute.
    ui->lbHomePage->setText(QStringLiteral("<a href=\"%1\">%1</a>")
                                .arg(htmlEncode(home).replace(QLatin1Char('"'), QStringLiteral("&quot;"))));
    // The link goes to the desktop's opener like every other address the program opens.
    ui->lbHomePage->setOpenExternalLinks(false);
    connect(ui->lbHomePage, &QLabel::linkActivated, this, [](const QString& link) { g_openLink(link); });
    connect(ui->btnOK, &QPushButton::pressed, this, &QDialog::accept);
}

AboutUsForm::~AboutUsForm() = default;
