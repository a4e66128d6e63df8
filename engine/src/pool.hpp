// tarvex3 engine (private): the engine's own worker threads.
//
// A parallel loop is cut into chunks that threads take on demand, the calling
// thread included. Between loops a worker spins for a few tens of
// microseconds (consecutive gates follow one another that fast) and then
// sleeps on a condition variable: on a machine busy with other work, idle
// workers give their cores away instead of burning them, and a worker that the
// system deschedules delays a loop by at most the chunk it holds.
//
// One loop runs on the pool at a time; a loop started while another runs (a
// second caller thread, or a loop inside a loop) runs on its caller alone.
//
// Each thread, worker or caller, also keeps a scratch buffer of its own for
// work on cache-sized slices of a state.
#pragma once

#include <cstdint>

#include "tarvex3/types.hpp"

namespace tarvex3 {
namespace detail {

// Calls chunk(ctx, c) for every c in [0, chunks), on up to `threads` threads
// (the caller and threads - 1 workers). Returns when every call has returned.
void pool_run(std::int64_t chunks, int threads, void (*chunk)(void*, std::int64_t), void* ctx);

// Processors this process may run on (at least 1).
int hardware_threads();

// A buffer of 2^kBlockQubits amplitudes (64-byte aligned) for the calling
// thread, kept for the thread's life.
cplx* thread_buffer();

}  // namespace detail
}  // namespace tarvex3
