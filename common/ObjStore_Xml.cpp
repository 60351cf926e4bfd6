// XML archive: nodes are elements, values are attributes; written as UTF-16LE with a byte-order
// mark and CR LF line breaks. A document is read in one pass into a node table whose names, keys
// and values point into one text: documents as this archive writes them by a plain parser in
// place, any other document by a stream reader.

#include "common/ObjStore.h"

#include "platform/Folders.h"

#include <QFile>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <functional>
#include <limits>
#include <string_view>

struct ObsXmlDocument {
    // A stretch of `text`.
    struct Span {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
    };
    struct Value {
        Span key;
        Span text;
    };
    struct Node {
        Span name;
        std::uint32_t firstValue = 0;  // in `values`; the values of a node are consecutive
        std::uint32_t valueCount = 0;
        std::vector<int> children;
        std::unique_ptr<ObsNameIndex> childIndex;  // for many children, built on the first lookup
    };

    QStringView View(Span span) const { return QStringView(text.constData() + span.offset, span.size); }

    // Adds a node and lists it with its parent; -1 for the root.
    int AddNode(Span name, int parent) {
        nodes.emplace_back().name = name;
        const int index = static_cast<int>(nodes.size()) - 1;
        if (parent >= 0) {
            nodes[static_cast<std::size_t>(parent)].children.push_back(index);
        }
        return index;
    }

    // Appends `part` to the text.
    Span Append(QStringView part) {
        const Span span{static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(part.size())};
        text.append(part);
        return span;
    }

    QString text;
    std::vector<Node> nodes;
    std::vector<Value> values;
};

namespace {

using Span = ObsXmlDocument::Span;

const QString kRootName = QStringLiteral("XML_OBJ_STORE");
// Nodes with more children than this get a name index on first lookup.
constexpr std::size_t kIndexedChildren = 8;
// Spans count in 32 bits: documents and their read text stay below this size.
constexpr qsizetype kMaxDocumentSize = std::numeric_limits<std::uint32_t>::max();

// A character of the basic plane that may stand in a value as it is: XML characters without the
// controls, which the writer escapes and a reader normalizes, and without surrogates.
bool IsPlainChar(std::uint32_t c) {
    return (c >= 0x20 && c < 0xD800) || (c >= 0xE000 && c <= 0xFFFD);
}

bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

bool IsLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

bool IsSpace(char16_t c) {
    return c == u' ' || c == u'\n' || c == u'\r' || c == u'\t';
}

bool IsNameStart(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
}

bool IsNameChar(char16_t c) {
    return IsNameStart(c) || (c >= u'0' && c <= u'9') || c == u'-' || c == u'.';
}

// The value of a digit in base 10 or 16; -1 for other characters.
int DigitValue(char16_t c, int base) {
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (base == 16 && c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    if (base == 16 && c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    return -1;
}

// Reads a number as the writer writes one: an optional minus and one to nine decimal digits.
// Other texts go through the general conversion.
bool ParsePlainInt(QStringView text, std::int32_t& value) {
    const bool negative = text.startsWith(u'-');
    const QStringView digits = negative ? text.mid(1) : text;
    if (digits.isEmpty() || digits.size() > 9) {
        return false;
    }
    std::int32_t parsed = 0;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9') {
            return false;
        }
        parsed = 10 * parsed + (c.unicode() - u'0');
    }
    value = negative ? -parsed : parsed;
    return true;
}

// Reads the documents this archive writes -- UTF-16 text with the writer's declaration, elements
// with attributes, white space between them -- in place in the document's text: names, keys and
// values become spans of it, and a character reference is decoded over the text it stands in.
// Everything else (comments, text content, other declarations, names outside ASCII, namespace
// declarations, literal controls in values, repeated keys, any fault) is declined, and the stream
// reader reads the document with its own rules and messages.
class PlainParser {
  public:
    explicit PlainParser(ObsXmlDocument& doc)
        : m_doc(doc),
          m_text(reinterpret_cast<char16_t*>(doc.text.data())),
          m_end(static_cast<std::size_t>(doc.text.size())) {}

    bool Parse();

  private:
    static constexpr std::uint32_t kMaxKeys = 64;  // more go to the stream reader

    bool StartTag(std::vector<int>& open);
    bool EndTag(int node);
    bool Name(Span& name);
    bool AttributeValue(Span& value);
    bool Reference(std::size_t& out);
    bool UniqueKeys(const ObsXmlDocument::Node& node) const;
    bool SkipSpace();
    bool Take(char16_t c);
    bool At(std::u16string_view text) const {
        return std::u16string_view(m_text + m_pos, m_end - m_pos).starts_with(text);
    }

