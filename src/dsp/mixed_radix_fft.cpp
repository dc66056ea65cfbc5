#include "dsp/mixed_radix_fft.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <utility>

#include "common/failure.h"
#include "common/vector_clones.h"

namespace qel::dsp {

namespace {

constexpr int kRadices[] = {4, 2, 3, 5, 7, 11, 13};

// e^(-2 pi i num / den) from the exact residue, in double precision.
void unit_root(std::uint64_t num, std::uint64_t den, float& re, float& im) {
  const double phi =
      -2.0 * std::numbers::pi * static_cast<double>(num % den) / static_cast<double>(den);
  re = static_cast<float>(std::cos(phi));
  im = static_cast<float>(std::sin(phi));
}

// One R-point DFT of a (R values, real and imaginary parts) into b. cs / sn: for odd R,
// cos and sin of 2 pi j k / R for j, k in 1 .. R / 2, row k - 1.
template <int R>
QEL_VECTOR_INLINE void butterfly(const float* ar, const float* ai, float* br, float* bi,
                                 const float* cs, const float* sn) {
  if constexpr (R == 2) {
    br[0] = ar[0] + ar[1];
    bi[0] = ai[0] + ai[1];
    br[1] = ar[0] - ar[1];
    bi[1] = ai[0] - ai[1];
  } else if constexpr (R == 4) {
    const float t0r = ar[0] + ar[2], t0i = ai[0] + ai[2];
    const float t1r = ar[0] - ar[2], t1i = ai[0] - ai[2];
    const float t2r = ar[1] + ar[3], t2i = ai[1] + ai[3];
    // (a1 - a3) times -i.
    const float t3r = ai[1] - ai[3], t3i = ar[3] - ar[1];
    br[0] = t0r + t2r;
    bi[0] = t0i + t2i;
    br[2] = t0r - t2r;
    bi[2] = t0i - t2i;
    br[1] = t1r + t3r;
    bi[1] = t1i + t3i;
    br[3] = t1r - t3r;
    bi[3] = t1i - t3i;
  } else {
    // Odd R: the pairs j, R - j share cosines and take opposite sines.
    constexpr int H = R / 2;
    float pr[H], pi[H], mr[H], mi[H];
    float sr = ar[0], si = ai[0];
#pragma GCC unroll 8
    for (int j = 1; j <= H; ++j) {
      pr[j - 1] = ar[j] + ar[R - j];
      pi[j - 1] = ai[j] + ai[R - j];
      mr[j - 1] = ar[j] - ar[R - j];
      mi[j - 1] = ai[j] - ai[R - j];
      sr += pr[j - 1];
      si += pi[j - 1];
    }
    br[0] = sr;
    bi[0] = si;
#pragma GCC unroll 8
    for (int k = 1; k <= H; ++k) {
      float er = ar[0], ei = ai[0], nr = 0.0f, ni = 0.0f;
#pragma GCC unroll 8
      for (int j = 1; j <= H; ++j) {
        const float c = cs[(k - 1) * H + (j - 1)];
        const float s = sn[(k - 1) * H + (j - 1)];
        er += c * pr[j - 1];
        ei += c * pi[j - 1];
        nr += s * mr[j - 1];
        ni += s * mi[j - 1];
      }
      // b_k = e - i n, b_(R-k) = e + i n.
      br[k] = er + ni;
      bi[k] = ei - nr;
      br[R - k] = er - ni;
      bi[R - k] = ei + nr;
    }
  }
}

// The inner loop of a pass over q < s for one p: unit stride, the twiddles broadcast. S, when not
// zero, is s known at compile time (a loop of exactly one vector).
template <int R, std::size_t S>
QEL_VECTOR_INLINE void pass_columns(const float* __restrict x0r, const float* __restrict x0i,
                                    float* __restrict y0r, float* __restrict y0i,
                                    std::size_t s_runtime, std::size_t xs, const float* wr,
                                    const float* wi, const float* c, const float* sv) {
  const std::size_t s = S != 0 ? S : s_runtime;
  QEL_VECTOR_INDEPENDENT
  for (std::size_t q = 0; q < s; ++q) {
    float ar[R], ai[R], br[R], bi[R];
#pragma GCC unroll 16
    for (int j = 0; j < R; ++j) {
      ar[j] = x0r[q + j * xs];
      ai[j] = x0i[q + j * xs];
    }
    butterfly<R>(ar, ai, br, bi, c, sv);
    y0r[q] = br[0];
    y0i[q] = bi[0];
#pragma GCC unroll 16
    for (int k = 1; k < R; ++k) {
      y0r[q + k * s] = br[k] * wr[k] - bi[k] * wi[k];
      y0i[q + k * s] = br[k] * wi[k] + bi[k] * wr[k];
    }
  }
}

// One self-sorting pass: y[q + s (R p + k)] = w^(p k) sum_j x[q + s (p + j m)] e^(-2 pi i j k / R)
// with w = e^(-2 pi i / (R m)). The inner loop runs over q (unit stride, twiddles broadcast) once
// the stride is a vector wide; the first passes run it over p instead (the twiddles' unit
// stride), so that both vectorise.
template <int R>
QEL_VECTOR_INLINE void radix_pass(const float* __restrict xr, const float* __restrict xi,
                                  float* __restrict yr, float* __restrict yi, std::size_t s,
                                  std::size_t m, const float* __restrict twr,
                                  const float* __restrict twi, const float* cs, const float* sn) {
  constexpr int kRot = R % 2 == 1 ? (R / 2) * (R / 2) : 1;
  float c[kRot] = {}, sv[kRot] = {};
  if constexpr (R % 2 == 1) {
    for (int i = 0; i < kRot; ++i) {
      c[i] = cs[i];
      sv[i] = sn[i];
    }
  }
  if (s >= 4) {
    for (std::size_t p = 0; p < m; ++p) {
      float wr[R], wi[R];
#pragma GCC unroll 16
      for (int k = 1; k < R; ++k) {
        wr[k] = twr[(k - 1) * m + p];
        wi[k] = twi[(k - 1) * m + p];
      }
      const std::size_t in = s * p, out = s * R * p, xs = s * m;
      if (s == 4) {
        pass_columns<R, 4>(xr + in, xi + in, yr + out, yi + out, s, xs, wr, wi, c, sv);
      } else {
        pass_columns<R, 0>(xr + in, xi + in, yr + out, yi + out, s, xs, wr, wi, c, sv);
      }
    }
    return;
  }
  if (s == 1) {
    // The same with the stride known: the stores form one interleaved group.
    QEL_VECTOR_INDEPENDENT
    for (std::size_t p = 0; p < m; ++p) {
      float ar[R], ai[R], br[R], bi[R];
#pragma GCC unroll 16
      for (int j = 0; j < R; ++j) {
        ar[j] = xr[p + j * m];
        ai[j] = xi[p + j * m];
      }
      butterfly<R>(ar, ai, br, bi, c, sv);
      yr[R * p] = br[0];
      yi[R * p] = bi[0];
#pragma GCC unroll 16
      for (int k = 1; k < R; ++k) {
        const float tr = twr[(k - 1) * m + p], ti = twi[(k - 1) * m + p];
        yr[R * p + k] = br[k] * tr - bi[k] * ti;
        yi[R * p + k] = br[k] * ti + bi[k] * tr;
      }
    }
    return;
  }
  for (std::size_t q = 0; q < s; ++q) {
    QEL_VECTOR_INDEPENDENT
    for (std::size_t p = 0; p < m; ++p) {
      float ar[R], ai[R], br[R], bi[R];
#pragma GCC unroll 16
      for (int j = 0; j < R; ++j) {
        ar[j] = xr[q + s * (p + j * m)];
        ai[j] = xi[q + s * (p + j * m)];
      }
      butterfly<R>(ar, ai, br, bi, c, sv);
      yr[q + s * R * p] = br[0];
      yi[q + s * R * p] = bi[0];
#pragma GCC unroll 16
      for (int k = 1; k < R; ++k) {
        const float tr = twr[(k - 1) * m + p], ti = twi[(k - 1) * m + p];
        yr[q + s * (R * p + k)] = br[k] * tr - bi[k] * ti;
        yi[q + s * (R * p + k)] = br[k] * ti + bi[k] * tr;
      }
    }
  }
}

// The passes, each built for the baseline and for AVX2 + FMA.
#define QEL_RADIX_PASS(R)                                                                       \
  QEL_VECTOR_CLONES void radix_pass_##R(const float* xr, const float* xi, float* yr, float* yi, \
                                        std::size_t s, std::size_t m, const float* twr,         \
                                        const float* twi, const float* cs, const float* sn) {   \
    radix_pass<R>(xr, xi, yr, yi, s, m, twr, twi, cs, sn);                                      \
  }
QEL_RADIX_PASS(2)
QEL_RADIX_PASS(3)
QEL_RADIX_PASS(4)
QEL_RADIX_PASS(5)
QEL_RADIX_PASS(7)
QEL_RADIX_PASS(11)
QEL_RADIX_PASS(13)
#undef QEL_RADIX_PASS

// a *= b over n complex values on split arrays.
QEL_VECTOR_CLONES void multiply_split(float* __restrict ar, float* __restrict ai,
                                      const float* __restrict br, const float* __restrict bi,
                                      std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const float re = ar[i] * br[i] - ai[i] * bi[i];
    const float im = ar[i] * bi[i] + ai[i] * br[i];
    ar[i] = re;
    ai[i] = im;
  }
}

