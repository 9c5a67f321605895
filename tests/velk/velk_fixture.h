// What the tests of velk against the stand-in bundle share: the bundle's
// path and the photos they hand to velk.
#pragma once

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_home.h"

namespace velk_test {

// The stand-in bundle (fake_bundle.cpp), which tells each way the editor can
// end without a display or the networks.
inline std::string fakeBundle() { return buildDir() + "/tests/velk/velk_fake_bundle.so"; }

// A black PNG of width x height pixels at `path`.
inline void writePhoto(const std::string& path, int width, int height)
{
    FIBITMAP* bitmap = FreeImage_Allocate(width, height, 24);
    ASSERT_NE(bitmap, nullptr);
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, bitmap, path.c_str(), 0));
    FreeImage_Unload(bitmap);
}

}  // namespace velk_test
