/*
 * Tests the JSON exchange of the four settings and the strength setters. SetSettingsFromJson maps
 * Alpha1, Alpha2, Scale and Layer onto the strength, second strength, resolution selector and mask
 * flag. Each value is clamped, and the call returns -1 for text that is not JSON or for a present
 * key of the wrong type. GetSettingsInJson writes the same four keys in a fixed order, and the
 * written form reads back unchanged. The setter tests show that host-supplied storage becomes the
 * engine's own, so later settings land in the host's variables.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "engine/PhotoEngine.h"

namespace {

// Expected values of the four settings after a call.
struct State {
    float alpha;
    float secondAlpha;
    int scale;
    bool layer;
};

// The product's fresh settings: second strength 0.
PhotoEngine* freshProductEngine()
{
    auto* engine = new PhotoEngine;
    // A fresh engine's *secondAlpha then reads 0, so this field backs the second strength until a
    // host pointer replaces it.
    engine->secondAlphaValue = 0.0f;
    return engine;
}

TEST(SettingsJson, Table)
{
    struct Case {
        const char* json;
        int result;
        State after;
    };
    const State fresh{1.0f, 0.0f, -1, false};
    // Keys are case sensitive, but lowercase "alpha1" is used when "Alpha1" has the wrong type.
    // Keys apply one by one, so an earlier valid key stays applied when a later one fails. Scale
    // truncates (2.9 to 2) and clamps to -1..3. Layer is true for any value that truncates to
    // nonzero, so 0.5 gives false. A non-object such as an array returns 0 and changes nothing.
    const Case cases[] = {
        {"not json", -1, fresh},
        {"{}", 0, fresh},
        {"[1, 2]", 0, fresh},
        {R"({"Alpha1": 0.5})", 0, {0.5f, 0.0f, -1, false}},
        {R"({"Alpha1": -2})", 0, {0.0f, 0.0f, -1, false}},
        // A fraction is clamped to alphaMax percent, i.e. 1.0.
        {R"({"Alpha1": 250})", 0, {1.0f, 0.0f, -1, false}},
        {R"({"Alpha1": 1e300})", 0, {1.0f, 0.0f, -1, false}},
        {R"({"alpha1": 0.5})", 0, fresh},
        {R"({"Alpha1": "x", "alpha1": 0.25})", 0, {0.25f, 0.0f, -1, false}},
        {R"({"Alpha1": "x"})", 0, fresh},
        {R"({"Alpha2": 0.25})", 0, {1.0f, 0.25f, -1, false}},
        {R"({"Alpha2": 3})", 0, {1.0f, 1.0f, -1, false}},
        {R"({"Alpha2": -1})", 0, {1.0f, 0.0f, -1, false}},
        {R"({"Alpha2": true})", 0, {1.0f, 1.0f, -1, false}},
        {R"({"Scale": 7})", 0, {1.0f, 0.0f, 3, false}},
        {R"({"Scale": -5})", 0, {1.0f, 0.0f, -1, false}},
        {R"({"Scale": 2.9})", 0, {1.0f, 0.0f, 2, false}},
        {R"({"Scale": 1e30})", 0, {1.0f, 0.0f, 3, false}},
        {R"({"Scale": -1e30})", 0, {1.0f, 0.0f, -1, false}},
        {R"({"Scale": 18446744073709551615})", 0, {1.0f, 0.0f, 3, false}},
        {R"({"Layer": true})", 0, {1.0f, 0.0f, -1, true}},
        {R"({"Layer": 1})", 0, {1.0f, 0.0f, -1, true}},
        {R"({"Layer": 0.5})", 0, {1.0f, 0.0f, -1, false}},
        {R"({"Layer": -3})", 0, {1.0f, 0.0f, -1, true}},
        {R"({"Layer": 1e300})", 0, {1.0f, 0.0f, -1, true}},
        {R"({"Alpha1": 0.4, "Alpha2": "x"})", -1, {0.4f, 0.0f, -1, false}},
        {R"({"Scale": "2"})", -1, fresh},
        {R"({"Layer": null})", -1, fresh},
        {R"({"Other": 5})", 0, fresh},
    };
    for (const Case& c : cases) {
        // A new engine per case keeps one row's values from leaking into the next.
        std::unique_ptr<PhotoEngine> engine(freshProductEngine());
        EXPECT_EQ(engine->SetSettingsFromJson(c.json), c.result) << c.json;
        EXPECT_FLOAT_EQ(*engine->alpha, c.after.alpha) << c.json;
        EXPECT_FLOAT_EQ(*engine->secondAlpha, c.after.secondAlpha) << c.json;
        EXPECT_EQ(*engine->resolutionSelector, c.after.scale) << c.json;
        EXPECT_EQ(*engine->maskFlag, c.after.layer) << c.json;
    }
}

TEST(SettingsJson, WrittenForm)
{
    std::unique_ptr<PhotoEngine> engine(freshProductEngine());
    // Keys come out sorted, and the strengths are written as doubles that always carry a fraction,
    // such as 1.0.
    EXPECT_EQ(engine->GetSettingsInJson(), R"({"Alpha1":1.0,"Alpha2":0.0,"Layer":0,"Scale":-1})");
    ASSERT_EQ(engine->SetSettingsFromJson(R"({"Alpha1": 0.5, "Alpha2": 0.25, "Scale": 1, "Layer": 1})"), 0);
    EXPECT_EQ(engine->GetSettingsInJson(), R"({"Alpha1":0.5,"Alpha2":0.25,"Layer":1,"Scale":1})");
    engine->SetAlpha(0.3f);
    EXPECT_EQ(engine->GetSettingsInJson(),
              R"({"Alpha1":0.30000001192092896,"Alpha2":0.25,"Layer":1,"Scale":1})");

    // The written form reads back to the same values.
    const std::string written = engine->GetSettingsInJson();
    std::unique_ptr<PhotoEngine> other(freshProductEngine());
    ASSERT_EQ(other->SetSettingsFromJson(written), 0);
    // Reading that text back yields exactly 0.3f.
    EXPECT_EQ(*other->alpha, 0.3f);
    EXPECT_EQ(other->GetSettingsInJson(), written);
}

TEST(StrengthSetters, ClampsAndPointers)
{
    PhotoEngine engine;
    engine.SetAlpha(0.7f);
    // A not-a-number argument is ignored.
    engine.SetAlpha(std::nanf(""));
    EXPECT_FLOAT_EQ(*engine.alpha, 0.7f);  // not-a-number keeps the old value
    // alphaMax is in percent: 50 caps the strength at 0.5, so 0.9 becomes 0.5.
    engine.alphaMax = 50.0f;
    engine.SetAlpha(0.9f);
    EXPECT_FLOAT_EQ(*engine.alpha, 0.5f);

    float hostAlpha = 3.0f;
    // Assigning the pointer clamps the host's 3.0 to the 0.5 cap in place.
    engine.AssignAlphaPointer(&hostAlpha);
    EXPECT_FLOAT_EQ(hostAlpha, 0.5f);  // clamped in the host's own storage
    float hostSecond = -4.0f;
    engine.AssignSecondAlphaPointer(&hostSecond);
    EXPECT_FLOAT_EQ(*engine.secondAlpha, -4.0f);  // the setter itself does not clamp

    int hostScale = 0;
    bool hostMask = false;
    // Resolution and mask are taken by reference, so the JSON below writes 2 and true into the
    // host's variables, and Alpha1 lands in hostAlpha.
    engine.SetResolution(hostScale);
    engine.SetMask(hostMask);
    ASSERT_EQ(engine.SetSettingsFromJson(R"({"Scale": 2, "Layer": 1, "Alpha1": 0.1})"), 0);
    EXPECT_EQ(hostScale, 2);
    EXPECT_TRUE(hostMask);
    EXPECT_FLOAT_EQ(hostAlpha, 0.1f);
}

}  // namespace
