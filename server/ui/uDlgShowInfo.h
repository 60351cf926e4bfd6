#pragma once

// The server status dialog: every project with its connection state, error and first IO server,
// the login and data server of each, a refresh every 3 s while shown, and the saved password of a
// device whose password is not stored in the configuration. Created once with the main window and
// shown modally by its button; holding Ctrl while it opens shows diagnostic pairs instead of
// refreshing.

#include "server/core/ServerStatus.h"

#include <QDialog>
#include <QString>

#include <cstddef>
#include <optional>

class QAction;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;
class QTimer;
class TVekMain;

class TfrmServerInfo : public QDialog {
    Q_OBJECT
  public:
    static constexpr int kRefreshMs = 3000;
    static constexpr int kClientWidth = 780;
    static constexpr int kClientHeight = 543;
    static constexpr int kButtonBarHeight = 40;
    static inline const QString kPasswordPrompt = QStringLiteral("请输入本设备的密码");
    static inline const QString kPasswordSaved = QStringLiteral("密码已保存");
    static inline const QString kAskClearPassword = QStringLiteral("是否确认清除本机保存的密码?");

    // main outlives the dialog; title is the caption of the main window's button.
    TfrmServerInfo(TVekMain& main, const QString& title, QWidget* parent = nullptr);

    // Opening from the main window: diagnostic mode when Ctrl is held, one refresh, then modal with
    // the 3 s refresh until it closes.
    void ShowModal();
    // Closes the dialog when it is shown (the program ends on its own).
    void CloseByProgram();
    // The "刷新状态" button: rows, colours and network lines from the server's projects.
    void Refresh();
    bool Diagnostic() const { return diagnostic_; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void BuildForm();
    void Arrange();
    void ShowRow(int r, const TServerStatusRow& row);
    void SetCell(int r, int column, const QString& text);
    void OnRefreshTimer();
    void OnContextMenu(const QPoint& pos);
    void UpdatePopup();
    void OnEnterPassword();
    void OnDeletePassword();
    void OnDoubleClick(int row);
    void EnterPassword(std::size_t index);
    // The project of the selected row; nothing for no selection.
    std::optional<std::size_t> SelectedProject() const;
    // The masked password query; true when confirmed.
    bool QueryPassword(QString& password);

    TVekMain& main_;
    QTableWidget* sg1 = nullptr;
    QPlainTextEdit* mmNetInfo = nullptr;
    QPushButton* btnRefresh = nullptr;
    QPushButton* btnClose = nullptr;
    QTimer* tmRefresh = nullptr;
    QMenu* pop1 = nullptr;
    QAction* muInpPass = nullptr;
    QAction* muDelPass = nullptr;
    bool diagnostic_ = false;
};