    ObsXmlDocument& m_doc;
    char16_t* m_text;
    std::size_t m_end;
    std::size_t m_pos = 0;
};

bool PlainParser::Parse() {
    constexpr std::u16string_view kDeclaration = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
    if (!At(kDeclaration)) {
        return false;
    }
    m_pos = kDeclaration.size();
    SkipSpace();
    std::vector<int> open;  // elements not yet closed, innermost last
    if (!StartTag(open)) {
        return false;
    }
    while (!open.empty()) {
        SkipSpace();
        if (At(u"</")) {
            if (!EndTag(open.back())) {
                return false;
            }
            open.pop_back();
        } else if (!StartTag(open)) {
            return false;
        }
    }
    SkipSpace();
    return m_pos == m_end;
}

// An element's start tag, or the whole of an empty element; an element left open joins `open`.
bool PlainParser::StartTag(std::vector<int>& open) {
    Span name;
    if (!Take(u'<') || !Name(name)) {
        return false;
    }
    const int index = m_doc.AddNode(name, open.empty() ? -1 : open.back());
    const std::size_t firstValue = m_doc.values.size();
    for (;;) {
        const bool spaced = SkipSpace();
        if (Take(u'>')) {
            open.push_back(index);
            break;
        }
        if (Take(u'/')) {
            if (!Take(u'>')) {
                return false;
            }
            break;
        }
        ObsXmlDocument::Value& value = m_doc.values.emplace_back();
        if (!spaced || !Name(value.key) || m_doc.View(value.key).startsWith(u"xmlns")) {
            return false;
        }
        SkipSpace();
        if (!Take(u'=')) {
            return false;
        }
        SkipSpace();
        if (!AttributeValue(value.text)) {
            return false;
        }
    }
    ObsXmlDocument::Node& node = m_doc.nodes[static_cast<std::size_t>(index)];
    node.firstValue = static_cast<std::uint32_t>(firstValue);
    node.valueCount = static_cast<std::uint32_t>(m_doc.values.size() - firstValue);
    return UniqueKeys(node);
}

// The end tag of `node`, after white space.
bool PlainParser::EndTag(int node) {
    m_pos += 2;  // "</"
    Span name;
    if (!Name(name) ||
        !ObsSameText(m_doc.View(name), m_doc.View(m_doc.nodes[static_cast<std::size_t>(node)].name))) {
        return false;
    }
    SkipSpace();
    return Take(u'>');
}

// An ASCII name; what ends it is checked by the caller.
bool PlainParser::Name(Span& name) {
    const std::size_t start = m_pos;
    if (m_pos >= m_end || !IsNameStart(m_text[m_pos])) {
        return false;
    }
    do {
        ++m_pos;
    } while (m_pos < m_end && IsNameChar(m_text[m_pos]));
    name = Span{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(m_pos - start)};
    return true;
}

// A quoted value, decoded in place: the decoded text is never longer than the quoted one.
bool PlainParser::AttributeValue(Span& value) {
    if (m_pos >= m_end || (m_text[m_pos] != u'"' && m_text[m_pos] != u'\'')) {
        return false;
    }
    const char16_t quote = m_text[m_pos];
    const std::size_t start = ++m_pos;
    std::size_t out = start;
    while (m_pos < m_end) {
        const char16_t c = m_text[m_pos];
        if (c == quote) {
            ++m_pos;
            value = Span{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(out - start)};
            return true;
        }
        if (c == u'&') {
            if (!Reference(out)) {
                return false;
            }
        } else if (IsHighSurrogate(c) && m_pos + 1 < m_end && IsLowSurrogate(m_text[m_pos + 1])) {
            m_text[out++] = c;
            m_text[out++] = m_text[m_pos + 1];
            m_pos += 2;
        } else if (c == u'<' || !IsPlainChar(c)) {
            return false;
        } else {
            m_text[out++] = c;
            ++m_pos;
        }
    }
    return false;
}

// A predefined entity or a character reference, from the '&' to the ';', written at `out`.
bool PlainParser::Reference(std::size_t& out) {
    static constexpr struct {
        std::u16string_view name;
        char16_t c;
    } kEntities[] = {
        {u"&lt;", u'<'}, {u"&gt;", u'>'}, {u"&amp;", u'&'}, {u"&quot;", u'"'}, {u"&apos;", u'\''}};
    for (const auto& entity : kEntities) {
        if (At(entity.name)) {
            m_pos += entity.name.size();
            m_text[out++] = entity.c;
            return true;
        }
    }
    if (!At(u"&#")) {
        return false;
    }
    m_pos += 2;
    const int base = Take(u'x') ? 16 : 10;
    constexpr int kMaxDigits = 7;
    std::uint32_t code = 0;
    int digits = 0;
    for (; m_pos < m_end && digits <= kMaxDigits; ++m_pos, ++digits) {
        const int digit = DigitValue(m_text[m_pos], base);
        if (digit < 0) {
            break;
        }
        code = code * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
    }
    if (digits == 0 || digits > kMaxDigits || !Take(u';')) {
        return false;
    }
    if (code >= 0x10000 && code <= 0x10FFFF) {  // a pair of surrogates; the reference is longer
        m_text[out++] = QChar::highSurrogate(code);
        m_text[out++] = QChar::lowSurrogate(code);
        return true;
    }
    if (!IsPlainChar(code) && code != u'\t' && code != u'\n' && code != u'\r') {
        return false;
    }
    m_text[out++] = static_cast<char16_t>(code);
    return true;
}

// No key twice in one element; elements with very many keys are left to the stream reader.
bool PlainParser::UniqueKeys(const ObsXmlDocument::Node& node) const {
    if (node.valueCount > kMaxKeys) {
        return false;
    }
    for (std::uint32_t i = 1; i < node.valueCount; ++i) {
        const QStringView key = m_doc.View(m_doc.values[node.firstValue + i].key);
        for (std::uint32_t j = 0; j < i; ++j) {
            if (ObsSameText(m_doc.View(m_doc.values[node.firstValue + j].key), key)) {
                return false;
            }
        }
    }
    return true;
}

// Skips white space; whether there was any.
bool PlainParser::SkipSpace() {
    const std::size_t start = m_pos;
    while (m_pos < m_end && IsSpace(m_text[m_pos])) {
        ++m_pos;
    }
    return m_pos != start;
}

bool PlainParser::Take(char16_t c) {
    if (m_pos < m_end && m_text[m_pos] == c) {
        ++m_pos;
        return true;
    }
    return false;
}

// Reads `bytes` with the plain parser when they are UTF-16LE with a byte-order mark.
bool ParsePlain(const QByteArray& bytes, ObsXmlDocument& doc) {
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN);  // the text is taken over as it is stored
    if (bytes.size() < 2 || bytes.size() % 2 != 0 || bytes[0] != '\xFF' || bytes[1] != '\xFE') {
        return false;
    }
    doc.text = QString(reinterpret_cast<const QChar*>(bytes.constData() + 2), (bytes.size() - 2) / 2);
    return PlainParser(doc).Parse();
}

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
        m_doc.reset();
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
    m_readStack.clear();
    m_doc = std::make_unique<ObsXmlDocument>();
    if (bytes.size() > kMaxDocumentSize) {
        SetFault(QStringLiteral("XML archive of %1 bytes is too large").arg(bytes.size()));
        m_doc.reset();
        return false;
    }
    if (!ParsePlain(bytes, *m_doc)) {
        m_doc = std::make_unique<ObsXmlDocument>();
        if (!ParseWithStreamReader(bytes)) {
            m_doc.reset();
            return false;
        }
    }
    const QStringView rootName = m_doc->View(m_doc->nodes.front().name);
    if (rootName != kRootName) {
        SetFault(QStringLiteral("XML document is not an archive (root element \"%1\")").arg(rootName));
        m_doc.reset();
        return false;
    }
    m_readStack.assign(1, 0);
    return true;
}

