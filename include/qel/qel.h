/* qel_sdk engine: the public C interface.
 *
 * Every fallible function returns a QelErrorCode. Handles and output pointers are
 * checked first (NullPointer); outputs are written only on Success; destroy functions
 * accept NULL. No C++ exception ever leaves these functions. */
#ifndef QEL_QEL_H
#define QEL_QEL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define QEL_API __declspec(dllexport)
#else
#define QEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t QelErrorCode;

/* Status codes. Macros of type QelErrorCode rather than enumerators, so that C++ callers
 * can mix them with QelErrorCode values in conditionals and deduced return types. Codes 6
 * and 50 to 53 are reserved; any value not listed is an unknown error. */
#define QEL_SUCCESS ((QelErrorCode)0)
#define QEL_NULL_POINTER ((QelErrorCode)1)
#define QEL_PARAMETER_OUT_OF_RANGE ((QelErrorCode)2)
#define QEL_NOT_INITIALIZED ((QelErrorCode)3)
#define QEL_AUDIO_CONFIG_UNSUPPORTED ((QelErrorCode)4)
#define QEL_AUDIO_CONFIG_MISMATCH ((QelErrorCode)5)
#define QEL_INTERNAL_ERROR ((QelErrorCode)7)
#define QEL_MODEL_INVALID ((QelErrorCode)100)
#define QEL_MODEL_VERSION_UNSUPPORTED ((QelErrorCode)101)
#define QEL_FILE_PATH_INVALID ((QelErrorCode)102)
#define QEL_FILE_SYSTEM_ERROR ((QelErrorCode)103)
#define QEL_MODEL_DATA_UNALIGNED ((QelErrorCode)104)
#define QEL_MODEL_TYPE_UNSUPPORTED ((QelErrorCode)105)

/* Integration layer driving the library, recorded once per process (values above 9 are
 * ignored by qel_set_sdk_wrapper_id). */
typedef uint32_t QelSdkWrapper;
#define QEL_SDK_WRAPPER_C ((QelSdkWrapper)0)
#define QEL_SDK_WRAPPER_CPP ((QelSdkWrapper)1)
#define QEL_SDK_WRAPPER_RS ((QelSdkWrapper)2)
#define QEL_SDK_WRAPPER_PY ((QelSdkWrapper)3)
#define QEL_SDK_WRAPPER_NODE ((QelSdkWrapper)4)
#define QEL_SDK_WRAPPER_WASM ((QelSdkWrapper)5)
#define QEL_SDK_WRAPPER_PIPECAT ((QelSdkWrapper)6)
#define QEL_SDK_WRAPPER_LIVEKIT ((QelSdkWrapper)7)
#define QEL_SDK_WRAPPER_QEL_LIVEKIT_PY ((QelSdkWrapper)8)
#define QEL_SDK_WRAPPER_QEL_LIVEKIT_NODE ((QelSdkWrapper)9)

typedef struct QelModel* QelModelHandle;
typedef struct QelProcessor* QelProcessorHandle;
typedef struct QelProcessorContext* QelProcessorContextHandle;
typedef struct QelVad* QelVadHandle;
typedef struct QelVadContext* QelVadContextHandle;

/* Per-instance telemetry settings; caller-owned. */
typedef struct QelOtelConfig {
  bool enable;
  const char* session_id;      /* NUL-terminated, may be NULL (random id) */
  uint32_t export_interval_ms; /* 0 keeps the default */
} QelOtelConfig;

/* Tunable processor parameters. */
typedef uint32_t ProcessorParameter;
enum { QEL_PROCESSOR_PARAMETER_BYPASS = 0, QEL_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL = 1 };

/* Tunable voice-activity parameters: the hold and minimum durations in seconds, the
 * sensitivity as a probability. */
typedef uint32_t VadParameter;
enum {
  QEL_VAD_PARAMETER_SPEECH_HOLD_DURATION = 0,
  QEL_VAD_PARAMETER_SENSITIVITY = 1,
  QEL_VAD_PARAMETER_MINIMUM_SPEECH_DURATION = 2
};

