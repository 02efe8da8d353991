/*
 * Loads the start of a text file as UTF-8 with LF line ends, and saves edited text in the file's
 * own encoding, byte order and line ends. loadTextFile records each original line end in order;
 * noteTextEdit must be told of each edit, or that list falls out of step with the text that
 * saveTextFile joins it to. A file that was cut short, does not decode or would not encode back to
 * the same bytes is marked read-only, and saving it is refused. The stamp taken at reading lets
 * changedSinceRead notice a later change on disk.
 */
#include "Classes/ClientFile/TextFileContent.h"

#include "Classes/ClientFile/TextEncoding.h"
#include "platform/core/AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarn {

namespace {

// Device and inode change when another file takes the path; size and modification time change when
// the same file is rewritten.
FileStamp stampOf(const struct stat &st) {
    FileStamp s;
    s.present = true;
    s.device = static_cast<uint64_t>(st.st_dev);
    s.inode = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<int64_t>(st.st_size);
    s.mtimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
    s.mtimeNsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
    return s;
}

// Reads up to limit bytes, and tells whether more follow. The stamp is of
// the file that was opened.
int readStart(const std::string &path, size_t limit, std::string &out, bool &more, FileStamp &stamp) {
    more = false;
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the check below
    // then refuses whatever is not a regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int e = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        return e;
    }
    stamp = stampOf(st);
    out.clear();
    char buf[65536];
    for (;;) {
        // Once limit bytes are held, one more byte is asked for, only to learn whether the file
        // goes on. With a limit of 100000 and full reads, the requests are 65536, 34464 and then
        // 1.
        const size_t want = out.size() < limit ? std::min(sizeof buf, limit - out.size()) : 1;
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return e;
        }
        if (n == 0) break;
        if (out.size() >= limit) {
            more = true;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return 0;
}

// The text with every line end as LF, and what each end was.
std::string splitLineEnds(std::string_view text, std::vector<LineEnd> &ends) {
    // "a\r\nb\rc" becomes "a\nb\nc" with the ends CrLf, Cr. There is one entry for each LF in the
    // result, which joinLineEnds relies on.
    std::string out;
    out.reserve(text.size());
    ends.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ends.push_back(LineEnd::Lf);
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ends.push_back(LineEnd::CrLf);
            // Steps over the LF of the pair, which would otherwise count as a second line end.
            ++i;
        } else if (c == '\r') {
            ends.push_back(LineEnd::Cr);
        } else {
            out += c;
            continue;
        }
        out += '\n';
    }
    return out;
}

std::string joinLineEnds(std::string_view text, const std::vector<LineEnd> &ends) {
    std::string out;
    out.reserve(text.size() + ends.size());
    size_t line = 0, at = 0;
    for (size_t i; (i = text.find('\n', at)) != std::string_view::npos; at = i + 1, ++line) {
        out.append(text, at, i - at);
        // The nth LF takes the nth recorded end. LFs beyond the list repeat its last entry, and an
        // empty list gives plain LF.
        const LineEnd end = line < ends.size() ? ends[line] : ends.empty() ? LineEnd::Lf : ends.back();
        out += end == LineEnd::CrLf ? "\r\n" : end == LineEnd::Cr ? "\r" : "\n";
    }
    out.append(text, at, std::string_view::npos);
    return out;
}

void swapPairs(std::string &bytes) {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
}

// UTF-16 in the file's byte order, with its mark.
std::optional<std::string> encodeUtf16(const std::string &utf8, bool littleEndian) {
    auto out = encodeText(utf8, kUnicodeStringEncoding);
    if (!out) return out;
    if (out->size() < 2) {
        *out = "\xFE\xFF" + *out;
    } else if (!((*out)[0] == '\xFE' && (*out)[1] == '\xFF') && !((*out)[0] == '\xFF' && (*out)[1] == '\xFE')) {
        *out = "\xFE\xFF" + *out; // no mark written: big-endian by the standard
    }
    // A mark is in front by now, so the first byte tells the order. Swapping turns the mark along
    // with the text: FE FF 00 41 becomes FF FE 41 00.
    const bool isLittle = (*out)[0] == '\xFF';
    if (isLittle != littleEndian) swapPairs(*out);
    return out;
}

