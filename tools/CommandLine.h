#pragma once

// The command line of the small programs that start a run or a test step
// (the starter, the main job's launcher): options, then "--" and the
// command with its arguments. Each program is built alone from one source
// file, so this is a header alone. A command line that cannot be read ends
// the program with status 2, after the problem and the usage, each on a
// line of standard error headed by the program's name.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

class CommandLine
{
public:
    CommandLine(std::string program, std::string usage, int argc, char** argv)
        : mProgram(std::move(program)), mUsage(std::move(usage)), mArgc(argc), mArgv(argv)
    {
    }

    /// Takes the next option; false at "--" or at the end of the arguments.
    bool next(std::string& option)
    {
        if (++mIndex >= mArgc)
            return false;
        mOption = mArgv[mIndex];
        if (mOption == "--")
        {
            ++mIndex;
            return false;
        }
        option = mOption;
        return true;
    }

    /// The value that follows the option taken last.
    std::string value()
    {
        if (mIndex + 1 >= mArgc)
            refuse(mOption + " needs a value");
        return mArgv[++mIndex];
    }

    /// The value as seconds, from 0 to 86400.
    double seconds()
    {
        const std::string text = value();
        char* end = nullptr;
        const double result = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(result >= 0 && result <= 86400))
            refuse(mOption + " takes seconds from 0 to 86400, not '" + text + "'");
        return result;
    }

    /// What follows the options: the command and its arguments, ended by a
    /// null pointer for execvp.
    std::vector<char*> command()
    {
        std::vector<char*> result(mArgv + std::min(mIndex, mArgc), mArgv + mArgc);
        if (result.empty())
            refuse("no command given");
        result.push_back(nullptr);
        return result;
    }

    [[noreturn]] void refuse(const std::string& problem) const
    {
        const std::string text = mProgram + ": " + problem + "\n" + mProgram + ": usage: " + mUsage + "\n";
        // Nothing to do when the error output has gone.
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
        std::exit(2);
    }

private:
    const std::string mProgram;
    const std::string mUsage;
    const int mArgc;
    char** const mArgv;
    int mIndex = 0;
    std::string mOption;
};
