// The refresh parameter frame: its recommended values, its digits-only field and its value, and the
// quick traffic estimate with the remembered variable count.

#include "ManagerGuiSupport.h"
#include "manager/ui/uInpBox.h"
#include "manager/ui/uNetParam.h"

#include <gtest/gtest.h>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWidget>

using mgrgui::OnModal;
using mgrgui::Recorders;

namespace {

TEST(NetParamFrame, ButtonsSetTheRecommendedValuesAndTheFieldTakesDigits) {
    QWidget host;
    TfraNetParam frame(&host);
    EXPECT_EQ(frame.lbRefresh->text(), "变量刷新间隔(单位0.1秒, 可取0-60000)");
    const struct {
        QPushButton* button;
        const char* caption;
        const char* value;
    } buttons[] = {
        {frame.btnWire, "设为有线宽带推荐值", "10"},
        {frame.btnGPRS, "设为GPRS推荐值", "600"},
        {frame.btn3G, "设为3G推荐值", "30"},
    };
    for (const auto& b : buttons) {
        frame.edtRefresh->setText("7");
        EXPECT_EQ(b.button->text(), QString::fromUtf8(b.caption));
        QTest::mouseClick(b.button, Qt::LeftButton);
        EXPECT_EQ(frame.edtRefresh->text(), b.value) << b.caption;
        EXPECT_EQ(frame.Value(), QString(b.value).toInt());
    }
    EXPECT_EQ(frame.btnFlowCalc->text(), "流量估算");

    frame.edtRefresh->clear();
    QTest::keyClicks(frame.edtRefresh, "1a2.-3 ");
    EXPECT_EQ(frame.edtRefresh->text(), "123");
    EXPECT_EQ(frame.Value(), 123);
    frame.edtRefresh->clear();
    EXPECT_EQ(frame.Value(), 600);  // not a number
}

TEST(NetParamFrame, QuickEstimateRemembersTheCountForTheRun) {
    Recorders rec;
    QWidget host;
    TfraNetParam frame(&host);
    // One press: with an input box (typed text and OK or Cancel), or none when refused at once.
    struct TPress {
        QString refresh;
        bool box;       // the input box is expected
        QString shown;  // its starting text
        QString typed;  // empty: keep it
        bool confirm;
        QStringList boxes;  // message boxes shown, "E:" or "I:" before the text
    };
    const QString prompt = "请输入变量的个数(包括默认3个系统变量)";
    const QString refused = "E:变量刷新间隔必须是大于0的数字，否则无法计算";
    const TPress presses[] = {
        {"0", false, "", "", false, {refused}},
        {"", false, "", "", false, {refused}},
        {"10",
         true,
         "10",
         "",
         true,
         {"I:10个变量，刷新间隔1.0秒\n一个月的流量估算值为556MB\n(该流量是理论值加上30%丢包余量的计算结果)"}},
        {"10", true, "10", "50", false, {}},  // cancelled: nothing shown, nothing remembered
        {"30",
         true,
         "10",
         "64",
         true,
         {"I:64个变量，刷新间隔3.0秒\n一个月的流量估算值为551MB\n(该流量是理论值加上30%丢包余量的计算结果)"}},
        {"30", true, "64", "0", true, {}},  // not above 0: stops silently
        {"30", true, "0", "x", true, {}},   // not a number: stops silently
        {"600",
         true,
         "x",
         "3",
         true,
         {"I:3个变量，刷新间隔60.0秒\n一个月的流量估算值为10MB\n(该流量是理论值加上30%丢包余量的计算结果)"}},
    };
    for (const TPress& press : presses) {
        rec.boxes.boxes.clear();
        frame.edtRefresh->setText(press.refresh);
        bool asked = false;
        if (press.box) {
            OnModal([&](QWidget* modal) {
                auto* box = qobject_cast<TfrmInpBox*>(modal);
                ASSERT_NE(box, nullptr);
                asked = true;
                EXPECT_EQ(box->lbPrompt->text(), prompt);
                EXPECT_EQ(box->edtVal->text(), press.shown);
                if (!press.typed.isEmpty()) {
                    box->edtVal->setText(press.typed);
                }
                QTest::mouseClick(press.confirm ? box->btnDlgOk : box->btnDlgCancel, Qt::LeftButton);
            });
        }
        QTest::mouseClick(frame.btnFlowCalc, Qt::LeftButton);
        EXPECT_EQ(asked, press.box) << press.refresh.toStdString();
        QStringList texts;
        for (const mgrgui::TBox& box : rec.boxes.boxes) {
            texts << QString(box.Icon == platform::MsgIcon::Error ? "E:" : "I:") + box.Text;
        }
        EXPECT_EQ(texts, press.boxes) << press.refresh.toStdString() << " " << press.typed.toStdString();
    }
}

}  // namespace
