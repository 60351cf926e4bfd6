/*
 * Builds Prometheus text by appending to the text_ buffer. Family writes the HELP and TYPE lines.
 * Sample and Histogram write sample lines through Append. Labels and EscapeLabel render a label
 * string once so several samples can share it. Callers write a family's header before its samples;
 * Text returns the whole buffer.
 */
#include "server/http/MetricsText.h"

#include <array>
#include <charconv>
#include <cmath>

// The name and the help are written as given, without escaping.
void TMetricsText::Family(const char* name, const char* type, const char* help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
}

// Keys are copied as they are and values are escaped. Example: {"id","3"},{"project","a\"b"}
// renders id="3",project="a\"b". An empty list gives an empty array, which Append writes without
// braces.
QByteArray TMetricsText::Labels(std::initializer_list<TLabel> labels) {
    QByteArray out;
    for (const TLabel& label : labels) {
        if (!out.isEmpty()) {
            out += ',';
        }
        out += label.first;
        out += "=\"";
        out += EscapeLabel(label.second);
        out += '"';
    }
    return out;
}

void TMetricsText::Sample(const char* name, const QByteArray& labels, double value) {
    Append(name, "", labels, nullptr, {}, Number(value));
}

void TMetricsText::Sample(const char* name, const QByteArray& labels, const TLabel& extra, double value) {
    Append(name, "", labels, extra.first, EscapeLabel(extra.second), Number(value));
}

// The loop stops at the shorter span. The +Inf bucket takes count, not the last cumulative value.
// Example: bounds {0.01,0.1}, cumulative {2,5}, count 7 give le="0.01" 2, le="0.1" 5, le="+Inf" 7,
// then the _sum and _count lines.
void TMetricsText::Histogram(const char* name, const QByteArray& labels, std::span<const double> bounds,
                             std::span<const std::uint64_t> cumulative, double sum, std::uint64_t count) {
    for (std::size_t i = 0; i < bounds.size() && i < cumulative.size(); ++i) {
        Append(name, "_bucket", labels, "le", Number(bounds[i]), Number(static_cast<double>(cumulative[i])));
    }
    Append(name, "_bucket", labels, "le", "+Inf", Number(static_cast<double>(count)));
    Append(name, "_sum", labels, nullptr, {}, Number(sum));
    Append(name, "_count", labels, nullptr, {}, Number(static_cast<double>(count)));
}

QByteArray TMetricsText::Number(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    // The shortest text that reads back to the same double: 0.025, 1234, 1e+20.
    std::array<char, 32> text{};
    // std::to_chars without a precision writes the shortest round-trip form, which fits well
    // within 32 characters for any finite double.
    const std::to_chars_result r = std::to_chars(text.data(), text.data() + text.size(), value);
    return QByteArray(text.data(), r.ptr - text.data());
}

// Works byte by byte on UTF-8. The bytes of a multibyte character never equal these ASCII
// characters, so they pass through unchanged.
QByteArray TMetricsText::EscapeLabel(const QString& value) {
    QByteArray out;
    const QByteArray utf8 = value.toUtf8();
    out.reserve(utf8.size());
    for (const char c : utf8) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Braces appear only when there are shared labels or an extra key. The comma appears only between
// the two. Example: "x", "_bucket", id="1", le "0.5", value 3 give x_bucket{id="1",le="0.5"} 3.
void TMetricsText::Append(const char* name, const char* suffix, const QByteArray& labels,
                          const char* extraKey, const QByteArray& extraValue, const QByteArray& value) {
    text_ += name;
    text_ += suffix;
    if (!labels.isEmpty() || extraKey != nullptr) {
        text_ += '{';
        text_ += labels;
        if (extraKey != nullptr) {
            if (!labels.isEmpty()) {
                text_ += ',';
            }
            text_ += extraKey;
            text_ += "=\"";
            text_ += extraValue;
            text_ += '"';
        }
        text_ += '}';
    }
    text_ += ' ';
    text_ += value;
    text_ += '\n';
}
