// Arbitrary bytes on the receive side of a V1 card. The first 512 bytes go
// through every reader of a received sector; the whole input, behind a
// zero transmit sector, becomes the exchange file that the engine scans,
// synchronising (answer to reset) and by sequence number (a T=1 exchange).
// Every call must end with a result or one of the library's exceptions,
// never read outside the file and never hang.

#include <Smartcard/MicroSDV1Engine.h>

#include <cardsim/TemporaryDrive.h>

#include <kestrova/Exception.h>

#include <platform/Win32Time.h>

#include <Poco/File.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

using namespace kestrova;
using kestrova::Smartcard::MicroSDV1Engine;

namespace {

// Every sleep of a card that is not ready jumps past any deadline, so that
// a scan that keeps finding "not ready" ends after one wait.
class JumpingClock : public platform::Sleeper, public platform::Clock
{
public:
    void sleep(DWORD) override { mNow += 1'000'000'000'000; }
    std::int64_t nowMicroseconds() override { return mNow; }

private:
    std::int64_t mNow = 1'000'000;
};

// The wake lock's and the standby detector's threads wait in steps of up
// to 100 ms; a millisecond each keeps opening and closing the engine quick.
class ShortSleeper : public platform::Sleeper
{
public:
    void sleep(DWORD) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
};

// Cards larger than this add nothing but time.
constexpr std::size_t MAX_FILE = 16 * MicroSDV1Engine::SECTOR_SIZE;

struct Bench
{
    JumpingClock clock;
    ShortSleeper otherThreads;
    cardsim::TemporaryDrive drive{'F'};
    std::string file = drive.hostPath(".sdxV1/.ksmstrxV1.sdx");
    std::unique_ptr<MicroSDV1Engine> engine;

    Bench()
    {
        platform::setProcessSleeper(&otherThreads);
        platform::setThreadSleeper(&clock);
        platform::setBootClock(&clock);
        engine = std::make_unique<MicroSDV1Engine>(drive.basePath());
    }

    void putFile(const std::uint8_t* data, std::size_t size)
    {
        Poco::File(drive.hostPath(".sdxV1")).createDirectories();
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        const char zero[MicroSDV1Engine::SECTOR_SIZE] = {};
        out.write(zero, sizeof zero);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
};

void readSector(const std::uint8_t* data, std::size_t size)
{
    MicroSDV1Engine::ReceiveCommBlock block;
    std::memcpy(block.data(0), data, size < 512 ? size : 512);
    block.isCrcValid();
    block.getSequenceNumber();
    const int type = block.getPayloadType();
    if (type != 0 && type != 0xFF)
        __builtin_trap();
    try
    {
        if (block.getT1Tpdu().serialize().size() > MicroSDV1Engine::PAYLOAD_SIZE)
            __builtin_trap();
    }
    catch (const Exception&)
    {
    }
    try
    {
        block.getAtr();
    }
    catch (const Exception&)
    {
    }
    block.getPps();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Bench bench;
    if (size > MAX_FILE)
        size = MAX_FILE;

    readSector(data, size);

    // The engine is closed between calls: each one opens the file found on
    // the card and deletes it again.
    bench.putFile(data, size);
    try
    {
        bench.engine->getAtr();
    }
    catch (const Exception&)
    {
    }
    bench.putFile(data, size);
    bench.engine->resetSequenceNumber();
    try
    {
        bench.engine->transceive(
            Smartcard::iso7816::CommandApdu(ByteString{0x00, 0xA4, 0x04, 0x00}));
    }
    catch (const Exception&)
    {
    }
    if (!bench.engine->isClosed())
        __builtin_trap();
    return 0;
}
