/*
 * Turns complex spectrum planes into normalised log-mel bands. Power is computed per bin and
 * frame, the filterbank multiplies it into bands, and each band is then logged and normalised in
 * place over the frames of this call. The result for a frame therefore depends on all the frames
 * passed with it.
 */
#include "lattix/custom_layers/titanet/mel_features.h"

#include <cmath>

#include "common/failure.h"
#include "lattix/ops/ops.h"

namespace qel::lattix {

namespace {

// Added before the logarithm, so a band with zero energy gives about -16.64 instead of minus
// infinity.
constexpr float kLogGuard = 5.9604645e-08f;  // 2^-24
constexpr float kLn10 = 2.3025851f;
// Added to the deviation, so a band that is constant over time is not divided by zero.
constexpr float kStdFloor = 1e-5f;

}  // namespace

BuildResult<MelFeatures> MelFeatures::create(std::size_t bands, std::size_t bins,
                                             const Tensor& filterbank) {
  QEL_TRY_BUILD(expect_dims(filterbank, {1, bands, bins}, "TitaNet mel filterbank"));
  MelFeatures m;
  m.bands_ = bands;
  m.bins_ = bins;
  m.filterbank_ = filterbank.view();
  return m;
}

TensorMut MelFeatures::forward(ArenaSet& arenas, const float* planes, std::size_t frames) const {
  QEL_CHECK(frames > 0, "TitaNet needs at least one frame");
  const std::size_t F = bins_, T = frames, M = bands_;
  TensorMut power = TensorMut::temporary_uninit(arenas.stack(), {F, T});
  const float* re = planes;
  const float* im = planes + F * T;
  for (std::size_t i = 0; i < F * T; ++i) {
    // The magnitude squared again, as the trained feature extractor computes it.
    const float mag = std::sqrt(re[i] * re[i] + im[i] * im[i]);
    power.data()[i] = mag * mag;
  }
  TensorMut mel = TensorMut::heap_uninit(arenas.heap(), {1, M, T});
  // [1, M, F] x [F, T]: the product runs over the last two dims, in the filterbank's strides.
  matmul(filterbank_.view(), power.view(), mel);
  power = TensorMut();
  float* x = mel.data();
  for (std::size_t m = 0; m < M; ++m) {
    float* row = x + m * T;
    // log10 times ln 10 equals the natural logarithm; calling log directly could round
    // differently.
    for (std::size_t t = 0; t < T; ++t) row[t] = std::log10(row[t] + kLogGuard) * kLn10;
    // A single frame has no spread, and the T - 1 divisor below would be zero.
    if (T == 1) {
      row[0] = 0.0f;
      continue;
    }
    double sum = 0.0;
    for (std::size_t t = 0; t < T; ++t) sum += row[t];
    const float mean = static_cast<float>(sum / static_cast<double>(T));
    double sq = 0.0;
    for (std::size_t t = 0; t < T; ++t) {
      const double d = static_cast<double>(row[t] - mean);
      sq += d * d;
    }
    // Divides by T - 1, the sample variance, unlike the population variance of the attentive
    // pooling.
    const float var = static_cast<float>(sq / static_cast<double>(T - 1));
    const float std_dev = std::sqrt(var) + kStdFloor;
    for (std::size_t t = 0; t < T; ++t) row[t] = (row[t] - mean) / std_dev;
  }
  return mel;
}

}  // namespace qel::lattix
