// Writes realistic engine status files of any size, for the tests and the benchmarks of the
// reader: a header comment, the "info" and "programstatus" blocks, then host and service blocks
// with the full set of fields an engine writes, contact blocks, and host and service comments
// and downtimes, all from a seeded pseudo-random sequence. The generator keeps the figures of
// what it wrote, so a reader's result can be checked against them.
#pragma once

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "parser/ostrelengine/status/status.h"
#include "platform/error.h"

namespace ostrel::parser::ostrelengine::status::testing {

// Counts below zero are treated as zero by the generator. With no hosts, services are still
// written, and each takes a host name from its own index.
struct GeneratorOptions {
  int64_t hosts = 100;
  int64_t services = 1000;  // spread evenly over the hosts
  // The moment the engine wrote the file, Unix seconds: last checks lie before it.
  int64_t now = 1'700'000'000;
  // One Random seeded here supplies every draw, so adding, removing or moving a draw changes all
  // the values after it in the file.
  uint64_t seed = 1;
};

// The averages a reader computes as running averages in 32-bit floats; here plain means in
// double precision, so a comparison needs a tolerance.
struct Means {
  double changeState = 0;
  double activeLatency = 0;
  double activeExecutionTime = 0;
  double activeChangeState = 0;
  double passiveLatency = 0;
  double passiveExecutionTime = 0;
  double passiveChangeState = 0;
};

// The block counts are set as the blocks are planned. The line and byte totals are copied from the
// Writer after its last flush.
struct Generated {
  // What a reader whose clock says `now` must find. The [2] (average) slots of the triples are
  // the means below rounded to float.
  Information expected;
  Means hostMeans;
  Means serviceMeans;
  int64_t lines = 0;
  int64_t bytes = 0;
  int64_t contacts = 0;
  int64_t comments = 0;
  int64_t downtimes = 0;
};

namespace detail {

// splitmix64: small, fast, and the same sequence everywhere.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    // The state moves by a fixed odd step and wraps, so it passes through all 2^64 values before
    // repeating and a seed of 0 works like any other. The shifts and multiplications only scramble
    // the returned copy.
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // In [0, n).
  int64_t Below(int64_t n) { return static_cast<int64_t>(Next() % static_cast<uint64_t>(n)); }
  // True with probability percent / 100.
  bool Percent(double percent) { return static_cast<double>(Next() % 1000000) < percent * 1e4; }

