// The Model class: one loaded model handle, released on garbage collection.
#pragma once

#include "binding.h"
#include "borrow.h"
#include "qel/qel.h"

namespace qel::py {

struct PyModel {
  explicit PyModel(QelModelHandle h) : handle(h) {}
  ~PyModel() { qel_model_destroy(handle); }
  PyModel(const PyModel&) = delete;
  PyModel& operator=(const PyModel&) = delete;

  QelModelHandle handle;
  BorrowFlag borrow;
};

// Defines Model on `m` (its __module__ is the public package).
void bind_model(nb::module_& m);

// A Model argument (or a subclass instance); TypeError naming the argument otherwise.
PyModel& model_arg(PyObject* obj, const char* name);

}  // namespace qel::py
