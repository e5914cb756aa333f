// dmiscan's listing of one directory alone: its names in byte order through
// the same bounded sorter the fleet walk uses, nothing opened or read.
//
// Usage: list_names DIR   (prints "N names, R runs on file")
#include <cstdio>
#include <exception>

#include "fleet/dir_names.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: list_names DIR\n");
        return 2;
    }
    try {
        size_t bytes = 0;
        const dmiscan::DirNameStats st =
            dmiscan::for_each_name(argv[1], [&](std::string_view name, unsigned char) { bytes += name.size(); });
        std::printf("%zu names, %zu bytes of names, %zu runs on file\n", st.names, bytes, st.runs_on_file);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "list_names: %s\n", e.what());
        return 1;
    }
    return 0;
}
