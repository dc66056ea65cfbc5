/*
 * Builds and runs the convolution, linear, GRU, normalisation and pooling layers. The create
 * functions check the shapes in a parameter record first, then keep views of the weights or, for
 * batch norm and the GRU biases, values folded from them. The forward methods take their results
 * from the heap arena and scratch space from the stack arena, copying strided inputs to contiguous
 * form where the loops need plain offsets. Both convolution classes describe their work as a
 * ConvGeometry and share run_conv, which sends each batch item through a direct, small or general
 * product.
 */
#include "lattix/layers/layers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "common/failure.h"
#include "lattix/ops/gemm.h"
#include "lattix/ops/ops.h"

namespace qel::lattix {

// *data ends up pointing either at x itself or into the returned copy. The caller therefore keeps
// the returned tensor for as long as it reads through *data, even though it never uses the tensor
// by name; without a copy the returned tensor is empty.
TensorMut standard_or_copy(StackArena& arena, const Tensor& x, const float** data) {
  if (x.shape().is_standard_layout()) {
    *data = x.data();
    return TensorMut();
  }
  TensorMut copy = TensorMut::temporary_uninit(arena, x.shape().with_dim());
  copy_from_tensor(copy, x);
  *data = copy.data();
  return copy;
}

namespace {

// One convolution over (C, H, W) planes; 1-D convolutions are the H = 1 case.
struct ConvGeometry {
  std::size_t c_in, h, w;
  std::size_t c_out, k_h, k_w, s_h, s_w, p_h, p_w, d_h, d_w, groups;
  std::size_t h_out, w_out;
};

// Counts the positions of a dilated kernel along one padded axis. With in = 10, k = 3, s = 2, p =
// 1 and d = 1 the span is 3 and the result is (12 - 3) / 2 + 1 = 5. A kernel that does not fit
// gives 0, which has to be tested first because the unsigned subtraction would wrap. k must be at
// least 1 for the same reason; the create functions reject 0.
std::size_t conv_out(std::size_t in, std::size_t k, std::size_t s, std::size_t p, std::size_t d) {
  QEL_CHECK(s != 0, "convolution stride must be non-zero");
  const std::size_t span = d * (k - 1) + 1;
  if (in + 2 * p < span) return 0;
  return (in + 2 * p - span) / s + 1;
}

// The output pass of channel rows: y = (x + bias) * scale + shift, then ReLU when asked. Missing
// terms are exact no-ops (+ 0, * 1).
struct RowMap {
  const float* bias = nullptr;
  // The bias is read through its tensor's stride, while scale and shift are read as contiguous
  // arrays with one value per output channel.
  std::size_t bias_stride = 0;
  const float* scale = nullptr;
  const float* shift = nullptr;
  bool relu = false;

