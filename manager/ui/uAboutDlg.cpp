/*
 * Builds the modal about box on the base dialog's client area: an enlarged bold product label, the
 * maker lines, and a link label that appears only when the documents folder exists beside the
 * program. The folder is found relative to the executable's directory and then normalised, so a
 * build tree without it hides the link.
 */
#include "manager/ui/uAboutDlg.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// The product's documents (copyright and change log) where the package installs them beside the
// program: <prefix>/share/doc/vekopc-manager for <prefix>/bin/VekVidEvi. Empty when missing, as in a
// build tree.
QString DocumentsFolder() {
    // cleanPath folds the "..", so an executable in /opt/x/bin yields
    // /opt/x/share/doc/vekopc-manager.
    const QString folder = QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                           QStringLiteral("/../share/doc/vekopc-manager"));
    return QFileInfo(folder).isDir() ? folder : QString();
}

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

    auto* maker = new QLabel(QStringLiteral("Vek OPC 开发组"), Client());
    maker->setObjectName(QStringLiteral("lbMaker"));
    layout->addWidget(maker);
    auto* line = new QLabel(QStringLiteral("版权所有 (C) 2026 Vek OPC 开发组，保留所有权利。"), Client());
    line->setObjectName(QStringLiteral("lbMakerLine"));
    layout->addWidget(line);

    Label4 = new QLabel(Client());
    Label4->setObjectName(QStringLiteral("Label4"));
    Label4->setToolTip(QStringLiteral("产品文档：版权声明和更新记录"));
    Label4->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // The label does not open links by itself; this hands the activated file URL to the desktop's
    // handler.
    connect(Label4, &QLabel::linkActivated, this,
            [](const QString& link) { QDesktopServices::openUrl(QUrl(link)); });
    layout->addWidget(Label4);
    const QString documents = DocumentsFolder();
    if (documents.isEmpty()) {
        Label4->hide();
    } else {
        // The href is the folder's fully encoded file URL and the visible text is its plain path
        // escaped for HTML, so characters such as & or < show as typed.
        Label4->setText(
            QStringLiteral("<a href=\"%1\">%2</a>")
                .arg(QUrl::fromLocalFile(documents).toString(QUrl::FullyEncoded), documents.toHtmlEscaped()));
    }

    // Only OK stays, and Escape still rejects through QDialog.
    btnDlgCancel->hide();
}

void TfrmAboutDlg::ShowAbout() {
    exec();
}
