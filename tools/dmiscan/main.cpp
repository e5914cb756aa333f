// dmiscan: runs the module's boot sequence on simulated machines built from
// firmware data and reports what the module and the host observed. The
// command line is read in command.cpp; here only what every command shares:
// standard output is checked to the end, as its last close.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "command.h"
#include "fleet/fleet.h"
#include "streams.h"

namespace {

// Standard input, output and error, closed by the caller (`>&-`), are
// given a descriptor that fails as a closed one does, before anything else
// is opened: otherwise the first socket or file takes the number, and what
// is written to stdout goes into a worker's job stream, or a read of "-"
// reads an archive. /dev/null opened the other way round gives EBADF on
// every read of 0 and every write of 1 and 2, so a closed stdout is still
// "Bad file descriptor"; a pipe's wrong end where /dev/null is missing.
void hold_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int got = open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
        if (got < 0) {
            int p[2];
            if (pipe(p) != 0)
                continue;
            got = fd == 0 ? p[1] : p[0];
            close(fd == 0 ? p[0] : p[1]);
        }
        if (got != fd) {  // only when a lower number is still free, which the loop's order rules out
            dup2(got, fd);
            close(got);
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    hold_standard_descriptors();
    // Past a file-size limit a write then fails with EFBIG, reported below,
    // instead of the signal ending the process with a cut-off last line.
    std::signal(SIGXFSZ, SIG_IGN);
    int status;
    try {
        status = dmiscan::cli::main(argc, argv);
        dmiscan::cli::check_stdout(true);
        dmiscan::stdout_pieces()->release_ahead();
        if (std::fclose(stdout) != 0)
            throw dmiscan::cli::StdoutError("write error on standard output: " + std::string(std::strerror(errno)));
    } catch (const dmiscan::cli::StdoutError &e) {
        dmiscan::err() << "dmiscan: " << e.what() << "\n";
        return 2;
    } catch (const std::bad_alloc &) {
        // The run itself (not one machine, which is reported for itself) ran out.
        static const char kMessage[] = "dmiscan: out of memory\n";
        try {
            dmiscan::err() << kMessage << std::flush;
        } catch (const std::bad_alloc &) {  // no memory for the stream either
            if (write(STDERR_FILENO, kMessage, sizeof kMessage - 1) < 0) {
            }
        }
        return 2;
    } catch (const std::exception &e) {  // a resource the run needs, refused (poll, a descriptor)
        dmiscan::err() << "dmiscan: " << e.what() << "\n";
        return 2;
    }
    return status;
}
