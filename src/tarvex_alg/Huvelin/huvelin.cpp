// tarvex_alg.Huvelin.huvelin: the entry points of the variational eigensolver.
// Both forward their two arguments to the native module _huvelin unchanged and
// return its result unchanged.
#include "kit.hpp"

using namespace tvx;

namespace {

py::object huvelin_solver(py::object matrix, py::object para) {
    return G("_huvelin_solver")(matrix, para);
}

py::object hardware_efficient_circuit(py::object qubit_num, py::object para_list) {
    return G("_HardwareEfficientCircuit")(qubit_num, para_list);
}

}  // namespace

TVX_MODULE(huvelin, m) {
    m.import_from("._huvelin", {"_huvelin_solver"});
    m.import_from("._huvelin", {"_HardwareEfficientCircuit"});

    m.def("huvelin_solver", huvelin_solver, {"matrix", "para"});
    m.def("hardware_efficient_circuit", hardware_efficient_circuit, {"qubit_num", "para_list"});
}
