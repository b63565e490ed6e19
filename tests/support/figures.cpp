#include "tests/support/figures.h"

#include <algorithm>
#include <sstream>

namespace maelstrand::test {

double percentile(std::vector<double>& values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

std::vector<int> parse_int_list(const std::string& text) {
    std::vector<int> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        out.push_back(std::stoi(item));
    return out;
}

std::int64_t int_option(int argc, char** argv, const std::string& flag, std::int64_t fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == flag)
            return std::stoll(argv[i + 1]);
    }
    return fallback;
}

}  // namespace maelstrand::test
