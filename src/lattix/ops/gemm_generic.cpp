// The matrix multiply for the baseline instruction set.
#define QEL_GEMM_VARIANT generic
#define QEL_GEMM_EIGEN_NS EigenGeneric
#include "lattix/ops/gemm_kernel.inc"
