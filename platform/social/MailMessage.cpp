/*
 * Turns a MailMessage into a mail file with CR LF line ends, base64 bodies and, when there are
 * attachments, a multipart body. writeMailMessage first checks the header values and opens the
 * attachment files, and only then creates a temporary file, so bad input leaves nothing on disk.
 * All text goes out through Output, which remembers the first write error; the result is checked
 * once at the end, where the file is either renamed into place or removed. The helpers above it
 * encode what may not stand in a header as it is.
 */
#include "platform/social/MailMessage.h"

#include "platform/core/Base64.h"
#include "platform/net/HttpClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>

namespace platform::social {

namespace {

bool hasLineBreak(const std::string &s) { return s.find_first_of("\r\n") != std::string::npos; }

// Control characters, tab included, count as not plain, so a header text holding one gets encoded
// instead of written raw. Empty text is plain.
bool isPlainAscii(const std::string &s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// Base64 in lines of 76 characters, CR LF after each.
std::string base64Lines(std::string_view data) {
    std::string out;
    // 57 bytes are 19 groups of three and give 19 x 4 = 76 characters, so "=" padding can occur
    // only in the last line. Empty data gives no line at all.
    for (size_t i = 0; i < data.size(); i += 57) out += base64Encode(data.substr(i, 57)) + "\r\n";
    return out;
}

// Length of the longest prefix of s, at most max bytes, that ends on a UTF-8
// character boundary.
size_t utf8Cut(std::string_view s, size_t max) {
    if (s.size() <= max) return s.size();
    // Bytes of the form 10xxxxxx continue a character, so the cut moves back to a byte that starts
    // one. For 23 two-byte characters (46 bytes) and max 45, s[45] is a second byte and the cut
    // falls at 44.
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    // If malformed text has only continuation bytes up to the start, it is cut at max: a length of
    // 0 would make encodeHeaderText loop forever.
    return n ? n : max;
}

// RFC 2231: UTF-8'' and %XX for everything but attribute characters.
std::string extendedValue(const std::string &s) { return "UTF-8''" + platform::net::percentEncode(s, "!#$&+-.^_`|~"); }

// A quote or backslash gets a backslash before it, or it would end the quoted string early or
// swallow the next character.
std::string quoted(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Plain names are written as name="value"; others take the starred form name*=, whose
// percent-encoded value stands without quotes.
std::string nameParameter(const char *name, const std::string &value) {
    if (isPlainAscii(value)) return std::string(name) + "=" + quoted(value);
    return std::string(name) + "*=" + extendedValue(value);
}

std::string randomBoundary() {
    unsigned char bytes[12];
    RAND_bytes(bytes, sizeof bytes);
    static const char hex[] = "0123456789abcdef";
    // Neither "_" nor an "=" followed by more text occurs in base64 lines, so the boundary cannot
    // turn up inside an encoded part.
    std::string out = "=_tarnwick_";
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Uses UTC, which makes the fixed "+0000" true, and its own English day and month names, as a mail
// date must not vary with the locale the way strftime's names do.
std::string dateHeader() {
    char buf[64];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    static const char *days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

struct Output {
    int fd = -1;
    // Stays set once a write fails; each later put() then does nothing, so callers need not check
    // after every call.
    bool failed = false;
    void put(std::string_view s) {
        while (!failed && !s.empty()) {
            const ssize_t n = ::write(fd, s.data(), s.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed = true;
                return;
            }
            // write() may take only part of the data; the rest goes out in the next round.
            s.remove_prefix(static_cast<size_t>(n));
        }
    }
};

// Lets an error exit be one return statement; error may be null.
int fail(std::string *error, int code, const std::string &why) {
    if (error) *error = why;
    return code;
}

} // namespace

std::string encodeHeaderText(const std::string &text) {
    if (isPlainAscii(text)) return text;
    // Encoded words of at most 75 characters: 45 bytes of text each.
    std::string out;
    std::string_view rest = text;
    // 45 bytes become 60 base64 characters, and with the 12 characters around them a word is 72
    // long. Each word holds whole characters so that it can be decoded alone, and the fold between
    // words is dropped by mail readers.
    while (!rest.empty()) {
        const size_t n = utf8Cut(rest, 45);
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?" + base64Encode(rest.substr(0, n)) + "?=";
        rest.remove_prefix(n);
    }
    return out;
}

int writeMailMessage(const MailMessage &message, const std::string &path, std::string *error) {
    // Collects pointers to the values that go into header lines, attachment names and types among
    // them. A CR or LF in one could start a new header line, so the message is refused before any
    // file is touched.
    std::vector<const std::string *> headerValues = {&message.from, &message.subject};
    for (const auto *list : {&message.to, &message.cc, &message.bcc})
        for (const auto &a : *list) headerValues.push_back(&a);
    for (const auto &a : message.attachments) headerValues.push_back(&a.filename), headerValues.push_back(&a.mimeType);
    for (const auto *v : headerValues)
        if (hasLineBreak(*v)) return fail(error, EINVAL, "a header value holds a line break");

    // Every attachment file opens before anything is written.
    std::vector<std::unique_ptr<std::ifstream>> files;
    for (const auto &a : message.attachments) {
        if (a.path.empty()) {
            files.push_back(nullptr);
            continue;
        }
        auto in = std::make_unique<std::ifstream>(a.path, std::ios::binary);
        if (!*in) return fail(error, ENOENT, "an attachment cannot be read: " + a.filename);
        files.push_back(std::move(in));
    }

    // mkostemp replaces the X's inside temp itself. The file lies beside path, hence on the same
    // file system, which rename needs in order to swap it in as one step.
    std::string temp = path + ".XXXXXX";
    Output out;
    out.fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out.fd < 0) return fail(error, errno, std::string("the outbox cannot be written: ") + std::strerror(errno));
    ::fchmod(out.fd, 0600);

    auto addressList = [](const std::vector<std::string> &list) {
        std::string s;
        for (const auto &a : list) s += (s.empty() ? "" : ", ") + encodeHeaderText(a);
        return s;
    };
    std::string head;
    if (!message.from.empty()) head += "From: " + encodeHeaderText(message.from) + "\r\n";
    if (!message.to.empty()) head += "To: " + addressList(message.to) + "\r\n";
    if (!message.cc.empty()) head += "Cc: " + addressList(message.cc) + "\r\n";
    if (!message.bcc.empty()) head += "Bcc: " + addressList(message.bcc) + "\r\n";
    head += "Subject: " + encodeHeaderText(message.subject) + "\r\n";
    head += "Date: " + dateHeader() + "\r\n";
    head += "MIME-Version: 1.0\r\n";
    const std::string bodyType =
        std::string(message.bodyIsHTML ? "text/html" : "text/plain") + "; charset=UTF-8";
    const std::string boundary = randomBoundary();
    if (message.attachments.empty()) {
        head += "Content-Type: " + bodyType + "\r\nContent-Transfer-Encoding: base64\r\n\r\n";
        out.put(head);
        out.put(base64Lines(message.body));
    } else {
        // The part headers below belong after the blank line that ends the message's own headers;
        // each part opens with "--" and the boundary.
        head += "Content-Type: multipart/mixed; boundary=" + quoted(boundary) + "\r\n\r\n";
        head += "--" + boundary + "\r\nContent-Type: " + bodyType + "\r\nContent-Transfer-Encoding: base64\r\n\r\n";
        out.put(head);
        out.put(base64Lines(message.body));
        for (size_t i = 0; i < message.attachments.size() && !out.failed; ++i) {
            const auto &a = message.attachments[i];
            out.put("--" + boundary + "\r\nContent-Type: " +
                    (a.mimeType.empty() ? std::string("application/octet-stream") : a.mimeType) + "; " +
                    nameParameter("name", a.filename) + "\r\nContent-Disposition: attachment; " +
                    nameParameter("filename", a.filename) + "\r\nContent-Transfer-Encoding: base64\r\n\r\n");
            if (files[i]) {
                // The size must stay a multiple of 57: each piece is encoded on its own, and any
                // other size would put padding and a short line in the middle of the attachment.
                char buf[57 * 1024];
                while (!out.failed) {
                    files[i]->read(buf, sizeof buf);
                    const auto got = files[i]->gcount();
                    if (got <= 0) break;
                    out.put(base64Lines(std::string_view(buf, static_cast<size_t>(got))));
                }
                // Reaching the end of the file sets only the eof and fail bits; bad() tells a real
                // read error, which must not pass for a shorter attachment.
                if (files[i]->bad()) out.failed = true;
            } else {
                out.put(base64Lines(a.data));
            }
        }
        // The trailing "--" marks the end of the last part.
        out.put("--" + boundary + "--\r\n");
    }
    // The data is flushed before the rename, so that after a crash the final name does not stand
    // for a file whose contents never reached the disk. close() comes first in its condition so
    // that it runs even if fsync failed.
    const bool synced = ::fsync(out.fd) == 0;
    const bool closed = ::close(out.fd) == 0 && synced;
    // rename runs only if every step before it succeeded; otherwise the temporary file is removed
    // and path is left as it was.
    if (out.failed || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int code = errno ? errno : EIO;
        ::unlink(temp.c_str());
        return fail(error, code, "the message could not be written");
    }
    return 0;
}

} // namespace platform::social
