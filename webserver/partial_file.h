#pragma once
// Names reserved for files still being written. An upload, a WebDAV PUT or
// COPY writes its new content into a file without a name and gives it its
// name only once the content is whole. Where the file system cannot make a
// file without a name, the content is written under a hidden name of this
// form beside its target instead; such a file is not a resource: no listing
// shows it and no request reaches it.

#include <string_view>

inline constexpr char PARTIAL_FILE_PREFIX[] = ".twk-";

// Whether one path component is a name reserved for a file being written.
// The prefix matches without regard to case: on a file system that folds
// case, ".TWK-" names the same file as ".twk-".
inline bool partial_file_name(std::string_view name) {
    constexpr size_t n = sizeof(PARTIAL_FILE_PREFIX) - 1;
    if (name.size() < n) return false;
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (c != PARTIAL_FILE_PREFIX[i]) return false;
    }
    return true;
}

// Whether any component of a slash-separated path is such a name.
inline bool path_names_partial_file(std::string_view path) {
    for (size_t start = 0; start <= path.size();) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (partial_file_name(path.substr(start, slash - start))) return true;
        start = slash + 1;
    }
    return false;
}
