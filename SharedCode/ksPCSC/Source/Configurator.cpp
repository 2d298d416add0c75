#include "Configurator.h"

#include <kestrova/HexBinary.h>

#include <memory>

namespace kestrova::windows::pcsc {

Configurator* Configurator::instance()
{
    // A function-local static is built once, also when threads race to it.
    static const std::unique_ptr<Configurator> theInstance(new Configurator());
    return theInstance.get();
}

Configurator::Configurator() : mConfiguration(new ConcurrentObject<Configuration>()) {}

Configurator::~Configurator() = default;

bool Configurator::isConfigured() const
{
    return mConfiguration->sharedSession()->value().configured;
}

void Configurator::setConfigured()
{
    mConfiguration->exclusiveSession()->value().configured = true;
}

ByteString Configurator::getForcedAtr() const
{
    std::string text = mConfiguration->sharedSession()->value().forcedAtr;
    if (text.empty())
        return ByteString();
    return decodeHexBinary(text);
}

void Configurator::setForcedAtr(const std::string& hexText)
{
    mConfiguration->exclusiveSession()->value().forcedAtr = hexText;
}

void Configurator::setLogFile(const std::string& path)
{
    mConfiguration->exclusiveSession()->value().logFile = path;
}

void Configurator::setLogFilter(const std::string& filter)
{
    mConfiguration->exclusiveSession()->value().logFilter = filter;
}

void Configurator::setLogLevel(const std::string& levelName)
{
    mConfiguration->exclusiveSession()->value().logLevel = levelName;
}

} // namespace kestrova::windows::pcsc
