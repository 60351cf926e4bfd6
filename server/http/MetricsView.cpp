#include "server/http/MetricsView.h"

#include "platform/ProcessUsage.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/core/UnitOpcServerMain_Prj.h"
#include "server/http/MetricsText.h"
#include "server/modbus/ModbusTcpServer.h"
#include "server/mqtt/MqttMetrics.h"
#include "server/opc/opc_server.h"

#include <array>
#include <mutex>

namespace {

TVekPrjGroup& ProjectAt(TVekMain& main, std::size_t index) {
    return static_cast<TVekPrjGroup&>(*main.Projects[index]);
}

TProjectMetrics MetricsOf(const TVekPrjGroup& prj, std::size_t index) {
    TProjectMetrics m;
    m.Id = static_cast<int>(index) + 1;
    m.DispName = prj.DispName;
    m.State = static_cast<int>(prj.NetState);
    m.Error = static_cast<int>(prj.NetError);
    m.Connected = !prj.IOServers.empty() ? prj.IO(0).IsCommunicating() : prj.NetState == nsRunning;
    m.Traffic = prj.Stats;
    for (std::size_t i = 0; i < prj.IOServers.size(); ++i) {
        const TVekIOServer& io = prj.IO(i);
        // Packets pass the project's counters too; the rest is counted at one level only.
        m.Traffic.Retries += io.Stats.Retries;
        m.Traffic.BadPackets += io.Stats.BadPackets;
        m.Traffic.RoundTrips.Add(io.Stats.RoundTrips);
        m.WritesAcknowledged += io.WritesAcknowledged;
        m.WritesRefused += io.WritesRefused;
        m.WritesDropped += io.WritesDropped;
        m.WritesQueued += io.PendingWrites();
        m.Variables += io.VarItems.size();
    }
    return m;
}

}  // namespace

std::optional<TMetricsSnapshot> SnapshotMetrics(TVekMain& main, const std::atomic<bool>& stopping) {
    const auto core = LockCoreUnlessStopping(main.CoreLock(), stopping);
    if (!core.owns_lock()) {
        return std::nullopt;
    }
    TMetricsSnapshot snapshot;
    snapshot.Projects.reserve(main.Projects.size());
    for (std::size_t i = 0; i < main.Projects.size(); ++i) {
        snapshot.Projects.push_back(MetricsOf(ProjectAt(main, i), i));
    }
    return snapshot;
}

