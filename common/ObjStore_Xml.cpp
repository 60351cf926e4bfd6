// XML archive: nodes are elements, values are attributes; written as UTF-16LE with a byte-order
// mark and CR LF line breaks.

#include "common/ObjStore.h"

#include <QFile>
#include <QSaveFile>
#include <QXmlStreamWriter>

#include <functional>

namespace {

const QString kRootName = QStringLiteral("XML_OBJ_STORE");

}  // namespace

CQmObjArXML::CQmObjArXML() = default;
CQmObjArXML::~CQmObjArXML() = default;

bool CQmObjArXML::Open(const QString& fileName, bool isStore) {
    m_fileName = fileName;
    m_depth = 0;
    if (isStore) {
        m_isStore = true;
        m_writeRoot = std::make_unique<WriteNode>();
        m_writeRoot->name = kRootName;
        m_writeCur = m_writeRoot.get();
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
    m_doc = std::make_unique<QDomDocument>();
    QString error;
    int line = 0;
    int column = 0;
    if (!m_doc->setContent(bytes, &error, &line, &column)) {
        SetFault(QStringLiteral("malformed XML archive at line %1, column %2: %3")
                     .arg(line)
                     .arg(column)
                     .arg(error));
        m_doc.reset();
        return false;
    }
    const QDomElement root = m_doc->documentElement();
    if (root.tagName() != kRootName) {
        SetFault(QStringLiteral("XML document is not an archive (root element \"%1\")").arg(root.tagName()));
        m_doc.reset();
        return false;
    }
    m_stack.assign(1, root);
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
        const std::function<void(const WriteNode&)> write = [&](const WriteNode& node) {
            writer.writeStartElement(node.name);
            for (const auto& [key, value] : node.values) {
                writer.writeAttribute(key, value);
            }
            for (const auto& child : node.children) {
                write(*child);
            }
            writer.writeEndElement();
        };
        if (m_writeRoot) {
            write(*m_writeRoot);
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
    if (m_isStore && m_writeRoot) {
        QSaveFile file(m_fileName);
        ok = file.open(QIODevice::WriteOnly) && file.write(BuildFile()) >= 0 && file.commit();
        if (!ok) {
            SetFault(QStringLiteral("cannot write %1: %2").arg(m_fileName, file.errorString()));
        }
    }
    m_writeRoot.reset();
    m_writeCur = nullptr;
    m_stack.clear();
    m_doc.reset();
    return ok;
}

void CQmObjArXML::BeginObject(const QString& name) {
    ++m_depth;
    if (m_isStore) {
        auto child = std::make_unique<WriteNode>();
        child->name = name;
        child->parent = m_writeCur;
        m_writeCur = m_writeCur->children.emplace_back(std::move(child)).get();
        return;
    }
    const QDomElement& current = m_stack.back();
    QDomElement child = current.isNull() ? QDomElement() : current.firstChildElement(name);
    if (child.isNull() && !current.isNull()) {
        SetFault(QStringLiteral("element \"%1\" has no child \"%2\"").arg(current.tagName(), name));
    }
    m_stack.push_back(child);
}

void CQmObjArXML::EndObject() {
    --m_depth;
    const bool nested =
        m_isStore ? (m_writeCur != nullptr && m_writeCur->parent != nullptr) : m_stack.size() >= 2;
    if (m_depth < 0 || !nested) {
        ConsistencyFailure("m_depth >= 0");
        m_depth = 0;
        return;
    }
    if (m_isStore) {
        m_writeCur = m_writeCur->parent;
    } else {
        m_stack.pop_back();
    }
}

QString CQmObjArXML::ReadString(const QString& key, const QString& def) {
    if (m_isStore) {
        ConsistencyFailure("!m_isStore");
        return def;
    }
    if (m_stack.empty()) {
        return def;
    }
    const QDomElement& current = m_stack.back();
    QString result = (!current.isNull() && current.hasAttribute(key)) ? current.attribute(key) : def;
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
    for (auto& [existing, text] : m_writeCur->values) {
        if (existing == key) {
            text = value;
            return;
        }
    }
    m_writeCur->values.emplace_back(key, value);
}

bool CQmObjArXML::HasObject(const QString& name) {
    if (m_isStore) {
        return std::any_of(m_writeCur->children.begin(), m_writeCur->children.end(),
                           [&](const auto& child) { return child->name == name; });
    }
    if (m_stack.empty() || m_stack.back().isNull()) {
        return false;
    }
    return !m_stack.back().firstChildElement(name).isNull();
}

QDomElement CQmObjArXML::RootElement() const {
    return m_doc ? m_doc->documentElement() : QDomElement();
}
