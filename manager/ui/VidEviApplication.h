#pragma once

// The manager's application object: an exception that escapes an event handler is shown in an
// error box instead of ending the program.

#include <QApplication>

class TVidEviApplication : public QApplication {
    Q_OBJECT
  public:
    TVidEviApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};
