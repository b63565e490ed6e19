/*
 * Looks up path segments, headers and query parameters of a request. Query text stays encoded
 * until asked for: query scans it from the start on each call and decodes the keys it compares.
 * The views returned by get and header point into the request's own storage and must not outlive
 * it.
 */
#include "services/http/request.h"

namespace maelstrand::http {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // -1 lets form_decode tell a non-digit from the digit 0.
    return -1;
}

}  // namespace

std::string_view PathParams::get(std::string_view name) const {
    for (const auto& [key, value] : items_) {
        if (key == name)
            return value;
    }
    return {};
}

std::string_view Request::header(std::string_view name) const {
    // Beast matches field names without regard to case.
    auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
    if (it == headers.end())
        return {};
    auto value = it->value();
    return {value.data(), value.size()};
}

std::optional<std::string> Request::query(std::string_view name) const {
    std::string_view rest = query_string;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        auto pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        auto eq = pair.find('=');
        auto key = pair.substr(0, eq);
        // The key is split off before decoding, so an encoded %26 or %3D does not act as a
        // separator.
        if (form_decode(key) != name)
            continue;
        // For "a&b=1", asking for a yields an empty string, while asking for c ends in nullopt.
        return eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
    }
    return std::nullopt;
}

std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            // Skips the two digits: "%41" becomes "A", while "%4" fails the bounds test and is
            // copied as it is.
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace maelstrand::http
