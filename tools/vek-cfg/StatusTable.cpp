/*
 * Lays out the server status as a plain-text table. It builds one row of cells per status row
 * under the header row, measures every column in terminal columns using DisplayWidth, and pads
 * each cell but the last to its column's width. The configuration line comes first and the network
 * lines last.
 */
#include "tools/vek-cfg/StatusTable.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vekcfg {
namespace {

// Ranges of East Asian wide and full-width characters.
constexpr std::pair<char32_t, char32_t> kWideRanges[] = {
    {0x1100, 0x115F}, {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF}, {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F}, {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Tests c against each inclusive range of kWideRanges in turn.
bool IsWide(char32_t c) {
    return std::any_of(std::begin(kWideRanges), std::end(kWideRanges),
                       [c](const auto& range) { return c >= range.first && c <= range.second; });
}

// A text wider than width gets no padding rather than a negative count.
QString Padded(const QString& text, int width) {
    return text + QString(std::max(width - DisplayWidth(text), 0), QLatin1Char(' '));
}

}  // namespace

// Counts code points, so a surrogate pair counts once. For example, "ab" followed by one CJK
// ideograph is 1 + 1 + 2 = 4 columns.
int DisplayWidth(const QString& text) {
    int width = 0;
    for (const char32_t c : text.toUcs4()) {
        width += IsWide(c) ? 2 : 1;
    }
    return width;
}

QString StatusTable(const TServerStatus& status) {
    // Without diagnostic mode the last column is left out, both from the widths and from the
    // output.
    const int columns = status.Diagnostic ? kStatusColumns : kStatusColumns - 1;
    std::vector<TStatusCells> lines{StatusHeaders()};
    for (const TServerStatusRow& row : status.Rows) {
        lines.push_back(StatusCells(row, status.Diagnostic));
    }
    std::vector<int> widths(static_cast<std::size_t>(columns), 0);
    // The header row is measured too, so a column is never narrower than its heading.
    for (const TStatusCells& cells : lines) {
        for (int c = 0; c < columns; ++c) {
            const auto i = static_cast<std::size_t>(c);
            widths[i] = std::max(widths[i], DisplayWidth(cells[i]));
        }
    }

    QString text = QStringLiteral("Configuration: ") + status.ConfigFile + QLatin1Char('\n');
    for (const TStatusCells& cells : lines) {
        QString line;
        for (int c = 0; c < columns; ++c) {
            const auto i = static_cast<std::size_t>(c);
            // Every column but the last is padded and followed by two spaces. With widths {3, 5},
            // the cells "ID" and "Name" give "ID   Name".
            line += c + 1 < columns ? Padded(cells[i], widths[i]) + QStringLiteral("  ") : cells[i];
        }
        // Removes the padding left by empty trailing cells, so no line ends in spaces.
        while (line.endsWith(QLatin1Char(' '))) {
            line.chop(1);
        }
        text += line + QLatin1Char('\n');
    }
    text += QLatin1Char('\n') + NetInfoLines(status).join(QLatin1Char('\n')) + QLatin1Char('\n');
    return text;
}

}  // namespace vekcfg
