// Zip archives written by ZipArchive and by hand, extracted back: decoded
// Japanese names, backslash names, names that try to leave the target, dates.

#include "Classes/ClientFile/TextEncoding.h"
#include "Classes/ClientFile/ZipArchive.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

using namespace tarn;

namespace {

const std::string kJapaneseName = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt"; // 日本語.txt
const std::string kJapaneseFolder = "\xe3\x83\x95\xe3\x82\xa9\xe3\x83\xab\xe3\x83\x80"; // フォルダ

struct RawEntry {
    std::string name; // stored bytes
    std::string data;
};

// Writes entries with their names stored byte for byte, as other zip tools do.
void writeRawZip(const std::string &path, const std::vector<RawEntry> &entries) {
    zipFile z = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(z, nullptr);
    for (auto &e : entries) {
        zip_fileinfo info{};
        info.tmz_date = {0, 0, 12, 1, 0, 2010};
        ASSERT_EQ(zipOpenNewFileInZip(z, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                      Z_DEFAULT_COMPRESSION),
                  ZIP_OK);
        if (!e.data.empty()) zipWriteInFileInZip(z, e.data.data(), static_cast<unsigned>(e.data.size()));
        zipCloseFileInZip(z);
    }
    ASSERT_EQ(zipClose(z, nullptr), ZIP_OK);
}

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
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

TEST(ZipArchiveTest, OwnArchivesRoundTripNamesAndContents) {
    TempDir src, out;
    src.write("a.txt", "plain");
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
    ASSERT_TRUE(extract(src.file("evil.zip"), out.path + "/t", true));
    EXPECT_EQ(read_file(out.file("t/ok.txt")), "fine");
    EXPECT_FALSE(present(out.file("x")));
    EXPECT_FALSE(present("/etc/x-tarn-test"));
    EXPECT_FALSE(present("/x-root"));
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
    ASSERT_TRUE(extract(src.file("links.zip"), out.path, true, &d));
    EXPECT_FALSE(present(outside.file("planted.txt")));
    EXPECT_EQ(read_file(outside.file("victim.txt")), "untouched");
    EXPECT_EQ(read_file(out.file("after.txt")), "still extracted");
    EXPECT_EQ(errors.size(), 2u) << "each refused entry is reported";
}

TEST(ZipArchiveTest, NamesWithANulOrEmptyAreRefused) {
    TempDir src, out;
    writeRawZip(src.file("nul.zip"), {{"aQQQb.txt", "nul"}, {"good.txt", "good"}});
    // Put a NUL into the stored name (local and central headers alike).
    std::string bytes = read_file(src.file("nul.zip"));
    for (size_t at; (at = bytes.find("QQQ")) != std::string::npos;) bytes[at + 1] = '\0', bytes[at] = 'Z', bytes[at + 2] = 'Z';
    write_file(src.file("nul.zip"), bytes);
    ASSERT_TRUE(extract(src.file("nul.zip"), out.path, true));
    EXPECT_FALSE(present(out.file("aZ")));
    EXPECT_FALSE(present(out.file("aZ")));
    EXPECT_EQ(read_file(out.file("good.txt")), "good");

    struct Row {
        std::string stored;
        bool accepted;
    };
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
    const Row rows[] = {{true, 0, "new"}, {false, 0, "old"}, {false, 1, "new"}, {false, -1, "new"}};
    for (auto &r : rows) {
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
    const Row rows[] = {{1980, 1, 1, 0, 0, 0}, {2001, 2, 3, 4, 5, 7}, {2026, 12, 14, 23, 59, 59}};
    ZipArchive a;
    ASSERT_TRUE(a.CreateZipFile2(src.file("d.zip")));
    std::vector<time_t> when;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row &r = rows[i];
        std::tm tm{};
        tm.tm_year = r.year - 1900, tm.tm_mon = r.mon - 1, tm.tm_mday = r.day;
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
    EXPECT_EQ(ZipArchive::Date1980(), when[0]);
}

TEST(ZipArchiveTest, BrokenArchivesReportAndStop) {
    TempDir src, out;
    ZipArchive a;
    EXPECT_FALSE(a.UnzipOpenFile(src.file("missing.zip")));
    EXPECT_FALSE(a.UnzipFileTo_overWrite(out.path, true)) << "nothing open";
    write_file(src.file("junk.zip"), "this is not a zip archive at all");
    EXPECT_FALSE(a.UnzipOpenFile(src.file("junk.zip")));
    EXPECT_TRUE(a.UnzipCloseFile()) << "closing nothing is fine";
}
