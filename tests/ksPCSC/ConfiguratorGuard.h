#pragma once

// The process's configurator as a test found it: the record (configured
// mark, logging values applied, forced answer to reset) is taken when the
// guard is built and put back when it goes, as test binaries also run whole.

#include <Configurator.h>

class ConfiguratorGuard
{
public:
    ConfiguratorGuard() : mSaved(kestrova::windows::pcsc::Configurator::instance()->getConfiguration()) {}
    ~ConfiguratorGuard() { kestrova::windows::pcsc::Configurator::instance()->restoreForTesting(mSaved); }
    ConfiguratorGuard(const ConfiguratorGuard&) = delete;
    ConfiguratorGuard& operator=(const ConfiguratorGuard&) = delete;

private:
    kestrova::windows::pcsc::Configurator::Configuration mSaved;
};
