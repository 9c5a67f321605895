// Where the system keeps its files on this platform. This module is the only
// place that spells a folder: settings, the host's old defaults, the
// diagnostic log, the compiled-program cache and the online cache.
#pragma once

#include <string>

namespace folders {

// The XDG variables count only when they hold an absolute path; without
// $HOME the home is the account's (from the user database).
//
// "<config>/Morvalinde" ($XDG_CONFIG_HOME, else $HOME/.config). Not created here.
std::string settingsFolder();
// "<config>/Morvalinde/Morvalinde.plist".
std::string settingsFile();
// The host application's old defaults, the one-time migration source:
// "<config>/<host executable name>.defaults.plist".
std::string hostDefaultsFile();

// Folder of the diagnostic log: $XDG_RUNTIME_DIR when set, else
// /tmp/morvalinde-<uid>. The fallback is created private and its owner checked.
// Empty when no safe folder can be had.
std::string logFolder();
// "<cache>/Morvalinde/clcache" ($XDG_CACHE_HOME, else $HOME/.cache), created
// private. Empty when it exists but is not a private folder of this user.
std::string kernelCacheFolder();
// "<cache>/Morvalinde/pocl": where the OpenCL runtime keeps its compiled
// kernels when the user has not chosen a folder. Not created here.
std::string runtimeKernelCacheFolder();
// "<log folder>/morvalinde-pocl": where the runtime keeps them when that folder cannot
// be used (left by another account, such as the administrator's run with
// this user's home). Not created here; empty when there is no log folder.
std::string fallbackRuntimeKernelCacheFolder();
// "<cache>/Norvault", created private; empty when unsafe.
std::string onlineCacheFolder();

// Creates `path` (and its parents) when missing, with mode 0700 for the last
// level, and accepts it only when it is a real directory (no symbolic link)
// owned by this user without group or other write permission.
bool ensurePrivateFolder(const std::string& path);
// The same check without creating anything.
bool isPrivateFolder(const std::string& path);
// Creates `path` like ensurePrivateFolder, and accepts a directory of this
// user that others cannot write, through a symbolic link or open to the
// user's own group: a folder in the user's home, where the private check
// would lose every setting to a umask of 002 or a linked dotfiles folder.
bool ensureUserFolder(const std::string& path);

}  // namespace folders
