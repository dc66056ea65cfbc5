#include "runtime.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

namespace qel::py {

namespace {

thread_local const Runtime* tl_runtime = nullptr;

void run_task(std::unique_ptr<Task> task) noexcept {
  try {
    task->run();
  } catch (...) {
    // A task reports its own failures; one that throws must not take the thread down.
  }
}

void cancel_all(std::deque<std::unique_ptr<Task>>& tasks) noexcept {
  for (auto& task : tasks) task->cancel();
  tasks.clear();
}

std::string os_error_text(const std::system_error& e) {
  return e.code().message() + " (os error " + std::to_string(e.code().value()) + ")";
}

}  // namespace

// The OS name is limited to 15 bytes plus the terminator.
void set_os_thread_name(const char* name) {
  char os_name[16] = {};
  const std::size_t length = std::min(std::strlen(name), sizeof(os_name) - 1);
  std::memcpy(os_name, name, length);
  pthread_setname_np(pthread_self(), os_name);
}

std::optional<std::uint64_t> parse_thread_count(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t count = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (count > (UINT64_MAX - digit) / 10) return std::nullopt;
    count = count * 10 + digit;
  }
  if (count == 0) return std::nullopt;
  return count;
}

std::uint64_t parse_runtime_thread_count(const char* value) {
  return parse_thread_count(value).value_or(1);
}

std::shared_ptr<Runtime> Runtime::build(std::uint64_t workers, std::string* error) {
  std::shared_ptr<Runtime> runtime(new Runtime());
  if (workers == 0) workers = 1;
  try {
    std::unique_lock<std::mutex> lock(runtime->mutex_);
    for (std::uint64_t i = 0; i < workers; ++i) {
      runtime->start_thread(false);
      ++runtime->worker_count_;
    }
    // Return only once every worker runs under its name.
    runtime->started_.wait(lock, [&] { return runtime->running_workers_ == workers; });
  } catch (const std::system_error& e) {
    *error = os_error_text(e);
    runtime->shutdown();
    return nullptr;
  } catch (const std::bad_alloc&) {
    *error = std::strerror(ENOMEM);
    runtime->shutdown();
    return nullptr;
  }
  return runtime;
}

Runtime::~Runtime() { shutdown(); }

Runtime::ThreadList::iterator Runtime::start_thread(bool blocking) {
  threads_.push_back(Thread{});
  auto it = std::prev(threads_.end());
  it->name = kRuntimeThreadName;
  it->blocking = blocking;
  try {
    if (blocking) {
      it->thread = std::thread([this, it] { blocking_loop(it); });
    } else {
      it->thread = std::thread([this] { worker_loop(); });
    }
  } catch (...) {
    threads_.erase(it);
    throw;
  }
  return it;
}

void Runtime::worker_loop() {
  set_os_thread_name(kRuntimeThreadName);
  tl_runtime = this;
  std::unique_lock<std::mutex> lock(mutex_);
  ++running_workers_;
  started_.notify_all();
  for (;;) {
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::unique_ptr<Task> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_task(std::move(task));
    lock.lock();
  }
}

void Runtime::blocking_loop(ThreadList::iterator self) {
  set_os_thread_name(kRuntimeThreadName);
  tl_runtime = this;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!stopping_ && !blocking_queue_.empty()) {
      std::unique_ptr<Task> task = std::move(blocking_queue_.front());
      blocking_queue_.pop_front();
      lock.unlock();
      run_task(std::move(task));
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_blocking_threads_;
    const bool woken = blocking_ready_.wait_for(
        lock, kBlockingKeepAlive, [this] { return stopping_ || !blocking_queue_.empty(); });
    --idle_blocking_threads_;
    if (!woken) break;
  }
  --blocking_threads_;
  self->exited = true;  // joined by the next spawn_blocking or by shutdown
}

void Runtime::join_exited_locked(std::vector<std::thread>* joinable) {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->exited) {
      joinable->push_back(std::move(it->thread));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Runtime::spawn(std::unique_ptr<Task> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(task));
      work_ready_.notify_one();
      return true;
    }
  }
  task->cancel();
  return false;
}

