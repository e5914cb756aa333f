// Build-time writer of dmiscan's man page and bash completion:
//   dmiscan_gen_docs man|bash-completion OUT
#include <fstream>
#include <iostream>
#include <string>

#include "command.h"

// Turns the shared command tables into one documentation file, opening OUT only after arguments
// and tables pass, so those failures leave an existing file untouched.
int main(int argc, char **argv)
{
    // Any other argument count fails the next test, so argv[2] exists below.
    const std::string what = argc == 3 ? argv[1] : "";
    if (what != "man" && what != "bash-completion") {
        std::cerr << "usage: dmiscan_gen_docs man|bash-completion OUT\n";
        return 2;
    }
    if (const std::string p = dmiscan::cli::table_problems(); !p.empty()) {
        std::cerr << "dmiscan_gen_docs: the option or command table is unsound:\n" << p;
        return 1;
    }
    std::ofstream out(argv[2], std::ios::trunc);
    if (what == "man")
        dmiscan::cli::write_man_page(out);
    else
        dmiscan::cli::write_bash_completion(out);
    // Closing flushes the buffer, so the test below catches late write errors and a failed open.
    out.close();
    if (!out) {
        std::cerr << "dmiscan_gen_docs: " << argv[2] << ": cannot write\n";
        return 1;
    }
    return 0;
}
