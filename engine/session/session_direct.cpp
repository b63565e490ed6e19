/*
 * Adapts the session's context to the direct module's free functions. Each send or download copies
 * the ids, the file's numbers and the key into a DirectTransfer and builds hooks, through which
 * the running stream tests cancellation, reports events and learns that the peer gave up. Both are
 * built afresh for each call, so nothing carries over from one to the next. A failed direct path
 * is reported through the session's ordered queue, not over the direct connection.
 */
#include "session/session_direct.h"

#include "session/session.h"

namespace maelstrand {
namespace fs = std::filesystem;

bool _offer_has_direct_transfer(const json& offer) {
    return direct::_offer_has_direct_transfer(offer);
}

direct::DirectTransfer DirectPath::transfer_for(const FileDescription& file,
                                                const Bytes& file_key) const {
    direct::DirectTransfer transfer;
    transfer.session_id = context_.session_id();
    transfer.file_id = file.file_id;
    transfer.filename = file.filename;
    transfer.size = file.size;
    transfer.chunk_size = file.chunk_size;
    transfer.total_chunks = file.chunks;
    transfer.file_key = file_key;
    transfer.own_client_id = context_.client_id();
    // Without an accepted peer the id is left empty here and nothing throws, so a caller that
    // needs a peer must have made sure of one before.
    transfer.peer_id = context_.peer_id().value_or("");
    return transfer;
}

direct::DirectHooks DirectPath::hooks_for(const std::string& file_id, std::int64_t size,
                                          ProgressGate& gate) {
    // The hooks outlive no call of this object, but hold the context itself all the same.
    TransferContext* context = &context_;
    direct::DirectHooks hooks;
    hooks.raise_if_cancelled = [context, file_id] { raise_if_cancelled(*context, file_id); };
    // The gate is captured by reference and must outlive the hooks, while the id and size are
    // copies.
    hooks.emit = [context, size, &gate](const std::string& type, const json& payload) {
        if (type != "transfer") {
            context->emit(type, payload);
        } else if (json_text(payload, "step") == step_name(TransferStep::direct)) {
            // The flag turns true once bytes_done reaches the size: for 1000 bytes, 999 gives
            // false and 1000 gives true. A missing bytes_done counts as 0, which already completes
            // an empty file.
            gate.progress(payload, _safe_int(payload.value("bytes_done", json(0))) >= size);
        } else {
            // Transfer events of every other step are changes of state, not byte counts, so they
            // carry no completion flag.
            gate.step(payload);
        }
    };
    hooks.peer_gave_up = [context, file_id] { return context->signals().direct_failed(file_id); };
    hooks.timeouts = context_.options().direct_timeouts;
    return hooks;
}

std::optional<direct::DirectListener> DirectPath::create_listener() {
    return direct::_create_direct_listener(
        direct::_local_direct_hosts(),
        [this](const std::string& text) {
            context_.emit("log", {{"text", text}});
        },
        context_.options().direct_timeouts.accept_poll_seconds);
}

json DirectPath::transfer_block(const direct::DirectListener& listener) {
    return direct::direct_transfer_block(listener, context_.client_id(), unix_now(),
                                         context_.options().direct_timeouts.accept_seconds);
}

std::string DirectPath::send_file(const fs::path& path, const FileDescription& file,
                                  const Bytes& file_key, direct::DirectListener& listener,
                                  ProgressGate& gate) {
    return direct::_send_file_direct(path, transfer_for(file, file_key), listener,
                                     hooks_for(file.file_id, file.size, gate));
}

std::string DirectPath::download(const json& offer, const fs::path& partial_path,
                                 const FileDescription& file, const Bytes& file_key,
                                 ProgressGate& gate) {
    return direct::_download_direct_offer(offer, partial_path, transfer_for(file, file_key),
                                          hooks_for(file.file_id, file.size, gate));
}

void DirectPath::notify_failed(const std::string& file_id, const std::string& filename,
                               const std::string& reason) {
    try {
        with_retries(
            context_,
            [&] {
                // Passing the file id lets a cancel of this transfer end the wait for the post,
                // where an empty id would heed only the session's stop.
                context_.post_secure(
                    "file_direct_failed",
                    file_direct_failed_record(file_id, filename, reason, unix_now()), file_id);
            },
            direct::DIRECT_NOTIFY_LABEL);
    } catch (const TransferCancelled&) {
        // Caught ahead of the general handler, so that a cancel or a stop ends the worker instead
        // of being logged as a failed notice.
        throw;
    } catch (const std::exception& error) {
        context_.emit("log", {{"text", std::string("Could not notify sender of direct fallback: ") +
                                           error.what()}});
    }
}

}  // namespace maelstrand