 private:
  uint64_t state_;
};

// The float a correct reader makes of a decimal text.
inline float AsFloat(std::string_view text) {
  float f = 0;
  std::from_chars(text.data(), text.data() + text.size(), f);
  return f;
}

// Sums in double for the means; the minimum and maximum as the reader keeps them (the maximum
// starts at 0).
struct Stat {
  double sum = 0;
  int64_t n = 0;
  float min = 0;
  float max = 0;
  void Add(float x) {
    // The n == 0 test lets the first sample replace the initial 0; without it the minimum of 0.5
    // and 0.7 would come out as 0.
    if (n == 0 || x < min) min = x;
    if (x > max) max = x;
    sum += x;
    ++n;
  }
  // Order is minimum, maximum, average. With no samples all three are 0 and the division is
  // skipped.
  MinMaxAvg Triple() const {
    return {min, max, n == 0 ? 0.0f : static_cast<float>(sum / static_cast<double>(n))};
  }
  double Mean() const { return n == 0 ? 0.0 : sum / static_cast<double>(n); }
};

// The plain changeState takes every check, while the active and passive groups each take only
// their own kind.
struct CheckStats {
  Stat changeState, activeLatency, activeExecutionTime, activeChangeState, passiveLatency,
      passiveExecutionTime, passiveChangeState;
};

template <size_t States>
void Finish(checkInformation<States>& r, const CheckStats& s, Means& m) {
  r.ChangeStateTotal = s.changeState.Triple();
  r.ActiveLatency = s.activeLatency.Triple();
  r.ActiveExecutionTime = s.activeExecutionTime.Triple();
  r.ActiveChangeStateTotal = s.activeChangeState.Triple();
  r.PassiveLatency = s.passiveLatency.Triple();
  r.PassiveExecutionTime = s.passiveExecutionTime.Triple();
  r.PassiveChangeStateTotal = s.passiveChangeState.Triple();
  m = {s.changeState.Mean(),       s.activeLatency.Mean(),  s.activeExecutionTime.Mean(),
       s.activeChangeState.Mean(), s.passiveLatency.Mean(), s.passiveExecutionTime.Mean(),
       s.passiveChangeState.Mean()};
}

// Collects lines in memory and hands them to the stream in large pieces. It neither closes the
// stream nor flushes on destruction, so the owner must call Flush before closing it or the tail of
// the file is lost.
class Writer {
 public:
  // The size is checked after a line is appended, so the buffer can pass kFlushAt by one line. The
  // extra 8192 bytes let a line up to that length fit without reallocating.
  explicit Writer(std::FILE* out) : out_(out) { buffer_.reserve(kFlushAt + 8192); }
  template <typename... Args>
  void Line(fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(buffer_), format, std::forward<Args>(args)...);
    buffer_.push_back('\n');
    ++lines_;
    if (buffer_.size() >= kFlushAt) Flush();
  }
  bool Flush() {
    // A failure sticks: ok_ stays false and later writes are skipped. The buffer is still cleared,
    // so memory stays bounded while the caller keeps producing lines and looks at the result once
    // at the end.
    ok_ = ok_ && std::fwrite(buffer_.data(), 1, buffer_.size(), out_) == buffer_.size();
    // Bytes are counted on flushing, not on appending, so bytes() is complete only after the final
    // Flush.
    bytes_ += static_cast<int64_t>(buffer_.size());
    buffer_.clear();
    return ok_;
  }
  int64_t lines() const { return lines_; }
  int64_t bytes() const { return bytes_; }

 private:
  static constexpr size_t kFlushAt = 1 << 20;
  std::FILE* out_;
  std::string buffer_;
  int64_t lines_ = 0;
  int64_t bytes_ = 0;
  bool ok_ = true;
};

// One host or service block's fields, drawn at random, with the figures they add.
struct Check {
  bool active = true;
  bool checked = true;
  bool scheduled = true;
  bool flapping = false;
  // Used as an index into the State counters, so it must stay below the number of states of the
  // kind being drawn.
  int state = 0;
  int depth = 0;
  // Stays 0 for an object that was never checked.
  int64_t lastCheck = 0;
  // Kept as text so that the file and the expected figures both come from exactly the same digits.
  std::string latency, executionTime, stateChange;
};

