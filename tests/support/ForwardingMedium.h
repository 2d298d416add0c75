#pragma once

// A medium hook that stands in front of another one (a simulated card's
// firmware) and passes every call on to it; a test's hook derives from it and
// overrides only the calls it watches or refuses.

#include <platform/MediumHook.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class ForwardingMedium : public platform::MediumHook
{
public:
    /// Without a medium behind it, it lets every call go on.
    explicit ForwardingMedium(std::shared_ptr<platform::MediumHook> medium) : mMedium(std::move(medium)) {}

    DWORD beforeOpen(const std::string& relativePath, bool create) override
    {
        return mMedium ? mMedium->beforeOpen(relativePath, create) : ERROR_SUCCESS;
    }
    void afterOpen(const std::string& relativePath, bool created) override
    {
        if (mMedium)
            mMedium->afterOpen(relativePath, created);
    }
    DWORD beforeRead(const std::string& relativePath, std::uint64_t offset, std::size_t length) override
    {
        return mMedium ? mMedium->beforeRead(relativePath, offset, length) : ERROR_SUCCESS;
    }
    DWORD beforeWrite(const std::string& relativePath, std::uint64_t offset, std::size_t length) override
    {
        return mMedium ? mMedium->beforeWrite(relativePath, offset, length) : ERROR_SUCCESS;
    }
    void afterWrite(const std::string& relativePath, std::uint64_t offset, const std::uint8_t* data,
                    std::size_t length) override
    {
        if (mMedium)
            mMedium->afterWrite(relativePath, offset, data, length);
    }
    void afterClose(const std::string& relativePath) override
    {
        if (mMedium)
            mMedium->afterClose(relativePath);
    }
    DWORD beforeDelete(const std::string& relativePath) override
    {
        return mMedium ? mMedium->beforeDelete(relativePath) : ERROR_SUCCESS;
    }
    void afterDelete(const std::string& relativePath) override
    {
        if (mMedium)
            mMedium->afterDelete(relativePath);
    }

private:
    const std::shared_ptr<platform::MediumHook> mMedium;
};