  bool empty() const { return bias == nullptr && scale == nullptr && shift == nullptr && !relu; }
  float b(std::size_t c) const { return bias != nullptr ? bias[c * bias_stride] : 0.0f; }
  float sc(std::size_t c) const { return scale != nullptr ? scale[c] : 1.0f; }
  float sh(std::size_t c) const { return shift != nullptr ? shift[c] : 0.0f; }
};

// The map borrows the pointers, so the bias tensor and the epilogue's arrays must outlive it. ReLU
// is the one activation folded in here; another one leaves relu false and is applied by run_conv
// after the map.
RowMap row_map(const std::optional<Tensor>& bias, const ConvEpilogue& ep) {
  RowMap m;
  if (bias) {
    m.bias = bias->data();
    m.bias_stride = bias->shape().stride(0);
  }
  m.scale = ep.scale;
  m.shift = ep.shift;
  m.relu = ep.activation == Activation::ReLU;
  return m;
}

// The map over each (channel) output row, in one pass.
QEL_VECTOR_CLONES void finish_rows(float* out, std::size_t channels, std::size_t positions,
                                   const RowMap& m) {
  if (m.empty()) return;
  for (std::size_t c = 0; c < channels; ++c) {
    float* row = out + c * positions;
    const float b = m.b(c), sc = m.sc(c), sh = m.sh(c);
    // The test stays outside the position loops so that each is a plain arithmetic loop. std::max
    // with the value as first argument passes a NaN through, as the vector form in product_block
    // does.
    if (m.relu) {
      for (std::size_t p = 0; p < positions; ++p) row[p] = std::max((row[p] + b) * sc + sh, 0.0f);
    } else {
      for (std::size_t p = 0; p < positions; ++p) row[p] = (row[p] + b) * sc + sh;
    }
  }
}

// Output columns [lo, hi) whose tap at input offset `off` (= j * d_w - p_w) lands inside a row of
// width w.
void tap_range(std::ptrdiff_t off, std::size_t s, std::size_t w, std::size_t w_out, std::size_t& lo,
               std::size_t& hi) {
  // Solves 0 <= ow * s + off < w for ow, rounding the lower bound up. With w = 5, s = 2 and w_out
  // = 3, a tap at off = -1 gets lo = (1 + 1) / 2 = 1 and hi = min(3, 5 / 2 + 1) = 3. A tap at off
  // = 1 gets lo = 0 and hi = 3 / 2 + 1 = 2, because output column 2 would read input column 5.
  const auto ss = static_cast<std::ptrdiff_t>(s);
  lo = off >= 0 ? 0 : static_cast<std::size_t>((-off + ss - 1) / ss);
  // A tap whose padding reaches past every output (kernel wider than the input) touches none.
  lo = std::min(lo, w_out);
  const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(w) - 1 - off;  // ow * s <= last
  // A negative last means that even output column 0 reads past the row. It needs its own case
  // because division truncates towards zero: -1 / 2 + 1 would give 1 and admit a column.
  hi = last < 0 ? 0 : std::min(w_out, static_cast<std::size_t>(last / ss) + 1);
  // Collapses an inverted range to an empty one, since callers compute hi - lo in unsigned
  // arithmetic and use it as a length.
  if (hi < lo) hi = lo;
}

// o[k] += w * x[k * step] for k < n; output and input never overlap.
QEL_VECTOR_INLINE void accumulate_tap(float* __restrict o, const float* __restrict x, float w,
                                      std::size_t n, std::size_t step) {
  if (step == 1) {
    for (std::size_t k = 0; k < n; ++k) o[k] += w * x[k];
  } else {
    for (std::size_t k = 0; k < n; ++k) o[k] += w * x[k * step];
  }
}

// o[k] = x[k * step] for k < n.
void copy_tap(float* __restrict o, const float* __restrict x, std::size_t n, std::size_t step) {
  // The contiguous case is a block copy; with a stride the elements have to be gathered one at a
  // time. n may be 0 when the tap misses the row.
  if (step == 1) {
    std::memcpy(o, x, n * sizeof(float));
  } else {
    for (std::size_t k = 0; k < n; ++k) o[k] = x[k * step];
  }
}

// Three taps (dilation d) at once: o[k] = o[k] + w0 x[k s] + w1 x[k s + d] + w2 x[k s + 2d], in
// that order, as three accumulate_tap calls would.
template <std::size_t S>
QEL_VECTOR_INLINE void accumulate_three(float* __restrict o, const float* __restrict x,
                                        const float* w, std::size_t n, std::size_t d) {
  // S is a template constant, so stride 1 and stride 2 each get a loop whose step is fixed at
  // compile time.
  const float w0 = w[0], w1 = w[1], w2 = w[2];
  for (std::size_t k = 0; k < n; ++k) {
    o[k] = ((o[k] + w0 * x[k * S]) + w1 * x[k * S + d]) + w2 * x[k * S + 2 * d];
  }
}

// Widest kernel row the direct convolution plans for.
constexpr std::size_t kMaxDirectTaps = 8;

// Where each tap of a kernel row lands, worked out once per call (the same for every row).
// Columns whose taps all lie inside the input row take them in one pass (three-tap kernels);
// each tap's remaining columns are its edge spans.
struct RowPlan {
  std::ptrdiff_t off[kMaxDirectTaps];      // input column of output column 0
  std::size_t edge[kMaxDirectTaps][2][2];  // [tap][span][begin, end)
  std::size_t lo = 0, hi = 0;              // the one-pass interior
};

// The arrays hold kMaxDirectTaps entries, so k_w must not exceed it; conv_item tests this before
// taking the direct path. For w = 5, k_w = 3, padding 1 and stride 1, the taps cover [1, 5), [0,
// 5) and [0, 4). The interior is then [1, 4), and what remains is column 4 for tap 0, columns 0
// and 4 for tap 1, and column 0 for tap 2.
RowPlan plan_row(const ConvGeometry& g) {
  RowPlan r;
  std::size_t lo[kMaxDirectTaps], hi[kMaxDirectTaps];
  for (std::size_t j = 0; j < g.k_w; ++j) {
    r.off[j] = static_cast<std::ptrdiff_t>(j * g.d_w) - static_cast<std::ptrdiff_t>(g.p_w);
    tap_range(r.off[j], g.s_w, g.w, g.w_out, lo[j], hi[j]);
  }
  // Offsets grow with j, so tap 0 is the last to enter the row on the left and tap 2 the first to
  // leave it on the right. The columns from lo[0] to hi[2] are therefore those where all three
  // taps lie inside.
  if (g.k_w == 3 && (g.s_w == 1 || g.s_w == 2) && lo[0] < hi[2]) {
    r.lo = lo[0];
    r.hi = hi[2];
  }
  // Without an interior both r.lo and r.hi are 0. The first span is then empty and the second
  // covers the tap's whole range, so other kernel widths and strides need no separate code.
  for (std::size_t j = 0; j < g.k_w; ++j) {
    r.edge[j][0][0] = lo[j];
    r.edge[j][0][1] = std::min(hi[j], r.lo);
    r.edge[j][1][0] = std::max(lo[j], r.hi);
    r.edge[j][1][1] = hi[j];
  }
  return r;
}

// One input row's k_w taps into one output row.
QEL_VECTOR_INLINE void row_taps(const ConvGeometry& g, const RowPlan& r, float* orow,
                                const float* xr, const float* w) {
  if (r.lo < r.hi) {
    // off[0] may be negative, but r.lo was chosen so that r.lo * s_w + off[0] falls inside the
    // row.
    const float* xs = xr + static_cast<std::ptrdiff_t>(r.lo * g.s_w) + r.off[0];
    if (g.s_w == 1) {
      accumulate_three<1>(orow + r.lo, xs, w, r.hi - r.lo, g.d_w);
    } else {
      accumulate_three<2>(orow + r.lo, xs, w, r.hi - r.lo, g.d_w);
    }
  }
  // Edge columns are disjoint from the interior, so no tap is added twice. Going through j in
  // ascending order gives these columns the same order of additions as the one-pass loop.
  for (std::size_t j = 0; j < g.k_w; ++j) {
    for (const auto& sp : r.edge[j]) {
      if (sp[0] >= sp[1]) continue;
      accumulate_tap(orow + sp[0], xr + static_cast<std::ptrdiff_t>(sp[0] * g.s_w) + r.off[j], w[j],
                     sp[1] - sp[0], g.s_w);
    }
  }
}

// Direct convolution for groups with few channels (depthwise, the sub-pixel blocks' one-to-two
// convolutions, a projection to one channel): each output row takes its taps in (channel, i, j)
// order over the columns where the tap lies inside the input, so the inner loops have no
// bounds checks and no matrix is built.
QEL_VECTOR_CLONES void conv_direct(const ConvGeometry& g, const float* x, const float* weight,
                                   float* out) {
  // Writes the bare sums without bias, scale or activation; conv_item reports this by returning
  // false, and run_conv then calls finish_rows.
  const std::size_t cin_g = g.c_in / g.groups, cout_g = g.c_out / g.groups;
  const std::size_t plane = g.h * g.w, positions = g.h_out * g.w_out, taps = g.k_h * g.k_w;
  const RowPlan plan = plan_row(g);
  // The taps are added onto the output, which arrives uninitialised, so it has to start at zero.
  std::fill(out, out + g.c_out * positions, 0.0f);
  for (std::size_t o = 0; o < g.c_out; ++o) {
    // Output o belongs to group q and reads just that group's input channels. With 4 inputs, 2
    // outputs and 2 groups, cout_g is 1 and cin_g is 2, so output 1 has q = 1 and reads channels 2
    // and 3.
    const std::size_t q = o / cout_g;
    float* oc = out + o * positions;
    for (std::size_t c = 0; c < cin_g; ++c) {
      const float* xc = x + (q * cin_g + c) * plane;
      const float* wc = weight + (o * cin_g + c) * taps;
      for (std::size_t oh = 0; oh < g.h_out; ++oh) {
        for (std::size_t i = 0; i < g.k_h; ++i) {
          const std::ptrdiff_t ih = static_cast<std::ptrdiff_t>(oh * g.s_h + i * g.d_h) -
                                    static_cast<std::ptrdiff_t>(g.p_h);
          // A kernel row that falls in the vertical padding would add only zeros, so it is
          // skipped.
          if (ih < 0 || ih >= static_cast<std::ptrdiff_t>(g.h)) continue;
          row_taps(g, plan, oc + oh * g.w_out, xc + ih * g.w, wc + i * g.k_w);
        }
      }
    }
  }
}

// Eight floats; GCC lowers these to two SSE registers in the baseline build.
using Vec8 = float __attribute__((vector_size(32)));

// Through memory, by reference: no vector crosses a call boundary in the baseline ABI.
QEL_VECTOR_INLINE void load8(Vec8& v, const float* p) { std::memcpy(&v, p, sizeof v); }
QEL_VECTOR_INLINE void store8(float* p, const Vec8& v) { std::memcpy(p, &v, sizeof v); }

// R output rows by V vectors of positions from o, p, summed over C in registers and stored
// through the row map (rows counted from row0 in it).
template <std::size_t R, std::size_t V>
QEL_VECTOR_INLINE void product_block(const float* w, const float* x, std::size_t C, std::size_t P,
                                     std::size_t o, std::size_t p, float* out, const RowMap& m,
                                     std::size_t row0) {
  // The sums stay in local accumulators for the whole loop over C, and out is written once per
  // element. Since nothing is read from out, it may be uninitialised on entry.
  Vec8 acc[R][V] = {};
  for (std::size_t c = 0; c < C; ++c) {
    Vec8 xv[V];
    for (std::size_t v = 0; v < V; ++v) load8(xv[v], x + c * P + p + 8 * v);
    for (std::size_t r = 0; r < R; ++r) {
      const float wr = w[(o + r) * C + c];
      for (std::size_t v = 0; v < V; ++v) acc[r][v] += wr * xv[v];
    }
  }
  const Vec8 zero = {};
  for (std::size_t r = 0; r < R; ++r) {
    // w and out are relative to one group, while the row map is indexed by the channel of the
    // whole output. In the second group of a convolution with 4 outputs per group, row0 is 4, so
    // local row 2 uses the bias of channel 6.
    const std::size_t row = row0 + o + r;
    const float b = m.b(row), sc = m.sc(row), sh = m.sh(row);
    for (std::size_t v = 0; v < V; ++v) {
      Vec8 y = (acc[r][v] + b) * sc + sh;
      // The comparison picks zero only where y is below it, so a NaN stays a NaN, as with std::max
      // in the scalar tail.
      if (m.relu) y = y < zero ? zero : y;
      store8(out + (o + r) * P + p + 8 * v, y);
    }
  }
}

// Rows [0, O) of one strip of columns, V vectors wide, R rows at a time.
template <std::size_t R, std::size_t V>
QEL_VECTOR_INLINE void product_strip(const float* w, const float* x, std::size_t O, std::size_t C,
                                     std::size_t P, std::size_t p, float* out, const RowMap& m,
                                     std::size_t row0) {
  // Rows that do not fill a block of R are done singly: with O = 10 and R = 4, blocks start at
  // rows 0 and 4, and rows 8 and 9 go through the one-row form.
  std::size_t o = 0;
  for (; o + R <= O; o += R) product_block<R, V>(w, x, C, P, o, p, out, m, row0);
  for (; o < O; ++o) product_block<1, V>(w, x, C, P, o, p, out, m, row0);
}

// out (O x P) = w (O x C) * x (C x P), all rows contiguous, stored through the row map (its rows
// counted from row0): a convolution's weights times its input (pointwise) or column matrix.
// Blocks of outputs by positions stay in registers through the sum over C (4 x 16, or 8 x 8 on a
// last strip of eight), which at the networks' small widths is faster than packing the operands
// for a general product.
QEL_VECTOR_CLONES void small_product(const float* w, const float* x, std::size_t O, std::size_t C,
                                     std::size_t P, float* out, const RowMap& m, std::size_t row0) {
  // Splits the columns into strips by width. For P = 30, one strip of 16 covers columns 0 to 15,
  // one of 8 covers 16 to 23, and the scalar loop takes 24 to 29.
  std::size_t p = 0;
  for (; p + 16 <= P; p += 16) product_strip<4, 2>(w, x, O, C, P, p, out, m, row0);
  if (p + 8 <= P) {
    product_strip<8, 1>(w, x, O, C, P, p, out, m, row0);
    p += 8;
  }
  for (; p < P; ++p) {
    for (std::size_t o = 0; o < O; ++o) {
      float acc = 0.0f;
      for (std::size_t c = 0; c < C; ++c) acc += w[o * C + c] * x[c * P + p];
      const std::size_t row = row0 + o;
      const float y = (acc + m.b(row)) * m.sc(row) + m.sh(row);
      out[o * P + p] = m.relu ? std::max(y, 0.0f) : y;
    }
  }
}

// Widest output small_product takes; wider ones go to the general product.
constexpr std::size_t kSmallProductMaxPositions = 256;
// Largest weight matrix (outputs x taps) small_product takes: beyond it the general product's
// blocking wins even over few positions (the 1024-channel convolutions of the speaker network).
constexpr std::size_t kSmallProductMaxWeights = std::size_t{1} << 16;

// Runs the convolution of one batch item: x (C_in, H, W) and out (C_out, H_out, W_out) standard.
// Returns whether the row map was applied on the way (else it is still to do).
bool conv_item(StackArena& stack, const ConvGeometry& g, const float* x, const float* weight,
               float* out, const RowMap& map) {
  // kk is the number of weights behind one output channel, and so the number of rows in the column
  // matrix. With 4 input channels per group and a 1 x 3 kernel it is 12.
  const std::size_t cin_g = g.c_in / g.groups, cout_g = g.c_out / g.groups;
  const std::size_t kk = cin_g * g.k_h * g.k_w;
  const std::size_t positions = g.h_out * g.w_out;
  const std::size_t plane = g.h * g.w;
  // With a 1 x 1 kernel, unit stride and no padding, the column matrix would equal the input
  // planes, so the input is used in its place and nothing is built. Dilation does not matter here
  // because a single tap has no spacing.
  const bool pointwise =
      g.k_h == 1 && g.k_w == 1 && g.s_h == 1 && g.s_w == 1 && g.p_h == 0 && g.p_w == 0;
  // An input channel feeding at most two outputs: a column matrix would be read once or twice,
  // costing more than the products it saves.
  if (!pointwise && g.k_w <= kMaxDirectTaps && cout_g <= 2) {
    conv_direct(g, x, weight, out);
    return false;
  }
  // Decided once for the whole item, since the groups have equal sizes. This is what lets one
  // return value tell the caller whether the map was applied to all rows.
  const bool small =
      positions <= kSmallProductMaxPositions && cout_g * kk <= kSmallProductMaxWeights;
  TensorMut cols;
  // One matrix serves the groups in turn. It is uninitialised, so the loops below must write every
  // element for each group, including the zeros of the padding.
  if (!pointwise) cols = TensorMut::temporary_uninit(stack, {kk, positions});
  for (std::size_t q = 0; q < g.groups; ++q) {
    const float* xg = x + q * cin_g * plane;
    const float* b = xg;
    if (!pointwise) {
      // Rows (c, i, j), columns (oh, ow); zero outside the input.
      float* m = cols.data();
      for (std::size_t c = 0; c < cin_g; ++c)
        for (std::size_t i = 0; i < g.k_h; ++i)
          for (std::size_t j = 0; j < g.k_w; ++j) {
            // Rows follow the order of the weights in memory, so that a weight row times a column
            // is one output value. For c = 1, i = 0, j = 2 and a 1 x 3 kernel this is row (1 * 1 +
            // 0) * 3 + 2 = 5.
            float* row = m + ((c * g.k_h + i) * g.k_w + j) * positions;
            for (std::size_t oh = 0; oh < g.h_out; ++oh) {
              const std::ptrdiff_t ih = static_cast<std::ptrdiff_t>(oh * g.s_h + i * g.d_h) -
                                        static_cast<std::ptrdiff_t>(g.p_h);
              float* r = row + oh * g.w_out;
              if (ih < 0 || ih >= static_cast<std::ptrdiff_t>(g.h)) {
                std::fill(r, r + g.w_out, 0.0f);
                continue;
              }
              const float* src = xg + c * plane + ih * g.w;
              const std::ptrdiff_t off =
                  static_cast<std::ptrdiff_t>(j * g.d_w) - static_cast<std::ptrdiff_t>(g.p_w);
              std::size_t lo = 0, hi = 0;
              tap_range(off, g.s_w, g.w, g.w_out, lo, hi);
              // The zero fill before lo, the copied range and the zero fill from hi together cover
              // the row exactly, because tap_range keeps lo <= hi <= w_out.
              std::fill(r, r + lo, 0.0f);
              copy_tap(r + lo, src + static_cast<std::ptrdiff_t>(lo * g.s_w) + off, hi - lo, g.s_w);
              std::fill(r + hi, r + g.w_out, 0.0f);
            }
          }
      b = m;
    }
    if (small) {
      // Weights, output and row map all advance by whole groups, but the map receives a channel
      // offset instead of a moved pointer.
      small_product(weight + q * cout_g * kk, b, cout_g, kk, positions,
                    out + q * cout_g * positions, map, q * cout_g);
      continue;
    }
    // The general product takes no row map, so on this path the rows hold bare sums when the
    // function returns false.
    const MatrixView wa{weight + q * cout_g * kk, cout_g, kk, static_cast<std::ptrdiff_t>(kk), 1};
    const MatrixView xb{b, kk, positions, static_cast<std::ptrdiff_t>(positions), 1};
    const MatrixViewMut oc{out + q * cout_g * positions, cout_g, positions,
                           static_cast<std::ptrdiff_t>(positions), 1};
    gemm(wa, xb, oc);
  }
  return small;
}

// Runs a convolution over a standard (or copied) input of rank item_rank or item_rank + 1.
TensorMut run_conv(ArenaSet& arenas, const ConvGeometry& geo_in, const Tensor& x,
                   std::size_t item_rank, const Tensor& weight, const std::optional<Tensor>& bias,
                   const ConvEpilogue& ep) {
  // Shared by the 2-D case (item_rank 3) and the 1-D case (item_rank 2). xcopy and wcopy must stay
  // in scope until the loop ends, since xd and wd may point into them.
  StackArena& stack = arenas.stack();
  const float* xd = nullptr;
  TensorMut xcopy = standard_or_copy(stack, x, &xd);
  const float* wd = nullptr;
  TensorMut wcopy = standard_or_copy(stack, weight, &wd);
  const Shape& s = x.shape();
  const bool batched = s.ndim == item_rank + 1;
  const std::size_t n = batched ? s.dim(0) : 1;
  const ConvGeometry& g = geo_in;
  const std::size_t positions = g.h_out * g.w_out;
  const RowMap map = row_map(bias, ep);
  TensorMut out;
  // A 1-D convolution has h_out = 1, and that axis is left out of its result shape. The data
  // layout is the same either way, so the loop below does not need to know the rank.
  if (item_rank == 3) {
    out = batched ? TensorMut::heap_uninit(arenas.heap(), {n, g.c_out, g.h_out, g.w_out})
                  : TensorMut::heap_uninit(arenas.heap(), {g.c_out, g.h_out, g.w_out});
  } else {
    out = batched ? TensorMut::heap_uninit(arenas.heap(), {n, g.c_out, g.w_out})
                  : TensorMut::heap_uninit(arenas.heap(), {g.c_out, g.w_out});
  }
  for (std::size_t i = 0; i < n; ++i) {
    float* o = out.data() + i * g.c_out * positions;
    // Bias, scale and shift must be in place before an activation runs. They are applied either
    // inside conv_item or here by finish_rows, never by both, and a non-ReLU activation follows
    // over the whole item.
    if (!conv_item(stack, g, xd + i * g.c_in * g.h * g.w, wd, o, map)) {
      finish_rows(o, g.c_out, positions, map);
    }
    if (ep.activation && *ep.activation != Activation::ReLU) {
      activate_row(*ep.activation, o, g.c_out * positions);
    }
  }
  return out;
}

// Returns an empty string when the channel counts fit. Zero groups are tested first because the
// remainders would otherwise divide by zero.
std::string conv_problem(std::size_t in, std::size_t out, std::size_t groups) {
  if (groups == 0) return "convolution groups must be non-zero";
  if (in % groups != 0 || out % groups != 0) return "convolution channels must divide by groups";
  return {};
}

}  // namespace

// ---- Conv2d ----------------------------------------------------------------------------------

BuildResult<Conv2d> Conv2d::create(const Conv2dConfig& c, const Conv2dParams& params) {
  // Must come before the shape check, which divides in_channels by groups to get the expected
  // weight shape.
  if (std::string p = conv_problem(c.in_channels, c.out_channels, c.groups); !p.empty()) {
    return build_error(p);
  }
  // A zero stride would divide by zero in conv_out, and a zero kernel would wrap k - 1 to a huge
  // span. Rejecting both here means forward can compute output sizes without testing them again.
  if (c.s_h == 0 || c.s_w == 0 || c.k_h == 0 || c.k_w == 0 || c.d_h == 0 || c.d_w == 0) {
    return build_error("convolution kernel, stride and dilation must be non-zero");
  }
  QEL_TRY_BUILD(expect_dims(params.weight, {c.out_channels, c.in_channels / c.groups, c.k_h, c.k_w},
                            "Conv2d weight"));
  QEL_TRY_BUILD(expect_dims_opt(params.bias, {c.out_channels}, "Conv2d bias"));
  Conv2d l;
  l.config_ = c;
  l.weight_ = params.weight.view();
  if (params.bias) l.bias_ = params.bias->view();
  return l;
}

std::size_t Conv2d::out_h(std::size_t h) const {
  return conv_out(h, config_.k_h, config_.s_h, config_.p_h, config_.d_h);
}
std::size_t Conv2d::out_w(std::size_t w) const {
  return conv_out(w, config_.k_w, config_.s_w, config_.p_w, config_.d_w);
}

TensorMut Conv2d::forward(ArenaSet& arenas, const Tensor& x, const ConvEpilogue& ep) const {
  const Shape& s = x.shape();
  QEL_CHECK(s.ndim == 3 || s.ndim == 4, "Conv2D only works for 3D and 4D inputs");
  // Index of the channel axis: 0 for (C, H, W), 1 when a batch axis comes first.
  const std::size_t off = s.ndim - 3;
  QEL_CHECK(s.dim(off) == config_.in_channels, "Conv2d input channels do not match");
  const Conv2dConfig& c = config_;
  // The two output sizes start as 0 and are filled in just below, since they depend on the input's
  // height and width.
  ConvGeometry g{
      c.in_channels, s.dim(off + 1), s.dim(off + 2), c.out_channels, c.k_h,    c.k_w, c.s_h, c.s_w,
      c.p_h,         c.p_w,          c.d_h,          c.d_w,          c.groups, 0,     0};
  g.h_out = out_h(g.h);
  g.w_out = out_w(g.w);
  return run_conv(arenas, g, x, 3, weight_, bias_, ep);
}

// ---- Conv1d ----------------------------------------------------------------------------------

BuildResult<Conv1d> Conv1d::create(const Conv1dConfig& c, const Conv1dParams& params) {
  if (std::string p = conv_problem(c.in_channels, c.out_channels, c.groups); !p.empty()) {
    return build_error(p);
  }
  // These are the same limits as for Conv2d, and conv_out relies on them in out_len.
  if (c.s == 0 || c.k == 0 || c.d == 0) {
    return build_error("convolution kernel, stride and dilation must be non-zero");
  }
  QEL_TRY_BUILD(
      expect_dims(params.weight, {c.out_channels, c.in_channels / c.groups, c.k}, "Conv1d weight"));
  QEL_TRY_BUILD(expect_dims_opt(params.bias, {c.out_channels}, "Conv1d bias"));
  Conv1d l;
  l.config_ = c;
  l.weight_ = params.weight.view();
  if (params.bias) l.bias_ = params.bias->view();
  return l;
}

std::size_t Conv1d::out_len(std::size_t l) const {
  return conv_out(l, config_.k, config_.s, config_.p, config_.d);
}

TensorMut Conv1d::forward(ArenaSet& arenas, const Tensor& x, const ConvEpilogue& ep) const {
  const Shape& s = x.shape();
  QEL_CHECK(s.ndim == 2 || s.ndim == 3, "Conv1D only works for 2D and 3D inputs");
  const std::size_t off = s.ndim - 2;
  QEL_CHECK(s.dim(off) == config_.in_channels, "Conv1d input channels do not match");
  const Conv1dConfig& c = config_;
  // The height fields describe a single row with a kernel of height 1, stride 1 and no padding, so
  // the loops over rows in the shared code run once. A kernel with k = 1, s = 1 and p = 0 also
  // counts as pointwise there.
  ConvGeometry g{c.in_channels,
                 1,
                 s.dim(off + 1),
                 c.out_channels,
                 1,
                 c.k,
                 1,
                 c.s,
                 0,
                 c.p,
                 1,
                 c.d,
                 c.groups,
                 1,
                 0};
  g.w_out = out_len(g.w);
  return run_conv(arenas, g, x, 2, weight_, bias_, ep);
}

// ---- Linear ----------------------------------------------------------------------------------

BuildResult<Linear> Linear::create(std::size_t in, std::size_t out, const LinearParams& params) {
  // The weight is stored as (in, out), so a layer computes x * W with samples as rows and no
  // transpose.
  QEL_TRY_BUILD(expect_dims(params.weight, {in, out}, "Linear weight"));
  QEL_TRY_BUILD(expect_dims_opt(params.bias, {out}, "Linear bias"));
  Linear l;
  l.in_ = in;
  l.out_ = out;
  l.weight_ = params.weight.view();
  if (params.bias) l.bias_ = params.bias->view();
  return l;
}

// Works on raw rows whose strides are counted in floats and may be larger than the feature counts,
// so rows can lie inside a wider buffer. The elements within a row must be contiguous. The bias is
// added after the product, because the product writes y.
void Linear::forward_rows(const float* x, std::size_t rows, std::size_t x_row_stride, float* y,
                          std::size_t y_row_stride) const {
  const Shape& ws = weight_.shape();
  gemm(MatrixView{x, rows, in_, static_cast<std::ptrdiff_t>(x_row_stride), 1},
       MatrixView{weight_.data(), in_, out_, static_cast<std::ptrdiff_t>(ws.stride(0)),
                  static_cast<std::ptrdiff_t>(ws.stride(1))},
       MatrixViewMut{y, rows, out_, static_cast<std::ptrdiff_t>(y_row_stride), 1});
  if (bias_) {
    const float* b = bias_->data();
    const std::size_t bs = bias_->shape().stride(0);
    for (std::size_t r = 0; r < rows; ++r) {
      float* row = y + r * y_row_stride;
      for (std::size_t j = 0; j < out_; ++j) row[j] += b[j * bs];
    }
  }
}

TensorMut Linear::forward(ArenaSet& arenas, const Tensor& x) const {
  const Shape& s = x.shape();
  QEL_CHECK(s.ndim >= 1 && s.ndim <= 4, "ndim must be between 1 and 4");
  QEL_CHECK(s.dim(s.ndim - 1) == in_, "Linear input features do not match");
  std::array<std::size_t, 4> dims{};
  for (std::size_t i = 0; i < s.ndim; ++i) dims[i] = s.dim(i);
  dims[s.ndim - 1] = out_;
  TensorMut out =
      TensorMut::heap_uninit(arenas.heap(), std::span<const std::size_t>(dims.data(), s.ndim));
  // One and two dimensions map straight onto a matrix view with the input's own strides, so no
  // copy is made even for a transposed input. A 1-D input is a single row, for which the row
  // stride has no effect.
  if (s.ndim <= 2) {
    const std::size_t rows = s.ndim == 1 ? 1 : s.dim(0);
    gemm(MatrixView{x.data(), rows, in_,
                    s.ndim == 1 ? static_cast<std::ptrdiff_t>(in_)
                                : static_cast<std::ptrdiff_t>(s.stride(0)),
                    static_cast<std::ptrdiff_t>(s.stride(s.ndim - 1))},
         MatrixView{weight_.data(), in_, out_,
                    static_cast<std::ptrdiff_t>(weight_.shape().stride(0)),
                    static_cast<std::ptrdiff_t>(weight_.shape().stride(1))},
         MatrixViewMut{out.data(), rows, out_, static_cast<std::ptrdiff_t>(out_), 1});
    if (bias_) {
      const float* b = bias_->data();
      const std::size_t bs = bias_->shape().stride(0);
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < out_; ++j) out.data()[r * out_ + j] += b[j * bs];
    }
    return out;
  }
  const float* xd = nullptr;
  TensorMut copy = standard_or_copy(arenas.stack(), x, &xd);
  // Leading axes are flattened into rows, which needs the contiguous form: an input of (2, 5, 8)
  // with 8 features becomes 10 rows of 8.
  forward_rows(xd, s.numel() / in_, in_, out.data(), out_);
  return out;
}