template <size_t States>
Check Draw(Random& r, int64_t now, const int (&statePercents)[States]) {
  Check c;
  c.active = !r.Percent(12);
  c.checked = !r.Percent(3);
  c.scheduled = c.active ? !r.Percent(1) : r.Percent(2);
  c.flapping = r.Percent(1.5);
  int64_t roll = r.Below(100);
  for (size_t i = 0; i < States; ++i) {
    // Walks the shares, taking off each one passed. With {92, 6, 2}, a roll of 95 fails 95 < 92,
    // becomes 3, and 3 < 6 gives state 1; a roll of 98 becomes 6, then 0, and gives state 2.
    if (roll < statePercents[i]) {
      c.state = static_cast<int>(i);
      break;
    }
    roll -= statePercents[i];
  }
  // The second draw happens only when the first fails, so depth 2 comes up in about 0.49 percent
  // of blocks. It matters because Count tallies a depth of exactly 1.
  c.depth = r.Percent(2) ? 1 : r.Percent(0.5) ? 2 : 0;
  if (c.checked) {
    // Ages around every period bound, and some far older than the last one.
    static constexpr int64_t kAges[] = {0,   30,  60,  61,   299,  300,  301,
                                        899, 900, 901, 3599, 3600, 3601, 7200};
    const int64_t pick = r.Below(100);
    // The 14 listed ages share 56 of the 100 picks, so each comes up for four of them: 2, 16, 30
    // and 44 all give 60 seconds. The other picks take a random age from 0 to 3999.
    c.lastCheck = now - (pick < 56 ? kAges[pick % 14] : r.Below(4000));
  }
  // The fraction is zero-padded, so 7 thousandths is written as .007 and not .7. Latency runs from
  // 0.000 to 2.999, execution time from 0.000000 to 11.999999.
  c.latency = fmt::format("{}.{:03d}", r.Below(3), r.Below(1000));
  c.executionTime = fmt::format("{}.{:06d}", r.Below(12), r.Below(1000000));
  // Flapping checks skip the 20 percent draw and always get a random value; about four in five of
  // the others get 0.00.
  c.stateChange =
      c.flapping || r.Percent(20) ? fmt::format("{}.{:02d}", r.Below(100), r.Below(100)) : "0.00";
  return c;
}

template <size_t States>
void Count(checkInformation<States>& r, CheckStats& s, const Check& c, int64_t now) {
  ++r.Total;
  const float latency = AsFloat(c.latency);
  const float execution = AsFloat(c.executionTime);
  const float change = AsFloat(c.stateChange);
  s.changeState.Add(change);
  // For a never-checked object lastCheck is 0, so the age is the whole of now and, with a
  // realistic clock, falls into no period.
  const int64_t age = now - c.lastCheck;
  ByPeriod& periods = c.active ? r.ActiveByPeriod : r.PassiveByPeriod;
  const int64_t bounds[] = {60, 300, 900, 3600};
  for (size_t i = 0; i < 4; ++i) {
    // Periods are cumulative and include their bound: an age of 300 adds to the 300, 900 and 3600
    // second slots, 301 only to the last two, and 60 to all four.
    if (age <= bounds[i]) periods[i] += 1;
  }
  if (c.active) {
    // Counts every active block, including those whose checked flag is false; that flag is tallied
    // separately in Checked.
    ++r.ActiveChecked;
    s.activeLatency.Add(latency);
    s.activeExecutionTime.Add(execution);
    s.activeChangeState.Add(change);
  } else {
    ++r.PassiveChecked;
    s.passiveLatency.Add(latency);
    s.passiveExecutionTime.Add(execution);
    s.passiveChangeState.Add(change);
  }
  r.Checked += c.checked;
  r.Scheduled += c.scheduled;
  r.Flapping += c.flapping;
  r.Downtime += c.depth == 1;
  ++r.State[c.state];
}

