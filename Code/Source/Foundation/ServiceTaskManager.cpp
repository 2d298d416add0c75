#include <kestrova/ServiceTaskManager.h>

namespace kestrova {

ServiceTaskManager::ServiceTaskManager(const std::string& poolName, int minThreads,
                                       int maxThreads)
    : mPool(poolName, minThreads, maxThreads, IDLE_TIME_SECONDS),
      mTaskManager(Poco::SharedPtr<Poco::TaskManager>(new Poco::TaskManager(mPool)))
{
}

ServiceTaskManager::~ServiceTaskManager()
{
    try
    {
        stopAll();
    }
    catch (...)
    {
        // Nothing is left to tell; the pool's threads still end with it.
    }
}

bool ServiceTaskManager::startIfIdle(const std::function<void(Poco::TaskManager&)>& startTask)
{
    auto session = mTaskManager.exclusiveSession();
    Poco::TaskManager& manager = session->value();
    if (manager.count() > 0)
        return false;
    mPool.collect();
    if (mPool.available() < 1)
        mPool.addCapacity(mPool.capacity());
    startTask(manager);
    return true;
}

void ServiceTaskManager::stopAll(const std::function<void()>& afterCancel)
{
    auto session = mTaskManager.exclusiveSession();
    Poco::TaskManager& manager = session->value();
    manager.cancelAll();
    if (afterCancel)
        afterCancel();
    manager.joinAll();
}

bool ServiceTaskManager::hasTask() const
{
    return mTaskManager.sharedSession()->value().count() > 0;
}

} // namespace kestrova
