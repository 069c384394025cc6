// Counts heap allocations made through operator new, so tests can show that a hot path allocates nothing (or
// only its result). The count is process-wide: measure only while no other thread runs.
#pragma once

#include <cstddef>

namespace lv::test {

// Allocations through operator new since the program started.
std::size_t allocation_count();

}  // namespace lv::test
