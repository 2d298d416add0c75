#include <platform/RegistryConfiguration.h>

#include <platform/Registry.h>

#include <Poco/Exception.h>

#include <algorithm>
#include <utility>

namespace platform {

namespace {

// "a.b" -> "<key>\a\b"; "" -> the key itself.
std::string subkeyPath(const std::string& keyPath, std::string dottedName)
{
    if (dottedName.empty())
        return keyPath;
    std::replace(dottedName.begin(), dottedName.end(), '.', '\\');
    return keyPath + "\\" + dottedName;
}

// "a.b.Value" -> key path "<key>\a\b" and value name "Value".
std::pair<std::string, std::string> splitName(const std::string& keyPath, const std::string& name)
{
    const auto lastDot = name.rfind('.');
    if (lastDot == std::string::npos)
        return {keyPath, name};
    return {subkeyPath(keyPath, name.substr(0, lastDot)), name.substr(lastDot + 1)};
}

} // namespace

RegistryConfiguration::RegistryConfiguration(const std::string& keyPath) : mKeyPath(keyPath) {}

RegistryConfiguration::~RegistryConfiguration() = default;

bool RegistryConfiguration::getRaw(const std::string& name, std::string& value) const
{
    const auto [key, valueName] = splitName(mKeyPath, name);
    const auto text = Registry::readString(key, valueName);
    if (!text)
        return false;
    value = *text;
    return true;
}

std::string RegistryConfiguration::readProblem(const std::string& name) const
{
    const auto [key, valueName] = splitName(mKeyPath, name);
    std::string problem;
    Registry::readString(key, valueName, &problem);
    return problem;
}

void RegistryConfiguration::setRaw(const std::string& name, const std::string&)
{
    throw Poco::NotImplementedException("the registry is read-only here", name);
}

void RegistryConfiguration::enumerate(const std::string& name, Keys& range) const
{
    const std::string key = subkeyPath(mKeyPath, name);
    std::vector<std::string> names = Registry::subkeyNames(key);
    for (std::string& value : Registry::valueNames(key))
        names.push_back(std::move(value));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    range.assign(names.begin(), names.end());
}

} // namespace platform
