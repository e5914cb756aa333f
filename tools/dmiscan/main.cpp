// dmiscan: runs the module's boot sequence on simulated machines built from
// firmware data and reports what the module and the host observed. The
// command line is read in command.cpp; here only what every command shares:
// standard output is checked to the end, as its last close.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "command.h"

int main(int argc, char **argv)
{
    std::ios::sync_with_stdio(false);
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
