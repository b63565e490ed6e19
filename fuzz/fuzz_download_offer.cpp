// The download worker's reading of a peer's file offer, on any JSON as the offer: everything it
// takes from the offer before the first network request. That is the file id check, the file
// name and partial path, the offer's numbers and salt, the file key, the streaming, hash and
// direct-path members, the verdict on a partial file left by an earlier run, and the progress
// arithmetic and events that the offer's numbers feed.
//
// Failures are the offer reader's std::invalid_argument and the direct reader's DirectError
// only. The file name is one path component, so the partial file lies in the destination
// folder; the resume point is 0, the chunk count, or a chunk index between them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/crypto.h"
#include "fuzz/support/fuzz_support.h"
#include "session/direct_transfer.h"
#include "session/relay_download.h"
#include "session/transfer_files.h"
#include "session/transfer_records.h"

using namespace maelstrand;
namespace fs = std::filesystem;

namespace {

// Lengths of the partial file an earlier run may have left: empty, and a few chunks' worth of
// the small chunk sizes a fuzzer finds first.
constexpr std::size_t PARTIAL_LENGTHS[] = {0, 1000};

const fs::path& destination() {
    static const fs::path dir = [] {
        fs::path path = fuzz::scratch_folder() / "downloads";
        fs::create_directories(path);
        return path;
    }();
    return dir;
}

void check_file_name(const std::string& filename, const std::string& file_id) {
    fuzz::require(!filename.empty() && filename != "." && filename != "..",
                  "a received file has a name");
    fuzz::require(filename.find_first_of("/\\") == std::string::npos,
                  "a received file's name has no separator");
    fuzz::require(std::none_of(filename.begin(), filename.end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
                  "a received file's name has no control character");
    fuzz::require(_partial_path(destination(), filename, file_id).parent_path() == destination(),
                  "the partial file lies in the destination folder");
}

// The resume verdict on a partial file of `length` bytes, then the start line and the progress
// figures the worker reports from there.
void resume(const fs::path& partial, std::size_t length, const OfferNumbers& numbers,
            const TransferRef& ref) {
    std::ofstream(partial, std::ios::binary | std::ios::trunc) << std::string(length, 'p');
    Sha256 digest;
    std::int64_t start = _prepare_partial_download(partial, numbers.size, numbers.chunk_size,
                                                   numbers.total_chunks, digest);
    fuzz::require(
        start == 0 || start == numbers.total_chunks || (start > 0 && start < numbers.total_chunks),
        "the download resumes at 0, at the end or at a chunk in between");
    std::int64_t received =
        path_taken(partial)
            ? std::min(numbers.size, static_cast<std::int64_t>(fs::file_size(partial)))
            : 0;
    transfer_event(ref, TransferStep::resuming, "Resuming", {received, 0, 0},
                   _transfer_percent(received, numbers.size));
    // The bytes done are what is really on disk: the kept prefix, then that and one chunk of
    // the largest size the relay stores; the offer's own numbers say nothing about them.
    const MonotonicTime started = monotonic_now();
    const std::int64_t one_chunk = std::min(numbers.chunk_size, MAX_CHUNK_SIZE);
    for (std::int64_t done : {received, received + one_chunk}) {
        transfer_event(ref, TransferStep::downloaded, "Downloaded",
                       _transfer_metrics(done, numbers.size, started),
                       _transfer_percent(done, numbers.size));
    }
    receive_error_event(ref, "failed", received, path_taken(partial));
    cancelled_event(ref);
    std::error_code ignored;
    fs::remove(partial, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto offer = fuzz::parse_json(fuzz::as_text(data, size));
    if (!offer)
        return 0;
    const std::string file_id = json_text(*offer, "file_id");
    if (!is_valid_file_id(file_id))
        return 0;
    const std::string filename = _safe_filename(json_text(*offer, "filename"));
    check_file_name(filename, file_id);
    TransferRef ref{file_id, "receive", filename,
                    offer->contains("size") ? (*offer)["size"] : json(0)};

    OfferNumbers numbers;
    try {
        numbers = read_offer_numbers(*offer);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    fuzz::require(numbers.chunk_size >= 1, "the chunk size is at least 1");
    derive_file_key(fuzz::fixed_master_key(), file_id, numbers.salt);
    offer_is_streaming(*offer);
    offer_sha256(*offer);
    if (direct::_offer_has_direct_transfer(*offer)) {
        try {
            direct::read_direct_offer(*offer, std::string(fuzz::PEER_CLIENT_ID));
        } catch (const direct::DirectError&) {
        }
    }
    const fs::path partial = _partial_path(destination(), filename, file_id);
    for (std::size_t length : PARTIAL_LENGTHS)
        resume(partial, length, numbers, ref);
    return 0;
}
