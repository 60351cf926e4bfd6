// Loading a large configuration from a binary and an XML archive, against building the same
// configuration directly in memory (the lower bound).

#include "common/OpcCfgPlain.h"

#include <benchmark/benchmark.h>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kProjects = 32;
constexpr int kIOServersPerProject = 2;
// 32 projects x 2 IO servers x 500 variables gives 32000 variables in all.
constexpr int kVarsPerIOServer = 500;  // 1000 variables per project

// Non-ASCII site and signal names, cycled by project and variable index, so both archives carry
// multi-byte text.
const char16_t* const kSites[] = {u"泵站", u"水厂", u"加压站", u"污水处理厂"};
const char16_t* const kSignals[] = {u"出口压力", u"进口流量", u"液位", u"电机电流", u"运行状态", u"故障报警"};

// 32 Net projects, each with two IO servers of 500 variables: names, IDs, types and access as a
// dictionary fetched from a device would give them.
void BuildConfig(TOpcCfgFile& cfg) {
    cfg.Projects.reserve(kProjects);
    for (int p = 0; p < kProjects; ++p) {
        auto prj = cfg.NewNetPrj();
        prj->Owner = &cfg;
        // Distinct numeric names, 37 apart: project 2 is named 20230000074.
        prj->Name = QString::number(20230000000LL + 37LL * p);
        prj->DispName = QString::fromUtf16(kSites[p % 4]) + QString::number(p / 4 + 1) + QStringLiteral("号");
        // Zero-padded to six digits: project 5 gets pw000005.
        prj->Password = QStringLiteral("pw%1").arg(p, 6, 10, QLatin1Char('0'));
        prj->Address = QStringLiteral("login.example.net");
        prj->Port = 7250;
        prj->AddressBak = QStringLiteral("login-bak.example.net");
        prj->PortBak = 7250;
        prj->Server_RefreshDelayMS = 1000;
        prj->ClientPri = 2;
        for (int n = 0; n < kIOServersPerProject; ++n) {
            auto io = prj->NewIOServer();
            io->Owner = prj.get();
            io->Name = QStringLiteral("PLC%1").arg(n + 1);
            io->StrMD5 = QStringLiteral("9E107D9D372BB6826BD81D3542A419D%1").arg(n);
            io->Vars.reserve(kVarsPerIOServer);
            for (int v = 0; v < kVarsPerIOServer; ++v) {
                TOpcCfgVar var;
                // IDs run 1 to 500 on the first IO server and 1001 to 1500 on the second.
                var.ID = 1000 * n + v + 1;
                var.Name = QStringLiteral("%1_%2").arg(QString::fromUtf16(kSignals[v % 6])).arg(v / 6 + 1);
                // Type 1 when v % 6 is 4, else 4 when v is a multiple of 3, else 3: v = 3 gives 4,
                // v = 4 gives 1, v = 5 gives 3.
                var.Type = v % 6 == 4 ? 1 : (v % 3 == 0 ? 4 : 3);
                var.RW = v % 5 == 0 ? 0 : 1;
                var.NetType = var.Type == 1 ? 1 : 4;
                // Every fiftieth variable (v = 49, 99, ...) is hidden, ten per IO server.
                var.Hide = v % 50 == 49;
                io->Vars.push_back(std::move(var));
            }
            prj->IOServers.push_back(std::move(io));
        }
        cfg.Projects.push_back(std::move(prj));
    }
}

struct Files {
    QTemporaryDir dir;
    QString binary;
    QString xml;
};

// Writes the configuration once, to both formats.
const Files& TheFiles() {
    // Built on the first call only, so both load benchmarks read the same two files. The object is
    // never deleted, so the temporary directory stays for the whole run.
    static Files* files = [] {
        auto* f = new Files;
        if (!f->dir.isValid()) {
            std::fprintf(stderr, "cannot create a temporary folder\n");
            std::exit(1);
        }
        f->binary = f->dir.filePath(QStringLiteral("config.bin"));
        f->xml = f->dir.filePath(QStringLiteral("config.xml"));
        TOpcPlainCfgFile cfg;
        BuildConfig(cfg);
        // The archive is opened for storing, so LoadStore writes the configuration into the binary
        // file here.
        std::unique_ptr<CQmObjAr> ar = OpenArchiveForStore(f->binary, afBinary);
        cfg.LoadStore(*ar);
        QString why;
        // Close must succeed before the XML copy is written; when Close fails, why stays empty in
        // the message.
        if (!ar->Close() || !SaveToFile(cfg, f->xml, &why)) {
            std::fprintf(stderr, "cannot write the configuration: %s\n", qPrintable(why));
            std::exit(1);
        }
        return f;
    }();
    return *files;
}

std::size_t VariableCount(const TOpcCfgFile& cfg) {
    std::size_t count = 0;
    for (const auto& prj : cfg.Projects) {
        for (const auto& io : prj->IOServers) {
            count += io->Vars.size();
        }
    }
    return count;
}

void BM_BuildInMemory(benchmark::State& state) {
    for (auto _ : state) {
        TOpcPlainCfgFile cfg;
        BuildConfig(cfg);
        benchmark::DoNotOptimize(cfg.Projects.data());
    }
    // The counter is the constant product, not a count of what was built.
    state.counters["variables"] = kProjects * kIOServersPerProject * kVarsPerIOServer;
}

void LoadFile(benchmark::State& state, const QString& path) {
    std::size_t vars = 0;
    for (auto _ : state) {
        TOpcPlainCfgFile cfg;
        QString why;
        if (!LoadFromFile(cfg, path, &why)) {
            // Leaving the loop at once stops the failed state from being timed any further.
            state.SkipWithError(qPrintable(why));
            break;
        }
        // Counted on each loaded configuration, hidden variables included, so the counter shows
        // whether a load brought back all 32000.
        vars = VariableCount(cfg);
        benchmark::DoNotOptimize(cfg.Projects.data());
    }
    state.counters["variables"] = static_cast<double>(vars);
}

void BM_LoadBinary(benchmark::State& state) {
    LoadFile(state, TheFiles().binary);
}
void BM_LoadXml(benchmark::State& state) {
    LoadFile(state, TheFiles().xml);
}

BENCHMARK(BM_BuildInMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadBinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadXml)->Unit(benchmark::kMillisecond);

}  // namespace
