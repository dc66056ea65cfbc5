// Short-time Fourier transform at the host rate with the model's bin spacing and hop duration.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/aligned_buffer.h"
#include "dsp/fft.h"
#include "qelmodel/metadata.h"

namespace qel::dsp {

// Frame, window and hop are the model's, scaled by host_rate / model_rate, so a model runs at any
// host rate without resampling. Bins above the model's Nyquist frequency are dropped on analysis
// and silent on synthesis. forward() followed by inverse() reproduces the input delayed by
// fft_size() - hop_size() samples (low-passed to the model band when the host rate is higher).
// Construction allocates everything; forward, inverse and reset allocate nothing.
class VirtualRateStft {
 public:
  VirtualRateStft(const model::StftConfig& config, std::uint32_t host_rate,
                  std::uint32_t model_rate);

  // Appends hop_size() samples and writes the model spectrum (model_bins() values).
  void forward(std::span<const float> hop, std::span<std::complex<float>> spectrum);
  // Synthesises hop_size() samples from model_bins() values by weighted overlap-add.
  void inverse(std::span<const std::complex<float>> spectrum, std::span<float> out);
  // Zeroes the frame and overlap buffers.
  void reset();

  std::size_t fft_size() const { return fft_size_; }        // N_h
  std::size_t window_size() const { return window_size_; }  // W_h
  std::size_t hop_size() const { return hop_size_; }        // H_h
  std::size_t model_bins() const { return model_bins_; }    // F_m, the spectrum size
  std::size_t host_bins() const { return host_bins_; }      // F_h
  std::size_t common_bins() const { return common_bins_; }  // F_c
  std::size_t spectrum_size() const { return model_bins_; }
  float forward_scale() const { return forward_scale_; }
  float inverse_scale() const { return inverse_scale_; }
  std::uint32_t host_rate() const { return host_rate_; }
  std::uint32_t model_rate() const { return model_rate_; }
  const model::StftConfig& config() const { return config_; }
  std::span<const float> analysis_window() const { return {analysis_window_.data(), fft_size_}; }
  std::span<const float> synthesis_window() const { return {synthesis_window_.data(), fft_size_}; }

 private:
  model::StftConfig config_;
  std::uint32_t host_rate_ = 0;
  std::uint32_t model_rate_ = 0;
  std::size_t fft_size_ = 0;
  std::size_t window_size_ = 0;
  std::size_t hop_size_ = 0;
  std::size_t model_bins_ = 0;
  std::size_t host_bins_ = 0;
  std::size_t common_bins_ = 0;
  float forward_scale_ = 1.0f;
  float inverse_scale_ = 1.0f;
  AlignedBuffer<float> analysis_window_;
  AlignedBuffer<float> synthesis_window_;
  AlignedBuffer<float> frame_;                        // newest fft_size() samples, oldest first
  AlignedBuffer<float> overlap_;                      // fft_size() - hop_size() samples
  AlignedBuffer<float> windowed_;                     // fft_size()
  AlignedBuffer<std::complex<float>> host_spectrum_;  // host_bins()
  AlignedBuffer<std::complex<float>> inverse_input_;  // host_bins()
  AlignedBuffer<float> inverse_output_;               // fft_size()
  RealFft fft_;
};

}  // namespace qel::dsp
