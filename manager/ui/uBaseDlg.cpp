/*
 * Lays every dialog out as a client panel above a right-aligned button row, fixes its size to what
 * the layout needs and centres it on the primary screen each time it is shown. OK runs the virtual
 * CheckOk before it accepts; Cancel rejects directly.
 */
#include "manager/ui/uBaseDlg.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

TfrmBaseDlg::TfrmBaseDlg(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags | Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName(QStringLiteral("frmBaseDlg"));
    auto* layout = new QVBoxLayout(this);
    // The dialog's size follows the layout's size hint, and the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    client_ = new QWidget(this);
    client_->setObjectName(QStringLiteral("pnlClient"));
    layout->addWidget(client_);

    buttons_ = new QHBoxLayout;
    buttons_->addStretch();
    // The image list imgDlg: the style's pictures of OK and Cancel.
    btnDlgOk =
        new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), QStringLiteral("确认"), this);
    btnDlgOk->setObjectName(QStringLiteral("btnDlgOk"));
    btnDlgOk->setDefault(true);
    btnDlgOk->setAutoDefault(true);
    btnDlgCancel =
        new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton), QStringLiteral("取消"), this);
    btnDlgCancel->setObjectName(QStringLiteral("btnDlgCancel"));
    // Cancel does not take the default role, so Enter goes to OK.
    btnDlgCancel->setAutoDefault(false);
    buttons_->addWidget(btnDlgOk);
    buttons_->addWidget(btnDlgCancel);
    layout->addLayout(buttons_);

    connect(btnDlgOk, &QPushButton::clicked, this, &TfrmBaseDlg::OnOk);
    connect(btnDlgCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TfrmBaseDlg::OnOk() {
    if (CheckOk()) {
        accept();
    }
}

void TfrmBaseDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Runs after the base show so that the frame geometry is known; with no primary screen the
    // position is left alone.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}
