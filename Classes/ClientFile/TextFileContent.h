#pragma once
// A text file as the viewers show and save it: its text in UTF-8 with every
// line end a line feed, as a text area holds it, the file's own end of each
// line (CR LF, LF or CR), the encoding it was read in, and whether saving it
// back is safe. A file is shown read-only when only its start could
// be read (saving would cut it) or when its bytes do not come back unchanged
// from decoding and encoding (saving would change what was not edited), or
// when it holds NUL bytes but was not read as UTF-16 (a UTF-16 file without
// its mark, whose byte pairs an edit would break).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// Files above this size show their start only.
inline constexpr size_t kTextFileEditLimit = 8u << 20;

enum class LineEnd : uint8_t { Lf, CrLf, Cr };

// Which file a path named when it was read: its identity, size and
// modification time. A file replaced or written by anyone else since then
// (a WebDAV client, the upload form) no longer matches.
struct FileStamp {
    bool present = false;
    uint64_t device = 0, inode = 0;
    int64_t size = 0;
    int64_t mtimeSec = 0, mtimeNsec = 0;
    bool operator==(const FileStamp &) const = default;
};

// The stamp of what path names now (a link followed, as the viewers read it).
FileStamp fileStampOf(const std::string &path);

struct TextFileContent {
    std::string text;      // UTF-8, every line end shown as LF
    // The file's end of each line of text, one per LF in text, in order.
    std::vector<LineEnd> lineEnds;
    int encoding = 0;      // the encoding to write back in (never 0 after a load)
    bool readOnly = false; // Save must not be offered
    bool truncated = false;
    bool littleEndian = true; // UTF-16 files: the byte order of the file
    int error = 0;         // errno of a failed read (the text is then empty)
    FileStamp stamp;       // the file as it was read; as written, after a save
};

// Whether the file at path is no longer the one content was read from (or
// last saved to).
bool changedSinceRead(const std::string &path, const TextFileContent &content);

// Reads at most kTextFileEditLimit bytes of path. An empty or unreadable file
// gives an empty text in emptyEncoding (0 meaning UTF-8).
TextFileContent loadTextFile(const std::string &path, int emptyEncoding, size_t limit = kTextFileEditLimit);

// Keeps lineEnds in step with an edit of the shown text: the bytes [from, to)
// of before (the text ahead of the edit) replaced by inserted. The line ends
// the edit removes go to the first lines it inserts; further new lines take
// the end of the line they were typed into (of the line above, on the last
// line), LF when the file had none.
void noteTextEdit(TextFileContent &content, std::string_view before, size_t from, size_t to, std::string_view inserted);

// The text as bytes of the file: each line with its end from lineEnds (lines
// past them as the last one; LF when there is none), byte order as the
// content says. False when a character cannot be represented in the encoding.
bool textFileBytes(const TextFileContent &content, const std::string &text, std::string &out);

// A text goes to the screen in pieces of at most this many bytes, each in
// its own turn of the main loop: the page draws each without holding its
// own thread, and a tap in between is answered.
inline constexpr size_t kTextPieceBytes = 256u << 10;

// The end of the piece of text that starts at from: at most most bytes on,
// never inside a UTF-8 sequence (a piece ends before a character that would
// not fit whole). A piece holds at least one character, however long.
size_t textPieceEnd(std::string_view text, size_t from, size_t most = kTextPieceBytes);

// The length of UTF-8 text in UTF-16 units, the page's measure (a stray
// byte counts as one, as a decoder's replacement would).
size_t utf16Units(std::string_view text);

// Writes text over path atomically in the content's encoding and line ends:
// a temporary file beside it replaces it, so a symbolic link is replaced, not
// written through, and a failure leaves the old file as it was. The file's
// permission bits are kept. 0, EILSEQ when the text cannot be represented,
// EROFS for read-only content, or the errno of the write. When stamp is
// given, it receives the stamp of the file written, whatever has come to the
// path since.
int saveTextFile(const std::string &path, const TextFileContent &content, const std::string &text,
                 FileStamp *stamp = nullptr);

} // namespace tarn
