#pragma once

#include <Smartcard/MicroSDSmartcardReader.h>

#include <memory>

namespace kestrova::Smartcard {

/// Makes the reader of a configuration: the configuration's class chooses
/// the card generation. Building a reader starts its engine's threads and
/// resets the card; failures of the engine's constructor pass unchanged.
class ReaderFactory
{
public:
    ReaderFactory() = delete;

    static std::shared_ptr<SmartcardReader> createReader(
        const MicroSDSmartcardReader::MicroSDV1ReaderConfig& config);
    static std::shared_ptr<SmartcardReader> createReader(
        const MicroSDSmartcardReader::MicroSDV2ReaderConfig& config);
    static std::shared_ptr<SmartcardReader> createReader(
        const MicroSDSmartcardReader::MicroSDV4ReaderConfig& config);
};

} // namespace kestrova::Smartcard
