#pragma once

#include <kestrova/Exception.h>
#include <kestrova/Logger.h>
#include <kestrova/ThrowLogged.h>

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
    };

    /// One lock hold, read or write, for the whole life of the session.
    class Session
    {
    public:
        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;

        virtual ~Session()
        {
            // Poco's unlock is the same call for a read and a write hold.
            mData->mLock.unlock();
        }

        bool isExclusive() const { return mExclusive; }

    protected:
        /// NullPointerException "internal data object is null" for a null
        /// holder; blocks without limit until the lock is held.
        Session(const Poco::SharedPtr<Data>& data, bool exclusive)
            : mLogger("kestrova.ConcurrentMap"), mData(data), mExclusive(exclusive)
        {
            if (mData.isNull())
                throwLogged<NullPointerException>(mLogger, KS_HERE, "internal data object is null");
            if (mExclusive)
                mData->mLock.writeLock();
            else
                mData->mLock.readLock();
        }

        Logger mLogger;
        Poco::SharedPtr<Data> mData;
        bool mExclusive;
    };

    /// Read access to the whole map; any number of them may exist at once.
    class SharedSession : public Session
    {
    public:
        explicit SharedSession(const Poco::SharedPtr<Data>& data) : SharedSession(data, false) {}

        const Map& value() const { return *mConstMap; }

    protected:
        SharedSession(const Poco::SharedPtr<Data>& data, bool exclusive)
            : Session(data, exclusive), mConstMap(&this->mData->mMap)
        {
        }

        const Map* mConstMap;
    };

    /// Read and write access to the whole map; excludes every other session.
    class ExclusiveSession : public SharedSession
    {
    public:
        explicit ExclusiveSession(const Poco::SharedPtr<Data>& data)
            : SharedSession(data, true), mMap(&this->mData->mMap)
        {
        }

        Map& value() const { return *mMap; }

    private:
        Map* mMap;
    };

    using SharedSessionPtr = Poco::SharedPtr<SharedSession>;
    using ExclusiveSessionPtr = Poco::SharedPtr<ExclusiveSession>;

    /// An empty map.
    ConcurrentMap() : mLogger("kestrova.ConcurrentMap"), mData(new Data()) {}

    /// Blocks until the read lock is held.
    SharedSessionPtr sharedSession() const { return new SharedSession(mData); }
    /// Blocks until the write lock is held.
    ExclusiveSessionPtr exclusiveSession() const { return new ExclusiveSession(mData); }

private:
    Logger mLogger;
    Poco::SharedPtr<Data> mData;
};

} // namespace kestrova
