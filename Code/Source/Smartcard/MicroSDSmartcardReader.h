#pragma once

#include <Smartcard/SmartcardReader.h>

#include <kestrova/Logger.h>

#include <string>

namespace kestrova::Smartcard {

/// The reader of the chip inside a microSD card, reached through files on
/// the card's drive. The scope of the reader configurations: the class of a
/// configuration chooses the card generation that a reader speaks.
class MicroSDSmartcardReader : public SmartcardReader
{
public:
    class MicroSDReaderConfig;
    class MicroSDV1ReaderConfig;
    class MicroSDV2ReaderConfig;
    class MicroSDV4ReaderConfig;
};

/// The card drive of a reader: the text of its root directory, such as
/// "E:\", in Windows syntax whatever the host. Immutable; held through
/// shared pointers to this base and told apart by dynamic type.
class MicroSDSmartcardReader::MicroSDReaderConfig
{
public:
    /// InvalidParameterException "microSdBasePath has to be a directory"
    /// when the text names a file; POCO's path syntax exception when POCO
    /// cannot parse it.
    explicit MicroSDReaderConfig(const std::string& microSdBasePath);
    virtual ~MicroSDReaderConfig();

    std::string getMicroSdBasePath() const;

private:
    Logger mLogger;
    std::string mMicroSdBasePath;
};

class MicroSDSmartcardReader::MicroSDV1ReaderConfig : public MicroSDReaderConfig
{
public:
    explicit MicroSDV1ReaderConfig(const std::string& microSdBasePath);

private:
    Logger mLogger;
};

class MicroSDSmartcardReader::MicroSDV2ReaderConfig : public MicroSDReaderConfig
{
public:
    explicit MicroSDV2ReaderConfig(const std::string& microSdBasePath);

private:
    Logger mLogger;
};

class MicroSDSmartcardReader::MicroSDV4ReaderConfig : public MicroSDReaderConfig
{
public:
    explicit MicroSDV4ReaderConfig(const std::string& microSdBasePath);

private:
    Logger mLogger;
};

} // namespace kestrova::Smartcard
