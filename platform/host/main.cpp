// kshost: runs a driver library in the driver host and sends it I/O control
// requests read from standard input. See usage() for the commands.

#include <host/DriverHost.h>

#include <cctype>
#include <cstdio>
#include <iostream>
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
        "Codes are numbers (0x310008) ; input hex is e.g. 08010000.\n"
        "Exit status 0 after a clean shut-down, 1 when problems were found, 2 when\n"
        "the driver could not be started.\n";
}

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
            options.completionTimeout = std::chrono::milliseconds(std::stoul(argv[++i]));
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
    catch (const DriverLoadError& e)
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
                std::string code, hex;
                SIZE_T outputSize = 0;
                if (!(in >> code >> hex >> outputSize))
                    throw std::invalid_argument("expected: " + command +
                                                " <code> <input hex|-> <output size>");
                const auto input = parseHex(hex);
                if (!input)
                    throw std::invalid_argument("not hex bytes: " + hex);
                IoControl request = host.sendIoControl(
                    static_cast<ULONG>(std::stoul(code, nullptr, 0)), *input, outputSize);
                requests.emplace(request.id(), request);
                if (command == "send")
                    std::cout << "request " << request.id() << std::endl;
                else
                    printResult(request.id(), request.wait(waitLimit));
            }
            else if (command == "wait" || command == "cancel")
            {
                ULONG id = 0;
                unsigned long milliseconds = static_cast<unsigned long>(waitLimit.count());
                if (!(in >> id))
                    throw std::invalid_argument("expected: " + command + " <id>");
                in >> milliseconds;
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
