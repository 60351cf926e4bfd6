/*
 * Turns any exception thrown while an event is delivered into a message for OnException.
 */
#include "server/ui/ServerApplication.h"

#include <exception>

TServerApplication::TServerApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("VekOpcServer"));
}

TServerApplication::~TServerApplication() = default;

bool TServerApplication::notify(QObject* receiver, QEvent* event) {
    QString message;
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        message = QString::fromUtf8(e.what());
    } catch (...) {
        message = QStringLiteral("Unknown exception");
    }
    if (OnException) {
        OnException(message);
    }
    // The failed event counts as unhandled, and the event loop goes on.
    return false;
}
