// The Prometheus text of a server core built in the test on a fake clock, with counts set on its
// projects and IO servers as their exchanges leave them: the families and their samples, the labels,
// and promtool's check of the whole text.

#include "server/http/MetricsText.h"
#include "server/http/MetricsView.h"
#include "unit/server/ServerCoreFixture.h"

#include <gtest/gtest.h>
#include <QProcess>
#include <QRegularExpression>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace {

const QString kPump = QStringLiteral("泵 \"A\"");
// The label set a series of the first project must carry. The display name's quotes are written
// with an escaping backslash, so this checks the text byte for byte against kPump.
const QByteArray kPumpLabels = "id=\"1\",project=\"\xE6\xB3\xB5 \\\"A\\\"\"";
const QByteArray kTankLabels = "id=\"2\",project=\"Tank\"";
const QByteArray kLanLabels = "id=\"3\",project=\"LAN\"";

// The samples of a text: series (name and labels as written) to value.
std::map<QByteArray, QByteArray> Samples(const QByteArray& text) {
    std::map<QByteArray, QByteArray> samples;
    for (const QByteArray& line : text.split('\n')) {
        if (line.isEmpty() || line.startsWith('#')) {
            continue;
        }
        const qsizetype space = line.lastIndexOf(' ');
        samples[line.left(space)] = line.mid(space + 1);
    }
    return samples;
}

// Returns nullopt for a series the text lacks, so a comparison fails on a missing series rather
// than matching an empty value.
std::optional<QByteArray> Value(const std::map<QByteArray, QByteArray>& samples, const QByteArray& series) {
    const auto found = samples.find(series);
    return found == samples.end() ? std::nullopt : std::optional<QByteArray>(found->second);
}

class MetricsView : public servercore::ServerCore {
  protected:
    // Configures three projects, and their order gives the id labels 1, 2 and 3: two device
    // projects, then a LAN project with one IO server holding one variable. Each test can then
    // address them through Prj(0), Prj(1) and Prj(2).
    void SetUp() override {
        ServerCore::SetUp();
        servercore::WriteConfig([](TOpcCfgFile& cfg) {
            servercore::AddDevice(cfg, QStringLiteral("10000000008"), 3);
            cfg.Projects.back()->DispName = kPump;
            servercore::AddDevice(cfg, QStringLiteral("10000000017"), 2);
            cfg.Projects.back()->DispName = QStringLiteral("Tank");
            cfg.Projects.push_back(cfg.NewLanPrj());
            TOpcNetClientCfg& lan = *cfg.Projects.back();
            lan.ComType = pkLan;
            lan.Name = QStringLiteral("lan");
            lan.DispName = QStringLiteral("LAN");
            lan.IpName = QStringLiteral("127.0.0.1:7250");
            lan.DictCheckSum = servercore::kDigest;
            lan.IOServers.push_back(lan.NewIOServer());
            lan.IOServers.back()->Name = QStringLiteral("Unit");
            lan.IOServers.back()->Vars.push_back(TOpcCfgVar{0, QStringLiteral("v0"), 2, 0, 4, false});
        });
        Boot();
        // Stops the test if the core did not load all three projects, since every expected label
        // assumes them.
        ASSERT_EQ(main_->Projects.size(), 3u);
    }

    QByteArray Render() {
        // A stop flag that is never raised, so the snapshot is taken in full.
        const std::atomic<bool> stopping{false};
        const std::optional<TMetricsSnapshot> snapshot = SnapshotMetrics(*main_, stopping);
        EXPECT_TRUE(snapshot.has_value());
        // A failed snapshot is reported by the EXPECT above and yields empty text, so the sample
        // checks then fail one by one instead of crashing.
        return snapshot ? RenderMetrics(*snapshot) : QByteArray();
    }
};

