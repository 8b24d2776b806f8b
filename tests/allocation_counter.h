#pragma once

// Counts heap allocations thread by thread. Every test program links allocation_counter.cpp
// once, through the shared test support: it replaces the global operator new, so every
// allocation of the program passes the count.

namespace testing_support
{
/** Counts the allocations the creating thread makes while it lives. */
class AllocationCounter
{
public:
    /** Starts counting on the creating thread, which alone may use the counter. */
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    /** Allocations on this thread since construction. */
    long count() const;

private:
    long start;
    bool wasCounting;
};
} // namespace testing_support
