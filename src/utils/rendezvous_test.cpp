/*
 * Checks the blocking hand-over, the cancellable wait and the saturating deadline arithmetic.
 * Because Send blocks, the hand-over tests run it on other threads while the test thread plays the
 * receiver, either sleeping in Wait on a shared wakeup or polling Pending. A value must be pending
 * before TryReceive can return it, and only that take lets the sender's future yield true. The
 * deadline tests need no threads and run tables of cases around the clock's end.
 */
#include "utils/rendezvous.h"

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::utils {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(RendezvousTest, SendReturnsOnlyOnceTheReceiverTookTheValue) {
  Wakeup wakeup;
  Rendezvous<int> rv(&wakeup);
  std::atomic<bool> returned = false;
  auto sender = std::async(std::launch::async, [&] {
    bool ok = rv.Send(7);
    // Set only after Send has come back, so a false reading later shows that the sender is still
    // blocked.
    returned = true;
    return ok;
  });
  // The worker's wait ends because something was offered.
  auto r = wakeup.Wait(Steady::now() + 5s, {}, [&] { return rv.Pending(); });
  ASSERT_EQ(r, WaitResult::kReady);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());  // offered but not taken yet
  EXPECT_EQ(rv.TryReceive(), 7);
  EXPECT_TRUE(sender.get());
  EXPECT_FALSE(rv.Pending());
  EXPECT_EQ(rv.TryReceive(), std::nullopt);
}

TEST(RendezvousTest, ClosedReceiverNeverBlocksTheSender) {
  // With no wakeup given, Send skips the notification, so the receiver below has to poll Pending.
  Rendezvous<int> rv;
  auto waiting = std::async(std::launch::async, [&] { return rv.Send(1); });
  std::this_thread::sleep_for(20ms);
  rv.Close();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(rv.Send(2));  // after the close: at once
  EXPECT_FALSE(rv.Pending());
  // Must precede the next Send: while closed, it would return false without offering anything and
  // the polling loop would never end.
  rv.Reopen();
  auto again = std::async(std::launch::async, [&] { return rv.Send(3); });
  while (!rv.Pending()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rv.TryReceive(), 3);
  EXPECT_TRUE(again.get());
}

TEST(RendezvousTest, CancelledSenderWithdrawsItsOffer) {
  Rendezvous<int> rv;
  std::stop_source stop;
  auto sender = std::async(std::launch::async, [&] { return rv.Send(5, stop.get_token()); });
  while (!rv.Pending()) std::this_thread::sleep_for(1ms);
  stop.request_stop();
  EXPECT_FALSE(sender.get());
  // The sender clears its offer under the lock before Send returns, so nothing can be pending once
  // its future is ready.
  EXPECT_FALSE(rv.Pending());
  EXPECT_EQ(rv.TryReceive(), std::nullopt);
  // A token already requested fails at once.
  EXPECT_FALSE(rv.Send(6, stop.get_token()));
}

TEST(RendezvousTest, ManySendersEveryValueTakenOnce) {
  Wakeup wakeup;
  Rendezvous<int> rv(&wakeup);
  constexpr int kSenders = 8, kEach = 50;
  std::vector<std::thread> senders;
  std::atomic<int> accepted = 0;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      // Values are distinct across senders because kEach is below 1000: sender 7 offers 7000 to
      // 7049. Each true result adds 1 to the count.
      for (int i = 0; i < kEach; ++i) accepted += rv.Send(s * 1000 + i);
    });
  }
  std::multiset<int> got;
  while (got.size() < kSenders * kEach) {
    ASSERT_EQ(wakeup.Wait(Steady::now() + 5s, {}, [&] { return rv.Pending(); }),
              WaitResult::kReady);
    if (auto v = rv.TryReceive()) got.insert(*v);
  }
  // Joined before the count is read, since a sender whose value was just taken may not have added
  // its result yet.
  for (auto& t : senders) t.join();
  EXPECT_EQ(accepted.load(), kSenders * kEach);
  std::multiset<int> expected;
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < kEach; ++i) expected.insert(s * 1000 + i);
  }
  EXPECT_EQ(got, expected);
}

