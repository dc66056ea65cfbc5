// The asyncio wrapper classes over an engine object (ProcessorAsync, VadAsync), written once
// over a description of the engine calls:
//
//   struct Engine : Api {                      // the synchronous class's engine functions
//     static constexpr bool kReturnsAudio;     // process resolves to the processed block
//     static constexpr auto process;           // qel_<object>_process
//     // the class name and the docstrings of the class and its methods
//     static constexpr const char *kClassName, *kDoc, *kInitializeDoc, *kProcessDoc,
//                                 *kGetContextDoc;
//   };
//
// Each instance owns its engine object under an asynchronous lock, so its calls run one at a
// time, in the order they were issued. A call copies its input at once, waits for the lock
// without occupying a thread, runs the engine on the processing pool without the interpreter
// lock, and is resolved from the asynchronous runtime on the caller's event loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async_lock.h"
#include "asyncio_bridge.h"
#include "binding.h"
#include "convert.h"
#include "errors.h"
#include "model.h"
#include "otel_config.h"
#include "processing_pool.h"
#include "processor.h"
#include "qel/qel.h"
#include "runtime.h"
#include "stream_object.h"

namespace qel::py {

// initialize_async is the same for every wrapper.
inline constexpr const char* kInitializeAsyncDoc =
    "initialize_async($self, config)\n--\n\n"
    "Applies an audio configuration on the processing pool.\n"
    "\n"
    "Must be called while an asyncio event loop runs in the calling thread. The\n"
    "configuration is copied now; the call runs after the ones issued before it.\n"
    "\n"
    "Args:\n"
    "    config (ProcessorConfig): sample rate, block size and variable-block-size flag.\n"
    "\n"
    "Returns:\n"
    "    asyncio.Future: resolves to None.\n"
    "\n"
    "Raises:\n"
    "    TypeError: config is not a ProcessorConfig (at once).\n"
    "    RuntimeError: no event loop runs in this thread (at once).\n"
    "    AudioConfigUnsupportedError: when awaited, if the configuration is not supported.";

// The engine object of one wrapper. Every pending call holds a reference, so the object lives
// until the wrapper is gone and its last call has ended.
template <class Engine>
struct AsyncInstance {
  explicit AsyncInstance(typename Engine::Handle h) : handle(h) {}
  ~AsyncInstance() { Engine::destroy(handle); }
  AsyncInstance(const AsyncInstance&) = delete;
  AsyncInstance& operator=(const AsyncInstance&) = delete;

  AsyncLock lock;
  const typename Engine::Handle handle;
  bool initialized = false;  // read and written only by the lock's holder
};

// The Python object.
template <class Engine>
struct PyAsync {
  std::shared_ptr<AsyncInstance<Engine>> instance;
};

// What the engine call gave: its code, or a failure of the module's own.
struct CallOutcome {
  QelErrorCode code = QEL_SUCCESS;
  std::string failure;  // non-empty: the processing pool could not be built
};

// One call of one instance: initialise (with `config`) or process (the copied samples).
template <class Engine>
class EngineCall : public LockWaiter, public std::enable_shared_from_this<EngineCall<Engine>> {
 public:
  using Instance = AsyncInstance<Engine>;

  EngineCall(std::shared_ptr<Instance> instance, std::optional<AudioConfig> config)
      : instance_(std::move(instance)), config_(config) {}

  // Holding the lock: queue the engine work on the pool.
  void granted() override {
    std::string error;
    ProcessingPool* pool = ProcessingPool::acquire(&error);
    if (pool == nullptr) {
      outcome_.failure = "failed to build qel thread pool: " + error;
      finish();
      return;
    }
    pool->submit(std::make_unique<Job>(this->shared_from_this()));
  }

 protected:
  // The reply, sent before the lock is released.
  virtual void reply() = 0;

  std::shared_ptr<Instance> instance_;
  std::optional<AudioConfig> config_;  // set: initialise; unset: process
  float* samples_ = nullptr;           // the block to process, owned by the subclass
  std::size_t count_ = 0;
  CallOutcome outcome_;

 private:
  class Job : public Task {
   public:
    explicit Job(std::shared_ptr<EngineCall> call) : call_(std::move(call)) {}
    void run() override { call_->run_engine(); }

   private:
    std::shared_ptr<EngineCall> call_;
  };

