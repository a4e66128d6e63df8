// tarvex3 engine: thread counts.
#include "tarvex3/exec.hpp"

#ifdef TARVEX_HAVE_OPENMP
#include <omp.h>
#endif

namespace tarvex3 {

int threads_for(int n_qubits, const ExecPolicy& policy) {
    if (n_qubits < policy.parallel_threshold) return 1;
    int t = policy.threads;
#ifdef TARVEX_HAVE_OPENMP
    if (t <= 0) t = omp_get_max_threads();
#else
    t = 1;
#endif
    return t < 1 ? 1 : t;
}

}  // namespace tarvex3
