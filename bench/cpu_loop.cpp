// A CPU loop with no memory traffic beyond its registers: N copies started
// at once take as long as one where the machine gives N cores to N
// processes, so its N-copies time against one copy's is this machine's
// own ceiling for work that needs nothing shared (bench/fleet.py).
//
// Usage: cpu_loop ITERATIONS   (prints a checksum so the loop is not dropped)
#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: cpu_loop ITERATIONS\n");
        return 2;
    }
    const uint64_t n = std::strtoull(argv[1], nullptr, 10);
    uint64_t x = 88172645463325252ULL, sum = 0;
    for (uint64_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        sum += x >> 60;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(sum));
    return 0;
}
