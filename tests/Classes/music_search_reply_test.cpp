// The music-search reply reader and the names a song is fetched and saved
// under, over replies and addresses made here.

#include "Classes/Media/MusicSearchReply.h"

#include <gtest/gtest.h>

#include <string>

using namespace tarn;

namespace {

// The two songs differ on purpose. The first has an attribute and two children; the second has a
// query in its address, a UTF-8 name and a third child. The count element beside them must not be
// taken for a song.
const char *const kTwoSongs =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<result><count>2</count>"
    "<url kind=\"mp3\"><encode>http://music.example/songs/a/old.mp3</encode><decode>Song%20One.mp3</decode></url>"
    "<url><encode>http://music.example/b/x.mp3?k=1</encode><decode>%E6%B5%B7.mp3</decode><extra/></url>"
    "</result>";

TEST(SearchReply, SongsAreTheUrlElementsInOrderWithTheirChildren) {
    const auto nodes = parseSearchReply(kTwoSongs);
    ASSERT_TRUE(nodes);
    ASSERT_EQ(nodes->size(), 2u);
    const XmlNodeRecord &first = (*nodes)[0];
    EXPECT_EQ(first.nodeName, "url");
    ASSERT_EQ(first.nodeChildArray.size(), 2u);
    EXPECT_EQ(first.nodeChildArray[0].nodeName, "encode");
    EXPECT_EQ(first.nodeChildArray[1].nodeContent, "Song%20One.mp3");
    ASSERT_EQ(first.nodeAttributeArray.size(), 1u);
    EXPECT_EQ(first.nodeAttributeArray[0], (std::pair<std::string, std::string>("kind", "mp3")));
    // The name shown is the second child's text, percent-decoded.
    EXPECT_EQ(songDisplayName(first), "Song One.mp3");
    // The address takes the folder of the first child and the name of the second: "old.mp3" is
    // dropped after the last slash and "Song%20One.mp3" is put there still encoded.
    EXPECT_EQ(songDownloadAddress(first), "http://music.example/songs/a/Song%20One.mp3");
    EXPECT_EQ(songDisplayName((*nodes)[1]), "\xE6\xB5\xB7.mp3");
    // The query goes together with the name it followed, so neither "x.mp3" nor "?k=1" is left.
    EXPECT_EQ(songDownloadAddress((*nodes)[1]), "http://music.example/b/%E6%B5%B7.mp3");
    EXPECT_EQ((*nodes)[1].nodeChildArray.size(), 3u);
}

struct ReplyRow {
    const char *name;
    std::string reply;
    int songs; // -1: refused
};

TEST(SearchReply, RepliesTable) {
    // The blanks alone reach the limit, and the two result tags add 8 and 9 bytes, so this reply
    // is 17 bytes over.
    const std::string big = "<result>" + std::string(kMaxSearchReplyBytes, ' ') + "</result>";
    // 44 is the length of the tags and text around the blanks: 8 for the opening result tag, 5 and
    // 6 for url, 8 for each child and 9 for the closing tag. The total then lands exactly on the
    // limit.
    const std::string justFits =
        "<result><url><a>u</a><b>n</b></url>" + std::string(kMaxSearchReplyBytes - 44, ' ') + "</result>";
    const ReplyRow rows[] = {
        {"no songs", "<result><count>0</count></result>", 0},
        {"other root", "<other><url><a>x</a><b>y</b></url></other>", 0},
        {"nested url is not a song", "<result><x><url/></x></result>", 0},
        {"not XML", "Service unavailable", -1},
        {"empty", "", -1},
        {"unclosed", "<result><url>", -1},
        {"internal entity", "<!DOCTYPE result [<!ENTITY e \"boom\">]><result><url><a>&e;</a><b>x</b></url></result>",
         -1},
        {"entity bomb",
         "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><result><url><a>&c;</a><b>x</b></url></result>",
         -1},
        {"external entity",
         "<!DOCTYPE result [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><result><url><a>&x;</a><b>x</b></url></result>",
         -1},
        {"external DTD", "<!DOCTYPE result SYSTEM \"http://127.0.0.1:9/evil.dtd\"><result><url/></result>", -1},
        {"undeclared entity", "<result><url><a>&nope;</a><b>x</b></url></result>", -1},
        {"predefined entities are text", "<result><url><a>a&amp;b</a><b>&lt;x&gt;</b></url></result>", 1},
        {"CDATA is text", "<result><url><a><![CDATA[http://h/p/q]]></a><b>n</b></url></result>", 1},
        {"over 1 MiB", big, -1},
        {"exactly 1 MiB", justFits, 1},
    };
    for (const auto &row : rows) {
        const auto nodes = parseSearchReply(row.reply);
        // A refused reply gives no value at all, while a well-formed one without songs gives an
        // empty list. The table keeps them apart as -1 and 0.
        if (row.songs < 0) {
            EXPECT_FALSE(nodes) << row.name;
        } else {
            ASSERT_TRUE(nodes) << row.name;
            EXPECT_EQ(int(nodes->size()), row.songs) << row.name;
        }
    }
    // Checks the count of 44 above. If those tags were edited and the number was not, the
    // "exactly" row could pass without testing the limit.
    ASSERT_EQ(justFits.size(), kMaxSearchReplyBytes);
}

TEST(SearchReply, PredefinedEntitiesReadAsTheirCharacters) {
    const auto nodes = parseSearchReply("<result><url><a>a&amp;b</a><b>&lt;x&gt;</b></url></result>");
    ASSERT_TRUE(nodes && nodes->size() == 1);
    EXPECT_EQ((*nodes)[0].nodeChildArray[0].nodeContent, "a&b");
    // The child is named "b" here, so it is the position and not the element's name that makes it
    // the song's name.
    EXPECT_EQ(songDisplayName((*nodes)[0]), "<x>");
}

TEST(SearchRequest, TitlesTable) {
    // Titles are decoded first and then encoded, so the typed "%E6%B5%B7" and the character itself
    // give the same query. Encoding alone would turn the first into "%25E6%25B5%25B7". "%FF"
    // decodes to a byte that is not UTF-8, so the typed text is kept and only its percent sign is
    // escaped, giving "%25FF".
    struct Row {
        const char *title, *query, *why;
    } rows[] = {
        {"love", "love", "plain"},
        {"rock&roll", "rock%26roll", "an ampersand would start another field"},
        {"a b", "a%20b", "a blank"},
        {"%E6%B5%B7", "%E6%B5%B7", "escapes typed are decoded, then encoded once"},
        {"\xE6\xB5\xB7", "%E6%B5%B7", "UTF-8 text encoded"},
        {"50%", "50%25", "a lone percent stays a percent"},
        {"%FF", "%25FF", "escapes that do not decode to UTF-8 are encoded as typed"},
        {"a=b+c?#", "a%3Db%2Bc%3F%23", "query punctuation"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(searchRequestURL("http://svc.example:81/", row.title),
                  std::string("http://svc.example:81/x?op=12&count=1&title=") + row.query)
            << row.why;
}

TEST(DownloadNames, SaveNamesTable) {
    // The segment is decoded before its last component is taken: "..%2F..%2Fetc%2Fpasswd" becomes
    // "../../etc/passwd" and then "passwd". The test for dots has to come after decoding too,
    // since "%2E%2E" looks harmless until then. No value means there is no name to save under.
    struct Row {
        const char *address;
        std::optional<std::string> name;
        const char *why;
    } rows[] = {
        {"http://h/d/Song%20One.mp3", "Song One.mp3", "decoded"},
        {"http://h/d/a%2Fb", "b", "a slash in the name keeps its last component"},
        {"http://h/d/..%2F..%2Fetc%2Fpasswd", "passwd", "no way out of the music folder"},
        {"http://h/d/%2E%2E", std::nullopt, "decodes to .."},
        {"http://h/d/..", std::nullopt, ".."},
        {"http://h/d/.", std::nullopt, "."},
        {"http://h/d/", std::nullopt, "empty segment"},
        {"http://h/d/a%2F", std::nullopt, "decodes to a name ending in a slash"},
        {"http://h/d/a%00b.mp3", std::nullopt, "NUL"},
        {"http://h/d/%C3", std::nullopt, "not UTF-8"},
        {"http://h", std::nullopt, "no path"},
        {"http://h/d/x.mp3?name=y", "x.mp3", "the query is no part of the name"},
        {"http://h/d/%E6%B5%B7.mp3", "\xE6\xB5\xB7.mp3", "UTF-8 name"},
    };
    // Optionals are compared, so a refused row needs no value; an empty string would fail.
    for (const auto &row : rows) EXPECT_EQ(downloadSaveName(row.address), row.name) << row.why;
}

TEST(DownloadNames, AddressKeepsTheEncodedName) {
    XmlNodeRecord node;
    // Only the contents are filled in below, the address first and the name second; the children
    // need no element names.
    node.nodeChildArray.resize(2);
    struct Row {
        const char *encode, *decode, *address;
    } rows[] = {
        {"http://h/a/b.mp3", "c%20d.mp3", "http://h/a/c%20d.mp3"},
        {"http://h", "c.mp3", "http://h/c.mp3"},
        {"https://h/a/b.mp3?sig=1/2", "c.mp3", "https://h/a/c.mp3"},
    };
    for (const auto &row : rows) {
        node.nodeChildArray[0].nodeContent = row.encode;
        node.nodeChildArray[1].nodeContent = row.decode;
        EXPECT_EQ(songDownloadAddress(node), row.address) << row.encode;
        // The name must come back from the built address still encoded, "c%20d.mp3" and not "c
        // d.mp3".
        EXPECT_EQ(lastPathSegment(*songDownloadAddress(node)), row.decode);
    }
    node.nodeChildArray.resize(1);
    EXPECT_FALSE(songDownloadAddress(node)) << "a song without a name child is not offered";
}

} // namespace
