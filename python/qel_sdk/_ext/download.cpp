/*
 * Runs model downloads for Python in three forms: blocking, blocking with progress reports, and
 * asynchronous. Each converts its arguments to C++ values first, runs the downloader without the
 * interpreter lock, and takes the lock again to build the path string or the exception in outcome.
 * The asynchronous form hands a DownloadTask to the runtime and returns an awaitable, which the
 * task later resolves from its own thread.
 */
#include "download.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "asyncio_bridge.h"
#include "convert.h"
#include "downloader/downloader.h"
#include "errors.h"
#include "runtime.h"

namespace qel::py {

namespace {

namespace fs = std::filesystem;
using downloader::DownloadError;
using DownloadResult = Result<fs::path, DownloadError>;

// The progress callback runs at most this often (and once more at the end).
constexpr std::chrono::milliseconds kProgressInterval{100};

// Holds plain C++ values, so a download can read them without the interpreter lock and on another
// thread, after the Python arguments are gone.
struct DownloadArgs {
  std::string model_id;
  fs::path download_dir;
};

// A directory argument as the bytes the file system gets (str through its encoding, with
// surrogate escapes, so any existing directory name works).
fs::path directory_arg(PyObject* obj, const char* name) {
  nb::object fspath = fspath_arg(obj, name);
  nb::object raw = fspath;
  if (PyUnicode_Check(fspath.ptr())) {
    raw = nb::steal(PyUnicode_EncodeFSDefault(fspath.ptr()));
    // Unlike path_arg, which sets a flag, a str that cannot be encoded raises the codec's own
    // error here.
    if (!raw.is_valid()) throw_current_error();
  }
  char* bytes = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(raw.ptr(), &bytes, &length) != 0) throw_current_error();
  // A NUL stays in: the downloader refuses such a path with its Io failure.
  return fs::path(std::string(bytes, static_cast<std::size_t>(length)));
}

DownloadArgs download_args(const char* function, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  Args<2> a(function, {"model_id", "download_dir"}, 2, args, nargs, kwnames);
  return {str_arg(a[0], "model_id"), directory_arg(a[1], "download_dir")};
}

// The path as str, bytes that are not UTF-8 replaced by U+FFFD.
nb::object path_text(const fs::path& path) {
  const std::string& s = path.native();
  nb::object text =
      nb::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
  if (!text.is_valid()) throw_current_error();
  return text;
}

// Needs the interpreter lock, since both branches create Python objects. The blocking and
// asynchronous forms share it, so a failed download raises the same error in each.
nb::object outcome(const DownloadResult& result) {
  if (!result) raise_error(download_error(result.error().text));
  return path_text(*result);
}

// The inner lambda bounds the time without the lock: release is destroyed when it returns, so
// outcome already runs with the lock held again.
PyObject* download(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const DownloadArgs a = download_args("download", args, nargs, kwnames);
    // Other Python threads run while the network and the disk work.
    DownloadResult result = [&] {
      nb::gil_scoped_release release;
      return downloader::download(a.model_id, a.download_dir);
    }();
    return outcome(result);
  });
}

PyObject* download_with_progress(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded([&] {
    Args<3> a("_download_with_progress", {"model_id", "download_dir", "progress"}, 3, args, nargs,
              kwnames);
    const std::string model_id = str_arg(a[0], "model_id");
    const fs::path dir = directory_arg(a[1], "download_dir");
    // A borrowed reference is enough, because the caller keeps its arguments alive until this call
    // returns.
    nb::handle callback = a[2];
    // Carries the callback's exception across the rest of the download, which runs without the
    // lock, until it can be raised in the calling thread.
    std::optional<nb::python_error> raised;
    auto last = std::chrono::steady_clock::time_point{};
    downloader::DownloadOptions options;
    // Captures locals by reference, which holds because the download call below ends before they
    // do. Returning false asks the downloader to stop. With reports at 0, 40 and 120 ms after the
    // first one, the callback sees those at 0 and 120, and the one at 40 is dropped unless it
    // completes the file.
    options.progress = [&](std::uint64_t received, std::uint64_t total) {
      const auto now = std::chrono::steady_clock::now();
      // A total of 0 means unknown, so 0 of 0 bytes must not count as the end.
      const bool complete = total != 0 && received == total;
      if (!complete && now - last < kProgressInterval) return true;
      last = now;
      // Taken after the interval test, so a dropped report does not wait for the interpreter.
      nb::gil_scoped_acquire acquire;
      // "KK" reads two unsigned long long values from the variable arguments, hence the exact
      // casts.
      PyObject* r =
          PyObject_CallFunction(callback.ptr(), "KK", static_cast<unsigned long long>(received),
                                static_cast<unsigned long long>(total));
      if (r == nullptr) {
        raised.emplace();  // takes the error (KeyboardInterrupt too) and stops the download
        return false;
      }
      Py_DECREF(r);
      return true;
    };
    DownloadResult result = [&] {
      nb::gil_scoped_release release;
      return downloader::download(model_id, dir, options);
    }();
    // Tested before the result, so the caller gets the callback's own exception and not the
    // failure that stopping the download may produce.
    if (raised) {
      raised->restore();
      throw_current_error();
    }
    return outcome(result);
  });
}

