#pragma once

// Inside the simulated card: the state that the hook, the firmware of a
// generation and the test's view share, and the firmware interface that
// each generation implements.

#include <cardsim/Card.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace cardsim::detail {

class Firmware;

/// Everything behind one card, guarded by mMutex (the hook takes it for
/// every call; the firmware runs under it).
struct Context
{
    std::mutex mMutex;
    TemporaryDrive* mDrive = nullptr;   // outlives the hook's registration
    std::shared_ptr<Chip> mChip;
    std::unique_ptr<Firmware> mFirmware;
    std::optional<Script> mScript;
    Record mRecord;
    bool mKeepExchanges = true;
    bool mPulled = false;
    bool mPowered = false;

    /// The script for this command, counted down, or none.
    std::optional<Script> takeScript(const Bytes& apdu);
    /// The card's terminal function: GET STATUS, REQUEST ICC, EJECT ICC.
    Bytes terminal(const Bytes& apdu);
    /// Writes bytes into a card file through its host path; a file that
    /// does not exist is left alone.
    void writeFile(const std::string& relativePath, std::uint64_t offset, const Bytes& bytes);
    void pull();
};

/// One generation's firmware. Its calls come from the medium hook with the
/// context locked, for I/O on the generation's exchange file only.
class Firmware
{
public:
    explicit Firmware(Context& context) : mContext(context) {}
    virtual ~Firmware() = default;
    /// The exchange file, '/'-separated below the root.
    virtual std::string exchangeFile() const = 0;
    virtual void afterWrite(std::uint64_t offset, const std::uint8_t* data, std::size_t length) = 0;
    virtual void beforeRead(std::uint64_t offset, std::size_t length) = 0;

protected:
    Context& mContext;
};

std::unique_ptr<Firmware> makeBlockFirmware(Generation generation, Context& context);

} // namespace cardsim::detail