/* ---- global functions (any thread) ---- */
/* The static string "0.22.0"; the same pointer on every call. */
QEL_API const char* qel_get_sdk_version(void);
/* The model container format version this library reads: 6. */
QEL_API uint32_t qel_get_compatible_model_version(void);
/* Records the integration layer once per process: the first accepted value wins. */
QEL_API void qel_set_sdk_wrapper_id(QelSdkWrapper id);

/* ---- models ---- */
/* Reads the file once into memory of the model's own and validates it; the file may then be
 * rewritten or removed. Codes: NULL_POINTER, FILE_PATH_INVALID (path not UTF-8),
 * FILE_SYSTEM_ERROR (open, query or read failed), MODEL_VERSION_UNSUPPORTED, MODEL_INVALID. */
QEL_API QelErrorCode qel_model_create_from_file(QelModelHandle* out, const char* path);
/* Uses the bytes in place. The buffer must start 64-byte aligned (else MODEL_DATA_UNALIGNED)
 * and stay alive and unchanged until the model and everything created from it are
 * destroyed. */
QEL_API QelErrorCode qel_model_create_from_buffer(QelModelHandle* out, const uint8_t* buffer,
                                                  size_t length);
/* Objects created from the model keep its data alive; the handle may go first. */
QEL_API void qel_model_destroy(QelModelHandle model);
/* The model identifier, valid as long as the handle; NULL for a NULL model. */
QEL_API const char* qel_model_get_id(QelModelHandle model);
/* The model's native sample rate (48000 for the Identity kind). */
QEL_API QelErrorCode qel_model_get_optimal_sample_rate(QelModelHandle model, uint32_t* out);
/* The block size with no re-blocking latency at sample_rate: the model hop at that rate,
 * sample_rate * hop / model rate (integer division). */
QEL_API QelErrorCode qel_model_get_optimal_block_size(QelModelHandle model, uint32_t sample_rate,
                                                      size_t* out);

/* Model facts for tools and diagnostics. Kind: the metadata variant (0 Enhancement,
 * 1 TseEnhancement, 2 Vad, 3 Analysis, 4 Identity, 5 Enrollment). Network kind: the network
 * variant (0 AudioInsightCrnn, 1 Identity, 2 Dfn, 3 DfnVad, 4 FastEnhancer,
 * 5 ObservabilityUnet, 6 TitaNet). Arena sizes: the working memory, in bytes, that each
 * processor, detector or analyzer of this model reserves. */
QEL_API QelErrorCode qel_model_get_kind(QelModelHandle model, uint32_t* out);
QEL_API QelErrorCode qel_model_get_network_kind(QelModelHandle model, uint32_t* out);
QEL_API QelErrorCode qel_model_get_arena_sizes(QelModelHandle model, size_t* linear, size_t* stack,
                                               size_t* heap);
/* The network's configuration as one line of text: *length receives the text's length, and the
 * text with its NUL is written into buffer when capacity holds it (buffer may be NULL to ask for
 * the length). Empty for networks without configuration fields. */
QEL_API QelErrorCode qel_model_get_network_config(QelModelHandle model, char* buffer,
                                                  size_t capacity, size_t* length);
/* Number of f32 weights in the network's tensors. */
QEL_API QelErrorCode qel_model_get_weight_count(QelModelHandle model, uint64_t* count);
/* The arena sizes, in bytes, that one pass of the network needs: what the engine allocates per
 * processor. Declared sizes below these make processor creation fail with QEL_MODEL_INVALID.
 * QEL_MODEL_TYPE_UNSUPPORTED for networks the engine cannot run yet. */
QEL_API QelErrorCode qel_model_measure_arena_sizes(QelModelHandle model, size_t* linear,
                                                   size_t* stack, size_t* heap);

/* Why the last failing call on this thread failed, when the engine knows more than its code
 * (for example which arena of a model is too small); "" otherwise. Valid until the next qel_
 * call on the same thread. */
QEL_API const char* qel_get_last_error_detail(void);

/* ---- processors ---- */
QEL_API QelErrorCode qel_processor_create(QelProcessorHandle* out, QelModelHandle model,
                                          const QelOtelConfig* telemetry);
