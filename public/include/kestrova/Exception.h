#pragma once

#include <exception>
#include <string>

namespace kestrova {

/// Base of every failure the library reports. Carries its type and one
/// message text; nothing else. Thrown by value, caught by reference.
class Exception : public std::exception
{
public:
    explicit Exception(const std::string& message) : mMessage(message) {}
    Exception(const Exception& other) = default;
    ~Exception() override = default;

    const char* what() const noexcept override { return mMessage.c_str(); }

    /// The class name as it stands in log lines.
    static const char* name() { return "Exception"; }

private:
    std::string mMessage;
};

// Declares an exception class: the two constructors of the base and its name.
#define KS_DECLARE_EXCEPTION(Class, Base)                                   \
    class Class : public Base                                               \
    {                                                                       \
    public:                                                                 \
        explicit Class(const std::string& message) : Base(message) {}       \
        Class(const Class& other) = default;                                \
        static const char* name() { return #Class; }                        \
    }

KS_DECLARE_EXCEPTION(NullPointerException, Exception);
KS_DECLARE_EXCEPTION(InternalErrorException, Exception);
KS_DECLARE_EXCEPTION(PrivateImplementationNotFoundException, InternalErrorException);
KS_DECLARE_EXCEPTION(NotImplementedException, InternalErrorException);
KS_DECLARE_EXCEPTION(NotSupportedException, Exception);
KS_DECLARE_EXCEPTION(InvalidDeviceException, Exception);
KS_DECLARE_EXCEPTION(InvalidStateException, Exception);
KS_DECLARE_EXCEPTION(TimeoutException, Exception);
KS_DECLARE_EXCEPTION(CanceledException, Exception);
KS_DECLARE_EXCEPTION(LengthException, Exception);
KS_DECLARE_EXCEPTION(InvalidParameterException, Exception);
KS_DECLARE_EXCEPTION(InvalidHandleException, Exception);
KS_DECLARE_EXCEPTION(IOException, Exception);
KS_DECLARE_EXCEPTION(InvalidDataException, Exception);
KS_DECLARE_EXCEPTION(InvalidParsingException, Exception);

} // namespace kestrova