// The fields every host and service block has after its name, in an engine's order.
inline void CheckFields(Writer& w, Random& r, const Check& c, int64_t now, std::string_view command,
                        std::string_view output, std::string_view perfdata, bool host) {
  // In seconds: 300 for hosts, without a draw, and 60 to 300 in whole minutes for services. The
  // file holds it in minutes, so 300 is printed as 5.000000.
  const int64_t interval = host ? 300 : 60 * (1 + r.Below(5));
  w.Line("\tmodified_attributes=0");
  w.Line("\tcheck_command={}", command);
  w.Line("\tcheck_period=24x7");
  w.Line("\tnotification_period=24x7");
  w.Line("\tcheck_interval={}.000000", interval / 60);
  w.Line("\tretry_interval=1.000000");
  w.Line("\tevent_handler=");
  w.Line("\thas_been_checked={}", c.checked ? 1 : 0);
  w.Line("\tshould_be_scheduled={}", c.scheduled ? 1 : 0);
  w.Line("\tcheck_execution_time={}", c.executionTime);
  w.Line("\tcheck_latency={}", c.latency);
  // The file uses 0 for an active check and 1 for a passive one, the reverse of
  // active_checks_enabled further down.
  w.Line("\tcheck_type={}", c.active ? 0 : 1);
  w.Line("\tcurrent_state={}", c.state);
  w.Line("\tlast_hard_state={}", c.state);
  w.Line("\tlast_event_id={}", r.Below(100000));
  w.Line("\tcurrent_event_id={}", r.Below(100000));
  w.Line("\tcurrent_problem_id=0");
  w.Line("\tlast_problem_id={}", r.Below(5000));
  w.Line("\tplugin_output={}", output);
  w.Line("\tlong_plugin_output=");
  w.Line("\tperformance_data={}", perfdata);
  w.Line("\tlast_check={}", c.lastCheck);
  // A never-checked object is due 30 seconds from now; adding the interval to a last check of 0
  // would put it in 1970.
  w.Line("\tnext_check={}", c.lastCheck == 0 ? now + 30 : c.lastCheck + interval);
  w.Line("\tcheck_options=0");
  w.Line("\tcurrent_attempt=1");
  w.Line("\tmax_attempts={}", host ? 5 : 3);
  w.Line("\tstate_type=1");
  w.Line("\tlast_state_change={}", now - 86400 - r.Below(864000));
  w.Line("\tlast_hard_state_change={}", now - 86400 - r.Below(864000));
  if (host) {
    w.Line("\tlast_time_up={}", c.lastCheck);
    w.Line("\tlast_time_down=0");
    w.Line("\tlast_time_unreachable=0");
  } else {
    w.Line("\tlast_time_ok={}", c.lastCheck);
    w.Line("\tlast_time_warning=0");
    w.Line("\tlast_time_unknown=0");
    w.Line("\tlast_time_critical={}", now - 3 * 86400);
  }
  w.Line("\tlast_notification=0");
  w.Line("\tnext_notification=0");
  w.Line("\tno_more_notifications=0");
  w.Line("\tcurrent_notification_number=0");
  w.Line("\tcurrent_notification_id=0");
  w.Line("\tnotifications_enabled=1");
  w.Line("\tproblem_has_been_acknowledged=0");
  w.Line("\tacknowledgement_type=0");
  w.Line("\tactive_checks_enabled={}", c.active ? 1 : 0);
  w.Line("\tpassive_checks_enabled=1");
  w.Line("\tevent_handler_enabled=1");
  w.Line("\tflap_detection_enabled=1");
  w.Line("\tprocess_performance_data=1");
  w.Line("\tobsess=0");
  w.Line("\tlast_update={}", now);
  w.Line("\tis_flapping={}", c.flapping ? 1 : 0);
  w.Line("\tpercent_state_change={}", c.stateChange);
  w.Line("\tscheduled_downtime_depth={}", c.depth);
}

}  // namespace detail

