// The matrix multiply for AVX2 with FMA (built with -mavx2 -mfma; chosen at run time).
#if defined(__x86_64__)
#define QEL_GEMM_VARIANT avx2
#define QEL_GEMM_EIGEN_NS EigenAvx2
#include "lattix/ops/gemm_kernel.inc"
#endif
