// Feeds bytes to the binary archive reader; an accepted archive is walked completely, read value by
// value through the node accessors and the keyed reads, and loaded as a project configuration.

#include "common/OpcCfgPlain.h"
#include "tools/vek-cfg/ArchiveTree.h"

#include <QSet>

#include <cstddef>
#include <cstdint>

namespace {

volatile std::int64_t g_sink = 0;

// Descends by name as a loader does (first child of each name) and reads every key of every node.
void ReadByKey(CQmObjArBin& ar, const vekcfg::ArchiveNode& node) {
    for (const vekcfg::ArchiveValue& v : node.values) {
        g_sink = g_sink + ar.ReadInt(v.key, -1) +
                 static_cast<std::int64_t>(ar.ReadDouble(v.key, 0.5) != 0.0) +
                 ar.ReadString(v.key, QString()).size();
    }
    QSet<QString> entered;
    for (const vekcfg::ArchiveNode& child : node.children) {
        if (entered.contains(child.name) || !ar.HasObject(child.name)) {
            continue;
        }
        entered.insert(child.name);
        ar.BeginObject(child.name);
        ReadByKey(ar, child);
        ar.EndObject();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    CQmObjArBin ar;
    if (!ar.OpenBytes(bytes)) {
        return 0;
    }
    vekcfg::ArchiveNode root;
    QString why;
    if (vekcfg::TreeFromBinary(ar, root, &why)) {
        ReadByKey(ar, root);
    }
    TOpcPlainCfgFile cfg;
    cfg.LoadStore(ar);
    g_sink = g_sink + static_cast<std::int64_t>(cfg.Projects.size()) + ar.Fault().size();
    return 0;
}
