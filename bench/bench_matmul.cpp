// Single-precision matrix multiply C = A * B (alpha 1, beta 0, one thread) over the shapes the
// networks run, for each GEMM library the build found, against a plain scalar loop as the peer.
//
// Besides time, every case reports what the call does to the process, counted on the calling
// thread only while the timed loop runs:
//   allocs  calls into the malloc family (operator new lands there too) per call
//   locks   pthread mutex / rwlock / spin lock acquisitions per call
//   maps    mmap calls per call
//   setup_allocs, first_allocs  the same for plan creation and for the first (warm-up) call
//   threads_added  /proc/self/task entries after the backend's first prepare and call, minus
//                  before them
// and max_err against the scalar loop (C is filled with NaN first, so a library that reads C
// with beta 0 shows up as NaN).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#ifdef QEL_BENCH_EIGEN
#include <Eigen/Core>
#endif
#ifdef QEL_BENCH_BLIS
#include <blis.h>
#endif
#if defined(QEL_BENCH_OPENBLAS) && !defined(QEL_BENCH_BLIS)
#include <cblas.h>
#endif
#ifdef QEL_BENCH_LIBXSMM
#include <libxsmm.h>
#endif
#ifdef QEL_BENCH_XNNPACK
#include <xnnpack.h>
#endif
#ifdef QEL_BENCH_ONEDNN
#include <oneapi/dnnl/dnnl.h>
#endif

