// The one error of unusable input, below everything that throws it: the
// loaders, the fleet walk, the command line's value parsers, match files.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace dmiscan {

// An input the tool cannot use. what() is one line naming the file (or the
// argument) and the problem, without a program-name prefix.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
    // The input as a fleet's lines name it (a path, "sample"); the fleet walk
    // fills it in for the errors it reports when the thrower did not.
    std::string source;
    // Other names from the input that the words quote (the archive member
    // a damage message places itself by, a hard link's target). Like the
    // source they are the input's own bytes and may hold a newline, which
    // every output escapes with the rest of the line.
    std::vector<std::string> quoted;
};

}  // namespace dmiscan
