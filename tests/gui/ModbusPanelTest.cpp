// The Modbus panel in the main window's Modbus area under the offscreen platform: start result,
// counters driven by a real libmodbus client, the idle time, and the export through the save dialog.

#include "platform/Folders.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/core/UnitOpcServerMain_Prj.h"
#include "server/modbus/ModbusTcpServer.h"
#include "server/ui/uMain.h"
#include "server/ui/uModbusTCPServer.h"
#include "unit/server/ModbusTestSupport.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

using modbustest::TClient;
using modbustest::WhileServing;

class ModbusPanel : public ::testing::Test {
  protected:
    void SetUp() override { ModbusIdleSeconds = 0; }
    void TearDown() override {
        panel_.reset();
        window_.reset();
        main_.reset();
    }

    // Two projects of 3 variables, the first without IO server; the server started with `args`.
    TfrmModbusTCP& Open(const QStringList& args) {
        TOpcPlainCfgFile cfg;
        modbustest::FillConfig(cfg, 2, 3, /*withoutIO=*/0);
        EXPECT_TRUE(SaveToFile(cfg, platform::ProgramFile(QStringLiteral("VekOpc.Dat"))));
        main_ = std::make_unique<TVekMain>(args);
        main_->Prepare();
        window_ = std::make_unique<TfrmOpcServerMain>(*main_);
        panel_ = std::make_unique<TfrmModbusTCP>(*main_, window_->ModbusPanel());
        return *panel_;
    }

    QString Text(const char* name) const {
        const QLabel* label = panel_->findChild<QLabel*>(QString::fromLatin1(name));
        return label != nullptr ? label->text() : QStringLiteral("<no %1>").arg(QLatin1String(name));
    }
    QPushButton* Button(const char* name) const {
        return panel_->findChild<QPushButton*>(QString::fromLatin1(name));
    }

    std::unique_ptr<TVekMain> main_;
    std::unique_ptr<TfrmOpcServerMain> window_;
    std::unique_ptr<TfrmModbusTCP> panel_;
};

}  // namespace

TEST_F(ModbusPanel, StartsTheGatewayOnItsPortInsideTheMainWindow) {
    const int port = modbustest::FreePort();
    TfrmModbusTCP& panel = Open({QStringLiteral("-M"), QString::number(port)});
    EXPECT_EQ(panel.windowTitle(), "VEK Modbus TCP Server");
    EXPECT_EQ(panel.parentWidget(), window_->ModbusPanel());
    EXPECT_FALSE(panel.isHidden());
    ASSERT_NE(panel.findChild<QGroupBox*>(), nullptr);
    EXPECT_EQ(panel.findChild<QGroupBox*>()->title(), "Modbus TCP Server");
    EXPECT_EQ(Button("btnClear")->text(), "计数器清零");
    EXPECT_EQ(Button("btnExport")->text(), "导出变量地址表");
    EXPECT_EQ(Text("st1"), QStringLiteral("服务器成功启动,端口:%1").arg(port));
    EXPECT_EQ(Text("stRW"), "读:0,写:0\n读错误:0,写错误0");
    ASSERT_NE(panel.Server(), nullptr);
    EXPECT_TRUE(panel.Server()->IsActive());

    // The port is taken now: a second panel reports it and stays inactive.
    TfrmModbusTCP second(*main_, nullptr);
    EXPECT_EQ(second.findChild<QLabel*>("st1")->text(),
              QStringLiteral("服务器无法! 端口被占用:%1").arg(port));
    EXPECT_EQ(second.Server(), nullptr);
}

TEST_F(ModbusPanel, WithoutTheModbusSwitchItStaysHiddenAndInactive) {
    TfrmModbusTCP& panel = Open({QStringLiteral("-K")});
    EXPECT_TRUE(panel.isHidden());
    EXPECT_EQ(panel.Server(), nullptr);
    EXPECT_FALSE(panel.findChild<QTimer*>("Timer1")->isActive());
}

TEST_F(ModbusPanel, CountersShowEveryTwoSecondsAndClearAtOnce) {
    const int port = modbustest::FreePort();
    TfrmModbusTCP& panel = Open({QStringLiteral("-M"), QString::number(port)});
    EXPECT_EQ(panel.findChild<QTimer*>("Timer1")->interval(), 2000);
    ModbusIdleSeconds = 500;
    const int codes = WhileServing([port] {
        TClient client(port);
        return client.ReadCoils(0, 8).Exception * 100 + client.Read(0, 2).Exception * 10 +
               client.Write(1, {1, 2}).Exception;
    });
    EXPECT_EQ(codes, 100 * kModbusIllegalFunction + 10 * kModbusIllegalAddress + kModbusIllegalAddress);
    EXPECT_EQ(ModbusIdleSeconds, 0);  // reset by the read and the write, not by the coil read

    // The next tick shows the counters and ages the idle time by 2 s.
    EXPECT_TRUE(QTest::qWaitFor([&] { return Text("stRW") == "读:1,写:1\n读错误:2,写错误1"; }, 20000))
        << Text("stRW").toStdString();
    EXPECT_GE(ModbusIdleSeconds, 2);

    QTest::mouseClick(Button("btnClear"), Qt::LeftButton);
    EXPECT_EQ(Text("stRW"), "读:0,写:0\n读错误:0,写错误0");
}

TEST_F(ModbusPanel, ExportWritesThePageWhereTheSaveDialogSays) {
    TfrmModbusTCP& panel = Open({QStringLiteral("-M"), QString::number(modbustest::FreePort())});
    auto* dialog = panel.findChild<QFileDialog*>("dlgSave");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->defaultSuffix(), "htm");
    EXPECT_EQ(dialog->nameFilters(), QStringList{"网页文件(*.htm)"});
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);

    const QString file =
        platform::ProgramFile(QStringLiteral("exported"));  // the suffix comes from the dialog
    QFile::remove(file + QStringLiteral(".htm"));
    // The user types a name and confirms once the dialog is up.
    QTimer::singleShot(0, dialog, [dialog, file] {
        ASSERT_TRUE(QTest::qWaitFor([dialog] { return dialog->isVisible(); }, 10000));
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        name->setText(file);
        QTest::keyClick(name, Qt::Key_Return);
    });
    QTest::mouseClick(Button("btnExport"), Qt::LeftButton);

    QFile page(file + QStringLiteral(".htm"));
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    const QByteArray bytes = page.readAll();
    EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF<!DOCTYPE html>\r\n"));
    const QString text = QString::fromUtf8(bytes);
    EXPECT_TRUE(text.contains("<H1>(未连接),序号:dev0</h1>\r\n<H1>IO1,序号:dev1</h1>\r\n<table border=1>"));
    EXPECT_TRUE(text.contains("<tr><td>2001</td><td>FLOAT32</td><td>&lt;v0&gt;</td></tr>\r\n"));

    // Cancelled: nothing is written.
    QFile::remove(file + QStringLiteral(".htm"));
    QTimer::singleShot(0, dialog, [dialog] {
        ASSERT_TRUE(QTest::qWaitFor([dialog] { return dialog->isVisible(); }, 10000));
        dialog->reject();
    });
    QTest::mouseClick(Button("btnExport"), Qt::LeftButton);
    EXPECT_FALSE(QFile::exists(file + QStringLiteral(".htm")));

    // A folder that cannot be written: false, and nothing pretends otherwise.
    EXPECT_FALSE(panel.ExportAddressTable(QStringLiteral("/nonexistent-folder/table.htm")));
}
