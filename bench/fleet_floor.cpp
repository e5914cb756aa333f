// The floor of a fleet scan: list the directory once, read each dump whole,
// walk its table to the system structure and find the product name. No
// entry-point checks, no simulated machine, no output but a count: what any
// tool that reports a fleet's product names cannot do without.
//
// Usage: fleet_floor DIR   (prints "N dumps, M product names, S bytes of names")
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fw/le.h"
#include "fw/smbios.h"

namespace {

// The product name's length, or -1 when the walk does not reach one.
long product_name(const uint8_t *t, size_t n)
{
    size_t at = 0;
    while (at + fw::dmi_header::bytes <= n) {
        const uint8_t type = t[at + fw::dmi_header::type], len = t[at + fw::dmi_header::length];
        if (len < fw::dmi_header::bytes)
            return -1;
        size_t s = at + len;
        if (type == fw::entry::system && len > 5) {
            unsigned want = t[at + 5];
            for (unsigned k = 1; want && s < n && t[s]; ++k) {
                const size_t e = size_t(static_cast<const uint8_t *>(memchr(t + s, 0, n - s)) - t);
                if (k == want)
                    return long(e - s);
                s = e + 1;
            }
            return -1;
        }
        while (s + 1 < n && (t[s] || t[s + 1]))
            ++s;
        at = s + 2;
        if (type == fw::entry::end_of_table)
            break;
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: fleet_floor DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    DIR *d = opendir(dir.c_str());
    if (!d) {
        perror(dir.c_str());
        return 2;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());

    std::vector<uint8_t> buf(1 << 20);
    long found = 0, bytes = 0;
    for (const std::string &name : names) {
        const int fd = open((dir + "/" + name).c_str(), O_RDONLY);
        if (fd < 0)
            continue;
        const ssize_t n = read(fd, buf.data(), buf.size());
        close(fd);
        if (n < 0x20)
            continue;
        const uint8_t *p = buf.data();
        size_t len = 0;
        if (!memcmp(p, "_SM3_", 5))
            len = fw::le::get32(p + fw::smbios3_eps::max_size);
        else if (!memcmp(p, "_SM_", 4))
            len = fw::le::get16(p + fw::smbios_eps::dmi + fw::dmi_eps::size);
        len = std::min(len, size_t(n) - 0x20);
        const long l = product_name(p + 0x20, len);
        if (l >= 0) {
            ++found;
            bytes += l;
        }
    }
    printf("%zu dumps, %ld product names, %ld bytes of names\n", names.size(), found, bytes);
    return 0;
}
