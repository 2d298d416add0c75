#include <kestrova/Split.h>

#include <kestrova/Exception.h>

namespace kestrova {

Poco::SharedPtr<std::vector<ByteString>> splitIntoParts(const ByteString& bytes,
                                                        std::size_t partSize)
{
    if (partSize == 0)
        throw InvalidParameterException("part size (" + std::to_string(partSize)
                                        + ") has to be greater than 0");
    Poco::SharedPtr<std::vector<ByteString>> parts = new std::vector<ByteString>();
    if (bytes.size() < partSize)
    {
        parts->push_back(bytes);
        return parts;
    }
    parts->reserve((bytes.size() + partSize - 1) / partSize);
    for (std::size_t offset = 0; offset < bytes.size(); offset += partSize)
        parts->push_back(bytes.substr(offset, partSize));
    return parts;
}

Poco::SharedPtr<std::list<std::string>> splitAt(const std::string& text, char delimiter)
{
    Poco::SharedPtr<std::list<std::string>> parts = new std::list<std::string>();
    std::size_t position = 0;
    while (position <= text.size())
    {
        std::size_t end = text.find(delimiter, position);
        if (end == std::string::npos)
            end = text.size();
        parts->push_back(text.substr(position, end - position));
        position = end + 1;
    }
    return parts;
}

} // namespace kestrova
