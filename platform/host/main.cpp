// kshost: runs a driver library in the driver host and sends it I/O control
// requests read from standard input. See usage() for the commands.

#include <host/DriverHost.h>

#include <cctype>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <string>

using namespace platform;
using namespace platform::host;

namespace {

void usage()
{
    std::cerr <<
        "usage: kshost --clsid {GUID} [--timeout-ms N] <driver library>\n"
        "Starts the driver, then reads commands from standard input, one a line:\n"
        "  send <code> <input hex|-> <output size>   dispatch a request; prints its id\n"
        "  ioctl <code> <input hex|-> <output size>  send and wait for it\n"
        "  wait <id> [<milliseconds>]                wait for a request\n"
        "  cancel <id>                               cancel a request\n"
        "  quit                                      shut down (as does end of input)\n"
        "Numbers are decimal or hexadecimal with 0x (0x310008); input hex is e.g.\n"
        "08010000. --timeout-ms (default 5000) bounds each wait and the shut-down.\n"
        "Exit status 0 after a clean shut-down, 1 when problems were found, 2 for a\n"
        "usage error or when the driver could not be started.\n";
}

/// A whole number in decimal, or in hexadecimal after "0x", no greater than
/// max; nullopt for anything else (signs, blanks, trailing characters).
std::optional<unsigned long long> parseNumber(const std::string& text, unsigned long long max)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty())
        return std::nullopt;
    unsigned long long value = 0;
    const unsigned base = hex ? 16 : 10;
    for (char c : digits)
    {
        const auto u = static_cast<unsigned char>(c);
        if (hex ? !std::isxdigit(u) : !std::isdigit(u))
            return std::nullopt;
        const unsigned digit = std::isdigit(u) ? u - '0' : std::tolower(u) - 'a' + 10;
        if (value > (max - digit) / base)
            return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

/// The number, or std::invalid_argument with "not <what>: <text>".
unsigned long long number(const std::string& text, unsigned long long max, const char* what)
{
    const auto value = parseNumber(text, max);
    if (!value)
        throw std::invalid_argument(std::string("not ") + what + ": " + text);
    return *value;
}

// Waits are counted in milliseconds of a DWORD, as the platform's waits take them.
constexpr unsigned long long MAX_MILLISECONDS = 0xFFFFFFFFu;

std::optional<std::vector<BYTE>> parseHex(const std::string& text)
{
    std::vector<BYTE> bytes;
    if (text == "-")
        return bytes;
    if (text.size() % 2 != 0)
        return std::nullopt;
    for (std::size_t i = 0; i < text.size(); i += 2)
    {
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            return std::nullopt;
        bytes.push_back(static_cast<BYTE>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string toHex(const std::vector<BYTE>& bytes)
{
    std::string text;
    char digits[3];
    for (BYTE b : bytes)
    {
        std::snprintf(digits, sizeof digits, "%02X", b);
        text += digits;
    }
    return text;
}

void printResult(ULONG id, const std::optional<umdf::RequestResult>& result)
{
    if (!result)
    {
        std::cout << "request " << id << ": pending" << std::endl;
        return;
    }
    std::cout << "request " << id << ": status " << umdf::hresultText(result->status)
              << " information " << result->information << " output "
              << (result->output.empty() ? "-" : toHex(result->output)) << std::endl;
}

} // namespace

int main(int argc, char** argv)
{
    HostOptions options;
    bool haveClass = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--clsid" && i + 1 < argc)
        {
            const auto guid = guidFromString(argv[++i]);
            if (!guid)
            {
                std::cerr << "kshost: not a class id: " << argv[i] << "\n";
                return 2;
            }
            options.driverClass = *guid;
            haveClass = true;
        }
        else if (arg == "--timeout-ms" && i + 1 < argc)
        {
            const auto timeout = parseNumber(argv[++i], MAX_MILLISECONDS);
            if (!timeout)
            {
                std::cerr << "kshost: not a number of milliseconds: " << argv[i] << "\n";
                usage();
                return 2;
            }
            options.completionTimeout = std::chrono::milliseconds(*timeout);
        }
        else if (!arg.empty() && arg[0] != '-' && options.libraryPath.empty())
            options.libraryPath = arg;
        else
        {
            usage();
            return 2;
        }
    }
    if (!haveClass || options.libraryPath.empty())
    {
        usage();
        return 2;
    }

    DriverHost host(options);
    try
    {
        host.start();
    }
    catch (const std::exception& e)
    {
        std::cerr << "kshost: " << e.what() << "\n";
        return 2;
    }
    for (const auto& iface : host.deviceInterfaces())
        std::cout << "device interface " << guidToString(iface.interfaceClass) << std::endl;

    std::map<ULONG, IoControl> requests;
    const auto waitLimit = options.completionTimeout;
    std::string line;
    while (std::getline(std::cin, line))
    {
        std::istringstream in(line);
        std::string command;
        if (!(in >> command) || command[0] == '#')
            continue;
        try
        {
            if (command == "quit")
                break;
            if (command == "send" || command == "ioctl")
            {
                std::string code, hex, size;
                if (!(in >> code >> hex >> size))
                    throw std::invalid_argument("expected: " + command +
                                                " <code> <input hex|-> <output size>");
                const auto controlCode =
                    static_cast<ULONG>(number(code, 0xFFFFFFFFu, "a control code"));
                const auto input = parseHex(hex);
                if (!input)
                    throw std::invalid_argument("not hex bytes: " + hex);
                const auto outputSize = static_cast<SIZE_T>(
                    number(size, std::numeric_limits<SIZE_T>::max(), "an output size"));
                IoControl request = host.sendIoControl(controlCode, *input, outputSize);
                requests.emplace(request.id(), request);
                if (command == "send")
                    std::cout << "request " << request.id() << std::endl;
                else
                    printResult(request.id(), request.wait(waitLimit));
            }
            else if (command == "wait" || command == "cancel")
            {
                std::string idText, millisecondsText;
                if (!(in >> idText))
                    throw std::invalid_argument("expected: " + command + " <id>");
                const auto id = static_cast<ULONG>(number(idText, 0xFFFFFFFFu, "a request id"));
                auto milliseconds = static_cast<unsigned long long>(waitLimit.count());
                if (command == "wait" && in >> millisecondsText)
                    milliseconds =
                        number(millisecondsText, MAX_MILLISECONDS, "a number of milliseconds");
                const auto found = requests.find(id);
                if (found == requests.end())
                    throw std::invalid_argument("no request " + std::to_string(id));
                if (command == "cancel")
                    std::cout << "request " << id
                              << (found->second.cancel() ? ": cancelled" : ": not cancelled")
                              << std::endl;
                else
                    printResult(id, found->second.wait(std::chrono::milliseconds(milliseconds)));
            }
            else
                throw std::invalid_argument("unknown command: " + command);
        }
        catch (const std::exception& e)
        {
            std::cerr << "kshost: " << e.what() << "\n";
        }
    }

    const auto problems = host.stop();
    for (const auto& problem : problems)
        std::cerr << "kshost: " << problem << "\n";
    return problems.empty() ? 0 : 1;
}