// ---- GRU -------------------------------------------------------------------------------------

BuildResult<Gru> Gru::create(const GruConfig& c, const GruParams& params) {
  // Checked before the loop, which uses the count to index the layer arrays.
  if (c.num_layers < 1 || c.num_layers > 4) return build_error("GRU layers must be 1 to 4");
  Gru g;
  g.config_ = c;
  const std::size_t h3 = 3 * c.hidden_size;
  for (std::size_t l = 0; l < c.num_layers; ++l) {
    if (!params.layers[l]) return build_error("GruParams missing layer parameters");
    const GruLayerParams& p = *params.layers[l];
    // The first layer reads the input features; later ones read the hidden output of the layer
    // before.
    const std::size_t in = l == 0 ? c.input_size : c.hidden_size;
    QEL_TRY_BUILD(expect_dims(p.weight_ih, {in, h3}, "GRU input-hidden weight"));
    QEL_TRY_BUILD(expect_dims(p.weight_hh, {c.hidden_size, h3}, "GRU hidden-hidden weight"));
    Layer& L = g.layers_[l];
    L.w_ih = p.weight_ih.view();
    L.w_hh = p.weight_hh.view();
    if (c.bias) {
      if (!p.bias_ih) {
        return build_error(
            "GRU layer was configured with bias but no input-hidden bias was provided");
      }
      if (!p.bias_hh) {
        return build_error(
            "GRU layer was configured with bias but no hidden-hidden bias was provided");
      }
      QEL_TRY_BUILD(expect_dims(*p.bias_ih, {h3}, "GRU input-hidden bias"));
      QEL_TRY_BUILD(expect_dims(*p.bias_hh, {h3}, "GRU hidden-hidden bias"));
    }
    // Zeros stand for a layer without bias, so gru_gates adds the terms without a branch. Bias
    // tensors present in the record are ignored when the configuration has bias off.
    L.gate_bias.assign(4 * c.hidden_size, 0.0f);
    if (c.bias) {
      const Tensor bi = p.bias_ih->view(), bh = p.bias_hh->view();
      const std::size_t H = c.hidden_size, si = bi.shape().stride(0), sh = bh.shape().stride(0);
      // The reset and update gates just add both biases to their sums, so one combined value per
      // unit is enough. With H = 2 these fill entries 0 to 3.
      for (std::size_t j = 0; j < 2 * H; ++j) {
        L.gate_bias[j] = bi.data()[j * si] + bh.data()[j * sh];
      }
      // The candidate's hidden bias is multiplied by the reset gate and its input bias is not, so
      // the two cannot be merged. With H = 2 the input part goes to entries 4 and 5 and the hidden
      // part to 6 and 7.
      for (std::size_t j = 0; j < H; ++j) {
        L.gate_bias[2 * H + j] = bi.data()[(2 * H + j) * si];
        L.gate_bias[3 * H + j] = bh.data()[(2 * H + j) * sh];
      }
    }
  }
  return g;
}

