// The processing pool of the asyncio wrappers: a fixed set of named threads that run engine
// calls, one per process, built by its first user and never destroyed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime.h"

namespace qel::py {

// Thread i is named this prefix followed by i in decimal; the OS shows its first 15 bytes.
inline constexpr const char* kProcessingThreadPrefix = "qel-processing-thread-";
inline constexpr const char* kProcessingThreadCountVariable = "QEL_NUM_THREADS";

// Thread count from the variable's value (nullptr when unset): parsed like
// QEL_NUM_RUNTIME_THREADS, with the number of logical processors (1 if unknown) when that
// gives nothing.
std::uint64_t parse_processing_thread_count(const char* value);

class ProcessingPool {
 public:
  // The process's pool, built on first use from QEL_NUM_THREADS; concurrent first users wait
  // for the one builder. nullptr with `error` set when the threads cannot be started (the
  // next caller tries again).
  static ProcessingPool* acquire(std::string* error);
  // The pool if it has been built, else nullptr.
  static ProcessingPool* built();

  ProcessingPool(const ProcessingPool&) = delete;
  ProcessingPool& operator=(const ProcessingPool&) = delete;

  // Queues a job from any thread; one of the pool's threads runs it. Jobs are never dropped.
  void submit(std::unique_ptr<Task> job);

  std::size_t thread_count() const { return names_.size(); }
  // The full names, in index order.
  const std::vector<std::string>& thread_names() const { return names_; }

 private:
  ProcessingPool() = default;
  // Starts `count` threads; throws std::system_error (after stopping those started) when the
  // OS refuses one.
  void start(std::uint64_t count);
  void stop_and_join() noexcept;
  void thread_loop(const std::string& name);

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable started_;
  std::deque<std::unique_ptr<Task>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::string> names_;
  std::size_t running_ = 0;
  bool stopping_ = false;  // only while a failed build winds down
};

}  // namespace qel::py
