// The explain fuzz target: one machine from bytes, its explanation checked
// against the module's boot (see explain.cpp for the input layout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace audit_test {

// Empty when the explanation agrees with the boot, else the first disagreement.
std::string explain_one(const uint8_t *data, size_t size);
// A structured random input: a table of identity and other structures,
// then random damage, in the target's layout.
std::vector<uint8_t> random_input(std::mt19937_64 &rng);

}  // namespace audit_test

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
