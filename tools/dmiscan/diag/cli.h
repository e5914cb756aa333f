// Command-line pieces shared by audit, explain and degrade: machine sources
// and host options, parsed the same way in all three.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "source.h"

namespace dmiscan::diag {

// Usage text of the source and host options.
extern const char *const kSourceHelp;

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

// A firmware-corpus item directory (no sysfs pair, but a dump.bin) stands
// for its dump.bin; any other path is returned as it is.
std::string corpus_item(const std::string &path);

// for_each_machine over the sources, with corpus item directories taken as
// their dump.bin, also inside a directory of machines; one machine at a time.
void for_each_source(const Cli &cli, const std::function<void(Machine &)> &on_machine,
                     const std::function<void(const std::string &)> &on_error,
                     const std::function<void(const std::string &)> &on_note);

}  // namespace dmiscan::diag
