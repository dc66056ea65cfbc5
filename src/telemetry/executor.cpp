#include "telemetry/executor.h"

#include <openssl/ssl.h>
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

// How long the thread waits, at process exit, for the requests it gave up to end.
constexpr std::chrono::milliseconds kExitRequestWait{150};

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
  std::mutex mutex;  // guards commands, woken, requests and the flags below
  std::condition_variable wake_cv;
  bool woken = false;
  std::vector<std::function<void(Loop&)>> commands;
  int requests = 0;  // request threads not yet ended
  std::condition_variable requests_cv;
  std::vector<std::shared_ptr<ExportSession>> sessions;
  // Process exit: the thread gives up every request and waits briefly for their threads to
  // stop touching the HTTP and TLS libraries before those libraries' exit handlers run.
  bool stopping = false;
  bool parked = false;
  std::condition_variable parked_cv;

  void run();
  void park();
  void request_ended();
  void export_now(ExportSession& s);
  void drop_transfer(ExportSession& s);
  void end(const std::shared_ptr<ExportSession>& s);
};

void TelemetryExecutor::Loop::request_ended() {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    --requests;
    woken = true;
  }
  requests_cv.notify_all();
  wake_cv.notify_one();
}

void TelemetryExecutor::Loop::drop_transfer(ExportSession& s) {
  if (!s.in_flight) return;
  s.in_flight->abandon();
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
  if (t) {
    const std::lock_guard<std::mutex> lock(mutex);
    ++requests;
  }
  if (!t || !t->start([this] { request_ended(); })) {
    if (t) {
      const std::lock_guard<std::mutex> lock(mutex);
      --requests;
    }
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
      woken = false;
      if (stopping) break;
    }
    for (auto& command : todo) command(*this);

    Clock::time_point now = Clock::now();
    // Answered or past their time-out: counted, and the session's next export may go.
    for (std::size_t i = 0; i < sessions.size();) {
      const std::shared_ptr<ExportSession> s = sessions[i];
      if (s->in_flight && (s->in_flight->finished() || now >= s->in_flight->deadline())) {
        s->metrics.exported(s->in_flight->delivered());
        drop_transfer(*s);
        if (s->finishing) {
          end(s);
          continue;
        }
      }
      ++i;
    }

    for (const std::shared_ptr<ExportSession>& s : sessions) {
      if (s->finishing || now < s->next_export) continue;
      // A period whose predecessor is still in flight is skipped; its calls go with the next.
      if (!s->in_flight) export_now(*s);
      s->next_export += s->period;
      if (s->next_export <= now) s->next_export = now + s->period;
    }

    now = Clock::now();
    Clock::time_point wake_at = now + std::chrono::seconds(1);
    for (const auto& s : sessions) {
      if (!s->finishing) wake_at = std::min(wake_at, s->next_export);
      if (s->in_flight) wake_at = std::min(wake_at, s->in_flight->deadline());
    }
    // Rounded up, so a timer less than a millisecond away is not polled for in a busy loop.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now);
    std::unique_lock<std::mutex> lock(mutex);
    wake_cv.wait_for(lock, std::max(wait, std::chrono::milliseconds(0)),
                     [this] { return woken || stopping; });
  }
  for (const auto& s : sessions) {
    if (s->in_flight) s->in_flight->abandon();
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    requests_cv.wait_for(lock, kExitRequestWait, [this] { return requests == 0; });
  }
  park();
}

namespace {

TelemetryExecutor::Loop* g_loop = nullptr;

// Registered after the TLS library's initialisation, so it runs before that library's exit
// handlers. Waits only briefly: a thread that does not park in time is left be.
void stop_at_exit() {
  TelemetryExecutor::Loop* loop = g_loop;
  std::unique_lock<std::mutex> lock(loop->mutex);
  loop->stopping = true;
  loop->wake_cv.notify_one();
  loop->parked_cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return loop->parked; });
}

}  // namespace

TelemetryExecutor* TelemetryExecutor::shared(std::string* error) {
  struct Created {
    TelemetryExecutor* executor = nullptr;
    std::string error;
  };
  static const Created created = []() -> Created {
    if (OPENSSL_init_ssl(0, nullptr) != 1) return {nullptr, "OPENSSL_init_ssl"};
    // Never destroyed: the thread runs until the process ends and requests may still be under
    // way while static objects are torn down.
    auto* loop = new Loop;
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    try {
      std::thread thread([loop, &ready] {
        pthread_setname_np(pthread_self(), "qel-telemetry");
        // Process signals are for the application's threads; a write to a closed socket here
        // (or on the request threads, which inherit the mask) must not raise SIGPIPE either.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        ready.set_value();
        loop->run();
      });
      thread.detach();
    } catch (const std::system_error& e) {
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
    loop_->woken = true;
  }
  loop_->wake_cv.notify_one();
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
