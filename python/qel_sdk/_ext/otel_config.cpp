/*
 * Gives Python a mutable record of telemetry settings and copies it into the form the engine
 * takes. Python values pass through the same argument converters in the constructor and in the
 * property setters, and land in a PyOtelConfig held by the Python object. From there
 * optional_otel_config_arg hands out a pointer to that record, and OtelSettings copies it, so the
 * engine's view points at text OtelSettings owns. A session identifier with a NUL is accepted in
 * the record and refused during that copy.
 */
#include "otel_config.h"

#include <cstdio>
#include <new>
#include <string>
#include <utility>

#include "convert.h"
#include "errors.h"

namespace qel::py {

namespace {

// Any instance that reaches a slot was built by tp_new; this guards against one made by
// bypassing it.
PyOtelConfig& self_config(PyObject* self) { return self_as<PyOtelConfig>(self, "OtelConfig"); }

// Treats an omitted argument (nullptr) and an explicit None alike, as no identifier. An empty str
// is not None, so it goes on to str_arg.
std::optional<std::string> session_id_arg(PyObject* obj) {
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  if (!PyUnicode_Check(obj)) {
    raise(PyExc_TypeError, "argument 'session_id': expected str or None, got %s",
          Py_TYPE(obj)->tp_name);
  }
  return str_arg(obj, "session_id");
}

// The identifier as a quoted literal: double quote, backslash and control characters
// escaped, everything else as it is.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    char escape[16];
    // The continue statements act on the for loop and move to the next byte; bytes without a short
    // escape leave the switch and reach the range tests below.
    switch (byte) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      std::snprintf(escape, sizeof escape, "\\u{%x}", byte);
      out += escape;
    } else if (byte == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080 to U+009F, the second block of control characters.
      std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned char>(text[i + 1]));
      out += escape;
      // Skips the continuation byte the escape already covers; appended on its own it would make
      // the result invalid UTF-8.
      ++i;
    } else {
      // Other multi-byte characters are copied one byte per pass and come out whole: 0xc3 0xa9
      // fails the test above because 0xa9 is beyond 0x9f.
      out += text[i];
    }
  }
  out += '"';
  return out;
}

// Fills a local value first and creates the Python object last, so a rejected argument leaves no
// half-built instance. Passing on the type argument lets a subclass get an instance of its own
// type.
PyObject* otel_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* keywords[] = {"enable", "session_id", "export_interval_ms", nullptr};
    PyObject* enable = nullptr;
    PyObject* session_id = nullptr;
    PyObject* interval = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:OtelConfig", const_cast<char**>(keywords),
                                     &enable, &session_id, &interval)) {
      throw_current_error();
    }
    PyOtelConfig value;
    value.enable = bool_arg(enable, "enable");
    value.session_id = session_id_arg(session_id);
    // When omitted, the member keeps its default of 0. None does not count as omitted here, unlike
    // for session_id, and goes to int_arg.
    if (interval != nullptr) {
      value.export_interval_ms = int_arg<std::uint32_t>(interval, "export_interval_ms");
    }
    return make_instance<PyOtelConfig>(nb::handle(reinterpret_cast<PyObject*>(type)),
                                       std::move(value));
  });
}

// Booleans and the optional are not in Python spelling: the text reads OtelConfig(enable=true,
// session_id=Some("a"), export_interval_ms=0), or session_id=None without an identifier.
PyObject* otel_repr(PyObject* self) {
  return guarded([&] {
    const PyOtelConfig& c = self_config(self);
    std::string text = "OtelConfig(enable=";
    text += c.enable ? "true" : "false";
    text += ", session_id=";
    text += c.session_id ? "Some(" + quoted(*c.session_id) + ")" : std::string("None");
    text += ", export_interval_ms=" + std::to_string(c.export_interval_ms) + ")";
    return nb::object(nb::str(text.c_str(), text.size()));
  });
}

PyObject* get_enable(PyObject* self, void*) {
  return guarded([&] { return nb::object(nb::bool_(self_config(self).enable)); });
}

// Python calls a setter with a null value for del, so that case is turned away before the
// converter sees it. The other two setters do the same.
int set_enable(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value)) return -1;
  return guarded_set([&] {
    const bool v = bool_arg(value, "enable");
    self_config(self).enable = v;
  });
}

