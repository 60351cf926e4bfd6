#pragma once

// The server's application object, named "VekOpcServer" (also the title of its boxes): turns an
// exception that escapes an event handler into a call of the exception handler (the main window's
// log) instead of ending the program.

#include <QApplication>
#include <QString>

#include <functional>

class TServerApplication : public QApplication {
    Q_OBJECT
  public:
    TServerApplication(int& argc, char** argv);
    ~TServerApplication() override;

    bool notify(QObject* receiver, QEvent* event) override;

    // Receives the message of every caught exception; unset: the exception is dropped.
    std::function<void(const QString& message)> OnException;
};
