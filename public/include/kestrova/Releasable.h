#pragma once

namespace kestrova {

/// A held resource that can be given back. The scope guard AutoRelease (in
/// <kestrova/AutoRelease.h>) releases one at scope exit unless deactivated.
class Releasable
{
public:
    template <class POINTER>
    class AutoRelease;

    virtual void release() = 0;
    virtual ~Releasable() = default;
};

} // namespace kestrova
