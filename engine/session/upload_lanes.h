// UploadLanes: the threads on which a send encrypts and uploads its chunks while its worker reads
// and hashes the next one. A fixed number of lanes per send, each on a thread of its own (and so,
// through RelayClient, on a connection of its own); a lane takes one chunk at a time.
//
// Threading: submit(), take_finished() and close() belong to the one worker that owns the
// lanes. The work function runs on the lanes' threads and must only touch its chunk and what is
// safe to share. Every lane thread is joined by close() or the destructor, on every path.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/bytes.h"

namespace maelstrand {

class UploadLanes {
  public:
    struct Chunk {
        std::int64_t index = 0;
        std::size_t length = 0;  // plaintext bytes, at buffer.data() + GCM_NONCE_BYTES
        Bytes buffer;            // with room for length + CHUNK_OVERHEAD
    };
    struct Finished {
        Chunk chunk;  // its buffer goes back to the worker for a later chunk
        std::exception_ptr failure;
    };
    using Work = std::function<void(Chunk&)>;

    // Starts `lanes` threads that run `work` on each submitted chunk; what it throws is that
    // chunk's failure.
    UploadLanes(int lanes, Work work);
    // close().
    ~UploadLanes();
    UploadLanes(const UploadLanes&) = delete;
    UploadLanes& operator=(const UploadLanes&) = delete;

    // Queues a chunk for the next free lane. The caller keeps no more chunks submitted and not
    // yet taken back than there are lanes.
    void submit(Chunk chunk);
    // The chunks finished since the last call, in the order they finished; waits up to `wait`
    // for the first when there is none. Fails when a lane ended without reporting its chunk.
    std::vector<Finished> take_finished(std::chrono::milliseconds wait);
    // Lets a chunk being worked on finish (a chunk still queued is dropped unstarted) and joins
    // every lane. What finished stays there for take_finished(). Idempotent.
    void close();

  private:
    void run_lane() noexcept;

    Work work_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable finished_changed_;
    std::deque<Chunk> queue_;
    std::vector<Finished> finished_;
    bool closing_ = false;
    std::atomic<bool> broken_{false};
    std::vector<std::thread> threads_;
};

}  // namespace maelstrand
