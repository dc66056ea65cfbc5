#include "enum_type.h"

#include <cstring>
#include <memory>

namespace qel::py {

namespace {

// Members are instances of a plain type, not of a bound class: they live in the type's own
// dictionary and go with it, so nothing is left over at interpreter exit.
struct EnumObject {
  PyObject_HEAD std::uint32_t value;
  const char* name;
};

EnumObject* as_enum(PyObject* self) { return reinterpret_cast<EnumObject*>(self); }

const char* short_type_name(PyObject* self) {
  const char* full = Py_TYPE(self)->tp_name;
  const char* dot = std::strrchr(full, '.');
  return dot == nullptr ? full : dot + 1;
}

PyObject* enum_repr(PyObject* self) {
  return PyUnicode_FromFormat("%s.%s", short_type_name(self), as_enum(self)->name);
}

PyObject* enum_int(PyObject* self) { return PyLong_FromUnsignedLong(as_enum(self)->value); }

// Equal to the same member and to an int of the same value; no ordering.
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  const std::uint32_t value = as_enum(self)->value;
  if (Py_TYPE(other) == Py_TYPE(self)) {
    return PyBool_FromLong((value == as_enum(other)->value) == (op == Py_EQ));
  }
  if (PyLong_Check(other)) {
    PyObject* as_int = PyLong_FromUnsignedLong(value);
    if (as_int == nullptr) return nullptr;
    PyObject* result = PyObject_RichCompare(as_int, other, op);
    Py_DECREF(as_int);
    return result;
  }
  Py_RETURN_NOTIMPLEMENTED;
}

// Hashes like the int it equals.
Py_hash_t enum_hash(PyObject* self) { return static_cast<Py_hash_t>(as_enum(self)->value); }

// Copies and pickles are the member itself, found by its qualified name.
PyObject* enum_reduce(PyObject* self, PyObject*) { return enum_repr(self); }

void enum_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef kEnumMethods[] = {
    {"__reduce__", &enum_reduce, METH_NOARGS,
     "__reduce__($self)\n--\n\nThe member's qualified name."},
    {nullptr, nullptr, 0, nullptr},
};

// The PyType_Spec of one type; CPython keeps pointing into it, so it lives as long as the type.
struct EnumSpec {
  PyType_Slot slots[8];
  PyType_Spec spec;
};

}  // namespace

PyTypeObject* make_enum_type(const char* qualified_name, const char* doc,
                             std::span<const EnumMember> members) {
  auto* s = new EnumSpec{{
                             {Py_tp_doc, const_cast<char*>(doc)},
                             {Py_tp_dealloc, reinterpret_cast<void*>(&enum_dealloc)},
                             {Py_tp_repr, reinterpret_cast<void*>(&enum_repr)},
                             {Py_tp_richcompare, reinterpret_cast<void*>(&enum_richcompare)},
                             {Py_tp_hash, reinterpret_cast<void*>(&enum_hash)},
                             {Py_nb_int, reinterpret_cast<void*>(&enum_int)},
                             {Py_tp_methods, kEnumMethods},
                             {0, nullptr},
                         },
                         {}};
  s->spec = {qualified_name, sizeof(EnumObject), 0,
             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
             s->slots};
  nb::object type = nb::steal(PyType_FromSpec(&s->spec));
  if (!type.is_valid()) {
    delete s;
    throw_current_error();
  }
  auto* tp = reinterpret_cast<PyTypeObject*>(type.ptr());
  for (const EnumMember& member : members) {
    nb::object instance = nb::steal(tp->tp_alloc(tp, 0));
    if (!instance.is_valid()) throw_current_error();
    as_enum(instance.ptr())->value = member.value;
    as_enum(instance.ptr())->name = member.name;
    // The type refuses attribute assignment, so the members go into its dictionary.
    if (PyDict_SetItemString(tp->tp_dict, member.name, instance.ptr()) != 0) {
      throw_current_error();
    }
  }
  PyType_Modified(tp);
  // Immortal like the bound classes: the module and the conversions hold it for good.
  return reinterpret_cast<PyTypeObject*>(type.release().ptr());
}

std::uint32_t enum_arg(PyObject* obj, PyTypeObject* type, const char* argument) {
  if (type == nullptr || Py_TYPE(obj) != type) {
    const char* full = type == nullptr ? "?" : type->tp_name;
    const char* dot = std::strrchr(full, '.');
    raise(PyExc_TypeError, "argument '%s': expected %s, got %s", argument,
          dot == nullptr ? full : dot + 1, Py_TYPE(obj)->tp_name);
  }
  return as_enum(obj)->value;
}

}  // namespace qel::py
