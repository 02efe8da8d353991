// Request signing, mail messages and the address book. Messages are read
// back by Python's email package, as a mail program would read them.

#include "platform/social/AddressBook.h"
#include "platform/social/MailMessage.h"
#include "platform/social/OAuth1.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace platform::social;

namespace {

TEST(OAuth1, SignsAsTheStandardsWorkedExampleDoes) {
    // The worked example of RFC 5849, section 1.2 (which sends no version).
    const std::string url = "http://photos.example.net/photos?file=vacation.jpg&size=original";
    // Neither the order nor the set is complete here: the list is unsorted, and the URL's own file
    // and size are missing from it. The expected signature comes out only if
    // oauthSignatureBaseString reads those two from the query, merges them with this list and
    // sorts the whole.
    const platform::net::HeaderList params = {{"oauth_consumer_key", "dpx95u4j0o4d8s18"},
                                              {"oauth_token", "nnpp935s01sl7vtp"},
                                              {"oauth_signature_method", "HMAC-SHA1"},
                                              {"oauth_timestamp", "137131202"},
                                              {"oauth_nonce", "chapoH"}};
    // The consumer secret goes in before the token secret. Both form the HMAC key, so swapping
    // them gives another signature.
    EXPECT_EQ(oauthSignature(oauthSignatureBaseString("GET", url, params), "kd24iq12o263ja94", "pfsferu6ol9j7j98"),
              "MdpQcU8iPSUjWoN/UDMsK2sui9I=");

    // The header adds oauth_version=1.0 (signature worked out independently).
    const OAuthCredentials c{"dpx95u4j0o4d8s18", "kd24iq12o263ja94", "nnpp935s01sl7vtp", "pfsferu6ol9j7j98"};
    // Fixed nonce and timestamp make the result repeatable, so the whole header can be compared as
    // one string.
    const std::string header = oauthAuthorizationHeader("GET", url, {}, c, {}, "chapoH", 137131202);
    // The signature differs from the one above because oauth_version is signed as well. It is
    // percent-encoded inside its quotes, so the base64 characters +, / and = show as %2B, %2F and
    // %3D. The parameters stand in name order, and file and size stay in the URL.
    EXPECT_EQ(header, "OAuth oauth_consumer_key=\"dpx95u4j0o4d8s18\", oauth_nonce=\"chapoH\", "
                      "oauth_signature=\"1IAE9RzK%2BDqSqVTdQ%2F0zWANXVzs%3D\", oauth_signature_method=\"HMAC-SHA1\", "
                      "oauth_timestamp=\"137131202\", oauth_token=\"nnpp935s01sl7vtp\", oauth_version=\"1.0\"");
}

TEST(OAuth1, BaseStringNormalisesUrlAndParameters) {
    // One call breaks several rules at once: a lower-case method, capitals in scheme and host, the
    // default port written out, an unsorted query, and the name a given both in the query and in
    // the list.
    const auto base = oauthSignatureBaseString("post", "HTTPS://Api.Example.COM:443/1/statuses/update.json?b=2&a=1",
                                               {{"status", "Hello Ladies + Gentlemen, a signed OAuth request!"},
                                                {"a", "0"}});
    // The pairs sort by name and then by value, so a=0 comes before a=1 and neither replaces the
    // other. Each pair is encoded, then the joined list is encoded again: a space becomes %20 and
    // then %2520, a plus sign %2B and then %252B.
    EXPECT_EQ(base, "POST&https%3A%2F%2Fapi.example.com%2F1%2Fstatuses%2Fupdate.json&"
                    "a%3D0%26a%3D1%26b%3D2%26status%3DHello%2520Ladies%2520%252B%2520Gentlemen%252C%2520a%2520"
                    "signed%2520OAuth%2520request%2521");
    // The tilde is unreserved and stays as it is. A character outside ASCII is encoded byte by
    // byte from its UTF-8 form, with upper-case hex digits, because the signature depends on the
    // exact text.
    EXPECT_EQ(oauthPercentEncode("a b&c~é"), "a%20b%26c~%C3%A9");
    // Form rules differ from the encoder's: a bare plus is a space, and %2B is a real plus. Of the
    // four pieces between ampersands the empty one gives no pair, while flag, which has no equals
    // sign, still counts as a name.
    const auto pairs = parseFormPairs("oauth_token=ab%2Bc&screen_name=n+m&&flag");
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].second, "ab+c");
    EXPECT_EQ(pairs[1].second, "n m");
    EXPECT_EQ(pairs[2].first, "flag");
}

