/*
 * Turns Python path and audio arguments into values the engine side can use, and makes the arrays
 * that carry samples back. Path text is derived from the file-system bytes, with a flag for names
 * the engine cannot take. Audio is checked and described in place: audio_arg records address,
 * stride and owner, and the samples are read later, so a change to the array in between is seen.
 * Both audio functions load NumPy's C interface before their first PyArray call, which goes
 * through its function table.
 */
#include "convert.h"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

namespace qel::py {

namespace {

// NumPy's C interface is loaded on first use, so importing the module does not import NumPy.
void require_numpy() {
  if (PyArray_API == nullptr && PyArray_ImportNumPyAPI() < 0) throw_current_error();
}

}  // namespace

nb::object fspath_arg(PyObject* obj, const char* name) {
  nb::object fspath = nb::steal(PyOS_FSPath(obj));
  if (!fspath.is_valid()) {
    // Just the TypeError is reworded to name the argument; another exception raised by an object's
    // own __fspath__ passes through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_current_error();
    PyErr_Clear();
    raise(PyExc_TypeError, "argument '%s': expected str or os.PathLike, got %s", name,
          Py_TYPE(obj)->tp_name);
  }
  return fspath;
}

PathText path_arg(PyObject* obj, const char* name) {
  nb::object fspath = fspath_arg(obj, name);
  PathText out;
  nb::object raw;
  if (PyUnicode_Check(fspath.ptr())) {
    raw = nb::steal(PyUnicode_EncodeFSDefault(fspath.ptr()));
    if (!raw.is_valid()) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_current_error();
      PyErr_Clear();
      // Reported through the flag, not raised, and utf8 stays empty.
      out.invalid = true;
      return out;
    }
  } else {
    raw = fspath;  // PyOS_FSPath yields only str or bytes
  }
  char* bytes = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(raw.ptr(), &bytes, &length) != 0) throw_current_error();
  // Searched over the full length, not up to the first NUL: b"a\0b" has length 3 and sets the
  // flag.
  out.invalid = std::memchr(bytes, '\0', static_cast<std::size_t>(length)) != nullptr;
  nb::object text = nb::steal(PyUnicode_DecodeUTF8(bytes, length, "replace"));
  if (!text.is_valid()) throw_current_error();
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 == nullptr) throw_current_error();
  out.utf8.assign(utf8, static_cast<std::size_t>(size));
  return out;
}

void AudioView::copy_to(float* dst) const {
  if (size_ == 0) return;
  if (byte_stride_ == static_cast<std::ptrdiff_t>(sizeof(float))) {
    std::memcpy(dst, first_, size_ * sizeof(float));
    return;
  }
  // Each sample goes through memcpy because p may be unaligned for float. A negative stride works
  // too, as first_ is element 0: with -4 the walk goes down in memory.
  const char* p = first_;
  for (std::size_t i = 0; i < size_; ++i, p += byte_stride_) {
    std::memcpy(dst + i, p, sizeof(float));
  }
}

AudioView audio_arg(PyObject* obj, const char* name) {
  require_numpy();
  if (!PyArray_Check(obj)) {
    raise(PyExc_TypeError, "argument '%s': expected a numpy.ndarray of float32, got %s", name,
          Py_TYPE(obj)->tp_name);
  }
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(array) != 1) {
    raise(PyExc_TypeError, "argument '%s': expected a one-dimensional array, got %d dimensions",
          name, PyArray_NDIM(array));
  }
  // Both byte orders share one type number, so the order needs its own test.
  if (PyArray_TYPE(array) != NPY_FLOAT32 || !PyArray_ISNOTSWAPPED(array)) {
    nb::object dtype = nb::borrow(reinterpret_cast<PyObject*>(PyArray_DESCR(array)));
    raise(PyExc_TypeError, "argument '%s': expected dtype float32, got %R", name, dtype.ptr());
  }
  AudioView view;
  view.owner_ = nb::borrow(obj);
  view.first_ = static_cast<const char*>(PyArray_DATA(array));
  view.size_ = static_cast<std::size_t>(PyArray_DIM(array, 0));
  view.byte_stride_ = PyArray_STRIDE(array, 0);
  const bool aligned = reinterpret_cast<std::uintptr_t>(view.first_) % alignof(float) == 0;
  // With at most one sample the stride is never stepped over, so it need not be 4.
  if (aligned &&
      (view.byte_stride_ == static_cast<std::ptrdiff_t>(sizeof(float)) || view.size_ <= 1)) {
    view.contiguous_ = reinterpret_cast<const float*>(view.first_);
  }
  return view;
}

nb::object new_audio_array(std::size_t size, float** data) {
  require_numpy();
  npy_intp dims[1] = {static_cast<npy_intp>(size)};
  PyObject* array = PyArray_SimpleNew(1, dims, NPY_FLOAT32);
  if (array == nullptr) throw_current_error();
  *data = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
  return nb::steal(array);
}

}  // namespace qel::py
