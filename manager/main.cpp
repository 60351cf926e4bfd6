// Entry of VekVidEvi, the configuration manager: one instance at a time (a second start brings
// the first forward and ends), administrators only, and only from the registered server's folder;
// then the main window runs until it is closed, or the silent import has run.

#include "common/QmCommonFun.h"
#include "link/ServerLog.h"
#include "manager/model/UnitOpcCfgMgr.h"
#include "manager/ui/UnitVidEviMain.h"
#include "manager/ui/UnitVidEviStartup.h"
#include "manager/ui/VidEviApplication.h"
#include "platform/DialogService.h"
#include "platform/NamedMutex.h"
#include "platform/ProgramStart.h"
#include "platform/StopSignals.h"
#include "platform/Translations.h"

#include <QGuiApplication>
#include <QStringList>
#include <QTimer>

#include <csignal>

#include <optional>

namespace {

constexpr char kUsage[] =
    "Usage: VekVidEvi [SWITCH]\n"
    "Keeps the project configuration VekOpc.Dat of the Vek OPC server: adds, edits, deletes and\n"
    "refreshes devices, imports and exports the configuration. Every saved change stops the\n"
    "running VekOpcServer, which reads the new file when it is next started.\n"
    "  -S [FILE]   silent import: FILE (its extension becomes .opccfg, relative to the folder\n"
    "              \"工程配置\" of the program folder) replaces the configuration; without FILE,\n"
    "              or when it does not exist, the import dialog asks for one; then the program ends\n"
    "  -L          also offer the actions that add serial and LAN devices\n"
    "Switches may start with - or /, in any letter case. The program folder is $VEKOPC_HOME when\n"
    "set, else the folder of the executable.\n"
    "  --help      show this text\n"
    "  --version   show the version\n";

int Run(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    if (const std::optional<int> answered = platform::AnswerHelpOrVersion(arguments, "VekVidEvi", kUsage)) {
        return *answered;
    }

    platform::ChooseWindowSystem();
    TVidEviApplication app(argc, argv);
    platform::InstallQtTranslations();
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");  // the fallback was taken: run headless
    }
    TVidEviApplication::setApplicationName(QStringLiteral("VekVidEvi"));
    // The window hides in the tray; only its close ends the program.
    TVidEviApplication::setQuitOnLastWindowClosed(false);

    // A stop request ends the program as closing its window does: a running refresh or management
    // login is cancelled, nothing more is saved, every dialog's loop ends. Caught from here on, so
    // that no request in between kills the program.
    TfrmVekVidEviMain* running = nullptr;
    bool stopRequested = false;
    platform::TStopSignals stopSignals({SIGTERM, SIGINT});
    stopSignals.OnStop = [&running, &stopRequested](int) {
        stopRequested = true;
        if (running != nullptr) {
            running->Stop();
        } else {
            QCoreApplication::exit(0);  // a start-up question is open
        }
    };

    platform::NamedMutex instance(kManagerMutexName);
    if (!instance.TryAcquire()) {
        SignalRunningManager();
        return 0;
    }
    const TMgrCommandLine commandLine = ParseMgrCommandLine(arguments);

    ServerLog().Open(kManagerLogSource);
    int exitCode = 0;
    {
        TfrmVekVidEviMain window(commandLine);
        running = &window;
        if (!CheckAdministrator(IsUserAdmin(), window.windowTitle(), &window)) {
            return 0;
        }
        window.ShowConfigFileInCaption();
        if (!CheckRegisteredServer(ManagerExeDir(), [&instance] { instance.Release(); })) {
            return 0;
        }
        QObject::connect(&window, &TfrmVekVidEviMain::Ended, &app, &QCoreApplication::quit,
                         Qt::QueuedConnection);
        if (commandLine.SilentImport) {
            QTimer::singleShot(0, &window, &TfrmVekVidEviMain::RunSilentImport);
        } else if (!platform::IsHeadless()) {
            window.show();
        }
        if (!stopRequested) {
            exitCode = TVidEviApplication::exec();
        }
        running = nullptr;
    }
    ServerLog().Close();
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    return Run(argc, argv);
}