namespace {

// One step of one sequence from its input and hidden products xi, hh (3H each, gates r, z, n):
// h = z * h + (1 - z) * n, written to h and y. In blocks, the exponentials' arguments clamped in
// loops of their own (see exp_arg).
QEL_VECTOR_CLONES void gru_gates(const float* __restrict xi, const float* __restrict hh,
                                 const float* __restrict bias, float* __restrict h,
                                 float* __restrict y, std::size_t H) {
  constexpr std::size_t kBlock = 64;
  float r[kBlock], z[kBlock], n[kBlock];
  // Works through the units 64 at a time so that intermediate values fit in small local arrays.
  // The gates lie H apart in each product, hence the chained + H pointers, which stay right for
  // any block start. The last block may be shorter.
  for (std::size_t j0 = 0; j0 < H; j0 += kBlock) {
    const std::size_t m = std::min(kBlock, H - j0);
    const float *xr = xi + j0, *xz = xr + H, *xn = xz + H;
    const float *hr = hh + j0, *hz = hr + H, *hn = hz + H;
    const float *br = bias + j0, *bz = br + H, *bin = bz + H, *bhn = bin + H;
    float *hb = h + j0, *yb = y + j0;
    for (std::size_t i = 0; i < m; ++i) {
      r[i] = exp_arg(-(xr[i] + hr[i] + br[i]));
      z[i] = exp_arg(-(xz[i] + hz[i] + bz[i]));
    }
    // Turns the negated sums into gates by the sigmoid 1 / (1 + exp(-a)). The reset gate must be
    // finished here, since the candidate's argument in the next loop uses it.
    for (std::size_t i = 0; i < m; ++i) {
      r[i] = 1.0f / (1.0f + exp_approx(r[i]));
      z[i] = 1.0f / (1.0f + exp_approx(z[i]));
    }
    for (std::size_t i = 0; i < m; ++i) {
      // Prepares tanh(a) in the form 1 - 2 / (exp(2a) + 1), which needs one exponential; the
      // doubling is done here and the rest in the loop below.
      n[i] = exp_arg(2.0f * (xn[i] + bin[i] + r[i] * (hn[i] + bhn[i])));
    }
    for (std::size_t i = 0; i < m; ++i) {
      const float cand = 1.0f - 2.0f / (exp_approx(n[i]) + 1.0f);
      // The old state is overwritten in place, which is possible because hh was computed from it
      // beforehand. With z = 0.75, an old state of 1 and a candidate of 0, the new state is 0.75.
      const float hj = z[i] * hb[i] + (1.0f - z[i]) * cand;
      hb[i] = hj;
      yb[i] = hj;
    }
  }
}

}  // namespace

