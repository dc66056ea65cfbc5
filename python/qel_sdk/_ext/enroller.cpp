/*
 * Exposes the engine's speaker enrollment to Python as the class Enroller. Construction checks the
 * model, reads its sample rate and hop, creates the engine handle and places all three in a new
 * instance. A call to enroll then claims that instance, copies the caller's samples and lets the
 * engine write the voiceprint straight into a new NumPy array. Both engine steps that run long do
 * so without the interpreter lock, so borrow flags guard the objects meanwhile, and result codes
 * are turned into exceptions only once the lock is held again.
 */
#include "enroller.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "borrow.h"
#include "convert.h"
#include "errors.h"
#include "model.h"
#include "qel/qel.h"

namespace qel::py {

namespace {

// Owns the engine handle from construction on and destroys it exactly once, which is why copying
// is disabled.
struct PyEnroller {
  PyEnroller(QelEnrollerHandle h, std::uint32_t rate, std::size_t hop)
      : handle(h), model_rate(rate), model_hop(hop) {}
  ~PyEnroller() { qel_enroller_destroy(handle); }
  PyEnroller(const PyEnroller&) = delete;
  PyEnroller& operator=(const PyEnroller&) = delete;

  QelEnrollerHandle handle;
  // The model's framing, to tell audio shorter than one hop from the engine's other refusals.
  std::uint32_t model_rate;
  std::size_t model_hop;
  // Taken exclusively by enroll, so an overlapping call raises at once instead of waiting.
  BorrowFlag borrow;
};

PyEnroller& self_enroller(PyObject* self) { return self_as<PyEnroller>(self, "Enroller"); }

PyObject* enroller_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* keywords[] = {"model", nullptr};
    PyObject* model_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Enroller", const_cast<char**>(keywords),
                                     &model_obj)) {
      throw_current_error();
    }
    PyModel& model = model_arg(model_obj, "model");
    qel_set_sdk_wrapper_id(QEL_SDK_WRAPPER_PY);
    QelEnrollerHandle handle = nullptr;
    std::uint32_t rate = 0;
    std::size_t hop = 0;
    {
      // Held until the end of this block, including while the interpreter lock is released, so no
      // other thread can borrow the model exclusively while the engine reads it.
      auto borrow = model.borrow.shared();
      // The rate must come first, because the hop is asked for at that rate.
      check(qel_model_get_optimal_sample_rate(model.handle, &rate));
      check(qel_model_get_optimal_block_size(model.handle, rate, &hop));
      QelErrorCode code = QEL_SUCCESS;
      {
        // Binding measures the network over a full enrollment: long for long enrollments.
        nb::gil_scoped_release release;
        code = qel_enroller_create(&handle, model.handle);
      }
      // Checked only here because raising a Python error needs the interpreter lock.
      check(code);
    }
    nb::object instance = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(type)));
    new (nb::inst_ptr<PyEnroller>(instance)) PyEnroller(handle, rate, hop);
    // Until this mark self_as refuses the instance; after it, nanobind runs the destructor, and
    // with it the handle's release, when the object dies.
    nb::inst_mark_ready(instance);
    return instance;
  });
}