TEST_F(MetricsView, TrafficRoundTripsAndRetransmissionsOfEveryLevelCountOnce) {
    // A Net project counts its own exchanges (logins) apart from its IO servers'.
    TVekPrjGroup& pump = Prj(0);
    pump.Stats.PacketsSent = 7;
    pump.Stats.BytesSent = 7 * 48;
    pump.Stats.BytesReceived = 5 * 60;
    // The pump's retransmissions add across levels: 1 here and 2 on its IO server give 3.
    pump.Stats.Retries = 1;
    pump.Stats.RoundTrips.Record(30);
    pump.IO(0).Stats.Retries = 2;
    pump.IO(0).Stats.BadPackets = 1;
    pump.IO(0).Stats.RoundTrips.Record(5);
    pump.IO(0).Stats.RoundTrips.Record(7000);
    // The worker of a LAN project reports its counts to the project and its IO server alike.
    TVekPrjGroup& lan = Prj(2);
    // Both levels get the same LAN counts, yet the expected LAN values are 4, 2 and 1234567, not
    // their doubles: a LAN project's counts must be taken once.
    for (TNetStats* stats : {&lan.Stats, &lan.IO(0).Stats}) {
        stats->Retries = 4;
        stats->BadPackets = 2;
        stats->BytesSent = 1234567;
        stats->RoundTrips.Record(25);
    }
    const auto samples = Samples(Render());

    const struct {
        QByteArray series;
        const char* value;
    } expected[] = {
        {"vek_retransmissions_total{" + kPumpLabels + "}", "3"},
        {"vek_retransmissions_total{" + kTankLabels + "}", "0"},
        {"vek_retransmissions_total{" + kLanLabels + "}", "4"},
        {"vek_bad_packets_total{" + kPumpLabels + "}", "1"},
        {"vek_bad_packets_total{" + kLanLabels + "}", "2"},
        {"vek_packets_sent_total{" + kPumpLabels + "}", "7"},
        {"vek_bytes_sent_total{" + kPumpLabels + "}", "336"},
        {"vek_bytes_received_total{" + kPumpLabels + "}", "300"},
        {"vek_bytes_sent_total{" + kLanLabels + "}", "1234567"},
        {"vek_bytes_received_total{" + kTankLabels + "}", "0"},
        {"vek_round_trip_seconds_bucket{" + kPumpLabels + ",le=\"0.01\"}", "1"},
        {"vek_round_trip_seconds_bucket{" + kPumpLabels + ",le=\"0.025\"}", "1"},
        {"vek_round_trip_seconds_bucket{" + kPumpLabels + ",le=\"0.05\"}", "2"},
        {"vek_round_trip_seconds_bucket{" + kPumpLabels + ",le=\"5\"}", "2"},
        {"vek_round_trip_seconds_bucket{" + kPumpLabels + ",le=\"10\"}", "3"},
        {"vek_round_trip_seconds_bucket{" + kPumpLabels + ",le=\"+Inf\"}", "3"},
        {"vek_round_trip_seconds_sum{" + kPumpLabels + "}", "7.035"},
        {"vek_round_trip_seconds_count{" + kPumpLabels + "}", "3"},
        {"vek_round_trip_seconds_bucket{" + kLanLabels + ",le=\"0.025\"}", "1"},
        {"vek_round_trip_seconds_sum{" + kLanLabels + "}", "0.025"},
        {"vek_round_trip_seconds_count{" + kLanLabels + "}", "1"},
        {"vek_round_trip_seconds_count{" + kTankLabels + "}", "0"},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(Value(samples, e.series), QByteArray(e.value)) << e.series.toStdString();
    }
}

TEST_F(MetricsView, TheLastGoodReadsAgeAndTheWriteAcknowledgementTimes) {
    // Advances the clock so that a read time of now minus 2500 ms is well above zero.
    clock_.Advance(60000);
    Prj(0).IO(0).LastGoodReadMs = clock_.NowMs() - 2500;
    Prj(2).IO(0).LastGoodReadMs = clock_.NowMs();
    Prj(0).IO(0).WriteAckTimes.Record(40);
    Prj(0).IO(0).WriteAckTimes.Record(120);
    Prj(0).IO(0).WriteAckTimes.Record(20000);
    const QByteArray text = Render();
    const auto samples = Samples(text);

    // 2500 ms since the last good read renders as 2.5 seconds, and a read at the current instant
    // as 0.
    EXPECT_EQ(Value(samples, "vek_last_read_age_seconds{" + kPumpLabels + "}"), "2.5");
    EXPECT_EQ(Value(samples, "vek_last_read_age_seconds{" + kLanLabels + "}"), "0");
    // Searched in the raw text without the closing brace, so no series of the Tank project, with
    // any further labels, may appear.
    EXPECT_FALSE(text.contains("vek_last_read_age_seconds{" + kTankLabels))
        << "a project that never read has no age";
    EXPECT_TRUE(text.contains("# TYPE vek_last_read_age_seconds gauge\n"));

    const struct {
        const char* le;
        const char* count;
    } buckets[] = {{"0.01", "0"}, {"0.025", "0"}, {"0.05", "1"}, {"0.1", "1"},
                   {"0.25", "2"}, {"10", "2"},    {"+Inf", "3"}};
    for (const auto& b : buckets) {
        EXPECT_EQ(Value(samples, "vek_write_ack_seconds_bucket{" + kPumpLabels + ",le=\"" + b.le + "\"}"),
                  QByteArray(b.count))
            << b.le;
    }
    EXPECT_EQ(Value(samples, "vek_write_ack_seconds_sum{" + kPumpLabels + "}"), "20.16");
    EXPECT_EQ(Value(samples, "vek_write_ack_seconds_count{" + kPumpLabels + "}"), "3");
    EXPECT_EQ(Value(samples, "vek_write_ack_seconds_count{" + kTankLabels + "}"), "0");

    // The clock moves on: the age grows.
    clock_.Advance(1500);
    // 2500 + 1500 ms makes 4 seconds, written without a fractional part.
    EXPECT_EQ(Value(Samples(Render()), "vek_last_read_age_seconds{" + kPumpLabels + "}"), "4");
}

