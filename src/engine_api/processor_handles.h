// The heap objects behind processor and processor-context handles.
#pragma once

#include <memory>

#include "processor/processor_context.h"
#include "processor/realtime_processor.h"
#include "qel/qel.h"
#include "qelmodel/model_storage.h"

// The processor and one reference to the model's storage, so the model handle may go first.
struct QelProcessor {
  std::unique_ptr<qel::engine::RealtimeProcessor> processor;
  std::shared_ptr<const qel::model::ModelStorage> storage;
};

// One share of a processor's context; valid after the processor is destroyed.
struct QelProcessorContext {
  std::shared_ptr<qel::engine::ProcessorContext> context;
};
