// Zip archives written by ZipArchive and by hand, extracted back: decoded
// Japanese names, backslash names, names that try to leave the target, dates,
// entries that fail their checks or do not fit and leave what was there, and
// archives with more entries than the plain end record can count, read back
// by Info-ZIP and Python.

#include "Classes/ClientFile/TextEncoding.h"
#include "Classes/ClientFile/ZipArchive.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unzip.h>
#include <zip.h>
#include <zlib.h>

using namespace tarn;

namespace {

// The names are spelled as UTF-8 bytes, three to a character. A hex escape takes in each hex digit
// that follows it, so the full stop after \x9e is what ends it here; a letter from a to f would be
// swallowed.
const std::string kJapaneseName = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt"; // 日本語.txt
const std::string kJapaneseFolder = "\xe3\x83\x95\xe3\x82\xa9\xe3\x83\xab\xe3\x83\x80"; // フォルダ

struct RawEntry {
    std::string name; // stored bytes
    // Deflated on writing. Left empty, nothing is written for the entry, which is how a folder
    // entry such as "made\\" is made.
    std::string data;
};

// Writes entries with their names stored byte for byte, as other zip tools do.
void writeRawZip(const std::string &path, const std::vector<RawEntry> &entries) {
    // APPEND_STATUS_CREATE starts a new archive in place of what the path held. The ASSERT macros
    // return from the function they stand in, so this helper has to return void, and a failure
    // leaves the helper but not the calling test.
    zipFile z = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(z, nullptr);
    for (auto &e : entries) {
        zip_fileinfo info{};
        // Seconds, minutes, hours, day, month from 0, full year: noon on 1 January 2010. A fixed
        // date keeps the archive the same from run to run.
        info.tmz_date = {0, 0, 12, 1, 0, 2010};
        // This call sets no flag that says the name is UTF-8, so the reader has to work out the
        // encoding from the bytes alone. The name goes in as a C string and would end at a NUL.
        ASSERT_EQ(zipOpenNewFileInZip(z, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                      Z_DEFAULT_COMPRESSION),
                  ZIP_OK);
        if (!e.data.empty()) zipWriteInFileInZip(z, e.data.data(), static_cast<unsigned>(e.data.size()));
        zipCloseFileInZip(z);
    }
    // Closing writes the central directory and the end record; before that the file cannot be
    // opened as an archive.
    ASSERT_EQ(zipClose(z, nullptr), ZIP_OK);
}

// An entry whose bytes are written as they are, already in the entry's
// method, under the size and CRC given: what a damaged archive holds.
struct ForgedEntry {
    std::string name;
    int method; // 0 stored, Z_DEFLATED
    std::string bytes;
    // The size claimed for the unpacked content. It need not match the bytes: one test stores 9
    // bytes under a size of 900.
    uLong size;
    // Taken over the unpacked content, so for a deflated entry it is the CRC of the plain text,
    // not of the bytes above.
    uLong crc;
};

void writeForgedZip(const std::string &path, const std::vector<ForgedEntry> &entries) {
    zipFile z = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(z, nullptr);
    for (auto &e : entries) {
        zip_fileinfo info{};
        info.tmz_date = {0, 0, 12, 1, 0, 2010};
        // The final 1 asks for raw mode: minizip copies the bytes without compressing them and
        // works out neither size nor CRC. The method is then just a label in the header, so the
        // bytes must already be in that form.
        ASSERT_EQ(zipOpenNewFileInZip2(z, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, e.method,
                                       Z_DEFAULT_COMPRESSION, 1),
                  ZIP_OK);
        if (!e.bytes.empty()) zipWriteInFileInZip(z, e.bytes.data(), static_cast<unsigned>(e.bytes.size()));
        // The raw close writes the given size and CRC into the headers unchecked, which lets an
        // entry lie about its content.
        ASSERT_EQ(zipCloseFileInZipRaw(z, e.size, e.crc), ZIP_OK);
    }
    ASSERT_EQ(zipClose(z, nullptr), ZIP_OK);
}

uLong crcOf(const std::string &bytes) {
    return crc32(0, reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(bytes.size()));
}

// Raw deflate, as a zip entry stores it.
std::string deflated(const std::string &plain) {
    // Zeroed allocator fields make zlib use its own allocator.
    z_stream zs{};
    // Negative window bits leave out the zlib header and trailing checksum, which a zip entry does
    // not carry.
    EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The bound is asked for after deflateInit2 because it depends on the stream's settings. With
    // that much room a single deflate call with Z_FINISH can take all the input and answer
    // Z_STREAM_END; the string is then cut to the bytes really produced.
    std::string out(deflateBound(&zs, plain.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
    zs.avail_in = static_cast<uInt>(plain.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Names of the temporary files an extraction left anywhere below folder.
std::vector<std::string> partFiles(const std::string &folder) {
    std::vector<std::string> out;
    // Only the last part of each path is compared, so ".part" in the name of a parent folder does
    // not make everything below it match.
    for (auto &e : std::filesystem::recursive_directory_iterator(folder))
        if (e.path().filename().string().find(".part") != std::string::npos) out.push_back(e.path().string());
    return out;
}

// Runs a command and gives its exit status and what it printed.
std::pair<int, std::string> run(const std::string &command) {
    std::string out;
    // popen hands the command to the shell, so pipes and redirections work in it. Only standard
    // output is caught; a command that wants its errors seen must add 2>&1.
    FILE *p = ::popen(command.c_str(), "r");
    if (!p) return {-1, out};
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    // A command ended by a signal has no exit status and gives -1, the same answer as one that
    // could not be started.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Opens, extracts and closes with a fresh ZipArchive, and returns only the extraction's answer.
// Opening and closing are checked here, so an archive expected not to open needs its own calls.
// The delegate is passed by pointer and must live until this returns; null means no delegate.
bool extract(const std::string &zip, const std::string &to, bool overwrite, ZipArchiveDelegate *d = nullptr) {
    ZipArchive a;
    a.setDelegate(d);
    EXPECT_TRUE(a.UnzipOpenFile(zip));
    bool ok = a.UnzipFileTo_overWrite(to, overwrite);
    EXPECT_TRUE(a.UnzipCloseFile());
    return ok;
}

bool present(const std::string &path) {
    struct stat st {};
    // lstat does not follow links, so a dangling link left by an extraction still counts as
    // present.
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

TEST(ZipArchiveTest, OwnArchivesRoundTripNamesAndContents) {
    TempDir src, out;
    src.write("a.txt", "plain");
    // 300,003 bytes: the different tail shows that the last bytes came through, not just a long
    // run of the same letter.
    src.write("big.bin", std::string(300000, 'z') + "end");
    src.write("j.txt", "japanese");
    src.write("p.txt", "percent");
    ZipArchive a;
    EXPECT_FALSE(a.addFileToZip_newname(src.file("a.txt"), "a.txt")) << "no archive open";
    ASSERT_TRUE(a.CreateZipFile2(src.file("out.zip")));
    struct Row {
        const char *file;
        std::string name;
    };
    // The name in the archive is independent of the source's name. The percent signs would come
    // out changed if a name were ever used as a format string or percent-decoded. The last source
    // does not exist: adding it still succeeds and stores an empty entry.
    const Row rows[] = {{"a.txt", "a.txt"},
                        {"big.bin", "dir/big.bin"},
                        {"j.txt", kJapaneseFolder + "/" + kJapaneseName},
                        {"p.txt", "100%25 %s.txt"},
                        {"missing", "empty-because-unreadable.txt"}};
    for (auto &r : rows) EXPECT_TRUE(a.addFileToZip_newname(src.file(r.file), r.name)) << r.name;
    ASSERT_TRUE(a.CloseZipFile2());
    EXPECT_FALSE(a.CloseZipFile2()) << "nothing open any more";

    ASSERT_TRUE(extract(src.file("out.zip"), out.path, true));
    EXPECT_EQ(read_file(out.file("a.txt")), "plain");
    EXPECT_EQ(read_file(out.file("dir/big.bin")), std::string(300000, 'z') + "end");
    EXPECT_EQ(read_file(out.file(kJapaneseFolder + "/" + kJapaneseName)), "japanese");
    EXPECT_EQ(read_file(out.file("100%25 %s.txt")), "percent");
    EXPECT_TRUE(present(out.file("empty-because-unreadable.txt")));
    EXPECT_EQ(read_file(out.file("empty-because-unreadable.txt")), "");
}

TEST(ZipArchiveTest, ShiftJisAndBackslashNamesLandWhereTheyMean) {
    TempDir src, out;
    const std::string sjisName = encodeText(kJapaneseName, kShiftJISStringEncoding).value();
    const std::string sjisFolder = encodeText(kJapaneseFolder, kShiftJISStringEncoding).value();
    // ソ is 83 5C in Shift_JIS: its trail byte is a backslash.
    const std::string so = "\xe3\x82\xbd";
    const std::string sjisSo = encodeText(so, kShiftJISStringEncoding).value();
    // The last entry proves something only if the encoded character really ends in 5C. Splitting
    // the raw bytes at backslashes would give a folder named by the lone byte 83 with ".txt" in
    // it, so names must be decoded before they are split.
    ASSERT_EQ(sjisSo, "\x83\x5c");
    writeRawZip(src.file("sjis.zip"), {
                                          {sjisName, "sjis file"},
                                          {sjisFolder + "\\" + sjisName, "in sjis folder"},
                                          {"dir\\sub\\a.txt", "backslashes"},
                                          {"made\\", ""},
                                          {sjisSo + ".txt", "trail byte 5C is not a separator"},
                                      });
    ASSERT_TRUE(extract(src.file("sjis.zip"), out.path, true));
    struct Row {
        std::string path;
        const char *content; // nullptr: a folder
    };
    // Paths as they should stand on disk, in UTF-8 with forward slashes. A stored name that ends
    // in a separator becomes a folder.
    const Row rows[] = {
        {kJapaneseName, "sjis file"},
        {kJapaneseFolder + "/" + kJapaneseName, "in sjis folder"},
        {"dir/sub/a.txt", "backslashes"},
        {"made", nullptr},
        {so + ".txt", "trail byte 5C is not a separator"},
    };
    for (auto &r : rows) {
        if (r.content) {
            EXPECT_EQ(read_file(out.file(r.path)), r.content) << r.path;
        } else {
            struct stat st {};
            EXPECT_TRUE(::stat(out.file(r.path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << r.path;
        }
    }
}

TEST(ZipArchiveTest, NamesThatLeaveTheTargetAreSkippedAndTheRestExtracted) {
    TempDir src, out, outside;
    writeRawZip(src.file("evil.zip"), {
                                          {"../x", "up"},
                                          {"/etc/x-tarn-test", "absolute"},
                                          {"a/../../x", "up inside"},
                                          {"..\\x", "up with a backslash"},
                                          {"\\x-root", "root with a backslash"},
                                          {"ok.txt", "fine"},
                                      });
    // The target is a folder "t" inside the temporary one and does not exist yet, so extraction
    // has to create it. One level down, "../x", "a/../../x" and "..\\x" would all land on x in the
    // outer folder, where the check below can see it.
    EXPECT_FALSE(extract(src.file("evil.zip"), out.path + "/t", true)) << "what was refused did not come out";
    EXPECT_EQ(read_file(out.file("t/ok.txt")), "fine");
    EXPECT_FALSE(present(out.file("x")));
    EXPECT_FALSE(present("/etc/x-tarn-test"));
    EXPECT_FALSE(present("/x-root"));
    // Dropping the leading backslash and extracting the rest would be wrong too: the entry must be
    // refused, not moved into the target.
    EXPECT_FALSE(present(out.file("t/x-root")));
}

TEST(ZipArchiveTest, LinksAlreadyInTheTargetLeadNowhere) {
    TempDir src, out, outside;
    outside.write("victim.txt", "untouched");
    ::symlink(outside.path.c_str(), out.file("escape").c_str());
    ::symlink(outside.file("victim.txt").c_str(), out.file("victim.txt").c_str());
    std::vector<std::string> errors;
    ZipArchiveDelegate d;
    d.ErrorMessage = [&](const std::string &m) { errors.push_back(m); };
    writeRawZip(src.file("links.zip"), {
                                           {"escape/planted.txt", "through a folder link"},
                                           {"victim.txt", "through a file link"},
                                           {"after.txt", "still extracted"},
                                       });
    // The target already holds a link to a folder and a link to a file, both pointing outside it.
    // Following either would write into the other folder; the entry after them shows that a
    // refusal does not end the extraction.
    EXPECT_FALSE(extract(src.file("links.zip"), out.path, true, &d));
    EXPECT_FALSE(present(outside.file("planted.txt")));
    EXPECT_EQ(read_file(outside.file("victim.txt")), "untouched");
    EXPECT_EQ(read_file(out.file("after.txt")), "still extracted");
    EXPECT_EQ(errors.size(), 2u) << "each refused entry is reported";
}

// Unpacked beside itself, an archive holding an entry of its own name keeps
// its bytes, under that name and under a hard link to it alike.
TEST(ZipArchiveTest, AnEntryNeverLandsOnTheArchiveBeingExtracted) {
    struct Row {
        const char *entry;
        const char *why;
    } rows[] = {
        {"self.zip", "the archive's own name"},
        {"alias.zip", "a hard link to the archive"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        TempDir dir;
        writeRawZip(dir.file("self.zip"), {{row.entry, "not a zip"}, {"after.txt", "still extracted"}});
        // The hard link gives the same file a second name, so comparing paths alone would not
        // catch the alias row; the file itself has to be recognised.
        ASSERT_EQ(::link(dir.file("self.zip").c_str(), dir.file("alias.zip").c_str()), 0);
        const std::string before = read_file(dir.file("self.zip"));
        std::vector<std::string> errors;
        ZipArchiveDelegate d;
        d.ErrorMessage = [&](const std::string &m) { errors.push_back(m); };
        EXPECT_FALSE(extract(dir.file("self.zip"), dir.path, true, &d));
        EXPECT_EQ(read_file(dir.file("self.zip")), before);
        EXPECT_EQ(read_file(dir.file("after.txt")), "still extracted");
        // ASSERT rather than EXPECT, because the next line reads errors[0].
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("the archive being extracted"), std::string::npos) << errors[0];
        EXPECT_TRUE(partFiles(dir.path).empty());
    }
}

TEST(ZipArchiveTest, NamesWithANulOrEmptyAreRefused) {
    TempDir src, out;
    // minizip takes names as C strings and cannot write a NUL, so three placeholder letters hold
    // its place.
    writeRawZip(src.file("nul.zip"), {{"aQQQb.txt", "nul"}, {"good.txt", "good"}});
    // Put a NUL into the stored name (local and central headers alike).
    std::string bytes = read_file(src.file("nul.zip"));
    // Each QQQ becomes Z, NUL, Z, the same length, so the offsets and name lengths in the headers
    // stay true. The replacement no longer matches, so the loop ends once both headers are done. A
    // reader that stopped at the NUL would create "aZ".
    for (size_t at; (at = bytes.find("QQQ")) != std::string::npos;) bytes[at + 1] = '\0', bytes[at] = 'Z', bytes[at + 2] = 'Z';
    write_file(src.file("nul.zip"), bytes);
    EXPECT_FALSE(extract(src.file("nul.zip"), out.path, true));
    EXPECT_FALSE(present(out.file("aZ")));
    EXPECT_FALSE(present(out.file("aZ")));
    EXPECT_EQ(read_file(out.file("good.txt")), "good");

    struct Row {
        std::string stored;
        bool accepted;
    };
    // The explicit length keeps the NUL inside the string. Names that come down to nothing, "/"
    // and "./", are refused, while a single dot or a doubled slash inside a longer name is
    // tolerated. "a/.." is refused though it would stay inside the target.
    const Row rows[] = {{"", false},         {std::string("a\0b", 3), false}, {"/", false},  {"./", false},
                        {"a/./b.txt", true}, {"a//b.txt", true},              {"..", false}, {"a/..", false}};
    for (auto &r : rows) EXPECT_EQ(ZipArchive::entryPathFromName(r.stored).has_value(), r.accepted) << r.stored;
}

TEST(ZipArchiveTest, OverwriteAsksTheDelegateOnlyWhenTold) {
    TempDir src, out;
    writeRawZip(src.file("o.zip"), {{"f.txt", "new"}});
    struct Row {
        bool overwrite;
        int delegateAnswer; // -1: no delegate
        const char *expected;
    };
    // With overwrite set the delegate's no is never asked for. Without it the delegate decides,
    // and where there is no delegate the file is replaced.
    const Row rows[] = {{true, 0, "new"}, {false, 0, "old"}, {false, 1, "new"}, {false, -1, "new"}};
    for (auto &r : rows) {
        // Each row starts from the old content, or a replacement in one row would carry into the
        // next.
        write_file(out.file("f.txt"), "old");
        ZipArchiveDelegate d;
        int asked = 0;
        d.OverWriteOperation = [&](const std::string &) {
            ++asked;
            return r.delegateAnswer == 1;
        };
        extract(src.file("o.zip"), out.path, r.overwrite, r.delegateAnswer < 0 ? nullptr : &d);
        EXPECT_EQ(read_file(out.file("f.txt")), r.expected) << r.overwrite << " " << r.delegateAnswer;
        EXPECT_EQ(asked, !r.overwrite && r.delegateAnswer >= 0 ? 1 : 0);
    }
}

TEST(ZipArchiveTest, ModificationDatesSurviveToWithinTwoSeconds) {
    TempDir src, out;
    struct Row {
        int year, mon, day, hour, min, sec;
    };
    // Zip dates count seconds in steps of two and begin in 1980, so the first row is the earliest
    // date the format holds, and the odd seconds 7 and 59 cannot be stored exactly.
    const Row rows[] = {{1980, 1, 1, 0, 0, 0}, {2001, 2, 3, 4, 5, 7}, {2026, 12, 14, 23, 59, 59}};
    ZipArchive a;
    ASSERT_TRUE(a.CreateZipFile2(src.file("d.zip")));
    std::vector<time_t> when;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row &r = rows[i];
        std::tm tm{};
        tm.tm_year = r.year - 1900, tm.tm_mon = r.mon - 1, tm.tm_mday = r.day;
        // An isdst of -1 lets mktime decide whether summer time applies, since the rows are local
        // times.
        tm.tm_hour = r.hour, tm.tm_min = r.min, tm.tm_sec = r.sec, tm.tm_isdst = -1;
        when.push_back(std::mktime(&tm));
        const std::string f = src.file("f" + std::to_string(i));
        write_file(f, "x");
        timespec times[2] = {{when.back(), 0}, {when.back(), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
        ASSERT_TRUE(a.addFileToZip_newname(f, "f" + std::to_string(i)));
    }
    ASSERT_TRUE(a.CloseZipFile2());
    ASSERT_TRUE(extract(src.file("d.zip"), out.path, true));
    for (size_t i = 0; i < when.size(); ++i) {
        struct stat st {};
        ASSERT_EQ(::stat(out.file("f" + std::to_string(i)).c_str(), &st), 0);
        EXPECT_LE(std::llabs(static_cast<long long>(st.st_mtim.tv_sec - when[i])), 2) << rows[i].year;
    }
    // The 1980 date is local midnight, the same moment as the first row, and not midnight UTC.
    EXPECT_EQ(ZipArchive::Date1980(), when[0]);
}

TEST(ZipArchiveTest, BrokenArchivesReportAndStop) {
    TempDir src, out;
    ZipArchive a;
    EXPECT_FALSE(a.UnzipOpenFile(src.file("missing.zip")));
    EXPECT_FALSE(a.UnzipFileTo_overWrite(out.path, true)) << "nothing open";
    write_file(src.file("junk.zip"), "this is not a zip archive at all");
    EXPECT_FALSE(a.UnzipOpenFile(src.file("junk.zip")));
    // Unlike CloseZipFile2, which fails when no archive is being written, closing the reading side
    // with nothing open succeeds.
    EXPECT_TRUE(a.UnzipCloseFile()) << "closing nothing is fine";
}

// Each archive lies in the folder it is extracted into, beside the owner's
// notes.txt. Whatever goes wrong with an entry, the archive and the notes
// keep every byte, nothing half-written is left, and the answer is a failure;
// the sound entries still come out.
TEST(ZipArchiveTest, AnEntryThatDoesNotComeOutWholeFailsAndLeavesWhatWasThere) {
    const std::string notes = "the owner's notes";
    std::string text;
    for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i) + " of the new notes\n";
    std::string damaged = deflated(text);
    // The damage starts three quarters of the way through the stream, so much good output comes
    // before the error. Code that wrote straight over notes.txt would already have destroyed it by
    // then.
    damaged.replace(damaged.size() * 3 / 4, 64, std::string(64, '\xff'));
    struct Row {
        const char *why;
        std::vector<ForgedEntry> entries;
        std::function<void(std::string &bytes)> damage; // to the written archive
        std::vector<std::string> extracted;            // the sound entries, named as their content
    };
    const Row rows[] = {
        {"the first entry has the archive's own name",
         {{"pack.zip", 0, "not the archive", 15, crcOf("not the archive")}, {"after.txt", 0, "after.txt", 9, crcOf("after.txt")}},
         nullptr,
         {"after.txt"}},
        {"a damaged deflated entry named as an existing file",
         {{"notes.txt", Z_DEFLATED, damaged, static_cast<uLong>(text.size()), crcOf(text)},
          {"after.txt", 0, "after.txt", 9, crcOf("after.txt")}},
         nullptr,
         {"after.txt"}},
        {"a stored entry whose CRC is wrong",
         {{"notes.txt", 0, "new notes", 9, crcOf("new notes") ^ 1}, {"after.txt", 0, "after.txt", 9, crcOf("after.txt")}},
         nullptr,
         {"after.txt"}},
        {"a stored entry shorter than its size says",
         {{"notes.txt", 0, "new notes", 900, crcOf("new notes")}},
         nullptr,
         {}},
        {"every name refused", {{"../up.txt", 0, "up", 2, crcOf("up")}, {"/abs.txt", 0, "abs", 3, crcOf("abs")}}, nullptr, {}},
        {"the central directory is damaged after the first entry",
         {{"after.txt", 0, "after.txt", 9, crcOf("after.txt")}, {"second.txt", 0, "second.txt", 10, crcOf("second.txt")}},
         [](std::string &bytes) {
             // "PK\1\2" opens each central directory header. Searching again from 4 bytes further
             // on finds the second entry's header, and breaking its signature leaves an end record
             // that still counts two entries.
             const size_t first = bytes.find("PK\1\2");
             const size_t second = bytes.find("PK\1\2", first + 4);
             ASSERT_NE(second, std::string::npos);
             bytes[second + 2] = 'X';
         },
         {"after.txt"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        TempDir out;
        out.write("notes.txt", notes);
        const std::string archive = out.file("pack.zip");
        writeForgedZip(archive, row.entries);
        // Rows without a damage function hold an empty std::function, which tests as false.
        if (row.damage) {
            std::string bytes = read_file(archive);
            row.damage(bytes);
            write_file(archive, bytes);
        }
        // Read after the damage is done, so it is the damaged archive that must stay unchanged.
        const std::string before = read_file(archive);
        std::vector<std::string> errors;
        ZipArchiveDelegate d;
        d.ErrorMessage = [&](const std::string &m) { errors.push_back(m); };
        EXPECT_FALSE(extract(archive, out.path, true, &d));
        EXPECT_FALSE(errors.empty()) << "the failure is reported";
        // Compared inside EXPECT_TRUE so that a failure does not print the whole archive.
        EXPECT_TRUE(read_file(archive) == before) << "the archive changed";
        const std::string now = read_file(out.file("notes.txt"));
        EXPECT_TRUE(now == notes) << "notes.txt is now " << now.size() << " bytes";
        EXPECT_EQ(partFiles(out.path), std::vector<std::string>{});
        for (const auto &name : row.extracted) EXPECT_EQ(read_file(out.file(name)), name);
        EXPECT_FALSE(present(out.file("up.txt")));
        EXPECT_FALSE(present("/abs.txt"));
    }
}

// An entry that expands past the room left (here a file size limit, as a
// full disk would stop it) fails, leaves the file it would have replaced as
// it was and leaves no part of itself behind. The archive stays small: the
// zeros deflate a thousandfold.
TEST(ZipArchiveTest, AnEntryLargerThanTheRoomLeftFailsWithNothingPartial) {
    TempDir src, out;
    // 8 MiB of zeros against the 1 MiB file limit set below. The archive has to stay under 64 KiB,
    // and small.txt comes second to show that extraction goes on after the failure.
    writeRawZip(src.file("zeros.zip"), {{"notes.txt", std::string(8 << 20, '\0')}, {"small.txt", "small"}});
    ASSERT_LT(read_file(src.file("zeros.zip")).size(), 64u * 1024);
    out.write("notes.txt", "the owner's notes");

    // The limit is set in a child because it applies to the whole process, and a lowered hard
    // limit cannot be raised again without privilege.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Soft and hard limit, both 1 MiB. With SIGXFSZ ignored, a write past the limit returns an
        // error instead of killing the child.
        struct rlimit limit {1 << 20, 1 << 20};
        ::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ZipArchive a;
        const bool ok = a.UnzipOpenFile(src.file("zeros.zip")) && a.UnzipFileTo_overWrite(out.path, true);
        // _exit skips the exit handlers and buffered output the child copied from the test
        // process. Status 3 would also come from an archive that did not open; the check on
        // small.txt tells the two apart.
        _exit(ok ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << "the cut write was not noticed";
    EXPECT_EQ(read_file(out.file("notes.txt")), "the owner's notes");
    EXPECT_EQ(read_file(out.file("small.txt")), "small");
    EXPECT_EQ(partFiles(out.path), std::vector<std::string>{});
}

TEST(ZipArchiveTest, NamesTheFormatCannotHoldAreRefused) {
    TempDir src;
    src.write("f", "data");
    struct Row {
        std::string name;
        bool stored;
        const char *why;
    };
    // 0x10000 is 65,536 and the length field holds at most 65,535. The good name comes last, so it
    // also shows that refused names leave the open archive usable.
    const Row rows[] = {
        {std::string(0x10000, 'n'), false, "one byte over the 16-bit length field"},
        {std::string("a\0b", 3), false, "a NUL would end the name early"},
        {"", false, "no name at all"},
        {"fine.txt", true, "an ordinary name"},
    };
    ZipArchive a;
    ASSERT_TRUE(a.CreateZipFile2(src.file("names.zip")));
    for (const auto &r : rows) EXPECT_EQ(a.addFileToZip_newname(src.file("f"), r.name), r.stored) << r.why;
    ASSERT_TRUE(a.CloseZipFile2());
    // Lists the stored names one to a line, so an exact match shows that the refused names left no
    // entry behind.
    const auto [status, listing] = run("unzip -Z1 " + src.file("names.zip"));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(listing, "fine.txt\n");
}

// The plain end record counts entries in 16 bits: from 65,535 on, the count
// lives in the zip64 end record. Empty files keep the archive small; every
// name is distinct.
TEST(ZipArchiveTest, SixtyFiveThousandEntriesAndMoreGetZip64EndRecords) {
    TempDir src;
    src.write("empty", "");
    // One more than 16 bits can hold: cut to 16 bits the count would be 0, and the archive would
    // look empty.
    const size_t count = 65536;
    ZipArchive a;
    ASSERT_TRUE(a.CreateZipFile2(src.file("many.zip")));
    for (size_t i = 0; i < count; ++i) ASSERT_TRUE(a.addFileToZip_newname(src.file("empty"), "f" + std::to_string(i)));
    ASSERT_TRUE(a.CloseZipFile2());
    const std::string zip = src.file("many.zip");

    const std::string bytes = read_file(zip);
    // Keeps the subtractions below from wrapping round on a short file.
    ASSERT_GT(bytes.size(), 98u);
    // Counted from the end: 22 bytes of plain end record without a comment, 20 of locator and 56
    // of zip64 end record make 98. The locator alone starts at 22 + 20 = 42.
    EXPECT_EQ(bytes.compare(bytes.size() - 98, 4, "PK\6\6"), 0) << "zip64 end record";
    EXPECT_EQ(bytes.compare(bytes.size() - 42, 4, "PK\6\7"), 0) << "its locator";

    struct Peer {
        const char *why;
        std::string command;
        std::string expected; // the last line it prints
    };
    // The echo makes the first command itself succeed, so unzip's own status is judged from the
    // printed line. Python's NameToInfo is keyed by name, so its size matches the count only if no
    // name occurs twice.
    const Peer peers[] = {
        {"Info-ZIP tests every entry", "unzip -tqq " + zip + " 2>&1; echo rc=$?", "rc=0"},
        {"Info-ZIP counts them", "zipinfo -1 " + zip + " | wc -l", std::to_string(count)},
        {"Python reads the zip64 count and finds no bad entry",
         "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
         "print(len(z.infolist()), z.testzip(), len(z.NameToInfo))' " +
             zip,
         std::to_string(count) + " None " + std::to_string(count)},
    };
    for (const auto &p : peers) {
        auto [status, output] = run(p.command);
        EXPECT_EQ(status, 0) << p.why;
        while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
        // Only the last line is compared, so warnings printed before it do not fail the test,
        // though a failure shows them.
        const auto nl = output.rfind('\n');
        EXPECT_EQ(nl == std::string::npos ? output : output.substr(nl + 1), p.expected) << p.why << "\n" << output;
    }

    // The same count is read through minizip's 64-bit calls, which take it from the zip64 record.
    unzFile z = unzOpen64(zip.c_str());
    ASSERT_NE(z, nullptr);
    unz_global_info64 gi{};
    EXPECT_EQ(unzGetGlobalInfo64(z, &gi), UNZ_OK);
    EXPECT_EQ(gi.number_entry, count);
    unzClose(z);
}