PyObject* get_session_id(PyObject* self, void*) {
  return guarded([&]() -> nb::object {
    const PyOtelConfig& c = self_config(self);
    if (!c.session_id) return nb::none();
    // The explicit size keeps an identifier with an embedded NUL whole; the pointer alone would
    // end it there.
    return nb::str(c.session_id->c_str(), c.session_id->size());
  });
}

int set_session_id(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value)) return -1;
  return guarded_set([&] {
    std::optional<std::string> v = session_id_arg(value);
    // Reached after the conversion succeeded, so a value of the wrong type leaves the old
    // identifier in place.
    self_config(self).session_id = std::move(v);
  });
}

PyObject* get_interval(PyObject* self, void*) {
  return guarded([&] { return nb::object(nb::int_(self_config(self).export_interval_ms)); });
}

int set_interval(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value)) return -1;
  return guarded_set([&] {
    const auto v = int_arg<std::uint32_t>(value, "export_interval_ms");
    self_config(self).export_interval_ms = v;
  });
}

PyGetSetDef kGetSet[] = {
    {"enable", &get_enable, &set_enable,
     "Whether OpenTelemetry metrics are exported for the instance (bool). Overrides the\n"
     "environment variable QEL_SDK_OTEL_ENABLE.",
     nullptr},
    {"session_id", &get_session_id, &set_session_id,
     "Session identifier attached to the metrics (str), or None to let the engine generate\n"
     "a random one.",
     nullptr},
    {"export_interval_ms", &get_interval, &set_interval,
     "Metric export interval in milliseconds (unsigned 32-bit); 0 selects the default of\n"
     "60000 ms.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// otel_new completes the object, but type.__call__ still runs tp_init with the same arguments,
// hence the explicit init slot.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&otel_new)},
    {Py_tp_init, reinterpret_cast<void*>(&no_init)},
    {Py_tp_repr, reinterpret_cast<void*>(&otel_repr)},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

constexpr const char* kOtelConfigDoc =
    "OtelConfig(enable, session_id=None, export_interval_ms=0)\n--\n\n"
    "Telemetry settings for one processor or voice activity detector.\n"
    "\n"
    "Pass it to Processor, ProcessorAsync, Vad or VadAsync to control OpenTelemetry metric\n"
    "export per instance. Without it, telemetry follows the environment (for example\n"
    "QEL_SDK_OTEL_ENABLE). The values are copied when the instance is created: later\n"
    "changes to this object do not affect instances that already exist, and one object may\n"
    "be passed to any number of constructors.\n"
    "\n"
    "Args:\n"
    "    enable (bool): whether metrics are exported.\n"
    "    session_id (str | None): session identifier attached to the metrics; None lets the\n"
    "        engine generate a random one. A NUL character in it makes instance creation\n"
    "        fail with InternalError.\n"
    "    export_interval_ms (int): export interval in milliseconds (unsigned 32-bit); 0\n"
    "        selects the default of 60000 ms.\n"
    "\n"
    "Raises:\n"
    "    TypeError: enable is not a bool, session_id is neither str nor None, or\n"
    "        export_interval_ms is not an integer.\n"
    "    OverflowError: export_interval_ms is outside the unsigned 32-bit range.";

}  // namespace

OtelSettings::OtelSettings(const PyOtelConfig& config)
    : enable_(config.enable),
      session_id_(config.session_id),
      export_interval_ms_(config.export_interval_ms) {
  // The check belongs here because record() passes a bare c_str(): "ab\0cd" would reach the engine
  // as "ab". It runs on the copy, so a later change to the Python object cannot get around it.
  if (session_id_ && session_id_->find('\0') != std::string::npos) {
    raise_code(QEL_INTERNAL_ERROR);
  }
}

void bind_otel_config(nb::module_& m) {
  PublicNameScope public_name(m);
  nb::class_<PyOtelConfig>(m, "OtelConfig", kOtelConfigDoc, nb::type_slots(kSlots));
}

// The result is borrowed: it points into obj, so the caller has to keep obj alive while using it
// or copy the values out.
const PyOtelConfig* optional_otel_config_arg(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None) return nullptr;
  // The type test alone would let through an instance whose C++ value was never constructed;
  // inst_ready rules that out before the pointer is used.
  if (!nb::isinstance<PyOtelConfig>(obj) || !nb::inst_ready(obj)) {
    raise(PyExc_TypeError, "argument '%s': expected OtelConfig or None, got %s", name,
          Py_TYPE(obj)->tp_name);
  }
  return nb::inst_ptr<PyOtelConfig>(obj);
}

}  // namespace qel::py
