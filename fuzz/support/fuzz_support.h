// What the fuzz targets share: the fixed identities and keys they parse under, reading the
// fuzzer's bytes as text or JSON, a private scratch folder, and a connected socket that holds
// given bytes for a reader.
//
// The keys are fixed so that a crash reproduces from its input alone, and so that the seed
// writer (make_fuzz_corpus.cpp) can seal and sign seeds the targets accept.
//
// Threading: a fuzz target runs one input at a time on one thread; nothing here is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "session/direct_transfer.h"
#include "core/json_util.h"

namespace maelstrand::fuzz {

// The pair code every target's session belongs to.
PairCode fixed_pair_code();
// derive_pairing_key of fixed_pair_code().
const Bytes& fixed_pairing_key();
// A fixed session's control key and master key.
const Bytes& fixed_control_key();
const Bytes& fixed_master_key();
// The client id of the fixed session's peer.
inline constexpr std::string_view PEER_CLIENT_ID = "PEERCL23";
// The relay's access key and the account service's token secret of the service targets.
inline constexpr std::string_view RELAY_ACCESS_KEY = "fuzz-relay-access-key";
const Bytes& fixed_token_secret();
// The time, in Unix seconds, against which the service targets check tokens, so that a kept
// input means the same on every run.
inline constexpr std::int64_t FIXED_NOW = 1'700'000'000;

// Ends the run with a report when a property the target checks does not hold, so that the
// fuzzer keeps the input as a crash.
void require(bool condition, const char* what);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input parsed as JSON; nothing when it is not JSON text or nests deeper than
// MAX_JSON_DEPTH, as the engine's readers of secure payloads, invites and the configuration
// file refuse it.
std::optional<json> parse_json(std::string_view text);

// A folder of its own under the system's temporary folder, made on first use and removed when
// the process ends.
const std::filesystem::path& scratch_folder();

// The reading end of a connected stream socket pair whose writing end sent `bytes` (as many as
// the socket buffer takes at once) and was then closed, so that a reader sees the bytes and then
// the end of the stream and never waits.
direct::Socket socket_holding(std::string_view bytes);

}  // namespace maelstrand::fuzz