bool smooth_length(std::size_t n) {
  for (std::size_t r : {2u, 3u, 5u, 7u}) {
    while (n % r == 0) n /= r;
  }
  return n == 1;
}

}  // namespace

bool ComplexFftPlan::direct_length(std::size_t n) {
  if (n == 0) return false;
  for (int r : kRadices) {
    while (n % static_cast<std::size_t>(r) == 0) n /= static_cast<std::size_t>(r);
  }
  return n == 1;
}

ComplexFftPlan::ComplexFftPlan(std::size_t n) : n_(n) {
  QEL_CHECK(n >= 1, "fft length must be >= 1");
  QEL_CHECK(n <= static_cast<std::size_t>(INT_MAX) / 4, "fft length too large");
  if (!direct_length(n)) {
    // Chirp-z: X[k] = c[k] sum_j (x[j] c[j]) conj(c[k - j]), c[k] = e^(-i pi k^2 / n), the
    // convolution done over a length M >= 2n - 1.
    // The smallest length of radices 2, 3, 5 and 7 that holds the convolution: a power of two
    // can cost half again as much.
    std::size_t m = 2 * n - 1;
    while (!smooth_length(m)) ++m;
    inner_ = std::make_unique<ComplexFftPlan>(m);
    chirp_re_.reset(n);
    chirp_im_.reset(n);
    kernel_re_.reset(m);
    kernel_im_.reset(m);
    const std::uint64_t two_n = 2 * static_cast<std::uint64_t>(n);
    for (std::size_t k = 0; k < n; ++k) {
      // pi k^2 / n = 2 pi (k^2 mod 2n) / 2n, exact in integers.
      unit_root((static_cast<std::uint64_t>(k) * k) % two_n, two_n, chirp_re_[k], chirp_im_[k]);
      kernel_re_[k] = chirp_re_[k];
      kernel_im_[k] = -chirp_im_[k];
      if (k > 0) {
        kernel_re_[m - k] = chirp_re_[k];
        kernel_im_[m - k] = -chirp_im_[k];
      }
    }
    AlignedBuffer<float> work(inner_->work_size());
    inner_->execute(kernel_re_.data(), kernel_im_.data(), work.data());
    const float scale = 1.0f / static_cast<float>(m);
    for (std::size_t i = 0; i < m; ++i) {
      kernel_re_[i] *= scale;
      kernel_im_[i] *= scale;
    }
    return;
  }
  std::vector<int> radices;
  std::size_t left = n;
  for (int r : kRadices) {
    for (; left % static_cast<std::size_t>(r) == 0; left /= static_cast<std::size_t>(r)) {
      radices.push_back(r);
    }
  }
  // Every pass after the first runs over a stride of at least one vector once the first radix is
  // the largest (2 or 3 first would leave the second pass a scalar loop).
  if (!radices.empty() && radices.front() < 4) {
    std::rotate(radices.begin(), std::max_element(radices.begin(), radices.end()),
                std::max_element(radices.begin(), radices.end()) + 1);
  }
  std::size_t rest = n;
  std::size_t stride = 1;
  std::size_t twiddles = 0;
  std::size_t rotations = 0;
  for (int r : radices) {
    const auto ur = static_cast<std::size_t>(r);
    const std::size_t count = rest / ur;
    passes_.push_back({r, stride, count, twiddles, rotations});
    twiddles += (ur - 1) * count;
    if (r % 2 == 1) rotations += (ur / 2) * (ur / 2);
    stride *= ur;
    rest = count;
  }
  twiddle_re_.reset(std::max<std::size_t>(twiddles, 1));
  twiddle_im_.reset(std::max<std::size_t>(twiddles, 1));
  rotation_cos_.reset(std::max<std::size_t>(rotations, 1));
  rotation_sin_.reset(std::max<std::size_t>(rotations, 1));
  for (const Pass& pass : passes_) {
    const std::size_t len = static_cast<std::size_t>(pass.radix) * pass.count;
    for (std::size_t k = 1; k < static_cast<std::size_t>(pass.radix); ++k) {
      for (std::size_t p = 0; p < pass.count; ++p) {
        const std::size_t at = pass.twiddle + (k - 1) * pass.count + p;
        unit_root(static_cast<std::uint64_t>(p) * k, len, twiddle_re_[at], twiddle_im_[at]);
      }
    }
    if (pass.radix % 2 == 1) {
      const std::size_t h = static_cast<std::size_t>(pass.radix) / 2;
      for (std::size_t k = 1; k <= h; ++k) {
        for (std::size_t j = 1; j <= h; ++j) {
          float c = 0.0f, s = 0.0f;
          unit_root(j * k, static_cast<std::uint64_t>(pass.radix), c, s);
          rotation_cos_[pass.rotation + (k - 1) * h + (j - 1)] = c;
          rotation_sin_[pass.rotation + (k - 1) * h + (j - 1)] = -s;
        }
      }
    }
  }
}

