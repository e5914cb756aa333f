// Subcommands of dmiscan: each cmd_*.cpp registers itself with a static
// CommandReg; main.cpp dispatches argv[1] to the command it names.
#pragma once

#include <vector>

namespace dmiscan {

// argv[0] is the command's own name; the result is the exit status.
using CommandFn = int (*)(int argc, char **argv);

struct CommandReg {
    CommandReg(const char *name, const char *summary, CommandFn fn);
};

struct Command {
    const char *name;
    const char *summary;
    CommandFn fn;
};

// Every registered command, sorted by name.
const std::vector<Command> &commands();
// The command called name, or null.
const Command *find_command(const char *name);

}  // namespace dmiscan
