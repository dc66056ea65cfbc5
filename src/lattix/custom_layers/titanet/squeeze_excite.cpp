/*
 * Scales whole channels of a sequence by factors learned from their averages. The time axis is
 * reduced to one mean per channel, a narrow linear layer with ReLU and a second linear layer turn
 * the means into scores, and a sigmoid makes each score a factor applied to all frames of its
 * channel.
 */
#include "lattix/custom_layers/titanet/squeeze_excite.h"

#include <algorithm>
#include <cmath>

#include "common/failure.h"

namespace qel::lattix {

BuildResult<SqueezeExcite> SqueezeExcite::create(std::size_t channels, std::size_t reduction,
                                                 const LinearParams& first,
                                                 const LinearParams& second) {
  // The zero test must come first, as it guards the division. 1024 channels reduced by 8 leave 128
  // hidden features, but 4 reduced by 8 would leave none.
  if (reduction == 0 || channels / reduction == 0) {
    return build_error("squeeze-and-excitation reduces its channels to none");
  }
  SqueezeExcite s;
  s.channels_ = channels;
  QEL_TRY_BUILD(assign_built(s.first_, Linear::create(channels, channels / reduction, first)));
  QEL_TRY_BUILD(assign_built(s.second_, Linear::create(channels / reduction, channels, second)));
  return s;
}

void SqueezeExcite::forward_inplace(ArenaSet& arenas, TensorMut& y) const {
  const Shape& s = y.shape();
  QEL_CHECK(s.ndim == 3 && s.dim(1) == channels_ && s.is_standard_layout(),
            "squeeze-and-excitation input must be [1, C, T]");
  const std::size_t C = channels_, T = s.dim(2), hidden = first_->out_features();
  TensorMut mean = TensorMut::temporary_uninit(arenas.stack(), {C});
  TensorMut mid = TensorMut::temporary_uninit(arenas.stack(), {hidden});
  TensorMut gate = TensorMut::temporary_uninit(arenas.stack(), {C});
  float* p = y.data();
  for (std::size_t c = 0; c < C; ++c) {
    double sum = 0.0;
    for (std::size_t t = 0; t < T; ++t) sum += p[c * T + t];
    mean.data()[c] = static_cast<float>(sum) / static_cast<float>(T);
  }
  first_->forward_rows(mean.data(), 1, C, mid.data(), hidden);
  for (std::size_t i = 0; i < hidden; ++i) mid.data()[i] = std::max(mid.data()[i], 0.0f);
  second_->forward_rows(mid.data(), 1, hidden, gate.data(), C);
  for (std::size_t c = 0; c < C; ++c) {
    // The sigmoid keeps the factor between 0 and 1: a score of 0 halves the channel.
    const float g = 1.0f / (1.0f + std::exp(-gate.data()[c]));
    for (std::size_t t = 0; t < T; ++t) p[c * T + t] *= g;
  }
}

}  // namespace qel::lattix
