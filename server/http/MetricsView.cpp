/*
 * Produces the Prometheus metrics page. SnapshotMetrics copies each project's counters into a
 * TProjectMetrics under the core lock, and MetricsOf folds in the project's IO servers.
 * RenderMetrics then writes the families in a fixed order from that snapshot. The Modbus, MQTT,
 * OPC and process figures are not part of the snapshot: RenderMetrics reads them directly while
 * rendering, outside the core lock. Project labels are rendered once and shared by every
 * per-project family.
 */
#include "server/http/MetricsView.h"

#include "platform/ProcessUsage.h"
#include "server/core/ServerStatusModel.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/core/UnitOpcServerMain_Prj.h"
#include "server/http/MetricsText.h"
#include "server/modbus/ModbusTcpServer.h"
#include "server/mqtt/MqttMetrics.h"
#include "server/opc/opc_server.h"

#include <QtGlobal>

#include <algorithm>
#include <array>
#include <mutex>

namespace {

// As in the device view, every index must be below Projects.size(), and each entry is used as a
// TVekPrjGroup.
TVekPrjGroup& ProjectAt(TVekMain& main, std::size_t index) {
    return static_cast<TVekPrjGroup&>(*main.Projects[index]);
}

// Connected follows the first IO server when there is one, else a NetState of nsRunning. The write
// counters, queued writes and acknowledgement times are summed over all IO servers. Variables
// counts every VarItem, hidden ones included.
TProjectMetrics MetricsOf(const TVekPrjGroup& prj, std::size_t index, std::int64_t now) {
    TProjectMetrics m;
    m.Id = static_cast<int>(index) + 1;
    m.Project = prj.Key;
    m.State = static_cast<int>(prj.NetState);
    m.Error = DeviceSummaryOf(prj).Error;
    m.Connected = !prj.IOServers.empty() ? prj.IO(0).IsCommunicating() : prj.NetState == nsRunning;
    m.Traffic = prj.Stats;
    // Every packet passes the project's counters. A Net project's IO servers count their retries,
    // bad packets and round trips apart from the project's; the worker of a serial or LAN project
    // counts its exchanges in the project and its IO server alike.
    const bool ioCountsApart = prj.ComType == pkNet;
    // 0 stands for "never read"; std::max keeps the newest read across the IO servers.
    std::int64_t lastGoodRead = 0;
    for (std::size_t i = 0; i < prj.IOServers.size(); ++i) {
        const TVekIOServer& io = prj.IO(i);
        if (ioCountsApart) {
            m.Traffic.Retries += io.Stats.Retries;
            m.Traffic.BadPackets += io.Stats.BadPackets;
            m.Traffic.RoundTrips.Add(io.Stats.RoundTrips);
        }
        m.WritesAcknowledged += io.WritesAcknowledged;
        m.WritesRefused += io.WritesRefused;
        m.WritesDropped += io.WritesDropped;
        m.WritesQueued += io.PendingWrites();
        m.WriteAckTimes.Add(io.WriteAckTimes);
        lastGoodRead = std::max(lastGoodRead, io.LastGoodReadMs);
        m.Variables += io.VarItems.size();
    }
    if (lastGoodRead != 0) {
        // Example: now 12000 and a newest read at 11500 give 500. A read stamped after now clamps
        // to 0.
        m.LastReadAgeMs = std::max<std::int64_t>(now - lastGoodRead, 0);
    }
    return m;
}

// The labels of every series of a project.
QByteArray ProjectLabels(const TProjectMetrics& p) {
    return TMetricsText::Labels({{"id", QString::number(p.Id)}, {"project", p.Project}});
}

// The build: version, compiler and Qt version.
QByteArray BuildLabels() {
#if defined(__clang__)
    // The clang branch must come first, because clang also defines __GNUC__.
    const QString compiler =
        QStringLiteral("clang %1.%2.%3").arg(__clang_major__).arg(__clang_minor__).arg(__clang_patchlevel__);
#elif defined(__GNUC__)
    const QString compiler =
        QStringLiteral("gcc %1.%2.%3").arg(__GNUC__).arg(__GNUC_MINOR__).arg(__GNUC_PATCHLEVEL__);
#else
    const QString compiler = QStringLiteral("unknown");
#endif
    // The version comes from the VEK_VERSION macro, and the Qt version is the one loaded at run
    // time.
    return TMetricsText::Labels({{"version", QStringLiteral(VEK_VERSION)},
                                 {"compiler", compiler},
                                 {"qt", QString::fromLatin1(qVersion())}});
}

// Buckets of round-trip style times, in seconds.
constexpr std::array<double, TRoundTrips::kBoundsMs.size()> BoundsSeconds() {
    std::array<double, TRoundTrips::kBoundsMs.size()> bounds{};
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        bounds[i] = TRoundTrips::kBoundsMs[i] / 1000.0;
    }
    return bounds;
}