std::size_t ComplexFftPlan::work_size() const {
  if (inner_ != nullptr) return 2 * inner_->size() + inner_->work_size();
  return 2 * n_;
}

void ComplexFftPlan::execute(float* re, float* im, float* work) const {
  if (inner_ != nullptr) {
    chirp(re, im, work);
  } else {
    radix_passes(re, im, work);
  }
}

void ComplexFftPlan::radix_passes(float* re, float* im, float* work) const {
  float* xr = re;
  float* xi = im;
  float* yr = work;
  float* yi = work + n_;
  for (const Pass& p : passes_) {
    const float* twr = twiddle_re_.data() + p.twiddle;
    const float* twi = twiddle_im_.data() + p.twiddle;
    const float* cs = rotation_cos_.data() + p.rotation;
    const float* sn = rotation_sin_.data() + p.rotation;
    switch (p.radix) {
      case 2:
        radix_pass_2(xr, xi, yr, yi, p.stride, p.count, twr, twi, cs, sn);
        break;
      case 3:
        radix_pass_3(xr, xi, yr, yi, p.stride, p.count, twr, twi, cs, sn);
        break;
      case 4:
        radix_pass_4(xr, xi, yr, yi, p.stride, p.count, twr, twi, cs, sn);
        break;
      case 5:
        radix_pass_5(xr, xi, yr, yi, p.stride, p.count, twr, twi, cs, sn);
        break;
      case 7:
        radix_pass_7(xr, xi, yr, yi, p.stride, p.count, twr, twi, cs, sn);
        break;
      case 11:
        radix_pass_11(xr, xi, yr, yi, p.stride, p.count, twr, twi, cs, sn);
        break;
      default:
        radix_pass_13(xr, xi, yr, yi, p.stride, p.count, twr, twi, cs, sn);
        break;
    }
    std::swap(xr, yr);
    std::swap(xi, yi);
  }
  if (xr != re) {
    std::memcpy(re, xr, n_ * sizeof(float));
    std::memcpy(im, xi, n_ * sizeof(float));
  }
}

