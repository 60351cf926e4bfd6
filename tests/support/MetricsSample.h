#pragma once

// Reading one sample out of a Prometheus text, for tests of the metrics.

#include <QByteArray>
#include <QList>

#include <optional>

namespace httptest {

// The value of the first sample of `name` whose labels contain every one of `labels`
// ("id=\"1\""...); nothing when there is none.
inline std::optional<double> Sample(const QByteArray& metrics, const QByteArray& name,
                                    const QList<QByteArray>& labels = {}) {
    for (const QByteArray& line : metrics.split('\n')) {
        if (!line.startsWith(name + '{') && !line.startsWith(name + ' ')) {
            continue;
        }
        const qsizetype space = line.lastIndexOf(' ');
        const QByteArray series = line.left(space);
        bool all = true;
        for (const QByteArray& label : labels) {
            all = all && series.contains(label);
        }
        if (all) {
            return line.mid(space + 1).toDouble();
        }
    }
    return std::nullopt;
}

}  // namespace httptest
