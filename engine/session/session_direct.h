// DirectPath: the session's side of the direct LAN path. It hands the direct transfer module
// what it needs from the session (ids, the accepted peer, the transfer's key and numbers, the
// cancellation test, the direct-failure reports, the time-outs) and routes the module's progress
// through the worker's ProgressGate.
//
// Threading: made and used on one transfer's worker thread; it owns nothing but its reference to
// the context. The sockets belong to the direct module's calls and the listener to the send
// worker.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "session/direct_transfer.h"
#include "session/transfer_context.h"

namespace maelstrand {

class DirectPath {
  public:
    explicit DirectPath(TransferContext& context) : context_(context) {}

    // ---- Sender ----
    // Nothing when this computer has no usable address or the socket cannot be set up (logged).
    std::optional<direct::DirectListener> create_listener();
    // The offer's direct_transfer object for this listener.
    json transfer_block(const direct::DirectListener& listener);
    // Streams the file over the listener's first authenticated connection; returns its SHA-256.
    // Fails (the caller falls back to the relay) on the peer's failure report, the accept
    // deadline or a broken stream; TransferCancelled on cancel and stop.
    std::string send_file(const std::filesystem::path& path, const FileDescription& file,
                          const Bytes& file_key, direct::DirectListener& listener,
                          ProgressGate& gate);

    // ---- Receiver ----
    // Receives the file into the partial file; returns the SHA-256 of what it wrote.
    std::string download(const json& offer, const std::filesystem::path& partial_path,
                         const FileDescription& file, const Bytes& file_key, ProgressGate& gate);
    // Tells the sender that this side gave up (or skipped) the direct path, with the transfer
    // retries; when every attempt fails it logs "Could not notify sender of direct fallback:
    // {exc}" and returns, since the caller goes on through the relay either way.
    // TransferCancelled passes.
    void notify_failed(const std::string& file_id, const std::string& filename,
                       const std::string& reason);

  private:
    direct::DirectTransfer transfer_for(const FileDescription& file, const Bytes& file_key) const;
    direct::DirectHooks hooks_for(const std::string& file_id, std::int64_t size,
                                  ProgressGate& gate);

    TransferContext& context_;
};

}  // namespace maelstrand
