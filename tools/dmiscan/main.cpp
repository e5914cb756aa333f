// dmiscan: runs the module's boot sequence on simulated machines built from
// firmware data and reports what the module and the host observed. The
// command line is read in command.cpp; here only what every command shares:
// standard output is checked to the end, as its last close.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "command.h"
#include "fleet/fleet.h"

namespace {

// Whether stdout's and stderr's lines can meet: a terminal on stderr, or one
// file or pipe for both (2>&1); when unsure, yes.
bool outputs_meet()
{
    struct stat out, err;
    if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0 || isatty(STDERR_FILENO))
        return true;
    if (S_ISCHR(err.st_mode))
        return false;  // a device other than a terminal (/dev/null)
    return out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

}  // namespace

int main(int argc, char **argv)
{
    std::ios::sync_with_stdio(false);
    // Standard output is written in large pieces, a fleet's results from
    // where the workers left them (fleet.h).
    dmiscan::install_stdout_pieces();
    // Where the two can meet, stderr is written at once and after what
    // stdout holds, so the lines come in the order they were made. Elsewhere
    // stderr keeps a buffer of its own: a fleet's warnings then cost no
    // flush of stdout and no write each.
    if (!outputs_meet()) {
        std::cerr.tie(nullptr);
        std::cerr.unsetf(std::ios::unitbuf);
    }
    // Past a file-size limit a write then fails with EFBIG, reported below,
    // instead of the signal ending the process with a cut-off last line.
    std::signal(SIGXFSZ, SIG_IGN);
    int status;
    try {
        status = dmiscan::cli::main(argc, argv);
        dmiscan::cli::check_stdout(true);
        if (std::fclose(stdout) != 0)
            throw dmiscan::cli::StdoutError("write error on standard output: " + std::string(std::strerror(errno)));
    } catch (const dmiscan::cli::StdoutError &e) {
        std::cerr << "dmiscan: " << e.what() << "\n";
        return 2;
    }
    return status;
}
