#pragma once

// The states and error indices of projects and IO servers, with their texts. Each is a type of its
// own: a state cannot be stored as an error, nor a number as either. The enumerators are used
// unqualified, as the texts and status lines name them.

#include <QString>

// Project network states.
enum class TNetState : int {
    nsIdle = 0,
    nsDone = 1,
    nsError = 2,
    nsConnecting = 3,
    nsConnectingBak = 4,
    nsConnected = 5,
    nsLoginSent = 6,
    nsLoggedIn = 7,
    nsFindDevice = 8,
    nsRunning = 9,
};
using enum TNetState;

// IO server states.
enum class TIOState : int {
    isIdle = 0,
    isDone = 1,
    isError = 2,
    isConnecting = 3,
    isEnumVars = 4,
    isExchange = 5
};
using enum TIOState;

// Error indices of projects and IO servers.
enum class TNetErrorIndex : int {
    neNone = 0,
    neComm = 1,
    neSerial = 2,
    nePassword = 3,
    neVarConfig = 4,
    nePort = 5,
    neNoLoginInfo = 6,
    neTransparent = 7,
    neNoPassword = 8,
};
using enum TNetErrorIndex;

// The texts; a value outside the table gives "#NetStateERROR#", "#IOStateERROR#" or "#错误".
QString NetStateText(TNetState state);
QString IOStateText(TIOState state);
QString NetErrorText(TNetErrorIndex index);
