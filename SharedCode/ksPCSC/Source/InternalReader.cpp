#include "InternalReader.h"

#include "Configurator.h"
#include "DriverLog.h"

#include <Smartcard/ReaderFactory.h>

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/ThrowLogged.h>

#include <platform/Drives.h>
#include <platform/Win32Time.h>

#include <exception>
#include <utility>

namespace kestrova::windows::pcsc {

using Smartcard::ReaderFactory;
using Smartcard::SmartcardReader;
using Smartcard::iso7816::Atr;
using Smartcard::iso7816::CommandApdu;
using Smartcard::iso7816::ResponseApdu;
using ReaderConfig = Smartcard::MicroSDSmartcardReader::MicroSDReaderConfig;
using V1ReaderConfig = Smartcard::MicroSDSmartcardReader::MicroSDV1ReaderConfig;
using V2ReaderConfig = Smartcard::MicroSDSmartcardReader::MicroSDV2ReaderConfig;
using V4ReaderConfig = Smartcard::MicroSDSmartcardReader::MicroSDV4ReaderConfig;

namespace {

/// The wait after a system sleep before the card is opened afresh.
constexpr DWORD RECONNECT_DELAY_MS = 1000;

/// Drive indexes 0 to 25 are the letters 'A' to 'Z'.
constexpr std::uint32_t LAST_DRIVE_INDEX = 25;

} // namespace

InternalReader* InternalReader::instance()
{
    const Logger logger(DRIVER_LOGGER_NAME);
    FunctionTracer tracer(logger, KS_HERE, "kestrova::windows::pcsc::InternalReader::instance");
    // A function-local static is built once, also when threads race to it;
    // the holder guards the creation of the instance itself.
    static Poco::SingletonHolder<InternalReader> holder;
    return holder.get();
}

InternalReader::InternalReader() : mLogger(DRIVER_LOGGER_NAME)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::windows::pcsc::InternalReader::InternalReader");
    startStandbyDetector();
}

InternalReader::~InternalReader()
{
    FunctionTracer tracer(FunctionTracer::InDestructor{}, mLogger, KS_HERE,
                          "kestrova::windows::pcsc::InternalReader::~InternalReader");
    try
    {
        stopStandbyDetector();
    }
    catch (...)
    {
        // Nothing may leave a destructor; the detector's own destructor
        // stops it all the same.
    }
    // Releasing a connection that is still open closes it, which removes
    // the exchange file from the card.
}

std::string InternalReader::buildDeviceName(std::uint32_t driveIndex, bool physical)
{
    const Logger logger(DRIVER_LOGGER_NAME);
    FunctionTracer tracer(logger, KS_HERE, "kestrova::windows::pcsc::InternalReader::buildDeviceName");
    std::string deviceName;
    if (physical)
    {
        deviceName = "\\\\.\\PhysicalDrive" + std::to_string(driveIndex);
    }
    else
    {
        deviceName = std::string(1, static_cast<char>('A' + (driveIndex & 0xFF))) + ":\\";
        logger.log(KS_HERE, deviceName, PRIO_DEBUG);
        if (driveIndex < 2)
            throwLogged<InvalidParameterException>(logger, KS_HERE, "'a:' or 'b:' are not supported",
                                                   PRIO_WARNING);
        // An index past 'Z' would name no drive letter, or alias a lower
        // drive through the 32 bits of the drive mask.
        if (driveIndex > LAST_DRIVE_INDEX || (GetLogicalDrives() & (DWORD{1} << driveIndex)) == 0)
            throwLogged<InvalidDeviceException>(logger, KS_HERE, "not present");
        if (GetDriveTypeA(deviceName.c_str()) != DRIVE_REMOVABLE)
            throwLogged<InvalidDeviceException>(logger, KS_HERE, "not removeable");
        DWORD serialNumber = 0;
        if (!GetVolumeInformationA(deviceName.c_str(), nullptr, 0, &serialNumber, nullptr, nullptr, nullptr, 0))
            throwLogged<InvalidDeviceException>(logger, KS_HERE, "empty drive");
    }
    logger.traceReturn(KS_HERE, "std::string", "deviceName", deviceName);
    return deviceName;
}

Atr InternalReader::connect(const std::shared_ptr<ReaderConfig>& config)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::windows::pcsc::InternalReader::connect");
    Poco::Mutex::ScopedLock lock(mLock);
    if (mConnection && !mConnection->isClosed())
        throwLogged<Exception>(mLogger, KS_HERE, "already connected", PRIO_ERROR);

    mReader.reset();
    // The configuration's class is the card generation.
    if (const auto* v1 = dynamic_cast<const V1ReaderConfig*>(config.get()))
        mReader = ReaderFactory::createReader(*v1);
    else if (const auto* v2 = dynamic_cast<const V2ReaderConfig*>(config.get()))
        mReader = ReaderFactory::createReader(*v2);
    else if (const auto* v4 = dynamic_cast<const V4ReaderConfig*>(config.get()))
        mReader = ReaderFactory::createReader(*v4);
    else
        throwLogged<InvalidParameterException>(mLogger, KS_HERE, "unexpected reader configuration type",
                                               PRIO_DEBUG, ClassName::QUALIFIED);

    try
    {
        mConnection = mReader->connectToSmartcard();
    }
    catch (const Exception& e)
    {
        logQuietly(mLogger, KS_HERE,
                   std::string("connect to smartcard failed (kestrova::Exception: '") + e.what() + "')",
                   PRIO_ERROR);
        throw;
    }
    catch (const std::exception& e)
    {
        logQuietly(mLogger, KS_HERE,
                   std::string("connect to smartcard failed (std::exception: '") + e.what() + "')",
                   PRIO_ERROR);
        throw;
    }
    catch (...)
    {
        logQuietly(mLogger, KS_HERE, "connect to smartcard failed (unknown exception)", PRIO_ERROR);
        throw;
    }
    return handedOut(mConnection->reset());
}

