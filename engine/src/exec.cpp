// tarvex3 engine: thread counts.
#include "tarvex3/exec.hpp"

#include <algorithm>

#include "pool.hpp"

namespace tarvex3 {

// Below the policy's threshold a state uses one thread; otherwise threads <= 0 means all hardware
// threads, and any request is capped there, so 16 on 8 gives 8.
int threads_for(int n_qubits, const ExecPolicy& policy) {
    if (n_qubits < policy.parallel_threshold) return 1;
    // More threads than processors only take turns on them.
    const int hw = detail::hardware_threads();
    const int t = policy.threads <= 0 ? hw : std::min(policy.threads, hw);
    return t < 1 ? 1 : t;
}

namespace {
// Per thread, so a scope set on one thread never cancels work checked on another.
thread_local bool (*t_hook)(void*) = nullptr;
thread_local void* t_ctx = nullptr;
}  // namespace

// Scopes nest: each saves the hook it replaces and the destructor restores it.
CancelScope::CancelScope(bool (*hook)(void*), void* ctx) : prev_hook_(t_hook), prev_ctx_(t_ctx) {
    t_hook = hook;
    t_ctx = ctx;
}

CancelScope::~CancelScope() {
    t_hook = prev_hook_;
    t_ctx = prev_ctx_;
}

void check_cancel() {
    if (t_hook != nullptr && t_hook(t_ctx)) throw Cancelled("the work was interrupted");
}

}  // namespace tarvex3