// The message as Python's email package parses it: headers decoded, parts
// with their decoded names and payload digests.
nlohmann::json readWithPython(const std::string &path) {
    // The walk also visits the multipart containers, which are skipped, so the list holds the leaf
    // parts in message order. Each part gets a digest, but only text types get their text. The
    // defect count is that of the top-level message alone.
    const std::string script =
        "import email,email.policy,hashlib,json,sys\n"
        "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=email.policy.default)\n"
        "parts=[]\n"
        "for p in m.walk():\n"
        "  if p.is_multipart(): continue\n"
        "  b=p.get_payload(decode=True)\n"
        "  parts.append({'type':p.get_content_type(),'name':p.get_filename() or '',"
        "'sha':hashlib.sha256(b).hexdigest(),'text':b.decode('utf-8','replace') if p.get_content_maintype()=='text' else ''})\n"
        "print(json.dumps({'subject':str(m['subject']),'to':str(m['to']),'defects':len(m.defects),'parts':parts}))\n";
    // The script travels in an environment variable, which the shell started by popen inherits, so
    // its own single quotes need no escaping. The path stands between single quotes and must not
    // contain one.
    const std::string cmd = "/usr/bin/python3 -c \"$TARN_PY\" '" + path + "'";
    ::setenv("TARN_PY", script.c_str(), 1);
    FILE *p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    // Exceptions are turned off: output that is not JSON, such as nothing at all after a script
    // error, gives a discarded value, which a caller can tell apart with is_object().
    return nlohmann::json::parse(out, nullptr, false);
}

// The digits are lower case to match Python's hexdigest, since the two strings are compared
// directly.
std::string sha256Hex(const std::string &data) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // The high half of each byte comes first: 0xA5 gives the characters a and 5.
    for (unsigned i = 0; i < n; ++i) out += {hex[md[i] >> 4], hex[md[i] & 15]};
    return out;
}

TEST(MailMessage, MailProgramsReadBackSubjectNamesAndBytes) {
    TempDir d;
    std::string bytes;
    // Because 7 is odd, the low byte of i * 7 takes all 256 values before it repeats, so zero
    // bytes, line ends and high bytes all have to survive the transfer encoding.
    for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 7);
    const std::string attachmentPath = d.path + "/photo.bin";
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the message writer opens it.
    std::ofstream(attachmentPath, std::ios::binary) << bytes;

    MailMessage m;
    m.to = {"friend@example.com", "other@example.com"};
    m.subject = "写真 photo 1.jpg & a very long subject that certainly needs more than one encoded word to carry";
    m.body = "<a href=\"http://h/x\">日本語</a>";
    m.bodyIsHTML = true;
    // An attachment names a file in its third field or carries its bytes in the fourth; one of
    // each is used. The second name holds & and =, which must not be taken for the syntax of a
    // header parameter.
    m.attachments = {{"写真 1.jpg", "image/jpeg", attachmentPath, ""}, {"a&n=x.txt", "text/plain", "", "small"}};
    const std::string path = d.path + "/out.eml";
    std::string error;
    // Zero means success. A failure stops the test with the writer's own message, as there would
    // be nothing to read back.
    ASSERT_EQ(writeMailMessage(m, path, &error), 0) << error;

    const auto got = readWithPython(path);
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got["subject"], m.subject);
    EXPECT_EQ(got["to"], "friend@example.com, other@example.com");
    EXPECT_EQ(got["defects"], 0);
    // The body comes first and the attachments follow in the order they were given.
    ASSERT_EQ(got["parts"].size(), 3u);
    EXPECT_EQ(got["parts"][0]["type"], "text/html");
    EXPECT_EQ(got["parts"][0]["text"], m.body);
    EXPECT_EQ(got["parts"][1]["name"], "写真 1.jpg");
    // Only the digest can be compared here, because the script leaves the text of an image part
    // empty.
    EXPECT_EQ(got["parts"][1]["sha"], sha256Hex(bytes));
    EXPECT_EQ(got["parts"][2]["name"], "a&n=x.txt");
    EXPECT_EQ(got["parts"][2]["text"], "small");
}

