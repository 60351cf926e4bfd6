/*
 * Copies the node tree of an opened binary or XML archive into ArchiveNode values, checks whether
 * such a tree can be stored in either format, and writes a tree back through an archive's write
 * calls. Reading recurses from node 0 with a depth bound, filling each node in place. Both
 * obstacle checks share one pre-order walk that reports the first problem together with a
 * slash-joined node path. WriteTree checks nothing itself; the obstacle functions are what find
 * trees it cannot store faithfully.
 */
#include "tools/vek-cfg/ArchiveTree.h"

#include <QSet>

#include <functional>

namespace vekcfg {
namespace {

// A null why means the caller does not want the reason; the failure is still reported through the
// return value.
void SetWhy(QString* why, const QString& text) {
    if (why != nullptr) {
        *why = text;
    }
}

// The XML archive's reading rule: a lone line feed reads as carriage return plus line feed.
QString AsXmlArchiveReads(QString text) {
    // Only a text with no carriage return at all is converted: "a\nb" becomes "a\r\nb", while
    // "a\r\nb\nc" is kept as it is, so existing CR LF pairs are never doubled.
    if (text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r'))) {
        text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    }
    return text;
}

// The archive guarantees a tree (each node listed once, by its parent); the depth bound keeps the
// recursion off the end of the stack.
bool CopyBinaryNode(const CQmObjArBin& ar, int index, int depth, ArchiveNode& node, QString* why) {
    // The root is copied at depth 0, so up to kMaxDepth levels below it are accepted and a node at
    // depth 257 fails; on failure root keeps whatever was copied so far.
    if (depth > kMaxDepth) {
        SetWhy(why, QStringLiteral("nodes nested deeper than %1 levels").arg(kMaxDepth));
        return false;
    }
    node.name = ar.NodeName(index);
    // Values keep the file's type tag and all three payload fields, including tags other than
    // ovtText, ovtInt and ovtReal; BinaryObstacle is what reports those later.
    for (CQmObjArBin::ValueView& v : ar.NodeValues(index)) {
        node.values.push_back(
            ArchiveValue{std::move(v.key), v.type, std::move(v.text), v.intValue, v.realValue});
    }
    const std::vector<int> children = ar.NodeChildren(index);
    // Resizing first lets each child be filled in place by the recursive call, in the order
    // NodeChildren lists them.
    node.children.resize(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (!CopyBinaryNode(ar, children[i], depth + 1, node.children[i], why)) {
            return false;
        }
    }
    return true;
}

bool CopyXmlNode(const CQmObjArXML& ar, int index, int depth, ArchiveNode& node, QString* why) {
    if (depth > kMaxDepth) {
        SetWhy(why, QStringLiteral("elements nested deeper than %1 levels").arg(kMaxDepth));
        return false;
    }
    node.name = ar.NodeName(index);
    // XML values carry only key and text: the type stays the default ovtText and the numeric
    // fields stay 0, so a tree read from XML never holds an int or real value.
    for (const auto& [key, text] : ar.NodeValues(index)) {
        ArchiveValue& v = node.values.emplace_back();
        v.key = key;
        v.text = AsXmlArchiveReads(text);
    }
    const std::vector<int>& children = ar.NodeChildren(index);
    node.children.resize(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (!CopyXmlNode(ar, children[i], depth + 1, node.children[i], why)) {
            return false;
        }
    }
    return true;
}

// XML 1.0 name characters; the colon is left out so that names never look namespace-qualified.
bool IsNameStart(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

// Name characters add digits, '-', '.', U+00B7 and the combining ranges to the start set;
// IsXmlName tests the first code point against IsNameStart and every code point against this.
bool IsNameChar(char32_t c) {
    return IsNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Characters XML 1.0 allows in content: tab, LF, CR and the listed ranges, so other control
// characters below 0x20, U+FFFE and U+FFFF all fail.
bool IsXmlChar(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Code points of a UTF-16 text; an unpaired surrogate yields 0xFFFFFFFF, which no test accepts.
std::vector<char32_t> CodePoints(const QString& text) {
    std::vector<char32_t> out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // A pair such as 0xD83D 0xDE00 becomes the single code point 0x1F600 and the low half is
        // skipped; a high surrogate at the end or before a non-low unit falls through to the
        // unpaired branch.
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            out.push_back(QChar::surrogateToUcs4(c, text[i + 1]));
            ++i;
        } else if (c.isSurrogate()) {
            out.push_back(0xFFFFFFFFu);
        } else {
            out.push_back(c.unicode());
        }
    }
    return out;
}

bool IsXmlName(const QString& name) {
    const std::vector<char32_t> cps = CodePoints(name);
    // An empty name fails here, so an empty key or child name counts as an XML obstacle.
    if (cps.empty() || !IsNameStart(cps.front())) {
        return false;
    }
    for (char32_t c : cps) {
        if (!IsNameChar(c)) {
            return false;
        }
    }
    return true;
}

bool IsXmlText(const QString& text) {
    for (char32_t c : CodePoints(text)) {
        if (!IsXmlChar(c)) {
            return false;
        }
    }
    return true;
}

bool IsKnownType(std::int32_t type) {
    return type == ovtText || type == ovtInt || type == ovtReal;
}

// Visits every node with its path from the root ("/" joined names); stops at the first non-empty answer.
QString FirstProblem(const ArchiveNode& root,
                     const std::function<QString(const ArchiveNode&, const QString&, bool)>& check) {
    // The lambda captures walk by reference so it can call itself; check runs on a node before any
    // of its children.
    std::function<QString(const ArchiveNode&, const QString&, bool)> walk =
        [&](const ArchiveNode& node, const QString& path, bool isRoot) -> QString {
        QString problem = check(node, path, isRoot);
        // The condition stops descending into later siblings once a problem is found; with root
        // "cfg" and a child "dev", the child's path is "cfg/dev".
        for (std::size_t i = 0; problem.isEmpty() && i < node.children.size(); ++i) {
            problem = walk(node.children[i], path + QLatin1Char('/') + node.children[i].name, false);
        }
        return problem;
    };
    return walk(root, root.name, true);
}

}  // namespace

bool TreeFromBinary(const CQmObjArBin& archive, ArchiveNode& root, QString* why) {
    // root is reset first so no tree from an earlier call survives; a NodeCount of 0 is taken as
    // an archive not opened for reading, and index 0 is the root.
    root = ArchiveNode{};
    if (archive.NodeCount() == 0) {
        SetWhy(why, QStringLiteral("the binary archive is not open for reading"));
        return false;
    }
    return CopyBinaryNode(archive, 0, 0, root, why);
}

bool TreeFromXml(const CQmObjArXML& archive, ArchiveNode& root, QString* why) {
    root = ArchiveNode{};
    if (archive.NodeCount() == 0) {
        SetWhy(why, QStringLiteral("the XML archive is not open for reading"));
        return false;
    }
    return CopyXmlNode(archive, 0, 0, root, why);
}

bool ReadArchiveTree(const QString& fileName, ArchiveNode& root, QString* why) {
    // A null archive means the opener rejected the file; why is handed to it for the reason.
    std::unique_ptr<CQmObjAr> ar = OpenArchiveForLoad(fileName, afDefault, why);
    if (!ar) {
        return false;
    }
    if (const auto* bin = dynamic_cast<const CQmObjArBin*>(ar.get())) {
        return TreeFromBinary(*bin, root, why);
    }
    // Any archive that is not binary is taken as XML; if it were neither, the reference
    // dynamic_cast would throw std::bad_cast.
    return TreeFromXml(dynamic_cast<const CQmObjArXML&>(*ar), root, why);
}

QString XmlObstacle(const ArchiveNode& root) {
    return FirstProblem(root, [](const ArchiveNode& node, const QString& path, bool isRoot) -> QString {
        // The root name is not checked because WriteTree never writes it; the archive names its
        // own root.
        if (!isRoot && !IsXmlName(node.name)) {
            return QStringLiteral("node %1: the name is not an XML name").arg(path);
        }
        // Keys are tracked per node, since the attributes of one XML element must differ; checks
        // run in the order type, key name, duplicate, text, and the first failing value ends the
        // walk.
        QSet<QString> keys;
        for (const ArchiveValue& v : node.values) {
            if (!IsKnownType(v.type)) {
                return QStringLiteral("node %1: value \"%2\" has the unknown type tag %3")
                    .arg(path, v.key)
                    .arg(v.type);
            }
            if (!IsXmlName(v.key)) {
                return QStringLiteral("node %1: the key \"%2\" is not an XML name").arg(path, v.key);
            }
            if (keys.contains(v.key)) {
                return QStringLiteral("node %1: the key \"%2\" occurs twice").arg(path, v.key);
            }
            keys.insert(v.key);
            // Only text values are scanned; int and real values are written by WriteInt and
            // WriteDouble, not as text.
            if (v.type == ovtText && !IsXmlText(v.text)) {
                return QStringLiteral("node %1: the text of \"%2\" holds a character XML cannot carry")
                    .arg(path, v.key);
            }
        }
        return QString();
    });
}

QString BinaryObstacle(const ArchiveNode& root) {
    // Names and repeated keys are not checked for the binary format; only the type tag is.
    return FirstProblem(root, [](const ArchiveNode& node, const QString& path, bool) -> QString {
        for (const ArchiveValue& v : node.values) {
            if (!IsKnownType(v.type)) {
                return QStringLiteral("node %1: value \"%2\" has the unknown type tag %3")
                    .arg(path, v.key)
                    .arg(v.type);
            }
        }
        return QString();
    });
}

void WriteTree(CQmObjAr& archive, const ArchiveNode& root) {
    for (const ArchiveValue& v : root.values) {
        // The default branch also takes any unknown tag and writes its text as a string.
        switch (v.type) {
            case ovtInt:
                archive.WriteInt(v.key, v.intValue);
                break;
            case ovtReal:
                archive.WriteDouble(v.key, v.realValue);
                break;
            default:
                archive.WriteString(v.key, v.text);
                break;
        }
    }
    // Each child is wrapped in BeginObject/EndObject around its own values and children, so the
    // nesting follows the tree; the root's own name is never written.
    for (const ArchiveNode& child : root.children) {
        archive.BeginObject(child.name);
        WriteTree(archive, child);
        archive.EndObject();
    }
}

}  // namespace vekcfg
