// The heap objects behind detector and detector-context handles.
#pragma once

#include <memory>

#include "common/aligned_buffer.h"
#include "dsp/vad_decision.h"
#include "processor/processor_context.h"
#include "processor/realtime_processor.h"
#include "qel/qel.h"
#include "qelmodel/model_storage.h"

// The detector, the copy of the caller's block it processes (empty until initialised) and one
// reference to the model's storage.
struct QelVad {
  std::unique_ptr<qel::engine::RealtimeProcessor> processor;
  qel::AlignedBuffer<float> input;
  bool initialized = false;
  std::shared_ptr<const qel::model::ModelStorage> storage;
};

// One share of a detector's decision record and context; valid after the detector is gone.
struct QelVadContext {
  std::shared_ptr<qel::dsp::VadShared> shared;
  std::shared_ptr<qel::engine::ProcessorContext> context;
};