TensorMut Gru::forward(ArenaSet& arenas, const Tensor& x, TensorMut* h) const {
  const Shape& s = x.shape();
  QEL_CHECK(s.ndim == 2 || s.ndim == 3, "Input must have 2 or 3 dimensions");
  const GruConfig& c = config_;
  const std::size_t H = c.hidden_size, H3 = 3 * H;
  // A 2-D input is one sequence, so B stays 1 and the first axis is time.
  std::size_t T = 0, B = 1;
  if (s.ndim == 2) {
    T = s.dim(0);
  } else if (c.batch_first) {
    B = s.dim(0);
    T = s.dim(1);
  } else {
    T = s.dim(0);
    B = s.dim(1);
  }
  QEL_CHECK(s.dim(s.ndim - 1) == c.input_size, "GRU input size does not match");
  // Row of (t, b) in the sequences, in the input's own order.
  const bool bf = s.ndim == 3 && c.batch_first;
  // With T = 3 and B = 2, step 1 of sequence 1 is row 1 * 3 + 1 = 4 when the batch comes first and
  // row 1 * 2 + 1 = 3 otherwise. The output uses the same mapping, so it keeps the input's axis
  // order.
  auto row_of = [&](std::size_t t, std::size_t b) { return bf ? b * T + t : t * B + b; };

  StackArena& stack = arenas.stack();
  const float* xd = nullptr;
  TensorMut xcopy = standard_or_copy(stack, x, &xd);

  // A state passed in is updated in place and holds the last step's values afterwards, so it can
  // be handed to the next call to continue the sequences. Without one, each call starts from
  // zeros. Either way the layers follow one another, with B * H floats each.
  float* state = nullptr;
  if (h != nullptr) {
    QEL_CHECK(h->shape().is_standard_layout() && h->shape().numel() == c.num_layers * B * H,
              "GRU hidden state has the wrong shape");
    state = h->data();
  } else {
    state = arenas.linear().allocate_zeroed(c.num_layers * B * H);
  }

  TensorMut out = s.ndim == 2 ? TensorMut::heap_uninit(arenas.heap(), {T, H})
                  : bf        ? TensorMut::heap_uninit(arenas.heap(), {B, T, H})
                              : TensorMut::heap_uninit(arenas.heap(), {T, B, H});
  // gi holds the input products of all steps of one layer, gh the hidden products of one step;
  // both are overwritten as the loops advance.
  TensorMut gi = TensorMut::temporary_uninit(stack, {T * B, H3});
  TensorMut gh = TensorMut::temporary_uninit(stack, {B, H3});
  TensorMut mid;
  if (c.num_layers > 1) mid = TensorMut::temporary_uninit(stack, {T * B, H});

  const float* in = xd;
  std::size_t in_size = c.input_size;
  // Each layer reads one sequence buffer and writes the other, so input and output never coincide.
  // Three layers write out, mid, out; two write mid, out.
  for (std::size_t l = 0; l < c.num_layers; ++l) {
    const Layer& L = layers_[l];
    // Odd layers write the scratch sequence, so the last one always lands in `out`.
    float* seq = ((c.num_layers - 1 - l) % 2 == 0) ? out.data() : mid.data();
    const Shape& wi = L.w_ih.shape();
    const Shape& wh = L.w_hh.shape();
    // The input part does not depend on the state, so one product covers all steps and sequences
    // at once.
    gemm(MatrixView{in, T * B, in_size, static_cast<std::ptrdiff_t>(in_size), 1},
         MatrixView{L.w_ih.data(), in_size, H3, static_cast<std::ptrdiff_t>(wi.stride(0)),
                    static_cast<std::ptrdiff_t>(wi.stride(1))},
         MatrixViewMut{gi.data(), T * B, H3, static_cast<std::ptrdiff_t>(H3), 1});
    float* hl = state + l * B * H;
    // The hidden part needs the state left by the previous step, so time has to be walked in order
    // with one product per step. That product covers the whole batch before gru_gates begins to
    // change the states.
    for (std::size_t t = 0; t < T; ++t) {
      gemm(MatrixView{hl, B, H, static_cast<std::ptrdiff_t>(H), 1},
           MatrixView{L.w_hh.data(), H, H3, static_cast<std::ptrdiff_t>(wh.stride(0)),
                      static_cast<std::ptrdiff_t>(wh.stride(1))},
           MatrixViewMut{gh.data(), B, H3, static_cast<std::ptrdiff_t>(H3), 1});
      for (std::size_t b = 0; b < B; ++b) {
        gru_gates(gi.data() + row_of(t, b) * H3, gh.data() + b * H3, L.gate_bias.data(), hl + b * H,
                  seq + row_of(t, b) * H, H);
      }
    }
    in = seq;
    in_size = H;
  }
  return out;
}