TEST(WakeupTest, DeadlineAndCancellation) {
  Wakeup wakeup;
  auto start = Steady::now();
  EXPECT_EQ(wakeup.Wait(start + 50ms, {}, [] { return false; }), WaitResult::kDeadline);
  EXPECT_GE(Steady::now() - start, 50ms);

  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] {
    // Without a deadline the sleep has no timeout, so the stop callback's Notify is what ends it.
    // If the stop comes before the wait begins, the token check returns before any sleep.
    return wakeup.Wait(Steady::time_point::max(), stop.get_token(), [] { return false; });
  });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  EXPECT_EQ(waiter.get(), WaitResult::kCancelled);

  // Ready wins over a requested token, so a pending hand-over is never lost to a stop.
  EXPECT_EQ(wakeup.Wait(Steady::time_point::max(), stop.get_token(), [] { return true; }),
            WaitResult::kReady);
}

TEST(WakeupTest, NotifyBetweenCheckAndSleepIsNotLost) {
  // A flag set and notified from another thread just after the waiter looked must still end
  // the wait; repeat to give the race a chance.
  for (int i = 0; i < 200; ++i) {
    // Both start afresh each round. If Notify raises the generation from 0 to 1 after the waiter
    // read 0 and saw a false flag, the mismatch sends it round to look again instead of sleeping.
    Wakeup wakeup;
    std::atomic<bool> flag = false;
    std::thread t([&] {
      flag = true;
      wakeup.Notify();
    });
    EXPECT_EQ(wakeup.Wait(Steady::now() + 5s, {}, [&] { return flag.load(); }), WaitResult::kReady);
    // Wait can return on the flag alone, before Notify has run, so the thread must finish before
    // the wakeup it refers to is destroyed.
    t.join();
  }
}

TEST(DeadlineTest, SaturatesInsteadOfOverflowing) {
  const Steady::time_point now = Steady::now();
  const Steady::time_point end = Steady::time_point::max();
  // The longest duration the configuration can hold: 2562047h, just under 2^63 nanoseconds.
  const Steady::duration longest = std::chrono::hours(2562047);
  struct Case {
    const char* what;
    Steady::time_point from;
    Steady::duration after;
    Steady::time_point want;
  };
  // The last two rows straddle the limit: 5ns added to max - 5ns is a plain sum that lands on max,
  // while 6ns exceeds the room left and saturates there.
  const Case cases[] = {
      {"ordinary", now, 10s, now + 10s},
      {"zero", now, 0s, now},
      {"longest interval", now, longest, end},
      {"largest duration", now, Steady::duration::max(), end},
      {"from the end", end, 1ns, end},
      {"just fits", Steady::time_point(Steady::duration::max() - 5ns), 5ns, end},
      {"one past", Steady::time_point(Steady::duration::max() - 5ns), 6ns, end},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeadlineAfter(c.from, c.after), c.want) << c.what;
  }
}

TEST(DeadlineTest, NextTickKeepsThePhaseAndSaturates) {
  const Steady::time_point t0 = Steady::now();
  struct Case {
    const char* what;
    Steady::time_point tick;
    Steady::duration period;
    Steady::time_point now;
    Steady::time_point want;
  };
  // For t0 + 25s the first step gives t0 + 10s, then 15s / 10s + 1 = 2 periods are skipped, giving
  // t0 + 30s. In the last row the step reaches max - 6s and 2 more periods of 4s are needed, but
  // only 1 fits, so the result is max.
  const Case cases[] = {
      {"on time", t0, 10s, t0 + 1s, t0 + 10s},
      {"a cycle outlasted two periods", t0, 10s, t0 + 25s, t0 + 30s},
      {"exactly on a later tick", t0, 10s, t0 + 20s, t0 + 30s},
      {"longest interval", t0, std::chrono::hours(2562047), t0 + 1s, Steady::time_point::max()},
      {"far behind near the end", Steady::time_point(Steady::duration::max() - 10s), 4s,
       Steady::time_point::max() - 1s, Steady::time_point::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextTick(c.tick, c.period, c.now), c.want) << c.what;
  }
}

}  // namespace
}  // namespace ostrel::utils
