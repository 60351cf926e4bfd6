/*
 * Edits a serial project through a dialog that is bound to it only while ExecuteComEditor runs.
 * Load copies the project into the fields, CheckOk validates them through CheckComEditor when OK
 * is pressed, and Store writes them back only after confirmation. The baud rates are radio buttons
 * whose group ids are their indexes in kComBaudRates, which ties loading and storing to that
 * list's order.
 */
#include "manager/ui/uComPrjGroupEditor.h"

#include "manager/model/DeviceRules.h"
#include "manager/model/UnitOpcCfgMgr.h"
#include "manager/ui/uDlgControls.h"
#include "manager/ui/uLocalDeviceControls.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The baud rate item of a project's rate (the editor's choice for one not listed).
int BaudItem(std::int32_t baud) {
    // EditorBaudRate picks the rate the editor shows, and that rate's position in kComBaudRates is
    // the id of its button.
    const auto it = std::find(kComBaudRates.begin(), kComBaudRates.end(), EditorBaudRate(baud));
    return static_cast<int>(it - kComBaudRates.begin());
}

}  // namespace

TfrmComPrjGroupEditor::TfrmComPrjGroupEditor(QWidget* parent) : TfrmBaseDlg(parent) {
    setObjectName(QStringLiteral("frmComPrjGroupEditor"));
    setWindowTitle(QStringLiteral("VEK本机串口设备编辑器"));
    auto* layout = new QVBoxLayout(Client());

    auto* numbers = new QFormLayout;
    edtComNum = NewDigitsEdit(Client(), QStringLiteral("edtComNum"), 5);
    edtSlaveID = NewDigitsEdit(Client(), QStringLiteral("edtSlaveID"), 5);
    numbers->addRow(QStringLiteral("串口号(1-255)"), edtComNum);
    numbers->addRow(QStringLiteral("从机地址(1-255)"), edtSlaveID);
    layout->addLayout(numbers);

    cbBaud = new QGroupBox(QStringLiteral("波特率"), Client());
    cbBaud->setObjectName(QStringLiteral("cbBaud"));
    baudItems = new QButtonGroup(cbBaud);
    auto* baudLayout = new QHBoxLayout(cbBaud);
    for (std::size_t i = 0; i < kComBaudRates.size(); ++i) {
        const QString rate = QString::number(kComBaudRates[i]);
        auto* item = new QRadioButton(rate, cbBaud);
        item->setObjectName(QStringLiteral("rbBaud") + rate);
        // The id equals the index, so in Store checkedId indexes kComBaudRates directly.
        baudItems->addButton(item, static_cast<int>(i));
        baudLayout->addWidget(item);
    }
    layout->addWidget(cbBaud);

    edtDispName = AddDisplayName(Client(), layout);
    OptLevel = AddOptLevel(Client(), layout);
}

bool TfrmComPrjGroupEditor::ExecuteComEditor(TOpcCfgPrj& prj) {
    // prj_ is set only while the dialog runs, and Load, CheckOk and Store rely on it.
    prj_ = &prj;
    Load();
    const bool confirmed = exec() == QDialog::Accepted;
    if (confirmed) {
        Store();
    }
    prj_ = nullptr;
    return confirmed;
}

void TfrmComPrjGroupEditor::Load() {
    TOpcCfgPrj& prj = *prj_;
    edtComNum->setText(QString::number(prj.ComNumber));
    edtSlaveID->setText(QString::number(prj.ComSlaveID));
    baudItems->button(BaudItem(prj.ComBaud))->setChecked(true);
    // This default goes into the project itself, so it stays even when the dialog is cancelled.
    if (prj.DispName.isEmpty()) {
        prj.DispName = QStringLiteral("VEK");
    }
    edtDispName->setText(prj.DispName);
    LoadOptLevel(OptLevel, prj.OptLevel);
    edtComNum->setFocus();
}

bool TfrmComPrjGroupEditor::CheckOk() {
    const std::optional<TDeviceRefusal> refusal =
        CheckComEditor(*prj_, edtComNum->text(), edtSlaveID->text(), edtDispName->text());
    if (!refusal) {
        return true;
    }
    // The display name is the field for every refusal that is not about the port or the slave
    // address; RefuseInput receives the field that the refusal concerns, and its result decides
    // whether OK goes through.
    QWidget* field = edtDispName;
    if (refusal->Field == TDeviceField::ComNumber) {
        field = edtComNum;
    } else if (refusal->Field == TDeviceField::SlaveID) {
        field = edtSlaveID;
    }
    return RefuseInput(this, refusal->Message, field);
}

void TfrmComPrjGroupEditor::Store() {
    TOpcCfgPrj& prj = *prj_;
    prj.DispName = edtDispName->text();
    // Store runs only after CheckOk has passed these same texts.
    prj.ComNumber = FieldInt(edtComNum);
    prj.ComSlaveID = FieldInt(edtSlaveID);
    prj.ComBaud = kComBaudRates[static_cast<std::size_t>(baudItems->checkedId())];
    StoreOptLevel(OptLevel, prj.OptLevel);
}