  // On a pool thread, holding the lock, without the interpreter lock.
  void run_engine() {
    Instance& instance = *instance_;
    if (config_) {
      outcome_.code = Engine::initialize(instance.handle, config_->sample_rate, config_->block_size,
                                         config_->variable_block_size);
      if (outcome_.code == QEL_SUCCESS) instance.initialized = true;
    } else if (!instance.initialized) {
      outcome_.code = QEL_NOT_INITIALIZED;
    } else {
      float empty = 0.0f;  // an empty block may have no buffer at all
      outcome_.code = Engine::process(instance.handle, samples_ ? samples_ : &empty, count_);
    }
    finish();
  }

  void finish() {
    const std::shared_ptr<EngineCall> keep = this->shared_from_this();
    reply();
    instance_->lock.release();
  }
};

// A call awaited through an asyncio future.
template <class Engine>
class FutureCall final : public EngineCall<Engine> {
  using Base = EngineCall<Engine>;

 public:
  using Base::Base;

  // With the interpreter lock: the call's input, copied now; the caller may reuse `audio`.
  void copy_input(const AudioView& audio) {
    this->count_ = audio.size();
    if constexpr (Engine::kReturnsAudio) {
      // The engine works in place on the array that becomes the result: one copy.
      result_ = new_audio_array(audio.size(), &this->samples_).release().ptr();
    } else {
      buffer_.resize(audio.size());
      this->samples_ = buffer_.data();
    }
    audio.copy_to(this->samples_);
  }

  // With the interpreter lock, on the calling thread: create the future and queue the call
  // for the instance lock. Returns the future.
  nb::object start() {
    future_ = LoopFuture::create();
    nb::object future = nb::borrow(future_->future());
    const std::shared_ptr<FutureCall> self =
        std::static_pointer_cast<FutureCall>(this->shared_from_this());
    future_->on_cancel([self] { self->cancelled(); });
    this->instance_->lock.acquire(self);
    return future;
  }

  // Drops the Python references (with the interpreter lock).
  void release_python() {
    if (future_) future_->release();
    Py_CLEAR(result_);
  }

 private:
  class Completion : public Task {
   public:
    explicit Completion(std::shared_ptr<FutureCall> call) : call_(std::move(call)) {}
    void run() override {
      {
        nb::gil_scoped_acquire gil;
        call_->complete();
      }
      call_.reset();  // may destroy the engine object: not with the interpreter lock
    }
    // Dropped by a runtime shutting down: the Python references are leaked, not released
    // without the interpreter lock.

   private:
    std::shared_ptr<FutureCall> call_;
  };

  void reply() override {
    std::shared_ptr<Runtime> runtime = current_runtime();
    if (runtime) {
      runtime->spawn(std::make_unique<Completion>(
          std::static_pointer_cast<FutureCall>(this->shared_from_this())));
    }
  }

  // On the loop's thread, with the interpreter lock: withdraw the call if it still waits for
  // the instance lock. One already queued runs to its end and its result is dropped.
  void cancelled() {
    if (this->instance_->lock.withdraw(this)) release_python();
  }

  // On a runtime thread, with the interpreter lock.
  void complete() {
    try {
      if (!this->outcome_.failure.empty()) {
        nb::object error = nb::steal(
            PyObject_CallOneArg(PyExc_RuntimeError, nb::str(this->outcome_.failure.c_str()).ptr()));
        if (!error.is_valid()) throw_current_error();
        future_->resolve(error, true);
      } else if (this->outcome_.code != QEL_SUCCESS) {
        future_->resolve(error_for_code(this->outcome_.code), true);
      } else if (Engine::kReturnsAudio && !this->config_) {
        future_->resolve(result_, false);
      } else {
        future_->resolve(Py_None, false);
      }
    } catch (nb::python_error& e) {
      // Building the outcome failed (memory): that error is the outcome.
      future_->resolve(e.value(), true);
    }
    release_python();
  }

  std::unique_ptr<LoopFuture> future_;
  PyObject* result_ = nullptr;  // the processed block (owned reference)
  std::vector<float> buffer_;   // the copied block when the result is not audio
};

// A call whose caller blocks until the reply, keeping the interpreter lock (the engine work
// never needs it).
template <class Engine>
class BlockingCall final : public EngineCall<Engine> {
 public:
  using EngineCall<Engine>::EngineCall;

