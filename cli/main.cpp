// maelstrand: the command-line client of Maelstrand Transfer, on the same engine as the desktop
// client: pair codes, invites, chat and file transfer from a terminal or a script.
#include "cli/app.h"

int main(int argc, char** argv) {
    maelstrand::cli::CommandLine command_line;
    return command_line.run(argc, argv);
}
