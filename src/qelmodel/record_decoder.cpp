/*
 * Decodes a network from the container's value encoding into a ModelNetwork whose tensors are
 * views, not copies. read_network picks the record type from the stored index, read_payload
 * allocates it, and FieldDecoder recurses through its fields down to scalars and tensors.
 * read_tensor resolves offsets against the thread's TensorDecodeContext, so that context must be
 * active first. They share one ValueReader, whose position makes the order of reads part of the
 * format.
 */
#include "qelmodel/record_decoder.h"

#include <cstdint>
#include <memory>
#include <type_traits>

#include "lattix/shape.h"
#include "qelmodel/network_layout.h"
#include "qelmodel/tensor_decode_context.h"

namespace qel::model {
namespace {

constexpr std::uint64_t kElementSize = sizeof(float);

// Decodes a record field by field in the order network_layout.h gives.
class FieldDecoder {
 public:
  explicit FieldDecoder(ValueReader& r) : r_(r) {}

  template <class T>
  void operator()(T& x) {
    if constexpr (std::is_same_v<T, std::size_t>) {
      x = r_.read_usize();
    } else if constexpr (std::is_same_v<T, bool>) {
      x = r_.read_bool();
    } else if constexpr (std::is_same_v<T, float>) {
      x = r_.read_f32();
    } else if constexpr (std::is_same_v<T, lattix::Tensor>) {
      x = read_tensor(r_);
    } else if constexpr (std::is_enum_v<T>) {
      static_assert(kEnumVariants<T> > 0, "enumeration without a variant count");
      // The index is checked against the variant count before the cast, which relies on
      // enumerators numbered from 0 without gaps.
      x = static_cast<T>(r_.read_variant_index(kEnumVariants<T>, kEnumName<T>));
    } else if constexpr (IsOptional<T>::value) {
      // After a failure the tag reads as false, so the optional ends up empty and recursion stops
      // here.
      if (r_.read_option_tag()) {
        (*this)(x.emplace());
      } else {
        x.reset();
      }
    } else if constexpr (IsStdArray<T>::value) {
      // No element count is stored; the array's type fixes how many are read.
      for (auto& e : x) (*this)(e);
    } else if constexpr (IsPair<T>::value) {
      (*this)(x.first);
      (*this)(x.second);
    } else {
      fields(x, *this);
    }
  }

 private:
  ValueReader& r_;
};

template <class Payload>
ModelNetwork read_payload(ValueReader& r) {
  auto p = std::make_unique<Payload>();
  FieldDecoder decode(r);
  decode(*p);
  return ModelNetwork(std::move(p));
}

}  // namespace

lattix::Tensor read_tensor(ValueReader& r) {
  const std::uint64_t start = r.read_u64();
  const std::uint64_t end = r.read_u64();
  if (r.failed()) return {};
  const auto region = TensorDecodeContext::data_region();
  // Testing end < start keeps the subtraction below from wrapping; start == end passes and gives
  // an empty range.
  if (end < start || end > region.size()) {
    r.fail(Error::decode("Tensor offsets outside of data region"));
    return {};
  }
  // For start 64 and end 192 this is 128 bytes, or 32 floats, the most the shape's span may cover.
  const std::uint64_t bytes = end - start;
  if (bytes % kElementSize != 0) {
    r.fail(Error::decode("Tensor byte length is not a multiple of element size"));
    return {};
  }
  const std::uint8_t* first = region.data() + start;
  // Tests the real address, since an aligned offset is not enough when the region's base is
  // misaligned.
  if (reinterpret_cast<std::uintptr_t>(first) % alignof(float) != 0) {
    r.fail(Error::decode("Tensor data is not properly aligned"));
    return {};
  }
  lattix::Shape shape;
  shape.ndim = r.read_usize();
  for (auto& d : shape.dims) d = r.read_usize();
  for (auto& s : shape.strides) s = r.read_usize();
  if (r.failed()) return {};
  // Must come before the loop below, where 4 - ndim would wrap for a rank of 5. For rank 2,
  // dims[0] and dims[1] must be 1.
  if (shape.ndim < 1 || shape.ndim > 4) {
    r.fail(Error::decode("tensor ndim " + std::to_string(shape.ndim) + " outside 1 to 4"));
    return {};
  }
  // Layers index with the active dims and these strides alone, so a leading dim other than 1
  // (a 0 would make the element count 0 and hide the strides) or a reach past the referenced
  // bytes would let them read outside the data.
  for (std::size_t i = 0; i < 4 - shape.ndim; ++i) {
    if (shape.dims[i] != 1) {
      r.fail(Error::decode("Tensor dims outside its rank must be 1"));
      return {};
    }
  }
  // With the leading dims at 1 the span covers only what the active dims reach.
  if (shape.span_len() > bytes / kElementSize) {
    r.fail(Error::decode("Tensor shape reaches past its data"));
    return {};
  }
  return lattix::Tensor::borrowed(reinterpret_cast<const float*>(first), bytes / kElementSize,
                                  shape);
}

ModelNetwork read_network(ValueReader& r) {
  const auto kind = static_cast<NetworkKind>(r.read_variant_index(7, "ModelNetwork"));
  // A failed read yields index 0, which would otherwise select AudioInsightCrnn.
  if (r.failed()) return ModelNetwork();
  switch (kind) {
    case NetworkKind::AudioInsightCrnn:
      return read_payload<AudioInsightCrnnNetwork>(r);
    case NetworkKind::Identity:
      return ModelNetwork(IdentityNetwork{});
    case NetworkKind::Dfn:
      return read_payload<DfnNetwork>(r);
    case NetworkKind::DfnVad:
      return read_payload<DfnVadNetwork>(r);
    case NetworkKind::FastEnhancer:
      return read_payload<FastEnhancerNetwork>(r);
    case NetworkKind::ObservabilityUnet:
      return read_payload<ObservabilityUnetNetwork>(r);
    case NetworkKind::TitaNet:
      return read_payload<TitaNetNetwork>(r);
  }
  return ModelNetwork();
}

}  // namespace qel::model
