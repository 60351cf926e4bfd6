#pragma once

// The refresh parameter frame: the refresh interval in 0.1 s (digits only) with buttons that set
// the recommended values of wired broadband, GPRS and 3G links, and the quick traffic estimate for
// a variable count the user types.

#include <QFrame>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

class TfraNetParam : public QFrame {
    Q_OBJECT
  public:
    static inline const QString kDefaultLabel = QStringLiteral("变量刷新间隔(单位0.1秒, 可取0-60000)");

    explicit TfraNetParam(QWidget* parent = nullptr);

    // The refresh field's integer, 600 when it is not a number.
    int Value() const;
    // The quick estimate: asks for the variable count and shows the monthly traffic.
    void QuickEstimate();

    QLabel* lbRefresh = nullptr;
    QLineEdit* edtRefresh = nullptr;
    QPushButton* btnWire = nullptr;
    QPushButton* btnGPRS = nullptr;
    QPushButton* btn3G = nullptr;
    QPushButton* btnFlowCalc = nullptr;

  private:
    QPushButton* NewButton(const char* name, const QString& caption);
};
