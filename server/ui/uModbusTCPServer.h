#pragma once

// The Modbus panel inside the main window: starts the gateway's server on the "-M" port, shows the
// start result and the request counters (refreshed every 2 s, which also ages the Modbus idle time),
// clears the counters and exports the register table as a web page.

#include <QString>
#include <QWidget>

#include <memory>

class QFileDialog;
class QGroupBox;
class QLabel;
class QPushButton;
class QTimer;
class TModbusTcpServer;
class TVekMain;

class TfrmModbusTCP : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kRefreshMs = 2000;
    static constexpr int kIdleSecondsPerTick = 2;

    // main is the prepared server main object and outlives the panel. When its ModbusPort is above 0
    // the panel fills `host` (the main window's Modbus area), shows itself and starts the server;
    // otherwise it stays hidden and inactive.
    TfrmModbusTCP(TVekMain& main, QWidget* host);
    ~TfrmModbusTCP() override;
    TfrmModbusTCP(const TfrmModbusTCP&) = delete;
    TfrmModbusTCP& operator=(const TfrmModbusTCP&) = delete;

    // Null while the gateway is off.
    TModbusTcpServer* Server() const { return mb.get(); }
    // Writes the register table to fileName and opens it with the desktop's program for web pages
    // (not when headless). False, after telling the user, when the file cannot be written.
    bool ExportAddressTable(const QString& fileName);

  private:
    void BuildForm();
    void Activate(int port);
    void OnTimer();
    void ShowCounters();
    void OnClear();
    void OnExport();

    TVekMain& main_;
    QGroupBox* grpModbus = nullptr;
    QLabel* st1 = nullptr;
    QLabel* stRW = nullptr;
    QPushButton* btnClear = nullptr;
    QPushButton* btnExport = nullptr;
    QTimer* Timer1 = nullptr;
    QFileDialog* dlgSave = nullptr;
    std::unique_ptr<TModbusTcpServer> mb;
};
