#pragma once

#include <utility>

namespace kestrova::windows::pcsc {

/// Runs its action when the scope that declares it ends, on a return as on
/// an exception. The action must not throw. A local of that scope: neither
/// copied nor moved.
template <class Action>
class ScopeExit
{
public:
    explicit ScopeExit(Action action) : mAction(std::move(action)) {}
    ~ScopeExit() { mAction(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Action mAction;
};

} // namespace kestrova::windows::pcsc
