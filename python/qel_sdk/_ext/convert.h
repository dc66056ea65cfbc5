// Conversion of Python arguments to engine values. Every failure raises before the engine
// is called: TypeError for a wrong type, OverflowError for an integer out of range. Each
// message names the argument.
#pragma once

#include <Python.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "binding.h"

namespace qel::py {

namespace detail {

template <class T>
constexpr const char* int_width_name() {
  if constexpr (std::is_same_v<T, std::size_t> && !std::is_same_v<std::size_t, std::uint64_t>) {
    return "an unsigned machine word";
  } else if constexpr (std::is_unsigned_v<T>) {
    return sizeof(T) == 4   ? "an unsigned 32-bit integer"
           : sizeof(T) == 8 ? "an unsigned 64-bit integer"
                            : "an unsigned integer";
  } else {
    return sizeof(T) == 4   ? "a signed 32-bit integer"
           : sizeof(T) == 8 ? "a signed 64-bit integer"
                            : "a signed integer";
  }
}

// Rounds like an IEEE conversion: values past the float range become infinite, those that
// round to the largest float keep it. A plain cast of such a double is undefined.
inline float narrow_to_f32(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::isnan(v) || std::fabs(v) <= kMax) return static_cast<float>(v);
  // Halfway between FLT_MAX and the next power of two rounds to even, which is infinity.
  const double overflow_at = kMax + std::ldexp(1.0, 103);
  const float magnitude = std::fabs(v) >= overflow_at ? std::numeric_limits<float>::infinity()
                                                      : std::numeric_limits<float>::max();
  return v < 0 ? -magnitude : magnitude;
}

}  // namespace detail

// An integer argument converted to T. Accepts int and anything with __index__ (NumPy
// integers, and bool, which is an int); refuses float and every other type.
template <class T>
T int_arg(PyObject* obj, const char* name) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (!PyIndex_Check(obj)) {
    raise(PyExc_TypeError, "argument '%s': expected int, got %s", name, Py_TYPE(obj)->tp_name);
  }
  nb::object index = nb::steal(PyNumber_Index(obj));
  if (!index.is_valid()) throw_current_error();
  bool out_of_range = false;
  T result = 0;
  if constexpr (std::is_unsigned_v<T>) {
    unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_current_error();
      PyErr_Clear();
      out_of_range = true;
    } else if (v > std::numeric_limits<T>::max()) {
      out_of_range = true;
    } else {
      result = static_cast<T>(v);
    }
  } else {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_current_error();
    if (overflow != 0 || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      out_of_range = true;
    } else {
      result = static_cast<T>(v);
    }
  }
  if (out_of_range) {
    raise(PyExc_OverflowError, "argument '%s': %R does not fit %s", name, index.ptr(),
          detail::int_width_name<T>());
  }
  return result;
}

// A float argument by Python's float protocol, narrowed to 32 bits before any range check.
inline float float_arg(PyObject* obj, const char* name) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_current_error();
    PyErr_Clear();
    raise(PyExc_TypeError, "argument '%s': expected float, got %s", name, Py_TYPE(obj)->tp_name);
  }
  return detail::narrow_to_f32(v);
}

// A boolean argument: only True and False.
inline bool bool_arg(PyObject* obj, const char* name) {
  if (!PyBool_Check(obj)) {
    raise(PyExc_TypeError, "argument '%s': expected bool, got %s", name, Py_TYPE(obj)->tp_name);
  }
  return obj == Py_True;
}

// A str argument as UTF-8 text. Lone surrogates cannot be UTF-8 and raise the codec's error.
inline std::string str_arg(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) {
    raise(PyExc_TypeError, "argument '%s': expected str, got %s", name, Py_TYPE(obj)->tp_name);
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) throw_current_error();
  return std::string(data, static_cast<std::size_t>(size));
}

// A file-system path as UTF-8 text.
struct PathText {
  std::string utf8;      // bytes that are not UTF-8 replaced by U+FFFD
  bool invalid = false;  // holds a NUL (the engine takes NUL-terminated paths) or a str that
                         // no file name can spell (a surrogate outside the escape range)
};

// The file-system path protocol applied to `obj`: a str or bytes object; TypeError naming the
// argument for anything else.
nb::object fspath_arg(PyObject* obj, const char* name);

// Accepts str, bytes or any os.PathLike. A str goes through the file-system encoding (with
// its surrogate escapes), so undecodable file names come back as the original bytes.
PathText path_arg(PyObject* obj, const char* name);

// A one-dimensional float32 NumPy array, read in place: any stride (negative,
// non-contiguous, even unaligned), read-only allowed. The view keeps the array alive.
class AudioView {
 public:
  std::size_t size() const { return size_; }
  // The samples as one aligned run, or nullptr when they are strided or unaligned.
  const float* contiguous() const { return contiguous_; }
  // Copies the samples in order into dst[0, size()).
  void copy_to(float* dst) const;

 private:
  friend AudioView audio_arg(PyObject* obj, const char* name);
  nb::object owner_;
  const char* first_ = nullptr;  // address of element 0
  std::ptrdiff_t byte_stride_ = 0;
  std::size_t size_ = 0;
  const float* contiguous_ = nullptr;
};

// Refuses lists, other dtypes (no cast, not even from float64, nor byte-swapped float32) and
// other dimensionalities with TypeError.
AudioView audio_arg(PyObject* obj, const char* name);

// A new one-dimensional float32 array of `size` samples; `*data` receives its buffer.
nb::object new_audio_array(std::size_t size, float** data);

}  // namespace qel::py