// ---- normalisation ---------------------------------------------------------------------------

namespace {

// A template so that any record with these four fields can be checked; all four must hold one
// value per channel.
template <class P>
BuildStatus check_bn(std::size_t channels, const P& p) {
  QEL_TRY_BUILD(expect_dims(p.weight, {channels}, "BatchNorm weight"));
  QEL_TRY_BUILD(expect_dims(p.bias, {channels}, "BatchNorm bias"));
  QEL_TRY_BUILD(expect_dims(p.running_mean, {channels}, "BatchNorm running mean"));
  QEL_TRY_BUILD(expect_dims(p.running_var, {channels}, "BatchNorm running variance"));
  return {};
}

}  // namespace

// Folds (x - mean) / sqrt(var + eps) * weight + bias into x * scale + shift, so that a forward
// pass costs one multiply and one add. Ignoring eps, weight 2, variance 4, mean 3 and bias 1 give
// scale 1 and shift 1 - 3 = -2; x = 5 then becomes 3 either way. affine_ holds all scales first,
// then all shifts.
BuildResult<BatchNorm> BatchNorm::create(std::size_t channels, const BatchNorm2dParams& p,
                                         float eps) {
  QEL_TRY_BUILD(check_bn(channels, p));
  BatchNorm n;
  n.channels_ = channels;
  n.affine_.resize(2 * channels);
  auto at = [](const Tensor& t, std::size_t c) { return t.data()[c * t.shape().stride(0)]; };
  for (std::size_t c = 0; c < channels; ++c) {
    const float scale = at(p.weight, c) / std::sqrt(at(p.running_var, c) + eps);
    n.affine_[c] = scale;
    n.affine_[channels + c] = at(p.bias, c) - at(p.running_mean, c) * scale;
  }
  return n;
}

