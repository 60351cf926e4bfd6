// XML archive: nodes are elements, values are attributes; written as UTF-16LE with a byte-order
// mark and CR LF line breaks.

#include "common/ObjStore.h"

#include <QDomProcessingInstruction>
#include <QFile>
#include <QSaveFile>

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
        m_doc = std::make_unique<QDomDocument>();
        m_doc->appendChild(
            m_doc->createProcessingInstruction(QStringLiteral("xml"), QStringLiteral("version=\"1.0\" encoding=\"UTF-16\"")));
        QDomElement root = m_doc->createElement(kRootName);
        m_doc->appendChild(root);
        m_stack.assign(1, root);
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
        SetFault(QStringLiteral("malformed XML archive at line %1, column %2: %3").arg(line).arg(column).arg(error));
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
    // Text, then re-parsed and indented, so the layout does not depend on how the tree was built.
    QDomDocument formatted;
    formatted.setContent(m_doc->toString(-1));
    QString text = formatted.toString(2);
    // The declaration as conventionally written, in place of the one the serializer formats.
    text.replace(0, text.indexOf(QLatin1Char('\n')), QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?>"));
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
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
    if (m_isStore && m_doc) {
        QSaveFile file(m_fileName);
        ok = file.open(QIODevice::WriteOnly) && file.write(BuildFile()) >= 0 && file.commit();
        if (!ok) {
            SetFault(QStringLiteral("cannot write %1: %2").arg(m_fileName, file.errorString()));
        }
    }
    m_stack.clear();
    m_doc.reset();
    return ok;
}

void CQmObjArXML::BeginObject(const QString& name) {
    ++m_depth;
    QDomElement& current = m_stack.back();
    if (m_isStore) {
        m_stack.push_back(current.appendChild(m_doc->createElement(name)).toElement());
        return;
    }
    QDomElement child = current.isNull() ? QDomElement() : current.firstChildElement(name);
    if (child.isNull() && !current.isNull()) {
        SetFault(QStringLiteral("element \"%1\" has no child \"%2\"").arg(current.tagName(), name));
    }
    m_stack.push_back(child);
}

void CQmObjArXML::EndObject() {
    --m_depth;
    if (m_depth < 0 || m_stack.size() < 2) {
        ConsistencyFailure("m_depth >= 0");
        m_depth = 0;
        return;
    }
    m_stack.pop_back();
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
    m_stack.back().setAttribute(key, value);
}

bool CQmObjArXML::HasObject(const QString& name) {
    if (m_stack.empty() || m_stack.back().isNull()) {
        return false;
    }
    return !m_stack.back().firstChildElement(name).isNull();
}

QDomElement CQmObjArXML::RootElement() const { return m_doc ? m_doc->documentElement() : QDomElement(); }
