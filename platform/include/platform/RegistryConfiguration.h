#pragma once

#include <Poco/Util/AbstractConfiguration.h>

#include <string>

namespace platform {

/// A read-only POCO configuration over one registry key (see Registry.h):
/// a dotted property name "sub.key.Value" names the value "Value" of the
/// subkey "sub\key". getString(name) throws Poco::NotFoundException for a
/// missing key or value, and for one that cannot be read, and gives "" for
/// an empty one. Every read goes to the registry afresh. Reference counted,
/// as every POCO configuration.
class RegistryConfiguration : public Poco::Util::AbstractConfiguration
{
public:
    /// The configuration of the key "HKEY_LOCAL_MACHINE\SOFTWARE\...". The key
    /// need not exist; nothing is read here.
    explicit RegistryConfiguration(const std::string& keyPath);

    const std::string& keyPath() const { return mKeyPath; }

    /// Why the value of the name cannot be read although something stands
    /// in its place (see Registry::readString); empty when it reads or is
    /// simply missing. Reads the registry afresh.
    std::string readProblem(const std::string& name) const;

protected:
    ~RegistryConfiguration() override;

    bool getRaw(const std::string& name, std::string& value) const override;
    /// Poco::NotImplementedException: the driver never writes its settings.
    void setRaw(const std::string& name, const std::string& value) override;
    void enumerate(const std::string& name, Keys& range) const override;

private:
    std::string mKeyPath;
};

} // namespace platform
