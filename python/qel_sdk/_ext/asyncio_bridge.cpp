/*
 * Creates asyncio futures on the calling thread's running loop and settles them later by posting a
 * callback to that loop. `create` gathers the loop, a context copy and the future; `on_cancel`
 * hooks a C++ action onto the future; `resolve` schedules `set_outcome`, which does the actual
 * settling. `release` ends the object's use: it nulls the three pointers, and a later `resolve`
 * does nothing.
 */
#include "asyncio_bridge.h"

#include <utility>

namespace qel::py {

namespace {

// Looked up once and kept for the life of the process (module teardown order at exit is not
// ours to rely on).
PyObject* cached(PyObject*& slot, const char* module, const char* name) {
  // A failed import or lookup throws with the slot still null, so the next call tries again. The
  // returned pointer is borrowed from the slot.
  if (slot == nullptr) {
    nb::object value = nb::module_::import_(module).attr(name);
    slot = value.release().ptr();
  }
  return slot;
}

PyObject* get_running_loop() {
  static PyObject* f = nullptr;
  return cached(f, "asyncio", "get_running_loop");
}

PyObject* copy_context() {
  static PyObject* f = nullptr;
  return cached(f, "contextvars", "copy_context");
}

// Runs on the loop: future, error flag, value. Never resolves a future that is already done.
PyObject* set_outcome(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] {
    if (nargs != 3) raise(PyExc_TypeError, "set_outcome() takes 3 arguments");
    nb::handle future(args[0]);
    // Checked here, on the loop's thread, because a cancellation can land between the posting and
    // this call; setting a done future raises InvalidStateError.
    if (nb::cast<bool>(future.attr("done")())) return nb::none();
    future.attr(args[1] == Py_True ? "set_exception" : "set_result")(nb::handle(args[2]));
    return nb::none();
  });
}

// Static storage is required: the function object keeps a pointer to this definition.
PyMethodDef kSetOutcome = {"set_outcome", fastcall(&set_outcome), METH_FASTCALL,
                           "Resolves a future unless it is done."};

PyObject* set_outcome_function() {
  static PyObject* f = nullptr;
  if (f == nullptr) {
    f = PyCFunction_NewEx(&kSetOutcome, nullptr, nullptr);
    if (f == nullptr) throw_current_error();
  }
  return f;
}

// A done callback whose self is a capsule holding the action to run on cancellation.
constexpr const char* kCancelCapsule = "qel_sdk.on_cancel";

PyObject* cancel_callback(PyObject* capsule, PyObject* future) {
  return guarded([&] {
    // Done callbacks also fire after a result or an exception, so the action must be limited to
    // cancellation.
    if (nb::cast<bool>(nb::handle(future).attr("cancelled")())) {
      auto* action =
          static_cast<std::function<void()>*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
      if (action == nullptr) throw_current_error();
      (*action)();
    }
    return nb::none();
  });
}

PyMethodDef kCancelCallback = {"on_cancel", &cancel_callback, METH_O,
                               "Runs the cancellation action of a cancelled future."};

void delete_action(PyObject* capsule) {
  delete static_cast<std::function<void()>*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
}

}  // namespace

std::unique_ptr<LoopFuture> LoopFuture::create() {
  nb::object loop = nb::steal(PyObject_CallNoArgs(get_running_loop()));
  if (!loop.is_valid()) throw_current_error();
  nb::object context = nb::steal(PyObject_CallNoArgs(copy_context()));
  if (!context.is_valid()) throw_current_error();
  nb::object future = loop.attr("create_future")();
  // Ownership moves in only after all the throwing steps, since the destructor drops no
  // references.
  std::unique_ptr<LoopFuture> f(new LoopFuture());
  f->loop_ = loop.release().ptr();
  f->context_ = context.release().ptr();
  f->future_ = future.release().ptr();
  return f;
}

void LoopFuture::resolve(nb::handle value, bool error) {
  if (loop_ == nullptr) return;
  try {
    // The context is passed explicitly because the resolving thread has a different current one.
    // The scheduled call holds its own references, so `release` may follow at once.
    nb::handle(loop_).attr("call_soon_threadsafe")(nb::handle(set_outcome_function()),
                                                   nb::handle(future_), nb::bool_(error), value,
                                                   nb::arg("context") = nb::handle(context_));
  } catch (nb::python_error&) {
    // The loop is closed: nobody can await the future any more.
  }
}

void LoopFuture::on_cancel(std::function<void()> on_cancel) {
  auto* action = new std::function<void()>(std::move(on_cancel));
  nb::object capsule = nb::steal(PyCapsule_New(action, kCancelCapsule, &delete_action));
  if (!capsule.is_valid()) {
    // Without a capsule, `delete_action` will never run; from here on the capsule owns the action.
    delete action;
    throw_current_error();
  }
  nb::object callback = nb::steal(PyCFunction_NewEx(&kCancelCallback, capsule.ptr(), nullptr));
  if (!callback.is_valid()) throw_current_error();
  nb::handle(future_).attr("add_done_callback")(callback,
                                                nb::arg("context") = nb::handle(context_));
}

void LoopFuture::release() {
  // Breaks the cycle that arises when the action captures the owner of this object: future,
  // callback, capsule, action, owner.
  Py_CLEAR(future_);
  Py_CLEAR(context_);
  Py_CLEAR(loop_);
}

}  // namespace qel::py
