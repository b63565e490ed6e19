// The client's pieces that need no session: the command-line definition and what is made from
// it (the suggestion for a mistyped command, the completion scripts, which are written by hand
// and must not fall behind the options, and the manual page), the chat's slash commands and the
// redaction of --json output.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/app.h"
#include "cli/chat_input.h"
#include "cli/console.h"
#include "cli/man_page.h"
#include "tests/support/files.h"

namespace maelstrand::cli {
namespace {

// Names come from the same CLI definition the program parses with. Swapped letters ("sned",
// "caht", "recieve") and a dropped last letter ("invit") still find their command, while "recv",
// three letters short, and "c", although it begins two commands, get no suggestion.
TEST(CommandLine, AMistypedCommandGetsTheClosestName) {
    CommandLine command_line;
    std::vector<std::string> names = command_names(command_line.app);
    // The comparison is exact and ordered, so adding, renaming or moving a subcommand means
    // changing this list too.
    EXPECT_EQ(names, (std::vector<std::string>{"code", "invite", "send", "receive", "chat"}));
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"sned", "send"},    {"recieve", "receive"},  {"recv", std::nullopt}, {"caht", "chat"},
        {"invit", "invite"}, {"xyzzy", std::nullopt}, {"c", std::nullopt},
    };
    for (const auto& [word, expected] : cases)
        EXPECT_EQ(closest_command(word, names), expected) << word;
}

TEST(CommandLine, CompletionScriptsAndTheManualPageNameEveryCommandAndOption) {
    CommandLine command_line;
    const std::string bash =
        test::read_whole_file(MAELSTRAND_SOURCE_DIR "/cli/completion/maelstrand.bash");
    const std::string zsh =
        test::read_whole_file(MAELSTRAND_SOURCE_DIR "/cli/completion/_maelstrand");
    std::ostringstream man;
    write_man_page(command_line.app, man);
    // The filter that accepts everything is needed: without one, CLI11 returns only the
    // subcommands seen while parsing. Nothing is parsed here, so the loop would pass without
    // checking anything.
    for (const auto* command :
         command_line.app.get_subcommands([](const CLI::App*) { return true; })) {
        EXPECT_NE(bash.find(command->get_name()), std::string::npos) << command->get_name();
        // The zsh search is for the name, a backslash and a colon, as in "send\:", so the bare
        // word elsewhere in the script does not count.
        EXPECT_NE(zsh.find(command->get_name() + "\\:"), std::string::npos) << command->get_name();
        for (const auto* option : command->get_options()) {
            if (option->get_positional())
                continue;
            // With these arguments CLI11 joins the names with commas, short ones before long ones,
            // so the part after the last comma is a long name if there is one. Without a comma,
            // rfind gives npos, adding 1 wraps to 0 and the whole name is kept.
            std::string name = option->get_name(false, true);
            name = name.substr(name.rfind(',') + 1);  // the long name
            SCOPED_TRACE(command->get_name() + " " + name);
            EXPECT_NE(bash.find(name), std::string::npos);
            // The bracket that opens the zsh description marks the end of the name, so a longer
            // option starting with the same letters cannot match.
            EXPECT_NE(zsh.find(name + "["), std::string::npos);
            // The page writes each dash as "\-", so "--help" has to be searched for as "\-\-help".
            std::string escaped;
            for (char c : name)
                escaped += c == '-' ? std::string("\\-") : std::string(1, c);
            EXPECT_NE(man.str().find(escaped), std::string::npos);
        }
    }
}

TEST(ChatInput, SlashCommandsAreKnownOrRefusedAndPathsMayBeQuoted) {
    using Kind = ChatInput::Kind;
    struct Case {
        std::string line;
        Kind kind;
        std::string text;
        std::vector<std::string> paths;
    };
    // An unknown command keeps only its first word in text, and a malformed line puts the message
    // there. An unquoted path with spaces stays one path, whereas the line with quotes splits into
    // three.
    const std::vector<Case> cases = {
        {"   ", Kind::empty, "", {}},
        {"  hello there  ", Kind::message, "hello there", {}},
        {"//etc is a folder", Kind::message, "/etc is a folder", {}},
        {"/help", Kind::help, "", {}},
        {"/quit", Kind::quit, "", {}},
        {"/sned a.txt", Kind::unknown, "/sned", {}},
        {"/", Kind::unknown, "/", {}},
        {"/send", Kind::send, "", {}},
        {"/send my notes.txt", Kind::send, "", {"my notes.txt"}},
        {"/send \"my notes.txt\" 'photos 2024' c",
         Kind::send,
         "",
         {"my notes.txt", "photos 2024", "c"}},
        {"/send \"say \\\"hi\\\".txt\"", Kind::send, "", {"say \"hi\".txt"}},
        {"/send a\\ b.txt", Kind::send, "", {"a b.txt"}},
        {"/send \"open", Kind::malformed, "A quote is not closed.", {}},
    };
    for (const auto& c : cases) {
        ChatInput input = parse_chat_input(c.line);
        EXPECT_EQ(input.kind, c.kind) << c.line;
        EXPECT_EQ(input.text, c.text) << c.line;
        EXPECT_EQ(input.paths, c.paths) << c.line;
    }
}

TEST(JsonOutput, SecretsAreRedactedAtAnyDepth) {
    json offer_event = {{"offer",
                         {{"file_id", "f"},
                          {"filename", "a.bin"},
                          {"salt", "s"},
                          {"direct_transfer",
                           {{"protocol", "p"}, {"token", "one-time"}, {"endpoints", {"h:1"}}}}}}};
    json redacted = redact_secrets(offer_event);
    EXPECT_EQ(redacted["offer"]["direct_transfer"]["token"], "[redacted]");
    // Values beside the token must come through unchanged.
    EXPECT_EQ(redacted["offer"]["direct_transfer"]["endpoints"], json({"h:1"}));
    EXPECT_EQ(redacted["offer"]["filename"], "a.bin");
    // Here the root is an array and the key is a different one.
    EXPECT_EQ(redact_secrets(json::array({{{"relay_token", "t"}}}))[0]["relay_token"],
              "[redacted]");
    // Searching the whole dump also catches a copy of the token left under another key.
    EXPECT_EQ(redacted.dump().find("one-time"), std::string::npos);
}

}  // namespace
}  // namespace maelstrand::cli
