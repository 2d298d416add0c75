// The guards that let a test binary run whole put back every piece of
// process-wide state that they claim to: a piece left changed reaches every
// test after it in a whole run, where CTest's one process per test hides it.
// Each row builds one guard, changes one piece inside it and reads the piece
// again after the guard went. It lives beside the configurator's guard,
// which needs the driver's configurator.

#include "ConfiguratorGuard.h"

#include <Configurator.h>

#include <Foundation/LogManager.h>

#include <kestrova/LogChannels.h>
#include <kestrova/Logger.h>

#include <platform/Win32Thread.h>

#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"

#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace {

using kestrova::Logger;
using Manager = kestrova::Logger::Impl::Manager;
using kestrova::windows::pcsc::Configurator;

const char* const MADE_BEFORE = "kestrova.Guards.MadeBefore";
const char* const MADE_INSIDE = "kestrova.Guards.MadeInside";
const char* const FILTERED = "kestrova.Guards.Filtered";
const char* const HAD_VALUE = "KS_GUARDS_TEST_HAD_VALUE";
const char* const HAD_NONE = "KS_GUARDS_TEST_HAD_NONE";

/// The named logger's level; for one not made yet, the level it would be
/// made with: its nearest made ancestor's, else the root's.
std::string levelOf(std::string name)
{
    for (;;)
    {
        if (const Poco::Logger* logger = Poco::Logger::has(name))
            return std::to_string(logger->getLevel());
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos)
            return std::to_string(Poco::Logger::root().getLevel());
        name.resize(dot);
    }
}

std::string levels()
{
    return "root " + levelOf("") + ", made before " + levelOf(MADE_BEFORE) + ", Debug "
           + (Logger(MADE_BEFORE).is(kestrova::PRIO_DEBUG) ? "passes" : "is refused");
}

std::string loggerLevelMap()
{
    std::string text;
    for (const auto& [name, level] : Manager::instance()->levels().sharedSession()->value())
        text += name + ":" + std::to_string(level) + ";";
    return text + " filtered logger at " + levelOf(FILTERED);
}

std::string fileSettings()
{
    const auto session = Manager::instance()->fileChannelConfig().sharedSession();
    const Logger::FileChannelConfig& config = session->value();
    return config.getTimes() + "|" + config.getPath() + "|" + config.getRotation() + "|"
           + config.getArchive() + "|" + config.getPurgeCount();
}

std::string threadTraceState()
{
    const auto session = Manager::instance()->threadLogConfigs().sharedSession();
    const auto found = session->value().find(GetCurrentThreadId());
    if (found == session->value().end())
        return "none";
    std::string text = "depth " + std::to_string(found->second.depth) + ", indentation "
                       + (found->second.indentation ? "on" : "off");
    for (const std::string& part : found->second.texts)
        text += ", " + part;
    return text;
}

std::string variable(const char* name)
{
    const char* const value = std::getenv(name);
    return value ? "'" + std::string(value) + "'" : "unset";
}

/// The offset from UTC of the time zone that the C library read last:
/// localtime_r, unlike localtime, does not read TZ again.
long zoneOffset()
{
    const std::time_t epoch = 0;
    std::tm local{};
    localtime_r(&epoch, &local);
    return local.tm_gmtoff;
}

std::string timeZone()
{
    return "TZ " + variable("TZ") + ", offset " + std::to_string(zoneOffset());
}

std::string record()
{
    const Configurator::Configuration c = Configurator::instance()->getConfiguration();
    const auto text = [](const std::optional<std::string>& value) { return value ? "'" + *value + "'" : "none"; };
    return std::string(c.configured ? "configured" : "not configured") + ", level " + text(c.logLevel)
           + ", file " + text(c.logFile) + ", filter " + text(c.logFilter) + ", forced ATR '"
           + c.forcedAtr + "'";
}

/// The guard of a row; the row builds the one it checks.
struct Guards
{
    std::optional<LoggingStateGuard> logging;
    std::optional<LogCapture> capture;
    std::optional<ScopedEnvironment> environment;
    std::optional<ConfiguratorGuard> configurator;
};

struct Row
{
    const char* name;
    std::function<std::string()> read;
    std::function<void(Guards&)> change;   // builds the guard, then changes the piece inside it
    bool onNewThread = false;              // the thread starts without trace state
};

struct Seen
{
    std::string before, inside, after;
};

Seen observe(const Row& row)
{
    Seen seen;
    seen.before = row.read();
    {
        Guards guards;
        row.change(guards);
        seen.inside = row.read();
    }
    seen.after = row.read();
    return seen;
}

/// A variable set for the whole test, without the guard under test.
class ProcessVariable
{
public:
    ProcessVariable(const char* name, const char* value) : mName(name) { ::setenv(name, value, 1); }
    ~ProcessVariable() { ::unsetenv(mName); }
    ProcessVariable(const ProcessVariable&) = delete;
    ProcessVariable& operator=(const ProcessVariable&) = delete;

private:
    const char* mName;
};

