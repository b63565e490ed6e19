// TransferSignals: what the peer tells the transfers in progress, and the waits of the workers
// that need it. The poll thread's dispatcher writes; send and download workers read and wait.
//
//   chunk acknowledgements  per streaming send, from track_acks() until forget_acks(); the
//                           acknowledgements of an untracked file id are dropped
//   final hashes            the sender's file_complete, by file id, until a download takes it
//                           (one that nobody waits for stays and serves a later download)
//   direct failures         file ids whose receiver gave up or skipped the direct path; they
//                           stay for the life of the session
//   receipts                per send, from track_receipt() until forget_receipt()
//   resume requests         per send: the receiver's word on where to start (track_resume)
//   resume answers          per download: the sender's answer to that word (track_resume)
//
// Threading: any thread. One lock guards the tables and is never held during I/O or while
// calling out, except for the cancellation test a wait passes in, which takes the session's
// cancel lock inside it (that lock is always the inner one). A change wakes only the waits of
// its file id; wake() ends every wait early for a new look at its cancellation test; the
// session calls it on cancel and stop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/sync.h"

namespace maelstrand {

class TransferSignals {
  public:
    using Cancelled = std::function<bool()>;
    using WindowOpen = std::function<bool(const std::set<std::int64_t>& acked)>;

    void track_acks(const std::string& file_id);
    void forget_acks(const std::string& file_id);
    void remember_ack(const std::string& file_id, std::int64_t index);
    // Whether `open` holds for the acknowledgements of `file_id` now.
    bool window_open(const std::string& file_id, const WindowOpen& open) const;
    // Waits up to `seconds` until `open` holds or `cancelled()` does; returns whether `open`
    // holds.
    bool wait_for_window(const std::string& file_id, const WindowOpen& open, double seconds,
                         const Cancelled& cancelled);

    // Replaces an earlier hash of the same id.
    void remember_hash(const std::string& file_id, const std::string& sha256);
    // Takes the hash of `file_id` out, waiting up to `seconds` for it; nullopt when none came in
    // time or `cancelled()` held first.
    std::optional<std::string> take_hash(const std::string& file_id, double seconds,
                                         const Cancelled& cancelled);

    void remember_direct_failure(const std::string& file_id);
    // Nothing for an empty id.
    void forget_direct_failure(const std::string& file_id);
    bool direct_failed(const std::string& file_id) const;

    // The receiver's receipt of a transfer: status "received", "failed" or "cancelled" with
    // the hash or the reason. A later one of the same id replaces the earlier. Kept only for
    // transfers this side sends (track_receipt until forget_receipt), so a peer cannot make
    // the table grow.
    struct Receipt {
        std::string status;
        std::string sha256;
        std::string reason;
    };
    void track_receipt(const std::string& file_id);
    void forget_receipt(const std::string& file_id);
    // Whether the id is tracked (the receipt was kept).
    bool remember_receipt(const std::string& file_id, Receipt receipt);
    // The receipt of `file_id`, waiting up to `seconds` for it; nullopt when none came in time
    // or `cancelled()` held first.
    std::optional<Receipt> wait_for_receipt(const std::string& file_id, double seconds,
                                            const Cancelled& cancelled);

    // A resume exchange: the receiver asks to start at `chunk`, its kept prefix hashing to
    // `prefix_sha256`; the sender answers with the chunk it goes on from (`chunk`, or 0 when the
    // prefix is not that of its file) and how many chunks from 0 it had uploaded by then
    // (`uploaded`). Kept only for ids tracked on the side that waits for them.
    struct Resume {
        std::int64_t chunk = 0;
        std::int64_t uploaded = 0;
        std::string prefix_sha256;
        bool resend = false;  // a request after the relay lost the transfer's chunks
    };
    enum class ResumeRole { request, answer };
    void track_resume(ResumeRole role, const std::string& file_id);
    void forget_resume(ResumeRole role, const std::string& file_id);
    void remember_resume(ResumeRole role, const std::string& file_id, Resume resume);
    // Takes the request or answer of `file_id` out, waiting up to `seconds` for it.
    std::optional<Resume> take_resume(ResumeRole role, const std::string& file_id, double seconds,
                                      const Cancelled& cancelled);

    void wake();

  private:
    mutable std::mutex mutex_;
    // By file id: a change of one transfer wakes only the workers of that transfer.
    KeyedWakeups<std::string> wakeups_;
    std::map<std::string, std::set<std::int64_t>> acks_;
    std::map<std::string, std::string> hashes_;
    std::set<std::string> direct_failures_;
    std::map<std::string, std::optional<Receipt>> receipts_;
    std::map<std::string, std::optional<Resume>> resume_requests_;
    std::map<std::string, std::optional<Resume>> resume_answers_;
    std::map<std::string, std::optional<Resume>>& resumes(ResumeRole role) {
        return role == ResumeRole::request ? resume_requests_ : resume_answers_;
    }
};

}  // namespace maelstrand
