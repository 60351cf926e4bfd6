/*
 * Writes an archive node tree as indented JSON by hand rather than through QJsonDocument. This
 * keeps the keys in a fixed order and the values and children in stored order. AppendNode recurses
 * through the children, AppendValue writes one value object per entry, and AppendString escapes
 * every text. Unknown value tags and non-finite reals become null values instead of failing.
 */
#include "tools/vek-cfg/TreeJson.h"

#include <QLocale>

#include <cmath>

namespace vekcfg {
namespace {

void AppendString(QByteArray& out, const QString& text) {
    out.append('"');
    for (QChar c : text) {
        const char16_t u = c.unicode();
        switch (u) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                if (u < 0x20 || c.isSurrogate()) {
                    // Control characters, and surrogates escaped one by one so that an unpaired one
                    // stays visible instead of turning into a replacement character.
                    out.append(QStringLiteral("\\u%1")
                                   .arg(static_cast<unsigned>(u), 4, 16, QLatin1Char('0'))
                                   .toLatin1());
                } else {
                    out.append(QString(c).toUtf8());
                }
                break;
        }
    }
    out.append('"');
}

void AppendValue(QByteArray& out, const ArchiveValue& v) {
    out.append("{\"key\": ");
    AppendString(out, v.key);
    switch (v.type) {
        case ovtText:
            out.append(", \"type\": \"text\", \"value\": ");
            AppendString(out, v.text);
            break;
        case ovtInt:
            // Integers are written as plain decimal digits with no locale grouping.
            out.append(", \"type\": \"int\", \"value\": ").append(QByteArray::number(v.intValue));
            break;
        case ovtReal:
            out.append(", \"type\": \"real\", \"value\": ");
            // The shortest form that reads back to the same double; NaN and the infinities have no
            // JSON number, so they become null.
            out.append(std::isfinite(v.realValue)
                           ? QString::number(v.realValue, 'g', QLocale::FloatingPointShortest).toLatin1()
                           : QByteArray("null"));
            break;
        // The raw tag number is kept so that an unknown type stays identifiable in the output.
        default:
            out.append(", \"type\": \"unknown\", \"tag\": ")
                .append(QByteArray::number(v.type))
                .append(", \"value\": null");
            break;
    }
    out.append('}');
}

void AppendNode(QByteArray& out, const ArchiveNode& node, int level) {
    // pad indents the node's closing brace and inner indents its keys. Items inside the arrays get
    // two more spaces than inner.
    const QByteArray pad(2 * level, ' ');
    const QByteArray inner(2 * (level + 1), ' ');
    out.append("{\n").append(inner).append("\"name\": ");
    AppendString(out, node.name);
    out.append(",\n").append(inner).append("\"values\": [");
    for (std::size_t i = 0; i < node.values.size(); ++i) {
        out.append(i == 0 ? "\n" : ",\n").append(inner).append("  ");
        AppendValue(out, node.values[i]);
    }
    // An empty list stays on one line as "[]".
    if (!node.values.empty()) {
        out.append('\n').append(inner);
    }
    out.append("],\n").append(inner).append("\"children\": [");
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        out.append(i == 0 ? "\n" : ",\n").append(inner).append("  ");
        // level + 2 matches the item indent, inner plus two spaces, so the child's own keys and
        // closing brace line up under it.
        AppendNode(out, node.children[i], level + 2);
    }
    if (!node.children.empty()) {
        out.append('\n').append(inner);
    }
    out.append("]\n").append(pad).append('}');
}

}  // namespace

QByteArray TreeToJson(const ArchiveNode& root) {
    QByteArray out;
    AppendNode(out, root, 0);
    // The document ends in a line feed like the rest of the tool's output.
    out.append('\n');
    return out;
}

}  // namespace vekcfg
