#include "cli/input_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "cli/client_events.h"

namespace maelstrand::cli {
namespace {

constexpr int POLL_SLICE_MILLISECONDS = 200;
constexpr std::size_t READ_BLOCK_BYTES = 4096;

void post_line(EventQueue& queue, std::string line) {
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    queue.post(INPUT_LINE_EVENT, {{"text", std::move(line)}});
}

}  // namespace

InputReader::InputReader(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {
    thread_ = std::thread([this] { run(); });
}

InputReader::~InputReader() {
    stop_ = true;
    thread_.join();
}

void InputReader::post_lines(std::string& pending) {
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
        post_line(*queue_, pending.substr(start, end - start));
    pending.erase(0, start);
}

void InputReader::run() {
    std::string pending;
    char block[READ_BLOCK_BYTES];
    while (!stop_) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        int ready = ::poll(&input, 1, POLL_SLICE_MILLISECONDS);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            continue;
        ssize_t got = ready < 0 ? -1 : ::read(STDIN_FILENO, block, sizeof block);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            break;
        pending.append(block, static_cast<std::size_t>(got));
        post_lines(pending);
    }
    if (stop_)
        return;
    if (!pending.empty())
        post_line(*queue_, std::move(pending));
    queue_->post(INPUT_CLOSED_EVENT, json::object());
}

}  // namespace maelstrand::cli
