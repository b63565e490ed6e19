// The manual page of maelstrand, written from the command-line definition (cli/app.h): the
// same commands, options and texts as --help, in the roff of man(7).
//
// Threading: pure function of the definition.
#pragma once

#include <ostream>

#include <CLI/CLI.hpp>

namespace maelstrand::cli {

void write_man_page(const CLI::App& app, std::ostream& out);

}  // namespace maelstrand::cli
