// The process-wide telemetry thread: timers and HTTP transfers of every export session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telemetry/http_exporter.h"
#include "telemetry/updater.h"
#include "telemetry/user_metrics.h"

namespace qel::telemetry {

// Set by the telemetry thread once a session's final export is over (delivered or not).
struct SessionEnd {
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;

  void signal();
  // Whether the session ended within the time given.
  bool wait_for(std::chrono::milliseconds bound);
};

// What the telemetry thread keeps for one instance.
struct ExportSession {
  ExportSession(std::shared_ptr<SharedReader> r, UserMetrics m, OtlpHttpExporter e,
                std::chrono::nanoseconds p)
      : reader(std::move(r)), metrics(std::move(m)), exporter(std::move(e)), period(p) {}

  std::shared_ptr<SharedReader> reader;
  UserMetrics metrics;
  OtlpHttpExporter exporter;
  std::chrono::nanoseconds period;
  std::chrono::steady_clock::time_point next_export{};
  std::unique_ptr<Transfer> in_flight;
  bool finishing = false;
  std::shared_ptr<SessionEnd> end = std::make_shared<SessionEnd>();
};

// The first export waits the period plus a random extra of up to three quarters of it.
std::chrono::nanoseconds upward_jitter(std::chrono::nanoseconds period);

class TelemetryExecutor {
 public:
  // The shared executor: its thread "qel-telemetry" is started on the first call and kept for
  // the life of the process. A failure to start it is remembered and reported to every caller.
  static TelemetryExecutor* shared(std::string* error);

  // Hands a session to the thread; its first export is due after upward_jitter(period).
  void start(std::shared_ptr<ExportSession> session);
  // Asks for the session's final export; the thread then drops it. False once the process is
  // exiting: nothing is exported any more.
  bool finish(std::shared_ptr<ExportSession> session);

  struct Loop;  // the thread's own state

 private:
  explicit TelemetryExecutor(Loop* loop) : loop_(loop) {}
  bool post(std::function<void(Loop&)> command);

  Loop* loop_;
};

}  // namespace qel::telemetry
