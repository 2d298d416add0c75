#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Mutex.h>

#include <string>
#include <utility>

namespace kestrova {

/// The process-wide numbering of one task class: the first task built is
/// named prefix + "1", the next prefix + "2", and so on. A task whose
/// construction throws uses up no number. Thread-safe.
class TaskSequence
{
public:
    explicit TaskSequence(const std::string& prefix) : mPrefix(prefix) {}
    TaskSequence(const TaskSequence&) = delete;
    TaskSequence& operator=(const TaskSequence&) = delete;

    /// Builds new T(name, args...) with the next name of the sequence.
    template <typename T, typename... Args>
    Poco::AutoPtr<T> build(Args&&... args)
    {
        Poco::FastMutex::ScopedLock lock(mMutex);
        Poco::AutoPtr<T> task(new T(mPrefix + std::to_string(mNext), std::forward<Args>(args)...));
        ++mNext;
        return task;
    }

    /// The number the next task will get.
    unsigned long long nextNumber() const
    {
        Poco::FastMutex::ScopedLock lock(mMutex);
        return mNext;
    }

private:
    mutable Poco::FastMutex mMutex;
    const std::string mPrefix;
    unsigned long long mNext = 1;
};

} // namespace kestrova
