// tarvex3 engine: how a state is simulated.
//
// Threads are a value passed in, used only above a size threshold, never a
// process-wide setting. Kernels, fusion and the state services all take their
// thread count from here.
#pragma once

#include "tarvex3/limits.hpp"

namespace tarvex3 {

struct ExecPolicy {
    int threads = 0;                                  // 0: as many as the machine offers
    int parallel_threshold = kParallelThreshold;      // states of fewer qubits run on one thread
    bool fusion = true;                               // merge runs of small gates before simulating
    int fusion_width = kDefaultFusionWidth;           // largest number of qubits of a fused block
    int fusion_min_qubits = kFusionMinQubits;         // smaller states apply gates as written
};

// Threads to use on a state of n qubits under `policy` (at least 1).
int threads_for(int n_qubits, const ExecPolicy& policy);

}  // namespace tarvex3