bool CQmObjArXML::ParseWithStreamReader(const QByteArray& bytes) {
    ObsXmlDocument& doc = *m_doc;
    QXmlStreamReader reader(bytes);
    std::vector<int> open;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            if (open.empty() && !doc.nodes.empty()) {
                break;  // a second document element: the reader reports it below
            }
            const int index = doc.AddNode(doc.Append(reader.name()), open.empty() ? -1 : open.back());
            const QXmlStreamAttributes attributes = reader.attributes();
            ObsXmlDocument::Node& node = doc.nodes[static_cast<std::size_t>(index)];
            node.firstValue = static_cast<std::uint32_t>(doc.values.size());
            node.valueCount = static_cast<std::uint32_t>(attributes.size());
            for (const QXmlStreamAttribute& attribute : attributes) {
                doc.values.push_back({doc.Append(attribute.qualifiedName()), doc.Append(attribute.value())});
            }
            open.push_back(index);
            if (doc.text.size() > kMaxDocumentSize) {  // entities of the document expand text
                SetFault(
                    QStringLiteral("XML archive expands to more than %1 characters").arg(kMaxDocumentSize));
                return false;
            }
        } else if (token == QXmlStreamReader::EndElement) {
            open.pop_back();
        }
    }
    if (reader.hasError() || doc.nodes.empty()) {
        SetFault(QStringLiteral("malformed XML archive at line %1, column %2: %3")
                     .arg(reader.lineNumber())
                     .arg(reader.columnNumber())
                     .arg(doc.nodes.empty() ? QStringLiteral("no document element") : reader.errorString()));
        return false;
    }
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
        // The configuration holds passwords: owner-only.
        QString error;
        ok = platform::SavePrivateFile(m_fileName, BuildFile(), &error);
        if (!ok) {
            SetFault(QStringLiteral("cannot write %1: %2").arg(m_fileName, error));
        }
    }
    m_nodes.clear();
    m_doc.reset();
    m_readStack.clear();
    m_current = -1;
    return ok;
}

