#pragma once
// A text file as the viewers show and save it: its text in UTF-8 with line
// ends as a text area keeps them, the encoding it was read in, and whether
// saving it back is safe. A file is shown read-only when only its start could
// be read (saving would cut it) or when its bytes do not come back unchanged
// from decoding and encoding (saving would change what was not edited).

#include <cstddef>
#include <string>

namespace tarn {

// Files above this size show their start only.
inline constexpr size_t kTextFileEditLimit = 8u << 20;

struct TextFileContent {
    std::string text;      // UTF-8, CR LF shown as LF when the file uses CR LF throughout
    int encoding = 0;      // the encoding to write back in (never 0 after a load)
    bool readOnly = false; // Save must not be offered
    bool truncated = false;
    bool crlf = false;     // the file's own line ends are CR LF
    bool littleEndian = true; // UTF-16 files: the byte order of the file
    int error = 0;         // errno of a failed read (the text is then empty)
};

// Reads at most kTextFileEditLimit bytes of path. An empty or unreadable file
// gives an empty text in emptyEncoding (0 meaning UTF-8).
TextFileContent loadTextFile(const std::string &path, int emptyEncoding, size_t limit = kTextFileEditLimit);

// The text as bytes of the file: line ends and byte order as the content
// says. False when a character cannot be represented in the encoding.
bool textFileBytes(const TextFileContent &content, const std::string &text, std::string &out);

// Writes text over path atomically in the content's encoding and line ends:
// a temporary file beside it replaces it, so a symbolic link is replaced, not
// written through, and a failure leaves the old file as it was. The file's
// permission bits are kept. 0, EILSEQ when the text cannot be represented,
// EROFS for read-only content, or the errno of the write.
int saveTextFile(const std::string &path, const TextFileContent &content, const std::string &text);

} // namespace tarn
