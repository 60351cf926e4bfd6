/*
 * Builds the refresh-interval frame and its quick traffic estimate. Three buttons write fixed
 * recommended intervals into the digits-only edit. The estimate button checks that interval, asks
 * for a variable count through the shared input box, and shows the text QuickEstimateText
 * produces. The last typed count is kept in a static, so the next estimate starts from it.
 */
#include "manager/ui/uNetParam.h"

#include "common/QmCommonFun.h"
#include "manager/model/FlowEstimate.h"
#include "manager/ui/uDlgControls.h"
#include "manager/ui/uInpBox.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

// The variable count last typed into the quick estimate, kept for the program's run.
QString& RememberedCount() {
    // The text is passed to InputText by reference, so a confirmed entry replaces it even when it
    // then fails to parse as a positive count.
    static QString count = QStringLiteral("10");
    return count;
}

}  // namespace

TfraNetParam::TfraNetParam(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("fraNetParam"));
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    lbRefresh = new QLabel(kDefaultLabel, this);
    lbRefresh->setObjectName(QStringLiteral("lbRefresh"));
    edtRefresh = NewDigitsEdit(this, QStringLiteral("edtRefresh"));
    lbRefresh->setBuddy(edtRefresh);
    layout->addWidget(lbRefresh, 0, 0, 1, 2);
    layout->addWidget(edtRefresh, 1, 0, 1, 2);

    btnWire = NewButton("btnWire", QStringLiteral("设为有线宽带推荐值"));
    btnGPRS = NewButton("btnGPRS", QStringLiteral("设为GPRS推荐值"));
    btn3G = NewButton("btn3G", QStringLiteral("设为3G推荐值"));
    btnFlowCalc = NewButton("btnFlowCalc", QStringLiteral("流量估算"));
    layout->addWidget(btnWire, 2, 0);
    layout->addWidget(btnGPRS, 2, 1);
    layout->addWidget(btn3G, 3, 0);
    layout->addWidget(btnFlowCalc, 3, 1);

    // Each button gets its own slot, which captures a string literal that lives for the whole
    // program.
    const auto setter = [this](const char* value) {
        return [this, value] { edtRefresh->setText(QString::fromLatin1(value)); };
    };
    connect(btnWire, &QPushButton::clicked, this, setter("10"));
    connect(btnGPRS, &QPushButton::clicked, this, setter("600"));
    connect(btn3G, &QPushButton::clicked, this, setter("30"));
    connect(btnFlowCalc, &QPushButton::clicked, this, &TfraNetParam::QuickEstimate);
}

QPushButton* TfraNetParam::NewButton(const char* name, const QString& caption) {
    auto* button = new QPushButton(caption, this);
    button->setObjectName(QString::fromLatin1(name));
    // Not auto-default, so a focused button does not become the default button that Enter presses.
    button->setAutoDefault(false);
    return button;
}

int TfraNetParam::Value() const {
    return RefreshFieldValue(edtRefresh->text());
}

void TfraNetParam::QuickEstimate() {
    bool ok = false;
    // Unparsable text is mapped to -1 so that it falls into the same refusal as zero; for example,
    // "abc" and "0" both show the error.
    int refresh = edtRefresh->text().trimmed().toInt(&ok);
    if (!ok) {
        refresh = -1;
    }
    if (refresh <= 0) {
        ShowError(QStringLiteral("变量刷新间隔必须是大于0的数字，否则无法计算"), window());
        return;
    }
    if (!InputText(window(), RememberedCount(), QStringLiteral("请输入变量的个数(包括默认3个系统变量)"))) {
        return;
    }
    const int count = RememberedCount().trimmed().toInt(&ok);
    // A count that is confirmed but non-numeric or not positive ends the estimate without a
    // message.
    if (!ok || count <= 0) {
        return;
    }
    ShowInfo(QuickEstimateText(count, refresh), window());
}
