#pragma once
// The file list's rules about paths and the changes it makes to its folder:
// the listing order, the row texts, the protected folders, and the
// operations on items. Names typed by a person are one path component, a
// rename never replaces, a new text file never empties an old one, a copy or
// move never enters itself, and a delete removes a link, never its target.
// Each operation returns 0 or an errno value and changes nothing on failure.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// One path component: not empty, not "." or "..", no "/" and no NUL.
bool isItemName(std::string_view name);
// A name a person typed for a new or renamed item: one component that is
// not hidden (no leading "."). A hidden item would never show in the list,
// and the names the server guards (.htpasswd, .auth) are all hidden.
bool isTypedItemName(std::string_view name);
// "%@/%@" of folder and name.
std::string pathInFolder(const std::string &folder, const std::string &name);
// The path without its last component.
std::string folderOfPath(const std::string &path);

// The names a folder shows, in display order: folders first (a link to a
// folder is one), then the other entries, each in the order the file
// system gives them; no dot entries and no files with the extension thm.
std::vector<std::string> directoryContent(const std::string &folder);

// "%d Bytes", "%0.1f KB" above 1024 and "%0.1f MB" above 1048576.
std::string fileSizeText(int64_t bytes);
// "%d/%02d/%02d %02d:%02d:%02d" in local time.
std::string modificationDateText(const timespec &when);
// The localized key naming a special folder by the end of its path; empty
// for any other path.
std::string specialFolderKey(const std::string &path);
// The icon base name of a folder (package extensions, the special folders,
// else "Folder").
std::string folderIconBase(const std::string &path);
bool isPictureExtension(const std::string &lowercaseExtension);

// The camera roll (and everything below it) under myStorage.
bool isInsideCameraRoll(const std::string &path, const std::string &myStorage);
// Whether the row of path may be swiped away.
bool canDeleteByEditing(const std::string &path, const std::string &myStorage, bool glowpane);

// Renames the item at path within its folder; EINVAL for a name that is not
// a typed item name, EEXIST when the name is taken (also the item's own).
int renameItem(const std::string &path, const std::string &newName);
// A new empty folder name in folder; EINVAL for a name that is not a typed
// item name.
int makeDirectoryNamed(const std::string &folder, const std::string &name);
// The typed name kept when it holds ".txt" anywhere (any case), else with
// ".txt" appended.
std::string textFileNameFor(const std::string &typed);
// A new empty text file in folder, created only when nothing has the name;
// createdPath is its path on success. EINVAL when the typed name or the
// file's name is not a typed item name.
int createTextFile(const std::string &folder, const std::string &typed, std::string &createdPath);
// True when folder is the item at source or lies inside it, so that a copy
// or move there would enter itself.
bool isSameOrInside(const std::string &source, const std::string &folder);
// Copies or moves source into folder under its own name: EINVAL into itself
// or its subtree, ENOENT when source is gone, EEXIST when the name is taken.
int pasteItem(const std::string &source, const std::string &folder, bool move);
// Removes a file, a link (never what it points to) or a folder with all it
// holds, never descending through a link.
int removeItem(const std::string &path);

} // namespace tarn
