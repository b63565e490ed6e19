// The direct LAN path's entry points for an engine that carries files through the relay only:
// the sender never opens a listener, so no offer carries a direct block, and the receiver treats
// every offer as one without. The direct transfer module takes this file's place; nothing else
// in the transfer workers changes when it does.
#include <memory>
#include <stdexcept>

#include "engine/session.h"

namespace maelstrand {

struct DirectListener {};

void DirectListenerCloser::operator()(DirectListener* listener) const {
    std::default_delete<DirectListener>()(listener);
}

bool _offer_has_direct_transfer(const json&) {
    return false;
}

DirectListenerHandle SecureSession::_create_direct_listener() {
    return nullptr;
}

json SecureSession::_direct_transfer_block(const DirectListener&) {
    return nullptr;
}

std::string SecureSession::_send_file_direct(const std::filesystem::path&, const std::string&,
                                             const std::string&, std::int64_t, std::int64_t,
                                             std::int64_t, const Bytes&, DirectListener&) {
    throw std::runtime_error("Direct transfer listener is not available.");
}

void SecureSession::_forget_direct_failure(const std::string& file_id) {
    if (file_id.empty())
        return;
    std::lock_guard lock(_direct_failure_mutex);
    _direct_failures.erase(file_id);
    _direct_failure_condition.notify_all();
}

std::string SecureSession::_download_direct_offer(const json&, const std::filesystem::path&,
                                                  const std::string&, const std::string&,
                                                  std::int64_t, std::int64_t, std::int64_t,
                                                  const Bytes&) {
    throw std::runtime_error("No direct transfer details were provided.");
}

void SecureSession::_notify_file_direct_failed(const std::string&, const std::string&,
                                               const std::string&) {}

}  // namespace maelstrand
