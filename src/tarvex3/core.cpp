// tarvex3.core: the Python face of the tarvex3 engine.
//
// Every engine type is bound here exactly once, as a small CPython type that
// holds its C++ value inline (src/common/native.hpp); the tarvex_alg modules
// import this module and use these types through their Python API. Calls cross
// the boundary once per gate, circuit or run, never once per amplitude or shot.
// Help texts are in core.help.
//
// The module is split by concept, one source each in core/ (gates and
// measurements, circuits, programs, export, results, the simulator, the
// encoder, state vectors, kernel sets, Pauli operators, and the conversions
// they share); this file is its registration table, which registers each
// concept in turn.
#include "core/core.hpp"

using namespace tvx;

TVX_MODULE(core, m) {
    core::register_gates(m);
    core::register_circuits(m);
    core::register_programs(m);
    core::register_export(m);
    core::register_results(m);
    core::register_simulator(m);
    core::register_encoder(m);
    core::register_state_vectors(m);
    core::register_kernel_sets(m);
    core::register_pauli(m);

    py::list names;
    for (auto item : m.object().attr("__dict__").cast<py::dict>()) {
        const std::string name = py::str(item.first);
        if (name[0] != '_') names.append(item.first);
    }
    m.set("__all__", names);
}
