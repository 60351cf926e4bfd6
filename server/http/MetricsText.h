#pragma once

// The Prometheus text exposition format (version 0.0.4): each family once with its HELP and TYPE
// lines, then its samples; label values escaped, numbers as Prometheus reads them. Labels are
// rendered once (Labels) and shared by the samples of one series.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>

class TMetricsText {
  public:
    using TLabel = std::pair<const char*, QString>;

    explicit TMetricsText(qsizetype reserve = 0) { text_.reserve(reserve); }

    // key="value",... with the values escaped.
    static QByteArray Labels(std::initializer_list<TLabel> labels);
    // type: "counter", "gauge" or "histogram".
    void Family(const char* name, const char* type, const char* help);
    void Sample(const char* name, const QByteArray& labels, double value);
    // A sample with one more label after the shared ones.
    void Sample(const char* name, const QByteArray& labels, const TLabel& extra, double value);
    // One histogram's samples: name_bucket for each upper bound (cumulative counts, then +Inf with
    // count), name_sum and name_count.
    void Histogram(const char* name, const QByteArray& labels, std::span<const double> bounds,
                   std::span<const std::uint64_t> cumulative, double sum, std::uint64_t count);

    const QByteArray& Text() const { return text_; }

    // The shortest text that reads back to the same double; NaN, +Inf and -Inf as Prometheus
    // writes them.
    static QByteArray Number(double value);
    static QByteArray EscapeLabel(const QString& value);

  private:
    void Append(const char* name, const char* suffix, const QByteArray& labels, const char* extraKey,
                const QByteArray& extraValue, const QByteArray& value);

    QByteArray text_;
};

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