void ComplexFftPlan::chirp(float* re, float* im, float* work) const {
  const std::size_t m = inner_->size();
  float* wr = work;
  float* wi = work + m;
  float* inner_work = work + 2 * m;
  std::memcpy(wr, re, n_ * sizeof(float));
  std::memcpy(wi, im, n_ * sizeof(float));
  std::fill(wr + n_, wr + m, 0.0f);
  std::fill(wi + n_, wi + m, 0.0f);
  multiply_split(wr, wi, chirp_re_.data(), chirp_im_.data(), n_);
  inner_->execute(wr, wi, inner_work);
  multiply_split(wr, wi, kernel_re_.data(), kernel_im_.data(), m);
  inner_->execute(wi, wr, inner_work);  // the inverse, by swapped parts
  multiply_split(wr, wi, chirp_re_.data(), chirp_im_.data(), n_);
  std::memcpy(re, wr, n_ * sizeof(float));
  std::memcpy(im, wi, n_ * sizeof(float));
}

namespace {

// X[k] = E[k] + w^k O[k] for 0 < k < h, from the transform Z of the packed even and odd
// samples: E = (Z[k] + conj Z[h - k]) / 2, O = (Z[k] - conj Z[h - k]) / 2i.
QEL_VECTOR_CLONES void unpack_even(const float* __restrict zr, const float* __restrict zi,
                                   const float* __restrict wr, const float* __restrict wi,
                                   float* __restrict out, std::size_t h) {
  for (std::size_t k = 1; k < h; ++k) {
    const float ar = zr[k], ai = zi[k];
    const float br = zr[h - k], bi = -zi[h - k];
    const float er = 0.5f * (ar + br), ei = 0.5f * (ai + bi);
    const float or_ = 0.5f * (ai - bi), oi = -0.5f * (ar - br);
    out[2 * k] = er + wr[k] * or_ - wi[k] * oi;
    out[2 * k + 1] = ei + wr[k] * oi + wi[k] * or_;
  }
}

// The inverse of unpack_even, doubled: Z[k] = (X[k] + conj X[h - k]) + i w^-k (X[k] - conj X[h -
// k]), from X split into (xr, xi), h + 1 values each.
QEL_VECTOR_CLONES void pack_even(const float* __restrict xr, const float* __restrict xi,
                                 const float* __restrict wr, const float* __restrict wi,
                                 float* __restrict zr, float* __restrict zi, std::size_t h) {
  for (std::size_t k = 1; k < h; ++k) {
    const float ar = xr[k], ai = xi[k];
    const float br = xr[h - k], bi = -xi[h - k];
    const float sr = ar + br, si = ai + bi;
    const float dr = ar - br, di = ai - bi;
    const float pr = dr * wr[k] + di * wi[k];
    const float pi = di * wr[k] - dr * wi[k];
    zr[k] = sr - pi;
    zi[k] = si + pr;
  }
}

QEL_VECTOR_CLONES void deinterleave(const float* __restrict x, float* __restrict re,
                                    float* __restrict im, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    re[k] = x[2 * k];
    im[k] = x[2 * k + 1];
  }
}

