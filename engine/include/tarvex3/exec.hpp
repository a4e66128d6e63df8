// tarvex3 engine: how a state is simulated.
//
// Threads are a value passed in, used only above a size threshold, never a
// process-wide setting. Kernels, fusion and the state services all take their
// thread count from here.
#pragma once

#include "tarvex3/limits.hpp"
#include "tarvex3/types.hpp"

namespace tarvex3 {

struct ExecPolicy {
    int threads = 0;                                  // 0: as many as the machine offers
    int parallel_threshold = kParallelThreshold;      // states of fewer qubits run on one thread
    bool fusion = true;                               // merge runs of small gates before simulating
    int fusion_width = kDefaultFusionWidth;           // largest number of qubits of a fused block
    int fusion_min_qubits = kFusionMinQubits;         // smaller states apply gates as written
};

// Threads to use on a state of n qubits under `policy` (at least 1): never
// more than the processors this process may run on.
int threads_for(int n_qubits, const ExecPolicy& policy);

// Cancellation. Long work (runs, the shot loop, evolutions, the services) asks
// between its blocks -- fused blocks, gates, shots, passes over a state --
// whether to stop, on the thread that called it, never inside a parallel loop.
// The hook is per thread and scoped: a binding that lets the user interrupt a
// call installs one around it. The hook is asked often (every gate of a long
// run), so it should be cheap when it has nothing to say.
class CancelScope {
public:
    // While the scope lives, check_cancel() on this thread calls hook(ctx) and
    // throws Cancelled when it returns true.
    CancelScope(bool (*hook)(void*), void* ctx);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    bool (*prev_hook_)(void*);
    void* prev_ctx_;
};
// Throws Cancelled when this thread's hook asks to stop; nothing without a hook.
void check_cancel();

}  // namespace tarvex3
