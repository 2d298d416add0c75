#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/// Keeps the process-wide logging set-up for a test: takes it when built and
/// puts it back when destroyed. Test binaries also run whole, every test
/// after others in one process, so a test that changes the set-up holds one
/// (a LogCapture holds one of its own). Put back are every logger's level
/// and the per-logger levels, the indentation switch, the file output's
/// settings, the calling thread's trace state and the width of the name
/// column; the outputs are removed again when there were none (outputs that
/// were there cannot be rebuilt, and a test starts without them). Taps that
/// a test adds (Manager::taps()) it removes itself.
class LoggingStateGuard
{
public:
    LoggingStateGuard();
    ~LoggingStateGuard();
    LoggingStateGuard(const LoggingStateGuard&) = delete;
    LoggingStateGuard& operator=(const LoggingStateGuard&) = delete;

    /// Narrows the name column to its width in a process that has logged
    /// nothing yet, for a test of the padding (the column only ever widens).
    static void narrowNameColumn();

private:
    struct Saved;
    std::unique_ptr<Saved> mSaved;
};

/// Reads what the logging pipeline writes. While a LogCapture lives, every
/// line that passes a logger's level is also kept here, fully formatted
/// ("2026-01-31, 12:00:00.000,     0, kestrova.X ..., Debug      , text, X.cpp(12)").
/// Logger::setChannels does not remove it. Levels are not touched unless a
/// level is given; whatever the test changes of the logging set-up while the
/// capture lives is put back when it goes (see LoggingStateGuard).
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
    LoggingStateGuard mState;   // built first, so that it puts back last
    Poco::AutoPtr<Channel> mChannel;
};
