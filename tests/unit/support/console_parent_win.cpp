// A stand-in for the program as a user runs it from a console switched to
// UTF-8 ("chcp 65001"): it sets its console's output code page to 65001, runs
// reg.exe through runProgram with its own arguments, and prints its console's
// code page on a first line ("console 65001"), then what runProgram read, as
// UTF-8. The platform tests start it with no window, so it has a console of
// its own, under Wine as on Windows.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/platform.hpp"

int main(int argc, char** argv) {
    SetConsoleOutputCP(CP_UTF8);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const kestrune::platform::ProgramResult r = kestrune::platform::runProgram("reg.exe", args);
    const std::string out =
        "console " + std::to_string(GetConsoleOutputCP()) + "\n" + (r.ran ? r.output : std::string("did not run\n"));
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
    return r.ran ? 0 : 1;
}
