#pragma once

// The reader configuration for a simulated card in drive E:, of the class
// that names the card's generation, as the card detection task makes it.

#include <Smartcard/MicroSDSmartcardReader.h>

#include <cardsim/Card.h>

#include <memory>

namespace drive_e_testing {

using ReaderConfig = kestrova::Smartcard::MicroSDSmartcardReader::MicroSDReaderConfig;

inline std::shared_ptr<ReaderConfig> driveEReaderConfig(cardsim::Generation generation)
{
    using Reader = kestrova::Smartcard::MicroSDSmartcardReader;
    switch (generation)
    {
    case cardsim::Generation::V1:
        return std::make_shared<Reader::MicroSDV1ReaderConfig>("E:\\");
    case cardsim::Generation::V2:
        return std::make_shared<Reader::MicroSDV2ReaderConfig>("E:\\");
    case cardsim::Generation::V4:
        break;
    }
    return std::make_shared<Reader::MicroSDV4ReaderConfig>("E:\\");
}

} // namespace drive_e_testing
