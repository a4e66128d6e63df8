// tarvex3 engine: short lists of qubit addresses.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tarvex3/types.hpp"

namespace tarvex3 {

// A list of qubit addresses stored inline up to three entries: the targets
// and controls of almost every gate fit without a heap allocation.
class QubitList {
public:
    QubitList() = default;
    QubitList(std::initializer_list<Qubit> qs) {
        for (Qubit q : qs) push_back(q);
    }
    void push_back(Qubit q) {
        if (size_ < kInline) {
            inline_[size_] = q;
        } else {
            if (size_ == kInline) heap_.assign(inline_.begin(), inline_.end());
            heap_.push_back(q);
        }
        ++size_;
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Qubit operator[](std::size_t i) const { return size_ <= kInline ? inline_[i] : heap_[i]; }
    const Qubit* begin() const { return size_ <= kInline ? inline_.data() : heap_.data(); }
    const Qubit* end() const { return begin() + size_; }
    bool contains(Qubit q) const {
        for (Qubit x : *this)
            if (x == q) return true;
        return false;
    }
    bool operator==(const QubitList& o) const {
        if (size_ != o.size_) return false;
        for (std::size_t i = 0; i < size_; ++i)
            if ((*this)[i] != o[i]) return false;
        return true;
    }

private:
    static constexpr std::size_t kInline = 3;
    std::array<Qubit, kInline> inline_{};
    std::vector<Qubit> heap_;
    std::uint32_t size_ = 0;
};

}  // namespace tarvex3
