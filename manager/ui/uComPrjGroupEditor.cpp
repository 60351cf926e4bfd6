#include "manager/ui/uComPrjGroupEditor.h"

#include "manager/model/UnitOpcCfgMgr.h"
#include "manager/ui/uDeviceRules.h"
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

namespace {

const QStringList kBaudRates = {QStringLiteral("9600"), QStringLiteral("19200"), QStringLiteral("38400"),
                                QStringLiteral("57600"), QStringLiteral("115200")};
constexpr int kDefaultBaudItem = 1;  // 19200
constexpr int kMaxNumber = 255;

bool InNumberRange(const QLineEdit* edit) {
    const int value = FieldInt(edit);
    return value >= 1 && value <= kMaxNumber;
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
    for (int i = 0; i < kBaudRates.size(); ++i) {
        auto* item = new QRadioButton(kBaudRates[i], cbBaud);
        item->setObjectName(QStringLiteral("rbBaud") + kBaudRates[i]);
        baudItems->addButton(item, i);
        baudLayout->addWidget(item);
    }
    layout->addWidget(cbBaud);

    edtDispName = AddDisplayName(Client(), layout);
    OptLevel = AddOptLevel(Client(), layout);
}

bool TfrmComPrjGroupEditor::ExecuteComEditor(TOpcCfgPrj& prj) {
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
    const int baudItem = static_cast<int>(kBaudRates.indexOf(QString::number(prj.ComBaud)));
    baudItems->button(baudItem >= 0 ? baudItem : kDefaultBaudItem)->setChecked(true);
    if (prj.DispName.isEmpty()) {
        prj.DispName = QStringLiteral("VEK");
    }
    edtDispName->setText(prj.DispName);
    LoadOptLevel(OptLevel, prj.OptLevel);
    edtComNum->setFocus();
}

bool TfrmComPrjGroupEditor::CheckOk() {
    if (!InNumberRange(edtComNum)) {
        return RefuseInput(this, QStringLiteral("串口号非法"), edtComNum);
    }
    if (!InNumberRange(edtSlaveID)) {
        return RefuseInput(this, QStringLiteral("从机地址非法"), edtSlaveID);
    }
    const QString name = edtDispName->text();
    if (const QString why = CheckDeviceName(name); !why.isEmpty()) {
        return RefuseInput(this, why, edtDispName);
    }
    const int port = FieldInt(edtComNum);
    const TOpcCfgMgr& mgr = prj_->Mgr();
    for (std::size_t i = 0; i < mgr.ProjectCount(); ++i) {
        const TOpcCfgPrj& other = mgr.Project(i);
        if (&other == prj_) {
            continue;
        }
        if (other.DispName == name) {
            return RefuseInput(this, QStringLiteral("设备显示名已经被使用，不可重名！"), edtDispName);
        }
        if (other.ComNumber == port) {
            return RefuseInput(
                this, QStringLiteral("串口") + QString::number(port) + QStringLiteral("已经被占用！"),
                edtComNum);
        }
    }
    return true;
}

void TfrmComPrjGroupEditor::Store() {
    TOpcCfgPrj& prj = *prj_;
    prj.DispName = edtDispName->text();
    prj.ComNumber = FieldInt(edtComNum);
    prj.ComSlaveID = FieldInt(edtSlaveID);
    prj.ComBaud = kBaudRates[baudItems->checkedId()].toInt();
    StoreOptLevel(OptLevel, prj.OptLevel);
}
