#pragma once

#include <Smartcard/MicroSDSmartcardReader.h>

#include <Poco/Mutex.h>

#include <cstdint>
#include <memory>

namespace kestrova::windows::pcsc {

/// Which drive holds the active card, and the reader configuration (base
/// path and, by its class, the card generation) to connect to it with. The
/// card detection task writes it, the I/O control handlers read it. Each
/// operation is atomic under the record's mutex and calls nothing outside;
/// nothing here throws.
class ActiveCardState
{
public:
    /// The drive index of "no active card".
    static constexpr std::uint16_t NO_DRIVE = 0xFFFF;

    /// The process-wide record, built when the library is loaded.
    static ActiveCardState& instance();

    /// No active card, no configuration.
    ActiveCardState();
    ActiveCardState(const ActiveCardState&) = delete;
    ActiveCardState& operator=(const ActiveCardState&) = delete;

    /// 0 is drive 'A'; NO_DRIVE when no card is active.
    std::uint16_t getDriveIndex() const;
    /// The last configuration stored: empty before the first set(), and
    /// still the old one after clear(). Ask isSet() first.
    std::shared_ptr<Smartcard::MicroSDSmartcardReader::MicroSDReaderConfig> getReaderConfig() const;
    bool isSet() const;
    void set(std::uint16_t driveIndex,
             std::shared_ptr<Smartcard::MicroSDSmartcardReader::MicroSDReaderConfig> readerConfig);
    /// No active card; the configuration stays until the next set().
    void clear();

private:
    mutable Poco::Mutex mMutex;
    std::uint16_t mDriveIndex;
    std::shared_ptr<Smartcard::MicroSDSmartcardReader::MicroSDReaderConfig> mReaderConfig;
};

} // namespace kestrova::windows::pcsc
