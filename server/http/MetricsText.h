#pragma once

// The Prometheus text exposition format (version 0.0.4): each family once with its HELP and TYPE
// lines, then its samples; label values escaped, numbers as Prometheus reads them.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>

class TMetricsText {
  public:
    using TLabel = std::pair<const char*, QString>;

    // type: "counter", "gauge" or "histogram".
    void Family(const char* name, const char* type, const char* help);
    void Sample(const char* name, std::initializer_list<TLabel> labels, double value);
    void Sample(const char* name, std::span<const TLabel> labels, double value);
    // One histogram's samples: name_bucket for each upper bound (cumulative counts, then +Inf with
    // count), name_sum and name_count.
    void Histogram(const char* name, std::span<const TLabel> labels, std::span<const double> bounds,
                   std::span<const std::uint64_t> cumulative, double sum, std::uint64_t count);

    const QByteArray& Text() const { return text_; }

    static QByteArray Number(double value);
    static QByteArray EscapeLabel(const QString& value);

  private:
    void Append(const char* name, const char* suffix, std::span<const TLabel> labels, const TLabel* extra,
                const QByteArray& value);

    QByteArray text_;
};

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
