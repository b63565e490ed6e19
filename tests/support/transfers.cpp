#include "tests/support/transfers.h"

#include <set>

namespace maelstrand::test {

bool is_transfer_event(const RecordedEvent& event, const std::string& id) {
    static const std::set<std::string> types = {"transfer", "received", "cancelled", "error"};
    return types.count(event.type) && json_text(event.payload, "id") == id;
}

bool is_final_transfer_event(const RecordedEvent& event, const std::string& id) {
    if (!is_transfer_event(event, id))
        return false;
    return event.type != "transfer" || event.text().rfind("Sent ", 0) == 0;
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

}  // namespace maelstrand::test