bool Runtime::spawn_blocking(std::unique_ptr<Task> task) {
  std::vector<std::thread> finished;
  bool accepted = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      join_exited_locked(&finished);
      blocking_queue_.push_back(std::move(task));
      accepted = true;
      if (idle_blocking_threads_ >= blocking_queue_.size()) {
        blocking_ready_.notify_one();
      } else if (blocking_threads_ < kMaxBlockingThreads) {
        try {
          start_thread(true);
          ++blocking_threads_;
        } catch (...) {
          // Without any blocking thread the task would never run.
          if (blocking_threads_ == 0) {
            task = std::move(blocking_queue_.back());
            blocking_queue_.pop_back();
            accepted = false;
          }
        }
      }
    }
  }
  for (auto& t : finished) t.join();
  if (!accepted) task->cancel();
  return accepted;
}

void Runtime::shutdown() {
  std::deque<std::unique_ptr<Task>> dropped;
  std::deque<std::unique_ptr<Task>> dropped_blocking;
  ThreadList threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    stopping_ = true;
    dropped.swap(queue_);
    dropped_blocking.swap(blocking_queue_);
  }
  work_ready_.notify_all();
  blocking_ready_.notify_all();
  cancel_all(dropped);
  cancel_all(dropped_blocking);
  {
    // No thread starts once stopping_ is set, so the list is final; exiting blocking threads
    // still write their own entry, hence the join happens outside the lock on moved handles.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& t : threads_)
      threads.push_back(Thread{std::move(t.thread), t.name, t.blocking, t.exited});
  }
  const std::thread::id self = std::this_thread::get_id();
  for (auto& t : threads) {
    if (!t.thread.joinable()) continue;
    if (t.thread.get_id() == self) {
      t.thread.detach();  // shut down from one of its own tasks: cannot wait for itself
    } else {
      t.thread.join();
    }
  }
}

std::vector<std::string> Runtime::thread_names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const auto& t : threads_) {
    if (!t.exited && t.thread.joinable()) names.push_back(t.name);
  }
  return names;
}

bool Runtime::on_runtime_thread() { return tl_runtime != nullptr; }

namespace {

// Never destroyed: static destructors run after the interpreter is gone, too late to join.
std::mutex& slot_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::shared_ptr<Runtime>*& slot_ptr() {
  static auto* s = new std::shared_ptr<Runtime>();
  return s;
}
std::shared_ptr<Runtime>& slot() { return *slot_ptr(); }

// A forked child has none of the runtime's threads: joining them at its exit would wait
// forever. The child abandons the parent's runtime (never touching its locks) and starts with
// an empty slot. The slot lock is held across fork so the child never inherits it taken.
void before_fork() { slot_mutex().lock(); }
void after_fork_in_parent() { slot_mutex().unlock(); }
void after_fork_in_child() {
  slot_ptr() = new std::shared_ptr<Runtime>();  // the old one is leaked on purpose
  slot_mutex().unlock();
}

}  // namespace

std::shared_ptr<Runtime> current_runtime() {
  std::lock_guard<std::mutex> lock(slot_mutex());
  return slot();
}

bool ensure_runtime(std::string* error) {
  static const bool fork_handlers_installed =
      pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;
  (void)fork_handlers_installed;
  std::lock_guard<std::mutex> lock(slot_mutex());
  if (slot()) return true;
  const std::uint64_t workers =
      parse_runtime_thread_count(std::getenv(kRuntimeThreadCountVariable));
  std::shared_ptr<Runtime> runtime = Runtime::build(workers, error);
  if (!runtime) return false;
  slot() = std::move(runtime);
  return true;
}

std::shared_ptr<Runtime> take_runtime() {
  std::lock_guard<std::mutex> lock(slot_mutex());
  return std::exchange(slot(), nullptr);
}

}  // namespace qel::py
