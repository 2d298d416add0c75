#include <cardsim/Card.h>
#include <cardsim/Firmware.h>

#include <platform/MediumHook.h>

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace cardsim {

const Bytes Card::GET_STATUS{0x20, 0x13, 0x00, 0x80, 0x00};
const Bytes Card::REQUEST_ICC{0x20, 0x12, 0x01, 0x01, 0x00};
const Bytes Card::EJECT_ICC{0x20, 0x15, 0x01, 0x00, 0x00};

std::function<bool(const Bytes&)> Script::cardCommands()
{
    return [](const Bytes& apdu) { return apdu.empty() || apdu[0] != 0x20; };
}

std::function<bool(const Bytes&)> Script::instruction(std::uint8_t cla, std::uint8_t ins)
{
    return [cla, ins](const Bytes& apdu) {
        return apdu.size() >= 2 && apdu[0] == cla && apdu[1] == ins;
    };
}

namespace detail {

std::optional<Script> Context::takeScript(const Bytes& apdu)
{
    if (!mScript || mScript->times == 0)
        return std::nullopt;
    if (mScript->applies && !mScript->applies(apdu))
        return std::nullopt;
    Script taken = *mScript;
    if (mScript->times != Script::ENDLESS && --mScript->times == 0)
        mScript.reset();
    return taken;
}

Bytes Context::terminal(const Bytes& apdu)
{
    // Terminal commands of class 0x20: CLA INS P1 P2 [Le].
    if (apdu.size() < 4)
        return Bytes{0x67, 0x00};
    const std::uint8_t ins = apdu[1];
    const std::uint8_t p1 = apdu[2];
    switch (ins)
    {
    case 0x13:   // GET STATUS; P1 00 the terminal, P2 80 the ICC status object
        if (p1 != 0x00 || apdu[3] != 0x80)
            return Bytes{0x6A, 0x00};
        // ICC status data object: 03 present, 05 present and powered.
        return Bytes{0x80, 0x01, static_cast<std::uint8_t>(mPowered ? 0x05 : 0x03), 0x90, 0x00};
    case 0x12:   // REQUEST ICC on interface 1
    {
        if (p1 != 0x01)
            return Bytes{0x6A, 0x00};
        Bytes answer = mChip->reset();
        mPowered = true;
        answer.insert(answer.end(), {0x90, 0x01});
        return answer;
    }
    case 0x15:   // EJECT ICC on interface 1
        if (p1 != 0x01)
            return Bytes{0x6A, 0x00};
        mChip->powerOff();
        mPowered = false;
        return Bytes{0x90, 0x00};
    default:
        return Bytes{0x6D, 0x00};
    }
}

void Context::writeFile(const std::string& relativePath, std::uint64_t offset, const Bytes& bytes)
{
    const std::string path = mDrive->hostPath(relativePath);
    if (!Poco::File(path).exists())
        return;
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void Context::pull()
{
    mPulled = true;
    mPowered = false;
    mChip->powerOff();
    mDrive->setMediumPresent(false);
    const std::string file = mFirmware->exchangeFile();
    const std::string top = file.substr(0, file.find('/'));
    try
    {
        Poco::File(mDrive->hostPath(top)).remove(true);
    }
    catch (const Poco::Exception&)
    {
        // Whatever stays behind is unreachable while the card is out.
    }
}

namespace {

/// "./.sdxV4\\.ksmstrxV4.sdx" and ".sdxV4/.ksmstrxV4.sdx" name one file.
std::string normalised(const std::string& relativePath)
{
    std::string path = relativePath;
    std::replace(path.begin(), path.end(), '\\', '/');
    while (path.rfind("./", 0) == 0)
        path.erase(0, 2);
    return path;
}

class CardHook : public platform::MediumHook
{
public:
    explicit CardHook(std::shared_ptr<Context> context) : mContext(std::move(context)) {}

    DWORD beforeOpen(const std::string&, bool) override { return refusal(); }
    void afterOpen(const std::string&, bool) override {}
    DWORD beforeRead(const std::string& relativePath, std::uint64_t offset,
                     std::size_t length) override
    {
        std::lock_guard<std::mutex> lock(mContext->mMutex);
        if (mContext->mPulled)
            return ERROR_NOT_READY;
        if (normalised(relativePath) == mContext->mFirmware->exchangeFile())
            mContext->mFirmware->beforeRead(offset, length);
        return ERROR_SUCCESS;
    }
    DWORD beforeWrite(const std::string&, std::uint64_t, std::size_t) override { return refusal(); }
    void afterWrite(const std::string& relativePath, std::uint64_t offset, const std::uint8_t* data,
                    std::size_t length) override
    {
        std::lock_guard<std::mutex> lock(mContext->mMutex);
        if (!mContext->mPulled && normalised(relativePath) == mContext->mFirmware->exchangeFile())
            mContext->mFirmware->afterWrite(offset, data, length);
    }
    void afterClose(const std::string&) override {}
    DWORD beforeDelete(const std::string&) override { return refusal(); }
    void afterDelete(const std::string&) override {}

private:
    DWORD refusal()
    {
        std::lock_guard<std::mutex> lock(mContext->mMutex);
        return mContext->mPulled ? ERROR_NOT_READY : ERROR_SUCCESS;
    }

    std::shared_ptr<Context> mContext;
};

} // namespace
} // namespace detail

Card::Card(Generation generation, char letter, std::shared_ptr<Chip> chip)
    : mGeneration(generation), mDrive(letter), mContext(std::make_shared<detail::Context>())
{
    if (!chip)
        throw std::invalid_argument("a card needs a chip");
    if (generation == Generation::V1)
        throw std::invalid_argument("a V1 card is a cardsim::V1Card");
    mContext->mDrive = &mDrive;
    mContext->mChip = std::move(chip);
    mContext->mFirmware = detail::makeBlockFirmware(generation, *mContext);
    mHook = std::make_shared<detail::CardHook>(mContext);
    if (letter != TemporaryDrive::NO_LETTER)
        platform::setMediumHook(mDrive.hostRoot(), mHook);
}

Card::~Card()
{
    if (mDrive.letter() != TemporaryDrive::NO_LETTER)
        platform::setMediumHook(mDrive.hostRoot(), nullptr);
}

std::string Card::exchangeFile() const
{
    return mContext->mFirmware->exchangeFile();
}

bool Card::exchangeFileExists() const
{
    return mDrive.exists(exchangeFile());
}

bool Card::exchangeDirectoryExists() const
{
    const std::string file = exchangeFile();
    return mDrive.exists(file.substr(0, file.find('/')));
}

void Card::setScript(Script script)
{
    std::lock_guard<std::mutex> lock(mContext->mMutex);
    mContext->mScript = std::move(script);
}

void Card::clearScript()
{
    std::lock_guard<std::mutex> lock(mContext->mMutex);
    mContext->mScript.reset();
}

Record Card::record() const
{
    std::lock_guard<std::mutex> lock(mContext->mMutex);
    return mContext->mRecord;
}

void Card::clearRecord()
{
    std::lock_guard<std::mutex> lock(mContext->mMutex);
    mContext->mRecord = Record{};
}

std::vector<Bytes> Card::commands() const
{
    std::lock_guard<std::mutex> lock(mContext->mMutex);
    std::vector<Bytes> result;
    for (const Exchange& exchange : mContext->mRecord.exchanges)
        result.push_back(exchange.command);
    return result;
}

std::size_t Card::count(const Bytes& apdu) const
{
    const std::vector<Bytes> all = commands();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), apdu));
}

void Card::keepExchanges(bool keep)
{
    std::lock_guard<std::mutex> lock(mContext->mMutex);
    mContext->mKeepExchanges = keep;
}

void Card::pull()
{
    std::lock_guard<std::mutex> lock(mContext->mMutex);
    mContext->pull();
}

void Card::reinsert()
{
    std::lock_guard<std::mutex> lock(mContext->mMutex);
    mContext->mPulled = false;
    mDrive.setMediumPresent(true);
}

bool Card::isPulled() const
{
    std::lock_guard<std::mutex> lock(mContext->mMutex);
    return mContext->mPulled;
}

bool Card::isPowered() const
{
    std::lock_guard<std::mutex> lock(mContext->mMutex);
    return mContext->mPowered;
}

} // namespace cardsim
