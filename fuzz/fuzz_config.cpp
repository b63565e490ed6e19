// Loading the configuration file from any bytes as its content, and reading every setting the
// window takes from it. Loading never fails: it gives an object, empty for anything that is not
// a UTF-8 JSON object. The configuration a save builds from the settings read loads back, from
// the text the save writes, as the same object.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "state/config.h"
#include "state/contacts.h"
#include "fuzz/support/fuzz_support.h"

using namespace maelstrand;

namespace {

json member(const json& config, std::string_view key) {
    auto it = config.find(key);
    return it == config.end() ? json() : *it;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    json config = parse_config_text(fuzz::as_text(data, size));
    fuzz::require(config.is_object(), "a loaded configuration is an object");
    ConfigFields fields;
    fields.relay_url = config_text(config, "relay_url", default_relay_url());
    fields.api_url = config_text(config, "api_url", default_api_url());
    fields.display_name = config_text(config, "display_name", "");
    fields.save_dir = config_text(config, "save_dir", default_save_dir());
    fields.auto_download = _config_bool(member(config, "auto_download"), true);
    fields.contacts = load_contacts(config);
    json saved = make_config(fields);
    // The save's layout: two-space indentation, sorted keys, pure ASCII.
    fuzz::require(parse_config_text(saved.dump(2, ' ', true)) == saved,
                  "a saved configuration loads back unchanged");
    return 0;
}
