#include <Smartcard/MicroSDSmartcardReader.h>

#include <kestrova/Exception.h>
#include <kestrova/FunctionTracer.h>
#include <kestrova/ThrowLogged.h>

#include <Poco/Path.h>

namespace kestrova::Smartcard {

MicroSDSmartcardReader::MicroSDReaderConfig::MicroSDReaderConfig(const std::string& microSdBasePath)
    : mLogger("kestrova.Smartcard.Reader.MicroSD"), mMicroSdBasePath(microSdBasePath)
{
    FunctionTracer tracer(
        mLogger, KS_HERE,
        "kestrova::Smartcard::MicroSDSmartcardReader::MicroSDReaderConfig::MicroSDReaderConfig");
    // A file name part means the text does not end with a separator.
    const Poco::Path path(mMicroSdBasePath, Poco::Path::PATH_WINDOWS);
    if (path.isFile())
        throwLogged<InvalidParameterException>(mLogger, KS_HERE,
                                               "microSdBasePath has to be a directory");
    mLogger.log(KS_HERE, "microsd reader config base sd card path = '" + mMicroSdBasePath + "'",
                PRIO_DEBUG);
}

MicroSDSmartcardReader::MicroSDReaderConfig::~MicroSDReaderConfig() = default;

std::string MicroSDSmartcardReader::MicroSDReaderConfig::getMicroSdBasePath() const
{
    FunctionTracer tracer(
        mLogger, KS_HERE,
        "kestrova::Smartcard::MicroSDSmartcardReader::MicroSDReaderConfig::getMicroSdBasePath");
    return mMicroSdBasePath;
}

MicroSDSmartcardReader::MicroSDV1ReaderConfig::MicroSDV1ReaderConfig(const std::string& microSdBasePath)
    : MicroSDReaderConfig(microSdBasePath), mLogger("kestrova.Smartcard.Reader.MicroSD.V1")
{
    FunctionTracer tracer(
        mLogger, KS_HERE,
        "kestrova::Smartcard::MicroSDSmartcardReader::MicroSDV1ReaderConfig::MicroSDV1ReaderConfig");
}

MicroSDSmartcardReader::MicroSDV2ReaderConfig::MicroSDV2ReaderConfig(const std::string& microSdBasePath)
    : MicroSDReaderConfig(microSdBasePath), mLogger("kestrova.Smartcard.Reader.MicroSD.V2")
{
    FunctionTracer tracer(
        mLogger, KS_HERE,
        "kestrova::Smartcard::MicroSDSmartcardReader::MicroSDV2ReaderConfig::MicroSDV2ReaderConfig");
}

MicroSDSmartcardReader::MicroSDV4ReaderConfig::MicroSDV4ReaderConfig(const std::string& microSdBasePath)
    : MicroSDReaderConfig(microSdBasePath), mLogger("kestrova.Smartcard.Reader.MicroSD.V4")
{
    FunctionTracer tracer(
        mLogger, KS_HERE,
        "kestrova::Smartcard::MicroSDSmartcardReader::MicroSDV4ReaderConfig::MicroSDV4ReaderConfig");
}

} // namespace kestrova::Smartcard
