#pragma once

// Environment variables changed for a test and put back when it ends: test
// binaries also run whole, every test after others in one process.

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>

/// Each variable that set() or unset() touched gets back the value it had
/// before the first touch, or is removed again when it had none, when the
/// guard goes. TZ is read again then (tzset).
class ScopedEnvironment
{
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : mSaved)
        {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        if (mSaved.count("TZ") != 0)
            ::tzset();
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const std::string& name, const std::string& value)
    {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name)
    {
        remember(name);
        ::unsetenv(name.c_str());
    }
    /// Sets the variable, or removes it for a null value.
    void set(const std::string& name, const char* value)
    {
        if (value)
            set(name, std::string(value));
        else
            unset(name);
    }

private:
    void remember(const std::string& name)
    {
        if (mSaved.count(name) != 0)
            return;
        const char* value = std::getenv(name.c_str());
        mSaved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }

    std::map<std::string, std::optional<std::string>> mSaved;
};
