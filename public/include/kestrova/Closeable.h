#pragma once

namespace kestrova {

/// An open object that can be closed. The scope guard AutoClose (in
/// <kestrova/AutoClose.h>) closes one at scope exit unless deactivated.
class Closeable
{
public:
    class AutoCloseBase;
    template <class CLOSABLE>
    class AutoClose;

    virtual ~Closeable() = default;
    virtual void close() = 0;
    virtual bool isClosed() const = 0;
};

} // namespace kestrova
