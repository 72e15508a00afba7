#pragma once
// A stopwatch on the high-resolution counter.
#include "varnel/VarnelObject.h"

class INanoTimer : public IVarnelObject {
public:
    static const IVarnelGuid& Iid() { return IID_INanoTimer; }
    virtual void Start() = 0;
    /// Adds the ticks since the last start to the total, restarts, and returns those ticks.
    virtual u64 Stop() = 0;
    virtual SVarnelStatus Reset() = 0;
    virtual SVarnelStatus GetNanoseconds(u64* out) = 0;

protected:
    ~INanoTimer() = default;
};

class CNanoTimer : public VarnelImpl<INanoTimer> {
public:
    CNanoTimer();
    void Start() override;
    u64 Stop() override;
    SVarnelStatus Reset() override;
    SVarnelStatus GetNanoseconds(u64* out) override;

private:
    u64 total = 0;          ///< accumulated counter ticks
    double nsPerTick;       ///< 1e9 / counter frequency
    u64 start = 0;          ///< counter value of the last start
    i64 frequency;          ///< counter ticks per second
};
