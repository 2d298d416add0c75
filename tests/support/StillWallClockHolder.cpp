#include "support/StillWallClockHolder.h"

#include "support/StillWallClock.h"

StillWallClockHolder::StillWallClockHolder() : mClock(std::make_unique<StillWallClock>()) {}

StillWallClockHolder::~StillWallClockHolder() = default;
