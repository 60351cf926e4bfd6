/*
 * Asks for the three estimate parameters in a form of digit-only fields and, for the Net editor,
 * runs the detailed traffic estimate with them. The editor's EstimateHours, EstimateDays and
 * EstimateRefreshMs are passed by reference, so confirmed values stay for the next estimate. The
 * refresh is kept in milliseconds and shown in tenths of a second.
 */
#include "manager/ui/uCalcFlow.h"

#include "common/QmCommonFun.h"
#include "manager/model/FlowEstimate.h"
#include "manager/model/UnitOpcCfgMgr.h"
#include "manager/ui/uDlgControls.h"
#include "manager/ui/uNetPrjEditor.h"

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

bool TfrmCalcFlow::AskEstimateParameters(int& hours, int& days, int& refreshMs) {
    edtDay->setText(QString::number(days));
    edtHour->setText(QString::number(hours));
    // Converts milliseconds to tenths: 10000 ms shows as 100, and a remainder under 100 ms is
    // dropped.
    edtRefresh->setText(QString::number(refreshMs / 100));
    edtHour->setFocus();
    if (exec() != QDialog::Accepted) {
        return false;
    }
    const std::optional<TEstimateParameters> params =
        ParseEstimateParameters(edtHour->text(), edtDay->text(), edtRefresh->text());
    // Invalid entries end here without a message and leave the three parameters unchanged.
    if (!params) {
        return false;
    }
    hours = params->Hours;
    days = params->Days;
    refreshMs = params->RefreshMs;
    return true;
}

void DetailedEstimate(TfrmNetPrjEditor& editor, TfrmCalcFlow& calc) {
    const TOpcCfgPrj* prj = editor.Project();
    if (prj == nullptr) {
        return;
    }
    const QString refusal = DetailedEstimateRefusal(*prj);
    if (!refusal.isEmpty()) {
        ShowError(refusal, &editor);
        return;
    }
    // In the dialog this default appears as 100.
    if (editor.EstimateRefreshMs == 0) {
        editor.EstimateRefreshMs = 10000;
    }
    if (!calc.AskEstimateParameters(editor.EstimateHours, editor.EstimateDays, editor.EstimateRefreshMs)) {
        return;
    }
    QString text;
    // DetailedEstimateText fills text either way: with the result on success and with the error
    // otherwise.
    if (DetailedEstimateText(*prj, {editor.EstimateHours, editor.EstimateDays, editor.EstimateRefreshMs},
                             text)) {
        ShowInfo(text, &editor);
    } else {
        ShowError(text, &editor);
    }
}