TEST(MailMessage, RefusesLineBreaksInHeadersAndUnreadableAttachmentsWritingNothing) {
    TempDir d;
    const std::string path = d.path + "/out.eml";
    // A line break let through would end its header and begin another, such as the Bcc in the
    // first two rows. CR LF, a lone LF and a lone CR are each tried once, and each row is wrong in
    // one place only.
    struct Case {
        MailMessage m;
        const char *why;
    } cases[] = {
        {{"", {"a@b.c\r\nBcc: x@y.z"}, {}, {}, "s", "", false, {}}, "a recipient with CR LF"},
        {{"", {"a@b.c"}, {}, {}, "hi\nBcc: x@y.z", "", false, {}}, "a subject with LF"},
        {{"", {"a@b.c"}, {}, {}, "s", "", false, {{"n\r.txt", "", "", "x"}}}, "an attachment name with CR"},
        {{"", {"a@b.c"}, {}, {}, "s", "", false, {{"n.txt", "", d.path + "/missing", ""}}}, "a missing attachment"},
    };
    for (const auto &c : cases) {
        std::string error;
        EXPECT_NE(writeMailMessage(c.m, path, &error), 0) << c.why;
        EXPECT_FALSE(error.empty()) << c.why;
        // The stream opens only if the file exists. All cases share one path, so a file left
        // behind by one would fail the later ones too.
        EXPECT_FALSE(std::ifstream(path).good()) << c.why;
    }
}

TEST(AddressBook, ReadsCardsWithFoldingEscapesPhotosAndDates) {
    // The first card uses CR LF and the rest a bare LF, so both line ends are covered. It also
    // holds an escaped comma, a grouped and a plain EMAIL line, and a photo folded over two lines.
    const std::string text =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Yamada;Taro;;;\r\nORG:ACME\\, Inc.;Sales\r\n"
        "X-PHONETIC-LAST-NAME:ヤマダ\r\nX-PHONETIC-FIRST-NAME:タロウ\r\n"
        "item1.EMAIL;type=INTERNET:taro@example.com\r\nEMAIL:t2@example.com\r\nTEL;type=CELL:+81 90\r\n"
        "PHOTO;ENCODING=b;TYPE=JPEG:/9j/\r\n 4AAQ\r\nREV:2010-02-20T10:00:00Z\r\nEND:VCARD\r\n"
        "BEGIN:VCARD\nVERSION:4.0\nN:<b>;\"Q\" & co;;;\nPHOTO:data:image/png;base64,iVBORw==\nEND:VCARD\n"
        "BEGIN:VCARD\nFN:nobody\nEND:VCARD\n"
        "BEGIN:VCARD\nN:Cut;Off\n"; // no END: not a card
    // The second argument is the modification time for cards without a REV line: the first card
    // has its own, the second reports 1234.
    const auto people = parseVCards(text, 1234);
    ASSERT_EQ(people.size(), 3u);
    EXPECT_EQ(people[0].lastName, "Yamada");
    EXPECT_EQ(people[0].firstName, "Taro");
    // The backslash before the comma is removed, and only the text up to the first plain semicolon
    // is kept, so Sales is dropped.
    EXPECT_EQ(people[0].organization, "ACME, Inc.");
    EXPECT_EQ(people[0].lastNamePhonetic, "ヤマダ");
    EXPECT_EQ(people[0].emails, (std::vector<std::string>{"taro@example.com", "t2@example.com"}));
    EXPECT_EQ(people[0].phones, (std::vector<std::string>{"+81 90"}));
    // The line break and the one space that marks a folded line are removed before decoding, which
    // leaves eight base64 characters for six bytes. The length is given because one of the bytes
    // is zero and would end a C string.
    EXPECT_EQ(people[0].picture, std::string("\xff\xd8\xff\xe0\x00\x10", 6));
    // REV read as Unix seconds: 14660 days of 86400 seconds, plus 36000 for ten o'clock UTC.
    EXPECT_EQ(people[0].modified, 1266660000);
    // Names come back as plain text, with brackets, quotes and ampersands neither escaped nor
    // removed.
    EXPECT_EQ(people[1].lastName, "<b>");
    EXPECT_EQ(people[1].firstName, "\"Q\" & co");
    // Here the value is a data address, so decoding starts after the comma; eight characters with
    // two of padding give four bytes.
    EXPECT_EQ(people[1].picture, std::string("\x89PNG", 4));
    EXPECT_EQ(people[1].modified, 1234);
    EXPECT_TRUE(people[2].lastName.empty());
    EXPECT_TRUE(people[2].picture.empty());
}

