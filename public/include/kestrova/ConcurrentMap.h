#pragma once

#include <kestrova/Exception.h>
#include <kestrova/Logger.h>
#include <kestrova/ThrowLogged.h>
#include <kestrova/detail/GuardSessions.h>

#include <Poco/RWLock.h>
#include <Poco/SharedPtr.h>

#include <map>

namespace kestrova {

/// Guards a std::map<K, V> shared between threads, with the sessions of
/// ConcurrentObject: a SharedSession holds the read lock, an ExclusiveSession
/// the write lock, each until the last copy of its handle is gone. The lock
/// is not recursive: a thread ends its session on a guard before it asks the
/// same guard for another one. A session keeps the map alive after the guard
/// is gone.
template <typename K, typename V>
class ConcurrentMap
{
public:
    using Map = std::map<K, V>;

    /// Lock and map, shared by the guard and its sessions; the last owner
    /// deletes it, the map before the lock.
    struct Data
    {
        Poco::RWLock mLock;
        Map mMap;

        Map& value() { return mMap; }
    };

    struct LoggerName
    {
        static constexpr const char* TEXT = "kestrova.ConcurrentMap";
    };
    using Sessions = detail::GuardSessions<Data, Map, LoggerName>;
    /// One lock hold, read or write, for the whole life of the session.
    using Session = typename Sessions::Session;
    /// Read access to the whole map; any number of them may exist at once.
    using SharedSession = typename Sessions::SharedSession;
    /// Read and write access to the whole map; excludes every other session.
    using ExclusiveSession = typename Sessions::ExclusiveSession;

    using SharedSessionPtr = Poco::SharedPtr<SharedSession>;
    using ExclusiveSessionPtr = Poco::SharedPtr<ExclusiveSession>;

    /// An empty map.
    ConcurrentMap() : mLogger(LoggerName::TEXT), mData(new Data()) {}

    /// Blocks until the read lock is held.
    SharedSessionPtr sharedSession() const { return new SharedSession(mData); }
    /// Blocks until the write lock is held.
    ExclusiveSessionPtr exclusiveSession() const { return new ExclusiveSession(mData); }

private:
    Logger mLogger;
    Poco::SharedPtr<Data> mData;
};

} // namespace kestrova
