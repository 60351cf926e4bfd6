// Entry of VekOpcServer: the main object decides from the command line whether the process runs at
// all; one instance at a time; then the main window's timers drive the server until it closes.

#include "link/ServerLog.h"
#include "platform/DialogService.h"
#include "platform/Dispatcher.h"
#include "platform/NamedMutex.h"
#include "platform/StopSignals.h"
#include "server/core/MyServer.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/opc/opc_register.h"
#include "server/opc/opc_server.h"
#include "server/ui/ServerApplication.h"
#include "server/ui/uMain.h"
#include "server/ui/uModbusTCPServer.h"

#include <QGuiApplication>
#include <QObject>
#include <QScopeGuard>
#include <QStringList>

#include <csignal>
#include <optional>
#include <vector>

namespace {

// Chooses the window system before the application exists. Headless: offscreen. With a display,
// offscreen stays as the last choice so that a display that does not answer ends in a headless run
// instead of an abort.
void ChoosePlatform() {
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        return;
    }
    if (platform::IsHeadless()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "wayland;xcb;offscreen");
    } else {
        qputenv("QT_QPA_PLATFORM", "xcb;offscreen");
    }
}

// The OPC layer plugged into the main object: registration, its client count and its update cycle.
TServerEnvironment ServerEnvironment() {
    TServerEnvironment env;
    env.Hooks.RegisterOpc = [](const QString& progId, const QString& description) {
        RegisterOpc(progId, description, platform::SystemClock());
    };
    env.Hooks.OpcServerCount = [] {
        const TLock lock(g_OpcServersLock);
        return static_cast<int>(g_OpcServers.size());
    };
    env.Hooks.ScanOpcServers = ScanOPCServers;
    return env;
}

int Run(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    // Declared first so that it is released last, after the projects are gone.
    std::optional<platform::NamedMutex> instance;
    TVekMain main(arguments, ServerEnvironment());
    // The clients' server objects go before the projects their leaves are bound to.
    const auto endOpc = qScopeGuard([] {
        KillOPCServers();
        revokeOPCServer();
    });
    if (!main.ShouldRun()) {
        return 0;
    }
    main.Prepare();

    instance.emplace(QStringLiteral("VEK_Net_Opc_Server_App"));
    if (!instance->TryAcquire()) {
        return 0;
    }
    ServerLog().Open(TServerLog::kServerSource);

    ChoosePlatform();
    TServerApplication app(argc, argv);
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");  // the fallback was taken: run headless
    }
    TServerApplication::setApplicationName(QStringLiteral("VekOpcServer"));
    TServerApplication::setApplicationDisplayName(QStringLiteral("VekOpcServer"));
    // The window hides to the tray; only its close ends the program.
    TServerApplication::setQuitOnLastWindowClosed(false);

    int exitCode = 0;
    {
        TfrmOpcServerMain window(main);
        // The Modbus panel in the window's Modbus area; with "-M" it starts the gateway. It goes
        // before the window, and its destruction stops and joins the gateway's thread.
        TfrmModbusTCP modbus(main, window.ModbusPanel());
        app.OnException = [&window](const QString& message) { window.HandleException(message); };
        QObject::connect(&window, &TfrmOpcServerMain::Closed, &app, &QCoreApplication::quit);
        // A service manager's stop (and a hang-up without a display) closes like the stop message:
        // every logged-in Net project says goodbye, the workers are joined, the exit status is 0.
        platform::TStopSignals stopSignals(platform::IsHeadless() ? std::vector{SIGTERM, SIGINT, SIGHUP}
                                                                  : std::vector{SIGTERM, SIGINT});
        stopSignals.OnStop = [&window](int) { window.CloseByProgram(); };
        if (!platform::IsHeadless()) {
            window.showMinimized();
        }
        exitCode = TServerApplication::exec();
        app.OnException = nullptr;
        // Workers waiting for the main thread are released before the projects join them.
        platform::dispatcher::Stop();
    }
    ServerLog().Close();
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (...) {
        return 0;
    }
}