PyObject* enroller_enroll(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guarded([&] {
    Args<2> a("enroll", {"audio", "sample_rate"}, 2, args, nargs, kwnames);
    PyEnroller& e = self_enroller(self);
    // Taken before the arguments are converted: sample_rate may run Python code through __index__,
    // and a nested enroll on the same object from there is refused too.
    auto borrow = e.borrow.exclusive();
    const AudioView audio = audio_arg(a[0], "audio");
    const auto rate = int_arg<std::uint32_t>(a[1], "sample_rate");
    // A private copy: the caller's array may change while the lock is released.
    // (At least one element, so an empty array reaches the engine's length check.)
    std::vector<float> samples(std::max<std::size_t>(audio.size(), 1));
    // Also straightens strided or unaligned input into the single run the engine reads.
    audio.copy_to(samples.data());
    float* out = nullptr;
    // Allocated before the release, since creating a Python object needs the interpreter lock. If
    // the call fails, unwinding drops the array.
    nb::object voiceprint = new_audio_array(QEL_VOICEPRINT_LEN, &out);
    QelErrorCode code = QEL_SUCCESS;
    {
      nb::gil_scoped_release release;
      // Passes the array's own size, not the vector's, so an empty array is reported as 0 samples.
      code = qel_enroller_enroll(e.handle, samples.data(), audio.size(), rate, out,
                                 QEL_VOICEPRINT_LEN);
    }
    // Too little audio is the caller's value, not a parameter: the hop at `rate` is the
    // model's hop scaled as the engine scales it (integer division).
    if (code == QEL_PARAMETER_OUT_OF_RANGE && e.model_rate != 0) {
      // Widened to 64 bits so the product cannot wrap at 32. With a model hop of 160 at 16000 Hz,
      // audio at 22050 Hz gives 3528000 / 16000 = 220: 219 samples raise ValueError, while 220
      // fall through to the general check.
      const std::uint64_t hop = std::uint64_t{rate} * e.model_hop / e.model_rate;
      if (audio.size() < hop) {
        const std::string message = "audio holds " + std::to_string(audio.size()) +
                                    " samples, less than one hop (" + std::to_string(hop) +
                                    " samples at " + std::to_string(rate) + " Hz)";
        raise(PyExc_ValueError, "%s", message.c_str());
      }
    }
    check(code);
    return voiceprint;
  });
}

// The method descriptors keep pointing into this table, so it needs static storage. It has no null
// terminator because bind_enroller walks it by its array size.
PyMethodDef kEnrollerMethods[] = {
    {"enroll", fastcall(&enroller_enroll), METH_FASTCALL | METH_KEYWORDS,
     "enroll($self, audio, sample_rate)\n--\n\n"
     "The voiceprint of the speaker in a whole buffer of audio.\n"
     "\n"
     "The audio is framed as a freshly initialised processor at sample_rate would frame it:\n"
     "one frame per whole hop from silence before the first sample; a trailing partial hop is\n"
     "ignored, and audio after the model's enrollment length (30 s for the preset models) is\n"
     "not used. Every call is independent. The interpreter lock is released for the whole\n"
     "enrollment.\n"
     "\n"
     "Args:\n"
     "    audio (numpy.ndarray): one-dimensional float32 samples of one speaker.\n"
     "    sample_rate (int): their sample rate in Hz, any rate a Processor accepts.\n"
     "\n"
     "Returns:\n"
     "    numpy.ndarray: the voiceprint, float32 of shape (192,) and unit length.\n"
     "\n"
     "Raises:\n"
     "    ValueError: less than one hop of audio.\n"
     "    ParameterOutOfRangeError: a sample that is NaN or infinite.\n"
     "    AudioConfigUnsupportedError: sample_rate is not supported.\n"
     "    TypeError: audio is not a one-dimensional float32 array, or sample_rate not an int.\n"
     "    RuntimeError: another thread is using the enroller (\"Already borrowed\")."},
};

// With no_init in place, calling __init__ again cannot replace a live handle.
PyType_Slot kEnrollerSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&enroller_new)},
    {Py_tp_init, reinterpret_cast<void*>(&no_init)},
    {0, nullptr},
};

constexpr const char* kEnrollerDoc =
    "Enroller(model)\n--\n\n"
    "Speaker enrollment: turns a recording of one speaker into a voiceprint, the vector a\n"
    "target-speaker processor is conditioned on.\n"
    "\n"
    "Args:\n"
    "    model (Model): an enrollment (speaker-embedding) model.\n"
    "\n"
    "Raises:\n"
    "    ModelTypeUnsupportedError: the model is not an enrollment model.\n"
    "    ModelInvalidError: the model's speaker network is incomplete or misshapen.\n"
    "    TypeError: model is not a Model.";

}  // namespace

void bind_enroller(nb::module_& m) {
  nb::handle type;
  {
    // Ends before the methods are added, as only the creation of the class reads the module's
    // name.
    PublicNameScope public_name(m);
    type = nb::class_<PyEnroller>(m, "Enroller", kEnrollerDoc, nb::type_slots(kEnrollerSlots));
  }
  for (PyMethodDef& def : kEnrollerMethods) add_method(type, &def);
}

}  // namespace qel::py
