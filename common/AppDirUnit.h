#pragma once

#include <filesystem>

// The application directory: the folder of the running executable, found through
// /proc/self/exe (symlinks resolved). Option.ini, Client.db and the logs live there.
std::filesystem::path ApplicationDirectory();
