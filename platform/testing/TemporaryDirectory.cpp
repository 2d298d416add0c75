#include <platform/testing/TemporaryDirectory.h>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace platform::testing {

TemporaryDirectory::TemporaryDirectory()
{
    std::string pattern = Poco::Path::temp() + "ks.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary directory from " + pattern + ": "
                                 + std::strerror(errno));
    mPath = name.data();
}

TemporaryDirectory::~TemporaryDirectory()
{
    try
    {
        Poco::File(mPath).remove(true);
    }
    catch (const Poco::Exception&)
    {
        // A directory left in the temporary folder harms no later test: no
        // later one can be given its name.
    }
}

} // namespace platform::testing
