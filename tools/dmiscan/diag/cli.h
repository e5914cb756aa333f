// Command-line pieces shared by audit, explain and degrade: machine sources
// and host options, parsed the same way in all three.
#pragma once

#include <string>
#include <vector>

#include "source.h"

namespace dmiscan::diag {

// Usage text of the source and host options: for a fleet command (audit)
// with directories of machines, else for a command that takes one machine.
std::string source_help(bool fleet);

struct Cli {
    std::vector<SourceSpec> sources;
    HostOptions host;
    std::vector<std::string> rest;  // arguments this parser did not take
};

// Takes the source and host options out of argv[1..]; every other argument
// lands in Cli::rest in order. Throws InputError naming the option.
// A plain argument that does not start with '-' is a source path.
Cli parse_sources(int argc, char **argv, const std::vector<std::string> &own_options_with_value,
                  const std::vector<std::string> &own_flags);

// The one machine of a single-machine command, or InputError.
Machine load_one(const Cli &cli);

}  // namespace dmiscan::diag
