/*
 * Edits a LAN project. ExecuteLanEditor copies the project into the fields and runs the dialog.
 * Only on confirmation does it write the address, display name and optimisation level back. While
 * the dialog runs, prj_ points at the project so that CheckOk can check the typed texts against it
 * through CheckLanEditor.
 */
#include "manager/ui/uLanPrjGroupEditor.h"

#include "manager/model/DeviceRules.h"
#include "manager/model/UnitOpcCfgMgr.h"
#include "manager/ui/uDlgControls.h"
#include "manager/ui/uLocalDeviceControls.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

TfrmLanPrjGroupEditor::TfrmLanPrjGroupEditor(QWidget* parent) : TfrmBaseDlg(parent) {
    setObjectName(QStringLiteral("frmLanPrjGroupEditor"));
    setWindowTitle(QStringLiteral("VEK本地局域网设备编辑器"));
    auto* layout = new QVBoxLayout(Client());
    auto* label = new QLabel(QStringLiteral("设备地址(IP或机器名)"), Client());
    edtIP = NewEdit(Client(), QStringLiteral("edtIP"), 32);
    label->setBuddy(edtIP);
    layout->addWidget(label);
    layout->addWidget(edtIP);
    edtDispName = AddDisplayName(Client(), layout);
    OptLevel = AddOptLevel(Client(), layout);
}

bool TfrmLanPrjGroupEditor::ExecuteLanEditor(TOpcCfgPrj& prj) {
    prj_ = &prj;
    edtIP->setText(prj.IpName);
    // The default is written into the project itself, so it stays even when the dialog is
    // cancelled.
    if (prj.DispName.isEmpty()) {
        prj.DispName = QStringLiteral("VEK");
    }
    edtDispName->setText(prj.DispName);
    LoadOptLevel(OptLevel, prj.OptLevel);
    edtIP->setFocus();
    const bool confirmed = exec() == QDialog::Accepted;
    if (confirmed) {
        prj.IpName = edtIP->text();
        prj.DispName = edtDispName->text();
        StoreOptLevel(OptLevel, prj.OptLevel);
    }
    // CheckOk dereferences prj_, so it is only valid while exec runs.
    prj_ = nullptr;
    return confirmed;
}

bool TfrmLanPrjGroupEditor::CheckOk() {
    const std::optional<TDeviceRefusal> refusal = CheckLanEditor(*prj_, edtIP->text(), edtDispName->text());
    if (!refusal) {
        return true;
    }
    // An address refusal focuses the IP edit; a refusal of any other field focuses the display
    // name.
    return RefuseInput(this, refusal->Message, refusal->Field == TDeviceField::Address ? edtIP : edtDispName);
}
