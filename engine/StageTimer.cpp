/*
 * Times a scope on the steady clock from construction to destruction and, if logging was on at
 * construction, writes one line with the elapsed milliseconds to the temp log.
 */
#include "engine/StageTimer.h"

#include <cstdio>
#include <string>

#include "NNInference/diagnostic_log.h"
#include "platform/settings.h"

StageTimer::StageTimer(const char* stage)
    : stage_(stage),
      logging_(getFromRegInt(settings::kInferenceSection, "logging", 0) != 0),
      start_(std::chrono::steady_clock::now())
{
}

StageTimer::~StageTimer()
{
    if (!logging_)
        return;
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start_;
    // snprintf cuts a line longer than 160 bytes instead of writing past the buffer.
    char line[160];
    std::snprintf(line, sizeof(line), "Stage %s: %.1f ms", stage_, elapsed.count());
    try {
        addLineToTempLog("ailayers.log", line);
    } catch (...) {
        // A diagnostic line is never worth a failed run.
    }
}
