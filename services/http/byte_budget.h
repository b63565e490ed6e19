// ByteBudget: a number of bytes that many holders share, such as the memory of replies that
// wait for slow readers. A holder reserves what it may use before it builds anything, so the
// sum stays near the limit however many holders there are.
//
// Threading: every member is safe from any thread at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace maelstrand::http {

class ByteBudget {
  public:
    explicit ByteBudget(std::uint64_t limit) : limit_(limit) {}
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    // Reserves up to `wanted` bytes of what is left; returns how many (0 when none is left).
    std::uint64_t reserve_up_to(std::uint64_t wanted);
    // Adds `bytes` to what is held even beyond the limit, for the little a holder could not
    // avoid taking once its reservation was made.
    void add(std::uint64_t bytes) { held_.fetch_add(bytes); }
    void release(std::uint64_t bytes) { held_.fetch_sub(bytes); }
    // Hands `bytes` already reserved or added to a holder: they are released when the last copy
    // of the result goes. The budget must outlive it.
    std::shared_ptr<void> hold(std::uint64_t bytes);
    std::uint64_t held() const { return held_.load(); }

  private:
    const std::uint64_t limit_;
    std::atomic<std::uint64_t> held_{0};
};

}  // namespace maelstrand::http