bool InternalReader::isConnected()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::windows::pcsc::InternalReader::isConnected");
    Poco::Mutex::ScopedLock lock(mLock);
    if (mConnection)
        reconnectAfterStandby();
    // The probe costs one identification exchange; a card that no longer
    // answers leaves its connection closed.
    if (mConnection && !mConnection->isClosed())
    {
        mLogger.traceReturn(KS_HERE, "bool", "true", true);
        return true;
    }
    mLogger.traceReturn(KS_HERE, "bool", "false", false);
    return false;
}

void InternalReader::disconnect()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::windows::pcsc::InternalReader::disconnect");
    if (!isConnected())
        throwLogged<Exception>(mLogger, KS_HERE, "not connected", PRIO_ERROR);
    reconnectAfterStandby();
    Poco::Mutex::ScopedLock lock(mLock);
    if (mConnection && !mConnection->isClosed())
        mConnection->close();
    mConnection.reset();
    mReader.reset();
}

Atr InternalReader::reconnect()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::windows::pcsc::InternalReader::reconnect");
    Poco::Mutex::ScopedLock lock(mLock);
    if (!mReader)
        throwLogged<Exception>(mLogger, KS_HERE, "not connected. no reader", PRIO_ERROR);
    if (!mConnection)
        throwLogged<Exception>(mLogger, KS_HERE, "not connected. connection closed", PRIO_ERROR);
    mLogger.log(KS_HERE, "Connection exists - starting to reconnect and reset ksCard", PRIO_DEBUG);
    // The exchange file and the card's session cannot be trusted after a
    // sleep: close, open afresh, reset.
    mConnection->close();
    mConnection = mReader->connectToSmartcard();
    return handedOut(mConnection->reset());
}

Atr InternalReader::reset()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::windows::pcsc::InternalReader::reset");
    if (!isConnected())
        throwLogged<Exception>(mLogger, KS_HERE, "not connected", PRIO_ERROR);
    if (std::optional<Atr> atr = reconnectAfterStandby())
        return *atr;
    Poco::Mutex::ScopedLock lock(mLock);
    // Another thread may have disconnected since the test above.
    if (!mConnection)
        throwLogged<Exception>(mLogger, KS_HERE, "not connected", PRIO_ERROR);
    return handedOut(mConnection->reset());
}

ResponseApdu InternalReader::transceive(const CommandApdu& command)
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::windows::pcsc::InternalReader::transceive");
    if (!isConnected())
        throwLogged<Exception>(mLogger, KS_HERE, "not connected", PRIO_ERROR);
    reconnectAfterStandby();
    Poco::Mutex::ScopedLock lock(mLock);
    // The card may have gone since the test above, which ran without the lock.
    if (mConnection && !mConnection->isClosed())
        return mConnection->transceive(command);
    throwLogged<Exception>(mLogger, KS_HERE, "not connected", PRIO_ERROR);
}

SmartcardReader::SlotStatus InternalReader::getSlotStatus()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::windows::pcsc::InternalReader::getSlotStatus");
    reconnectAfterStandby();
    Poco::Mutex::ScopedLock lock(mLock);
    if (!mReader)
        throwLogged<NullPointerException>(mLogger, KS_HERE, "reader is null");
    SmartcardReader::SlotStatus status = mReader->getSlotStatus();
    // An absent card stays absent whatever answer to reset is forced.
    if (status.getCardState() == Smartcard::CARD_STATE_PRESENT)
    {
        const ByteString forced = Configurator::instance()->getForcedAtr();
        if (!forced.empty())
            return SmartcardReader::SlotStatus(Atr::Create(forced));
    }
    return status;
}

void InternalReader::startStandbyDetector()
{
    mLogger.log(KS_HERE, "start standby detector", PRIO_DEBUG);
    mStandbyDetector.start();
}

void InternalReader::stopStandbyDetector()
{
    mLogger.log(KS_HERE, "stop standby detector", PRIO_DEBUG);
    mStandbyDetector.stop();
}

void InternalReader::closeConnection()
{
    FunctionTracer tracer(mLogger, KS_HERE, "kestrova::windows::pcsc::InternalReader::closeConnection");
    std::shared_ptr<SmartcardReader::SmartcardConnection> connection;
    std::shared_ptr<SmartcardReader> reader;
    Poco::Mutex::ScopedLock lock(mLock);
    connection.swap(mConnection);
    reader.swap(mReader);
    // Closed without asking the card first: a card that has gone leaves
    // nothing to close, and one that is there gets its exchange file removed.
    if (connection)
        connection->close();
}

std::optional<Atr> InternalReader::reconnectAfterStandby()
{
    if (!mStandbyDetector.standByDetected())
        return std::nullopt;
    Sleep(RECONNECT_DELAY_MS);
    return reconnect();
}

Atr InternalReader::handedOut(const Atr& cardAtr)
{
    // Asked at every call, so that a forced answer set, changed or removed
    // by the configuration task counts from the next answer handed out.
    const ByteString forced = Configurator::instance()->getForcedAtr();
    if (forced.empty())
        return cardAtr;
    return Atr::Create(forced);
}

} // namespace kestrova::windows::pcsc
