// Closed sets of engine identifiers as Python types: members are class attributes, convert
// with int(), print as "Type.Member", compare equal to the same member or an int of the same
// value and hash like it, do not order, and cannot be constructed.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>

#include "binding.h"

namespace qel::py {

struct EnumMember {
  std::uint32_t value;
  const char* name;  // a literal
};

// A new immortal type "qel_sdk.<name>" holding the members. name, doc and the members must
// outlive the process (literals and constant tables).
PyTypeObject* make_enum_type(const char* qualified_name, const char* doc,
                             std::span<const EnumMember> members);

// The value of a member of `type`; anything else (an int included) raises TypeError naming
// the argument.
std::uint32_t enum_arg(PyObject* obj, PyTypeObject* type, const char* argument);

}  // namespace qel::py