std::optional<std::string> encodeAs(const TextFileContent &c, const std::string &utf8) {
    if (c.encoding == kUnicodeStringEncoding) return encodeUtf16(utf8, c.littleEndian);
    return encodeText(utf8, c.encoding);
}

} // namespace

FileStamp fileStampOf(const std::string &path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return {};
    return stampOf(st);
}

bool changedSinceRead(const std::string &path, const TextFileContent &content) {
    return fileStampOf(path) != content.stamp;
}

// emptyEncoding is used when the bytes give no answer, for an empty file or one that does not
// decode; 0 stands for UTF-8.
TextFileContent loadTextFile(const std::string &path, int emptyEncoding, size_t limit) {
    TextFileContent c;
    c.encoding = emptyEncoding == 0 ? kUTF8StringEncoding : emptyEncoding;
    std::string bytes;
    bool more = false;
    c.error = readStart(path, limit, bytes, more, c.stamp);
    if (c.error) return c;
    if (bytes.empty()) return c;
    c.truncated = more;
    // A cut start may end inside a character, which the last-resort
    // single-byte encodings would read as something else: drop up to three
    // bytes to find the end of a whole character in a likelier encoding.
    auto likely = [](int e) {
        return e == kUTF8StringEncoding || e == kUnicodeStringEncoding || e == kISO2022JPStringEncoding ||
               e == kShiftJISStringEncoding || e == kJapaneseEUCStringEncoding;
    };
    size_t keep = bytes.size();
    c.encoding = encodingFromTextEncoding(bytes, kTextFileOrder);
    // Runs only for a file that was cut. Storing a likely encoding in c.encoding ends the loop, so
    // the fewest bytes are dropped.
    for (size_t drop = 1; more && !likely(c.encoding) && drop <= 3 && drop < bytes.size(); ++drop) {
        const int e = encodingFromTextEncoding(std::string_view(bytes.data(), bytes.size() - drop), kTextFileOrder);
        if (likely(e)) {
            c.encoding = e;
            keep = bytes.size() - drop;
        }
    }
    bytes.resize(keep);
    std::optional<std::string> text;
    if (c.encoding) text = decodeText(bytes, c.encoding);
    if (!text) {
        // The text stays empty here, so read-only is what keeps a save from replacing the file's
        // content with nothing.
        c.encoding = emptyEncoding == 0 ? kUTF8StringEncoding : emptyEncoding;
        c.readOnly = true;
        return c;
    }
    // Must be set before encodeAs, which writes the bytes in this order.
    if (c.encoding == kUnicodeStringEncoding) c.littleEndian = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE';
    // Trial save: if encoding the text again gives other bytes, a save would alter parts nobody
    // edited. UTF-16 without a byte order mark is one such case, as encodeUtf16 puts a mark in
    // front.
    auto again = encodeAs(c, *text);
    // A NUL is no character of a text in an 8-bit encoding: such bytes are
    // UTF-16 (or binary) misread, where one typed character breaks the pairs.
    const bool misreadWide = c.encoding != kUnicodeStringEncoding && bytes.find('\0') != std::string::npos;
    c.readOnly = more || !again || *again != bytes || misreadWide;
    // Split only after the comparison above, which needs the original line ends.
    c.text = splitLineEnds(*text, c.lineEnds);
    return c;
}