int CQmObjArXML::FirstChildNamed(int index, QStringView name) {
    ObsXmlDocument::Node& node = m_doc->nodes[static_cast<std::size_t>(index)];
    auto nameAt = [&](std::size_t i) {
        return m_doc->View(m_doc->nodes[static_cast<std::size_t>(node.children[i])].name);
    };
    if (node.children.size() <= kIndexedChildren) {
        for (std::size_t i = 0; i < node.children.size(); ++i) {
            if (ObsSameText(nameAt(i), name)) {
                return node.children[i];
            }
        }
        return -1;
    }
    if (!node.childIndex) {
        node.childIndex = std::make_unique<ObsNameIndex>();
        node.childIndex->Build(node.children.size(), nameAt);
    }
    const int found = node.childIndex->Find(name, nameAt);
    return found < 0 ? -1 : node.children[static_cast<std::size_t>(found)];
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
    const bool nested = m_isStore
                            ? (m_current >= 0 && m_nodes[static_cast<std::size_t>(m_current)].parent >= 0)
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

std::optional<QStringView> CQmObjArXML::FindText(QStringView key) const {
    if (!m_doc || m_readStack.empty() || m_readStack.back() < 0) {
        return std::nullopt;
    }
    const ObsXmlDocument::Node& node = m_doc->nodes[static_cast<std::size_t>(m_readStack.back())];
    for (std::uint32_t i = 0; i < node.valueCount; ++i) {
        const ObsXmlDocument::Value& value = m_doc->values[node.firstValue + i];
        if (ObsSameText(m_doc->View(value.key), key)) {
            return m_doc->View(value.text);
        }
    }
    return std::nullopt;
}

std::int32_t CQmObjArXML::ReadInt(const QString& key, std::int32_t def) {
    if (m_isStore) {
        ConsistencyFailure("!m_isStore");
        return def;
    }
    const std::optional<QStringView> text = FindText(key);
    if (!text) {
        return def;
    }
    std::int32_t value = 0;
    return ParsePlainInt(*text, value) ? value : CQmObjAr::ReadInt(key, def);
}

QString CQmObjArXML::ReadString(const QString& key, const QString& def) {
    if (m_isStore) {
        ConsistencyFailure("!m_isStore");
        return def;
    }
    const std::optional<QStringView> text = FindText(key);
    QString result = text ? text->toString() : def;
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
    const auto found =
        std::find_if(values.begin(), values.end(), [&](const Value& v) { return v.first == key; });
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

int CQmObjArXML::NodeCount() const {
    return m_doc ? static_cast<int>(m_doc->nodes.size()) : 0;
}

QString CQmObjArXML::NodeName(int index) const {
    return m_doc->View(m_doc->nodes[static_cast<std::size_t>(index)].name).toString();
}

const std::vector<int>& CQmObjArXML::NodeChildren(int index) const {
    return m_doc->nodes[static_cast<std::size_t>(index)].children;
}

std::vector<CQmObjArXML::Value> CQmObjArXML::NodeValues(int index) const {
    const ObsXmlDocument::Node& node = m_doc->nodes[static_cast<std::size_t>(index)];
    std::vector<Value> values;
    values.reserve(node.valueCount);
    for (std::uint32_t i = 0; i < node.valueCount; ++i) {
        const ObsXmlDocument::Value& value = m_doc->values[node.firstValue + i];
        values.emplace_back(m_doc->View(value.key).toString(), m_doc->View(value.text).toString());
    }
    return values;
}
