#include <kestrova/ConcurrentMap.h>
#include <kestrova/ConcurrentObject.h>

#include "support/ExpectThrow.h"

#include <Poco/Event.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace kestrova;

namespace {

constexpr long TIME_CAP_MS = 5000;

} // namespace

TEST(ConcurrentObjectTest, ReadersHoldTheLockAtTheSameTime)
{
    ConcurrentObject<std::string> guard(std::string("shared"));
    Poco::Event firstHolds, secondHolds;
    bool firstSawSecond = false;

    std::thread first([&] {
        auto session = guard.sharedSession();
        firstHolds.set();
        // Still holding: the second reader must get in now.
        firstSawSecond = secondHolds.tryWait(TIME_CAP_MS) && session->value() == "shared";
    });
    ASSERT_TRUE(firstHolds.tryWait(TIME_CAP_MS));
    std::thread second([&] {
        auto session = guard.sharedSession();
        EXPECT_EQ("shared", session->value());
        secondHolds.set();
    });
    second.join();
    first.join();
    EXPECT_TRUE(firstSawSecond);
}

TEST(ConcurrentObjectTest, WriterWaitsForTheLastCopyOfAReadHandle)
{
    ConcurrentObject<int> guard(1);
    auto reader = guard.sharedSession();
    auto copy = reader;
    Poco::Event writerStarted, writerHolds;

    std::thread writer([&] {
        writerStarted.set();
        auto session = guard.exclusiveSession();
        session->value() = 2;
        writerHolds.set();
    });
    ASSERT_TRUE(writerStarted.tryWait(TIME_CAP_MS));
    reader = nullptr;
    EXPECT_FALSE(writerHolds.tryWait(100)) << "the copy still holds the read lock";
    EXPECT_EQ(1, copy->value());
    copy = nullptr;
    EXPECT_TRUE(writerHolds.tryWait(TIME_CAP_MS));
    writer.join();
    EXPECT_EQ(2, guard.sharedSession()->value());
}

TEST(ConcurrentObjectTest, SessionKeepsTheValueAfterTheGuardIsGone)
{
    auto value = std::make_shared<int>(7);
    std::weak_ptr<int> watch = value;
    auto guard = std::make_unique<ConcurrentObject<std::shared_ptr<int>>>(value);
    value.reset();

    auto session = guard->exclusiveSession();
    guard.reset();
    *session->value() = 8;
    EXPECT_EQ(8, *session->value());
    EXPECT_FALSE(watch.expired());
    session = nullptr;
    EXPECT_TRUE(watch.expired()) << "the last session deletes the value";
}

TEST(ConcurrentObjectTest, SharesTheCallersObject)
{
    Poco::SharedPtr<std::string> own(new std::string("before"));
    ConcurrentObject<std::string> guard(own);
    guard.exclusiveSession()->value() = "after";
    EXPECT_EQ("after", *own);

    expectThrowWithText<NullPointerException>(
        [] { ConcurrentObject<std::string> refused{Poco::SharedPtr<std::string>()}; },
        "data object is null");
}

TEST(ConcurrentMapTest, WritersFromManyThreadsLoseNoUpdate)
{
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 2000;
    ConcurrentMap<unsigned long, std::uint64_t> guard;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&guard, t] {
            for (int i = 0; i < ROUNDS; ++i)
            {
                {
                    auto session = guard.exclusiveSession();
                    ++session->value()[0];
                    ++session->value()[t + 1];
                }
                auto reader = guard.sharedSession();
                EXPECT_GE(reader->value().at(0), reader->value().at(t + 1));
            }
        });
    for (auto& thread : threads)
        thread.join();

    auto session = guard.sharedSession();
    EXPECT_EQ(std::uint64_t{THREADS} * ROUNDS, session->value().at(0));
    for (int t = 1; t <= THREADS; ++t)
        EXPECT_EQ(std::uint64_t{ROUNDS}, session->value().at(t));
}
