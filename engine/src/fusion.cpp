// tarvex3 engine: gate fusion.
#include "tarvex3/fusion.hpp"

namespace tarvex3 {

std::vector<Op> fuse(const std::vector<Op>& ops, int /*max_width*/) {
    std::vector<Op> out;
    out.reserve(ops.size());
    for (const Op& op : ops)
        if (op.kind != GateKind::BARRIER) out.push_back(op);
    return out;
}

}  // namespace tarvex3