// Counts holds the count of each bucket alone, and the running sum turns it into the cumulative
// form. Example: Counts {3,1,0,2} give {3,4,4,6}. Values above the last bound show only in the
// +Inf bucket, which takes times.Count.
void AppendHistogram(TMetricsText& out, const char* name, const QByteArray& labels,
                     const TRoundTrips& times) {
    static constexpr std::array<double, TRoundTrips::kBoundsMs.size()> kBounds = BoundsSeconds();
    std::array<std::uint64_t, TRoundTrips::kBoundsMs.size()> cumulative{};
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < cumulative.size(); ++i) {
        sum += times.Counts[i];
        cumulative[i] = sum;
    }
    out.Histogram(name, labels, kBounds, cumulative, static_cast<double>(times.SumMs) / 1000.0, times.Count);
}

}  // namespace

// now is read once, so every project's read age is measured against the same instant.
std::optional<TMetricsSnapshot> SnapshotMetrics(TVekMain& main, const std::atomic<bool>& stopping) {
    const auto core = LockCoreUnlessStopping(main.CoreLock(), stopping);
    if (!core.owns_lock()) {
        return std::nullopt;
    }
    const std::int64_t now = main.Clock().NowMs();
    TMetricsSnapshot snapshot;
    snapshot.Projects.reserve(main.Projects.size());
    for (std::size_t i = 0; i < main.Projects.size(); ++i) {
        snapshot.Projects.push_back(MetricsOf(ProjectAt(main, i), i, now));
    }
    return snapshot;
}

