// Wall time of the processing road's stages in the diagnostic log: one line
// "Stage <name>: <milliseconds> ms" when a stage ends, written while the
// inference front's logging switch ("AILayers"/"logging") is on. It lets a
// host that only sees the exported functions (a benchmark, a support case)
// tell where a run spent its time.
#pragma once

#include <chrono>

class StageTimer {
public:
    // `stage` must outlive the timer (a string literal).
    explicit StageTimer(const char* stage);
    ~StageTimer();
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

private:
    const char* stage_;
    bool logging_;
    std::chrono::steady_clock::time_point start_;
};