QByteArray RenderMetrics(const TMetricsSnapshot& snapshot) {
    using TLabel = TMetricsText::TLabel;
    TMetricsText out(static_cast<qsizetype>(snapshot.Projects.size()) * 2048 + 8192);
    // Each project's labels, rendered once.
    std::vector<QByteArray> labels;
    labels.reserve(snapshot.Projects.size());
    for (const TProjectMetrics& p : snapshot.Projects) {
        labels.push_back(TMetricsText::Labels({{"id", QString::number(p.Id)}, {"project", p.DispName}}));
    }
    // One family with one sample per project.
    const auto perProject = [&](const char* name, const char* type, const char* help, auto value) {
        out.Family(name, type, help);
        for (std::size_t i = 0; i < snapshot.Projects.size(); ++i) {
            out.Sample(name, labels[i], static_cast<double>(value(snapshot.Projects[i])));
        }
    };
    // One counter family with one sample per project and result.
    const auto perResult = [&](const char* name, const char* help, auto results) {
        out.Family(name, "counter", help);
        for (std::size_t i = 0; i < snapshot.Projects.size(); ++i) {
            for (const auto& [result, count] : results(snapshot.Projects[i])) {
                out.Sample(name, labels[i], TLabel{"result", QString::fromLatin1(result)},
                           static_cast<double>(count));
            }
        }
    };
    using TResults = std::array<std::pair<const char*, std::uint64_t>, 3>;

    perProject("vek_project_state", "gauge",
               "Connection state of the project (0 idle, 1 done, 2 error, 3 connecting, 4 connecting to the "
               "backup server, 5 connected, 6 login sent, 7 logged in, 8 finding the device, 9 running).",
               [](const TProjectMetrics& p) { return p.State; });
    perProject("vek_project_error", "gauge",
               "Error index of the project (0 none, 1 communication, 2 serial number, 3 password, 4 variable "
               "configuration, 5 port, 6 no login information, 7 transparent mode, 8 no password).",
               [](const TProjectMetrics& p) { return p.Error; });
    perProject("vek_project_connected", "gauge", "1 while the project exchanges values with its device.",
               [](const TProjectMetrics& p) { return p.Connected ? 1 : 0; });
    perProject("vek_packets_sent_total", "counter", "Packets the project sent.",
               [](const TProjectMetrics& p) { return p.Traffic.PacketsSent; });
    perProject("vek_packets_received_total", "counter", "Packets the project received.",
               [](const TProjectMetrics& p) { return p.Traffic.PacketsReceived; });
    perProject("vek_retransmissions_total", "counter", "Requests the project sent again for want of a reply.",
               [](const TProjectMetrics& p) { return p.Traffic.Retries; });
    perProject("vek_bad_packets_total", "counter", "Received packets that did not fit their layout.",
               [](const TProjectMetrics& p) { return p.Traffic.BadPackets; });
    perResult("vek_logins_total", "Logins of the project by result.", [](const TProjectMetrics& p) {
        return TResults{{{"accepted", p.Traffic.LoginsAccepted},
                         {"refused", p.Traffic.LoginsRefused},
                         {"timeout", p.Traffic.LoginsTimedOut}}};
    });

    out.Family("vek_round_trip_seconds", "histogram",
               "Time from a request's first send to its reply, for requests answered without a retry.");
    std::array<double, TRoundTrips::kBoundsMs.size()> bounds{};
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        bounds[i] = TRoundTrips::kBoundsMs[i] / 1000.0;
    }
    for (std::size_t p = 0; p < snapshot.Projects.size(); ++p) {
        const TRoundTrips& rtt = snapshot.Projects[p].Traffic.RoundTrips;
        std::array<std::uint64_t, TRoundTrips::kBoundsMs.size()> cumulative{};
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < cumulative.size(); ++i) {
            sum += rtt.Counts[i];
            cumulative[i] = sum;
        }
        out.Histogram("vek_round_trip_seconds", labels[p], bounds, cumulative,
                      static_cast<double>(rtt.SumMs) / 1000.0, rtt.Count);
    }

    perResult("vek_writes_total", "Client writes of the project by result.", [](const TProjectMetrics& p) {
        return TResults{{{"acknowledged", p.WritesAcknowledged},
                         {"refused", p.WritesRefused},
                         {"dropped", p.WritesDropped}}};
    });
    perProject("vek_writes_queued", "gauge", "Client writes the device has not acknowledged yet.",
               [](const TProjectMetrics& p) { return p.WritesQueued; });
    perProject("vek_variables", "gauge", "Run-time variables of the project.",
               [](const TProjectMetrics& p) { return p.Variables; });

    const QByteArray none;
    const TModbusMetrics& modbus = ModbusMetrics();
    out.Family("vek_modbus_connections", "gauge", "Modbus TCP connections open now.");
    out.Sample("vek_modbus_connections", none, static_cast<double>(modbus.Connections.load()));
    out.Family("vek_modbus_requests_total", "counter",
               "Modbus requests answered, by function code and result.");
    for (int function = 0; function < 256; ++function) {
        const QByteArray code = TMetricsText::Labels({{"function", QString::number(function)}});
        for (const bool exception : {false, true}) {
            const std::uint64_t count = modbus.Answers(static_cast<std::uint8_t>(function), exception);
            if (count != 0) {
                out.Sample("vek_modbus_requests_total", code,
                           TLabel{"result", exception ? QStringLiteral("exception") : QStringLiteral("ok")},
                           static_cast<double>(count));
            }
        }
    }

    const TMqttMetrics& mqtt = MqttMetrics();
    if (mqtt.Enabled.load()) {
        out.Family("vek_mqtt_connected", "gauge", "1 while the MQTT publisher is connected to its broker.");
        out.Sample("vek_mqtt_connected", none, mqtt.Connected.load() ? 1.0 : 0.0);
        out.Family("vek_mqtt_connects_total", "counter", "Connections the MQTT broker accepted.");
        out.Sample("vek_mqtt_connects_total", none, static_cast<double>(mqtt.Connects.load()));
        out.Family("vek_mqtt_values_published_total", "counter",
                   "Value and device state messages published.");
        out.Sample("vek_mqtt_values_published_total", none, static_cast<double>(mqtt.ValuesPublished.load()));
        out.Family("vek_mqtt_writes_total", "counter", "Writes from MQTT clients, by the result published.");
        out.Sample("vek_mqtt_writes_total", none, TLabel{"result", QStringLiteral("ok")},
                   static_cast<double>(mqtt.WritesOk.load()));
        out.Sample("vek_mqtt_writes_total", none, TLabel{"result", QStringLiteral("failed")},
                   static_cast<double>(mqtt.WritesFailed.load()));
    }

    const TOpcObjectCounts opc = CountOpcObjects();
    out.Family("vek_opc_clients", "gauge", "OPC clients connected (server objects).");
    out.Sample("vek_opc_clients", none, static_cast<double>(opc.Clients));
    out.Family("vek_opc_groups", "gauge", "OPC groups of the connected clients.");
    out.Sample("vek_opc_groups", none, static_cast<double>(opc.Groups));
    out.Family("vek_opc_items", "gauge", "OPC items in those groups.");
    out.Sample("vek_opc_items", none, static_cast<double>(opc.Items));

    const platform::TProcessUsage usage = platform::ReadProcessUsage();
    const auto process = [&](const char* name, const char* type, const char* help, double value) {
        if (value >= 0) {
            out.Family(name, type, help);
            out.Sample(name, none, value);
        }
    };
    process("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
            static_cast<double>(usage.ResidentBytes));
    process("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
            usage.CpuSeconds);
    process("process_open_fds", "gauge", "Number of open file descriptors.",
            static_cast<double>(usage.OpenDescriptors));
    process("process_max_fds", "gauge", "Maximum number of open file descriptors.",
            static_cast<double>(usage.DescriptorLimit));
    process("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
            usage.StartTimeSeconds);
    return out.Text();
}
