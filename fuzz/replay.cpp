// fuzz_replay: runs inputs through a fuzz target without libFuzzer, so the
// ordinary build replays the kept regression cases and the seed corpus.
//
// usage: fuzz_replay TARGET PATH...   (each PATH a file or a directory of files)
// Exit status: 0 when every input passed, 2 on a usage error or when no
// input was found; a failing input aborts, naming itself first on stderr.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "targets.h"

namespace {

void collect(const std::string &path, std::vector<std::string> &files)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "fuzz_replay: %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(2);
    }
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &n : names)
        collect(path + "/" + n, files);
}

}  // namespace

int main(int argc, char **argv)
{
    const fuzz::Target *target = nullptr;
    for (const fuzz::Target &t : fuzz::targets())
        if (argc > 1 && t.name == std::string(argv[1]))
            target = &t;
    if (argc < 3 || !target) {
        std::fprintf(stderr, "usage: fuzz_replay TARGET PATH...\ntargets:");
        for (const fuzz::Target &t : fuzz::targets())
            std::fprintf(stderr, " %s", t.name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    std::vector<std::string> files;
    for (int i = 2; i < argc; i++)
        collect(argv[i], files);
    if (files.empty()) {
        std::fprintf(stderr, "fuzz_replay: %s: no inputs found\n", target->name);
        return 2;
    }
    for (const std::string &f : files) {
        std::ifstream in(f, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        if (!in.eof() && in.fail()) {
            std::fprintf(stderr, "fuzz_replay: %s: cannot read\n", f.c_str());
            return 2;
        }
        std::fprintf(stderr, "fuzz_replay: %s\n", f.c_str());
        target->one_input(bytes.data(), bytes.size());
    }
    std::printf("fuzz_replay: %s: %zu inputs passed\n", target->name, files.size());
    return 0;
}
