// The start-up code of a window program: it calls the program's WinMain
// with the program's module, no previous instance, the command line and
// the default show command, and ends the process with its result.

#include <platform/Win32Resource.h>
#include <platform/Win32Window.h>

#include <string>

int main(int argc, char** argv)
{
    std::string commandLine;
    for (int i = 1; i < argc; ++i)
    {
        if (i > 1)
            commandLine += ' ';
        commandLine += argv[i];
    }
    return WinMain(GetModuleHandleW(nullptr), nullptr, commandLine.data(), SW_SHOWDEFAULT);
}
