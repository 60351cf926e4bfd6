#pragma once

// The manager's pictures, drawn in code: the project tree's image list, the server status lamps,
// the tray icon's animation frames and the program's icon.

#include <QIcon>
#include <QPixmap>

class TOpcBaseNetClient;

// Picture indexes of the project tree.
enum TTreeImage : int {
    tiRoot = 1,
    tiNetDevice = 2,
    tiIOServer = 3,
    tiNetDeviceError = 5,
    tiLocalDevice = 6,
};

// The picture of a project node: a Net project 2, a Net project with an error 5, a serial or LAN
// project 6.
int ProjectNodeImage(const TOpcBaseNetClient& prj);
// The tree picture of an index; a null icon for an index without one.
QIcon TreeImage(int index);
// The lamp of the server status: green while it runs, grey while it does not.
QPixmap ServerLamp(bool running);
// The program's icon; frame 1 to 3 move a marker round it for the tray animation.
QIcon ManagerIcon(int frame = 0);
inline constexpr int kTrayFrames = 4;
