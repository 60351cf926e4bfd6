// XML archive: nodes are elements, values are attributes; written as UTF-16LE with a byte-order
// mark and CR LF line breaks. Documents are read with a stream reader into a node table, so that
// reading a large configuration costs one pass over the text.

#include "common/ObjStore.h"

#include <QFile>
#include <QSaveFile>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <functional>

namespace {

const QString kRootName = QStringLiteral("XML_OBJ_STORE");
// Nodes with more children than this get a name index on first lookup.
constexpr std::size_t kIndexedChildren = 8;

}  // namespace

CQmObjArXML::CQmObjArXML() = default;
CQmObjArXML::~CQmObjArXML() = default;

int CQmObjArXML::AddNode(const QString& name, int parent) {
    Node& node = m_nodes.emplace_back();
    node.name = name;
    node.parent = parent;
    const int index = static_cast<int>(m_nodes.size()) - 1;
    if (parent >= 0) {
        m_nodes[static_cast<std::size_t>(parent)].children.push_back(index);
    }
    return index;
}

bool CQmObjArXML::Open(const QString& fileName, bool isStore) {
    m_fileName = fileName;
    m_depth = 0;
    if (isStore) {
        m_isStore = true;
        m_nodes.clear();
        m_current = AddNode(kRootName, -1);
        return true;
    }
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        SetFault(QStringLiteral("cannot read %1: %2").arg(fileName, file.errorString()));
        return false;
    }
    return OpenBytes(file.readAll());
}

bool CQmObjArXML::OpenBytes(const QByteArray& bytes) {
    m_isStore = false;
    m_depth = 0;
    m_nodes.clear();
    QXmlStreamReader reader(bytes);
    std::vector<int> open;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            if (open.empty() && !m_nodes.empty()) {
                break;  // a second document element: the reader reports it below
            }
            const int index = AddNode(reader.name().toString(), open.empty() ? -1 : open.back());
            Node& node = m_nodes[static_cast<std::size_t>(index)];
            const QXmlStreamAttributes attributes = reader.attributes();
            node.values.reserve(static_cast<std::size_t>(attributes.size()));
            for (const QXmlStreamAttribute& attribute : attributes) {
                node.values.emplace_back(attribute.qualifiedName().toString(), attribute.value().toString());
            }
            open.push_back(index);
        } else if (token == QXmlStreamReader::EndElement) {
            open.pop_back();
        }
    }
    if (reader.hasError() || m_nodes.empty()) {
        SetFault(QStringLiteral("malformed XML archive at line %1, column %2: %3")
                     .arg(reader.lineNumber())
                     .arg(reader.columnNumber())
                     .arg(m_nodes.empty() ? QStringLiteral("no document element") : reader.errorString()));
        m_nodes.clear();
        return false;
    }
    if (m_nodes.front().name != kRootName) {
        SetFault(QStringLiteral("XML document is not an archive (root element \"%1\")").arg(m_nodes.front().name));
        m_nodes.clear();
        return false;
    }
    m_readStack.assign(1, 0);
    return true;
}

bool CQmObjArXML::OpenResource(const QString&, const QString& resourceName) {
    QFile file(QStringLiteral(":/") + resourceName);
    if (!file.open(QIODevice::ReadOnly)) {
        SetFault(QStringLiteral("no resource %1").arg(resourceName));
        return false;
    }
    return OpenBytes(file.readAll());
}

QByteArray CQmObjArXML::BuildFile() const {
    QString body;
    {
        QXmlStreamWriter writer(&body);
        writer.setAutoFormatting(true);
        writer.setAutoFormattingIndent(2);
        const std::function<void(const Node&)> write = [&](const Node& node) {
            writer.writeStartElement(node.name);
            for (const auto& [key, value] : node.values) {
                writer.writeAttribute(key, value);
            }
            for (int child : node.children) {
                write(m_nodes[static_cast<std::size_t>(child)]);
            }
            writer.writeEndElement();
        };
        if (!m_nodes.empty()) {
            write(m_nodes.front());
        }
    }
    while (body.startsWith(QLatin1Char('\n'))) {
        body.remove(0, 1);
    }
    QString text = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n") + body;
    if (!text.endsWith(QLatin1Char('\n'))) {
        text.append(QLatin1Char('\n'));
    }
    text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    QByteArray bytes;
    bytes.reserve(2 + text.size() * 2);
    bytes.append('\xFF').append('\xFE');
    for (QChar c : text) {
        bytes.append(static_cast<char>(c.unicode() & 0xFF));
        bytes.append(static_cast<char>(c.unicode() >> 8));
    }
    return bytes;
}

