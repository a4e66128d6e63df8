// tarvex3.core: the engine's kernel sets, private: the tests run the kernel and
// fusion tests on each.
#include <string>

#include "core.hpp"
#include "tarvex3/kernels.hpp"

using namespace tvx;
using namespace tarvex3;
using namespace core;

namespace {

// Each set is matched by its own name, Auto included. The name returned is that of the set
// kernels::select reports, which for Auto can be a concrete set rather than "auto".
py::str select_kernels(py::str name) {
    const std::string want = name;
    for (kernels::KernelSet set : {kernels::KernelSet::Portable, kernels::KernelSet::Avx2, kernels::KernelSet::Avx512,
                                   kernels::KernelSet::Auto})
        if (want == kernels::kernel_set_name(set)) return py::str(kernels::kernel_set_name(kernels::select(set)));
    // Reached only when no set's name equals the given string.
    throw value_error("unknown kernel set '" + want + "': expected 'portable', 'avx2', 'avx512' or 'auto'");
}

// Reads the active set without changing it.
py::str active_kernels() { return py::str(kernels::kernel_set_name(kernels::active())); }

}  // namespace

void core::register_kernel_sets(Module& m) {
    m.def("_select_kernels", select_kernels, {Param("name", Str)});
    m.def("_active_kernels", active_kernels, {});
}
