// Entry of VekOpcServer: the main object decides from the command line whether the process runs at
// all; one instance at a time; then the main window's timers drive the server until it closes.

#include "link/ServerLog.h"
#include "platform/DialogService.h"
#include "platform/Dispatcher.h"
#include "platform/NamedMutex.h"
#include "platform/ProgramStart.h"
#include "platform/ServiceManager.h"
#include "platform/StopSignals.h"
#include "platform/Translations.h"
#include "server/core/MyServer.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/http/HttpGateway.h"
#include "server/http/HttpSettings.h"
#include "server/modbus/ModbusTcpServer.h"
#include "server/mqtt/MqttGateway.h"
#include "server/mqtt/MqttSettings.h"
#include "server/opc/opc_register.h"
#include "server/opc/opc_server.h"
#include "server/ui/ServerApplication.h"
#include "server/ui/uDlgShowInfo.h"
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

// The OPC layer plugged into the main object: its client count and its update cycle.
TServerEnvironment ServerEnvironment() {
    TServerEnvironment env;
    env.Hooks.RegisterOpc = [](const QString& progId, const QString& description,
                               const platform::Clock& clock) { RegisterOpc(progId, description, clock); };
    env.Hooks.OpcServerCount = [] {
        const TLock lock(g_OpcServersLock);
        return static_cast<int>(g_OpcServers.size());
    };
    env.Hooks.ScanOpcServers = ScanOPCServers;
    return env;
}

constexpr char kUsage[] =
    "Usage: VekOpcServer [SWITCH]\n"
    "Keeps the configured Vek devices connected and serves their variables to OPC clients and,\n"
    "with the gateway on, as a Modbus TCP slave. Every start registers the server's classes.\n"
    "  (none), -REGSERVER   register only, then end\n"
    "  -EMBEDDING           serve OPC clients; end when the last one leaves\n"
    "  -K                   serve OPC clients; never end on its own\n"
    "  -M [PORT]            serve as Modbus TCP gateway on PORT (default 502; 0: off); end after\n"
    "                       30 minutes without OPC clients and Modbus requests\n"
    "  -K -M [PORT]         the gateway that never ends on its own (as a service)\n"
    "Switches may start with - or /, in any letter case. The configuration is VekOpc.Dat in the\n"
    "program folder ($VEKOPC_HOME when set).\n"
    "  --help               show this text\n"
    "  --version            show the version\n";

// Qt's own messages into the journal with their priority, when it is standard error.
void JournalQtMessages(QtMsgType type, const QMessageLogContext& /*context*/, const QString& text) {
    using platform::LogPriority;
    switch (type) {
        case QtDebugMsg:
        case QtInfoMsg:
            platform::ServiceLog(LogPriority::Info, text);
            break;
        case QtWarningMsg:
            platform::ServiceLog(LogPriority::Warning, text);
            break;
        case QtCriticalMsg:
        case QtFatalMsg:
            platform::ServiceLog(LogPriority::Error, text);
            break;
    }
}

// Tells a service manager that the server serves: the configuration is loaded and, when the gateway
// is asked for, it listens. A gateway that cannot listen leaves the start unfinished.
void ReportReadiness(const TVekMain& main, const TfrmModbusTCP& modbus) {
    if (main.Settings().ModbusPort > 0 && modbus.Server() == nullptr) {
        platform::NotifyServiceManager("STATUS=Modbus TCP port " +
                                       QByteArray::number(main.Settings().ModbusPort) + " cannot be bound");
        return;
    }
    platform::NotifyServiceManager("READY=1");
}

// The status listener when the settings ask for it. One that cannot start is an error line; the
// server serves on without it.
void StartHttp(THttpGateway& http) {
    const THttpSettingsResult settings = ReadHttpSettings();
    if (!settings.Enabled) {
        return;
    }
    QString why = settings.Error;
    if (settings.Settings && http.Start(*settings.Settings, &why)) {
        platform::ServiceLog(platform::LogPriority::Info, QStringLiteral("VekOpcServer: HTTP status on %1:%2")
                                                              .arg(settings.Settings->Address.toString())
                                                              .arg(http.Port()));
        return;
    }
    platform::ServiceLog(platform::LogPriority::Error, QStringLiteral("VekOpcServer: ") + why);
}

// The MQTT publisher when the settings enable it. Settings that cannot be used are an error line;
// a broker that is away is tried again by the publisher.
void StartMqtt(TMqttGateway& mqtt) {
    const TMqttSettings settings = ReadMqttSettings();
    if (!settings.Enabled) {
        return;
    }
    QString why;
    if (!mqtt.Start(settings, &why)) {
        platform::ServiceLog(platform::LogPriority::Error, QStringLiteral("VekOpcServer: MQTT: ") + why);
    }
}

int Run(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    // --help and --version are answered before the switches are examined (and before registering).
    if (const std::optional<int> answered =
            platform::AnswerHelpOrVersion(arguments, "VekOpcServer", kUsage)) {
        return *answered;
    }
    if (platform::StderrIsJournal()) {
        qInstallMessageHandler(JournalQtMessages);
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
    platform::RaiseOpenFileLimit();

    platform::ChooseWindowSystem();
    TServerApplication app(argc, argv);
    platform::InstallQtTranslations();
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");  // the fallback was taken: run headless
    }
    // The window hides to the tray; only its close ends the program.
    TServerApplication::setQuitOnLastWindowClosed(false);

    int exitCode = 0;
    {
        TfrmOpcServerMain window(main);
        TfrmServerInfo serverInfo(main, window.ServerStateCaption(), &window);
        window.ShowServerState = [&serverInfo] { serverInfo.ShowModal(); };
        window.CloseServerState = [&serverInfo] { serverInfo.CloseByProgram(); };
        // The Modbus panel in the window's Modbus area; with "-M" it starts the gateway. Its thread
        // is stopped and joined as soon as the event loop ends, before the other threads.
        TfrmModbusTCP modbus(main, window.ModbusPanel());
        // The status listener, when configured; its thread is joined before the window goes.
        THttpGateway http(main);
        StartHttp(http);
        // The MQTT publisher, when enabled; its thread says "offline" and is joined before the
        // window goes.
        TMqttGateway mqtt(main);
        StartMqtt(mqtt);
        ReportReadiness(main, modbus);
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
        // The window's close went through: from the start of the stop the gateway refused writes,
        // and those it took before were sent or logged. Its clients are served no longer.
        if (TModbusTcpServer* gateway = modbus.Server()) {
            gateway->Stop();
        }
        platform::NotifyServiceManager("STOPPING=1");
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
