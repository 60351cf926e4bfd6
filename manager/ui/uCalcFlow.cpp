#include "manager/ui/uCalcFlow.h"

#include "manager/ui/uDlgControls.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>

TfrmCalcFlow::TfrmCalcFlow(QWidget* parent) : TfrmBaseDlg(parent) {
    setObjectName(QStringLiteral("frmCalcFlow"));
    setWindowTitle(QStringLiteral("流量估算"));
    auto* layout = new QFormLayout(Client());
    edtHour = NewDigitsEdit(Client(), QStringLiteral("edtHour"));
    edtDay = NewDigitsEdit(Client(), QStringLiteral("edtDay"));
    edtRefresh = NewDigitsEdit(Client(), QStringLiteral("edtRefresh"));
    layout->addRow(new QLabel(QStringLiteral("每天平均工作时间（1-24）"), Client()), edtHour);
    layout->addRow(new QLabel(QStringLiteral("每月平均工作天数(1-30)"), Client()), edtDay);
    layout->addRow(new QLabel(QStringLiteral("变量刷新间隔(单位0.1秒, 可取10-60000)"), Client()), edtRefresh);
}
