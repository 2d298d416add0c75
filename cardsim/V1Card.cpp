#include <cardsim/V1Card.h>

#include <platform/MediumHook.h>

#include <Poco/File.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace cardsim {

namespace {

const char* const EXCHANGE_FILE = ".sdxV1/.ksmstrxV1.sdx";
const char* const EXCHANGE_DIRECTORY = ".sdxV1";

// Sector fields, as both sides lay them out.
constexpr std::size_t PAYLOAD_SIZE = 256;
constexpr std::size_t ATR_OFFSET = 384;
constexpr std::size_t ATR_SIZE = 64;
constexpr std::size_t PPS_OFFSET = 448;
constexpr std::size_t PPS_SIZE = 32;
constexpr std::size_t PATTERN_OFFSET = 480;
constexpr std::size_t NUMBER_OFFSET = 504;
constexpr std::size_t SUM_OFFSET = 508;
constexpr std::uint8_t NOT_READY = 0xFF;
constexpr std::uint8_t RESET_REQUEST = 0xFF;

const char TRANSMIT_PATTERN[24] = "W:Kestrova_X_Dravo_2008";
const char RECEIVE_PATTERN[24] = "R:Kestrova_X_Dravo_2008";

std::uint32_t sum(const std::uint8_t* sector)
{
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < SUM_OFFSET; ++i)
        total += sector[i];
    return total;
}

std::uint32_t readNumber(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void writeNumber(std::uint8_t* p, std::uint32_t value)
{
    p[0] = static_cast<std::uint8_t>(value >> 24);
    p[1] = static_cast<std::uint8_t>(value >> 16);
    p[2] = static_cast<std::uint8_t>(value >> 8);
    p[3] = static_cast<std::uint8_t>(value);
}

bool isTransmitSector(const std::uint8_t* sector)
{
    return std::memcmp(sector + PATTERN_OFFSET, TRANSMIT_PATTERN, sizeof TRANSMIT_PATTERN) == 0
           && readNumber(sector + SUM_OFFSET) == sum(sector);
}

/// "./.sdxV1\\.ksmstrxV1.sdx" and ".sdxV1/.ksmstrxV1.sdx" name one file.
std::string normalised(const std::string& relativePath)
{
    std::string path = relativePath;
    std::replace(path.begin(), path.end(), '\\', '/');
    while (path.rfind("./", 0) == 0)
        path.erase(0, 2);
    return path;
}

} // namespace

Bytes V1Script::defaultPps()
{
    return Bytes{0xFF, 0x11, 0x18, 0xF6};
}

struct V1Card::State
{
    std::mutex mMutex;
    TemporaryDrive* mDrive = nullptr;   // outlives the hook's registration
    std::shared_ptr<Chip> mChip;
    T1Card mT1;
    V1Script mScript;
    V1Record mRecord;
    Bytes mAtr;
    /// The number of the transmission the card answers.
    std::uint32_t mSequenceNumber = DEFAULT_SEQUENCE_NUMBER;
    /// The T=1 block in the receive sector; empty while not ready.
    Bytes mAnswer;
    /// An answer held back behind scripted "not ready" reads.
    std::optional<Bytes> mHeldAnswer;
    std::uint64_t mHeldReads = 0;

    std::size_t answerOffset() const { return std::max<std::size_t>(mScript.answerSector, 1) * SECTOR; }

    Bytes receiveSector() const
    {
        Bytes sector(SECTOR, 0);
        if (mAnswer.empty() || mHeldAnswer)
            sector[0] = NOT_READY;
        else
            std::copy_n(mAnswer.begin(), std::min(mAnswer.size(), PAYLOAD_SIZE), sector.begin());
        std::copy_n(mAtr.begin(), std::min(mAtr.size(), ATR_SIZE), sector.begin() + ATR_OFFSET);
        std::copy_n(mScript.pps.begin(), std::min(mScript.pps.size(), PPS_SIZE),
                    sector.begin() + PPS_OFFSET);
        std::memcpy(sector.data() + PATTERN_OFFSET, RECEIVE_PATTERN, sizeof RECEIVE_PATTERN);
        writeNumber(sector.data() + NUMBER_OFFSET,
                    mScript.staleSequenceNumber ? mSequenceNumber - 1 : mSequenceNumber);
        writeNumber(sector.data() + SUM_OFFSET, sum(sector.data()) + (mScript.badChecksum ? 1 : 0));
        return sector;
    }

    /// Puts the receive sector into the file as the script lays it out.
    void publish()
    {
        const std::size_t offset = answerOffset();
        if (!mScript.keepEarlierSectors)
            for (std::size_t at = SECTOR; at < offset; at += SECTOR)
                writeFile(at, Bytes(SECTOR, 0xFF));
        writeFile(offset, receiveSector());
        if (mScript.partialSectorBytes != 0)
            writeFile(offset + SECTOR, Bytes(std::min(mScript.partialSectorBytes, SECTOR - 1), 0x00));
    }

    void take(const std::uint8_t* sector)
    {
        const std::uint32_t number = readNumber(sector + NUMBER_OFFSET);
        mRecord.sequenceNumbers.push_back(number);
        mSequenceNumber = number;
        mHeldAnswer.reset();
        if (sector[0] == RESET_REQUEST)
        {
            ++mRecord.resets;
            mT1.reset();
            mAtr = mChip->reset();
            mAnswer.clear();
            publish();
            return;
        }
        const Bytes answer = mT1.exchange(sector, PAYLOAD_SIZE);
        if (!answer.empty() && mScript.notReadyReads != 0)
        {
            mHeldAnswer = answer;
            mHeldReads = mScript.notReadyReads;
        }
        mAnswer = answer;
        publish();
    }

