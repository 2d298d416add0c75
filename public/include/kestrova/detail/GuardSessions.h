#pragma once

#include <kestrova/Exception.h>
#include <kestrova/Logger.h>
#include <kestrova/ThrowLogged.h>

#include <Poco/SharedPtr.h>

namespace kestrova::detail {

/// The sessions that ConcurrentObject and ConcurrentMap hand out. DATA is the
/// holder the guard shares with its sessions: a Poco::RWLock mLock and
/// value(), the guarded VALUE. NAME::TEXT names the sessions' logger (the
/// guard's own name).
template <typename DATA, typename VALUE, typename NAME>
struct GuardSessions
{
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
        Session(const Poco::SharedPtr<DATA>& data, bool exclusive)
            : mLogger(NAME::TEXT), mData(data), mExclusive(exclusive)
        {
            if (mData.isNull())
                throwLogged<NullPointerException>(mLogger, KS_HERE, "internal data object is null");
            if (mExclusive)
                mData->mLock.writeLock();
            else
                mData->mLock.readLock();
        }

        Logger mLogger;
        Poco::SharedPtr<DATA> mData;
        bool mExclusive;
    };

    /// Read access; any number of them may exist at once.
    class SharedSession : public Session
    {
    public:
        explicit SharedSession(const Poco::SharedPtr<DATA>& data) : SharedSession(data, false) {}

        const VALUE& value() const { return *mConstValue; }

    protected:
        SharedSession(const Poco::SharedPtr<DATA>& data, bool exclusive)
            : Session(data, exclusive), mConstValue(&this->mData->value())
        {
        }

        const VALUE* mConstValue;
    };

    /// Read and write access; excludes every other session on the guard.
    class ExclusiveSession : public SharedSession
    {
    public:
        explicit ExclusiveSession(const Poco::SharedPtr<DATA>& data)
            : SharedSession(data, true), mValue(&this->mData->value())
        {
        }

        VALUE& value() const { return *mValue; }

    private:
        VALUE* mValue;
    };
};

} // namespace kestrova::detail
