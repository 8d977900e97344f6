// The concurrency pieces every worker uses:
//
// - `Wakeup::Wait`: a worker's one wait, until a deadline passes, its cancellation token is
//   requested, or something it listens to becomes ready (a hand-over offered to it).
// - `Rendezvous<T>`: an unbuffered hand-over (reload queues, the force-send request). `Send`
//   returns once the receiver has taken the value, or when the sender's token is requested, or
//   when the receiver has ended (`Close`), so a sender never blocks on a dead worker.
// - `DeadlineAfter`, `NextTick`: the deadline arithmetic of timers. Intervals come from the
//   configuration and may be as long as a duration can be (292 years): they saturate at the
//   clock's end instead of overflowing into the past.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

namespace ostrel::utils {

using Steady = std::chrono::steady_clock;

// `from` + `after`, or time_point::max() (no deadline) when that is past the clock's range.
inline Steady::time_point DeadlineAfter(Steady::time_point from, Steady::duration after) {
  if (after <= Steady::duration::zero()) return from;
  if (from.time_since_epoch() > Steady::duration::max() - after) return Steady::time_point::max();
  return from + after;
}

// The first tick of a periodic timer strictly after `now`, keeping the phase of `tick` (one that
// has fired): ticks that fell while the worker was busy are dropped. `period` is positive.
inline Steady::time_point NextTick(Steady::time_point tick, Steady::duration period,
                                   Steady::time_point now) {
  tick = DeadlineAfter(tick, period);
  if (tick > now) return tick;
  // Whole periods to skip, counted without multiplying into an overflow.
  const auto missed = (now - tick) / period + 1;
  if (missed > (Steady::duration::max() - tick.time_since_epoch()) / period) {
    return Steady::time_point::max();
  }
  return tick + missed * period;
}

enum class WaitResult {
  kReady,      // the predicate became true
  kCancelled,  // the token was requested
  kDeadline,   // the deadline passed
};

// The signal a worker sleeps on. Anything that may end a worker's wait notifies it.
class Wakeup {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }

  // Waits until ready() is true, stop is requested or the deadline passes, whichever comes
  // first; ready() is checked first, then cancellation. ready() must only read state that is
  // changed before this wakeup is notified. Use time_point::max() for no deadline.
  template <typename Clock, typename Duration, typename Pred>
  WaitResult Wait(std::chrono::time_point<Clock, Duration> deadline, const std::stop_token& stop,
                  Pred ready) {
    std::stop_callback on_stop(stop, [this] { Notify(); });
    std::unique_lock lock(mu_);
    while (true) {
      uint64_t seen = generation_;
      lock.unlock();
      if (ready()) return WaitResult::kReady;
      if (stop.stop_requested()) return WaitResult::kCancelled;
      if (Clock::now() >= deadline) return WaitResult::kDeadline;
      lock.lock();
      if (generation_ != seen) continue;  // something happened while we looked
      if (deadline == std::chrono::time_point<Clock, Duration>::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, deadline);
      }
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
};

template <typename T>
class Rendezvous {
 public:
  // The receiver's wakeup, notified whenever a value is offered. Set it before any Send.
  explicit Rendezvous(Wakeup* receiver = nullptr) : receiver_(receiver) {}
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  void SetReceiver(Wakeup* receiver) {
    std::lock_guard lock(mu_);
    receiver_ = receiver;
  }

  // Offers value and waits until the receiver takes it (true), or until stop is requested or
  // the receiver has closed (false; the value is dropped). Several senders are served one at a
  // time.
  bool Send(T value, const std::stop_token& stop = {}) {
    std::stop_callback on_stop(stop, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // One offer at a time.
    cv_.wait(lock, [&] { return closed_ || !offered_ || stop.stop_requested(); });
    if (closed_ || stop.stop_requested()) return false;
    offered_.emplace(std::move(value));
    uint64_t ticket = ++offers_;
    Wakeup* receiver = receiver_;
    lock.unlock();
    if (receiver) receiver->Notify();
    lock.lock();
    cv_.wait(lock, [&] { return taken_ >= ticket || closed_ || stop.stop_requested(); });
    if (taken_ >= ticket) return true;
    // Not taken: withdraw the offer so nobody receives a value its sender gave up on.
    if (offers_ == ticket && offered_) offered_.reset();
    cv_.notify_all();
    return false;
  }

  // Receiver side: whether a value waits to be taken.
  bool Pending() const {
    std::lock_guard lock(mu_);
    return offered_.has_value();
  }

  // Receiver side: takes the offered value, if any, and releases its sender.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (!offered_) return std::nullopt;
    std::optional<T> value = std::move(offered_);
    offered_.reset();
    taken_ = offers_;
    cv_.notify_all();
    return value;
  }

  // Receiver side: the receiver has ended. Pending and later sends return false at once.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    offered_.reset();
    cv_.notify_all();
  }

  // Receiver side: accepts sends again (a worker that starts anew).
  void Reopen() {
    std::lock_guard lock(mu_);
    closed_ = false;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Wakeup* receiver_;
  std::optional<T> offered_;
  uint64_t offers_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace ostrel::utils