QEL_API void qel_processor_destroy(QelProcessorHandle processor);
QEL_API QelErrorCode qel_processor_initialize(QelProcessorHandle processor, uint32_t sample_rate,
                                              size_t block_size, bool variable_block_size);
/* Processes num_samples in place. Real-time safe: no allocation, no lock. */
QEL_API QelErrorCode qel_processor_process(QelProcessorHandle processor, float* audio,
                                           size_t num_samples);
/* Target-speaker processors (else MODEL_TYPE_UNSUPPORTED) enhance the voice whose voiceprint
 * is set; until one is set, process fails with INTERNAL_ERROR. The voiceprint must have the
 * model's voiceprint length (else PARAMETER_OUT_OF_RANGE); it is copied. May be called from a
 * control thread while another thread processes: it takes effect at the next hop, and neither
 * side waits. It survives reset and re-initialisation. */
QEL_API QelErrorCode qel_processor_set_voiceprint(QelProcessorHandle processor,
                                                  const float* voiceprint, size_t length);
/* *length receives the voiceprint length, or 0 while none is set; the last voiceprint set is
 * copied into buffer when buffer is not NULL and capacity holds it (buffer may be NULL to ask
 * for the length). Target-speaker processors only (else MODEL_TYPE_UNSUPPORTED). */
QEL_API QelErrorCode qel_processor_get_voiceprint(QelProcessorHandle processor, float* buffer,
                                                  size_t capacity, size_t* length);

/* ---- processor contexts (usable from any thread) ---- */
QEL_API QelErrorCode qel_processor_context_create(QelProcessorContextHandle* out,
                                                  QelProcessorHandle processor);
QEL_API void qel_processor_context_destroy(QelProcessorContextHandle context);
QEL_API QelErrorCode qel_processor_context_reset(QelProcessorContextHandle context);
QEL_API QelErrorCode qel_processor_context_set_parameter(QelProcessorContextHandle context,
                                                         ProcessorParameter parameter, float value);
QEL_API QelErrorCode qel_processor_context_get_parameter(QelProcessorContextHandle context,
                                                         ProcessorParameter parameter, float* out);
QEL_API QelErrorCode qel_processor_context_get_audio_delay(QelProcessorContextHandle context,
                                                           size_t* out);

/* ---- voice activity detectors ---- */
/* The model must be a voice-activity model (else MODEL_TYPE_UNSUPPORTED). The detector
 * starts uninitialised. */
QEL_API QelErrorCode qel_vad_create(QelVadHandle* out, QelModelHandle model,
                                    const QelOtelConfig* telemetry);
QEL_API void qel_vad_destroy(QelVadHandle vad);
/* A failed initialise (AUDIO_CONFIG_UNSUPPORTED) leaves the detector uninitialised. Every
 * initialise clears the published decision and probability. */
QEL_API QelErrorCode qel_vad_initialize(QelVadHandle vad, uint32_t sample_rate, size_t block_size,
                                        bool variable_block_size);
/* Reads num_samples (never writes them) and updates the published decision. Real-time safe:
 * no allocation, no lock. NOT_INITIALIZED before a successful initialise;
 * AUDIO_CONFIG_MISMATCH for more than block_size samples, or any other count than
 * block_size with a fixed block size. */
QEL_API QelErrorCode qel_vad_process(QelVadHandle vad, const float* audio, size_t num_samples);

/* ---- voice activity contexts (usable from any thread, never blocking) ---- */
QEL_API QelErrorCode qel_vad_context_create(QelVadContextHandle* out, QelVadHandle vad);
QEL_API void qel_vad_context_destroy(QelVadContextHandle context);
QEL_API QelErrorCode qel_vad_context_is_speech_detected(QelVadContextHandle context, bool* out);
/* The network's speech probability of the most recent hop; 0.0 before any hop. */
QEL_API QelErrorCode qel_vad_context_get_raw_vad_probability(QelVadContextHandle context,
                                                             float* out);
