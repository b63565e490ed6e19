/*
 * Runs file transfers between two paired clients and gathers the figures that tests and benchmarks
 * compare. A transfer is followed through bob's event log: the offer supplies the file id, and
 * that id picks out the final event. Other helpers look at the relay from outside, through its
 * data folder and its log, or measure hashing and disk writes alone as reference rates.
 */
#include "tests/support/transfer_runs.h"

#include <sstream>
#include <stdexcept>

#include "session/transfer_files.h"
#include "tests/support/files.h"
#include "tests/support/transfers.h"

namespace maelstrand::test {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

SessionOptions relay_only_options() {
    SessionOptions options;
    // The other default capabilities stay in place; only the direct path is taken out.
    options.capabilities.erase(DIRECT_TRANSFER_CAPABILITY);
    return options;
}

std::size_t stored_chunk_files(const fs::path& relay_data_dir) {
    const fs::path root = relay_data_dir / "chunks";
    std::error_code ec;
    // A relay without a chunk folder counts as holding no chunks.
    if (!fs::exists(root, ec))
        return 0;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        files += entry.is_regular_file();
    return files;
}

std::vector<std::pair<std::string, std::int64_t>> chunk_requests(RelayProcess& relay,
                                                                 const std::string& file_id) {
    std::vector<std::pair<std::string, std::int64_t>> requests;
    const std::string marker = "/files/" + file_id + "/chunks/";
    std::istringstream log(relay.process().stderr_text());
    for (std::string line; std::getline(log, line);) {
        auto at = line.find(marker);
        // Only requests that moved a chunk: a fetch before the upload is answered 404.
        if (at == std::string::npos || line.find(" 200 ", at) == std::string::npos)
            continue;
        // "... METHOD /v1/sessions/{id}/files/{file}/chunks/{index} STATUS ..."
        const auto path_start = line.rfind(' ', at);
        // In "x GET /v1/sessions/s/files/f/chunks/7 200 y" the search runs backwards from the
        // marker: the nearest space starts the path, the one before it precedes "GET". With no
        // earlier space, npos + 1 wraps to 0 and the method starts the line. stoll then reads "7
        // 200 y" and stops after 7.
        const auto method_start = line.rfind(' ', path_start - 1) + 1;
        requests.emplace_back(line.substr(method_start, path_start - method_start),
                              std::stoll(line.substr(at + marker.size())));
    }
    return requests;
}

// Counts every match instead of stopping at the first, so a transfer that wrongly ended twice
// shows up as 2.
std::size_t count_finals(const EventLog& log, const std::string& id) {
    std::size_t finals = 0;
    for (const auto& e : log.all())
        finals += is_final_transfer_event(e, id);
    return finals;
}

ReceivedFile send_and_receive(PairedClients& pair, const fs::path& source,
                              const fs::path& destination, std::chrono::milliseconds timeout) {
    const std::string name = source.filename().string();
    const auto sent_at = Clock::now();
    pair.alice().session->send_file(source);
    // The timeout applies to this wait and again to the one for the final event, so the whole call
    // can take about twice as long.
    std::optional<json> offer = wait_for_offer(pair.bob().events, name, timeout);
    if (!offer)
        throw std::runtime_error("no offer of " + name + " arrived:\n" +
                                 pair.alice().events.dump());
    ReceivedFile result;
    result.offer = *offer;
    const std::string id = json_text(result.offer, "file_id");
    const auto download_at = Clock::now();
    pair.bob().session->download_offer(result.offer, destination);
    std::optional<RecordedEvent> done = wait_for_final(pair.bob().events, id, timeout);
    if (!done) {
        throw std::runtime_error("the download of " + name + " did not end:\n" +
                                 pair.alice().events.dump() + pair.bob().events.dump());
    }
    result.seconds_from_send = seconds_since(sent_at);
    result.seconds_from_download = seconds_since(download_at);
    // A transfer that ended in an error or was cancelled is returned like any other; only a
    // missing event throws. Callers must look at the outcome before they use the times.
    result.outcome = *done;
    return result;
}

// Both paths are built from dir, so dir has to stay the first member of the struct: members are
// initialised in the order of their declaration.
PayloadFolder::PayloadFolder(std::int64_t size)
    : source(dir / "payload.bin"), received(dir / "received") {
    make_file(source, size, 42);
    std::filesystem::create_directory(received);
}

double sha256_rate(std::int64_t bytes) {
    // Filled before the clock starts, so that allocating and first touching the memory is not
    // timed.
    Bytes buffer(64 * MiB, 0x5a);
    Sha256 digest;
    const auto start = Clock::now();
    for (std::int64_t done = 0; done < bytes; done += static_cast<std::int64_t>(buffer.size())) {
        digest.update(buffer.data(), buffer.size());
    }
    digest.finish();
    // Megabytes are decimal here: 64 MiB, or 67,108,864 bytes, in half a second gives about 134.2.
    return static_cast<double>(bytes) / 1e6 / seconds_since(start);
}

double file_write_rate(const std::filesystem::path& folder, std::int64_t bytes) {
    const Bytes buffer(choose_chunk_size(bytes), 0x5a);
    const std::filesystem::path path = folder / "write-rate.bin";
    const auto start = Clock::now();
    {
        AppendFile file(path);
        for (std::int64_t done = 0; done < bytes;
             done += static_cast<std::int64_t>(buffer.size())) {
            file.write(buffer.data(), buffer.size());
        }
        // Closed before the clock is read, so the cost of closing is part of the rate.
        file.close();
    }
    const double rate = static_cast<double>(bytes) / 1e6 / seconds_since(start);
    // Deleted only after the rate is worked out, which keeps the deletion out of the figure.
    std::filesystem::remove(path);
    return rate;
}

}  // namespace maelstrand::test
