#pragma once

#include <kestrova/Stringifiable.h>

#include <cstdint>
#include <string>

namespace kestrova {

/// A Windows error code with the system's text for it. A value; no logger.
class ErrNo : public Stringifiable
{
public:
    /// The calling thread's last error. Call it before anything that could
    /// change that error. Never fails: a code without text gets an empty
    /// message, and code 0 always does.
    static ErrNo lastError();

    ErrNo(std::uint32_t code, const std::string& message);
    ErrNo(const ErrNo& other) = default;
    ErrNo& operator=(const ErrNo& other) = default;

    /// "[Win32LastError: 2 (0x2)] 'text'".
    std::string toString() const override;
    ~ErrNo() override = default;
    virtual std::uint32_t getCode() const;
    virtual std::string getMessage() const;

private:
    std::uint32_t mCode;
    std::string mMessage;
};

} // namespace kestrova
