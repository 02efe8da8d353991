#pragma once
// A mail as the composer writes it into its outbox: an RFC 5322 message with
// MIME parts. Header texts outside ASCII are encoded words (RFC 2047),
// attachment names RFC 2231 parameters; a header value holding CR or LF is
// refused, never folded into the message. Attachments are read from their
// files in pieces while the message is written.

#include <string>
#include <vector>

namespace platform::social {

struct MailAttachment {
    std::string filename; // the name the recipient sees
    std::string mimeType; // application/octet-stream when empty
    std::string path;     // read while writing, when set
    std::string data;     // otherwise these bytes
};

struct MailMessage {
    std::string from;
    std::vector<std::string> to, cc, bcc;
    std::string subject;
    std::string body;
    bool bodyIsHTML = false;
    std::vector<MailAttachment> attachments;
};

// Writes the message to path (through a temporary file beside it, renamed
// when whole). 0 on success, else an errno value (EINVAL for a header value
// with CR or LF) with a reason in *error.
int writeMailMessage(const MailMessage &message, const std::string &path, std::string *error = nullptr);

// The encoded word form of a header text ("=?UTF-8?B?...?=" pieces), or the
// text itself when it is printable ASCII.
std::string encodeHeaderText(const std::string &text);

} // namespace platform::social
