#include "telemetry/executor.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <random>
#include <system_error>
#include <thread>

namespace qel::telemetry {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

void SessionEnd::signal() {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    ended = true;
  }
  cv.notify_all();
}

bool SessionEnd::wait_for(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex);
  return cv.wait_for(lock, bound, [&] { return ended; });
}

std::chrono::nanoseconds upward_jitter(std::chrono::nanoseconds period) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  const auto extra = std::uniform_int_distribution<std::int64_t>(0, period.count() * 3 / 4)(random);
  return period + std::chrono::nanoseconds(extra);
}

struct TelemetryExecutor::Loop {
  CURLM* multi = nullptr;
  std::mutex mutex;  // guards commands only
  std::vector<std::function<void(Loop&)>> commands;
  std::vector<std::shared_ptr<ExportSession>> sessions;
  // Process exit: the thread stops touching the HTTP and TLS libraries before their exit
  // handlers free what a transfer in progress would use.
  bool stopping = false;  // guarded by mutex
  bool parked = false;    // guarded by mutex
  std::condition_variable parked_cv;

  void run();
  void park();
  void export_now(ExportSession& s);
  void drop_transfer(ExportSession& s);
  void end(const std::shared_ptr<ExportSession>& s);
};

void TelemetryExecutor::Loop::drop_transfer(ExportSession& s) {
  if (!s.in_flight) return;
  curl_multi_remove_handle(multi, s.in_flight->handle());
  s.in_flight.reset();
}

void TelemetryExecutor::Loop::end(const std::shared_ptr<ExportSession>& s) {
  drop_transfer(*s);
  s->end->signal();
  sessions.erase(std::remove(sessions.begin(), sessions.end(), s), sessions.end());
}

// One collection and, if it holds any point, one request. A request that cannot be set up is a
// failed export like any other.
void TelemetryExecutor::Loop::export_now(ExportSession& s) {
  const MetricBatch batch = s.metrics.collect(*s.reader, unix_time_ns());
  if (batch.points.empty()) return;
  std::unique_ptr<Transfer> t = s.exporter.prepare(batch);
  if (!t || curl_easy_setopt(t->handle(), CURLOPT_PRIVATE, &s) != CURLE_OK ||
      curl_multi_add_handle(multi, t->handle()) != CURLM_OK) {
    s.metrics.exported(false);
    return;
  }
  s.in_flight = std::move(t);
}

void TelemetryExecutor::Loop::park() {
  std::unique_lock<std::mutex> lock(mutex);
  parked = true;
  parked_cv.notify_all();
  // Until the process ends.
  parked_cv.wait(lock, [] { return false; });
}

void TelemetryExecutor::Loop::run() {
  for (;;) {
    std::vector<std::function<void(Loop&)>> todo;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      todo.swap(commands);
      if (stopping) break;
    }
    for (auto& command : todo) command(*this);

    const Clock::time_point now = Clock::now();
    for (const std::shared_ptr<ExportSession>& s : sessions) {
      if (s->finishing || now < s->next_export) continue;
      // A period whose predecessor is still in flight is skipped; its calls go with the next.
      if (!s->in_flight) export_now(*s);
      s->next_export += s->period;
      if (s->next_export <= now) s->next_export = now + s->period;
    }

    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      ExportSession* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
      auto it = std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) {
        return s.get() == raw && s->in_flight && s->in_flight->handle() == msg->easy_handle;
      });
      if (it == sessions.end()) continue;
      const std::shared_ptr<ExportSession> s = *it;
      s->metrics.exported(s->in_flight->delivered(msg->data.result));
      drop_transfer(*s);
      if (s->finishing) end(s);
    }

    Clock::time_point wake = Clock::now() + std::chrono::seconds(1);
    for (const auto& s : sessions) {
      if (!s->finishing) wake = std::min(wake, s->next_export);
    }
    // Rounded up, so a timer less than a millisecond away is not polled for in a busy loop.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)),
                    nullptr);
  }
  park();
}

namespace {

TelemetryExecutor::Loop* g_loop = nullptr;

// Registered after the HTTP library's initialisation, so it runs before that library's (and
// TLS's) exit handlers. Waits only briefly: a thread that does not park in time is left be.
void stop_at_exit() {
  TelemetryExecutor::Loop* loop = g_loop;
  std::unique_lock<std::mutex> lock(loop->mutex);
  loop->stopping = true;
  curl_multi_wakeup(loop->multi);
  loop->parked_cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return loop->parked; });
}

}  // namespace

TelemetryExecutor* TelemetryExecutor::shared(std::string* error) {
  struct Created {
    TelemetryExecutor* executor = nullptr;
    std::string error;
  };
  static const Created created = []() -> Created {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return {nullptr, "curl_global_init"};
    // Never destroyed: the thread runs until the process ends and may still be in a transfer
    // while static objects are torn down.
    auto* loop = new Loop;
    loop->multi = curl_multi_init();
    if (loop->multi == nullptr) {
      delete loop;
      return {nullptr, "curl_multi_init"};
    }
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    try {
      std::thread thread([loop, &ready] {
        pthread_setname_np(pthread_self(), "qel-telemetry");
        // Process signals are for the application's threads; a write to a closed socket here
        // must not raise SIGPIPE either.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        ready.set_value();
        loop->run();
      });
      thread.detach();
    } catch (const std::system_error& e) {
      curl_multi_cleanup(loop->multi);
      delete loop;
      return {nullptr, std::string("ThreadSpawnFailed: ") + e.what()};
    }
    started.wait();
    g_loop = loop;
    std::atexit(stop_at_exit);
    return {new TelemetryExecutor(loop), {}};
  }();
  if (created.executor == nullptr && error != nullptr) *error = created.error;
  return created.executor;
}

bool TelemetryExecutor::post(std::function<void(Loop&)> command) {
  {
    const std::lock_guard<std::mutex> lock(loop_->mutex);
    if (loop_->stopping) return false;
    loop_->commands.push_back(std::move(command));
  }
  curl_multi_wakeup(loop_->multi);
  return true;
}

void TelemetryExecutor::start(std::shared_ptr<ExportSession> session) {
  post([session = std::move(session)](Loop& loop) {
    session->next_export = Clock::now() + upward_jitter(session->period);
    loop.sessions.push_back(session);
  });
}

bool TelemetryExecutor::finish(std::shared_ptr<ExportSession> session) {
  return post([session = std::move(session)](Loop& loop) {
    session->finishing = true;
    // The final export carries everything since the last collection; a request still waiting
    // for its answer gives way to it.
    if (session->in_flight) {
      loop.drop_transfer(*session);
      session->metrics.exported(false);
    }
    loop.export_now(*session);
    if (!session->in_flight) loop.end(session);
  });
}

}  // namespace qel::telemetry
