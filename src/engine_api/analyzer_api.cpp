// Collector and analyzer handles: one pair over an analysis model.
#include <memory>

#include "engine_api/boundary.h"
#include "engine_api/error_table.h"
#include "engine_api/handles.h"
#include "processor/collector.h"
#include "qel/qel.h"

// What the opaque collector handle points to. It owns the engine object, so deleting the handle
// destroys that object too.
struct QelCollector {
  std::unique_ptr<qel::engine::Collector> collector;
};

// The analyzer's counterpart, allocated and destroyed separately from the collector's handle.
struct QelAnalyzer {
  std::unique_ptr<qel::engine::Analyzer> analyzer;
};

namespace {

// Serves calls that return a bare status; those that return a value convert their error
// themselves.
QelErrorCode status_code(const qel::EngineStatus& s) {
  if (s.ok()) return QEL_SUCCESS;
  return qel::api::to_error_code(s.error());
}

}  // namespace

extern "C" {

// Creates both halves together from one model. The caller receives two handles and must release
// each with its own destroy function.
QEL_API QelErrorCode qel_analyzer_pair_create(QelCollectorHandle* collector_out,
                                              QelAnalyzerHandle* analyzer_out,
                                              QelModelHandle model) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(collector_out);
    QEL_REQUIRE_NON_NULL(analyzer_out);
    QEL_REQUIRE_NON_NULL(model);
    auto created = qel::engine::AnalyzerPair::create(model->storage);
    if (!created.ok()) return qel::api::to_error_code(created.error());
    // Both wrappers are allocated before either output is written. If an allocation throws, the
    // unique_ptrs free what exists and the caller's variables stay unchanged; after release()
    // nothing below can fail.
    auto collector = std::make_unique<QelCollector>();
    auto analyzer = std::make_unique<QelAnalyzer>();
    collector->collector = std::move(created.value().collector);
    analyzer->analyzer = std::move(created.value().analyzer);
    *collector_out = collector.release();
    *analyzer_out = analyzer.release();
    return QEL_SUCCESS;
  });
}

// The sizes and the rate are passed on unchecked here; the engine's own status decides the result.
QEL_API QelErrorCode qel_collector_initialize(QelCollectorHandle collector, uint32_t sample_rate,
                                              size_t block_size, bool variable_block_size) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(collector);
    return status_code(
        collector->collector->initialize(sample_rate, block_size, variable_block_size));
  });
}

QEL_API QelErrorCode qel_collector_buffer(QelCollectorHandle collector, const float* audio,
                                          size_t num_samples) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(collector);
    // A null pointer is refused even when num_samples is 0. The samples are passed on as a view
    // over the caller's array, without a copy at this level.
    QEL_REQUIRE_NON_NULL(audio);
    return status_code(collector->collector->buffer({audio, num_samples}));
  });
}

QEL_API void qel_collector_destroy(QelCollectorHandle collector) {
  // Deleting a null handle does nothing. The handle must not be used again afterwards.
  qel::api::guard_void([&] { delete collector; });
}

QEL_API QelErrorCode qel_analyzer_analyze_buffered(QelAnalyzerHandle analyzer,
                                                   QelAnalysisResult* out) {
  return qel::api::guard([&]() -> QelErrorCode {
    QEL_REQUIRE_NON_NULL(analyzer);
    QEL_REQUIRE_NON_NULL(out);
    auto r = analyzer->analyzer->analyze();
    // An error returns before the output is written, so the caller's earlier result stays intact.
    if (!r.ok()) return qel::api::to_error_code(r.error());
    // The scores are assigned by position, so their order below must follow the field order of
    // QelAnalysisResult; swapping two of the same type would still compile.
    const qel::engine::AnalysisScores& s = r.value();
    *out = QelAnalysisResult{s.risk_score,         s.speaker_reverb, s.speaker_loudness,
                             s.interfering_speech, s.media_speech,   s.noise,
                             s.packet_loss};
    return QEL_SUCCESS;
  });
}

// Runs outside guard(), so request_reset() must not throw: an exception may not pass into a C
// caller. It gives back no status, so a non-null handle yields success.
QEL_API QelErrorCode qel_analyzer_reset(QelAnalyzerHandle analyzer) {
  QEL_REQUIRE_NON_NULL(analyzer);
  analyzer->analyzer->request_reset();
  return QEL_SUCCESS;
}

QEL_API void qel_analyzer_destroy(QelAnalyzerHandle analyzer) {
  // Destroys only the analyzer half; the collector's handle still needs its own destroy call.
  qel::api::guard_void([&] { delete analyzer; });
}

}  // extern "C"
