#pragma once

// The manager's view of the running server: its main window, found by class and caption, and the
// message that makes it close itself so that it reads the configuration anew when next started.

#include <QString>

inline const QString kOpcServerWindowClass = QStringLiteral("TfrmOpcServerMain");
inline const QString kOpcServerWindowCaption = QStringLiteral("$VEK_OPC_SERVER$");
inline constexpr int kStopServerMessage = 1034;

// Whether the server's main window exists.
bool IsServerRunning();
// Sends the stop message to the server's main window; false when there is none.
bool StopServer();
