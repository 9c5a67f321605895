// The four user-facing settings of a job (first and second strength, portrait
// scale, make-mask flag), their setters and pointers, and the JSON text the C
// interface exchanges them in.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/PhotoEngine.h"

void PhotoEngine::SetAlpha(float value)
{
    // The strength is a fraction; alphaMax is in percent.
    if (std::isnan(value))
        return;
    *alpha = value < 0.0f ? 0.0f : std::min(value, alphaMax / 100.0f);
}

void PhotoEngine::SetSecondAlpha(float value) { *secondAlpha = value; }

void PhotoEngine::AssignAlphaPointer(float* value)
{
    alpha = value;
    SetAlpha(*value);
}

void PhotoEngine::AssignSecondAlphaPointer(float* value)
{
    secondAlpha = value;
    SetSecondAlpha(*value);
}

void PhotoEngine::SetSkinType(int& value) { skinType = &value; }
void PhotoEngine::SetResolution(int& value) { resolutionSelector = &value; }
void PhotoEngine::SetMask(bool& value) { maskFlag = &value; }
void PhotoEngine::SetAutoMask(bool& value) { autoMaskFlag = &value; }

namespace {

// A number or a boolean as a double; false for any other JSON type.
bool numeric(const nlohmann::json& value, double& out)
{
    if (value.is_boolean()) {
        out = value.get<bool>() ? 1.0 : 0.0;
        return true;
    }
    if (value.is_number()) {
        out = value.get<double>();
        return true;
    }
    return false;
}

// Clamped in double first, so no value outside the target's range is converted.
int clampedInt(double value, int low, int high)
{
    if (std::isnan(value))
        return low;
    return static_cast<int>(std::clamp(value, static_cast<double>(low), static_cast<double>(high)));
}

float toFloat(double value)
{
    return static_cast<float>(std::clamp(value, -static_cast<double>(FLT_MAX),
                                         static_cast<double>(FLT_MAX)));
}

}  // namespace

int PhotoEngine::SetSettingsFromJson(std::string text)
{
    const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded())
        return -1;
    if (!root.is_object())
        return 0;

    const std::lock_guard<std::mutex> lock(settingsMutex);
    if (const auto it = root.find("Alpha1"); it != root.end()) {
        double v = *alpha;
        if (it->is_number()) {
            v = it->get<double>();
        } else if (const auto lower = root.find("alpha1");
                   lower != root.end() && lower->is_number()) {
            v = lower->get<double>();
        }
        SetAlpha(toFloat(v));
    }
    double v = 0.0;
    if (const auto it = root.find("Alpha2"); it != root.end()) {
        if (!numeric(*it, v))
            return -1;
        SetSecondAlpha(toFloat(std::clamp(v, 0.0, 1.0)));
    }
    if (const auto it = root.find("Scale"); it != root.end()) {
        if (!numeric(*it, v))
            return -1;
        *resolutionSelector = clampedInt(v, -1, 3);
    }
    if (const auto it = root.find("Layer"); it != root.end()) {
        if (!numeric(*it, v))
            return -1;
        // As an int, a fraction truncated: only a magnitude of 1 or more is set.
        *maskFlag = std::fabs(v) >= 1.0;
    }
    return 0;
}

std::string PhotoEngine::GetSettingsInJson()
{
    nlohmann::json root = nlohmann::json::object();
    const std::lock_guard<std::mutex> lock(settingsMutex);
    root["Alpha1"] = static_cast<double>(*alpha);
    root["Alpha2"] = static_cast<double>(*secondAlpha);
    root["Layer"] = *maskFlag ? 1 : 0;
    root["Scale"] = *resolutionSelector;
    return root.dump();
}
