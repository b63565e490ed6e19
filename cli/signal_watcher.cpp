#include "cli/signal_watcher.h"

#include <unistd.h>

#include <ctime>

#include "cli/client_events.h"
#include "cli/outcome.h"

namespace maelstrand::cli {
namespace {

// How long the watcher waits for a signal before it looks at its stop flag again.
constexpr long WAIT_SLICE_NANOSECONDS = 200'000'000;

}  // namespace

SignalWatcher::SignalWatcher(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, &previous_mask_);
    thread_ = std::thread([this] { run(); });
}

SignalWatcher::~SignalWatcher() {
    stop_ = true;
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

void SignalWatcher::run() {
    bool interrupted = false;
    const timespec slice{0, WAIT_SLICE_NANOSECONDS};
    while (!stop_) {
        int signal = sigtimedwait(&signals_, nullptr, &slice);
        if (signal <= 0)
            continue;
        if (interrupted)
            _exit(EXIT_SIGNAL_BASE + signal);
        interrupted = true;
        queue_->post(INTERRUPT_EVENT, json::object());
    }
}

}  // namespace maelstrand::cli
