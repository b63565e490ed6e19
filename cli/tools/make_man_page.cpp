// Writes the manual page of maelstrand (the build runs this; see cli/man_page.h).
#include <fstream>
#include <iostream>

#include "cli/app.h"
#include "cli/man_page.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_man_page OUTPUT\n";
        return 2;
    }
    maelstrand::cli::CommandLine command_line;
    std::ofstream out(argv[1], std::ios::binary);
    maelstrand::cli::write_man_page(command_line.app, out);
    out.close();
    if (!out) {
        std::cerr << "could not write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