TEST(TestGuardsTest, EachPutsBackWhatItClaims)
{
    const Logger madeBefore(MADE_BEFORE);
    const ProcessVariable hadValue(HAD_VALUE, "before");
    // The calling thread's trace state exists from here on, with its
    // defaults, as on any thread that has logged.
    Manager::instance()->isThreadIndentationEnabled();

    const auto traceDeeper = [](Guards& g) {
        g.logging.emplace();
        Manager::instance()->setThreadIndentationEnabled(true);
        Manager::instance()->increaseIndentation();
    };
    const Row rows[] = {
        {"every logger's level", levels,
         [](Guards& g) {
             g.logging.emplace();
             Logger::setLevel(kestrova::PRIO_TRACE);
         }},
        {"the level of a logger made inside", [] { return levelOf(MADE_INSIDE); },
         [](Guards& g) {
             g.logging.emplace();
             Logger::setLevel(kestrova::PRIO_TRACE);
             Logger(MADE_INSIDE).log(KS_HERE, "made", kestrova::PRIO_DEBUG);
         }},
        {"per-logger levels", loggerLevelMap,
         [](Guards& g) {
             g.logging.emplace();
             Logger::setLoggerLevels({{FILTERED, kestrova::PRIO_TRACE}});
         }},
        {"indentation switch",
         [] { return std::to_string(Manager::instance()->logConfig().sharedSession()->value().indentation); },
         [](Guards& g) {
             g.logging.emplace();
             Logger::setIndentation(true);
         }},
        {"file settings", fileSettings,
         [](Guards& g) {
             g.logging.emplace();
             Logger::setFileChannelConfig(Logger::FileChannelConfig("local", "/guards/test.log", true));
         }},
        {"the thread's trace state, when it had one", threadTraceState, traceDeeper},
        {"the thread's trace state, when it had none", threadTraceState, traceDeeper, true},
        {"name column's width", [] { return std::to_string(Manager::maxLoggerNameLength().load()); },
         [](Guards& g) {
             g.logging.emplace();
             const std::string wide(Manager::maxLoggerNameLength().load() + 8, 'w');
             Logger("kestrova.Guards." + wide).log(KS_HERE, "refused, but its name is seen", kestrova::PRIO_TRACE);
         }},
        {"outputs, when there were none", [] { return std::to_string(Manager::instance()->splitter()->count()); },
         [](Guards& g) {
             g.logging.emplace();
             Logger::setChannels(kestrova::LogChannels::SYSTEM_LOG);
         }},
        {"levels after a capture at Trace", levels, [](Guards& g) { g.capture.emplace(kestrova::PRIO_TRACE); }},
        {"a capture's tap", [] { return std::to_string(Manager::instance()->taps()->count()); },
         [](Guards& g) { g.capture.emplace(); }},
        {"a variable that had a value", [] { return variable(HAD_VALUE); },
         [](Guards& g) { g.environment.emplace().set(HAD_VALUE, "inside"); }},
        {"a variable that had a value, removed", [] { return variable(HAD_VALUE); },
         [](Guards& g) { g.environment.emplace().unset(HAD_VALUE); }},
        {"a variable that had a value, changed twice", [] { return variable(HAD_VALUE); },
         [](Guards& g) {
             g.environment.emplace().set(HAD_VALUE, "first");
             g.environment->set(HAD_VALUE, "second");
         }},
        {"a variable that had none", [] { return variable(HAD_NONE); },
         [](Guards& g) { g.environment.emplace().set(HAD_NONE, "inside"); }},
        {"the time zone", timeZone,
         [](Guards& g) {
             // Code that reads TZ reads it again (tzset) whenever it asks
             // for the local time.
             g.environment.emplace().set("TZ", zoneOffset() == -5 * 3600 ? "GRD-03" : "GRD+05");
             ::tzset();
         }},
        {"the configured mark", record,
         [](Guards& g) {
             g.configurator.emplace();
             Configurator::instance()->setConfigured();
         }},
        {"the logging values applied", record,
         [](Guards& g) {
             g.configurator.emplace();
             Configurator::instance()->setLogLevel("TRACE");
             Configurator::instance()->setLogFile("/guards/driver.log");
             Configurator::instance()->setLogFilter("kestrova.Guards:TRACE");
         }},
        {"the forced answer to reset", record,
         [](Guards& g) {
             g.configurator.emplace();
             Configurator::instance()->setForcedAtr("3B00");
         }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Seen seen;
        if (row.onNewThread)
            std::thread([&] {
                // A new thread may have the id of a finished one, whose
                // state is still kept: it is not this thread's.
                Manager::instance()->threadLogConfigs().exclusiveSession()->value().erase(GetCurrentThreadId());
                seen = observe(row);
            }).join();
        else
            seen = observe(row);
        EXPECT_NE(seen.before, seen.inside) << "the row changed nothing";
        EXPECT_EQ(seen.before, seen.after);
    }
}

} // namespace
