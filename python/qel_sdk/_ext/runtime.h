// The process-wide asynchronous runtime: a fixed set of worker threads for short tasks plus
// a pool of threads started on demand for blocking tasks (downloads). Created at import,
// shut down by the exit hook.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qel::py {

// Every runtime thread carries this name. The OS keeps only its first 15 bytes.
inline constexpr const char* kRuntimeThreadName = "qel-sdk-async-runtime";
inline constexpr const char* kRuntimeThreadCountVariable = "QEL_NUM_RUNTIME_THREADS";

// A thread count from an environment value (nullptr when unset): an optional "+" and ASCII
// digits fitting 64 bits, nothing else. Nothing for any other value and for 0.
std::optional<std::uint64_t> parse_thread_count(const char* value);

// Worker count from the variable's value (nullptr when unset): as parse_thread_count, with 1
// when that gives nothing.
std::uint64_t parse_runtime_thread_count(const char* value);

// Names the calling thread for the OS, which keeps only the first 15 bytes of `name`.
void set_os_thread_name(const char* name);

// A unit of work. A task that the runtime drops unrun (at shutdown) gets cancel() instead of
// run(), so whoever waits for it can be told.
class Task {
 public:
  virtual ~Task() = default;
  virtual void run() = 0;
  virtual void cancel() noexcept {}
};

class Runtime {
 public:
  // Upper bound on threads for blocking tasks; more tasks wait in the queue.
  static constexpr std::size_t kMaxBlockingThreads = 512;
  // An idle blocking thread exits after this long.
  static constexpr std::chrono::seconds kBlockingKeepAlive{10};

  // Starts `workers` worker threads (at least one). On failure returns nullptr and sets
  // `error` to the operating system's text.
  static std::shared_ptr<Runtime> build(std::uint64_t workers, std::string* error);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queue a task for the workers / for a blocking thread. After shutdown the task is
  // cancelled at once and false returned.
  bool spawn(std::unique_ptr<Task> task);
  bool spawn_blocking(std::unique_ptr<Task> task);

  // Stops the workers, cancels the queued tasks and waits, without limit, until every
  // thread (also one still running a blocking task) has finished. Idempotent.
  void shutdown();

  std::size_t worker_count() const { return worker_count_; }
  // The full names of the runtime's live threads.
  std::vector<std::string> thread_names() const;
  // Whether the calling thread belongs to a runtime.
  static bool on_runtime_thread();

 private:
  struct Thread {
    std::thread thread;
    std::string name;
    bool blocking = false;
    bool exited = false;
  };
  using ThreadList = std::list<Thread>;

  Runtime() = default;
  // Starts one worker or blocking thread; throws std::system_error when the OS refuses.
  ThreadList::iterator start_thread(bool blocking);
  void worker_loop();
  void blocking_loop(ThreadList::iterator self);
  void join_exited_locked(std::vector<std::thread>* joinable);

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable blocking_ready_;
  std::condition_variable started_;
  std::deque<std::unique_ptr<Task>> queue_;
  std::deque<std::unique_ptr<Task>> blocking_queue_;
  ThreadList threads_;
  std::size_t worker_count_ = 0;
  std::uint64_t running_workers_ = 0;
  std::size_t blocking_threads_ = 0;
  std::size_t idle_blocking_threads_ = 0;
  bool stopping_ = false;
  bool shut_down_ = false;
};

// The global slot. current_runtime() is null before the first import and after the hook.
std::shared_ptr<Runtime> current_runtime();
// If the slot is empty, reads the worker count from the environment and builds the runtime
// into it; a runtime already there is kept as it is. False with the OS text on failure.
bool ensure_runtime(std::string* error);
// Empties the slot atomically and returns what it held.
std::shared_ptr<Runtime> take_runtime();

}  // namespace qel::py
