#pragma once

// The server's main window: it starts and stops the scheduler that drives the server (the project
// steps and the OPC update cycle), counts the connected OPC clients after each step and ends the
// program when the last one is gone, obeys the manager's stop message and keeps the exception log
// "loginfo.txt".
//
// Messages of the window:
// - WM_SERVER_STOP (1034), from the manager through the window channel of class
//   "TfrmOpcServerMain" and caption "$VEK_OPC_SERVER$": grants the close permission and closes.
// - WM_SERVER_INVOKE (1026), from a project's worker thread: the worker posts its report with
//   platform::dispatcher::post and waits until the project's handler has run on the main thread
//   (or the project stops it); the window itself has nothing to do for it.
// - Requests of local tools of the same user through the window channel (WM_SERVER_STATUS,
//   WM_SERVER_PASSWORD): answered from the status model, as the status dialog shows and does it.

#include "server/core/ServerStatus_Request.h"

#include <QIcon>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QPushButton;
class QSystemTrayIcon;
class QTimer;
class TCoreScheduler;
class TExceptionLog;
class TVekMain;

namespace platform {
class TWindowChannel;
}

class TfrmOpcServerMain : public QWidget {
    Q_OBJECT
  public:
    static constexpr int WM_SERVER_INVOKE = 0x0402;
    static constexpr int WM_SERVER_STOP = 0x040A;
    static inline const QString kClassName = kServerWindowClass;
    static inline const QString kCaption = kServerWindowCaption;

    // main is the one server main object; it outlives the window.
    explicit TfrmOpcServerMain(TVekMain& main, QWidget* parent = nullptr);
    ~TfrmOpcServerMain() override;
    TfrmOpcServerMain(const TfrmOpcServerMain&) = delete;
    TfrmOpcServerMain& operator=(const TfrmOpcServerMain&) = delete;

    // The application's exception handler: logs the message to "loginfo.txt", then shows it.
    void HandleException(const QString& message);
    // Close requested by the program: grants the close permission and closes, once the writes
    // clients were told were taken are out (at most TVekMain::kStopWriteWaitMs later).
    void CloseByProgram();

    bool CloseAllowed() const { return closeAllowed_; }
    // Whether the stop message can reach the window.
    bool IsChannelListening() const;
    // Host of the Modbus panel.
    QWidget* ModbusPanel() const { return pnlModbus; }
    QString LogPath() const;
    // Caption of the button that opens the status dialog.
    QString ServerStateCaption() const;

    // The status dialog, run modally by the button; closed when the program ends on its own.
    std::function<void()> ShowServerState;
    std::function<void()> CloseServerState;

  signals:
    // The close went through: every project was told to leave; the event loop should end.
    void Closed();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void BuildForm();
    void OnStepped();
    void OnViewServerState();
    // Client count step; true when it closed the window.
    bool CountClients();
    void HideToTray();
    void RestoreFromTray();
    void AnimateTray();
    void AddLogEntry(const QString& text);

    TVekMain& main_;
    QLabel* lbAppName = nullptr;
    QLabel* lbCompName = nullptr;
    QLabel* lbClient = nullptr;
    QPushButton* btnViewServerState = nullptr;
    QWidget* pnlModbus = nullptr;
    TCoreScheduler* scheduler_ = nullptr;
    QSystemTrayIcon* TrayIcon1 = nullptr;  // none when headless
    QTimer* tmTrayAnimation = nullptr;
    std::vector<QIcon> imgTray;
    std::size_t trayFrame_ = 0;
    platform::TWindowChannel* channel_ = nullptr;

    bool closeAllowed_ = false;
    int shownClients_ = -1;
    bool statusOpen_ = false;
    bool showingException_ = false;
    QString startLine_;
    std::unique_ptr<TExceptionLog> log_;
};