TEST(AddressBook, PhotoThatIsNotBase64IsNoPicture) {
    struct Row {
        const char *photo;
        // This is a std::string because the first row expects a single zero byte, which a C string
        // could not tell from no picture.
        std::string picture;
        const char *why;
    };
    // Decoding is all or nothing. Zm9v!!!! opens with a good group of four and still gives no
    // picture, rather than the three bytes before the fault.
    const Row rows[] = {
        {"PHOTO;ENCODING=b:AA==", std::string(1, '\0'), "one byte, padded"},
        {"PHOTO;ENCODING=b:Zm9vYg==", "foob", "padding after whole groups"},
        {"PHOTO;ENCODING=b:====", "", "padding alone"},
        {"PHOTO;ENCODING=b:A===", "", "three padding characters"},
        {"PHOTO;ENCODING=b:AA=A", "", "padding inside"},
        {"PHOTO;ENCODING=b:Zm9v!!!!", "", "characters outside the alphabet"},
        {"PHOTO;ENCODING=b:Zm9v\\AAA", "", "a backslash"},
        {"PHOTO;ENCODING=b:Zm9vY", "", "a cut group"},
        {"PHOTO:data:image/png;base64,====", "", "padding alone in a data address"},
        {"PHOTO:data:image/png;base64,-_-_", "", "the address-safe alphabet is not base64"},
    };
    for (const auto &r : rows) {
        const auto people = parseVCards(std::string("BEGIN:VCARD\nN:P;Q\n") + r.photo + "\nEND:VCARD\n");
        // A bad photo costs the card its picture only; the person must still be listed.
        ASSERT_EQ(people.size(), 1u) << r.why;
        EXPECT_EQ(people[0].picture, r.picture) << r.why;
    }
}

TEST(AddressBook, OversizePicturesAndLinesAreDroppedAndFilesReadInNameOrder) {
    std::string big = "BEGIN:VCARD\nN:Big;Photo\nPHOTO;ENCODING=b:";
    // Four base64 characters carry three bytes. The division drops at most two bytes and the eight
    // extra groups add 24, so the picture is at least 22 bytes over the limit. The text itself is
    // valid base64, so bad encoding cannot explain the empty picture.
    big += std::string((AddressBook::kMaxPictureBytes / 3 + 8) * 4, 'A');
    big += "\nEND:VCARD\n";
    auto people = parseVCards(big);
    ASSERT_EQ(people.size(), 1u);
    EXPECT_TRUE(people[0].picture.empty());

    std::string longLine = "BEGIN:VCARD\nN:Long;Line\nNOTE:";
    // With NOTE: in front, the line is five bytes over the limit.
    longLine += std::string(AddressBook::kMaxLineBytes, 'x');
    longLine += "\nEMAIL:kept@example.com\nEND:VCARD\n";
    people = parseVCards(longLine);
    ASSERT_EQ(people.size(), 1u);
    // Only the long line is lost. Reading goes on after its line break, so the address below it is
    // kept.
    EXPECT_EQ(people[0].emails, std::vector<std::string>{"kept@example.com"});

    TempDir d;
    // The files are written out of name order, so the order of writing cannot pass for sorting.
    // The ending counts in either case, and c.txt is skipped although it holds a complete card.
    std::ofstream(d.path + "/b.vcf") << "BEGIN:VCARD\nN:Second;\nEND:VCARD\n";
    std::ofstream(d.path + "/a.VCF") << "BEGIN:VCARD\nN:First;\nEND:VCARD\n";
    std::ofstream(d.path + "/c.txt") << "BEGIN:VCARD\nN:Not;\nEND:VCARD\n";
    const auto all = AddressBook(d.path).allPeople();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].lastName, "First");
    EXPECT_EQ(all[1].lastName, "Second");
}

} // namespace

// ---- the composer ----

#include "platform/core/Defaults.h"
#include "platform/social/MailComposer.h"
#include "platform/ui/Application.h"
#include "platform/ui/Driver.h"

#include <filesystem>

