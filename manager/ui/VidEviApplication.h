#pragma once

// The manager's application object: sets the application's title, and shows an exception that
// escapes an event handler in an error box instead of ending the program.

#include <QApplication>

class TVidEviApplication : public QApplication {
    Q_OBJECT
  public:
    TVidEviApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};