// Writes the file at `path` (replacing it) and returns the figures of what it holds.
inline Result<Generated> GenerateStatusFile(const std::string& path,
                                            const GeneratorOptions& options) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  // errno is read at once, before another library call can overwrite it.
  if (out == nullptr) return SysFail("open", path, errno);
  detail::Random r(options.seed);
  detail::Writer w(out);
  Generated g;
  detail::CheckStats hostStats, serviceStats;
  const int64_t now = options.now;

  w.Line("########################################");
  w.Line("#          ENGINE STATUS FILE");
  w.Line("#");
  w.Line("# THIS FILE IS AUTOMATICALLY GENERATED");
  w.Line("# BY THE ENGINE.  DO NOT MODIFY THIS FILE!");
  w.Line("########################################");
  w.Line("");
  w.Line("info {{");
  w.Line("\tcreated={}", now);
  w.Line("\tversion=22.10.0");
  w.Line("\tlast_update_check=0");
  w.Line("\tupdate_available=0");
  w.Line("\tlast_version=");
  w.Line("\tnew_version=");
  w.Line("\t}}");
  w.Line("");

  // Between three and just under four days before now, so the expected uptime is 259200 to 345599
  // seconds.
  const int64_t started = now - 86400 * 3 - r.Below(86400);
  // These values are drawn ahead of the block because they're needed twice, in the file and in the
  // expected figures. The other statistics are drawn in place, as nothing is compared with them.
  const int64_t commands[3] = {r.Below(50), r.Below(250), r.Below(750)};
  // The ranges keep used (0 to 9) below high (40 to 59) and high below the total.
  const int32_t slots[3] = {static_cast<int32_t>(r.Below(10)),
                            40 + static_cast<int32_t>(r.Below(20)), 4096};
  w.Line("programstatus {{");
  w.Line("\tmodified_host_attributes=0");
  w.Line("\tmodified_service_attributes=0");
  w.Line("\tengine_pid={}", 1000 + r.Below(30000));
  w.Line("\tdaemon_mode=1");
  w.Line("\tprogram_start={}", started);
  w.Line("\tlast_log_rotation=0");
  w.Line("\tenable_notifications=1");
  w.Line("\tactive_service_checks_enabled=1");
  w.Line("\tpassive_service_checks_enabled=1");
  w.Line("\tactive_host_checks_enabled=1");
  w.Line("\tpassive_host_checks_enabled=1");
  w.Line("\tenable_event_handlers=1");
  w.Line("\tobsess_over_services=0");
  w.Line("\tobsess_over_hosts=0");
  w.Line("\tcheck_service_freshness=1");
  w.Line("\tcheck_host_freshness=0");
  w.Line("\tenable_flap_detection=1");
  w.Line("\tprocess_performance_data=1");
  w.Line("\tglobal_host_event_handler=");
  w.Line("\tglobal_service_event_handler=");
  w.Line("\tnext_comment_id={}", 1 + r.Below(100000));
  w.Line("\tnext_downtime_id={}", 1 + r.Below(100000));
  w.Line("\tnext_event_id={}", 1 + r.Below(1000000));
  w.Line("\tnext_problem_id={}", 1 + r.Below(100000));
  w.Line("\tnext_notification_id={}", 1 + r.Below(100000));
  w.Line("\tactive_scheduled_host_check_stats={},{},{}", r.Below(90), r.Below(450), r.Below(1350));
  w.Line("\tactive_ondemand_host_check_stats=0,0,0");
  w.Line("\tpassive_host_check_stats=0,0,0");
  w.Line("\tactive_scheduled_service_check_stats={},{},{}", r.Below(900), r.Below(4500),
         r.Below(13500));
  w.Line("\tactive_ondemand_service_check_stats=0,0,0");
  w.Line("\tpassive_service_check_stats={},{},{}", r.Below(10), r.Below(50), r.Below(150));
  w.Line("\tcached_host_check_stats=0,0,0");
  w.Line("\tcached_service_check_stats=0,0,0");
  w.Line("\texternal_command_stats={},{},{}", commands[0], commands[1], commands[2]);
  w.Line("\tparallel_host_check_stats={},{},{}", r.Below(90), r.Below(450), r.Below(1350));
  w.Line("\tserial_host_check_stats=0,0,0");
  w.Line("\tused_external_command_buffer_slots={}", slots[0]);
  w.Line("\thigh_external_command_buffer_slots={}", slots[1]);
  w.Line("\ttotal_external_command_buffer_slots={}", slots[2]);
  w.Line("\t}}");
  w.Line("");
  g.expected.General.Uptime = now - started;
  g.expected.General.ExternalCommandByPeriod = {commands[0], commands[1], commands[2]};
  g.expected.General.CommandBuffers = {slots[0], slots[1], slots[2]};

  static constexpr int kHostStates[3] = {92, 6, 2};
  static constexpr int kServiceStates[4] = {85, 7, 5, 3};
  static constexpr std::string_view kServices[] = {"Cpu",    "Memory", "Load",      "Swap",
                                                   "Ping",   "Disk-/", "Disk-/var", "Traffic-eth0",
                                                   "Uptime", "Ntp"};
  const int64_t hosts = std::max<int64_t>(options.hosts, 0);
  const int64_t services = std::max<int64_t>(options.services, 0);
  for (int64_t h = 0; h < hosts; ++h) {
    // One Check feeds both Count and CheckFields, which keeps the expected figures in step with
    // the text.
    const detail::Check c = detail::Draw(r, now, kHostStates);
    detail::Count(g.expected.Host, hostStats, c, now);
    // Thousandths of a millisecond: 1234 is printed as 1.234ms.
    const int rta = static_cast<int>(r.Below(5000));
    w.Line("hoststatus {{");
    w.Line("\thost_name=srv-{:06d}", h);
    // The address is built from the bytes of h: host 70000 gives 1, 17 and 112 after the leading
    // 10. Addresses stay distinct and valid up to 2^24 hosts.
    detail::CheckFields(
        w, r, c, now, "check-host-alive",
        fmt::format("OK - 10.{}.{}.{} rta {}.{:03d}ms lost 0%", h >> 16, (h >> 8) & 255, h & 255,
                    rta / 1000, rta % 1000),
        fmt::format("rta={}.{:03d}ms;200.000;400.000;0; pl=0%;20;50;; rtmax={}.{:03d}ms;;;; "
                    "rtmin={}.{:03d}ms;;;;",
                    rta / 1000, rta % 1000, rta / 900, rta % 900, rta / 1100, rta % 1100),
        true);
    w.Line("\t}}");
    w.Line("");
  }
  for (int64_t s = 0; s < services; ++s) {
    const detail::Check c = detail::Draw(r, now, kServiceStates);
    detail::Count(g.expected.Service, serviceStats, c, now);
    // Goes round the hosts, so with 3 hosts service 4 lands on host 1 and no host has over one
    // service more than another. Without hosts the remainder would divide by zero, so the
    // service's own index is used.
    const int64_t host = hosts > 0 ? s % hosts : s;
    const std::string_view name = kServices[s % 10];
    const int64_t used = r.Below(100);
    w.Line("servicestatus {{");
    w.Line("\thost_name=srv-{:06d}", host);
    // Name and number together identify s: service 23 becomes Swap-2. Descriptions are therefore
    // unique across the whole file, not just within a host.
    w.Line("\tservice_description={}-{}", name, s / 10);
    detail::CheckFields(
        w, r, c, now, fmt::format("check_{}!80!90", name),
        fmt::format("{}: {}% used ({} of 16384 MB), state={}", name, used, used * 163, c.state),
        fmt::format("'used'={}%;80;90;0;100 'free'={}MB;;;0;16384 time={}.{:03d}s;;;;", used,
                    (100 - used) * 163, r.Below(3), r.Below(1000)),
        false);
    w.Line("\t}}");
    w.Line("");
  }
  // Must follow both loops. A kind with no blocks gets zeros throughout.
  detail::Finish(g.expected.Host, hostStats, g.hostMeans);
  detail::Finish(g.expected.Service, serviceStats, g.serviceMeans);

  // Blocks the reader has no use for. Their openers are ordinary lines to it; their keys
  // overlap those of host blocks on purpose.
  g.contacts = std::max<int64_t>(1, hosts / 100);
  for (int64_t i = 0; i < g.contacts; ++i) {
    w.Line("contactstatus {{");
    w.Line("\tcontact_name=operator-{}", i);
    w.Line("\tmodified_attributes=0");
    w.Line("\tmodified_host_attributes=0");
    w.Line("\tmodified_service_attributes=0");
    w.Line("\thost_notification_period=24x7");
    w.Line("\tservice_notification_period=24x7");
    w.Line("\tlast_host_notification={}", now - r.Below(86400));
    w.Line("\tlast_service_notification={}", now - r.Below(86400));
    w.Line("\thost_notifications_enabled=1");
    w.Line("\tservice_notifications_enabled=1");
    w.Line("\t}}");
    w.Line("");
  }
  // Whole-number division: the default 100 hosts and 1000 services give 2 host and 10 service
  // comments, with the host ones first.
  const int64_t hostComments = hosts / 50;
  const int64_t serviceComments = services / 100;
  for (int64_t i = 0; i < hostComments + serviceComments; ++i) {
    const bool forHost = i < hostComments;
    w.Line("{} {{", forHost ? "hostcomment" : "servicecomment");
    // The test also guards Below, which can't take 0. Without hosts the name falls back to index
    // 0.
    w.Line("\thost_name=srv-{:06d}", hosts > 0 ? r.Below(hosts) : 0);
    // Host and description are drawn independently, so the pair need not match a servicestatus
    // block.
    if (!forHost) w.Line("\tservice_description={}-{}", kServices[i % 10], r.Below(100));
    w.Line("\tentry_type=1");
    w.Line("\tcomment_id={}", i + 1);
    w.Line("\tsource=1");
    w.Line("\tpersistent=1");
    w.Line("\tentry_time={}", now - r.Below(864000));
    w.Line("\texpires=0");
    w.Line("\texpire_time=0");
    w.Line("\tauthor=admin");
    // The value contains text that looks like status fields. A reader that searched for keys
    // anywhere in a line, not just at its start, would be misled here.
    w.Line("\tcomment_data=Known issue, ticket #{} (check_type=1 current_state=2)",
           10000 + r.Below(90000));
    w.Line("\t}}");
    w.Line("");
  }
  g.comments = hostComments + serviceComments;
  g.downtimes = std::max<int64_t>(1, services / 500);
  // Even indexes are host downtimes and odd ones service downtimes. They're independent of the
  // drawn depths: the expected Downtime counts come only from scheduled_downtime_depth.
  for (int64_t i = 0; i < g.downtimes; ++i) {
    // Starting within the last hour and lasting two, each downtime is still running at now, which
    // agrees with is_in_effect=1.
    const int64_t start = now - r.Below(3600);
    w.Line("{} {{", i % 2 == 0 ? "hostdowntime" : "servicedowntime");
    w.Line("\thost_name=srv-{:06d}", hosts > 0 ? r.Below(hosts) : 0);
    if (i % 2 == 1) w.Line("\tservice_description={}-{}", kServices[i % 10], r.Below(100));
    w.Line("\tdowntime_id={}", i + 1);
    // Continues the numbering after the comments written above, so ids don't collide: with 12
    // comments the first downtime refers to 13.
    w.Line("\tcomment_id={}", g.comments + i + 1);
    w.Line("\tentry_time={}", start - 60);
    w.Line("\tstart_time={}", start);
    w.Line("\tflex_downtime_start=0");
    w.Line("\tend_time={}", start + 7200);
    w.Line("\ttriggered_by=0");
    w.Line("\tfixed=1");
    w.Line("\tduration=7200");
    w.Line("\tis_in_effect=1");
    w.Line("\tstart_notification_sent=1");
    w.Line("\tauthor=admin");
    w.Line("\tcomment=Planned maintenance");
    w.Line("\t}}");
    w.Line("");
  }

  const bool flushed = w.Flush();
  // Closed in its own statement so the stream is released even when the flush failed. The result
  // counts too, because stdio may report a write error only on closing. On failure the partial
  // file stays on disk.
  const bool closed = std::fclose(out) == 0;
  if (!flushed || !closed) return Failf("write {}: incomplete", path);
  g.lines = w.lines();
  g.bytes = w.bytes();
  return g;
}

}  // namespace ostrel::parser::ostrelengine::status::testing
