/*
 * Turns the CLI11 command definition into a roff manual page. write_man_page() goes through the
 * subcommands twice, first for the synopsis lines and then for their descriptions, positionals and
 * options. The footer text is parsed for the notes and exit codes, while the environment section
 * is written out by hand. Texts from the definition pass through roff() to keep their characters
 * from acting as markup.
 */
#include "cli/man_page.h"

#include <sstream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "core/version.h"

namespace maelstrand::cli {
namespace {

// Text as roff shows it literally: backslashes and minus signs escaped, and no line that starts
// with a control character.
std::string roff(const std::string& text) {
    std::string out;
    bool line_start = true;
    for (char c : text) {
        // A dot or quote at the start of a line would be taken as a request; the zero-width \& in
        // front prevents that. For example, ".a-b" becomes "\&.a\-b".
        if (line_start && (c == '.' || c == '\''))
            out += "\\&";
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
        line_start = c == '\n';
    }
    return out;
}

// An option with a positional name counts as positional even if it also has flags, so the two
// calls split the options without overlap.
std::vector<const CLI::Option*> options_of(const CLI::App& command, bool positional) {
    return command.get_options(
        [positional](const CLI::Option* option) { return option->get_positional() == positional; });
}

std::string synopsis(const CLI::App& command) {
    std::string text = "\\fB" + roff(std::string(PROGRAM_NAME) + " " + command.get_name()) +
                       "\\fR [\\fIOPTIONS\\fR]";
    for (const auto* positional : options_of(command, true)) {
        std::string name = positional->get_name();
        // A positional that accepts several values gets dots after its name, as in "[FILE...]".
        bool many = positional->get_items_expected_max() > 1;
        text += " [\\fI" + roff(name) + "\\fR" + (many ? "..." : "") + "]";
    }
    return text;
}

void write_options(const CLI::App& command, std::ostream& out) {
    for (const auto* option : options_of(command, false)) {
        std::string names = option->get_name(false, true);
        if (names == "-h,--help")
            continue;  // every command has it; the synopsis names it once
        out << ".TP\n\\fB" << roff(names) << "\\fR";
        // A type size of 0 marks a plain flag, which takes no value and so shows no placeholder.
        if (option->get_type_size() != 0 && !option->get_type_name().empty())
            out << " \\fI" << roff(option->get_type_name()) << "\\fR";
        out << "\n" << roff(option->get_description()) << "\n";
    }
}

// The footer is the notes paragraph, then the exit codes as "Exit codes: 0 done; 1 ...".
void write_footer(const std::string& footer, std::ostream& out) {
    std::istringstream lines(footer);
    std::string line;
    while (std::getline(lines, line)) {
        static const std::string exit_codes = "Exit codes: ";
        if (!line.starts_with(exit_codes)) {
            if (!line.empty())
                out << ".PP\n" << roff(line) << "\n";
            continue;
        }
        out << ".SH EXIT STATUS\n";
        // "Exit codes: 0 done; 1 failed." becomes "0 done; 1 failed", then the items "0 done" and
        // " 1 failed". The leading space is erased, and the first space left parts the code from
        // its meaning.
        std::string rest = line.substr(exit_codes.size());
        if (!rest.empty() && rest.back() == '.')
            rest.pop_back();
        std::istringstream items(rest);
        for (std::string item; std::getline(items, item, ';');) {
            item.erase(0, item.find_first_not_of(' '));
            auto space = item.find(' ');
            // An item without a space becomes a tag with an empty text, since substr(0, npos)
            // takes it whole.
            out << ".TP\n\\fB" << roff(item.substr(0, space)) << "\\fR\n"
                << roff(space == std::string::npos ? "" : item.substr(space + 1)) << "\n";
        }
    }
}

}  // namespace

void write_man_page(const CLI::App& app, std::ostream& out) {
    std::string description = app.get_description();
    std::string prefix = std::string(PROGRAM_NAME) + ": ";
    // The NAME line below already starts with the program name, so a description that repeats it
    // is cut.
    if (description.starts_with(prefix))
        description.erase(0, prefix.size());
    out << ".TH MAELSTRAND 1 \"\" \"" << PROGRAM_NAME << " " << APP_VERSION
        << "\" \"User Commands\"\n"
        << ".SH NAME\n"
        << PROGRAM_NAME << " \\- " << roff(description) << "\n"
        << ".SH SYNOPSIS\n";
    // The filter form returns the defined subcommands; without a filter CLI11 returns those found
    // while parsing, which may be none here.
    auto commands = app.get_subcommands([](const CLI::App*) { return true; });
    for (const auto* command : commands)
        out << synopsis(*command) << "\n.br\n";
    out << "\\fB" << PROGRAM_NAME << "\\fR \\fB\\-\\-version\\fR | \\fB\\-\\-help\\fR\n";
    out << ".SH COMMANDS\n";
    for (const auto* command : commands) {
        out << ".SS " << command->get_name() << "\n" << roff(command->get_description()) << "\n";
        for (const auto* positional : options_of(*command, true))
            out << ".TP\n\\fI" << roff(positional->get_name()) << "\\fR\n"
                << roff(positional->get_description()) << "\n";
        write_options(*command, out);
    }
    out << ".SH NOTES\n";
    // The exit codes line opens a new section, so it has to come last in the footer; a paragraph
    // after it would land under EXIT STATUS.
    write_footer(app.get_footer(), out);
    // These texts bypass roff(), so their minus signs are escaped by hand, and a new variable must
    // be added here as well.
    out << ".SH ENVIRONMENT\n"
        << ".TP\n\\fBMAELSTRAND_INVITE\\fR\nThe invite or pair code, when none is given "
           "otherwise.\n"
        << ".TP\n\\fBMAELSTRAND_RELAY_KEY\\fR\nThe relay's access key, without "
           "\\-\\-relay\\-key\\-file.\n"
        << ".TP\n\\fBMAELSTRAND_ACCOUNT_KEY\\fR\nThe account credential for \\fBinvite\\fR, "
           "without "
           "\\-\\-account\\-key\\-file.\n";
}

}  // namespace maelstrand::cli
