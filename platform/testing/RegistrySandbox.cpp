#include <platform/testing/RegistrySandbox.h>

#include <platform/Registry.h>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>

#include <cstdlib>

namespace platform::testing {

RegistrySandbox::RegistrySandbox() : mRoot(mDirectory.path())
{
    if (const char* saved = std::getenv(Registry::ROOT_VARIABLE))
        mSavedRoot = saved;
    ::setenv(Registry::ROOT_VARIABLE, mRoot.c_str(), 1);
}

RegistrySandbox::~RegistrySandbox()
{
    if (mSavedRoot)
        ::setenv(Registry::ROOT_VARIABLE, mSavedRoot->c_str(), 1);
    else
        ::unsetenv(Registry::ROOT_VARIABLE);
}

std::string RegistrySandbox::keyDirectory(const std::string& keyPath) const
{
    std::string directory = mRoot;
    std::string::size_type start = 0;
    for (;;)
    {
        const auto end = keyPath.find('\\', start);
        directory += "/" + keyPath.substr(start, end == std::string::npos ? end : end - start);
        if (end == std::string::npos)
            return directory;
        start = end + 1;
    }
}

void RegistrySandbox::createKey(const std::string& keyPath)
{
    Poco::File(keyDirectory(keyPath)).createDirectories();
}

void RegistrySandbox::setString(const std::string& keyPath, const std::string& valueName,
                                const std::string& text)
{
    createKey(keyPath);
    Poco::FileOutputStream out(keyDirectory(keyPath) + "/" + valueName,
                               std::ios::out | std::ios::trunc | std::ios::binary);
    out << text;
    out.close();
}

void RegistrySandbox::removeValue(const std::string& keyPath, const std::string& valueName)
{
    Poco::File file(keyDirectory(keyPath) + "/" + valueName);
    if (file.exists())
        file.remove();
}

} // namespace platform::testing
