#pragma once
// Saving a finished take into a folder without ever losing what is there:
// the copy is made beside its target under a temporary name, then renamed
// into place, so a failed copy leaves the folder as it was and a reader of
// the old file never sees a half-written one.

#include <ctime>
#include <string>

namespace tarn {

// "rec_YYYYMMDD_HHMMSS.aif" for the local time of when.
std::string recordingFileName(std::time_t when);

// Copies from to folder/name, replacing a file of that name (the fixed
// names). The folder is made when missing. 0 or the errno of the step that
// failed.
int saveReplacing(const std::string &from, const std::string &folder, const std::string &name);

// Copies from into folder under name, or with "_1", "_2", ... before the
// extension when the name is taken: a file already there is never replaced.
// The path written goes to *saved. 0 or an errno value.
int saveAsNew(const std::string &from, const std::string &folder, const std::string &name, std::string *saved);

} // namespace tarn
