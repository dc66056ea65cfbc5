// Functions and methods of the module are plain CPython method definitions, so that each
// carries a real text signature ("name(args)\n--\n\n" docstrings) that inspect understands.
// This header holds the glue: raising, the exception barrier, argument binding, attaching.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <exception>
#include <new>
#include <utility>

namespace qel::py {

namespace nb = nanobind;

// The name every public function and class reports as its module.
inline constexpr const char* kPublicModule = "qel_sdk";

// Throws the Python error that is currently set.
[[noreturn]] inline void throw_current_error() { throw nb::python_error(); }

// Sets `type` with a formatted message and throws it.
template <class... A>
[[noreturn]] void raise(PyObject* type, const char* format, A... args) {
  PyErr_Format(type, format, args...);
  throw nb::python_error();
}

// Runs a binding body and turns every C++ exception into a set Python error. Bodies return
// an owned nb::object; nullptr signals the error to CPython.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    nb::object result = body();
    return result.release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const nb::builtin_exception& e) {
    PyErr_SetString(
        e.type() == nb::exception_type::type_error ? PyExc_TypeError : PyExc_RuntimeError,
        e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception");
  }
  return nullptr;
}

// Binds the arguments of a METH_FASTCALL | METH_KEYWORDS call to named parameters, the
// first `required` of them mandatory, with Python's own rules (positional or keyword, no
// duplicates, no unknown keywords). Absent optional parameters are nullptr (borrowed).
template <std::size_t N>
class Args {
 public:
  Args(const char* function, const std::array<const char*, N>& names, std::size_t required,
       PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    values_.fill(nullptr);
    const auto positional = static_cast<std::size_t>(nargs);
    if (positional > N) {
      raise(PyExc_TypeError, "%s() takes at most %zu argument%s (%zu given)", function, N,
            N == 1 ? "" : "s", positional);
    }
    for (std::size_t i = 0; i < positional; ++i) values_[i] = args[i];
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      std::size_t slot = N;
      for (std::size_t i = 0; i < N; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
          slot = i;
          break;
        }
      }
      if (slot == N) {
        raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
      }
      if (values_[slot] != nullptr) {
        raise(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, names[slot]);
      }
      values_[slot] = args[nargs + k];
    }
    for (std::size_t i = 0; i < required; ++i) {
      if (values_[i] == nullptr) {
        raise(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function, names[i],
              i + 1);
      }
    }
  }

  PyObject* operator[](std::size_t i) const { return values_[i]; }

 private:
  std::array<PyObject*, N> values_;
};

// While alive, `module` is named after the public package, so that classes created in it are
// named "qel_sdk.X" everywhere (repr, __module__, nanobind's own messages).
class PublicNameScope {
 public:
  explicit PublicNameScope(nb::handle module)
      : module_(module), own_name_(module.attr("__name__")) {
    module_.attr("__name__") = kPublicModule;
  }
  ~PublicNameScope() {
    if (PyObject_SetAttrString(module_.ptr(), "__name__", own_name_.ptr()) != 0) PyErr_Clear();
  }
  PublicNameScope(const PublicNameScope&) = delete;
  PublicNameScope& operator=(const PublicNameScope&) = delete;

 private:
  nb::handle module_;
  nb::object own_name_;
};

// A module-level function reporting `kPublicModule` as its module.
inline nb::object make_function(PyMethodDef* def, nb::handle self) {
  nb::str module(kPublicModule);
  PyObject* f = PyCFunction_NewEx(def, self.ptr(), module.ptr());
  if (f == nullptr) throw_current_error();
  return nb::steal(f);
}

// Adds `def` to `type` as an instance method (self is checked by CPython).
inline void add_method(nb::handle type, PyMethodDef* def) {
  PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.ptr()), def);
  if (descr == nullptr) throw_current_error();
  nb::object owned = nb::steal(descr);
  if (PyObject_SetAttrString(type.ptr(), def->ml_name, descr) != 0) throw_current_error();
}

// Adds `def` to `type` as a property (a get-set descriptor).
inline void add_property(nb::handle type, PyGetSetDef* def) {
  PyObject* descr = PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(type.ptr()), def);
  if (descr == nullptr) throw_current_error();
  nb::object owned = nb::steal(descr);
  if (PyObject_SetAttrString(type.ptr(), def->name, descr) != 0) throw_current_error();
}

// Adds `def` to `type` as a static method; its qualified name is "Type.name".
inline void add_static_method(nb::handle type, PyMethodDef* def) {
  nb::object function = make_function(def, type);
  PyObject* method = PyStaticMethod_New(function.ptr());
  if (method == nullptr) throw_current_error();
  nb::object owned = nb::steal(method);
  if (PyObject_SetAttrString(type.ptr(), def->ml_name, method) != 0) throw_current_error();
}

// A METH_FASTCALL implementation as the PyCFunction a method table holds.
template <class F>
PyCFunction fastcall(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The C++ value inside an instance of one of the module's value types. Every slot and method
// checks that the instance was built by its constructor (or by this module): one made by
// calling __new__ directly holds nothing.
template <class T>
T& self_as(PyObject* self, const char* type_name) {
  if (!nb::inst_ready(self)) raise(PyExc_TypeError, "%s object is not initialised", type_name);
  return *nb::inst_ptr<T>(self);
}

// Builds an instance of `type` around `args`, marked ready.
template <class T, class... A>
nb::object make_instance(nb::handle type, A&&... args) {
  nb::object instance = nb::inst_alloc(type);
  new (nb::inst_ptr<T>(instance)) T(std::forward<A>(args)...);
  nb::inst_mark_ready(instance);
  return instance;
}

// A property setter's body: returns 0, or -1 with the Python error set.
template <class F>
int guarded_set(F&& body) noexcept {
  PyObject* r = guarded([&] {
    body();
    return nb::none();
  });
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return 0;
}

// Attributes of the value types can be assigned but not deleted.
inline bool refuse_delete(PyObject* value) {
  if (value != nullptr) return false;
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return true;
}

// Construction happens in tp_new; a later __init__ call changes nothing.
inline int no_init(PyObject*, PyObject*, PyObject*) { return 0; }

}  // namespace qel::py
