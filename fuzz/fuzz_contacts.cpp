// load_contacts on any JSON as the configuration object, then the book operations the window
// runs on what it loaded. Nothing here fails. The loaded book is an array of complete records
// with an id, a session id and a secret; loading it again gives the same book, so a save and a
// restart never change it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "state/contacts.h"
#include "fuzz/support/fuzz_support.h"

using namespace maelstrand;

namespace {

constexpr std::size_t RECORD_MEMBERS = 11;

void check_record(const json& record) {
    fuzz::require(record.is_object() && record.size() == RECORD_MEMBERS,
                  "a contact record has its eleven members");
    for (const char* key : {"id", "session_id", "secret"}) {
        fuzz::require(record[key].is_string() && !record[key].get_ref<const std::string&>().empty(),
                      "a contact record has an id, a session id and a secret");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto config = fuzz::parse_json(fuzz::as_text(data, size));
    if (!config)
        return 0;
    json book = load_contacts(*config);
    fuzz::require(book.is_array(), "a contact book is an array");
    for (const json& record : book)
        check_record(record);
    fuzz::require(load_contacts({{std::string(CONFIG_KEY), book}}) == book,
                  "a loaded book loads again unchanged");
    if (book.empty())
        return 0;
    const std::string id = book.front()["id"].get<std::string>();
    fuzz::require(find_contact(book, id).has_value(), "a loaded record is found by its id");
    fuzz::require(upsert_contact(book, book.front()).size() == remove_contact(book, id).size() + 1,
                  "a record put back replaces every record of its id");
    rename_contact(book, id, "Renamed");
    return 0;
}
