/*
 * Feeds termination requests into the event queue as INTERRUPT_EVENT items with an empty map as
 * payload, built in one of two ways. The Windows build shares the queue and the interrupted flag
 * between the system's handler thread and the watcher under one mutex, because a plain callback
 * has no object to reach them through. The other build waits for the blocked signals in run(),
 * which ends once the destructor sets the stop flag.
 */
#include "cli/signal_watcher.h"

#ifdef _WIN32
#include <windows.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#else
#include <unistd.h>

#include <ctime>
#endif

#include "cli/client_events.h"
#include "cli/outcome.h"

namespace maelstrand::cli {

#ifdef _WIN32

namespace {

// What the console handler reaches: the handler is a plain function the system calls.
std::mutex watched_lock;
std::shared_ptr<EventQueue> watched_queue;
bool interrupted = false;

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    std::lock_guard lock(watched_lock);
    // No queue means no watcher is alive. FALSE hands the event to the next handler, which by
    // default ends the process.
    if (!watched_queue)
        return FALSE;
    if (interrupted)
        _exit(EXIT_SIGNAL_BASE + SIGINT);
    interrupted = true;
    watched_queue->post(INTERRUPT_EVENT, json::object());
    return TRUE;
}

}  // namespace

SignalWatcher::SignalWatcher(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {
    {
        std::lock_guard lock(watched_lock);
        watched_queue = queue_;
        interrupted = false;
    }
    SetConsoleCtrlHandler(&on_console_event, TRUE);
}

SignalWatcher::~SignalWatcher() {
    SetConsoleCtrlHandler(&on_console_event, FALSE);
    std::lock_guard lock(watched_lock);
    watched_queue.reset();
}

#else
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
        // A timeout returns -1, as does a wait broken off by another handler; both lead back to
        // the stop flag.
        if (signal <= 0)
            continue;
        if (interrupted)
            _exit(EXIT_SIGNAL_BASE + signal);
        interrupted = true;
        queue_->post(INTERRUPT_EVENT, json::object());
    }
}

#endif

}  // namespace maelstrand::cli