BuildResult<BatchNorm> BatchNorm::create(std::size_t channels, const BatchNorm1dParams& p,
                                         float eps) {
  // The record is filled by position, so the views must follow the field order weight, bias,
  // running mean, running variance.
  return create(channels,
                BatchNorm2dParams{p.weight.view(), p.bias.view(), p.running_mean.view(),
                                  p.running_var.view()},
                eps);
}

void BatchNorm::forward_inplace(TensorMut& x) const {
  const Shape& s = x.shape();
  // Channels are taken from axis 1, so an input needs a leading batch axis even for a single item.
  QEL_CHECK(s.ndim >= 2 && s.dim(1) == channels_, "BatchNorm channels do not match");
  // View as (outer, C, inner) over the active dims.
  const std::size_t outer = s.dim(0);
  std::size_t inner = 1;
  for (std::size_t i = 2; i < s.ndim; ++i) inner *= s.dim(i);
  // In standard layout a channel's values within one outer item are contiguous, which allows a
  // simple loop. A 2-D input has inner = 1.
  const bool flat = s.is_standard_layout();
  for (std::size_t c = 0; c < channels_; ++c) {
    const float scale = affine_[c], shift = affine_[channels_ + c];
    for (std::size_t o = 0; o < outer; ++o) {
      if (flat) {
        float* p = x.data() + (o * channels_ + c) * inner;
        for (std::size_t i = 0; i < inner; ++i) p[i] = p[i] * scale + shift;
      } else {
        // Strided: visit the channel's elements one by one.
        const std::size_t nd = s.ndim;
        // Missing axes count as length 1 and add no offset, so one pair of loops handles two to
        // four dimensions.
        const std::size_t d2 = nd > 2 ? s.dim(2) : 1, d3 = nd > 3 ? s.dim(3) : 1;
        for (std::size_t i = 0; i < d2; ++i)
          for (std::size_t j = 0; j < d3; ++j) {
            float* p = x.data() + o * s.stride(0) + c * s.stride(1) +
                       (nd > 2 ? i * s.stride(2) : 0) + (nd > 3 ? j * s.stride(3) : 0);
            *p = *p * scale + shift;
          }
      }
    }
  }
}

// Works on a fresh contiguous copy, so x is left unchanged and forward_inplace takes its flat
// path.
TensorMut BatchNorm::forward(ArenaSet& arenas, const Tensor& x) const {
  TensorMut out = TensorMut::heap_uninit(arenas.heap(), x.shape().with_dim());
  copy_from_tensor(out, x);
  forward_inplace(out);
  return out;
}

BuildResult<LayerNorm> LayerNorm::create(std::size_t features, const LayerNormParams& p) {
  QEL_TRY_BUILD(expect_dims(p.weight, {features}, "LayerNorm weight"));
  QEL_TRY_BUILD(expect_dims_opt(p.bias, {features}, "LayerNorm bias"));
  LayerNorm n;
  n.features_ = features;
  n.weight_ = p.weight.view();
  if (p.bias) n.bias_ = p.bias->view();
  return n;
}

