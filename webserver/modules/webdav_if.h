#pragma once
// The WebDAV "If" request header: tagged and untagged lists of conditions
// (lock tokens in angle brackets, entity tags in square brackets, each
// possibly negated with "Not"), and its evaluation against resources' state.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct webdav_if_condition {
    bool negated;
    bool is_etag;
    std::string value; // without the <> or [] around it; an entity tag keeps its quotes and W/
};

struct webdav_if_list {
    std::string resource_tag; // without <>; empty for an untagged list
    std::vector<webdav_if_condition> conditions;
};

enum {
    WEBDAV_IF_MAX_LEN = 8192,      // longer header values are refused
    WEBDAV_IF_MAX_LISTS = 64,      // lists in one header
    WEBDAV_IF_MAX_CONDITIONS = 256, // conditions in all lists together
};

// Reads the header value into *lists (replacing what it held). 0 when the
// whole value parses, -1 when it is malformed or over the caps above; on -1
// *lists is left empty.
int webdav_if_parse(const char *value, size_t len, std::vector<webdav_if_list> *lists);

// What the conditions of an "If" header are matched against: one resource's
// state. A resource that does not exist has no entity tag, but may still lie
// in the scope of a lock.
struct webdav_if_state {
    std::string etag;                // quoted entity tag; empty when there is none
    std::vector<std::string> tokens; // every lock whose scope covers the resource
};

// Evaluates the header: each list against the resource it applies to (its
// tag's path, or request_path for an untagged list; a tag naming no path of
// this server is a resource without any state), a list holding when every
// condition does
// ("Not" reversing one), the header holding when some list does. Entity tags
// are compared weakly. The lock tokens named without "Not" in the lists that
// hold are appended to *submitted: the tokens the request has shown it knows.
bool webdav_if_evaluate(const std::vector<webdav_if_list> &lists, const char *request_path,
                        const std::function<webdav_if_state(const std::string &path)> &state_of,
                        std::vector<std::string> *submitted);
