// Writes the seed corpus of every fuzz target: a few small valid inputs each, made with the
// engine's and the services' own writers under the fuzz targets' fixed keys, so that the
// fuzzers start from inputs that pass every check and mutate from there.
//
//   make_fuzz_corpus FOLDER     writes FOLDER/<target>/<seed>, replacing seeds of the same name
//
// Seeds that hold random values (nonces, key pairs) differ from run to run; any run's are good.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/crypto.h"
#include "core/invite.h"
#include "fuzz/support/account_fixture.h"
#include "fuzz/support/fuzz_support.h"
#include "services/common/relay_tokens.h"
#include "session/direct_transfer.h"
#include "session/transfer_records.h"
#include "state/config.h"

using namespace maelstrand;
namespace fs = std::filesystem;

namespace {

// Seeds are stamped with the fuzz targets' fixed time, not the machine's clock, so the relay
// target, whose policies read the same constant, judges a token's expiry alike on any run.
constexpr std::int64_t FUZZ_NOW = fuzz::FIXED_NOW;

// Subfolders are named after the target and created on first use; two seeds of one target must
// differ in name, or the later replaces the earlier.
class SeedWriter {
  public:
    explicit SeedWriter(fs::path root) : root_(std::move(root)) {}

    void write(const std::string& target, const std::string& name, const std::string& bytes) {
        fs::path folder = root_ / target;
        fs::create_directories(folder);
        // Binary mode matters: in text mode Windows would turn each "\n" into "\r\n", which shifts
        // length-prefixed frames and damages HTTP bodies.
        std::ofstream(folder / name, std::ios::binary | std::ios::trunc) << bytes;
    }

