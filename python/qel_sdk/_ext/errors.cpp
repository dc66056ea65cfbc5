#include "errors.h"

#include <cstdint>
#include <string>

namespace qel::py {

namespace {

// One known code. class_name is an attribute looked up in the errors module, so it must match a
// class defined there exactly; message is the text passed to that class's constructor.
struct ErrorRow {
  QelErrorCode code;
  const char* class_name;
  const char* message;
};

// The messages are the engine's, not the class docstrings.
constexpr ErrorRow kErrorTable[] = {
    {QEL_PARAMETER_OUT_OF_RANGE, "ParameterOutOfRangeError",
     "Parameter value is outside the acceptable range. Check documentation for valid values."},
    {QEL_NOT_INITIALIZED, "NotInitializedError",
     "Handle must be initialized before calling this operation."},
    {QEL_AUDIO_CONFIG_UNSUPPORTED, "AudioConfigUnsupportedError",
     "Audio configuration (sample_rate, block_size) is not supported by the model"},
    {QEL_AUDIO_CONFIG_MISMATCH, "AudioConfigMismatchError",
     "Audio block configuration differs from the one provided during initialization"},
    {QEL_INTERNAL_ERROR, "InternalError", "Internal error occurred. Contact support."},
    {QEL_MODEL_INVALID, "ModelInvalidError",
     "The model file is invalid or corrupted. Verify the file is correct."},
    {QEL_MODEL_VERSION_UNSUPPORTED, "ModelVersionUnsupportedError",
     "The model file version is not compatible with this SDK version."},
    {QEL_FILE_PATH_INVALID, "FilePathInvalidError", "The file path is invalid."},
    {QEL_FILE_SYSTEM_ERROR, "FileSystemError",
     "The model file cannot be opened due to a filesystem error. Verify that the file exists."},
    {QEL_MODEL_DATA_UNALIGNED, "ModelDataUnalignedError",
     "The model data is not aligned to 64 bytes."},
    {QEL_MODEL_TYPE_UNSUPPORTED, "ModelTypeUnsupportedError",
     "The model type is not supported by the requested API."},
};
constexpr std::size_t kRows = sizeof(kErrorTable) / sizeof(kErrorTable[0]);

constexpr const char* kUnknownMessage = "Unknown error code: ";
constexpr const char* kDownloadMessage = "Model download error: ";

// Strong references kept for the life of the process (never released: module teardown
// order at exit is not ours to rely on).
struct ErrorClasses {
  // table[i] belongs to kErrorTable[i], so both must be walked with the same index. Null means not
  // loaded yet.
  PyObject* table[kRows] = {};
  PyObject* unknown = nullptr;
  PyObject* download = nullptr;
};
ErrorClasses g_classes;

// Returns a strong reference: release() gives up the wrapper's ownership without decrementing, so
// the class stays alive in the cache. A missing attribute throws from attr().
PyObject* lookup(nb::handle module, const char* name) {
  nb::object cls = module.attr(name);
  return cls.release().ptr();
}

nb::object instantiate(PyObject* cls, nb::handle a) {
  // The cache stays null until init_errors has succeeded; calling a null class would crash the
  // interpreter.
  if (cls == nullptr) raise(PyExc_RuntimeError, "qel_sdk error classes are not initialised");
  nb::object e = nb::steal(PyObject_CallOneArg(cls, a.ptr()));
  // The constructor itself can fail, for example on memory; its own Python error is then passed on
  // in place of the intended one.
  if (!e.is_valid()) throw_current_error();
  return e;
}

nb::object instantiate(PyObject* cls, nb::handle a, nb::handle b) {
  if (cls == nullptr) raise(PyExc_RuntimeError, "qel_sdk error classes are not initialised");
  nb::object e = nb::steal(PyObject_CallFunctionObjArgs(cls, a.ptr(), b.ptr(), nullptr));
  if (!e.is_valid()) throw_current_error();
  return e;
}

// Text from outside the module may not be UTF-8; such bytes become U+FFFD.
nb::object text(std::string_view s) {
  nb::object t =
      nb::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
  if (!t.is_valid()) throw_current_error();
  return t;
}

}  // namespace

void init_errors(nb::handle errors_module) {
  // unknown doubles as the "already loaded" flag, so a repeated call takes no second set of
  // references.
  if (g_classes.unknown != nullptr) return;
  // The classes are gathered in a local and published in one assignment at the end. If a lookup
  // throws midway, g_classes is still all null and a later call starts over.
  ErrorClasses classes;
  for (std::size_t i = 0; i < kRows; ++i) {
    classes.table[i] = lookup(errors_module, kErrorTable[i].class_name);
  }
  classes.unknown = lookup(errors_module, "UnknownError");
  classes.download = lookup(errors_module, "ModelDownloadError");
  g_classes = classes;
}

nb::object error_for_code(QelErrorCode code, const char* detail) {
  for (std::size_t i = 0; i < kRows; ++i) {
    if (kErrorTable[i].code == code) {
      // A refused model says what is wrong with it, and a file that cannot be read names
      // itself and the system's reason, when the engine knows.
      if ((code == QEL_MODEL_INVALID || code == QEL_FILE_SYSTEM_ERROR) && detail != nullptr &&
          *detail != '\0') {
        const std::string message = std::string(kErrorTable[i].message) + " (" + detail + ")";
        return instantiate(g_classes.table[i], text(message));
      }
      return instantiate(g_classes.table[i], nb::str(kErrorTable[i].message));
    }
  }
  // The class holds a signed 32-bit code; the (never returned) codes above 2^31 - 1 keep
  // their unsigned value in the message and wrap in error_code.
  const std::string message = kUnknownMessage + std::to_string(code);
  return instantiate(g_classes.unknown, nb::str(message.c_str(), message.size()),
                     nb::int_(static_cast<std::int32_t>(code)));
}

void raise_error(nb::handle error) {
  // The type is taken from the instance itself. PyErr_SetObject takes its own references, so the
  // caller's handle may be dropped while the exception unwinds.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw_current_error();
}

void raise_code(QelErrorCode code, const char* detail) {
  raise_error(error_for_code(code, detail));
}

nb::object download_error(std::string_view details) {
  const std::string message = kDownloadMessage + std::string(details);
  // The class receives the prefixed message and the bare details as two arguments. Both go through
  // text(), so undecodable bytes from the downloader cannot hide the download error behind a
  // UnicodeDecodeError.
  return instantiate(g_classes.download, text(message), text(details));
}

}  // namespace qel::py
