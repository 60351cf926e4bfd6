#pragma once

// The manager's start-up before and around its main window: the command line, one instance at a
// time, the administrator check and the check that this manager belongs to the registered server.

#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

struct TMgrCommandLine {
    bool SilentImport = false;      // "-S" [file]
    QString SilentFile;             // the file argument of "-S", as given
    bool ShowLocalDevices = false;  // "-L": the actions that add serial and LAN devices
};

// The first argument, "-S" or "/S", "-L" or "/L" in any letter case; "-S" takes the second as its
// file.
TMgrCommandLine ParseMgrCommandLine(const QStringList& args);

// The file of a silent import: name with its extension replaced by ".opccfg", relative to
// exportDir; empty when that file does not exist.
QString ResolveSilentFile(const QString& exportDir, const QString& name);

// Tells the running manager's main window that another start was ended (it comes forward); false
// when no main window answers.
bool SignalRunningManager();

// The folder of the manager's executable, in its canonical form.
QString ManagerExeDir();
// The folder of the server registered under the classes root (ProgID "VekOpcServer.VEKOPC", its
// class's LocalServer32), canonical; empty when nothing is registered.
QString RegisteredServerDir();

// False, after the error box (caption: caption), when the user is not an administrator.
bool CheckAdministrator(bool isAdmin, const QString& caption, QWidget* owner);

// True when managerDir is the registered server's folder (without regard to case). With no server
// registered, tells that the server in managerDir must be started once to register itself and
// returns false. With another folder registered, shows the error with that folder and asks whether
// to open the registered manager; on yes releases this instance (releaseInstance) and starts
// "VekVidEvi", else "VidEvi", in that folder. Start-up ends then in either case (false).
bool CheckRegisteredServer(const QString& managerDir, const std::function<void()>& releaseInstance);