/* Samples by which the published decision lags its input. Not applied to any audio. */
QEL_API QelErrorCode qel_vad_context_get_prediction_delay(QelVadContextHandle context, size_t* out);
/* Ranges: hold 0.0 to 300 hops of the configured rate, sensitivity and minimum 0.0 to 1.0;
 * NaN and values outside give PARAMETER_OUT_OF_RANGE and change nothing. Values read back
 * exactly as set; they take effect at the next process call. */
QEL_API QelErrorCode qel_vad_context_set_parameter(QelVadContextHandle context,
                                                   VadParameter parameter, float value);
QEL_API QelErrorCode qel_vad_context_get_parameter(QelVadContextHandle context,
                                                   VadParameter parameter, float* out);
/* Clears the published decision and probability at once; the next process call clears the
 * detector's buffers and state. The detector stays initialised. */
QEL_API QelErrorCode qel_vad_context_reset(QelVadContextHandle context);
/* ---- audio-quality analysis: a collector (audio thread) and its analyzer (any other thread) */
typedef struct QelCollector* QelCollectorHandle;
typedef struct QelAnalyzer* QelAnalyzerHandle;

/* The seven scores of one analysis; lower is less problematic, except speaker_loudness. */
typedef struct QelAnalysisResult {
  float risk_score;
  float speaker_reverb;
  float speaker_loudness;
  float interfering_speech;
  float media_speech;
  float noise;
  float packet_loss;
} QelAnalysisResult;

/* Both halves from one analysis model; the collector starts uninitialised. */
QEL_API QelErrorCode qel_analyzer_pair_create(QelCollectorHandle* collector_out,
                                              QelAnalyzerHandle* analyzer_out,
                                              QelModelHandle model);
/* Allocates; not for the audio thread while it buffers. */
QEL_API QelErrorCode qel_collector_initialize(QelCollectorHandle collector, uint32_t sample_rate,
                                              size_t block_size, bool variable_block_size);
/* Real-time safe; the samples are only read. */
QEL_API QelErrorCode qel_collector_buffer(QelCollectorHandle collector, const float* audio,
                                          size_t num_samples);
QEL_API void qel_collector_destroy(QelCollectorHandle collector);
/* Analyses the newest buffered span (silence while a reset is pending). Not real-time safe. */
QEL_API QelErrorCode qel_analyzer_analyze_buffered(QelAnalyzerHandle analyzer,
                                                   QelAnalysisResult* out);
/* Real-time safe: the collector clears its buffers at its next buffer call. */
QEL_API QelErrorCode qel_analyzer_reset(QelAnalyzerHandle analyzer);
QEL_API void qel_analyzer_destroy(QelAnalyzerHandle analyzer);

/* ---- speaker enrollment: a voiceprint from a whole buffer of one speaker's audio */
typedef struct QelEnroller* QelEnrollerHandle;

/* Length of every voiceprint, in floats. */
#define QEL_VOICEPRINT_LEN ((size_t)192)

/* From an enrollment model (else QEL_MODEL_TYPE_UNSUPPORTED). Allocates; may take a while for
 * models that enroll long buffers. */
QEL_API QelErrorCode qel_enroller_create(QelEnrollerHandle* out, QelModelHandle model);
/* Frames the audio as a fresh processor at sample_rate would (one frame per whole hop, a
 * trailing partial hop ignored; audio beyond the model's enrollment frames is not used) and
 * writes the unit-length voiceprint. voiceprint_len must be QEL_VOICEPRINT_LEN. Less than one
 * hop of audio, or a sample that is NaN or infinite: QEL_PARAMETER_OUT_OF_RANGE; a rate the
 * processor refuses: QEL_AUDIO_CONFIG_UNSUPPORTED. One thread at a time per enroller. */
QEL_API QelErrorCode qel_enroller_enroll(QelEnrollerHandle enroller, const float* audio,
                                         size_t num_samples, uint32_t sample_rate,
                                         float* voiceprint, size_t voiceprint_len);
QEL_API void qel_enroller_destroy(QelEnrollerHandle enroller);

#ifdef __cplusplus
}
#endif

#endif /* QEL_QEL_H */