// Keeps lineEnds in step with an edit that replaces bytes from..to of before, the text as it was
// before the edit. With ends Lf, CrLf, Cr and "a\nb\nc\nd", replacing bytes 2 to 4 by "x\ny\n"
// gives first 1, removed 1, added 2, and the ends become Lf, CrLf, Cr, Cr.
void noteTextEdit(TextFileContent &content, std::string_view before, size_t from, size_t to, std::string_view inserted) {
    std::vector<LineEnd> &ends = content.lineEnds;
    from = std::min(from, before.size());
    to = std::clamp(to, from, before.size());
    const auto count = [](std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); };
    const size_t first = std::min(count(before.substr(0, from)), ends.size());
    const size_t removed = std::min(count(before.substr(from, to - from)), ends.size() - first);
    const size_t added = count(inserted);
    LineEnd typedInto = LineEnd::Lf;
    // New line ends copy the one after the edit, else the last one removed, else the one before
    // it, so a line typed into a CRLF file ends in CRLF.
    if (first + removed < ends.size()) typedInto = ends[first + removed];
    else if (removed > 0) typedInto = ends[first + removed - 1];
    else if (first > 0) typedInto = ends[first - 1];
    // Replaced line ends keep their kind in order, as far as the inserted text has line ends to
    // match them.
    std::vector<LineEnd> now(ends.begin() + static_cast<ptrdiff_t>(first),
                             ends.begin() + static_cast<ptrdiff_t>(first + std::min(removed, added)));
    now.resize(added, typedInto);
    ends.erase(ends.begin() + static_cast<ptrdiff_t>(first), ends.begin() + static_cast<ptrdiff_t>(first + removed));
    ends.insert(ends.begin() + static_cast<ptrdiff_t>(first), now.begin(), now.end());
}

// out is left untouched when the text has a character the file's encoding cannot hold.
bool textFileBytes(const TextFileContent &content, const std::string &text, std::string &out) {
    auto bytes = encodeAs(content, joinLineEnds(text, content.lineEnds));
    if (!bytes) return false;
    out = std::move(*bytes);
    return true;
}

int saveTextFile(const std::string &path, const TextFileContent &content, const std::string &text,
                 FileStamp *stamp) {
    // Both refusals, EROFS here and EILSEQ below, come before anything is written.
    if (content.readOnly) return EROFS;
    std::string bytes;
    if (!textFileBytes(content, text, bytes)) return EILSEQ;
    // A new file is private to its owner; an existing regular file passes its permission bits on
    // to its replacement.
    mode_t mode = 0600;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    struct stat written{};
    const int error = platform::writeFileAtomically(path, bytes, mode, &written);
    // Filled only on success, with the stamp of the file just written, so a caller who stores it
    // does not take its own save for a change from outside.
    if (error == 0 && stamp != nullptr) *stamp = stampOf(written);
    return error;
}

// Ends a piece of about most bytes without splitting a character, and always past from, so a
// caller stepping through the text advances. For "aé" (61 C3 A9) and most 2, the cut at 2 falls
// inside é and moves back to 1. From 1 with most 1, going back would reach from, so the piece
// grows to 3.
size_t textPieceEnd(std::string_view text, size_t from, size_t most) {
    if (from >= text.size()) return text.size();
    if (most == 0) most = 1;
    if (text.size() - from <= most) return text.size();
    const auto continuation = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    size_t end = from + most;
    // Back to the start of the character the cut falls in (a sequence is at
    // most four bytes: a longer run of continuation bytes is not one).
    size_t back = end;
    while (back > from && end - back < 4 && continuation(back)) --back;
    if (back > from && !continuation(back)) return back;
    // One character longer than the piece (most under four bytes): whole.
    while (end < text.size() && end - from < most + 3 && continuation(end)) ++end;
    return end;
}

size_t utf16Units(std::string_view text) {
    // Walked as the text view walks its text, lead byte by lead byte.
    size_t units = 0;
    for (size_t b = 0; b < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[b]);
        // A byte that starts no valid sequence counts as one unit and is stepped over alone.
        const size_t n = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 1;
        units += n == 4 ? 2 : 1; // four bytes: a surrogate pair
        b += n;
    }
    return units;
}

} // namespace tarn
