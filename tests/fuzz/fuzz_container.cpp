// Feeds arbitrary bytes to the container decoder from a 64-byte-aligned copy. A decoded
// model's tensors are read end to end so that a reference outside the input is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/aligned_buffer.h"
#include "qelmodel/model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::AlignedBuffer<std::uint8_t> buf(size == 0 ? 1 : size);
  if (size != 0) std::memcpy(buf.data(), data, size);
  auto model = qel::model::Model::from_slice({buf.data(), size});
  if (!model.ok()) return 0;
  volatile float sink = 0.0f;
  qel::model::for_each_tensor(model->network(), [&](const qel::lattix::Tensor& t) {
    const float* p = t.data();
    for (std::size_t i = 0; i < t.len(); ++i) sink = sink + p[i];
  });
  (void)model->metadata().stft();
  (void)model->metadata().optimal_block_size(48000);
  return 0;
}
