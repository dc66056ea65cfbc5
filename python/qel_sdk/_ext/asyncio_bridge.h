// asyncio futures completed from other threads: a future is created on the running event loop
// of the calling thread, together with a copy of the caller's context variables, and later
// resolved from any thread through the loop's thread-safe callback.
#pragma once

#include <functional>
#include <memory>

#include "binding.h"

namespace qel::py {

class LoopFuture {
 public:
  // With the interpreter lock. Raises asyncio's own RuntimeError when no event loop runs in
  // the calling thread.
  static std::unique_ptr<LoopFuture> create();

  // The future (borrowed); valid until release().
  nb::handle future() const { return future_; }

  // With the interpreter lock, from any thread: sets `value` as the result (or, if `error`,
  // as the exception) on the loop's thread. A future that is done by then, because it was
  // cancelled, is left as it is. A closed loop drops the value.
  void resolve(nb::handle value, bool error);

  // With the interpreter lock: once the future is cancelled, `on_cancel` runs on the loop's
  // thread, with the interpreter lock, in the caller's context.
  void on_cancel(std::function<void()> on_cancel);

  // With the interpreter lock: drops the references to the loop, the future and the context.
  // Without a release (the runtime shut down before the reply) they are leaked, never
  // released from a thread that does not hold the lock.
  void release();

  LoopFuture(const LoopFuture&) = delete;
  LoopFuture& operator=(const LoopFuture&) = delete;
  ~LoopFuture() = default;

 private:
  LoopFuture() = default;
  PyObject* loop_ = nullptr;
  PyObject* future_ = nullptr;
  PyObject* context_ = nullptr;
};

}  // namespace qel::py
