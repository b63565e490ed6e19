// maelstrand: the command-line client of Maelstrand Transfer, on the same engine as the desktop
// client: pair codes, invites, chat and file transfer from a terminal or a script.
#include "cli/app.h"

#ifdef _WIN32
#include <windows.h>
// after windows.h, which defines the types it uses
#include <shellapi.h>

#include <string>
#include <vector>

namespace {

// The command line as the system holds it (UTF-16), in UTF-8, as every text of the engine is.
std::vector<std::string> utf8_arguments() {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    if (!wide)
        return out;
    for (int i = 0; i < count; ++i) {
        int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
        if (size > 0)
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
        text.resize(text.size() - 1);  // the terminating NUL
        out.push_back(std::move(text));
    }
    LocalFree(wide);
    return out;
}

}  // namespace
#endif

int main(int argc, char** argv) {
    maelstrand::cli::CommandLine command_line;
#ifdef _WIN32
    std::vector<std::string> arguments = utf8_arguments();
    std::vector<char*> pointers;
    for (auto& argument : arguments)
        pointers.push_back(argument.data());
    if (!pointers.empty()) {
        argc = static_cast<int>(pointers.size());
        pointers.push_back(nullptr);
        argv = pointers.data();
    }
#endif
    return command_line.run(argc, argv);
}
