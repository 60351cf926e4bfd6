#include "server/http/MetricsText.h"

#include <cmath>
#include <cstdint>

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

void TMetricsText::Sample(const char* name, std::initializer_list<TLabel> labels, double value) {
    Sample(name, std::span<const TLabel>(labels.begin(), labels.size()), value);
}

void TMetricsText::Sample(const char* name, std::span<const TLabel> labels, double value) {
    Append(name, "", labels, nullptr, Number(value));
}

void TMetricsText::Histogram(const char* name, std::span<const TLabel> labels, std::span<const double> bounds,
                             std::span<const std::uint64_t> cumulative, double sum, std::uint64_t count) {
    for (std::size_t i = 0; i < bounds.size() && i < cumulative.size(); ++i) {
        const TLabel le{"le", QString::fromLatin1(Number(bounds[i]))};
        Append(name, "_bucket", labels, &le, Number(static_cast<double>(cumulative[i])));
    }
    const TLabel inf{"le", QStringLiteral("+Inf")};
    Append(name, "_bucket", labels, &inf, Number(static_cast<double>(count)));
    Append(name, "_sum", labels, nullptr, Number(sum));
    Append(name, "_count", labels, nullptr, Number(static_cast<double>(count)));
}

QByteArray TMetricsText::Number(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    // Whole numbers as integers (counters and sizes), the rest with enough digits to read back.
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        return QByteArray::number(static_cast<std::int64_t>(value));
    }
    return QByteArray::number(value, 'g', 17);
}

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

void TMetricsText::Append(const char* name, const char* suffix, std::span<const TLabel> labels,
                          const TLabel* extra, const QByteArray& value) {
    text_ += name;
    text_ += suffix;
    if (!labels.empty() || extra != nullptr) {
        text_ += '{';
        bool first = true;
        const auto label = [&](const TLabel& l) {
            if (!first) {
                text_ += ',';
            }
            first = false;
            text_ += l.first;
            text_ += "=\"";
            text_ += EscapeLabel(l.second);
            text_ += '"';
        };
        for (const TLabel& l : labels) {
            label(l);
        }
        if (extra != nullptr) {
            label(*extra);
        }
        text_ += '}';
    }
    text_ += ' ';
    text_ += value;
    text_ += '\n';
}
