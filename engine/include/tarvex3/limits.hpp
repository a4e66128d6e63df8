// tarvex3 engine: every limit and threshold, each defined once.
//
// Sizes that a caller can run into (memory, addresses, widths) and the tuning
// thresholds that decide how a state is simulated (threads, fusion). Changing
// a threshold changes only time, never a result beyond rounding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvex3 {

// ---- memory

// Largest state a run allocates unless the caller raises it: 8 GiB, 29 qubits.
inline constexpr std::uint64_t kDefaultMemoryLimit = std::uint64_t(1) << 33;
// factor * 2^exp bytes in binary units for a reader: "100 B", "256.0 MiB",
// "1.5 GiB", "3.79e+278 YiB" (a power of two beyond what a double holds).
std::string human_bytes(std::uint64_t factor, int exp);
std::string human_bytes(std::uint64_t bytes);
// Throws MemoryLimitError when 16 * 2^n bytes exceed `limit_bytes`.
void check_memory(int n_qubits, std::uint64_t limit_bytes);
// Throws MemoryLimitError when `bytes` exceed `limit_bytes`, naming what
// they hold, several things: "a state of 20 qubits and ... need N bytes ...".
void check_bytes(const std::string& what, std::uint64_t bytes, std::uint64_t limit_bytes);
// Throws MemoryLimitError when a distribution of 2^bits entries of
// `entry_bytes` each (the engine's value and whatever a caller builds from it)
// exceeds `limit_bytes`. Measured bits are not bounded by the state: one qubit
// measured into 30 classical bits has 2^30 outcomes.
void check_distribution(int bits, std::uint64_t entry_bytes, std::uint64_t limit_bytes);

// ---- addresses and sizes

// Largest qubit address or qubit count the bindings accept.
inline constexpr std::int64_t kMaxQubitAddress = std::int64_t(1) << 30;
// Largest dense operation (MATRIX) on a state: 2^6 x 2^6 entries.
inline constexpr int kMaxMatrixQubits = 6;
// Largest register amplitude encoding prepares.
inline constexpr int kMaxEncodeQubits = 30;
// Most qubits a marginal distribution may list (its 2^k entries are indexed by 64-bit words).
inline constexpr int kMaxMarginalQubits = 62;
// Most classical bits one program may measure (outcomes are 64-bit patterns).
inline constexpr int kMaxMeasuredBits = 63;

// Largest text picture: lines (qubits) and cells (qubits times columns).
inline constexpr int kMaxDrawQubits = 1 << 16;
inline constexpr std::size_t kMaxDrawCells = std::size_t(1) << 24;

// ---- threads

// Most threads a caller may ask for: more is a mistake, not a wish (the
// runtime would fail to start them).
inline constexpr std::int64_t kMaxThreads = 1024;

// States of fewer qubits run on one thread: below this, handing a loop to
// other threads costs more than the work they share (a gate on 2^15
// amplitudes takes about 15 us; measured on a shared 8-core machine, 14 and
// 15 qubits ran 1.5 times slower on all threads than on one, 16 faster).
inline constexpr int kParallelThreshold = 16;

// ---- fusion

// Runs of operations on large states are applied slice by slice: slices of
// 2^kBlockQubits amplitudes (512 KiB, half a core's L2 cache here), copied in
// runs of at least 2^kBlockMinRun contiguous amplitudes (1 KiB: shorter runs
// scattered over the state copy slowly; measured on 24-qubit random circuits
// and the 20-qubit QFT, 2^4 to 2^8).
inline constexpr int kBlockQubits = 15;
inline constexpr int kBlockMinRun = 6;
// States of at least this many qubits run slice by slice; smaller ones hold
// at most two slices and apply their operations one by one.
inline constexpr int kSliceMinQubits = kBlockQubits + 2;
// A group runs slice by slice when its operations read at least this many
// times the state (a controlled operation reads 2^-controls of it).
inline constexpr double kBlockMinReads = 3.0;
// Operations a group looks ahead past ones it leaves behind.
inline constexpr std::size_t kBlockLookahead = 256;

// Smaller states apply gates as written: building blocks costs more than it saves.
inline constexpr int kFusionMinQubits = 9;
// Default widest fused dense block. In cache a dense block of k qubits costs
// about 0.4, 1.0, 1.9, 5.2 ns per amplitude for k = 1..4 (8-core AMD EPYC,
// AVX2): wider blocks cost more arithmetic than the gates they replace, and
// large states no longer save passes by fusing (they run slice by slice).
inline constexpr int kDefaultFusionWidth = 2;
// Widest product block (tensor product of one-qubit matrices): measured in
// cache, two factors beat two gates (0.68 against 0.84 ns per amplitude),
// three or four lose to the separate gates.
inline constexpr int kMaxProductQubits = 2;
// Widest run of diagonal gates fused into one table of phases (2^10 entries,
// 16 KiB, stays in the first-level cache).
inline constexpr int kMaxDiagonalQubits = 10;

}  // namespace tarvex3
