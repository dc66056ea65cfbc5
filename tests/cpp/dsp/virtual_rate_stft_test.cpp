/*
 * Checks a streaming short-time Fourier transform that runs at the host's sample rate while
 * exchanging spectra laid out for the model's rate. Size and window tests pin down what the
 * constructor derives, and error tests pin down its messages and those for wrong buffer lengths.
 * The signal tests then feed audio one hop at a time, because both directions carry history
 * between calls: forward slides a frame over past input, and inverse overlap-adds into later
 * output. Expected values come from a naive DFT, a closed-form tone level or the delayed input.
 */
#include "dsp/virtual_rate_stft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "dsp/window.h"
#include "dsp_test_util.h"

namespace qel::dsp {
namespace {

using model::StftConfig;
using model::WindowSymmetry;
using model::WindowType;

// The sizes are counted in samples at `rate` and go in the order frame, window, hop. Swapping two
// of them still compiles, since all three are std::size_t.
StftConfig make_config(std::uint32_t rate, std::size_t fft, std::size_t window, std::size_t hop,
                       WindowType type = WindowType::Hann,
                       WindowSymmetry symmetry = WindowSymmetry::Periodic) {
  StftConfig c;
  c.sample_rate = rate;
  c.fft_size = fft;
  c.window_size = window;
  c.hop_size = hop;
  c.window = type;
  c.symmetry = symmetry;
  return c;
}

// Both models use a 20 ms frame with 50% overlap, so their bins are 50 Hz apart: 16000 / 320 =
// 48000 / 960 = 50. They differ in bin count, 161 against 481.
const StftConfig kModel16k = make_config(16000, 320, 320, 160);
const StftConfig kModel48k = make_config(48000, 960, 960, 480);

// Runs a whole signal through forward -> inverse, hop by hop.
std::vector<float> round_trip(VirtualRateStft& stft, const std::vector<float>& in) {
  const std::size_t hop = stft.hop_size();
  std::vector<std::complex<float>> spec(stft.model_bins());
  // Starts as zeros, so if the input length is not a multiple of the hop, the tail that fills no
  // whole hop stays silent in the result.
  std::vector<float> out(in.size());
  for (std::size_t pos = 0; pos + hop <= in.size(); pos += hop) {
    stft.forward({in.data() + pos, hop}, spec);
    stft.inverse(spec, {out.data() + pos, hop});
  }
  return out;
}

// The expected sizes follow from scaling by host_rate / model rate. For the 16 kHz model at 44100
// Hz, 320 * 2.75625 = 882 samples give 882 / 2 + 1 = 442 host bins; the model has 161, and the
// common count is the smaller, 161.
struct SizeCase {
  StftConfig config;
  std::uint32_t host_rate;
  std::size_t n_h, w_h, h_h, f_m, f_h, f_c;
  float forward_scale, inverse_scale;
};

class StftSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(StftSizes, DerivedFromRates) {
  const SizeCase& c = GetParam();
  VirtualRateStft stft(c.config, c.host_rate, c.config.sample_rate);
  EXPECT_EQ(stft.fft_size(), c.n_h);
  EXPECT_EQ(stft.window_size(), c.w_h);
  EXPECT_EQ(stft.hop_size(), c.h_h);
  EXPECT_EQ(stft.model_bins(), c.f_m);
  EXPECT_EQ(stft.spectrum_size(), c.f_m);
  EXPECT_EQ(stft.host_bins(), c.f_h);
  EXPECT_EQ(stft.common_bins(), c.f_c);
  // The forward scale is model frame over host frame and the inverse scale is its reciprocal, so
  // the two cancel in a round trip. At 8000 Hz they are 320 / 160 = 2 and 0.5.
  EXPECT_FLOAT_EQ(stft.forward_scale(), c.forward_scale);
  EXPECT_FLOAT_EQ(stft.inverse_scale(), c.inverse_scale);
  // Both windows span the whole frame, even where the window proper is shorter; the rest is zero
  // padding.
  EXPECT_EQ(stft.analysis_window().size(), c.n_h);
  EXPECT_EQ(stft.synthesis_window().size(), c.n_h);
}

// Exact halves in these rows land on the lower integer: 320 * 11025 / 16000 = 220.5 gives 220, and
// 480 * 22050 / 48000 = 220.5 gives 220. The scales use the rounded frame, hence 320 / 220 and not
// 16000 / 11025.
INSTANTIATE_TEST_SUITE_P(
    Table, StftSizes,
    ::testing::Values(
        SizeCase{kModel16k, 48000, 960, 960, 480, 161, 481, 161, 1.0f / 3.0f, 3.0f},
        SizeCase{kModel16k, 8000, 160, 160, 80, 161, 81, 81, 2.0f, 0.5f},
        SizeCase{kModel16k, 16000, 320, 320, 160, 161, 161, 161, 1.0f, 1.0f},
        SizeCase{kModel16k, 44100, 882, 882, 441, 161, 442, 161, 320.0f / 882.0f, 882.0f / 320.0f},
        SizeCase{kModel16k, 11025, 220, 220, 110, 161, 111, 111, 320.0f / 220.0f, 220.0f / 320.0f},
        SizeCase{kModel48k, 22050, 441, 441, 220, 481, 221, 221, 960.0f / 441.0f, 441.0f / 960.0f},
        // Window longer than the frame is clamped to it; one that rounds to 0 becomes 1.
        SizeCase{make_config(16000, 320, 400, 160), 16000, 320, 320, 160, 161, 161, 161, 1, 1},
        SizeCase{make_config(16000, 4, 1, 2), 8000, 2, 1, 1, 3, 2, 2, 2.0f, 0.5f}));

TEST(StftWindows, AnalysisIsGeneratedAndSynthesisNormalisesOverlapAdd) {
  // At 44100 Hz the frame is 882 and the hop 80 * 2.75625 = 220.5, which becomes 220. The hop does
  // not divide the frame, so residues 0 and 1 collect five frame positions and the others four;
  // normalisation has to work per residue.
  const StftConfig config =
      make_config(16000, 320, 240, 80, WindowType::Hamming, WindowSymmetry::Symmetric);
  VirtualRateStft stft(config, 44100, 16000);
  const std::vector<float> w = generate_window(stft.fft_size(), stft.window_size(),
                                               WindowType::Hamming, WindowSymmetry::Symmetric);
  ASSERT_TRUE(std::equal(w.begin(), w.end(), stft.analysis_window().begin()));
  // Sum of analysis x synthesis over each hop residue is 1 / N_h; outside the window s = 0.
  const std::size_t hop = stft.hop_size();
  std::vector<double> sum(hop, 0.0);
  for (std::size_t i = 0; i < stft.fft_size(); ++i) {
    // Overlap-add sums frame positions that are one hop apart into the same output sample, so i %
    // hop names the sample that position i contributes to.
    sum[i % hop] += static_cast<double>(w[i]) * stft.synthesis_window()[i];
    // Hamming never drops below 0.08 inside the window, so an exact zero here can only be padding.
    if (w[i] == 0.0f) {
      EXPECT_EQ(stft.synthesis_window()[i], 0.0f) << i;
    }
  }
  for (std::size_t j = 0; j < hop; ++j) {
    // Multiplying by the frame length turns the expected 1 / N_h into 1. The synthesis window thus
    // already holds the 1 / N factor of the inverse DFT.
    EXPECT_NEAR(sum[j] * static_cast<double>(stft.fft_size()), 1.0, 1e-5) << j;
  }
}

// A hop longer than the window leaves residues the window never covers: silent, not divided by 0.
TEST(StftWindows, UncoveredResiduesGetZeroSynthesisWeight) {
  // The 4-sample window sits at (16 - 4) / 2 = 6 and covers positions 6 to 9. With a hop of 8,
  // residues 2 to 5 meet only padding, so they have no weight to normalise by.
  VirtualRateStft stft(make_config(16000, 16, 4, 8), 16000, 16000);
  for (float s : stft.synthesis_window()) EXPECT_TRUE(std::isfinite(s));
  EXPECT_EQ(stft.synthesis_window()[0], 0.0f);
}

struct ErrorCase {
  // Becomes the suffix of the test name, so it must be unique within the table and made of
  // characters GoogleTest accepts in names.
  const char* name;
  StftConfig config;
  std::uint32_t host_rate;
  std::uint32_t model_rate;
  const char* message;
};

class StftConstructionErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(StftConstructionErrors, AreFatalWithFixedMessage) {
  const ErrorCase& c = GetParam();
  // The object is built inside the lambda so that the fatal error is raised while fatal_message is
  // running it.
  EXPECT_EQ(testing::fatal_message([&] { VirtualRateStft s(c.config, c.host_rate, c.model_rate); }),
            c.message);
}

// Limits apply to the rounded host sizes: a hop of 1 at half the model rate is 0.5, becomes 0 and
// is refused. ZeroFftSize has a zero hop too yet expects the frame message, so the frame check
// must come before the hop check. HugeFrame would overflow when scaled by 3 and must be reported,
// not wrapped.
INSTANTIATE_TEST_SUITE_P(
    Table, StftConstructionErrors,
    ::testing::Values(ErrorCase{"ZeroHostRate", kModel16k, 0, 16000, "sample rates must be > 0"},
                      ErrorCase{"ZeroModelRate", kModel16k, 16000, 0, "sample rates must be > 0"},
                      ErrorCase{"FrameRoundsToZero", make_config(16000, 1, 1, 1), 8000, 16000,
                                "fft_size must be > 0"},
                      ErrorCase{"ZeroFftSize", make_config(16000, 0, 0, 0), 16000, 16000,
                                "fft_size must be > 0"},
                      ErrorCase{"ZeroHop", make_config(16000, 320, 320, 0), 48000, 16000,
                                "hop_size must be in [1, fft_size]"},
                      ErrorCase{"HopRoundsToZero", make_config(16000, 320, 320, 1), 8000, 16000,
                                "hop_size must be in [1, fft_size]"},
                      ErrorCase{"HopLongerThanFrame", make_config(16000, 320, 320, 321), 16000,
                                16000, "hop_size must be in [1, fft_size]"},
                      ErrorCase{"HugeFrame", make_config(16000, SIZE_MAX, 320, 160), 48000, 16000,
                                "fft_size too large for the host rate"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StftCallErrors, WrongBufferLengthsAreFatal) {
  VirtualRateStft stft(kModel16k, 48000, 16000);
  std::vector<float> hop(480), short_hop(479);
  // 481 is the host bin count here (960 / 2 + 1). The spectrum passed in and out has the model's
  // 161 bins, so a host-sized buffer must be refused.
  std::vector<std::complex<float>> spec(161), bad_spec(481);
  EXPECT_EQ(testing::fatal_message([&] { stft.forward(short_hop, spec); }),
            "input must be exactly hop_size");
  EXPECT_EQ(testing::fatal_message([&] { stft.forward(hop, bad_spec); }),
            "spectrum must be exactly spectrum_size");
  EXPECT_EQ(testing::fatal_message([&] { stft.inverse(bad_spec, hop); }),
            "spectrum must be exactly spectrum_size");
  EXPECT_EQ(testing::fatal_message([&] { stft.inverse(spec, short_hop); }),
            "output must be exactly hop_size");
}

// The model spectrum is the DFT of the windowed frame times N_m / N_h, cut or zero-padded to the
// model's bins.
class StftForward : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(StftForward, MatchesNaiveDftOfWindowedFrame) {
  const std::uint32_t host = GetParam();
  VirtualRateStft stft(kModel16k, host, 16000);
  const std::size_t n = stft.fft_size(), hop = stft.hop_size();
  const std::vector<float> x = testing::random_signal(3 * n, 99);
  std::vector<std::complex<float>> spec(stft.model_bins());
  std::size_t pos = 0;
  // Each call overwrites spec, so only the spectrum of the last frame remains for the comparison.
  // pos ends just past the last sample fed, which the frame lookup below relies on.
  for (; pos + hop <= x.size(); pos += hop) stft.forward({x.data() + pos, hop}, spec);
  // The frame is the last n samples fed.
  std::vector<double> frame(n);
  for (std::size_t i = 0; i < n; ++i) {
    frame[i] = static_cast<double>(x[pos - n + i]) * stft.analysis_window()[i];
  }
  const auto expected = testing::naive_rdft(frame);
  const double scale = 320.0 / static_cast<double>(n);
  for (std::size_t k = 0; k < stft.model_bins(); ++k) {
    // At 8000 Hz the 160-sample frame has only 81 bins, so model bins 81 to 160 must be zero. The
    // condition also keeps expected[k] within the bins that frame has.
    const std::complex<double> e = k < stft.common_bins() ? expected[k] * scale : 0.0;
    EXPECT_NEAR(spec[k].real(), e.real(), 1e-4) << "k=" << k;
    EXPECT_NEAR(spec[k].imag(), e.imag(), 1e-4) << "k=" << k;
  }
}

// A 1 kHz tone (bin 20 at 50 Hz spacing) peaks in model bin 20 with the model's scale at every
// host rate: amplitude A, periodic Hann over N_m points gives |X[20]| = A N_m / 4.
TEST_P(StftForward, ToneLandsInModelBinWithModelScale) {
  const std::uint32_t host = GetParam();
  VirtualRateStft stft(kModel16k, host, 16000);
  const std::size_t hop = stft.hop_size();
  // Four frames of tone push the initial silence out of the history, so the last spectrum comes
  // from a frame filled with tone.
  const std::vector<float> x = testing::tone(4 * stft.fft_size(), 1000.0, host, 0.5);
  std::vector<std::complex<float>> spec(stft.model_bins());
  for (std::size_t pos = 0; pos + hop <= x.size(); pos += hop) {
    stft.forward({x.data() + pos, hop}, spec);
  }
  std::size_t peak = 0;
  for (std::size_t k = 0; k < spec.size(); ++k) {
    if (std::abs(spec[k]) > std::abs(spec[peak])) peak = k;
  }
  EXPECT_EQ(peak, 20u);
  // The expected level is 40 at each host rate. At 48000 Hz the raw peak is 0.5 * 960 / 4 = 120,
  // times 1/3; at 8000 Hz it is 0.5 * 160 / 4 = 20, times 2.
  EXPECT_NEAR(std::abs(spec[20]), 0.5 * 320.0 / 4.0, 0.05);
}

// One rate below the model's, one equal and one above, covering zero-padded, direct and cut
// spectra.
INSTANTIATE_TEST_SUITE_P(HostRates, StftForward, ::testing::Values(8000, 16000, 48000));

// At or below the model rate forward -> inverse is the identity delayed by N_h - H_h; odd frame
// lengths and hops that do not divide the frame included.
struct ReconstructionCase {
  const char* name;
  StftConfig config;
  std::uint32_t host_rate;
};

class StftReconstruction : public ::testing::TestWithParam<ReconstructionCase> {};

TEST_P(StftReconstruction, ReproducesInputDelayedByFrameMinusHop) {
  const ReconstructionCase& c = GetParam();
  VirtualRateStft stft(c.config, c.host_rate, c.config.sample_rate);
  const std::size_t n = stft.fft_size(), hop = stft.hop_size();
  // Guards the premise of the test: a host frame longer than the model's would lose its upper
  // bins, and the output could not equal the input.
  ASSERT_LE(n, c.config.fft_size);
  const std::vector<float> x = testing::random_signal(12 * n, 3);
  const std::vector<float> y = round_trip(stft, x);
  const std::size_t delay = n - hop;
  // Only whole hops are processed. With a frame of 161 and a hop of 80, 12 * 161 = 1932 samples
  // give an end of 1920; round_trip leaves the last 12 at zero, so they must not be compared.
  const std::size_t end = x.size() / hop * hop;
  double worst = 0.0;
  for (std::size_t t = n; t < end; ++t) {
    worst = std::max(worst, static_cast<double>(std::abs(y[t] - x[t - delay])));
  }
  EXPECT_LT(worst, 1e-5);
  // Before the first sample arrives at the output the transform emits silence.
  for (std::size_t t = 0; t < delay; ++t) EXPECT_NEAR(y[t], 0.0f, 1e-6f) << t;
}

// The last two rows vary the overlap: a 240-sample window with a hop of 80 puts three windows over
// each sample, and a 320-sample window with the same hop puts four.
INSTANTIATE_TEST_SUITE_P(
    Table, StftReconstruction,
    ::testing::Values(
        ReconstructionCase{"Model16kAtNative", kModel16k, 16000},
        ReconstructionCase{"Model16kAt8k", kModel16k, 8000},
        ReconstructionCase{"Model16kAt11025", kModel16k, 11025},
        ReconstructionCase{"Model16kAt8050OddFrame", kModel16k, 8050},    // N_h 161, H_h 80
        ReconstructionCase{"Model48kAt22050OddFrame", kModel48k, 22050},  // N_h 441, H_h 220
        ReconstructionCase{"Model48kAt44100", kModel48k, 44100},
        ReconstructionCase{
            "ShortSymmetricHamming",
            make_config(16000, 320, 240, 80, WindowType::Hamming, WindowSymmetry::Symmetric),
            16000},
        ReconstructionCase{"QuarterHop", make_config(16000, 320, 320, 80), 16000}),
    [](const auto& info) { return std::string(info.param.name); });

// Accumulates in double so that long signals do not lose small terms. n must be above zero, since
// an empty range gives 0 / 0.
double rms(const float* p, std::size_t n) {
  double acc = 0.0;
  for (std::size_t i = 0; i < n; ++i) acc += static_cast<double>(p[i]) * p[i];
  return std::sqrt(acc / static_cast<double>(n));
}

// Above the model rate the round trip is a low-pass at the model's Nyquist frequency (8 kHz).
TEST(StftAboveModelRate, PassesModelBandAndRemovesTheRest) {
  struct Case {
    double freq;
    bool passes;
  };
  // In 50 Hz bins the model band ends at bin 160. 6000 Hz is bin 120 and 20000 Hz is bin 400,
  // while 1234.5 Hz and 12345 Hz fall between bins and so also exercise leakage.
  for (const Case& c :
       {Case{1234.5, true}, Case{6000.0, true}, Case{12345.0, false}, Case{20000.0, false}}) {
    VirtualRateStft stft(kModel16k, 48000, 16000);
    const std::size_t n = stft.fft_size(), hop = stft.hop_size();
    const std::vector<float> x = testing::tone(20 * n, c.freq, 48000.0, 0.5);
    const std::vector<float> y = round_trip(stft, x);
    const std::size_t delay = n - hop;
    // Skips two frames because the abrupt start of the tone is broadband and would put energy in
    // the model band even for tones that should vanish.
    const std::size_t from = 2 * n, len = x.size() - from;
    if (c.passes) {
      double worst = 0.0;
      for (std::size_t t = from; t < x.size(); ++t) {
        worst = std::max(worst, static_cast<double>(std::abs(y[t] - x[t - delay])));
      }
      EXPECT_LT(worst, 1e-3) << c.freq;
    } else {
      // The remainder must be at least 60 dB below the input.
      EXPECT_LT(rms(y.data() + from, len), 1e-3 * rms(x.data() + from, len)) << c.freq;
    }
  }
}

// After reset the object behaves exactly like a fresh one.
TEST(StftReset, RestoresFreshObjectOutput) {
  const std::vector<float> warmup = testing::random_signal(5 * 480, 1);
  const std::vector<float> x = testing::random_signal(6 * 480, 2);
  VirtualRateStft fresh(kModel16k, 48000, 16000);
  VirtualRateStft used(kModel16k, 48000, 16000);
  (void)round_trip(used, warmup);
  // The warm-up leaves input history and pending overlap behind; the comparison holds only if
  // reset clears both.
  used.reset();
  std::vector<std::complex<float>> spec_a(161), spec_b(161);
  std::vector<float> out_a(480), out_b(480);
  for (std::size_t pos = 0; pos < x.size(); pos += 480) {
    fresh.forward({x.data() + pos, 480}, spec_a);
    used.forward({x.data() + pos, 480}, spec_b);
    // Exact equality is intended: both objects do the same arithmetic on the same input, so any
    // difference is leftover state. Stopping at the first mismatch avoids follow-on failures from
    // later hops.
    ASSERT_EQ(spec_a, spec_b) << pos;
    fresh.inverse(spec_a, out_a);
    used.inverse(spec_b, out_b);
    ASSERT_EQ(out_a, out_b) << pos;
  }
}

// Bins the model hands back above F_c never reach the output, and the imaginary parts of the DC
// and Nyquist bins are ignored.
TEST(StftInverse, IgnoresBinsOutsideTheHostSpectrum) {
  VirtualRateStft clean(kModel16k, 8000, 16000);
  // Only its inverse is called. It gets the same sequence of hops as the other object, so the
  // overlap state of both stays comparable.
  VirtualRateStft dirty(kModel16k, 8000, 16000);
  const std::vector<float> x = testing::random_signal(8 * 80, 4);
  std::vector<std::complex<float>> spec(161);
  std::vector<float> out_clean(80), out_dirty(80);
  for (std::size_t pos = 0; pos < x.size(); pos += 80) {
    clean.forward({x.data() + pos, 80}, spec);
    clean.inverse(spec, out_clean);
    // The spectrum is altered only after the clean inverse has used it, and the next forward call
    // refills it. Bins from 81 up have no counterpart in the 160-sample host frame.
    for (std::size_t k = 81; k < 161; ++k) spec[k] = {5.0f, -3.0f};
    // The DC and Nyquist bins of a real signal are purely real, so an imaginary part there has no
    // meaning in the output.
    spec[0].imag(7.0f);
    spec[80].imag(-2.0f);  // Nyquist of the 160-point host frame
    dirty.inverse(spec, out_dirty);
    for (std::size_t i = 0; i < 80; ++i) ASSERT_NEAR(out_clean[i], out_dirty[i], 1e-6f) << i;
  }
}

}  // namespace
}  // namespace qel::dsp
