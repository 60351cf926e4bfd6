#pragma once

// A generic copy of an archive's node tree, independent of the archive format: what the tool
// prints and what it writes into an archive of the other format.

#include "common/ObjStore.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace vekcfg {

struct ArchiveValue {
    QString key;
    std::int32_t type = ovtText;  // ovtText, ovtInt, ovtReal, or an unknown tag of a binary file
    QString text;
    std::int32_t intValue = 0;
    double realValue = 0.0;
};

struct ArchiveNode {
    QString name;
    std::vector<ArchiveValue> values;
    std::vector<ArchiveNode> children;
};

// Nesting below the root that the walkers accept; deeper nesting is rejected as damage.
constexpr int kMaxDepth = 256;

// Opens a file as OpenArchiveForLoad does with format 0 and copies its tree, values in file order.
// False, with the reason in `why`, when the archive rejects the file or its nodes are not a tree.
bool ReadArchiveTree(const QString& fileName, ArchiveNode& root, QString* why);

// The tree of a binary archive opened for reading; false when the nesting is deeper than kMaxDepth.
bool TreeFromBinary(const CQmObjArBin& archive, ArchiveNode& root, QString* why);

// The tree of an XML archive opened for reading, attributes in file order, texts as the archive's
// ReadString returns them; false when the nesting is deeper than kMaxDepth.
bool TreeFromXml(const CQmObjArXML& archive, ArchiveNode& root, QString* why);

// Why the tree cannot be stored as an XML archive (a name that is not an XML name, a key given twice
// on one node, a character XML cannot carry, an unknown value type); empty when it can.
QString XmlObstacle(const ArchiveNode& root);
// Why the tree cannot be stored as a binary archive (an unknown value type); empty when it can.
QString BinaryObstacle(const ArchiveNode& root);

// Writes the root's values and, depth first, all children into an archive opened for writing; the
// archive names its own root.
void WriteTree(CQmObjAr& archive, const ArchiveNode& root);

}  // namespace vekcfg
