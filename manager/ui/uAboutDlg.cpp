#include "manager/ui/uAboutDlg.h"

#include <QDesktopServices>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Where the packages put the product's documents (copyright and change log).
const QString kDocumentsFolder = QStringLiteral("/usr/share/doc/vekopc-manager");

}  // namespace

TfrmAboutDlg::TfrmAboutDlg(QWidget* parent) : TfrmBaseDlg(parent) {
    setObjectName(QStringLiteral("frmAboutDlg"));
    setWindowTitle(QStringLiteral("关于 VEK OPC 管理器"));
    auto* layout = new QVBoxLayout(Client());

    auto* product = new QLabel(QStringLiteral("VEK OPC 管理器 (版本2.6.0)"), Client());
    product->setObjectName(QStringLiteral("lbProduct"));
    QFont large = product->font();
    large.setBold(true);
    large.setPointSizeF(large.pointSizeF() * 1.5);
    product->setFont(large);
    layout->addWidget(product);

    auto* maker = new QLabel(QStringLiteral("Vek OPC developers"), Client());
    maker->setObjectName(QStringLiteral("lbMaker"));
    layout->addWidget(maker);
    auto* line = new QLabel(QStringLiteral("OPC DA 2.0 server configuration for Vek devices"), Client());
    line->setObjectName(QStringLiteral("lbMakerLine"));
    layout->addWidget(line);

    Label4 = new QLabel(Client());
    Label4->setObjectName(QStringLiteral("Label4"));
    const QUrl url = QUrl::fromLocalFile(kDocumentsFolder);
    Label4->setText(
        QStringLiteral("<a href=\"%1\">%2</a>").arg(url.toString(), kDocumentsFolder.toHtmlEscaped()));
    Label4->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    connect(Label4, &QLabel::linkActivated, this,
            [](const QString& link) { QDesktopServices::openUrl(QUrl(link)); });
    layout->addWidget(Label4);

    btnDlgCancel->hide();
}

void TfrmAboutDlg::ShowAbout() {
    exec();
}
