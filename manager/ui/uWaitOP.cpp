/*
 * Shows a modal wait dialog while one project refreshes. WaitForRefresh starts a 300 ms timer and
 * runs the dialog, and OnWait closes it with the project's outcome once the project is done.
 * reject cancels the project unless that outcome is already being delivered, and finishing_ limits
 * Cancel to at most one call per wait.
 */
#include "manager/ui/uWaitOP.h"

#include "manager/model/UnitOpcCfgMgr.h"

#include <QCloseEvent>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

TfrmWaitOP::TfrmWaitOP(QWidget* parent) : TfrmBaseDlg(parent, Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("frmWaitOP"));
    setWindowTitle(QStringLiteral("正在操作中"));
    auto* layout = new QVBoxLayout(Client());
    auto* text = new QLabel(QStringLiteral("正在刷新VEK设备，请稍等..."), Client());
    text->setObjectName(QStringLiteral("lbWait"));
    QFont bold = text->font();
    bold.setBold(true);
    text->setFont(bold);
    layout->addWidget(text);
    // Only the inherited Cancel button stays visible.
    btnDlgOk->hide();

    tmWait = new QTimer(this);
    tmWait->setObjectName(QStringLiteral("tmWait"));
    tmWait->setInterval(300);
    connect(tmWait, &QTimer::timeout, this, &TfrmWaitOP::OnWait);
}

bool TfrmWaitOP::WaitForRefresh(TOpcCfgPrj& prj) {
    prj_ = &prj;
    finishing_ = false;
    tmWait->start();
    const int result = exec();
    tmWait->stop();
    // Cleared after exec, so a late timer tick or reject touches no project.
    prj_ = nullptr;
    return result == QDialog::Accepted;
}

void TfrmWaitOP::OnWait() {
    if (prj_ == nullptr || prj_->NetState != nsDone) {
        return;
    }
    tmWait->stop();
    finishing_ = true;
    done(prj_->NetError == neNone ? QDialog::Accepted : QDialog::Rejected);
}

void TfrmWaitOP::reject() {
    if (prj_ != nullptr && !finishing_) {
        prj_->Cancel();
        tmWait->stop();
        finishing_ = true;
    }
    QDialog::reject();
}

void TfrmWaitOP::closeEvent(QCloseEvent* event) {
    // Closing the window goes through reject, so it cancels the refresh just as the Cancel button
    // does.
    reject();
    event->accept();
}