TEST_F(MetricsView, TheBuildTheProcessAndTheLabelsOfEveryFamily) {
    const QByteArray text = Render();
    // The build line must stand on a line of its own after another line, with the configured
    // version escaped for the pattern, a three-part compiler version and a Qt 6 version, and value
    // 1.
    const QRegularExpression build(
        QStringLiteral(
            R"(\nvek_build_info\{version="%1",compiler="(gcc|clang) \d+\.\d+\.\d+",qt="6\.[\d.]+"\} 1\n)")
            .arg(QRegularExpression::escape(QStringLiteral(VEK_VERSION))));
    EXPECT_TRUE(build.match(QString::fromUtf8(text)).hasMatch()) << text.left(400).toStdString();
    const auto samples = Samples(text);
    for (const char* name : {"process_start_time_seconds", "process_cpu_seconds_total",
                             "process_resident_memory_bytes", "process_open_fds", "process_max_fds"}) {
        // The process series carry no labels, so the bare family name is the whole series.
        EXPECT_TRUE(Value(samples, name).has_value()) << name;
    }

    // Each family once; the series of a project carry its number and label, and at most a result
    // or a bucket bound beside them: never a variable.
    std::set<QByteArray> families;
    const QRegularExpression projectSeries(
        QStringLiteral(R"(^vek_[a-z_]+\{id="\d+",project="(\\.|[^"\\])*"(,(result|le)="[^"]*")?\}$)"));
    for (const QByteArray& line : text.split('\n')) {
        if (line.startsWith("# TYPE ")) {
            // In "# TYPE name type" the name is the third field; insert reports false when a
            // family is declared a second time.
            EXPECT_TRUE(families.insert(line.split(' ')[2]).second) << line.toStdString();
        }
    }
    for (const auto& [series, value] : samples) {
        if (series.contains("project=")) {
            EXPECT_TRUE(projectSeries.match(QString::fromUtf8(series)).hasMatch()) << series.toStdString();
        }
    }
    for (const char* family :
         {"vek_bytes_sent_total", "vek_bytes_received_total", "vek_last_read_age_seconds",
          "vek_write_ack_seconds", "vek_build_info", "vek_round_trip_seconds"}) {
        EXPECT_EQ(families.count(family), 1u) << family;
    }
}

TEST_F(MetricsView, PromtoolFindsNothingToComplainAbout) {
    Prj(0).IO(0).LastGoodReadMs = clock_.NowMs() - 100;
    Prj(0).IO(0).WriteAckTimes.Record(33);
    Prj(0).Stats.RoundTrips.Record(25);
    QProcess promtool;
    // The whole rendered text goes to promtool through standard input; it must be on the PATH, and
    // each wait allows 30 seconds.
    promtool.start(QStringLiteral("promtool"), {QStringLiteral("check"), QStringLiteral("metrics")});
    ASSERT_TRUE(promtool.waitForStarted(30000)) << "promtool (Debian's prometheus package) is needed";
    promtool.write(Render());
    promtool.closeWriteChannel();
    ASSERT_TRUE(promtool.waitForFinished(30000));
    // On a nonzero exit, promtool's output and errors are printed to show what it rejected.
    EXPECT_EQ(promtool.exitCode(), 0)
        << promtool.readAllStandardOutput().toStdString() << promtool.readAllStandardError().toStdString();
}

}  // namespace
