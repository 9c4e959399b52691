#pragma once

#include <filesystem>

// The application directory: the folder of the running executable, found through
// /proc/self/exe (symlinks resolved). Option.ini, Client.db and the logs live there.
std::filesystem::path ApplicationDirectory();

// For a folder shared by a group: when `folder` has the set-group-ID bit (as
// the installed /opt/vesk-doorlock has), clears the group's bits from the
// process umask, so the files a program makes there (log, Option.ini, lock
// file) keep the folder's group and are as writable for it as for their owner,
// whoever started the program and with whatever umask. Elsewhere the umask is
// left as it is. Call at start-up, before the program makes any file there.
void ShareNewFilesWithFolderGroup(const std::filesystem::path& folder);
