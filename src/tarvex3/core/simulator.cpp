// tarvex3.core: the CPUQVM state-vector simulator, which runs programs and
// keeps the result of the last run.
#include <climits>
#include <memory>
#include <random>
#include <string>

#include "core.hpp"

using namespace tvx;
using namespace tarvex3;
using namespace core;

namespace {

const IndexErrors kShotCount{"the number of shots"};

// Each simulator samples from its own stream. Reading the system's entropy
// source for every simulator would cost more than a small run, so one
// generator seeded from it once seeds them all.
CPUQVM new_vm() {
    static std::mt19937_64 seeds{std::random_device{}()};
    CPUQVM vm;
    vm.rng.seed(seeds());
    return vm;
}

void vm_run(CPUQVM& vm, QProg& prog, py::object shots_obj) {
    const long long shots = to_index(shots_obj, "shots", 0, (1LL << 31) - 1, kShotCount);
    const Program& p = prog.prog;
    const double work = run_work(p.circuit(), p.n_qubits(), shots);
    // The caller's program may change while the lock is released: run a copy then.
    const Program copy = work < kReleaseWork ? Program() : p;
    const Program& what = work < kReleaseWork ? p : copy;
    vm.last = engine_work(work, [&] {
        return std::make_shared<RunResult>(run_program(what, static_cast<int>(shots), vm.rng, vm.policy, vm.memory_limit));
    });
}

QResult vm_result(CPUQVM& vm) {
    if (!vm.last) throw value_error("no program has been run yet");
    return QResult{vm.last};
}

std::uint64_t vm_memory_limit(CPUQVM& vm) { return vm.memory_limit; }
void vm_set_memory_limit(CPUQVM& vm, py::object v) {
    vm.memory_limit = static_cast<std::uint64_t>(to_index(v, "memory_limit", 0, LLONG_MAX));
}
bool vm_fusion(CPUQVM& vm) { return vm.policy.fusion; }
void vm_set_fusion(CPUQVM& vm, py::object v) { vm.policy.fusion = truthy(v); }
int vm_threads(CPUQVM& vm) { return vm.policy.threads; }
void vm_set_threads(CPUQVM& vm, py::object v) {
    vm.policy.threads = static_cast<int>(to_index(v, "threads", 0, kMaxThreads));
}
std::string vm_repr(CPUQVM& vm) {
    return "<CPUQVM threads=" + std::to_string(vm.policy.threads) + " fusion=" + (vm.policy.fusion ? "True" : "False") +
           " memory_limit=" + std::to_string(vm.memory_limit) + (vm.last ? " (has a result)>" : ">");
}
// What running `prog` for `shots` shots holds at its peak, in bytes: what
// CPUQVM.run checks against its memory_limit (the job service checks
// submissions by it).
std::uint64_t run_bytes(QProg& prog, py::object shots_obj) {
    const long long shots = to_index(shots_obj, "shots", 0, (1LL << 31) - 1, kShotCount);
    return plan_run(prog.prog, static_cast<int>(shots)).peak_bytes();
}

void vm_seed(CPUQVM& vm, py::object seed) {
    vm.rng.seed(static_cast<std::uint64_t>(to_index(seed, "seed", 0, LLONG_MAX)));
}

}  // namespace

void core::register_simulator(Module& m) {
    NativeClass<CPUQVM>(m, "CPUQVM")
        .def_init(new_vm, {"self"})
        .def("run", vm_run, {"self", "prog", "shots"})
        .def("result", vm_result, {"self"})
        .def_property("memory_limit", vm_memory_limit, vm_set_memory_limit)
        .def_property("fusion", vm_fusion, vm_set_fusion)
        .def_property("threads", vm_threads, vm_set_threads)
        .def("seed", vm_seed, {"self", "seed"})
        .def("__repr__", vm_repr, {"self"});
    m.def("_run_bytes", run_bytes, {"prog", "shots"});
}
