/*
 * Runs work on its own threads and ends it through one stop event, which its waits and cancel
 * checks read.
 */
#include "tests/support/offline_context.h"

#include <stdexcept>

namespace maelstrand::test {

OfflineContext::OfflineContext(const std::string& relay_url)
    : session_id_(generate_pair_code().session_id),
      client_id_(new_client_id()),
      keys_{random_bytes(32), random_bytes(32), "offline"},
      relay_(relay_url) {
    options_.relay_outage_seconds = 0;
}

OfflineContext::~OfflineContext() {
    stop();
    // The workers hold a reference to this object, so its members must outlast them.
    threads_->wait_idle(30);
}

void OfflineContext::stop() {
    // Set before the wake, so that a worker woken here finds stopping() true.
    stop_.set();
    signals_.wake();
}

void OfflineContext::post_secure(const std::string& kind, const json&, const std::string&) {
    throw std::runtime_error("No peer to post " + kind + " to.");
}

bool OfflineContext::spawn(std::function<void(TransferContext&)> work) {
    threads_->spawn([this, work = std::move(work)] { work(*this); });
    return true;
}

}  // namespace maelstrand::test
