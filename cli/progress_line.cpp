/*
 * Builds the text of one transfer row: the view becomes a fixed set of column texts, which are
 * then joined behind the direction and name. An empty text means that the column is absent, and
 * both the width sum and the join skip it, so the two agree. The terminal form tries a list of
 * ever narrower layouts and takes the first that leaves enough room for the name.
 */
#include "cli/progress_line.h"

#include <algorithm>
#include <vector>

#include "cli/display_text.h"

namespace maelstrand::cli {
namespace {

constexpr std::size_t WIDE_BAR = 20;
constexpr std::size_t NARROW_BAR = 10;
// A name is shortened down to this many columns before columns are left out for it.
constexpr std::size_t SHORTEST_NAME = 14;
constexpr const char* SEPARATOR = "  ";

// The order here is the order on the line, and COLUMN_COUNT must stay last because it sizes the
// column list.
enum Column { STATUS, BAR, PERCENT, SIZE, RATE, ETA, ROUTE, COLUMN_COUNT };

// Left out in this order when the line is too wide; the status goes last.
constexpr Column DROP_ORDER[] = {RATE, ETA, SIZE, ROUTE, PERCENT, STATUS};

std::string bar(int percent, std::size_t width) {
    // The brackets take two columns, so the width must be at least 2. At width 20 and 42 percent,
    // 18 * 42 / 100 gives 7 '#' and 11 '-'. The division rounds down, so the bar is full only at
    // 100 percent.
    std::size_t inner = width - 2;
    auto filled = static_cast<std::size_t>(std::clamp(percent, 0, 100)) * inner / 100;
    return "[" + std::string(filled, '#') + std::string(inner - filled, '-') + "]";
}

std::vector<std::string> columns_of(const ProgressView& view, std::size_t bar_width) {
    std::vector<std::string> columns(COLUMN_COUNT);
    columns[STATUS] = view.status;
    if (view.percent) {
        if (bar_width)
            columns[BAR] = bar(*view.percent, bar_width);
        columns[PERCENT] = std::to_string(std::clamp(*view.percent, 0, 100)) + "%";
    }
    // When the bytes done are unknown or have reached the size, the size stands alone.
    columns[SIZE] = view.done && *view.done < view.size
                        ? format_size(*view.done) + " of " + format_size(view.size)
                        : format_size(view.size);
    columns[RATE] = format_rate(view.rate_bps);
    std::string left = format_duration(view.eta_seconds);
    columns[ETA] = left.empty() ? "" : left + " left";
    columns[ROUTE] = view.route;
    return columns;
}

std::string name_part(const ProgressView& view, std::size_t columns) {
    std::string prefix = view.direction + " ";
    std::size_t prefix_width = display_width(prefix);
    std::string name = view.filename.empty() ? "file" : view.filename;
    // With no column left for the name, the direction itself is cut too.
    if (columns <= prefix_width)
        return cut_to_width(prefix + name, columns);
    return prefix + shorten_to_width(name, columns - prefix_width);
}

std::string joined(const std::string& name, const std::vector<std::string>& columns) {
    std::string line = name;
    for (const auto& column : columns) {
        if (!column.empty())
            line += SEPARATOR + column;
    }
    return line;
}

std::size_t columns_width(const std::vector<std::string>& columns) {
    std::size_t width = 0;
    for (const auto& column : columns) {
        if (!column.empty())
            width += display_width(SEPARATOR) + display_width(column);
    }
    return width;
}

}  // namespace

std::string plain_progress_line(const ProgressView& view) {
    std::string name = (view.direction + " ") + (view.filename.empty() ? "file" : view.filename);
    return joined(name, columns_of(view, 0));
}

std::string terminal_progress_line(const ProgressView& view, std::size_t columns) {
    std::size_t full_name = display_width(view.direction + " " + view.filename);
    // A short name asks only for its own width. A long one after "Send " asks for 5 + 14 = 19
    // columns.
    std::size_t wanted_name =
        std::min(full_name, display_width(view.direction + " ") + SHORTEST_NAME);
    std::vector<std::vector<std::string>> layouts = {
        columns_of(view, WIDE_BAR), columns_of(view, NARROW_BAR), columns_of(view, 0)};
    // Each round copies the last layout and clears one more column, so the removals add up, until
    // only the name is left. BAR needs no entry in the order because the copying starts from the
    // layout without a bar.
    for (Column dropped : DROP_ORDER) {
        layouts.push_back(layouts.back());
        layouts.back()[dropped].clear();
    }
    for (const auto& layout : layouts) {
        std::size_t used = columns_width(layout);
        // The first test keeps the unsigned subtraction from wrapping around. With 80 columns and
        // 60 used, 20 are left, enough for a name that wants 19, and the name may take all 20.
        if (used <= columns && columns - used >= wanted_name)
            return joined(name_part(view, columns - used), layout);
    }
    return name_part(view, columns);
}

}  // namespace maelstrand::cli
