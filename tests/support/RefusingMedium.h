#pragma once

// A volume that refuses files for as long as a test wants, as a real one
// does when it is read-only, denies access or is full, in front of the
// medium's own hook (a simulated card's firmware).

#include "ForwardingMedium.h"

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
class RefusingMedium : public ForwardingMedium
{
public:
    enum class Refusal
    {
        NONE,
        CREATE,   // an open that may create the file (read-only, access denied, no room for the file)
        GROW,     // a write that would make the file larger (a full volume)
    };

    RefusingMedium(std::string hostRoot, std::shared_ptr<platform::MediumHook> medium)
        : ForwardingMedium(std::move(medium)), mHostRoot(std::move(hostRoot))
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
        return ForwardingMedium::beforeOpen(relativePath, create);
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
        return ForwardingMedium::beforeWrite(relativePath, offset, length);
    }

private:
    bool applies(const std::string& relativePath) const { return relativePath.rfind(mPrefix, 0) == 0; }
    std::uint64_t sizeOf(const std::string& relativePath) const
    {
        const Poco::File file(mHostRoot + "/" + relativePath);
        return file.exists() ? static_cast<std::uint64_t>(file.getSize()) : 0;
    }

    const std::string mHostRoot;
    mutable std::mutex mMutex;
    Refusal mRefusal = Refusal::NONE;
    DWORD mError = ERROR_SUCCESS;
    std::string mPrefix;
    std::size_t mOpens = 0;
    std::size_t mRefusals = 0;
};
