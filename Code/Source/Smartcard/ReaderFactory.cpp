#include <Smartcard/ReaderFactory.h>

#include <Smartcard/MicroSDSmartcardReaderImpl.h>
#include <Smartcard/MicroSDV1Engine.h>
#include <Smartcard/MicroSDV2Engine.h>
#include <Smartcard/MicroSDV4Engine.h>

#include <kestrova/FunctionTracer.h>
#include <kestrova/Logger.h>

namespace kestrova::Smartcard {

namespace {

template <class ENGINE>
std::shared_ptr<SmartcardReader> createOver(const MicroSDSmartcardReader::MicroSDReaderConfig& config)
{
    const Logger logger("kestrova.Smartcard.ReaderFactory");
    FunctionTracer tracer(logger, KS_HERE, "kestrova::Smartcard::ReaderFactory::createReader");
    const std::shared_ptr<MicroSDEngine> engine = std::make_shared<ENGINE>(config.getMicroSdBasePath());
    return std::make_shared<MicroSDSmartcardReaderImpl>(engine);
}

} // namespace

std::shared_ptr<SmartcardReader> ReaderFactory::createReader(
    const MicroSDSmartcardReader::MicroSDV1ReaderConfig& config)
{
    return createOver<MicroSDV1Engine>(config);
}

std::shared_ptr<SmartcardReader> ReaderFactory::createReader(
    const MicroSDSmartcardReader::MicroSDV2ReaderConfig& config)
{
    return createOver<MicroSDV2Engine>(config);
}

std::shared_ptr<SmartcardReader> ReaderFactory::createReader(
    const MicroSDSmartcardReader::MicroSDV4ReaderConfig& config)
{
    return createOver<MicroSDV4Engine>(config);
}

} // namespace kestrova::Smartcard
