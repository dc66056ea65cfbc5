/*
 * Keeps one data region per thread, set by a Scope and cleared by its destructor, so decodes on
 * different threads do not see each other's region.
 */
#include "qelmodel/tensor_decode_context.h"

#include "common/failure.h"

namespace qel::model {
namespace {

struct ContextState {
  bool active = false;
  const std::uint8_t* start = nullptr;
  std::size_t length = 0;
};

thread_local ContextState t_context;

}  // namespace

TensorDecodeContext::Scope::Scope(std::span<const std::uint8_t> data_region) {
  // Refusing a nested scope keeps its destructor from clearing the outer region.
  QEL_CHECK(!t_context.active, "tensor decode context already in use");
  t_context = ContextState{true, data_region.data(), data_region.size()};
}

TensorDecodeContext::Scope::~Scope() { t_context = ContextState{}; }

bool TensorDecodeContext::active() { return t_context.active; }

std::span<const std::uint8_t> TensorDecodeContext::data_region() {
  QEL_CHECK(t_context.active, "tensor decode context not active");
  return {t_context.start, t_context.length};
}

}  // namespace qel::model
