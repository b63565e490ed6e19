// Test support: whole file transfers between two paired clients, as the direct and relay tests
// and the transfer benchmarks run them: the options of a client whose files must go through the
// relay, the relay's stored chunk files, one send-and-receive from alice to bob, the count of
// final events, and the single-core SHA-256 rate that benchmarks compare against.
//
// Threading: plain functions on the caller's thread; send_and_receive waits, bounded, on the
// clients' event logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "session/session.h"
#include "tests/support/events.h"
#include "tests/support/pairing.h"
#include "tests/support/process.h"

namespace maelstrand::test {

// Everything this client can do except the direct path: a peer announcing this set is always
// served through the relay.
SessionOptions relay_only_options();

// Regular files below the relay's chunk store: every chunk it holds, of every session.
std::size_t stored_chunk_files(const std::filesystem::path& relay_data_dir);

// Chunk requests of one file that moved a chunk, from the relay's access log on its standard
// error, in the order served: {method, chunk index}.
std::vector<std::pair<std::string, std::int64_t>> chunk_requests(RelayProcess& relay,
                                                                 const std::string& file_id);

// How many final events of transfer `id` the log holds (one, for a transfer that ended).
std::size_t count_finals(const EventLog& log, const std::string& id);

// One file from alice to bob as a user meets it: alice sends, bob downloads the offer into
// `destination`. Fails with std::runtime_error (carrying the event logs) when no offer comes or
// the download does not end within `timeout`.
struct ReceivedFile {
    json offer;
    RecordedEvent outcome;             // bob's final event: "received", "error" or "cancelled"
    double seconds_from_send = 0;      // send_file to bob's final event
    double seconds_from_download = 0;  // download_offer to bob's final event
};
ReceivedFile send_and_receive(PairedClients& pair, const std::filesystem::path& source,
                              const std::filesystem::path& destination,
                              std::chrono::milliseconds timeout);

// A temporary folder for a benchmark's transfer: "payload.bin" of `size` bytes of known content
// and an empty "received" folder.
struct PayloadFolder {
    explicit PayloadFolder(std::int64_t size);
    TempDir dir;
    std::filesystem::path source;
    std::filesystem::path received;
};

// Single-core SHA-256 over an in-memory buffer, `bytes` in total, in MB/s.
double sha256_rate(std::int64_t bytes);

// Writing a new file of `bytes` bytes into `folder` in chunk-sized pieces, as a receiver writes
// its partial file, in MB/s: the other floor of a transfer, which the disk sets. The file is
// deleted again.
//
// Called before a measured transfer it also levels the ground: on some virtual machines the
// first writes into memory the kernel has never handed out cost several times more than writes
// into memory it has freed (a plain dd of 1 GiB beside files it keeps runs at a fifth of the
// speed of one that follows a deleted file). Whatever runs first would otherwise pay for it,
// and a comparison run after it (scp, which copies after the received file was deleted) not.
double file_write_rate(const std::filesystem::path& folder, std::int64_t bytes);

}  // namespace maelstrand::test
