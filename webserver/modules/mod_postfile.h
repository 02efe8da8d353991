#pragma once
// Browser upload: the directory page's upload and delete forms, handled
// while the request body arrives.

#include <sys/types.h>

#include <string>
#include <vector>

#include "webserver/base.h"
#include "webserver/plugin.h"

int mod_postfile_plugin_init(plugin *p);

// The per-connection upload record. The close callback receives its
// address; the app reads the file path at its start.
struct upload_ctx {
    char path[1024];  // the target file, NUL-terminated; empty when none was chosen
    int fd;           // the open file, -1 when none
    off_t bytes_seen; // body bytes seen so far, whatever their content
    char boundary[512];
    int state;        // upload_parse_state
    int stored;       // 1 once the upload is in place under its name; else the old file is still there
};

// What the folder page answering an upload says about it. The notice
// belongs to that request alone: a page for any other request says nothing.
enum upload_notice {
    UPLOAD_NOTICE_NONE,
    UPLOAD_NOTICE_DISK_FULL, // there was no room for the file (507)
    UPLOAD_NOTICE_LOCKED,    // a WebDAV client holds a lock on the name (423)
    UPLOAD_NOTICE_GUARDED,   // no form may write the name (403)
    UPLOAD_NOTICE_OFF,       // the folder takes no uploads (403); the body was not read
};

// What the folder page answering an upload says about it.
struct upload_report {
    upload_notice notice = UPLOAD_NOTICE_NONE;
    std::string name; // the file the notice is about
    // The form's further files: an upload stores its first file only. The
    // names kept are bounded; the count of the rest is in not_stored_more.
    std::vector<std::string> not_stored;
    size_t not_stored_more = 0;
};

// The report of con's own upload in this request.
upload_report postfile_request_report(server *srv, connection *con);

// Whether an upload posted to con's address would be stored ("postfile.dir"
// is set for it).
bool postfile_takes_uploads(server *srv, connection *con);