QByteArray RenderMetrics(const TMetricsSnapshot& snapshot) {
    using TLabel = TMetricsText::TLabel;
    // The reserve is only a first capacity: 2048 bytes a project plus 8192. The buffer grows past
    // it when needed.
    TMetricsText out(static_cast<qsizetype>(snapshot.Projects.size()) * 2048 + 8192);
    // Each project's labels, rendered once.
    std::vector<QByteArray> labels;
    labels.reserve(snapshot.Projects.size());
    for (const TProjectMetrics& p : snapshot.Projects) {
        labels.push_back(ProjectLabels(p));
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
    // One histogram family with one series per project.
    const auto perProjectHistogram = [&](const char* name, const char* help, auto times) {
        out.Family(name, "histogram", help);
        for (std::size_t i = 0; i < snapshot.Projects.size(); ++i) {
            AppendHistogram(out, name, labels[i], times(snapshot.Projects[i]));
        }
    };
    using TResults = std::array<std::pair<const char*, std::uint64_t>, 3>;
    // An empty label string makes Append write the sample without braces.
    const QByteArray none;

    // The information is in the labels; the value is a constant 1.
    out.Family("vek_build_info", "gauge", "The server's build: version, compiler and Qt version; always 1.");
    out.Sample("vek_build_info", BuildLabels(), 1);

    perProject("vek_project_state", "gauge",
               "Connection state of the project (0 idle, 1 done, 2 error, 3 connecting, 4 connecting to the "
               "backup server, 5 connected, 6 login sent, 7 logged in, 8 finding the device, 9 running).",
               [](const TProjectMetrics& p) { return p.State; });
    perProject("vek_project_error", "gauge",
               "Fault of the project, else, while it runs, of its device (0 none, 1 communication, 2 serial "
               "number, 3 password, 4 variable configuration, 5 port, 6 no login information, 7 transparent "
               "mode, 8 no password).",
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

    perProject("vek_bytes_sent_total", "counter",
               "Bytes the project sent, counted with 28 bytes of IP and UDP headers a packet.",
               [](const TProjectMetrics& p) { return p.Traffic.BytesSent; });
    perProject("vek_bytes_received_total", "counter",
               "Bytes the project received, counted with 28 bytes of IP and UDP headers a packet.",
               [](const TProjectMetrics& p) { return p.Traffic.BytesReceived; });
    perProjectHistogram(
        "vek_round_trip_seconds",
        "Time from a request's send to the start of its reply, for requests answered at their first send.",
        [](const TProjectMetrics& p) -> const TRoundTrips& { return p.Traffic.RoundTrips; });
    // The family header is written even when no project has read yet and no sample follows.
    out.Family("vek_last_read_age_seconds", "gauge",
               "Seconds since the project's last read that brought values from the device; none before the "
               "first.");
    for (std::size_t i = 0; i < snapshot.Projects.size(); ++i) {
        if (const std::optional<std::int64_t> age = snapshot.Projects[i].LastReadAgeMs) {
            out.Sample("vek_last_read_age_seconds", labels[i], static_cast<double>(*age) / 1000.0);
        }
    }

    perResult("vek_writes_total", "Client writes of the project by result.", [](const TProjectMetrics& p) {
        return TResults{{{"acknowledged", p.WritesAcknowledged},
                         {"refused", p.WritesRefused},
                         {"dropped", p.WritesDropped}}};
    });
    perProject("vek_writes_queued", "gauge", "Client writes the device has not acknowledged yet.",
               [](const TProjectMetrics& p) { return p.WritesQueued; });
    perProjectHistogram("vek_write_ack_seconds",
                        "Time from a client write's queueing to the device's acknowledgement.",
                        [](const TProjectMetrics& p) -> const TRoundTrips& { return p.WriteAckTimes; });
    perProject("vek_variables", "gauge", "Run-time variables of the project.",
               [](const TProjectMetrics& p) { return p.Variables; });

    // These counters are read live while rendering, not taken from the snapshot.
    const TModbusMetrics& modbus = ModbusMetrics();
    out.Family("vek_modbus_connections", "gauge", "Modbus TCP connections open now.");
    out.Sample("vek_modbus_connections", none, static_cast<double>(modbus.Connections.load()));
    out.Family("vek_modbus_requests_total", "counter",
               "Modbus requests answered, by function code and result.");
    // All 256 function codes are tried with both results, and only nonzero counts are written. The
    // header is written even when no request was answered.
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
    // With MQTT disabled, none of these families appear at all.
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

    // The OPC counts are taken at render time, like the Modbus counters.
    const TOpcObjectCounts opc = CountOpcObjects();
    out.Family("vek_opc_clients", "gauge", "OPC clients connected (server objects).");
    out.Sample("vek_opc_clients", none, static_cast<double>(opc.Clients));
    out.Family("vek_opc_groups", "gauge", "OPC groups of the connected clients.");
    out.Sample("vek_opc_groups", none, static_cast<double>(opc.Groups));
    out.Family("vek_opc_items", "gauge", "OPC items in those groups.");
    out.Sample("vek_opc_items", none, static_cast<double>(opc.Items));

    const platform::TProcessUsage usage = platform::ReadProcessUsage();
    // A negative value leaves out the whole family, header included.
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
    // Returns a copy of the buffer.
    return out.Text();
}
