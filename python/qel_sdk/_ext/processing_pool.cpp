#include "processing_pool.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

namespace qel::py {

namespace {

// The set-once cell. Never destroyed, nor the pool in it: static destructors run after the
// interpreter is gone, and the threads live until the process ends.
std::mutex& cell_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
ProcessingPool*& cell() {
  static ProcessingPool* pool = nullptr;
  return pool;
}

// A forked child has none of the pool's threads: its jobs would wait forever. The child
// abandons the parent's pool (never touching its locks) and builds its own on first use.
void before_fork() { cell_mutex().lock(); }
void after_fork_in_parent() { cell_mutex().unlock(); }
void after_fork_in_child() {
  cell() = nullptr;  // the old pool is leaked on purpose
  cell_mutex().unlock();
}

}  // namespace

std::uint64_t parse_processing_thread_count(const char* value) {
  if (const std::optional<std::uint64_t> count = parse_thread_count(value)) return *count;
  const unsigned processors = std::thread::hardware_concurrency();
  return processors == 0 ? 1 : processors;
}

ProcessingPool* ProcessingPool::acquire(std::string* error) {
  static const bool fork_handlers_installed =
      pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;
  (void)fork_handlers_installed;
  std::lock_guard<std::mutex> lock(cell_mutex());
  if (cell() != nullptr) return cell();
  const std::uint64_t count =
      parse_processing_thread_count(std::getenv(kProcessingThreadCountVariable));
  std::unique_ptr<ProcessingPool> pool(new (std::nothrow) ProcessingPool());
  if (!pool) {
    *error = std::strerror(ENOMEM);
    return nullptr;
  }
  try {
    pool->start(count);
  } catch (const std::system_error& e) {
    *error = e.code().message() + " (os error " + std::to_string(e.code().value()) + ")";
    return nullptr;
  } catch (const std::exception&) {  // bad_alloc, length_error: no room for that many
    *error = std::strerror(ENOMEM);
    return nullptr;
  }
  cell() = pool.release();
  return cell();
}

ProcessingPool* ProcessingPool::built() {
  std::lock_guard<std::mutex> lock(cell_mutex());
  return cell();
}

void ProcessingPool::start(std::uint64_t count) {
  try {
    for (std::uint64_t i = 0; i < count; ++i) {
      names_.push_back(kProcessingThreadPrefix + std::to_string(i));
      threads_.emplace_back([this, name = names_.back()] { thread_loop(name); });
    }
  } catch (...) {
    stop_and_join();
    throw;
  }
  // Return only once every thread runs under its name.
  std::unique_lock<std::mutex> lock(mutex_);
  started_.wait(lock, [&] { return running_ == count; });
}

void ProcessingPool::stop_and_join() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void ProcessingPool::thread_loop(const std::string& name) {
  set_os_thread_name(name.c_str());
  std::unique_lock<std::mutex> lock(mutex_);
  ++running_;
  started_.notify_all();
  for (;;) {
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::unique_ptr<Task> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job->run();
    } catch (...) {
      // A job reports its own failures; one that throws must not take the thread down.
    }
    job.reset();
    lock.lock();
  }
}

void ProcessingPool::submit(std::unique_ptr<Task> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(job));
  }
  work_ready_.notify_one();
}

}  // namespace qel::py