bool CQmObjArXML::Close() {
    bool ok = true;
    if (m_isStore && !m_nodes.empty()) {
        QSaveFile file(m_fileName);
        ok = file.open(QIODevice::WriteOnly) && file.write(BuildFile()) >= 0 && file.commit();
        if (!ok) {
            SetFault(QStringLiteral("cannot write %1: %2").arg(m_fileName, file.errorString()));
        }
    }
    m_nodes.clear();
    m_readStack.clear();
    m_current = -1;
    return ok;
}

int CQmObjArXML::FirstChildNamed(int index, const QString& name) {
    Node& node = m_nodes[static_cast<std::size_t>(index)];
    if (node.children.size() <= kIndexedChildren) {
        for (int child : node.children) {
            if (m_nodes[static_cast<std::size_t>(child)].name == name) {
                return child;
            }
        }
        return -1;
    }
    if (!node.childIndex) {
        node.childIndex = std::make_unique<std::unordered_map<QString, int>>();
        node.childIndex->reserve(node.children.size());
        for (int child : node.children) {
            node.childIndex->emplace(m_nodes[static_cast<std::size_t>(child)].name, child);  // the first stays
        }
    }
    const auto found = node.childIndex->find(name);
    return found == node.childIndex->end() ? -1 : found->second;
}

void CQmObjArXML::BeginObject(const QString& name) {
    ++m_depth;
    if (m_isStore) {
        m_current = AddNode(name, m_current);
        return;
    }
    const int current = m_readStack.back();
    const int child = current < 0 ? -1 : FirstChildNamed(current, name);
    if (child < 0 && current >= 0) {
        SetFault(QStringLiteral("element \"%1\" has no child \"%2\"").arg(NodeName(current), name));
    }
    m_readStack.push_back(child);
}

void CQmObjArXML::EndObject() {
    --m_depth;
    const bool nested = m_isStore ? (m_current >= 0 && m_nodes[static_cast<std::size_t>(m_current)].parent >= 0)
                                  : m_readStack.size() >= 2;
    if (m_depth < 0 || !nested) {
        ConsistencyFailure("m_depth >= 0");
        m_depth = 0;
        return;
    }
    if (m_isStore) {
        m_current = m_nodes[static_cast<std::size_t>(m_current)].parent;
    } else {
        m_readStack.pop_back();
    }
}

QString CQmObjArXML::ReadString(const QString& key, const QString& def) {
    if (m_isStore) {
        ConsistencyFailure("!m_isStore");
        return def;
    }
    if (m_readStack.empty() || m_readStack.back() < 0) {
        return def;
    }
    const std::vector<Value>& values = m_nodes[static_cast<std::size_t>(m_readStack.back())].values;
    const auto found = std::find_if(values.begin(), values.end(), [&](const Value& v) { return v.first == key; });
    QString result = found != values.end() ? found->second : def;
    if (result.contains(QLatin1Char('\n')) && !result.contains(QLatin1Char('\r'))) {
        result.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    }
    return result;
}

void CQmObjArXML::WriteString(const QString& key, const QString& value) {
    if (!m_isStore) {
        ConsistencyFailure("m_isStore");
        return;
    }
    // An attribute: writing a key again replaces its value.
    std::vector<Value>& values = m_nodes[static_cast<std::size_t>(m_current)].values;
    const auto found = std::find_if(values.begin(), values.end(), [&](const Value& v) { return v.first == key; });
    if (found != values.end()) {
        found->second = value;
    } else {
        values.emplace_back(key, value);
    }
}

bool CQmObjArXML::HasObject(const QString& name) {
    if (m_isStore) {
        const Node& node = m_nodes[static_cast<std::size_t>(m_current)];
        return std::any_of(node.children.begin(), node.children.end(),
                           [&](int child) { return m_nodes[static_cast<std::size_t>(child)].name == name; });
    }
    if (m_readStack.empty() || m_readStack.back() < 0) {
        return false;
    }
    return FirstChildNamed(m_readStack.back(), name) >= 0;
}
