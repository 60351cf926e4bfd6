#pragma once

// The base of the manager's dialogs: a fixed-size dialog centred on the screen with the OK button
// "确认" (the default button) and the Cancel button "取消" (closes with the Cancel result). Derived
// dialogs put their controls into Client() and may move, hide, relabel or re-enable the buttons.
// OK closes with the OK result once CheckOk agrees.

#include <QDialog>

class QHBoxLayout;
class QPushButton;

class TfrmBaseDlg : public QDialog {
    Q_OBJECT
  public:
    explicit TfrmBaseDlg(QWidget* parent = nullptr, Qt::WindowFlags flags = {});

    QWidget* Client() const { return client_; }
    QPushButton* btnDlgOk = nullptr;
    QPushButton* btnDlgCancel = nullptr;

  protected:
    // Runs when OK is pressed; false keeps the dialog open.
    virtual bool CheckOk() { return true; }
    void showEvent(QShowEvent* event) override;

    QHBoxLayout* buttons_ = nullptr;

  private:
    void OnOk();

    QWidget* client_ = nullptr;
};
