// tarvex3.core: programs and circuits as text, a picture or HalvaneIR, and
// HalvaneIR read back into a program.
#include <string>
#include <string_view>

#include "core.hpp"
#include "tarvex3/export.hpp"
#include "tarvex3/halvaneir_reader.hpp"

using namespace tvx;
using namespace tarvex3;
using namespace core;

namespace {

// What a picture or an export shows: a program with its sizes, or a circuit.
const Circuit& drawable(py::handle h, int& n_qubits, int& n_cbits) {
    if (is_instance<QProg>(h)) {
        const Program& p = unwrap<QProg>(h, "prog").prog;
        n_qubits = p.n_qubits();
        n_cbits = p.n_cbits();
        return p.circuit();
    }
    if (is_instance<QCircuit>(h)) {
        const Circuit& c = unwrap<QCircuit>(h, "prog").circ;
        n_qubits = c.max_qubit() + 1;
        n_cbits = c.max_cbit() + 1;
        return c;
    }
    raise_arg_type("prog", "QProg or QCircuit", h);
}

std::string draw_qprog(py::object prog, py::object path, py::object line_length) {
    int nq = 0, nc = 0;
    const Circuit& c = drawable(prog, nq, nc);
    const long long width = to_index(line_length, "line_length", 0, 1 << 20);
    std::string pic = picture(c, nq, static_cast<int>(width));
    if (!path.is_none()) {
        // Written as Python's open() writes: path-like objects, its errors.
        py::object f = G("open")(path, "wb");
        try {
            f.attr("write")(py::bytes(pic));
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    }
    return pic;
}

std::string convert_qprog_to_halvaneir(py::object prog) {
    int nq = 0, nc = 0;
    const Circuit& c = drawable(prog, nq, nc);
    return to_halvaneir(c, nq, nc);
}

QProg convert_halvaneir_to_qprog(py::str text) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size))
        return QProg{read_halvaneir(std::string_view(utf8, static_cast<std::size_t>(size)))};
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    // A lone surrogate has no UTF-8 form: passed through as it stands, the
    // reader refuses it with its line.
    py::object bytes = steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    return QProg{read_halvaneir(std::string_view(PyBytes_AS_STRING(bytes.ptr()),
                                                 static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))))};
}

}  // namespace

void core::register_export(Module& m) {
    m.def("draw_qprog", draw_qprog, {"prog", opt("path"), opt("line_length", 100)});
    m.def("convert_qprog_to_halvaneir", convert_qprog_to_halvaneir, {"prog"});
    m.def("convert_halvaneir_to_qprog", convert_halvaneir_to_qprog, {Param("text", Str)});
}
