// Feeds bytes to the XML archive reader; an accepted document is walked through the archive's
// reads, copied by the tool's tree reader, and loaded as a project configuration.

#include "common/OpcCfgPlain.h"
#include "tools/vek-cfg/ArchiveTree.h"

#include <QSet>

#include <cstddef>
#include <cstdint>

namespace {

volatile std::int64_t g_sink = 0;

// Reads every value of the node through the archive and descends by name as a loader does.
void ReadByKey(CQmObjArXML& ar, int node, int depth) {
    for (const auto& value : ar.NodeValues(node)) {
        const QString& key = value.first;
        g_sink = g_sink + ar.ReadInt(key, -1) + static_cast<std::int64_t>(ar.ReadDouble(key, 0.5) != 0.0) +
                 ar.ReadString(key, QString()).size();
    }
    if (depth >= vekcfg::kMaxDepth) {
        return;
    }
    QSet<QString> entered;
    for (int child : ar.NodeChildren(node)) {
        const QString name = ar.NodeName(child);
        if (entered.contains(name) || !ar.HasObject(name)) {
            continue;
        }
        entered.insert(name);
        ar.BeginObject(name);
        ReadByKey(ar, child, depth + 1);
        ar.EndObject();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    CQmObjArXML ar;
    if (!ar.OpenBytes(bytes)) {
        return 0;
    }
    ReadByKey(ar, 0, 0);
    vekcfg::ArchiveNode root;
    QString why;
    g_sink = g_sink + static_cast<std::int64_t>(vekcfg::TreeFromXml(ar, root, &why));
    TOpcPlainCfgFile cfg;
    cfg.LoadStore(ar);
    g_sink = g_sink + static_cast<std::int64_t>(cfg.Projects.size()) + ar.Fault().size();
    return 0;
}