    void beforeAnswerRead()
    {
        ++mRecord.answerReads;
        if (!mHeldAnswer)
            return;
        if (mHeldReads == 0)
        {
            mHeldAnswer.reset();
            publish();
            return;
        }
        ++mRecord.notReadyReads;
        if (mHeldReads != V1Script::ENDLESS)
            --mHeldReads;
    }

    void writeFile(std::uint64_t offset, const Bytes& bytes)
    {
        const std::string path = mDrive->hostPath(EXCHANGE_FILE);
        if (!Poco::File(path).exists())
            return;
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(offset));
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
};

namespace {

class V1Hook : public platform::MediumHook
{
public:
    explicit V1Hook(std::shared_ptr<V1Card::State> state) : mState(std::move(state)) {}

    DWORD beforeRead(const std::string& relativePath, std::uint64_t offset, std::size_t length) override
    {
        if (normalised(relativePath) != EXCHANGE_FILE)
            return ERROR_SUCCESS;
        std::lock_guard<std::mutex> lock(mState->mMutex);
        if (!wholeSector(offset, length))
            return ERROR_SUCCESS;
        if (offset == mState->answerOffset())
            mState->beforeAnswerRead();
        return ERROR_SUCCESS;
    }

    void afterWrite(const std::string& relativePath, std::uint64_t offset, const std::uint8_t* data,
                    std::size_t length) override
    {
        if (normalised(relativePath) != EXCHANGE_FILE)
            return;
        std::lock_guard<std::mutex> lock(mState->mMutex);
        if (!wholeSector(offset, length))
            return;
        if (offset != 0)
        {
            // The host prepares a new file with its own empty receive
            // sector; the card puts its current one in its place.
            mState->publish();
            return;
        }
        if (std::all_of(data, data + length, [](std::uint8_t b) { return b == 0; }))
            ++mState->mRecord.preparations;
        else if (isTransmitSector(data))
            mState->take(data);
        else
            ++mState->mRecord.ignoredSectors;
    }

private:
    bool wholeSector(std::uint64_t offset, std::size_t length)
    {
        if (offset % V1Card::SECTOR == 0 && length == V1Card::SECTOR)
            return true;
        ++mState->mRecord.misaligned;
        return false;
    }

    std::shared_ptr<V1Card::State> mState;
};

} // namespace

V1Card::V1Card(char letter, std::shared_ptr<Chip> chip, std::uint32_t sequenceNumber)
    : mDrive(letter), mState(std::make_shared<State>())
{
    if (!chip)
        throw std::invalid_argument("a card needs a chip");
    mState->mDrive = &mDrive;
    mState->mChip = std::move(chip);
    Chip& powered = *mState->mChip;
    mState->mT1.setApduHandler([&powered](const Bytes& apdu) { return powered.process(apdu); });
    mState->mAtr = mState->mChip->reset();
    mState->mSequenceNumber = sequenceNumber;
    mHook = std::make_shared<V1Hook>(mState);
    if (letter != TemporaryDrive::NO_LETTER)
        platform::setMediumHook(mDrive.hostRoot(), mHook);
}

V1Card::~V1Card()
{
    if (mDrive.letter() != TemporaryDrive::NO_LETTER)
        platform::setMediumHook(mDrive.hostRoot(), nullptr);
}

std::string V1Card::exchangeFile()
{
    return EXCHANGE_FILE;
}

bool V1Card::exchangeFileExists() const
{
    return mDrive.exists(EXCHANGE_FILE);
}

bool V1Card::exchangeDirectoryExists() const
{
    return mDrive.exists(EXCHANGE_DIRECTORY);
}

void V1Card::setScript(V1Script script)
{
    std::lock_guard<std::mutex> lock(mState->mMutex);
    mState->mScript = std::move(script);
}

void V1Card::clearScript()
{
    setScript(V1Script{});
}

void V1Card::addT1Fault(T1Card::Fault fault)
{
    std::lock_guard<std::mutex> lock(mState->mMutex);
    mState->mT1.addFault(std::move(fault));
}

std::uint32_t V1Card::sequenceNumber() const
{
    std::lock_guard<std::mutex> lock(mState->mMutex);
    return mState->mSequenceNumber;
}

V1Record V1Card::record() const
{
    std::lock_guard<std::mutex> lock(mState->mMutex);
    return mState->mRecord;
}

void V1Card::clearRecord()
{
    std::lock_guard<std::mutex> lock(mState->mMutex);
    mState->mRecord = V1Record{};
}

std::vector<Bytes> V1Card::commands() const
{
    std::lock_guard<std::mutex> lock(mState->mMutex);
    return mState->mT1.commands();
}

std::vector<Bytes> V1Card::blocksReceived() const
{
    std::lock_guard<std::mutex> lock(mState->mMutex);
    return mState->mT1.received();
}

std::vector<Bytes> V1Card::blocksSent() const
{
    std::lock_guard<std::mutex> lock(mState->mMutex);
    return mState->mT1.sent();
}

Bytes V1Card::atr() const
{
    std::lock_guard<std::mutex> lock(mState->mMutex);
    return mState->mAtr;
}

} // namespace cardsim
