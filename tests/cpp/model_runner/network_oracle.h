// What the network oracle tests share: shifting a case's spectra into a window one frame at a
// time, and streaming them through a bound enhancement runner.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "model_runner/model_interface.h"

namespace qel::testing {

// Frame t of spectra [T, 2, F] shifted into window [2, F, W] as the newest, oldest first.
inline void shift_frame_in(std::vector<float>& window, const std::vector<float>& spectra,
                           std::size_t t, std::size_t F, std::size_t W) {
  for (std::size_t ri = 0; ri < 2; ++ri)
    for (std::size_t f = 0; f < F; ++f) {
      float* row = window.data() + (ri * F + f) * W;
      std::memmove(row, row + 1, (W - 1) * sizeof(float));
      row[W - 1] = spectra[(t * 2 + ri) * F + f];
    }
}

// spectra [T, 2, F] through the runner one frame per call -> its frames [T, 2, F]; the speech
// probabilities it returns are appended to vad.
inline std::vector<float> stream_runner(runner::EnhancementModelInterface& r,
                                        const std::vector<float>& spectra, std::size_t F,
                                        std::vector<float>& vad) {
  const std::size_t T = spectra.size() / (2 * F);
  std::vector<float> out(T * 2 * F);
  std::vector<runner::Complex> frame(F);
  for (std::size_t t = 0; t < T; ++t) {
    for (std::size_t f = 0; f < F; ++f) {
      frame[f] = {spectra[(t * 2) * F + f], spectra[(t * 2 + 1) * F + f]};
    }
    auto p = r.process(frame);
    EXPECT_TRUE(p.ok()) << "frame " << t;
    if (p.ok() && p.value()) vad.push_back(*p.value());
    for (std::size_t f = 0; f < F; ++f) {
      out[(t * 2) * F + f] = frame[f].real();
      out[(t * 2 + 1) * F + f] = frame[f].imag();
    }
  }
  return out;
}

}  // namespace qel::testing
