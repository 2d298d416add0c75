#pragma once

#include <kestrova/Exception.h>
#include <kestrova/Logger.h>
#include <kestrova/ThrowLogged.h>
#include <kestrova/detail/GuardSessions.h>

#include <Poco/RWLock.h>
#include <Poco/SharedPtr.h>

namespace kestrova {

/// Guards one value of type T shared between threads. Code reaches the value
/// only through a session: a reference-counted handle that holds the read lock
/// (SharedSession) or the write lock (ExclusiveSession) until its last copy is
/// gone. The lock is not recursive: a thread ends its session on a guard
/// before it asks the same guard for another one. A session keeps the value
/// and the lock alive after the guard is gone.
///
///     ConcurrentObject<Settings> mSettings;
///     mSettings.exclusiveSession()->value().period = 2000;   // one statement, one hold
///     {
///         auto session = mSettings.sharedSession();          // held until the block ends
///         use(session->value().period, session->value().name);
///     }
template <typename T>
class ConcurrentObject
{
public:
    /// Lock and value, shared by the guard and its sessions; the last owner
    /// deletes it, the value before the lock.
    struct Data
    {
        explicit Data(const Poco::SharedPtr<T>& value) : mValue(value) {}

        T& value() { return *mValue; }

        Poco::RWLock mLock;
        Poco::SharedPtr<T> mValue;
    };

    struct LoggerName
    {
        static constexpr const char* TEXT = "kestrova.ConcurrentObject";
    };
    using Sessions = detail::GuardSessions<Data, T, LoggerName>;
    /// One lock hold, read or write, for the whole life of the session.
    using Session = typename Sessions::Session;
    /// Read access; any number of them may exist at once.
    using SharedSession = typename Sessions::SharedSession;
    /// Read and write access; excludes every other session on the guard.
    using ExclusiveSession = typename Sessions::ExclusiveSession;

    using SharedSessionPtr = Poco::SharedPtr<SharedSession>;
    using ExclusiveSessionPtr = Poco::SharedPtr<ExclusiveSession>;

    /// A default-constructed value.
    ConcurrentObject() : mLogger(LoggerName::TEXT)
    {
        mData = new Data(Poco::SharedPtr<T>(new T()));
    }

    /// A copy of the value.
    explicit ConcurrentObject(const T& value) : mLogger(LoggerName::TEXT)
    {
        mData = new Data(Poco::SharedPtr<T>(new T(value)));
    }

    /// Shares the caller's object, no copy. NullPointerException
    /// "data object is null" for a null pointer.
    explicit ConcurrentObject(const Poco::SharedPtr<T>& value) : mLogger(LoggerName::TEXT)
    {
        if (value.isNull())
            throwLogged<NullPointerException>(mLogger, KS_HERE, "data object is null");
        mData = new Data(value);
    }

    /// Blocks until the read lock is held.
    SharedSessionPtr sharedSession() const { return new SharedSession(mData); }
    /// Blocks until the write lock is held.
    ExclusiveSessionPtr exclusiveSession() const { return new ExclusiveSession(mData); }

private:
    Logger mLogger;
    Poco::SharedPtr<Data> mData;
};

} // namespace kestrova
