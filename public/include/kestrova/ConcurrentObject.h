#pragma once

#include <kestrova/Exception.h>
#include <kestrova/Logger.h>
#include <kestrova/ThrowLogged.h>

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

        Poco::RWLock mLock;
        Poco::SharedPtr<T> mValue;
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
            : mLogger("kestrova.ConcurrentObject"), mData(data), mExclusive(exclusive)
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

    /// Read access; any number of them may exist at once.
    class SharedSession : public Session
    {
    public:
        explicit SharedSession(const Poco::SharedPtr<Data>& data) : SharedSession(data, false) {}

        const T& value() const { return *mConstValue; }

    protected:
        SharedSession(const Poco::SharedPtr<Data>& data, bool exclusive)
            : Session(data, exclusive), mConstValue(this->mData->mValue.get())
        {
        }

        const T* mConstValue;
    };

    /// Read and write access; excludes every other session on the guard.
    class ExclusiveSession : public SharedSession
    {
    public:
        explicit ExclusiveSession(const Poco::SharedPtr<Data>& data)
            : SharedSession(data, true), mValue(this->mData->mValue.get())
        {
        }

        T& value() const { return *mValue; }

    private:
        T* mValue;
    };

    using SharedSessionPtr = Poco::SharedPtr<SharedSession>;
    using ExclusiveSessionPtr = Poco::SharedPtr<ExclusiveSession>;

    /// A default-constructed value.
    ConcurrentObject() : mLogger("kestrova.ConcurrentObject")
    {
        mData = new Data(Poco::SharedPtr<T>(new T()));
    }

    /// A copy of the value.
    explicit ConcurrentObject(const T& value) : mLogger("kestrova.ConcurrentObject")
    {
        mData = new Data(Poco::SharedPtr<T>(new T(value)));
    }

    /// Shares the caller's object, no copy. NullPointerException
    /// "data object is null" for a null pointer.
    explicit ConcurrentObject(const Poco::SharedPtr<T>& value) : mLogger("kestrova.ConcurrentObject")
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
