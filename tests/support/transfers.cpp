/*
 * Picks one transfer's events out of a session's log and checks their texts. An event belongs to a
 * transfer by its type and the id in its payload, and the waiting and collecting helpers build on
 * that test. The coalescing check works on plain lists of texts, such as those collected here, and
 * allows for progress lines that were merged away.
 */
#include "tests/support/transfers.h"

#include <set>

#include "session/transfer_records.h"

namespace maelstrand::test {

bool is_transfer_event(const RecordedEvent& event, const std::string& id) {
    static const std::set<std::string> types = {"transfer", "received", "cancelled", "error"};
    // The type is checked first, so an event of another kind never matches, even if its payload
    // carries the same id.
    return types.count(event.type) && json_text(event.payload, "id") == id;
}

bool is_final_transfer_event(const RecordedEvent& event, const std::string& id) {
    return is_transfer_event(event, id) && is_final_phase(event.payload);
}

std::optional<RecordedEvent> wait_for_final(EventLog& log, const std::string& id,
                                            std::chrono::milliseconds timeout) {
    return log.wait_for([&](const RecordedEvent& e) { return is_final_transfer_event(e, id); },
                        timeout);
}

std::optional<json> wait_for_offer(EventLog& log, const std::string& filename,
                                   std::chrono::milliseconds timeout) {
    auto offered = log.wait_for(
        [&](const RecordedEvent& e) {
            // contains must come before at, which throws when the key is missing.
            return e.type == "file_offer" && e.payload.contains("offer") &&
                   json_text(e.payload.at("offer"), "filename") == filename;
        },
        timeout);
    if (!offered)
        return std::nullopt;
    return offered->payload.at("offer");
}

std::vector<std::string> transfer_texts(const EventLog& log, const std::string& id) {
    std::vector<std::string> texts;
    for (const auto& e : log.all()) {
        if (is_transfer_event(e, id))
            texts.push_back(e.text());
    }
    return texts;
}

std::vector<std::string> log_texts(const EventLog& log) {
    std::vector<std::string> texts;
    for (const auto& e : log.of_type("log"))
        texts.push_back(e.text());
    return texts;
}

namespace {

// The part before ": {n}%" of a progress line; nullopt for any other text.
std::optional<std::string> progress_prefix(const std::string& text) {
    // Searching from the end keeps a file name that itself contains ": " inside the prefix.
    auto colon = text.rfind(": ");
    // The shortest valid ending is like ": 5%", four characters from the colon on; anything
    // shorter has no room for a digit.
    if (colon == std::string::npos || text.size() < colon + 4 || text.back() != '%')
        return std::nullopt;
    // For "a.bin: 45%" the colon is at 5 and the size is 10, so two characters are taken from
    // position 7: "45".
    auto digits = std::string_view(text).substr(colon + 2, text.size() - colon - 3);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return text.substr(0, colon);
}

}  // namespace

std::string coalescing_mismatch(const std::vector<std::string>& actual,
                                const std::vector<std::string>& expected) {
    std::size_t next = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto prefix = progress_prefix(expected[i]);
        // A line may be missing only if both neighbours are progress lines with the same prefix.
        // Of "f: 0%", "f: 50%", "f: 100%" only the middle one can be dropped. The tests for the
        // first and last index come before the neighbour accesses and keep these in range.
        bool required = !prefix || i == 0 || progress_prefix(expected[i - 1]) != prefix ||
                        i + 1 == expected.size() || progress_prefix(expected[i + 1]) != prefix;
        // One pass with a single cursor: next moves only on an exact match, so the order of the
        // texts is checked too. With "f: 0%" and "f: 100%" as actual, it goes to 1, stays there
        // for "f: 50%" and ends at 2.
        if (next < actual.size() && actual[next] == expected[i]) {
            ++next;
        } else if (required) {
            return "missing \"" + expected[i] + "\" (expected entry " + std::to_string(i) + ")";
        }
    }
    // Whatever the cursor did not reach is extra, repeated or out of order; the first such entry
    // is reported.
    if (next != actual.size())
        return "unexpected \"" + actual[next] + "\" (entry " + std::to_string(next) + ")";
    return "";
}

}  // namespace maelstrand::test
