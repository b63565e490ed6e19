// The thread group every session runs its workers on.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/sync.h"

namespace maelstrand {
namespace {

// Work that ended leaves nothing of its own behind, even on a thread that waits idle for more,
// and the next work runs on that thread.
TEST(ThreadGroup, WorkThatEndedReleasesWhatItHeldAndTheNextRunsOnItsThread) {
    auto group = ThreadGroup::create();
    auto owner = std::make_shared<int>(1);
    std::weak_ptr<int> held = owner;
    std::thread::id first;
    group->spawn([owner = std::move(owner), &first] { first = std::this_thread::get_id(); });
    ASSERT_TRUE(group->wait_idle(10));
    EXPECT_TRUE(held.expired());
    EXPECT_EQ(group->running(), 0);

    std::thread::id second;
    group->spawn([&second] { second = std::this_thread::get_id(); });
    ASSERT_TRUE(group->wait_idle(10));
    EXPECT_EQ(second, first);
}

// Work never waits behind other work: each starts at once, on a thread of its own, however
// many run already and however many threads wait idle.
TEST(ThreadGroup, EveryWorkStartsAtOnceBesideTheOthers) {
    auto group = ThreadGroup::create();
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    std::set<std::thread::id> threads;
    bool all_met = true;
    auto meet = [&](int expected) {
        std::unique_lock lock(mutex);
        ++arrived;
        threads.insert(std::this_thread::get_id());
        changed.notify_all();
        if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= expected; }))
            all_met = false;
    };
    // A first round leaves its threads idle; the second asks for more than there are.
    for (int round : {3, 8}) {
        {
            std::lock_guard lock(mutex);
            arrived = 0;
            threads.clear();
        }
        for (int i = 0; i < round; ++i)
            group->spawn([&meet, round] { meet(round); });
        ASSERT_TRUE(group->wait_idle(30));
        EXPECT_TRUE(all_met) << round;
        EXPECT_EQ(threads.size(), static_cast<std::size_t>(round));
    }
}

}  // namespace
}  // namespace maelstrand
