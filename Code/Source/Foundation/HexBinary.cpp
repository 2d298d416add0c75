#include <kestrova/HexBinary.h>

#include <Poco/Exception.h>
#include <Poco/HexBinaryDecoder.h>
#include <Poco/HexBinaryEncoder.h>

#include <sstream>

namespace kestrova {

std::string encodeHexBinary(const ByteString& bytes)
{
    std::ostringstream text;
    Poco::HexBinaryEncoder encoder(text);
    encoder.rdbuf()->setLineLength(0);
    encoder.rdbuf()->setUppercase(false);
    encoder.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    encoder.close();
    return text.str();
}

ByteString decodeHexBinary(std::string text)
{
    std::istringstream in(text);
    Poco::HexBinaryDecoder decoder(in);
    ByteString bytes;
    // The decoder throws from inside the stream, and the stream turns that into
    // its bad bit; without this check a malformed text would end the loop as if
    // it were the end of the input and leave a silently truncated result.
    for (int c = decoder.get(); c != std::char_traits<char>::eof(); c = decoder.get())
        bytes.push_back(static_cast<Byte>(c));
    if (decoder.bad() || !decoder.eof())
        throw Poco::DataFormatException("invalid hex text", text);
    return bytes;
}

} // namespace kestrova