// The replaced operator new allocates with malloc, so its operator delete frees with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// ---- counting hooks ---------------------------------------------------------------------------
// Thread-local so that helper threads a library may start do not blur the calling thread's
// figures (they show up in threads_added instead). initial-exec TLS of the executable needs no
// allocation, so the hooks may touch it from inside malloc.
namespace {
struct HookCounts {
  bool armed;
  std::size_t allocs;
  std::size_t locks;
  std::size_t maps;
};
__attribute__((tls_model("initial-exec"))) thread_local HookCounts t_counts{};

inline void note_alloc() {
  if (t_counts.armed) ++t_counts.allocs;
}
inline void note_lock() {
  if (t_counts.armed) ++t_counts.locks;
}

void arm() { t_counts = HookCounts{true, 0, 0, 0}; }
HookCounts disarm() {
  HookCounts c = t_counts;
  c.armed = false;
  t_counts = HookCounts{};
  return c;
}

template <typename Fn>
Fn next_symbol(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
  note_alloc();
  return __libc_malloc(n);
}
void* calloc(std::size_t a, std::size_t b) {
  note_alloc();
  return __libc_calloc(a, b);
}
void* realloc(void* p, std::size_t n) {
  note_alloc();
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* aligned_alloc(std::size_t align, std::size_t n) {
  note_alloc();
  return __libc_memalign(align, n);
}
void* memalign(std::size_t align, std::size_t n) {
  note_alloc();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  note_alloc();
  void* p = __libc_memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t n) {
  note_alloc();
  return __libc_memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), n);
}
void* mmap(void* addr, std::size_t len, int prot, int flags, int fd, off_t off) {
  static auto next = next_symbol<void* (*)(void*, std::size_t, int, int, int, off_t)>("mmap");
  if (t_counts.armed) ++t_counts.maps;
  return next(addr, len, prot, flags, fd, off);
}
int pthread_mutex_lock(pthread_mutex_t* m) {
  static auto next = next_symbol<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
  note_lock();
  return next(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m) {
  static auto next = next_symbol<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
  note_lock();
  return next(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
  static auto next = next_symbol<int (*)(pthread_rwlock_t*)>("pthread_rwlock_rdlock");
  note_lock();
  return next(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
  static auto next = next_symbol<int (*)(pthread_rwlock_t*)>("pthread_rwlock_wrlock");
  note_lock();
  return next(l);
}
int pthread_spin_lock(pthread_spinlock_t* l) {
  static auto next = next_symbol<int (*)(pthread_spinlock_t*)>("pthread_spin_lock");
  note_lock();
  return next(l);
}
}
#endif

namespace {
void* checked(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* aligned_new(std::size_t n, std::align_val_t a) {
  const auto align = std::max(static_cast<std::size_t>(a), sizeof(void*));
  void* p = nullptr;
  if (posix_memalign(&p, align, n == 0 ? 1 : n) != 0) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return checked(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n) { return checked(std::malloc(n == 0 ? 1 : n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new(std::size_t n, std::align_val_t a) { return aligned_new(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return aligned_new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// ---- problems ---------------------------------------------------------------------------------

// How B is laid out. ColMajor is a transposed view of a row-major (out x in) weight, the way
// weights arrive; Strided has no unit stride at all (every other row and column of a buffer).
enum class Layout { RowMajor, ColMajor, Strided };

struct View {
  float* p = nullptr;
  std::ptrdiff_t rs = 0;
  std::ptrdiff_t cs = 0;
};

struct AlignedFloats {
  explicit AlignedFloats(std::size_t n)
      : data(static_cast<float*>(std::aligned_alloc(64, (n * sizeof(float) + 63) / 64 * 64))) {}
  ~AlignedFloats() { std::free(data); }
  AlignedFloats(const AlignedFloats&) = delete;
  AlignedFloats& operator=(const AlignedFloats&) = delete;
  float* data;
};

View make_view(AlignedFloats& buf, Layout l, std::ptrdiff_t rows, std::ptrdiff_t cols) {
  switch (l) {
    case Layout::RowMajor:
      return {buf.data, cols, 1};
    case Layout::ColMajor:
      return {buf.data, 1, rows};
    case Layout::Strided:
      return {buf.data, 4 * cols, 2};
  }
  return {};
}

std::size_t buffer_len(Layout l, std::size_t rows, std::size_t cols) {
  return l == Layout::Strided ? 4 * rows * cols : rows * cols;
}

struct Problem {
  int m, k, n;
  View a, b, c;
};

// The inputs of one shape, shared read-only by every thread of a case.
struct Inputs {
  Inputs(int m, int k, int n, Layout bl)
      : abuf(static_cast<std::size_t>(m) * k), bbuf(buffer_len(bl, k, n)) {
    a = make_view(abuf, Layout::RowMajor, m, k);
    b = make_view(bbuf, bl, k, n);
    std::uint32_t s = 12345u + static_cast<std::uint32_t>(m * 7 + k * 3 + n);
    auto next = [&s] {
      s = s * 1664525u + 1013904223u;
      return static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
    };
    for (std::size_t i = 0; i < static_cast<std::size_t>(m) * k; ++i) abuf.data[i] = next();
    for (std::size_t i = 0; i < buffer_len(bl, k, n); ++i) bbuf.data[i] = next();
  }
  AlignedFloats abuf, bbuf;
  View a, b;
};

// The peer: a plain strided triple loop, the same general path every backend must match.
void reference_gemm(const Problem& p) {
  for (int i = 0; i < p.m; ++i) {
    float* crow = p.c.p + i * p.c.rs;
    for (int j = 0; j < p.n; ++j) crow[j * p.c.cs] = 0.0f;
    for (int q = 0; q < p.k; ++q) {
      const float aiq = p.a.p[i * p.a.rs + q * p.a.cs];
      const float* brow = p.b.p + q * p.b.rs;
      for (int j = 0; j < p.n; ++j) crow[j * p.c.cs] += aiq * brow[j * p.b.cs];
    }
  }
}

// ---- backends ---------------------------------------------------------------------------------
// prepare() runs once per thread before timing (plan creation, weight packing, JIT); run() is
// what the engine would call per hop. prepare() returns an empty string or why it cannot.
struct Backend {
  virtual ~Backend() = default;
  virtual std::string prepare(const Problem& p) = 0;
  virtual void run(const Problem& p) = 0;
};

struct Reference final : Backend {
  std::string prepare(const Problem&) override { return {}; }
  void run(const Problem& p) override { reference_gemm(p); }
};

[[maybe_unused]] bool unit(std::ptrdiff_t s) { return s == 1; }
[[maybe_unused]] bool has_unit_stride(const View& v) { return unit(v.rs) || unit(v.cs); }

#ifdef QEL_BENCH_EIGEN
using Eigen::Dynamic;
using Eigen::Index;
template <int Order>
using ConstMap = Eigen::Map<const Eigen::Matrix<float, Dynamic, Dynamic, Order>, Eigen::Unaligned,
                            Eigen::OuterStride<>>;
using RowMap = Eigen::Map<Eigen::Matrix<float, Dynamic, Dynamic, Eigen::RowMajor>, Eigen::Unaligned,
                          Eigen::OuterStride<>>;
using GeneralMap = Eigen::Map<const Eigen::Matrix<float, Dynamic, Dynamic, Eigen::RowMajor>,
                              Eigen::Unaligned, Eigen::Stride<Dynamic, Dynamic>>;

template <int Order>
ConstMap<Order> const_map(const View& v, int rows, int cols) {
  return ConstMap<Order>(v.p, rows, cols,
                         Eigen::OuterStride<>(Order == Eigen::RowMajor ? v.rs : v.cs));
}

// Eigen's own product expression; operands without a unit stride go through a general-stride
// map, which Eigen copies into a temporary before the product.
struct EigenPlain final : Backend {
  std::string prepare(const Problem& p) override {
    if (!unit(p.c.cs)) return "C must be row-major here";
    return {};
  }
  template <int AO, int BO>
  static void product(const Problem& p) {
    RowMap c(p.c.p, p.m, p.n, Eigen::OuterStride<>(p.c.rs));
    c.noalias() = const_map<AO>(p.a, p.m, p.k) * const_map<BO>(p.b, p.k, p.n);
  }
  void run(const Problem& p) override {
    const bool ar = unit(p.a.cs);
    if (!has_unit_stride(p.b)) {
      RowMap c(p.c.p, p.m, p.n, Eigen::OuterStride<>(p.c.rs));
      GeneralMap b(p.b.p, p.k, p.n, Eigen::Stride<Dynamic, Dynamic>(p.b.rs, p.b.cs));
      c.noalias() = const_map<Eigen::RowMajor>(p.a, p.m, p.k) * b;
      return;
    }
    const bool br = unit(p.b.cs);
    if (ar && br) product<Eigen::RowMajor, Eigen::RowMajor>(p);
    if (ar && !br) product<Eigen::RowMajor, Eigen::ColMajor>(p);
    if (!ar && br) product<Eigen::ColMajor, Eigen::RowMajor>(p);
    if (!ar && !br) product<Eigen::ColMajor, Eigen::ColMajor>(p);
  }
};

// Eigen's GEMM driver called directly with packing buffers made at prepare(): the blocking
// object carries them, so the driver's stack-or-heap fallback never runs.
class FixedBlocking : public Eigen::internal::level3_blocking<float, float> {
 public:
  // rows/cols of the column-major problem the driver solves (n x m for a row-major C).
  FixedBlocking(Index rows, Index cols, Index depth) {
    m_mc = rows;
    m_nc = cols;
    m_kc = depth;
    Eigen::internal::computeProductBlockingSizes<float, float, 1>(m_kc, m_mc, m_nc, Index{1});
    storage_a_.resize(static_cast<std::size_t>(m_kc * m_mc) + 16);
    storage_b_.resize(static_cast<std::size_t>(m_kc * m_nc) + 16);
    m_blockA = align64(storage_a_.data());
    m_blockB = align64(storage_b_.data());
  }
  std::size_t bytes() const { return (storage_a_.size() + storage_b_.size()) * sizeof(float); }

 private:
  static float* align64(float* p) {
    auto u = reinterpret_cast<std::uintptr_t>(p);
    return reinterpret_cast<float*>((u + 63) & ~std::uintptr_t{63});
  }
  std::vector<float> storage_a_, storage_b_;
};

struct EigenFixedBlocking final : Backend {
  std::unique_ptr<FixedBlocking> blocking;
  std::string prepare(const Problem& p) override {
    if (!unit(p.c.cs)) return "C must be row-major here";
    if (!has_unit_stride(p.a) || !has_unit_stride(p.b)) return "needs a unit stride (pack first)";
    blocking = std::make_unique<FixedBlocking>(p.n, p.m, p.k);
    return {};
  }
  template <int AO, int BO>
  void product(const Problem& p) {
    using Driver = Eigen::internal::general_matrix_matrix_product<Index, float, AO, false, float,
                                                                  BO, false, Eigen::RowMajor, 1>;
    for (int i = 0; i < p.m; ++i) std::fill_n(p.c.p + i * p.c.rs, p.n, 0.0f);
    Driver::run(p.m, p.n, p.k, p.a.p, AO == Eigen::RowMajor ? p.a.rs : p.a.cs, p.b.p,
                BO == Eigen::RowMajor ? p.b.rs : p.b.cs, p.c.p, 1, p.c.rs, 1.0f, *blocking);
  }
  void run(const Problem& p) override {
    const bool ar = unit(p.a.cs);
    const bool br = unit(p.b.cs);
    if (ar && br) product<Eigen::RowMajor, Eigen::RowMajor>(p);
    if (ar && !br) product<Eigen::RowMajor, Eigen::ColMajor>(p);
    if (!ar && br) product<Eigen::ColMajor, Eigen::RowMajor>(p);
    if (!ar && !br) product<Eigen::ColMajor, Eigen::ColMajor>(p);
  }
};
#endif

#ifdef QEL_BENCH_OPENBLAS
// With BLIS in the same build, blis.h declares the same CBLAS names; the link order (OpenBLAS
// first) makes them resolve to OpenBLAS.
struct OpenBlas final : Backend {
  std::string prepare(const Problem& p) override {
    if (!unit(p.c.cs)) return "C must be row-major here";
    if (!has_unit_stride(p.a) || !has_unit_stride(p.b)) return "needs a unit stride (pack first)";
    return {};
  }
  void run(const Problem& p) override {
    const bool ar = unit(p.a.cs), br = unit(p.b.cs);
    cblas_sgemm(CblasRowMajor, ar ? CblasNoTrans : CblasTrans, br ? CblasNoTrans : CblasTrans, p.m,
                p.n, p.k, 1.0f, p.a.p, static_cast<int>(ar ? p.a.rs : p.a.cs), p.b.p,
                static_cast<int>(br ? p.b.rs : p.b.cs), 0.0f, p.c.p, static_cast<int>(p.c.rs));
  }
};
#endif

#ifdef QEL_BENCH_BLIS
// The typed API takes a row and a column stride for every operand.
struct Blis final : Backend {
  std::string prepare(const Problem&) override { return {}; }
  void run(const Problem& p) override {
    float one = 1.0f, zero = 0.0f;
    bli_sgemm(BLIS_NO_TRANSPOSE, BLIS_NO_TRANSPOSE, p.m, p.n, p.k, &one, p.a.p, p.a.rs, p.a.cs,
              p.b.p, p.b.rs, p.b.cs, &zero, p.c.p, p.c.rs, p.c.cs);
  }
};
#endif

#ifdef QEL_BENCH_LIBXSMM
// Column-major kernels: a row-major C = A * B is the column-major C' = B' * A'. The kernel is
// generated at prepare() (the per-call path is one indirect call).
struct Libxsmm final : Backend {
  libxsmm_smmfunction kernel = nullptr;
  std::string prepare(const Problem& p) override {
    if (!unit(p.c.cs) || !unit(p.a.cs)) return "needs row-major A and C";
    if (!has_unit_stride(p.b)) return "needs a unit stride (pack first)";
    libxsmm_init();
    const bool br = unit(p.b.cs);
    const libxsmm_blasint lda = br ? p.b.rs : p.b.cs, ldb = p.a.rs, ldc = p.c.rs;
    const float alpha = 1.0f, beta = 0.0f;
    const int flags = br ? LIBXSMM_GEMM_FLAG_NONE : LIBXSMM_GEMM_FLAG_TRANS_A;
    kernel = libxsmm_smmdispatch(p.n, p.m, p.k, &lda, &ldb, &ldc, &alpha, &beta, &flags, nullptr);
    if (kernel == nullptr) return "no JIT kernel for this shape/layout";
    return {};
  }
  void run(const Problem& p) override { kernel(p.b.p, p.a.p, p.c.p); }
};
#endif

#ifdef QEL_BENCH_XNNPACK
// A fully connected operator: B is the weight, packed into the operator at prepare().
struct Xnnpack final : Backend {
  xnn_operator_t op = nullptr;
  ~Xnnpack() override {
    if (op != nullptr) xnn_delete_operator(op);
  }
  std::string prepare(const Problem& p) override {
    if (!unit(p.c.cs) || !unit(p.a.cs)) return "needs row-major A and C";
    const bool dense_col = unit(p.b.rs) && p.b.cs == p.k;
    const bool dense_row = unit(p.b.cs) && p.b.rs == p.n;
    if (!dense_col && !dense_row) return "weights must be dense";
    if (xnn_initialize(nullptr) != xnn_status_success) return "xnn_initialize failed";
    const auto inf = std::numeric_limits<float>::infinity();
    if (xnn_create_fully_connected_nc_f32(p.k, p.n, p.a.rs, p.c.rs, p.b.p, nullptr, -inf, inf,
                                          dense_row ? XNN_FLAG_TRANSPOSE_WEIGHTS : 0,
                                          &op) != xnn_status_success)
      return "create failed";
    return {};
  }
  void run(const Problem& p) override {
    xnn_setup_fully_connected_nc_f32(op, p.m, p.a.p, p.c.p, nullptr);
    xnn_run_operator(op, nullptr);
  }
};
#endif

#ifdef QEL_BENCH_ONEDNN
struct OneDnn final : Backend {
  std::string prepare(const Problem& p) override {
    if (!unit(p.c.cs)) return "C must be row-major here";
    if (!has_unit_stride(p.a) || !has_unit_stride(p.b)) return "needs a unit stride (pack first)";
    return {};
  }
  void run(const Problem& p) override {
    const bool ar = unit(p.a.cs), br = unit(p.b.cs);
    dnnl_sgemm(ar ? 'N' : 'T', br ? 'N' : 'T', p.m, p.n, p.k, 1.0f, p.a.p, ar ? p.a.rs : p.a.cs,
               p.b.p, br ? p.b.rs : p.b.cs, 0.0f, p.c.p, p.c.rs);
  }
};
#endif

// ---- the benchmark ----------------------------------------------------------------------------

struct Shape {
  const char* group;
  int m, k, n;
};

// Threads a backend starts appear on its first use (Google Benchmark re-enters a case several
// times while it sizes the iteration count), so the first entry per backend is the one kept.
template <typename B>
int& threads_added_on_first_use() {
  static int added = -1;
  return added;
}

template <typename B>
void run_case(benchmark::State& state, const Inputs* in, Shape s) {
  const bool first_use = threads_added_on_first_use<B>() < 0;
  const int threads_before = first_use ? thread_count() : 0;
  const std::size_t clen = static_cast<std::size_t>(s.m) * s.n;
  AlignedFloats cbuf(clen), rbuf(clen);
  Problem p{s.m, s.k, s.n, in->a, in->b, View{cbuf.data, s.n, 1}};
  Problem ref = p;
  ref.c = View{rbuf.data, s.n, 1};
  reference_gemm(ref);

  B backend;
  arm();
  const std::string why = backend.prepare(p);
  const HookCounts setup = disarm();
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::fill_n(cbuf.data, clen, std::numeric_limits<float>::quiet_NaN());
  arm();
  backend.run(p);
  const HookCounts first = disarm();
  double max_err = 0.0;
  for (std::size_t i = 0; i < clen; ++i) {
    const double e = std::fabs(static_cast<double>(cbuf.data[i]) - rbuf.data[i]);
    max_err = std::isnan(e) ? INFINITY : std::max(max_err, e);
  }

  if (first_use) threads_added_on_first_use<B>() = thread_count() - threads_before;

  for (auto _ : state) {
    backend.run(p);
    benchmark::DoNotOptimize(cbuf.data);
    benchmark::ClobberMemory();
  }
  // Counted apart from the timed loop, whose start and end take the framework's own locks.
  constexpr int kCountedCalls = 8;
  arm();
  for (int i = 0; i < kCountedCalls; ++i) backend.run(p);
  const HookCounts loop = disarm();
  // A concurrent run must still give every thread the right answer.
  for (std::size_t i = 0; i < clen; ++i) {
    const double e = std::fabs(static_cast<double>(cbuf.data[i]) - rbuf.data[i]);
    max_err = std::isnan(e) ? INFINITY : std::max(max_err, e);
  }
  const double iters = kCountedCalls;
  using C = benchmark::Counter;
  state.counters["allocs"] = C(static_cast<double>(loop.allocs) / iters, C::kAvgThreads);
  state.counters["locks"] = C(static_cast<double>(loop.locks) / iters, C::kAvgThreads);
  state.counters["maps"] = C(static_cast<double>(loop.maps) / iters, C::kAvgThreads);
  state.counters["setup_allocs"] = C(static_cast<double>(setup.allocs), C::kAvgThreads);
  state.counters["first_allocs"] = C(static_cast<double>(first.allocs), C::kAvgThreads);
  state.counters["threads_added"] =
      C(static_cast<double>(threads_added_on_first_use<B>()), C::kAvgThreads);
  state.counters["max_err"] = C(max_err, C::kAvgThreads);
  state.counters["FLOPS"] = C(2.0 * s.m * s.k * s.n, C::kIsIterationInvariantRate);
}

const char* layout_name(Layout l) {
  switch (l) {
    case Layout::RowMajor:
      return "Brow";
    case Layout::ColMajor:
      return "Bcol";
    case Layout::Strided:
      return "Bstrided";
  }
  return "";
}

#ifndef QEL_BENCH_SUFFIX
#define QEL_BENCH_SUFFIX ""
#endif

struct Registrar {
  std::vector<std::unique_ptr<Inputs>> inputs;

  template <typename B>
  void add(const char* lib, const Inputs* in, Shape s, Layout l, int threads) {
    std::string name = std::string("matmul/") + s.group + "/" + std::to_string(s.m) + "x" +
                       std::to_string(s.k) + "x" + std::to_string(s.n) + "/" + layout_name(l) +
                       "/" + lib + QEL_BENCH_SUFFIX;
    auto* b = benchmark::RegisterBenchmark(name.c_str(), run_case<B>, in, s);
    b->Unit(benchmark::kNanosecond)->UseRealTime();
    if (threads > 1) b->Threads(threads);
    // The big products take tens of milliseconds on the scalar loop.
    if (2.0 * s.m * s.k * s.n > 1e8) b->MinTime(0.2);
  }

  void add_all(const Inputs* in, Shape s, Layout l, int threads) {
    const bool big = 2.0 * s.m * s.k * s.n > 1e8;
    if (!big || l == Layout::RowMajor) add<Reference>("scalar", in, s, l, threads);
#ifdef QEL_BENCH_EIGEN
    add<EigenPlain>("eigen", in, s, l, threads);
    add<EigenFixedBlocking>("eigen_fixed_blocking", in, s, l, threads);
#endif
#ifdef QEL_BENCH_OPENBLAS
    add<OpenBlas>("openblas", in, s, l, threads);
#endif
#ifdef QEL_BENCH_BLIS
    add<Blis>("blis", in, s, l, threads);
#endif
#ifdef QEL_BENCH_LIBXSMM
    add<Libxsmm>("libxsmm", in, s, l, threads);
#endif
#ifdef QEL_BENCH_XNNPACK
    add<Xnnpack>("xnnpack", in, s, l, threads);
#endif
#ifdef QEL_BENCH_ONEDNN
    add<OneDnn>("onednn", in, s, l, threads);
#endif
  }

  void shape(Shape s, std::initializer_list<Layout> layouts, int threads = 1) {
    for (Layout l : layouts) {
      inputs.push_back(std::make_unique<Inputs>(s.m, s.k, s.n, l));
      add_all(inputs.back().get(), s, l, threads);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Registrar r;
  const auto both = {Layout::ColMajor, Layout::RowMajor};
  // Recurrent and linear steps (batch 1) and grouped linear pieces.
  for (Shape s : {Shape{"step", 1, 256, 768}, Shape{"step", 1, 128, 384},
                  Shape{"step", 1, 512, 256}, Shape{"step", 1, 32, 32}, Shape{"step", 1, 64, 120}})
    r.shape(s, both);
  // Convolutions as im2col products over a few frequency positions.
  for (Shape s : {Shape{"conv", 64, 192, 16}, Shape{"conv", 64, 192, 8}, Shape{"conv", 64, 64, 48},
                  Shape{"conv", 64, 18, 96}, Shape{"conv", 10, 64, 96}})
    r.shape(s, both);
  // Large products of the speaker-embedding network.
  for (Shape s : {Shape{"large", 1024, 1024, 300}, Shape{"large", 256, 3072, 300}})
    r.shape(s, both);
  // No unit stride on B: who handles it without a packing copy.
  r.shape(Shape{"step", 1, 256, 768}, {Layout::Strided});
  r.shape(Shape{"conv", 64, 192, 16}, {Layout::Strided});
  // Four threads calling at once, each with its own C (and its own plan).
  r.shape(Shape{"mt4", 1, 256, 768}, {Layout::ColMajor}, 4);
  r.shape(Shape{"mt4", 64, 192, 16}, {Layout::RowMajor}, 4);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
