// Driver for the explain fuzz target without libFuzzer: replays the files
// given, or runs ITERATIONS structured random inputs from SEED.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "explain.h"

// Feeds inputs one after another to the fuzz target's entry point, from files or from a seeded
// generator, doing the work of libFuzzer's own loop. The first argument picks the mode: a single
// character other than a digit makes every argument a file name, otherwise it is the number of
// inputs.
int main(int argc, char **argv)
{
    if (argc > 1 && std::string(argv[1]).find_first_not_of("0123456789") != std::string::npos) {
        for (int i = 1; i < argc; i++) {
            std::ifstream f(argv[i], std::ios::binary);
            if (!f) {
                std::fprintf(stderr, "explain_fuzz: %s: cannot read\n", argv[i]);
                return 2;
            }
            const std::string b((std::istreambuf_iterator<char>(f)), {});
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(b.data()), b.size());
        }
        return 0;
    }
    const unsigned long n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    // Without a second argument the seed is 1, so the generator starts in the same state on every
    // such run.
    std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
    for (unsigned long i = 0; i < n; i++) {
        const auto in = audit_test::random_input(rng);
        LLVMFuzzerTestOneInput(in.data(), in.size());
    }
    std::printf("explain_fuzz: %lu inputs, the explanation agreed with the module on each\n", n);
    return 0;
}
