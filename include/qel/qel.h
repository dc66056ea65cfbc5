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

enum {
  QEL_SUCCESS = 0,
  QEL_NULL_POINTER = 1,
  QEL_PARAMETER_OUT_OF_RANGE = 2,
  QEL_NOT_INITIALIZED = 3,
  QEL_AUDIO_CONFIG_UNSUPPORTED = 4,
  QEL_AUDIO_CONFIG_MISMATCH = 5,
  QEL_INTERNAL_ERROR = 7,
  QEL_MODEL_INVALID = 100,
  QEL_MODEL_VERSION_UNSUPPORTED = 101,
  QEL_FILE_PATH_INVALID = 102,
  QEL_FILE_SYSTEM_ERROR = 103,
  QEL_MODEL_DATA_UNALIGNED = 104,
  QEL_MODEL_TYPE_UNSUPPORTED = 105
};

/* Integration layer driving the library, recorded once per process. */
typedef uint32_t QelSdkWrapper;
enum {
  QEL_SDK_WRAPPER_C = 0,
  QEL_SDK_WRAPPER_CPP = 1,
  QEL_SDK_WRAPPER_RS = 2,
  QEL_SDK_WRAPPER_PY = 3,
  QEL_SDK_WRAPPER_NODE = 4,
  QEL_SDK_WRAPPER_WASM = 5,
  QEL_SDK_WRAPPER_PIPECAT = 6,
  QEL_SDK_WRAPPER_LIVEKIT = 7,
  QEL_SDK_WRAPPER_QEL_LIVEKIT_PY = 8,
  QEL_SDK_WRAPPER_QEL_LIVEKIT_NODE = 9
};

typedef struct QelModel* QelModelHandle;
typedef struct QelProcessor* QelProcessorHandle;
typedef struct QelProcessorContext* QelProcessorContextHandle;

/* Per-instance telemetry settings; caller-owned. */
typedef struct QelOtelConfig {
  bool enable;
  const char* session_id;      /* NUL-terminated, may be NULL (random id) */
  uint32_t export_interval_ms; /* 0 keeps the default */
} QelOtelConfig;

/* Tunable processor parameters. */
typedef uint32_t ProcessorParameter;
enum { QEL_PROCESSOR_PARAMETER_BYPASS = 0, QEL_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL = 1 };

/* ---- global functions ---- */
QEL_API const char* qel_get_sdk_version(void);
QEL_API uint32_t qel_get_compatible_model_version(void);
QEL_API void qel_set_sdk_wrapper_id(QelSdkWrapper id);

/* ---- models ---- */
QEL_API QelErrorCode qel_model_create_from_file(QelModelHandle* out, const char* path);
/* The buffer must start 64-byte aligned and stay alive and unchanged until the model
 * and everything created from it are destroyed. */
QEL_API QelErrorCode qel_model_create_from_buffer(QelModelHandle* out, const uint8_t* buffer,
                                                  size_t length);
QEL_API void qel_model_destroy(QelModelHandle model);
QEL_API const char* qel_model_get_id(QelModelHandle model);
QEL_API QelErrorCode qel_model_get_optimal_sample_rate(QelModelHandle model, uint32_t* out);
QEL_API QelErrorCode qel_model_get_optimal_block_size(QelModelHandle model, uint32_t sample_rate,
                                                      size_t* out);

#ifdef __cplusplus
}
#endif

#endif /* QEL_QEL_H */
