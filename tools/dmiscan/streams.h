// The tool's standard output and error streams, made at their first use.
// std::cout and std::cerr are not used: making them, with the C++ locale
// they carry, at every start cost ~50 K instructions and ten page faults,
// more than a dump's own loading, and a process that prints one dump's
// records needs neither (it writes stdout_pieces() straight). Both streams
// write through to PieceBufs at once, so what they print and what goes to
// the pieces directly keep their order.
#pragma once

#include <ostream>

namespace dmiscan {

// Standard output: stdout_pieces() (fleet.h).
std::ostream &out();
// Standard error. Where it can meet stdout (a terminal on stderr, or one
// file or pipe for both, 2>&1), each write goes out at once, after what
// stdout holds, so the lines come in the order they were made; elsewhere
// it keeps its own buffer, written at flush and at exit, so a fleet's
// warnings cost no flush of stdout and no write each. (C stdio's stderr,
// which the simulated host's last words before an abort use, stays
// unbuffered.)
std::ostream &err();

}  // namespace dmiscan
