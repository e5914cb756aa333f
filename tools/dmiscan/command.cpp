// Registry of dmiscan's subcommands.
#include "command.h"

#include <algorithm>
#include <cstring>

namespace dmiscan {

namespace {
// A function-local static: registrations run during static initialisation,
// in whatever order the linker placed the command files.
std::vector<Command> &registry()
{
    static std::vector<Command> r;
    return r;
}
}  // namespace

CommandReg::CommandReg(const char *name, const char *summary, CommandFn fn)
{
    auto &r = registry();
    r.push_back({name, summary, fn});
    std::sort(r.begin(), r.end(), [](const Command &a, const Command &b) { return std::strcmp(a.name, b.name) < 0; });
}

const std::vector<Command> &commands() { return registry(); }

const Command *find_command(const char *name)
{
    for (const Command &c : registry())
        if (std::strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

}  // namespace dmiscan