  CallOutcome run() {
    this->instance_->lock.acquire(this->shared_from_this());
    std::unique_lock<std::mutex> lock(mutex_);
    replied_cv_.wait(lock, [this] { return replied_; });
    return this->outcome_;
  }

 private:
  void reply() override {
    std::lock_guard<std::mutex> lock(mutex_);
    replied_ = true;
    replied_cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable replied_cv_;
  bool replied_ = false;
};

// The method bodies of an asyncio wrapper class.
template <class Engine>
struct AsyncMethods {
  using Instance = AsyncInstance<Engine>;

  static PyAsync<Engine>& self_wrapper(PyObject* self) {
    return self_as<PyAsync<Engine>>(self, Engine::kClassName);
  }

  static void raise_outcome(const CallOutcome& outcome) {
    if (!outcome.failure.empty()) raise(PyExc_RuntimeError, "%s", outcome.failure.c_str());
    if (outcome.code != QEL_SUCCESS) raise_code(outcome.code);
  }

  // Asynchronous work must not start once the exit hook has stopped the runtime.
  static void require_runtime() {
    if (!current_runtime()) raise(PyExc_RuntimeError, "the asynchronous runtime is shut down");
  }

  static PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
      const StreamArgs a = stream_args(Engine::kClassName, args, kwargs);
      auto instance = std::make_shared<Instance>(create_stream_handle<Engine>(a.model, a.otel));
      if (a.config) {
        // As initialize_async, but waited for here.
        raise_outcome(std::make_shared<BlockingCall<Engine>>(instance, a.config)->run());
      }
      return make_instance<PyAsync<Engine>>(nb::handle(reinterpret_cast<PyObject*>(type)),
                                            PyAsync<Engine>{std::move(instance)});
    });
  }

  static PyObject* initialize_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    return guarded([&] {
      Args<1> a("initialize_async", {"config"}, 1, args, nargs, kwnames);
      PyAsync<Engine>& wrapper = self_wrapper(self);
      const AudioConfig config = processor_config_arg(a[0], "config");
      require_runtime();
      auto call = std::make_shared<FutureCall<Engine>>(wrapper.instance, config);
      return start(call);
    });
  }

  static PyObject* process_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    return guarded([&] {
      Args<1> a("process_async", {"audio"}, 1, args, nargs, kwnames);
      PyAsync<Engine>& wrapper = self_wrapper(self);
      const AudioView audio = audio_arg(a[0], "audio");
      require_runtime();
      auto call = std::make_shared<FutureCall<Engine>>(wrapper.instance, std::nullopt);
      call->copy_input(audio);
      return start(call);
    });
  }

  static nb::object start(const std::shared_ptr<FutureCall<Engine>>& call) {
    try {
      return call->start();
    } catch (...) {
      call->release_python();  // never queued: nothing else will
      throw;
    }
  }

  // Waits (keeping the interpreter lock) for the instance's pending calls, then creates the
  // context on the calling thread.
  static PyObject* get_context(PyObject* self, PyObject*) {
    return guarded([&] {
      Instance& instance = *self_wrapper(self).instance;
      instance.lock.lock_blocking();
      struct Unlock {
        AsyncLock& lock;
        ~Unlock() { lock.release(); }
      } unlock{instance.lock};
      return new_context_object<typename Engine::Sync>(instance.handle, Engine::context_type());
    });
  }

  static inline PyMethodDef methods[] = {
      {"initialize_async", fastcall(&initialize_async), METH_FASTCALL | METH_KEYWORDS,
       Engine::kInitializeDoc},
      {"process_async", fastcall(&process_async), METH_FASTCALL | METH_KEYWORDS,
       Engine::kProcessDoc},
      {"get_context", &get_context, METH_NOARGS, Engine::kGetContextDoc},
  };

  static inline PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&construct)},
      {Py_tp_init, reinterpret_cast<void*>(&no_init)},
      {0, nullptr},
  };
};

// Defines the wrapper class of `Engine` on `m`.
template <class Engine>
void bind_async_class(nb::module_& m) {
  using Methods = AsyncMethods<Engine>;
  nb::handle type;
  {
    PublicNameScope public_name(m);
    type = nb::class_<PyAsync<Engine>>(m, Engine::kClassName, Engine::kDoc,
                                       nb::type_slots(Methods::slots));
  }
  for (PyMethodDef& def : Methods::methods) add_method(type, &def);
}

}  // namespace qel::py
