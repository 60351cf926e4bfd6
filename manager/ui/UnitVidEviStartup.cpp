/*
 * Startup checks and helpers for the manager. The command line becomes a TMgrCommandLine, and a
 * silent import name becomes a file in the export folder. A second start can ask the running
 * manager's window to come forward. Before running, the manager must have administrator rights and
 * must live in the folder of the registered server. That folder comes from the registry: the
 * server ProgId's Clsid, then that class's LocalServer32 command.
 */
#include "manager/ui/UnitVidEviStartup.h"

#include "common/QmCommonFun.h"
#include "manager/ui/UnitVidEviMain.h"
#include "platform/DialogService.h"
#include "platform/Registry.h"
#include "platform/WindowChannel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

namespace {

const QString kServerProgId = QStringLiteral("VekOpcServer.VEKOPC");

// A switch is exactly two characters, '-' or '/' and then the letter in either case: "/s" and "-S"
// match, "-S1" does not.
bool IsSwitch(const QString& arg, QChar letter) {
    return arg.size() == 2 && (arg[0] == QLatin1Char('-') || arg[0] == QLatin1Char('/')) &&
           arg[1].toUpper() == letter;
}

// name with its extension (after the last dot of its last path element) replaced.
QString ChangeFileExt(const QString& name, const QString& ext) {
    // Either separator counts, and a dot before the last separator is not an extension:
    // "C:\a.b\cfg" gives "C:\a.b\cfg.opccfg", "x.txt" gives "x.opccfg".
    const qsizetype slash = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return (dot > slash ? name.left(dot) : name) + ext;
}

bool StartProgram(const QString& path) {
    // Only an executable file is started, detached, with its own folder as working directory.
    return QFileInfo(path).isExecutable() && QProcess::startDetached(path, {}, QFileInfo(path).path());
}

}  // namespace

TMgrCommandLine ParseMgrCommandLine(const QStringList& args) {
    TMgrCommandLine line;
    if (args.isEmpty()) {
        return line;
    }
    // Only the first argument is read as a switch; /S takes the second as its file, and anything
    // after is ignored.
    if (IsSwitch(args[0], QLatin1Char('S'))) {
        line.SilentImport = true;
        if (args.size() > 1) {
            line.SilentFile = args[1];
        }
    } else if (IsSwitch(args[0], QLatin1Char('L'))) {
        line.ShowLocalDevices = true;
    }
    return line;
}

QString ResolveSilentFile(const QString& exportDir, const QString& name) {
    if (name.isEmpty()) {
        return QString();
    }
    // A relative name is taken inside the export folder and an absolute one stays as is; a missing
    // file gives an empty result, as no name does.
    const QString file = QDir(exportDir).absoluteFilePath(ChangeFileExt(name, QStringLiteral(".opccfg")));
    return QFileInfo(file).isFile() ? file : QString();
}

bool SignalRunningManager() {
    return platform::PostWindowMessage(TfrmVekVidEviMain::kClassName, QString(),
                                       TfrmVekVidEviMain::WM_MGR_SHOW);
}

QString ManagerExeDir() {
    return LongPathName(QCoreApplication::applicationDirPath());
}

QString RegisteredServerDir() {
    using platform::RegRoot;
    const QString clsid =
        platform::RegReadString(RegRoot::ClassesRoot, kServerProgId + QStringLiteral("\\Clsid"), QString());
    if (clsid.isEmpty()) {
        return QString();
    }
    const QString command = platform::RegReadString(
        RegRoot::ClassesRoot, QStringLiteral("CLSID\\") + clsid + QStringLiteral("\\LocalServer32"),
        QString());
    if (command.isEmpty()) {
        return QString();
    }
    // LongPathName puts the folder in the same form as ManagerExeDir, so the two can be compared.
    return LongPathName(QFileInfo(command).absolutePath());
}

bool CheckAdministrator(bool isAdmin, const QString& caption, QWidget* owner) {
    if (isAdmin) {
        return true;
    }
    platform::Dialogs().MessageBox(owner, platform::MsgIcon::Error, caption,
                                   QStringLiteral("本程序需要管理员权限才能运行!"), platform::MsgButtons::Ok);
    return false;
}

bool CheckRegisteredServer(const QString& managerDir, const std::function<void()>& releaseInstance) {
    const QString registered = RegisteredServerDir();
    if (registered.isEmpty()) {
        // The server registers itself whenever it starts: there is no other manager to open.
        ShowError(QStringLiteral("OPC服务器尚未注册！\n请先运行一次OPC服务器完成注册:\n") + managerDir +
                  QStringLiteral("/VekOpcServer"));
        return false;
    }
    // Case is ignored in the comparison.
    if (registered.compare(managerDir, Qt::CaseInsensitive) == 0) {
        return true;
    }
    ShowError(QStringLiteral("这个Opc管理器不是已注册的OPC管理器！\n已注册的OPC管理器目录是:") + registered);
    if (AskYesNo(QStringLiteral("是否需要打开已注册的OPC管理器?"))) {
        // The caller's instance is released before the registered manager is started.
        releaseInstance();
        if (!StartProgram(registered + QStringLiteral("/VekVidEvi"))) {
            StartProgram(registered + QStringLiteral("/VidEvi"));
        }
    }
    // A mismatch returns false whatever the answer, so this manager never runs.
    return false;
}
