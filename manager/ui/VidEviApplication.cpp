/*
 * Sets the manager's title when the application starts and wraps every event delivery, so that an
 * exception thrown by a handler is caught and shown in an error box under that title.
 */
#include "manager/ui/VidEviApplication.h"

#include "common/QmCommonFun.h"
#include "manager/ui/UnitVidEviMain.h"
#include "platform/DialogService.h"

#include <exception>

TVidEviApplication::TVidEviApplication(int& argc, char** argv) : QApplication(argc, argv) {
    SetApplicationTitle(TfrmVekVidEviMain::kTitle);
}

bool TVidEviApplication::notify(QObject* receiver, QEvent* event) {
    QString message;
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        message = QString::fromUtf8(e.what());
    } catch (...) {
        message = QStringLiteral("Unknown exception");
    }
    platform::Dialogs().MessageBox(nullptr, platform::MsgIcon::Error, ApplicationTitle(), message,
                                   platform::MsgButtons::Ok);
    // Once the box is closed, the event counts as unhandled.
    return false;
}
