#pragma once

// A volume that refuses files for as long as a test wants, as a real one
// does when it is read-only, denies access or is full, in front of the
// medium's own hook (a simulated card's firmware).

#include <platform/MediumHook.h>

#include <Poco/File.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

/// Registered in place of the medium's hook (platform::setMediumHook with
/// the drive's host root); every call it lets through goes on to that hook.
/// Refusals apply to files whose path below the root begins with a prefix
/// ("" for every file) and leave the file untouched, as the file layer does
/// with a hook's refusal.
class RefusingMedium : public platform::MediumHook
{
public:
    enum class Refusal
    {
        NONE,
        CREATE,   // an open that may create the file (read-only, access denied, no room for the file)
        GROW,     // a write that would make the file larger (a full volume)
    };

    RefusingMedium(std::string hostRoot, std::shared_ptr<platform::MediumHook> medium)
        : mHostRoot(std::move(hostRoot)), mMedium(std::move(medium))
    {
    }

    void refuse(Refusal refusal, DWORD error, std::string pathPrefix = "")
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRefusal = refusal;
        mError = error;
        mPrefix = std::move(pathPrefix);
    }
    void allow() { refuse(Refusal::NONE, ERROR_SUCCESS); }

    /// Opens of files below the prefix so far, refused ones included.
    std::size_t opens() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mOpens;
    }
    std::size_t refusals() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRefusals;
    }

    DWORD beforeOpen(const std::string& relativePath, bool create) override
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (applies(relativePath))
            {
                ++mOpens;
                if (mRefusal == Refusal::CREATE && create)
                {
                    ++mRefusals;
                    return mError;
                }
            }
        }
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
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mRefusal == Refusal::GROW && applies(relativePath) && offset + length > sizeOf(relativePath))
            {
                ++mRefusals;
                return mError;
            }
        }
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
    bool applies(const std::string& relativePath) const { return relativePath.rfind(mPrefix, 0) == 0; }
    std::uint64_t sizeOf(const std::string& relativePath) const
    {
        const Poco::File file(mHostRoot + "/" + relativePath);
        return file.exists() ? static_cast<std::uint64_t>(file.getSize()) : 0;
    }

    const std::string mHostRoot;
    const std::shared_ptr<platform::MediumHook> mMedium;
    mutable std::mutex mMutex;
    Refusal mRefusal = Refusal::NONE;
    DWORD mError = ERROR_SUCCESS;
    std::string mPrefix;
    std::size_t mOpens = 0;
    std::size_t mRefusals = 0;
};