namespace {

// Results are kept in call order, so a test sees how often the composer reported as well as what
// it reported.
struct ComposeRecorder : MailComposeDelegate {
    std::vector<MailComposeResult> results;
    void mailComposeController_didFinishWithResult(MailComposeViewController &, MailComposeResult r,
                                                   const std::string &) override {
        results.push_back(r);
    }
};

// The bar's buttons are tapped by index on the bar, found by its title.
class MailComposer : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<ComposeRecorder> recorder = std::make_shared<ComposeRecorder>();
    // The folders are only named here, not created, and the names must be in place before a
    // composer writes.
    void SetUp() override {
        platform::Defaults::standard().setString("mail_outbox_folder", dir.path + "/out");
        platform::Defaults::standard().setString("mail_drafts_folder", dir.path + "/drafts");
    }
    // The defaults and the application are shared by the whole process, so settings left here
    // would reach later tests. Clearing the root also drops the application's hold on the last
    // composer.
    void TearDown() override {
        platform::Defaults::standard().removeObject("mail_outbox_folder");
        platform::Defaults::standard().removeObject("mail_drafts_folder");
        platform::ui::Application::shared().setRootViewController(nullptr);
    }
    // The subject doubles as the title by which the tests find the bar. Each call replaces the
    // root screen, so the driver works on the newest composer.
    std::shared_ptr<MailComposeViewController> open() {
        auto composer = MailComposeViewController::create();
        composer->mailComposeDelegate = recorder;
        composer->setToRecipients({"a@example.com"});
        composer->setSubject("Links");
        composer->setMessageBody("see http://h/x", false);
        composer->addAttachmentData("bytes", "text/plain", "a.txt");
        platform::ui::Application::shared().setRootViewController(composer);
        return composer;
    }
    // A folder that does not exist sets ec and counts as 0, since the error-code overloads do not
    // throw for it.
    size_t filesIn(const std::string &folder) {
        std::error_code ec;
        size_t n = 0;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
        return n;
    }
};

TEST_F(MailComposer, SendWritesTheEditedMessageIntoTheOutboxUnderANewName) {
    ASSERT_TRUE(MailComposeViewController::canSendMail());
    platform::ui::Driver driver;
    auto first = open();
    ASSERT_TRUE(driver.type("To:", "b@example.com, c@example.com"));
    ASSERT_TRUE(driver.tapIndex("Links", 1));
    ASSERT_EQ(recorder->results, std::vector<MailComposeResult>{MailComposeResult::Sent});
    const auto got = readWithPython(first->writtenPath());
    EXPECT_EQ(got["to"], "b@example.com, c@example.com");
    EXPECT_EQ(got["subject"], "Links");
    EXPECT_EQ(got["parts"][1]["name"], "a.txt");

    auto second = open();
    ASSERT_TRUE(driver.tapIndex("Links", 1));
    // The same message is sent twice with nothing changed, so only a fresh name for each file
    // keeps the second from replacing the first.
    EXPECT_NE(second->writtenPath(), first->writtenPath());
    EXPECT_EQ(filesIn(dir.path + "/out"), 2u);
}

TEST_F(MailComposer, CancelDeletesOrSavesADraftAndAHeaderWithALineBreakFails) {
    platform::ui::Driver driver;
    open();
    ASSERT_TRUE(driver.tapIndex("Links", 0));
    ASSERT_TRUE(driver.alertButton(MailComposeViewController::kDraftSheetTag, 0)); // "Delete Draft"
    open();
    ASSERT_TRUE(driver.tapIndex("Links", 0));
    ASSERT_TRUE(driver.alertButton(MailComposeViewController::kDraftSheetTag, 1)); // "Save Draft"
    // Two cancels give two results in all: the tap on Cancel reports nothing by itself, and the
    // button chosen on the sheet decides which result is sent.
    EXPECT_EQ(recorder->results, (std::vector<MailComposeResult>{MailComposeResult::Cancelled, MailComposeResult::Saved}));
    EXPECT_EQ(filesIn(dir.path + "/drafts"), 1u);
    EXPECT_EQ(filesIn(dir.path + "/out"), 0u);

    auto composer = open();
    composer->setSubject("a\r\nBcc: x@y.z");
    // The line break is not refused until the message is sent, and then as a Failed result with no
    // file left in the outbox.
    composer->send();
    EXPECT_EQ(recorder->results.back(), MailComposeResult::Failed);
    EXPECT_EQ(filesIn(dir.path + "/out"), 0u);
}

} // namespace