  private:
    fs::path root_;
};

// Gives a one-character string even for 0, so a selector byte of zero survives concatenation; a
// "\0" literal appended as a C string would add nothing.
std::string byte(std::uint8_t value) {
    return std::string(1, static_cast<char>(value));
}

// Builds a direct-transfer frame: an eight-byte big-endian length, then that many fill bytes. For
// 1000 (0x3E8) the loop puts E8 in header[7], 03 in header[6] and zeros before them. The shift
// reaches 56, so std::size_t must be 64 bits wide.
std::string frame(std::size_t length, char fill) {
    std::string header(8, '\0');
    for (int i = 7, shift = 0; i >= 0; --i, shift += 8)
        header[static_cast<std::size_t>(i)] = static_cast<char>((length >> shift) & 0xFF);
    return header + std::string(length, fill);
}

// `body_length` is the body's length as the server sees it (after the account target has
// replaced its placeholders); by default, the body's own.
std::string http_request(const std::string& head, const std::string& headers,
                         const std::string& body,
                         std::optional<std::size_t> body_length = std::nullopt) {
    // `headers` must be whole lines, each ending in CRLF, since the blank line that ends the head
    // is appended straight after them.
    std::string text = head + " HTTP/1.1\r\nHost: service\r\n" + headers;
    // A POST states its length even with an empty body ("Content-Length: 0"), while a GET without
    // a body gets no such header. Requests can then be joined into one connection, each ending
    // where the next begins.
    if (!body.empty() || head.rfind("POST", 0) == 0)
        text += "Content-Length: " + std::to_string(body_length.value_or(body.size())) + "\r\n";
    return text + "\r\n" + body;
}

// Built with the same peer id that the download_offer target hands to read_direct_offer. One
// endpoint is private and one is loopback, both kinds that the direct_endpoints target accepts in
// a result.
json direct_block() {
    direct::DirectListener listener;
    listener.token = "dGhlLXRyYW5zZmVyLXRva2VuLTI0";
    listener.endpoints = {{"192.168.1.20", 50123}, {"127.0.0.1", 50123}};
    return direct::direct_transfer_block(listener, std::string(fuzz::PEER_CLIENT_ID), FUZZ_NOW);
}

// The numbers must agree with each other: 2500 bytes in chunks of 1000 make two full chunks and
// one of 500, hence 3. The 1000 also equals the non-empty partial length in the download_offer
// target, so that leftover is exactly one chunk long.
FileDescription small_file() {
    return {"AAAAAAAAAAAAAAAAAAAAAA", "report.pdf", 2500, 3, 1000, Bytes(16, 0x55)};
}

void pair_codes(SeedWriter& out) {
    const std::string display = fuzz::fixed_pair_code().display();
    out.write("parse_pair_code", "display", display);
    // Ten session characters followed directly by the 32 of the secret, in lower case and without
    // separators.
    out.write("parse_pair_code", "bare_lower", "fuzzsess23abcdefghijklmnopqrstuvwxyz234567");
    // Twenty characters cannot hold the 42 that a code needs, so this seed starts the fuzzer on
    // the failure path.
    out.write("parse_pair_code", "too_short", display.substr(0, 20));
}

void invites(SeedWriter& out) {
    const PairCode code = fuzz::fixed_pair_code();
    out.write("parse_invite", "full",
              create_relay_invite(code, "https://relay.example", "r1.FUZZSESS23.1.mac",
                                  "https://account.example", "c1.FUZZSESS23.acct.1.mac", FUZZ_NOW,
                                  FUZZ_NOW + 86400));
    out.write("parse_invite", "relay_only",
              create_relay_invite(code, "https://relay.example", "token"));
    // Carries no relay address, so the target stops after parsing and skips the
    // write-and-read-back check.
    out.write("parse_invite", "pair_code", code.display());
}

void encodings(SeedWriter& out) {
    out.write("b64d", "key", b64e(Bytes(32, 0xA5)));
    // "AQID" is already a full group for the bytes 1, 2, 3, so the "=" is surplus. The next seed
    // uses "+" and "/", which base64url replaces by "-" and "_". The target accepts either a
    // DecodeError or decoded bytes.
    out.write("b64d", "padded", "AQID=");
    out.write("b64d", "standard_alphabet", "+/+/ab==");
}

void hellos(SeedWriter& out) {
    const PrivateKey key = create_private_key();
    json hello = make_hello(fuzz::fixed_pairing_key(), fuzz::fixed_pair_code().session_id,
                            fuzz::PEER_CLIENT_ID, public_key_b64(key));
    out.write("verify_hello", "valid", hello.dump());
    // Changed after signing. The target signs each hello again from its sender and public key
    // alone, so this one gets past the MAC and meets the version check.
    hello["version"] = 2;
    out.write("verify_hello", "other_version", hello.dump());
}

void envelopes(SeedWriter& out) {
    json chat = {{"kind", "chat"}, {"payload", {{"id", "m1"}, {"text", "hello"}}}};
    json envelope = encrypt_control(fuzz::fixed_control_key(), fuzz::fixed_pair_code().session_id,
                                    fuzz::PEER_CLIENT_ID, chat);
    // The leading byte's parity picks the target's mode: even bytes precede a finished envelope,
    // odd ones a plaintext that the target seals itself. The sealed "[]" therefore decrypts
    // correctly and is turned down only because it is not an object.
    out.write("decrypt_control", "envelope", byte(0) + envelope.dump());
    out.write("decrypt_control", "sealed_payload", byte(1) + canonical_json(chat));
    out.write("decrypt_control", "sealed_array", byte(1) + "[]");
}

void offers(SeedWriter& out) {
    out.write("download_offer", "streaming_direct",
              streaming_offer_record(small_file(), std::nullopt, direct_block(), FUZZ_NOW).dump());
    out.write("download_offer", "legacy",
              legacy_offer_record(small_file(), std::string(64, 'a'), FUZZ_NOW).dump());
    out.write("direct_endpoints", "block", direct_block().dump());
    // Mixes a port given as text, a public address, a fractional port above 65535 and a repeat of
    // the first endpoint with a numeric port, to exercise the range, address and duplicate rules
    // together.
    out.write("direct_endpoints", "mixed",
              R"({"endpoints":[{"host":"10.0.0.7","port":"4000"},{"host":"8.8.8.8","port":1},)"
              R"({"host":"169.254.1.1","port":65535.5},{"host":"10.0.0.7","port":4000}]})");
}

void direct_streams(SeedWriter& out) {
    json request = {{"auth", "bWFj"},
                    {"file_id", small_file().file_id},
                    {"protocol", direct::DIRECT_PROTOCOL},
                    {"receiver_id", "OWNCLI23"},
                    {"sender_id", fuzz::PEER_CLIENT_ID},
                    {"session_id", "FUZZSESS23"},
                    {"token", "dG9rZW4"}};
    json answer = {{"chunks", 3}, {"file_id", small_file().file_id}, {"ok", true}};
    // 0xFF selects the protocol's own line limit. Both lines arrive in one stream, so the second
    // is read only if the bytes behind the first newline are kept.
    out.write("recv_json_line", "request_then_answer",
              byte(0xFF) + canonical_json(request) + "\n" + canonical_json(answer) + "\n");
    // A first byte of 2 gives a limit of 32 bytes. The 13-byte object fits; the second line fits
    // too but is an array, so reading ends there with a DirectError.
    out.write("recv_json_line", "small_limit", byte(2) + "{\"a\":[1,2,3]}\n[]\n");
    // Limit 1000 + 256 = 0x04E8 before the 256 taken off.
    const std::string limit = byte(0x04) + byte(0xE8);
    // The second frame is exactly as long as the limit of 1000, the largest length allowed.
    out.write("recv_frame", "two_frames", limit + frame(28, 'n') + frame(1000, 'c'));
    // The header announces 40 bytes, but the cut leaves 8 of header and 12 of content before the
    // socket closes.
    out.write("recv_frame", "cut_short", limit + frame(40, 'x').substr(0, 20));
}

void local_state(SeedWriter& out) {
    // Has all eleven members that the contacts target demands of a loaded record; a member added
    // to records belongs here as well.
    json contact = {{"id", "FUZZSESS23"},
                    {"name", "Alex"},
                    {"session_id", "FUZZSESS23"},
                    {"relay_url", "https://relay.example"},
                    {"api_url", ""},
                    {"created_at", FUZZ_NOW},
                    {"updated_at", FUZZ_NOW},
                    {"last_connected_at", 0},
                    {"expires_at", nullptr},
                    {"contact_expires_at", FUZZ_NOW + 86400},
                    {"secret", "protected-secret-text"}};
    ConfigFields fields;
    fields.display_name = "Sam";
    fields.contacts = json::array({contact});
    // Uses the same indentation and ASCII escaping as the layout the config target checks.
    out.write("config", "saved", make_config(fields).dump(2, ' ', true));
    out.write("config", "loose", R"({"auto_download":"no","relay_url":"","save_dir":0})");
    out.write("config", "array", "[1,2]");

    // Lacks an id and most other members, has spaces around its secret and a number written as
    // text; with the bare string beside it in the array, it drives the loader's handling of
    // incomplete records.
    json partial = {{"session_id", "abcdefghjk"}, {"secret", " s "}, {"last_connected_at", "12"}};
    out.write("contacts", "book",
              json({{"contacts", json::array({contact, partial, "not a record"})}}).dump());
    out.write("contacts", "not_a_book", R"({"contacts":{"id":"x"}})");
}

void relay_requests(SeedWriter& out) {
    const std::string session = fuzz::fixed_pair_code().session_id;
    const std::string messages = "/v1/sessions/" + session + "/messages";
    const std::string chunk = "/v1/sessions/" + session + "/files/AAAAAAAAAAAAAAAAAAAAAA/chunks/0";
    // Order counts: the target makes an empty store for each input, so the message and the chunk
    // must be posted before the requests that read or delete them.
    const std::string conversation =
        http_request("POST " + messages, "Content-Type: application/json\r\n",
                     R"({"type":"hello","sender":"PEERCL23","version":1})") +
        http_request("GET " + messages + "?after=0&exclude=OWNCLI23", "", "") +
        http_request("POST " + chunk, "", std::string(28, 'c')) +
        http_request("GET " + chunk, "X-Maelstrand-Retain-Chunk: 1\r\n", "") +
        http_request("DELETE " + chunk, "", "");
    out.write("relay_http", "open_conversation", byte(0) + conversation);
    out.write(
        "relay_http", "access_key",
        byte(1) +
            http_request("GET " + messages,
                         "X-Maelstrand-Relay-Key: " + std::string(fuzz::RELAY_ACCESS_KEY) + "\r\n",
                         ""));
    // Signed with the secret the target's token policy holds, for the session named in the path,
    // and dated an hour past the fixed clock.
    tokens::TokenSigner signer(fuzz::fixed_token_secret());
    out.write("relay_http", "relay_token",
              byte(3) + http_request(
                            "GET " + chunk,
                            "X-Maelstrand-Relay-Token: " +
                                signer.issue_relay_token(session, "fuzz-account", FUZZ_NOW + 3600) +
                                "\r\n",
                            ""));
    out.write("relay_http", "health", byte(0) + http_request("GET /health", "", ""));
}

// The account target replaces "{credential}" and "{contact_token}" by its account's own, which
// have the same lengths as those of a fixture made here.
void account_requests(SeedWriter& out, const fs::path& scratch) {
    const fuzz::AccountFixture account(scratch);
    auto post = [&](const std::string& path, const std::string& headers, const std::string& body) {
        // The body keeps its placeholders, but Content-Length counts the expanded text: replacing
        // the 15 characters of "{contact_token}" by a token of N adds N - 15. With the unexpanded
        // length, the server would misjudge where the body ends. Placeholders in headers need no
        // such care.
        return http_request("POST " + path, headers + "Content-Type: application/json\r\n", body,
                            account.expand(body).size());
    };
    out.write("account_http", "invite_then_refresh",
              post("/v1/invites", "Authorization: Bearer {credential}\r\n",
                   R"({"session_id":"FUZZSESS23"})") +
                  post("/v1/contacts/refresh", "", R"({"contact_token":"{contact_token}"})"));
    // Platform and versions are literals here and do not follow APP_PLATFORM or APP_VERSION when
    // those change.
    out.write("account_http", "updates",
              http_request("GET /v1/updates/windows?version=0.3.11", "", "") +
                  http_request("GET /v1/updates/windows/download", "", "") +
                  http_request("GET /v1/updates/windows/0.3.12/installer", "", ""));
    out.write("account_http", "unknown_credential",
              post("/v1/invites", "Authorization: Bearer nope\r\n", R"({"session_id":"x"})"));
}

}  // namespace

// Exits with 2 for wrong usage and 1 when a writer throws; seeds written before the failure stay
// in the folder.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_corpus FOLDER\n");
        return 2;
    }
    try {
        SeedWriter out{fs::path(argv[1])};
        pair_codes(out);
        invites(out);
        encodings(out);
        hellos(out);
        envelopes(out);
        offers(out);
        direct_streams(out);
        local_state(out);
        relay_requests(out);
        account_requests(out, fuzz::scratch_folder() / "account");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_fuzz_corpus: %s\n", error.what());
        return 1;
    }
    return 0;
}
