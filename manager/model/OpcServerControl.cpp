/*
 * Finds the running server by its main window's class and caption, and stops it by posting the
 * stop message to that window.
 */
#include "manager/model/OpcServerControl.h"

#include "platform/WindowChannel.h"

bool IsServerRunning() {
    return platform::WindowExists(kOpcServerWindowClass, kOpcServerWindowCaption);
}

bool StopServer() {
    return platform::PostWindowMessage(kOpcServerWindowClass, kOpcServerWindowCaption, kStopServerMessage);
}