QEL_VECTOR_CLONES void interleave(const float* __restrict re, const float* __restrict im,
                                  float* __restrict x, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    x[2 * k] = re[k];
    x[2 * k + 1] = im[k];
  }
}

}  // namespace

bool MixedRadixRealFft::direct_length(std::size_t n) {
  return ComplexFftPlan::direct_length(n % 2 == 0 ? n / 2 : n);
}

MixedRadixRealFft::MixedRadixRealFft(std::size_t n) : n_(n) {
  QEL_CHECK(n >= 1, "fft length must be >= 1");
  QEL_CHECK(n <= static_cast<std::size_t>(INT_MAX) / 4, "fft length too large");
  const std::size_t points = n % 2 == 0 ? n / 2 : n;
  plan_ = ComplexFftPlan(points);
  re_.reset(points);
  im_.reset(points);
  // Also holds the split spectrum of an even inverse.
  work_.reset(std::max(plan_.work_size(), 2 * (points + 1)));
  if (n % 2 == 0) {
    rotate_re_.reset(points + 1);
    rotate_im_.reset(points + 1);
    for (std::size_t k = 0; k <= points; ++k) unit_root(k, n, rotate_re_[k], rotate_im_[k]);
  }
}

MixedRadixRealFft::MixedRadixRealFft(MixedRadixRealFft&& other) noexcept
    : n_(std::exchange(other.n_, 0)),
      plan_(std::move(other.plan_)),
      rotate_re_(std::move(other.rotate_re_)),
      rotate_im_(std::move(other.rotate_im_)),
      re_(std::move(other.re_)),
      im_(std::move(other.im_)),
      work_(std::move(other.work_)) {}

