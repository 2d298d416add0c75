#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/// Reads what the logging pipeline writes. While a LogCapture lives, every
/// line that passes a logger's level is also kept here, fully formatted
/// ("2026-01-31, 12:00:00.000,     0, kestrova.X ..., Debug      , text, X.cpp(12)").
/// Logger::setChannels does not remove it. Levels are not touched unless a
/// level is given; each test runs in a process of its own, so none is restored.
///
///     LogCapture capture(PRIO_TRACE);      // in a fixture member
///     ... code under test ...
///     EXPECT_TRUE(capture.contains("IOException: invalid response type"));
class LogCapture
{
public:
    LogCapture();
    /// Also sets every logger to the level (Logger::setLevel).
    explicit LogCapture(int level);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// Every line so far; a hex dump gives one line per row after its text.
    std::vector<std::string> lines() const;
    /// The lines that one thread logged, by default the calling one: what
    /// the code under test logged, without the lines of threads that run
    /// beside it (a standby detector's ticks).
    std::vector<std::string> linesOf(std::thread::id thread = std::this_thread::get_id()) const;
    /// The text fields only (what the code logged, with its indentation).
    std::vector<std::string> texts() const;
    /// True when a line contains the text.
    bool contains(const std::string& text) const;
    void clear();

private:
    class Channel;
    Poco::AutoPtr<Channel> mChannel;
};
