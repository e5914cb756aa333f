// Writing the audit's page: a file checked before the audit starts and
// written only once the work has succeeded, so that no run leaves a
// partial page, follows a link or overwrites one of its own inputs.
#pragma once

#include <string>
#include <vector>

namespace dmiscan::diag {

class PageFile {
public:
    // Refuses (InputError naming the file and why) a path that is a
    // symbolic link, a FIFO, a device, a socket or a directory; a path
    // that is one of the inputs or lies inside a directory given as one (a
    // later audit of that directory would read the page as a machine); a
    // path whose directory does not exist or cannot be written. Creates
    // nothing.
    PageFile(const std::string &path, const std::vector<std::string> &inputs);

    // Writes the bytes to a new file beside the path (a dot file, so no
    // directory walk takes it for a machine) and renames it over the path:
    // an existing regular file is replaced whole or not at all. The new
    // file keeps an existing file's permission bits, else 0666 less the
    // umask. A failed write, a full disk, a file-size limit or a signal
    // during the write removes the new file and leaves the path as it was.
    // InputError on failure.
    void write(const std::string &bytes) const;

    const std::string &path() const { return path_; }

private:
    std::string path_;
};

}  // namespace dmiscan::diag