TensorMut LayerNorm::forward(ArenaSet& arenas, const Tensor& x) const {
  const Shape& s = x.shape();
  const std::size_t L = features_;
  QEL_CHECK(s.dim(s.ndim - 1) == L, "LayerNorm features do not match");
  TensorMut out = TensorMut::heap_uninit(arenas.heap(), s.with_dim());
  copy_from_tensor(out, x);
  // Every run along the last axis is normalised by itself. Zero features give zero rows, which
  // avoids dividing by L.
  const std::size_t rows = L == 0 ? 0 : s.numel() / L;
  const std::size_t ws = weight_.shape().stride(0);
  for (std::size_t r = 0; r < rows; ++r) {
    float* p = out.data() + r * L;
    float mean = 0.0f;
    for (std::size_t i = 0; i < L; ++i) mean += p[i];
    mean /= static_cast<float>(L);
    float var = 0.0f;
    for (std::size_t i = 0; i < L; ++i) var += (p[i] - mean) * (p[i] - mean);
    // Divides by L, not L - 1. The small constant under the root keeps the factor finite when all
    // values of a row are equal. A row of 1 and 3 has mean 2 and variance 1, and so becomes about
    // -1 and 1 before weight and bias.
    var /= static_cast<float>(L);
    const float inv = 1.0f / std::sqrt(var + 1e-5f);
    for (std::size_t i = 0; i < L; ++i) {
      float y = (p[i] - mean) * inv * weight_.data()[i * ws];
      if (bias_) y += bias_->data()[i * bias_->shape().stride(0)];
      p[i] = y;
    }
  }
  return out;
}

// ---- pooling ---------------------------------------------------------------------------------

std::size_t MaxPool2d::output_size_for_dim(std::size_t input, const PoolAxis& a, bool ceil_mode) {
  QEL_CHECK(a.stride != 0, "pooling stride must be non-zero");
  // Same span and fit test as conv_out; the test again guards an unsigned subtraction.
  const std::size_t span = a.dilation * (a.kernel - 1) + 1;
  if (input + 2 * a.padding < span) return 0;
  const std::size_t num = input + 2 * a.padding - span;
  if (!ceil_mode) return num / a.stride + 1;
  const std::size_t q = (num + a.stride - 1) / a.stride;
  // Rounding up may add a window that starts beyond the input and its leading padding, so the
  // extra one is kept only if it starts before that point. Input 5 with kernel 2 and stride 2 has
  // num = 3 and q = 2; since 4 < 5 there are 3 windows, against 2 without ceil_mode. Input 3 with
  // kernel 1 and stride 3 has q = 1, and 3 < 3 fails, so 1 window remains.
  return a.stride * q < input + a.padding ? q + 1 : q;
}

namespace {

// Calls f(plane_in, plane_out) for every (N, C) plane of a 3-D or 4-D standard input.
TensorMut pool_planes(ArenaSet& arenas, const Tensor& x, std::size_t oh, std::size_t ow,
                      const float** xd, TensorMut& copy, std::size_t& planes) {
  const Shape& s = x.shape();
  QEL_CHECK(s.ndim == 3 || s.ndim == 4, "pooling needs a 3-D or 4-D input");
  // The copy goes into the caller's tensor because *xd may point into it and is read after this
  // function returns.
  copy = standard_or_copy(arenas.stack(), x, xd);
  // Batch and channel axes are treated alike as a run of planes: (2, 3, 8, 8) gives 384 / 64 = 6.
  // An empty plane would divide by zero, so the divisor becomes 1 and the count comes out as 0.
  planes = s.numel() / (s.dims[2] * s.dims[3] == 0 ? 1 : s.dims[2] * s.dims[3]);
  std::array<std::size_t, 4> dims{};
  for (std::size_t i = 0; i < s.ndim; ++i) dims[i] = s.dim(i);
  dims[s.ndim - 2] = oh;
  dims[s.ndim - 1] = ow;
  return TensorMut::heap_uninit(arenas.heap(), std::span<const std::size_t>(dims.data(), s.ndim));
}

}  // namespace

TensorMut MaxPool2d::forward(ArenaSet& arenas, const Tensor& x) const {
  const Shape& s = x.shape();
  const std::size_t H = s.dims[2], W = s.dims[3];
  const std::size_t oh = output_size_for_dim(H, h_, ceil_), ow = output_size_for_dim(W, w_, ceil_);
  const float* xd = nullptr;
  TensorMut copy;
  std::size_t planes = 0;
  TensorMut out = pool_planes(arenas, x, oh, ow, &xd, copy, planes);
  for (std::size_t p = 0; p < planes; ++p) {
    const float* in = xd + p * H * W;
    float* o = out.data() + p * oh * ow;
    for (std::size_t i = 0; i < oh; ++i)
      for (std::size_t j = 0; j < ow; ++j) {
        // Starting at minus infinity means that padding never competes with real values, so a
        // window of negative numbers still yields its largest one rather than 0.
        float m = -std::numeric_limits<float>::infinity();
        for (std::size_t a = 0; a < h_.kernel; ++a) {
          const std::ptrdiff_t r = static_cast<std::ptrdiff_t>(i * h_.stride + a * h_.dilation) -
                                   static_cast<std::ptrdiff_t>(h_.padding);
          if (r < 0 || r >= static_cast<std::ptrdiff_t>(H)) continue;
          for (std::size_t b = 0; b < w_.kernel; ++b) {
            const std::ptrdiff_t q = static_cast<std::ptrdiff_t>(j * w_.stride + b * w_.dilation) -
                                     static_cast<std::ptrdiff_t>(w_.padding);
            if (q < 0 || q >= static_cast<std::ptrdiff_t>(W)) continue;
            const float v = in[r * W + q];
            // A NaN fails the comparison, so it is tested for separately; once m is NaN, no later
            // number compares greater, and the NaN reaches the output.
            if (v > m || std::isnan(v)) m = v;
          }
        }
        o[i * ow + j] = m;
      }
  }
  return out;
}

TensorMut AdaptiveMaxPool2d::forward(ArenaSet& arenas, const Tensor& x) const {
  const Shape& s = x.shape();
  const std::size_t H = s.dims[2], W = s.dims[3];
  const float* xd = nullptr;
  TensorMut copy;
  std::size_t planes = 0;
  TensorMut out = pool_planes(arenas, x, out_h_, out_w_, &xd, copy, planes);
  for (std::size_t p = 0; p < planes; ++p) {
    const float* in = xd + p * H * W;
    float* o = out.data() + p * out_h_ * out_w_;
    for (std::size_t i = 0; i < out_h_; ++i) {
      // Windows run from the rounded-down start to the rounded-up end, so they cover the whole
      // input and may overlap. For H = 5 and 3 outputs they are [0, 2), [1, 4) and [3, 5). Columns
      // are divided the same way.
      const std::size_t r0 = i * H / out_h_, r1 = ((i + 1) * H + out_h_ - 1) / out_h_;
      for (std::size_t j = 0; j < out_w_; ++j) {
        const std::size_t c0 = j * W / out_w_, c1 = ((j + 1) * W + out_w_ - 1) / out_w_;
        float m = -std::numeric_limits<float>::infinity();
        for (std::size_t r = r0; r < r1; ++r)
          for (std::size_t q = c0; q < c1; ++q) {
            const float v = in[r * W + q];
            // Same rule as in MaxPool2d: a NaN anywhere in the window becomes the result.
            if (v > m || std::isnan(v)) m = v;
          }
        o[i * out_w_ + j] = m;
      }
    }
  }
  return out;
}

}  // namespace qel::lattix