MixedRadixRealFft& MixedRadixRealFft::operator=(MixedRadixRealFft&& other) noexcept {
  if (this != &other) {
    n_ = std::exchange(other.n_, 0);
    plan_ = std::move(other.plan_);
    rotate_re_ = std::move(other.rotate_re_);
    rotate_im_ = std::move(other.rotate_im_);
    re_ = std::move(other.re_);
    im_ = std::move(other.im_);
    work_ = std::move(other.work_);
  }
  return *this;
}

void MixedRadixRealFft::forward(std::span<const float> in, std::span<std::complex<float>> out) {
  QEL_CHECK(n_ != 0, "fft used after move");
  QEL_CHECK(in.size() == n_, "input must be exactly fft_size");
  QEL_CHECK(out.size() == bins(), "output must be exactly freq_bins");
  // The whole input is read before anything is written, so in and out may overlap.
  float* o = reinterpret_cast<float*>(out.data());
  if (n_ % 2 != 0) {
    std::memcpy(re_.data(), in.data(), n_ * sizeof(float));
    std::fill(im_.begin(), im_.end(), 0.0f);
    plan_.execute(re_.data(), im_.data(), work_.data());
    for (std::size_t k = 0; k < bins(); ++k) {
      o[2 * k] = re_[k];
      o[2 * k + 1] = im_[k];
    }
    return;
  }
  const std::size_t h = n_ / 2;
  deinterleave(in.data(), re_.data(), im_.data(), h);
  plan_.execute(re_.data(), im_.data(), work_.data());
  unpack_even(re_.data(), im_.data(), rotate_re_.data(), rotate_im_.data(), o, h);
  o[0] = re_[0] + im_[0];
  o[1] = 0.0f;
  o[2 * h] = re_[0] - im_[0];
  o[2 * h + 1] = 0.0f;
}

void MixedRadixRealFft::inverse(std::span<const std::complex<float>> in, std::span<float> out) {
  QEL_CHECK(n_ != 0, "fft used after move");
  QEL_CHECK(in.size() == bins(), "input must be exactly freq_bins");
  QEL_CHECK(out.size() == n_, "output must be exactly fft_size");
  const float* x = reinterpret_cast<const float*>(in.data());
  if (n_ % 2 != 0) {
    // The Hermitian extension; x = Re IDFT, computed as a forward transform of swapped parts.
    re_[0] = x[0];
    im_[0] = 0.0f;
    for (std::size_t k = 1; k < bins(); ++k) {
      re_[k] = re_[n_ - k] = x[2 * k];
      im_[k] = x[2 * k + 1];
      im_[n_ - k] = -x[2 * k + 1];
    }
    plan_.execute(im_.data(), re_.data(), work_.data());
    std::memcpy(out.data(), re_.data(), n_ * sizeof(float));
    return;
  }
  const std::size_t h = n_ / 2;
  // The spectrum split into work space first: the loop over k and h - k then vectorises.
  float* xr = work_.data();
  float* xi = work_.data() + h + 1;
  deinterleave(x, xr, xi, h + 1);
  pack_even(xr, xi, rotate_re_.data(), rotate_im_.data(), re_.data(), im_.data(), h);
  // Bin 0 and the Nyquist bin with their imaginary parts taken as zero.
  re_[0] = x[0] + x[2 * h];
  im_[0] = x[0] - x[2 * h];
  plan_.execute(im_.data(), re_.data(), work_.data());
  interleave(re_.data(), im_.data(), out.data(), h);
}

}  // namespace qel::dsp
