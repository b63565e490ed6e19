// What hostile clients can make the real relay process hold, with its default settings:
//  1. the relay's peak memory while many clients ask for the largest messages reply (about
//     8 MiB) and never read it;
//  2. the largest size its data folder reaches while many chunked uploads (no Content-Length)
//     push far more than the storage limit at once.
// Usage: bench_relay_bounds [--readers 400] [--uploads 20] [--upload-mib 60] [--limit-mib 1]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "net/relay_client.h"
#include "services/http/server.h"
#include "tests/support/figures.h"
#include "tests/support/files.h"
#include "tests/support/proc_status.h"
#include "tests/support/process.h"
#include "tests/support/raw_socket.h"

using namespace maelstrand;
namespace fs = std::filesystem;

namespace {

// Both scenarios use this one session, each on a relay of its own, so their stored data do not
// mix.
constexpr const char* SESSION = "ABCDEFGHIJ";

// The relay changes the folder during the walk, so errors go into codes instead of exceptions. A
// failed step ends the walk with the sum so far, and a root that cannot be opened gives 0.
std::uint64_t folder_bytes(const fs::path& root) {
    std::uint64_t bytes = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        // A code of its own, so that trouble with one entry does not end the walk through `ec`.
        std::error_code size_ec;
        if (it->is_regular_file(size_ec))
            bytes += it->file_size(size_ec);
    }
    return bytes;
}

void slow_readers(int readers) {
    test::RelayProcess relay;
    {
        RelayClient client(relay.url());
        // 128 messages with 63,000 bytes of padding are 8,064,000 bytes, about 7.7 MiB before the
        // JSON around them.
        const std::string pad(63'000, 'p');
        for (int i = 0; i < 128; ++i)
            client.post_message(SESSION, {{"n", i}, {"pad", pad}});
    }
    // A process's peak never falls by itself, so this reading holds the cost of storing the
    // messages, and growth beyond it comes from the readers.
    auto before = test::peak_resident_kib(relay.process().pid());
    const std::string request = std::string("GET /v1/sessions/") + SESSION +
                                "/messages?after=0 HTTP/1.1\r\nHost: relay\r\n\r\n";
    // The sockets stay open until the function returns, so the unread replies are still pending
    // when the second peak is read.
    std::vector<std::unique_ptr<test::LoopbackSocket>> sockets;
    int answered = 0;
    for (int i = 0; i < readers; ++i) {
        sockets.push_back(std::make_unique<test::LoopbackSocket>(relay.port()));
        // Reading stops at the end of the headers, which proves that the relay answered and leaves
        // the body waiting. A failed send counts as unanswered.
        if (sockets.back()->send_all(request))
            answered += sockets.back()->read_until("\r\n\r\n").rfind("HTTP/1.1 200", 0) == 0;
    }
    auto after = test::peak_resident_kib(relay.process().pid());
    std::printf(
        "slow readers: %d of %d answered; relay peak RSS %.1f MiB before, %.1f MiB with "
        "them (bound 256 MiB)\n",
        answered, readers, static_cast<double>(before) / 1024.0,
        static_cast<double>(after) / 1024.0);
}

void chunked_uploads(int uploads, std::int64_t upload_bytes, std::int64_t limit_bytes) {
    // All uploads share one session, so the session limit and the total limit are set to the same
    // value.
    test::RelayProcess relay({"--max-session-bytes", std::to_string(limit_bytes),
                              "--max-total-bytes", std::to_string(limit_bytes)});
    std::vector<std::unique_ptr<test::LoopbackSocket>> sockets;
    for (int i = 0; i < uploads; ++i) {
        sockets.push_back(std::make_unique<test::LoopbackSocket>(relay.port()));
        // Every upload has its own file id (F0, F1, ...), and all headers go out before any body,
        // so the requests are open together.
        sockets.back()->send_all(std::string("POST /v1/sessions/") + SESSION + "/files/F" +
                                 std::to_string(i) +
                                 "/chunks/0 HTTP/1.1\r\nHost: relay\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n");
    }
    // The chunk size is hexadecimal: 10000 is 65536, and it must match the length of the data or
    // the framing breaks.
    const std::string frame = "10000\r\n" + std::string(65536, 'u') + "\r\n";
    std::vector<bool> open(sockets.size(), true);
    std::uint64_t largest = 0;
    // `sent` counts the bytes of one upload. With the defaults, 60 MiB take 960 rounds, and the
    // first round alone offers 20 x 64 KiB = 1.25 MiB, more than the 1 MiB limit.
    for (std::int64_t sent = 0; sent < upload_bytes; sent += 65536) {
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (open[i])
                open[i] = sockets[i]->send_all(frame);
        }
        // The folder is sampled once a round, so this is the largest size seen at those moments.
        largest = std::max(largest, folder_bytes(relay.data_dir()));
    }
    int refused = 0;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        if (open[i])
            sockets[i]->send_all("0\r\n\r\n");
        // Sockets whose sending failed are read too, since the relay may have answered before it
        // stopped taking data.
        refused += sockets[i]->read_until("\r\n\r\n").rfind("HTTP/1.1 507", 0) == 0;
    }
    std::printf(
        "chunked uploads: %d x %.0f MiB against a %.1f MiB limit, %d refused with 507; "
        "data folder at most %.2f MiB\n",
        uploads, static_cast<double>(upload_bytes) / test::MiB,
        static_cast<double>(limit_bytes) / test::MiB, refused,
        static_cast<double>(largest) / test::MiB);
}

}  // namespace

int main(int argc, char** argv) {
    // Each of the 400 readers keeps a socket open here and another in the relay, which inherits
    // the raised limit.
    http::raise_descriptor_limit();
    auto readers = static_cast<int>(test::int_option(argc, argv, "--readers", 400));
    auto uploads = static_cast<int>(test::int_option(argc, argv, "--uploads", 20));
    auto upload_mib = test::int_option(argc, argv, "--upload-mib", 60);
    auto limit_mib = test::int_option(argc, argv, "--limit-mib", 1);
    slow_readers(readers);
    chunked_uploads(uploads, upload_mib * test::MiB, limit_mib * test::MiB);
    // The status does not depend on the figures, which are printed for the reader to judge.
    return 0;
}
