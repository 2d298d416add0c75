#pragma once

#include <string>

namespace kestrova {

/// An object with a text form.
class Stringifiable
{
public:
    virtual std::string toString() const = 0;
    virtual ~Stringifiable() = default;
};

} // namespace kestrova
