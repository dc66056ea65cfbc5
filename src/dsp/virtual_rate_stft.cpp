/*
 * Streams audio hop by hop into spectra with the model's bin count and back again, working at the
 * host rate. The constructor scales the sizes and prepares both windows, forward() slides new
 * samples into a frame and transforms it, and inverse() transforms back and adds the tails of
 * earlier frames. frame_ belongs to the forward path and overlap_ to the inverse path; both carry
 * over between calls, so hops must be passed in stream order.
 */
#include "dsp/virtual_rate_stft.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "common/checked_math.h"
#include "common/failure.h"
#include "dsp/window.h"

namespace qel::dsp {

namespace {

// size * host / model without intermediate overflow; sizes from model data may be large.
std::size_t scale_size(std::size_t size, std::uint32_t host, std::uint32_t model) {
  // A size of 512 at a model rate of 16000 Hz becomes 1536 at a host rate of 48000 Hz.
  const std::optional<std::uint64_t> v = mul_div(size, host, model);
  QEL_CHECK(v.has_value(), "fft_size too large for the host rate");
  return static_cast<std::size_t>(*v);
}

}  // namespace

VirtualRateStft::VirtualRateStft(const model::StftConfig& config, std::uint32_t host_rate,
                                 std::uint32_t model_rate)
    : config_(config), host_rate_(host_rate), model_rate_(model_rate) {
  QEL_CHECK(host_rate > 0 && model_rate > 0, "sample rates must be > 0");
  fft_size_ = scale_size(config.fft_size, host_rate, model_rate);
  QEL_CHECK(fft_size_ >= 1, "fft_size must be > 0");
  // The window is clamped where the hop is refused, which keeps it in the range generate_window()
  // accepts even if scaling brings it to 0.
  window_size_ =
      std::clamp<std::size_t>(scale_size(config.window_size, host_rate, model_rate), 1, fft_size_);
  hop_size_ = scale_size(config.hop_size, host_rate, model_rate);
  // These bounds keep the residues modulo hop_size_ defined and stop the unsigned fft_size_ -
  // hop_size_ from wrapping.
  QEL_CHECK(hop_size_ >= 1 && hop_size_ <= fft_size_, "hop_size must be in [1, fft_size]");
  model_bins_ = config.fft_size / 2 + 1;
  host_bins_ = fft_size_ / 2 + 1;
  // With 512 scaled to 1536 there are 257 model bins and 769 host bins, so 257 are shared. At half
  // the model rate the frame is 256 long and only 129 are shared.
  common_bins_ = std::min(model_bins_, host_bins_);
  // A host frame three times as long sums three times as many samples, so its bins are scaled by
  // 512 / 1536 to match the model's level; inverse_scale_ undoes this.
  forward_scale_ = static_cast<float>(config.fft_size) / static_cast<float>(fft_size_);
  inverse_scale_ = static_cast<float>(fft_size_) / static_cast<float>(config.fft_size);

  const std::vector<float> w =
      generate_window(fft_size_, window_size_, config.window, config.symmetry);
  QEL_CHECK(hop_size_ <= w.size(), "assertion failed: hop_size <= window.len()");
  analysis_window_.reset(fft_size_);
  std::copy(w.begin(), w.end(), analysis_window_.begin());

  // Overlap-add normalisation: the squared window summed over each hop residue.
  std::vector<float> norm(hop_size_, 0.0f);
  // Successive frames lie one hop apart, so the samples that add up at one output position share
  // the same index modulo the hop. The window is squared because it is applied in both directions.
  // With a frame of 4 and a hop of 2, norm[0] is w[0]^2 + w[2]^2.
  for (std::size_t i = 0; i < fft_size_; ++i) norm[i % hop_size_] += w[i] * w[i];
  const float inv_n = 1.0f / static_cast<float>(fft_size_);
  synthesis_window_.reset(fft_size_);
  for (std::size_t i = 0; i < fft_size_; ++i) {
    const float s = norm[i % hop_size_];
    // Positions with almost no window weight get 0 instead of a huge quotient. The 1 / fft_size_
    // factor of the transform pair is folded in here, so inverse() needs no separate scaling pass.
    synthesis_window_[i] = (s > 1e-10f ? w[i] / s : 0.0f) * inv_n;
  }

  frame_.reset(fft_size_);
  overlap_.reset(fft_size_ - hop_size_);
  windowed_.reset(fft_size_);
  host_spectrum_.reset(host_bins_);
  inverse_input_.reset(host_bins_);
  inverse_output_.reset(fft_size_);
  fft_ = RealFft(fft_size_);
}

void VirtualRateStft::forward(std::span<const float> hop, std::span<std::complex<float>> spectrum) {
  QEL_CHECK(hop.size() == hop_size_, "input must be exactly hop_size");
  QEL_CHECK(spectrum.size() == model_bins_, "spectrum must be exactly spectrum_size");
  const std::size_t keep = fft_size_ - hop_size_;
  // The ranges overlap whenever more than one hop is kept, hence memmove. Nothing is kept when the
  // hop fills the frame.
  if (keep > 0) std::memmove(frame_.data(), frame_.data() + hop_size_, keep * sizeof(float));
  std::memcpy(frame_.data() + keep, hop.data(), hop_size_ * sizeof(float));
  for (std::size_t i = 0; i < fft_size_; ++i) windowed_[i] = frame_[i] * analysis_window_[i];
  fft_.forward({windowed_.data(), fft_size_}, {host_spectrum_.data(), host_bins_});
  for (std::size_t k = 0; k < common_bins_; ++k) spectrum[k] = host_spectrum_[k] * forward_scale_;
  // Model bins above the host's range exist only when the host frame is the shorter one; they are
  // zeroed so the caller's old contents do not remain.
  std::fill(spectrum.begin() + static_cast<std::ptrdiff_t>(common_bins_), spectrum.end(),
            std::complex<float>(0.0f, 0.0f));
}

void VirtualRateStft::inverse(std::span<const std::complex<float>> spectrum, std::span<float> out) {
  QEL_CHECK(spectrum.size() == model_bins_, "spectrum must be exactly spectrum_size");
  QEL_CHECK(out.size() == hop_size_, "output must be exactly hop_size");
  for (std::size_t k = 0; k < common_bins_; ++k) inverse_input_[k] = spectrum[k] * inverse_scale_;
  // Cleared again on every call, because the inverse transform may overwrite its input buffer.
  std::fill(inverse_input_.begin() + common_bins_, inverse_input_.end(),
            std::complex<float>(0.0f, 0.0f));
  // Bin 0 is real; so is the last bin of an even length (the Nyquist bin). For an odd length the
  // last bin lies below Nyquist and keeps its imaginary part, or the frame would be altered.
  inverse_input_[0].imag(0.0f);
  if (fft_size_ % 2 == 0) inverse_input_[host_bins_ - 1].imag(0.0f);
  fft_.inverse_destroying_input({inverse_input_.data(), host_bins_},
                                {inverse_output_.data(), fft_size_});
  float* y = inverse_output_.data();
  for (std::size_t i = 0; i < fft_size_; ++i) y[i] *= synthesis_window_[i];
  const std::size_t keep = fft_size_ - hop_size_;
  // The older tail is added before anything is copied out: the first hop is then complete, and the
  // rest, still waiting for later frames, becomes the next overlap shifted down by one hop.
  for (std::size_t i = 0; i < keep; ++i) y[i] += overlap_[i];
  std::memcpy(out.data(), y, hop_size_ * sizeof(float));
  if (keep > 0) std::memcpy(overlap_.data(), y + hop_size_, keep * sizeof(float));
}

// The other working buffers are rewritten on each use, so these two hold all the signal history.
// The next hop is treated as if silence came before it.
void VirtualRateStft::reset() {
  frame_.zero();
  overlap_.zero();
}

}  // namespace qel::dsp
