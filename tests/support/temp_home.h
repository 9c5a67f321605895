// Test isolation: every test process runs with its own temporary HOME and XDG
// folders, so no test reads or writes the real home.
#pragma once

#include <string>

namespace velk_test {

// Root of this process's temporary folder tree (created by the test main).
const std::string& tempRoot();

// Removes the temporary tree, unless this process only borrowed it from the
// test process that started it (a death test's child).
void removeTempRoot();

// A fresh, empty folder below the temporary root.
std::string makeTempDir(const std::string& prefix = "dir");

// Points HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR and
// POCL_CACHE_DIR at fresh folders below `root`.
void isolateHome(const std::string& root);

// Source and build folders of the project, from the test runner's environment.
std::string sourceDir();
std::string buildDir();

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace velk_test
