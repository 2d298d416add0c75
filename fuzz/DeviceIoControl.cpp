// Sends one I/O control request with arbitrary input bytes and an arbitrary
// output size through the reader device's queue, against a simulated V4
// card that may be the active card, pulled, or neither. Every request must
// be completed exactly once: at once, or, when its handler parked it, by
// its cancellation.
//
// Input:
//   0     the control code: one of the known codes by its value modulo 13,
//         or from 0xF0 on the raw code in bytes 4..7
//   1     bit 0: a card is the active card; bit 1: the card is pulled
//   2..3  the output size, little-endian
//   4..   the request's input (after the raw code when there is one)

#include "ksPCSC/ReaderDriverEntry.h"

#include <ActiveCardState.h>
#include <InternalReader.h>
#include <PendingRequestHolder.h>

#include <Smartcard/MicroSDSmartcardReader.h>

#include <cardsim/Card.h>

#include <host/DriverHost.h>

#include <kestrova/Logger.h>

#include <platform/SmartcardIoctl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using namespace kestrova::windows::pcsc;
using platform::umdf::FrameworkIoRequest;

const ULONG KNOWN_CODES[] = {
    IOCTL_SMARTCARD_POWER,          IOCTL_SMARTCARD_GET_ATTRIBUTE, IOCTL_SMARTCARD_SET_ATTRIBUTE,
    IOCTL_SMARTCARD_CONFISCATE,     IOCTL_SMARTCARD_TRANSMIT,      IOCTL_SMARTCARD_EJECT,
    IOCTL_SMARTCARD_SWALLOW,        IOCTL_SMARTCARD_IS_PRESENT,    IOCTL_SMARTCARD_IS_ABSENT,
    IOCTL_SMARTCARD_SET_PROTOCOL,   IOCTL_SMARTCARD_GET_STATE,     IOCTL_SMARTCARD_GET_LAST_ERROR,
    IOCTL_SMARTCARD_GET_PERF_CNTR,
};

/// The card, the host with the reader device, and a framework for the
/// requests, for the whole run.
struct Bed
{
    Bed()
    {
        kestrova::Logger::setLevel(kestrova::PRIO_WARNING);
        card.keepExchanges(false);
        host.start();
        // A connection made and closed once: the platform's file records,
        // made at the first open, are then older than the bed and still
        // there when the destructor closes the connection at exit.
        setActive(true);
        send(IOCTL_SMARTCARD_POWER, {SCARD_COLD_RESET, 0, 0, 0}, 64);
        send(IOCTL_SMARTCARD_POWER, {SCARD_POWER_DOWN, 0, 0, 0}, 0);
        setActive(false);
    }
    ~Bed()
    {
        host.stop();
        if (card.isPulled())
            card.reinsert();
        try
        {
            InternalReader::instance()->closeConnection();
        }
        catch (...)
        {
            // The process ends; the card's files go with its temporary drive.
        }
    }

    platform::ComPtr<FrameworkIoRequest> send(ULONG code, std::vector<BYTE> input, SIZE_T outputSize)
    {
        const auto request = framework->make<FrameworkIoRequest>(code, std::move(input), outputSize);
        host.device()->defaultQueue()->dispatch(*request);
        return request;
    }

    /// What the card detection task does when the active card comes or goes.
    void setActive(bool active)
    {
        if (active == ActiveCardState::instance().isSet())
            return;
        if (active)
            reader_device_testing::setActiveCard(
                std::make_shared<kestrova::Smartcard::MicroSDSmartcardReader::MicroSDV4ReaderConfig>(
                    card.basePath()));
        else
            reader_device_testing::clearActiveCard();
    }

    cardsim::Card card{cardsim::Generation::V4, 'E'};
    platform::host::DriverHost host{reader_device_testing::testReaderDriverHostOptions()};
    std::shared_ptr<platform::umdf::Framework> framework = platform::umdf::Framework::create();
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Bed bed;
    if (size < 4)
        return 0;
    ULONG code = KNOWN_CODES[data[0] % (sizeof KNOWN_CODES / sizeof KNOWN_CODES[0])];
    std::size_t at = 4;
    if (data[0] >= 0xF0)
    {
        if (size < 8)
            return 0;
        code = static_cast<ULONG>(data[4]) | static_cast<ULONG>(data[5]) << 8 |
               static_cast<ULONG>(data[6]) << 16 | static_cast<ULONG>(data[7]) << 24;
        at = 8;
    }
    bed.setActive((data[1] & 1) != 0);
    if ((data[1] & 2) != 0 && !bed.card.isPulled())
        bed.card.pull();
    if ((data[1] & 2) == 0 && bed.card.isPulled())
        bed.card.reinsert();
    const SIZE_T outputSize = static_cast<SIZE_T>(data[2]) | static_cast<SIZE_T>(data[3]) << 8;

    const auto request = bed.send(code, std::vector<BYTE>(data + at, data + size), outputSize);
    if (!request->isCompleted())
    {
        // Parked: only a presence request may wait, and its cancellation ends it.
        if (code != IOCTL_SMARTCARD_IS_PRESENT && code != IOCTL_SMARTCARD_IS_ABSENT)
            std::abort();
        request->cancel();
    }
    const auto result = request->waitForCompletion(std::chrono::milliseconds(0));
    if (!result || result->information > outputSize || !bed.framework->errors().empty())
        std::abort();
    return 0;
}
