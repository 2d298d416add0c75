#include <platform/testing/ProcessSleeper.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::testing {

/// The process's sleeper while any installation lives: hands each sleep to
/// the latest installation's sleeper. Never destroyed, so that a thread that
/// took it for the process's sleeper just before the last installation
/// ended still finds it, and then sleeps as if it had come a moment later.
class ProcessSleeperForwarder : public Sleeper
{
public:
    static ProcessSleeperForwarder& instance()
    {
        static ProcessSleeperForwarder* const forwarder = new ProcessSleeperForwarder();
        return *forwarder;
    }

    void sleep(DWORD milliseconds) override
    {
        ProcessSleeperInstallation* target = nullptr;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mInstallations.empty())
            {
                target = mInstallations.back();
                ++target->mCallsInside;
            }
        }
        if (target == nullptr)
        {
            ::Sleep(milliseconds);
            return;
        }
        // The installation cannot end before this call has left its sleeper.
        try
        {
            target->mSleeper.sleep(milliseconds);
        }
        catch (...)
        {
            leave(*target);
            throw;
        }
        leave(*target);
    }

    void add(ProcessSleeperInstallation& installation)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mInstallations.push_back(&installation);
        setProcessSleeper(this);
    }

    void remove(ProcessSleeperInstallation& installation)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mInstallations.erase(std::find(mInstallations.begin(), mInstallations.end(), &installation));
        if (mInstallations.empty())
            setProcessSleeper(nullptr);
        mLeft.wait(lock, [&installation] {
            if (installation.mCallsInside == 0)
                return true;
            if (installation.mEndWaits)
                installation.mEndWaits();
            return false;
        });
    }

private:
    ProcessSleeperForwarder() = default;

    void leave(ProcessSleeperInstallation& installation)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        --installation.mCallsInside;
        mLeft.notify_all();
    }

    std::mutex mMutex;
    std::condition_variable mLeft;
    /// In the order they were made; the last one takes the sleeps.
    std::vector<ProcessSleeperInstallation*> mInstallations;
};

ProcessSleeperInstallation::ProcessSleeperInstallation(Sleeper& sleeper, std::function<void()> endWaits)
    : mSleeper(sleeper), mEndWaits(std::move(endWaits))
{
    ProcessSleeperForwarder::instance().add(*this);
}

ProcessSleeperInstallation::~ProcessSleeperInstallation()
{
    ProcessSleeperForwarder::instance().remove(*this);
}

} // namespace platform::testing