// One download_async call on a thread of the runtime for blocking work. The Python objects
// are only touched with the interpreter lock held.
class DownloadTask : public Task {
 public:
  DownloadTask(DownloadArgs args, std::unique_ptr<LoopFuture> future)
      : args_(std::move(args)), future_(std::move(future)) {}

  // The download runs without the lock. A C++ exception is kept as text, copied before its handler
  // ends, because turning it into a Python exception needs the lock that is taken afterwards.
  void run() override {
    std::optional<DownloadResult> result;
    std::string failure;
    try {
      result.emplace(downloader::download(args_.model_id, args_.download_dir));
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unexpected C++ exception";
    }
    nb::gil_scoped_acquire acquire;
    if (result) {
      resolve([&] { return outcome(*result); });
    } else {
      resolve_task_error(failure);
    }
  }

  // May run inside spawn_blocking, on a thread that already holds the lock; acquiring it again
  // there is allowed and nests.
  void cancel() noexcept override {
    nb::gil_scoped_acquire acquire;
    resolve_task_error("task was cancelled");
  }

 private:
  void resolve_task_error(const std::string& failure) {
    // Raised inside the callable, so resolve turns it into an exception object the same way as an
    // error from outcome.
    resolve([&]() -> nb::object { raise(PyExc_RuntimeError, "Task error: %s", failure.c_str()); });
  }

  // With the lock held: hands the value, or the exception `make` raises, to the loop.
  template <class F>
  void resolve(F&& make) noexcept {
    // Gives a new reference, or null with the Python error set. In the null case the error is
    // taken out of the thread state and becomes the value to deliver, marked by failed.
    PyObject* value = guarded(make);
    bool failed = false;
    if (value == nullptr) {
      failed = true;
#if PY_VERSION_HEX >= 0x030C0000
      value = PyErr_GetRaisedException();
#else
      PyObject *type = nullptr, *traceback = nullptr;
      PyErr_Fetch(&type, &value, &traceback);
      // A fetched error may still be a bare type with a message; normalizing makes it an exception
      // instance. Its traceback comes separately and has to be attached by hand.
      PyErr_NormalizeException(&type, &value, &traceback);
      if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
      Py_XDECREF(type);
      Py_XDECREF(traceback);
#endif
    }
    if (value != nullptr) {
      future_->resolve(nb::handle(value), failed);
      // Drops the reference this function owns, whether it came from make or from the fetched
      // error.
      Py_DECREF(value);
    } else {
      PyErr_Clear();
    }
    // Runs after either branch and while the caller still holds the lock. The future must not be
    // used after this.
    future_->release();
  }

  DownloadArgs args_;
  std::unique_ptr<LoopFuture> future_;
};

