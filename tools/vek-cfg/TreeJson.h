#pragma once

#include "tools/vek-cfg/ArchiveTree.h"

#include <QByteArray>

namespace vekcfg {

// The tree as indented UTF-8 JSON: {"name", "values": [{"key", "type", "value"}], "children"} with
// keys in that order. Types "text", "int", "real"; an unknown tag of a binary file is shown as
// type "unknown" with its "tag" and a null value, a real that JSON cannot carry (NaN, infinity)
// as null.
QByteArray TreeToJson(const ArchiveNode& root);

}  // namespace vekcfg
