#include <platform/Win32Time.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {

std::int64_t readClock(clockid_t id)
{
    timespec ts{};
    ::clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void realSleep(DWORD milliseconds)
{
    timespec request{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
    // Resume after a signal for the time that is left.
    while (::nanosleep(&request, &request) == -1 && errno == EINTR)
    {
    }
}

std::atomic<platform::Sleeper*> gProcessSleeper{nullptr};
thread_local platform::Sleeper* tThreadSleeper = nullptr;
std::atomic<platform::Clock*> gWallClock{nullptr};
std::atomic<platform::Clock*> gBootClock{nullptr};

} // namespace

void Sleep(DWORD milliseconds)
{
    if (tThreadSleeper != nullptr)
        tThreadSleeper->sleep(milliseconds);
    else if (platform::Sleeper* sleeper = gProcessSleeper.load())
        sleeper->sleep(milliseconds);
    else
        realSleep(milliseconds);
}

namespace platform {

std::int64_t wallClockMicroseconds()
{
    if (Clock* clock = gWallClock.load())
        return clock->nowMicroseconds();
    return readClock(CLOCK_REALTIME);
}

std::int64_t bootClockMicroseconds()
{
    if (Clock* clock = gBootClock.load())
        return clock->nowMicroseconds();
    return readClock(CLOCK_BOOTTIME);
}

void setProcessSleeper(Sleeper* sleeper)
{
    gProcessSleeper.store(sleeper);
}

void setThreadSleeper(Sleeper* sleeper)
{
    tThreadSleeper = sleeper;
}

void setWallClock(Clock* clock)
{
    gWallClock.store(clock);
}

void setBootClock(Clock* clock)
{
    gBootClock.store(clock);
}

} // namespace platform