PyObject* download_async(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    // Bad arguments raise here, in the caller, before a future exists; download failures instead
    // arrive through the awaitable.
    DownloadArgs a = download_args("download_async", args, nargs, kwnames);
    // Raises asyncio's own RuntimeError when no loop runs in this thread.
    std::unique_ptr<LoopFuture> future = LoopFuture::create();
    // Takes its own reference before the future moves into the task, since the future variable is
    // empty after that and the task may finish before this function returns.
    nb::object awaitable = nb::borrow(future->future());
    // The shared pointer keeps the runtime alive until the task has been handed over.
    std::shared_ptr<Runtime> runtime = current_runtime();
    if (!runtime) raise(PyExc_RuntimeError, "the asynchronous runtime is shut down");
    // A task the runtime refuses is cancelled at once, which resolves the future.
    runtime->spawn_blocking(std::make_unique<DownloadTask>(std::move(a), std::move(future)));
    return awaitable;
  });
}

constexpr const char* kDownloadFacts =
    "The catalogue's manifest is fetched on every call and never cached, so the newest\n"
    "compatible model version is always used. An existing file whose checksum matches is not\n"
    "downloaded again; an existing file whose checksum does not match is replaced. The file\n"
    "only ever appears complete and verified (it is written under a temporary name first).\n"
    "The catalogue's base URL is the QEL_MODEL_CATALOGUE_URL environment variable (read at\n"
    "every call, ending in \"/\"), or this build's default.\n";

// The text up to "--" and the blank line is the signature CPython shows to inspection tools; the
// help text starts after it.
const std::string kDownloadDoc = std::string(
                                     "download(model_id, download_dir)\n--\n\n"
                                     "Downloads a model file from the model catalogue.\n"
                                     "\n") +
                                 kDownloadFacts +
                                 "\n"
                                 "The call blocks while it performs network I/O; other Python "
                                 "threads keep running.\n"
                                 "\n"
                                 "Args:\n"
                                 "    model_id (str): the model identifier in the catalogue.\n"
                                 "    download_dir (str | os.PathLike): the directory to store "
                                 "the file in (created\n"
                                 "        with its parents if missing).\n"
                                 "\n"
                                 "Returns:\n"
                                 "    str: the path of the model file.\n"
                                 "\n"
                                 "Raises:\n"
                                 "    ModelDownloadError: the download failed; its details say "
                                 "why.";

const std::string kDownloadAsyncDoc =
    std::string(
        "download_async(model_id, download_dir)\n--\n\n"
        "Downloads a model file from the model catalogue without blocking the event loop.\n"
        "\n") +
    kDownloadFacts +
    "\n"
    "Must be called while an asyncio event loop runs in the calling thread. Cancelling the\n"
    "returned awaitable abandons the result; a download already running continues to its end\n"
    "(and may still create or replace the file).\n"
    "\n"
    "Args:\n"
    "    model_id (str): the model identifier in the catalogue.\n"
    "    download_dir (str | os.PathLike): the directory to store the file in.\n"
    "\n"
    "Returns:\n"
    "    Awaitable[str]: resolves to the path of the model file.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: no event loop runs in the calling thread.\n"
    "    ModelDownloadError: (when awaited) the download failed; its details say why.";

// Stores a raw pointer into kDownloadDoc, so the string must stay unchanged and outlive the
// function. Objects in one source file are initialized in order of definition, so the strings have
// to stay above these records.
PyMethodDef kDownload = {"download", fastcall(&download), METH_FASTCALL | METH_KEYWORDS,
                         kDownloadDoc.c_str()};
PyMethodDef kDownloadAsync = {"download_async", fastcall(&download_async),
                              METH_FASTCALL | METH_KEYWORDS, kDownloadAsyncDoc.c_str()};
PyMethodDef kDownloadWithProgress = {
    "_download_with_progress", fastcall(&download_with_progress), METH_FASTCALL | METH_KEYWORDS,
    "_download_with_progress(model_id, download_dir, progress)\n--\n\n"
    "Model.download, calling progress(received, total) as the model file arrives (total is 0\n"
    "when unknown). An exception raised by progress stops the download and propagates."};

}  // namespace

// The two public forms become static methods of the model class, while the progress form goes on
// the module under its underscored name. The function objects refer to the method records, which
// therefore have static storage.
void bind_download(nb::module_& m, nb::handle model_class) {
  add_static_method(model_class, &kDownload);
  add_static_method(model_class, &kDownloadAsync);
  m.attr(kDownloadWithProgress.ml_name) = make_function(&kDownloadWithProgress, m);
}

}  // namespace qel::py
