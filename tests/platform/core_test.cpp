// Run loop order and timers on a manual clock, the defaults store across a
// restart, the secure store's file rights, the string table, UTF-8 checks,
// the preferred languages read from the environment, base64.

#include "platform/core/AppPaths.h"
#include "platform/core/Base64.h"
#include "platform/core/Bundle.h"
#include "platform/core/Defaults.h"
#include "platform/core/Device.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/PropertyList.h"
#include "platform/core/RunLoop.h"
#include "platform/core/SecureStore.h"
#include "platform/core/Utf8.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

using namespace platform;

namespace {

// The test framework builds a new fixture for each test, so every test starts with an empty log
// and time at the manual clock's start. Time moves when a test calls advance, which makes the
// order of entries in log exact rather than dependent on sleeps.
struct LoopFixture : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Members are initialised in declaration order, so clock has to stay declared above loop, or
    // the loop would be handed a pointer that is not yet constructed. The test and the loop share
    // the one clock.
    RunLoop loop{clock};
    std::vector<std::string> log;
    // The entry is appended when the returned work runs, not when note is called. The closure
    // holds its own copy of the text but a bare pointer to the fixture.
    std::function<void()> note(std::string s) {
        return [this, s] { log.push_back(s); };
    }
};

} // namespace

TEST_F(LoopFixture, PostedWorkRunsInOrderBeforeDueTimers) {
    // Scheduled first and due at once, yet expected last: posted work goes ahead of timers that
    // are already due.
    loop.postAfter(0, note("timer0"));
    loop.post(note("a"));
    loop.post([this] {
        log.push_back("b");
        // Work posted from running work joins the back of the queue, so it comes after "c", which
        // was queued earlier. The same runUntilIdle call still picks it up, ahead of the timer.
        loop.post(note("posted-by-b"));
    });
    loop.post(note("c"));
    loop.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "posted-by-b", "timer0"}));
}

TEST_F(LoopFixture, TimersFireInDueOrderAsTimeAdvances) {
    struct Row {
        int64_t delay;
        const char *name;
    };
    // Scheduled out of order; equal due times keep scheduling order.
    const Row rows[] = {{300, "c"}, {100, "a"}, {200, "b1"}, {200, "b2"}, {4500, "late"}};
    for (auto &r : rows) loop.postAfter(r.delay, note(r.name));
    loop.runUntilIdle();
    EXPECT_TRUE(log.empty()) << "nothing is due before time moves";
    // At 299 ms the timers for 100 and 200 are past due, and "c" at 300 is one millisecond short.
    // This and the next step pin the boundary: a timer fires when the clock reaches its due time,
    // not before.
    loop.advance(299);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b1", "b2"}));
    loop.advance(1);
    EXPECT_EQ(log.back(), "c");
    // The advances add up: 299 + 1 + 4199 = 4499, one millisecond before "late".
    loop.advance(4199);
    EXPECT_EQ(log.size(), 4u) << "a 4.5 s timer is not due at 4.499 s";
    loop.advance(1);
    EXPECT_EQ(log.back(), "late");
    // The clock ends at the exact sum of the advances, 4500; firing timers on the way adds nothing
    // to it.
    EXPECT_EQ(clock->nowMs(), 4500);
}

TEST_F(LoopFixture, CancelledTimerNeverRuns) {
    TimerId keep = loop.postAfter(100, note("kept"));
    TimerId drop = loop.postAfter(50, note("dropped"));
    EXPECT_TRUE(loop.cancel(drop));
    EXPECT_FALSE(loop.cancel(drop)) << "a second cancel finds nothing";
    // 200 ms passes both due times, 50 and 100, so the missing "dropped" is the work of the cancel
    // and not of a timer still waiting.
    loop.advance(200);
    EXPECT_EQ(log, (std::vector<std::string>{"kept"}));
    EXPECT_FALSE(loop.cancel(keep)) << "a fired one-shot timer is gone";
}

TEST_F(LoopFixture, RepeatingTimerFiresEachIntervalUntilCancelled) {
    int ticks = 0;
    TimerId id = loop.scheduleRepeating(100, [&] { ++ticks; });
    loop.advance(350);
    EXPECT_EQ(ticks, 3);
    // Moves the clock from 350 to 400. The fourth tick arrives because the interval is counted
    // from the previous due time, 300; counted from the end of the last advance it would wait
    // until 450.
    loop.advance(50);
    EXPECT_EQ(ticks, 4);
    loop.cancel(id);
    loop.advance(1000);
    EXPECT_EQ(ticks, 4);
}

// What a view that animates does: its timer's work owns it, and its
// destructor cancels the timer and posts a last word.
struct TimerOwner {
    // A plain reference, which does not keep the loop alive. The destructor below uses it even
    // while the loop itself is being destroyed.
    RunLoop &loop;
    // Filled in after scheduling, since the timer's work must capture the owner before there is an
    // id to store.
    TimerId id = 0;
    ~TimerOwner() {
        loop.cancel(id);
        loop.post([] {});
    }
};

TEST(RunLoopEnd, WorkLeftOwningObjectsThatCancelOrPostIsLetGoSafely) {
    const struct {
        bool repeating;
        const char *why;
    } rows[] = {
        {true, "a repeating timer owns the object"},
        {false, "a one-shot timer owns the object"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        auto loop = std::make_unique<RunLoop>(std::make_shared<ManualClock>());
        // The temporary is copied into the shared object and then destroyed, so the destructor
        // also runs once here, with id still 0: it cancels an id that was not handed to it and
        // posts one empty piece of work.
        auto owner = std::make_shared<TimerOwner>(TimerOwner{*loop});
        // The work holds a shared reference to the owner, so the owner lives as long as the loop
        // keeps this timer.
        owner->id = r.repeating ? loop->scheduleRepeating(100, [owner] {}) : loop->postAfter(100, [owner] {});
        // A second pending timer shares ownership, so letting go of one closure is not enough to
        // destroy the owner; its destructor runs with whichever is released last.
        loop->postAfter(50, [owner] {});
        // Drops the test's own reference, leaving the two closures in the loop as the sole owners.
        owner.reset();
        // Neither timer has fired, as the clock was not advanced. Ending the loop releases their
        // work, the last release destroys the owner, and its destructor calls cancel and post on a
        // loop that is halfway through its own destruction.
        loop.reset(); // under ASan a use after free here fails the test
    }
}

// A single advance of 1000 ms must step the clock to each due time in turn. The first timer
// therefore reads 100 and not 1000, and the one it schedules falls due at 200, inside the same
// advance.
TEST_F(LoopFixture, TimerPostedByATimerUsesTheClockOfItsMoment) {
    loop.postAfter(100, [this] {
        log.push_back("first@" + std::to_string(clock->nowMs()));
        loop.postAfter(100, [this] { log.push_back("second@" + std::to_string(clock->nowMs())); });
    });
    loop.advance(1000);
    EXPECT_EQ(log, (std::vector<std::string>{"first@100", "second@200"}));
}

TEST(NotificationCenterTest, ObserversRunInRegistrationOrderWithUserInfo) {
    NotificationCenter center;
    std::vector<std::string> seen;
    // Left without values on purpose of identity alone: the centre is given their addresses to
    // tell the observers apart.
    int a, b;
    center.addObserver(&a, "kCloseCallbackNotification",
                       [&](const Notification &n) { seen.push_back("a:" + n.stringValue("filename")); });
    center.addObserver(&b, "kCloseCallbackNotification", [&](const Notification &) { seen.push_back("b"); });
    center.addObserver(&b, "other", [&](const Notification &) { seen.push_back("other"); });
    // Reaches both observers of this name in the order they registered. The second registration of
    // b is under another name and stays silent.
    center.post("kCloseCallbackNotification", {{"filename", std::string("/x/Tarnwick_1.zip")}});
    EXPECT_EQ(seen, (std::vector<std::string>{"a:/x/Tarnwick_1.zip", "b"}));

    seen.clear();
    // Removal with a name ends that one registration; b goes on hearing the same notification.
    center.removeObserver(&a, "kCloseCallbackNotification");
    center.post("kCloseCallbackNotification");
    EXPECT_EQ(seen, (std::vector<std::string>{"b"}));

    seen.clear();
    // Removal without a name ends all registrations of b, so neither of the two posts that follow
    // is heard.
    center.removeObserver(&b);
    center.post("kCloseCallbackNotification");
    center.post("other");
    EXPECT_TRUE(seen.empty());
}

TEST(NotificationCenterTest, ObserverRemovedDuringDeliveryIsNotCalledAfterwards) {
    NotificationCenter center;
    int first, second;
    bool secondCalled = false;
    // The first observer is called first and removes the second while the same post is still being
    // delivered. Delivery must therefore check that an observer is still registered just before
    // calling it; a list copied at the start of the post would not do by itself.
    center.addObserver(&first, "n", [&](const Notification &) { center.removeObserver(&second); });
    center.addObserver(&second, "n", [&](const Notification &) { secondCalled = true; });
    center.post("n");
    EXPECT_FALSE(secondCalled);
}

TEST(DefaultsTest, NeutralValuesForKeysNeverWritten) {
    TempDir dir;
    Defaults d(dir.file("prefs.json"));
    EXPECT_FALSE(d.boolForKey("use_Bonjour"));
    EXPECT_EQ(d.integerForKey("select_theme"), 0);
    EXPECT_EQ(d.doubleForKey("latitude_value"), 0.0);
    EXPECT_FALSE(d.stringForKey("email_preference").has_value());
    // A key that was not written reads false, just like a stored false, so hasKey is the way to
    // tell the two apart.
    EXPECT_FALSE(d.hasKey("use_Bonjour"));
}

TEST(DefaultsTest, ValuesSurviveARestartAndRemovedKeysReadNeutral) {
    TempDir dir;
    const std::string file = dir.file("prefs.json");
    {
        // No synchronize call is made in this scope, so the values must be in the file by the time
        // d has been destroyed. The second store then reads them as a restarted program would.
        Defaults d(file);
        d.setBool("use_Bonjour", true);
        d.setInteger("select_theme", 3);
        d.setDouble("latitude_value", 35.5);
        d.setString("email_preference", "a@example.org");
        d.setString("download_URL", "gone soon");
        d.removeObject("download_URL");
    }
    Defaults again(file);
    EXPECT_TRUE(again.boolForKey("use_Bonjour"));
    EXPECT_EQ(again.integerForKey("select_theme"), 3);
    EXPECT_DOUBLE_EQ(again.doubleForKey("latitude_value"), 35.5);
    EXPECT_EQ(again.stringForKey("email_preference").value_or(""), "a@example.org");
    EXPECT_FALSE(again.hasKey("download_URL"));
    EXPECT_FALSE(again.stringForKey("download_URL").has_value());
}

TEST(DefaultsTest, DamagedFileIsKeptAsideAndTheStoreStartsEmpty) {
    TempDir dir;
    const std::string file = dir.file("prefs.json");
    // The text breaks off inside the literal true, so it cannot be parsed as JSON.
    write_file(file, "{\"use_Bonjour\": tru");
    Defaults d(file);
    EXPECT_FALSE(d.boolForKey("use_Bonjour"));
    // The unreadable bytes are kept unchanged under a second name, so the next write to prefs.json
    // does not destroy them.
    EXPECT_EQ(read_file(file + ".damaged"), "{\"use_Bonjour\": tru");
    d.setBool("use_Bonjour", true);
    EXPECT_EQ(d.synchronize(), 0);
    // The first store is still alive here, so the value can come only from what synchronize wrote,
    // not from a write made at destruction.
    EXPECT_TRUE(Defaults(file).boolForKey("use_Bonjour"));
}

TEST(DefaultsTest, TextThatIsNotUtf8IsStoredWithoutLosingTheStore) {
    TempDir dir;
    const std::string file = dir.file("prefs.json");
    Defaults d(file);
    d.setBool("use_Bonjour", true);
    // 0x82 is a continuation byte with no lead byte before it, so this is not UTF-8, which JSON
    // text requires. The test asks that the write succeeds and the other key survives; it leaves
    // open how this text reads back.
    d.setString("rename_text_string", std::string("\x82\xa0.txt"));
    EXPECT_EQ(d.synchronize(), 0);
    EXPECT_EQ(d.lastWriteError(), 0);
    EXPECT_TRUE(Defaults(file).boolForKey("use_Bonjour"));
}

TEST(SecureStoreTest, SecretsLiveInAPrivateFileInAPrivateFolder) {
    TempDir dir;
    const std::string folder = dir.file("Secure");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << "a folder with wider rights is made private";
    {
        SecureStore s(folder);
        EXPECT_EQ(s.set("qn_password", "s3cret"), 0);
    }
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask leaves out the file type bits that st_mode also carries. 0700 shows that opening or
    // writing the store tightened the rights of a folder that already existed.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder + "/secrets.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    SecureStore again(folder);
    EXPECT_EQ(again.get("qn_password").value_or(""), "s3cret");
    EXPECT_EQ(again.remove("qn_password"), 0);
    // A new store is built while the earlier one still exists, so the removal must have reached
    // the file by the time remove returned.
    EXPECT_FALSE(SecureStore(folder).get("qn_password").has_value());
}

TEST(BundleTest, StringTableKeysAndFallbackToTheKey) {
    struct Row {
        const char *key;
        const char *text;
    };
    // One text covers the parser's cases: both comment styles, escaped quotes and newline, a line
    // that is no entry and must not swallow the next one, and a last entry with neither spaces nor
    // a closing semicolon.
    const auto table = Bundle::parseStrings("/* comment */\n\"PleaseWait\" = \"Please wait...\";\n"
                                            "// line comment\n\"Quote\" = \"say \\\"hi\\\"\\n\";\n"
                                            "broken line\n\"Last\"=\"x\"");
    const Row rows[] = {{"PleaseWait", "Please wait..."}, {"Quote", "say \"hi\"\n"}, {"Last", "x"}};
    for (auto &r : rows) {
        auto it = table.find(r.key);
        ASSERT_NE(it, table.end()) << r.key;
        EXPECT_EQ(it->second, r.text) << r.key;
    }
    TempDir dir;
    write_file(dir.file("en.strings"), "\"OK\" = \"OK\";\n");
    write_file(dir.file("Info.json"), R"({"CFBundleVersion": "1.0", "CFBundleDisplayName": "Tarnwick"})");
    // The same key is in Info.json as "Tarnwick". The localized table takes precedence, so
    // localizedInfoValue gives "Tarnwick EN".
    write_file(dir.file("en.Info.strings"), "\"CFBundleDisplayName\" = \"Tarnwick EN\";\n");
    write_file(dir.file("dialogue.png"), "png");
    Bundle b(dir.path);
    EXPECT_EQ(b.localizedString("OK"), "OK");
    EXPECT_EQ(b.localizedString("NoSuchKey"), "NoSuchKey");
    EXPECT_EQ(b.infoValue("CFBundleVersion").value_or(""), "1.0");
    EXPECT_EQ(b.localizedInfoValue("CFBundleDisplayName").value_or(""), "Tarnwick EN");
    EXPECT_TRUE(b.pathForResource("dialogue", "png").has_value());
    EXPECT_FALSE(b.pathForResource("missing", "png").has_value());
    EXPECT_FALSE(b.pathForResource("../etc/passwd", "").has_value());
}

TEST(AppPathsTest, FoldersLieUnderTheHomeGiven) {
    TempDir dir;
    // The trailing slash must not show up doubled in the paths built from it, as the next check
    // requires.
    AppPaths::setHome(dir.path + "/home/");
    EXPECT_EQ(AppPaths::documents(), dir.path + "/home/Documents");
    // The home folder does not exist yet either, so ensure has to create the parents along with
    // the folders.
    ASSERT_EQ(AppPaths::ensure(), 0);
    struct stat st {};
    for (const std::string &p : {AppPaths::documents(), AppPaths::caches(), AppPaths::tmp(), AppPaths::secure()})
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(::stat(AppPaths::secure().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The home is shared by the whole process; left as it was, later tests would still be pointed
    // into this test's temporary folder.
    AppPaths::setHome("");
}

TEST(PropertyListTest, DictionaryRoundTripsWithMarkupCharacters) {
    // Markup characters stand in both a key and a value, so both must be escaped on writing and
    // restored on reading. The empty value must come back as an entry, not vanish.
    const StringDictionary dict = {{"a&b<c>.mp3", "T\xe3\x81\x82tle & <more>"}, {"empty.m4a", ""}};
    auto back = parsePropertyListXml(propertyListXml(dict).value());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, dict);
    // Well-formed XML, but a key without a value: the parser refuses the whole dictionary rather
    // than returning part of it.
    EXPECT_FALSE(parsePropertyListXml("<plist><dict><key>a</key></dict></plist>").has_value());
    EXPECT_FALSE(parsePropertyListXml("not a plist").has_value());
}

// The overlong rows matter because a lax decoder would turn C0 AF into 0x2F, a second spelling of
// the slash. The limits are pinned from both sides: F4 8F BF BF is U+10FFFF and passes, F4 90 80
// 80 would be 0x110000 and fails.
TEST(Utf8Test, WellFormedTextPassesAndEveryKindOfMalformedSequenceFails) {
    struct Row {
        std::string text;
        bool valid;
        const char *why;
    } rows[] = {
        {"", true, "empty"},
        {"plain ascii", true, "ASCII"},
        {"caf\xC3\xA9", true, "two bytes"},
        {"\xE3\x81\x82", true, "three bytes"},
        {"\xF0\x9F\x98\x80", true, "four bytes"},
        {"\xF4\x8F\xBF\xBF", true, "the last code point"},
        {"\x80", false, "a stray continuation byte"},
        {"\xC3", false, "cut off at the end"},
        {"\xE3\x81", false, "three bytes cut off"},
        {"\xC3x", false, "a missing continuation byte"},
        {"\xC0\xAF", false, "an overlong slash"},
        {"\xE0\x80\xAF", false, "an overlong three-byte form"},
        {"\xF0\x80\x80\xAF", false, "an overlong four-byte form"},
        {"\xED\xA0\x80", false, "a surrogate"},
        {"\xF4\x90\x80\x80", false, "past U+10FFFF"},
        {"\xFF", false, "a byte that never starts a sequence"},
    };
    for (const auto &r : rows) EXPECT_EQ(isValidUtf8(r.text), r.valid) << r.why;

    const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80";
    size_t i = 0;
    uint32_t cp = 0;
    std::vector<uint32_t> got;
    while (i < text.size() && nextCodePoint(text, i, cp)) got.push_back(cp);
    // C3 A9 gives 3 * 64 + 0x29 = 0xE9. Each successful call moves i past the sequence it read,
    // here by 1, 2 and 4 bytes, which ends the loop at the text's size of 7.
    EXPECT_EQ(got, (std::vector<uint32_t>{'a', 0xE9, 0x1F600}));
    // Starts at the lead byte C3, whose continuation byte is missing.
    i = 1;
    EXPECT_FALSE(nextCodePoint("a\xC3", i, cp));
    EXPECT_EQ(i, 1u) << "a failed decode leaves the position alone";
}

// LC_ALL, LC_MESSAGES and LANG are tried in that order for the locale. LANGUAGE counts only when
// that locale is set and is neither C nor POSIX; its entries come first and the locale's own
// language follows unless already listed. So "::zh_CN::" with de_DE gives zh-Hans, de, while
// "ja:zh_CN" with zh_CN gives ja, zh-Hans.
TEST(PreferredLanguages, ReadFromTheEnvironmentAsGettextDoes) {
    using Env = std::map<std::string, std::string>;
    struct Row {
        Env env;
        std::vector<std::string> expected;
        const char *why;
    } rows[] = {
        {{{"LANG", "zh_CN.UTF-8"}}, {"zh-Hans"}, "simplified Chinese of China"},
        {{{"LANG", "zh_SG.GB2312"}}, {"zh-Hans"}, "simplified Chinese of Singapore"},
        {{{"LANG", "zh_TW.UTF-8"}}, {"zh-Hant"}, "traditional Chinese is another language"},
        {{{"LANG", "zh_HK.UTF-8"}}, {"zh-Hant"}, "so is Hong Kong's"},
        {{{"LANG", "ja_JP.UTF-8"}}, {"ja"}, "any other: the language code alone"},
        {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}, {"zh-Hans"}, "LC_MESSAGES before LANG"},
        {{{"LC_MESSAGES", "ja_JP.UTF-8"}, {"LC_ALL", "zh_CN.UTF-8"}}, {"zh-Hans"}, "LC_ALL before both"},
        {{{"LC_ALL", ""}, {"LANG", "zh_CN.UTF-8"}}, {"zh-Hans"}, "an empty variable counts as unset"},
        {{{"LANGUAGE", "zh_CN:en"}, {"LANG", "en_US.UTF-8"}}, {"zh-Hans", "en"}, "LANGUAGE comes first"},
        {{{"LANGUAGE", "ja:zh_CN"}, {"LANG", "zh_CN.UTF-8"}}, {"ja", "zh-Hans"}, "each language once, in order"},
        {{{"LANGUAGE", "zh_CN"}, {"LANG", "C"}}, {}, "LANGUAGE is not read in the C locale"},
        {{{"LANGUAGE", "zh_CN"}, {"LC_ALL", "POSIX"}}, {}, "nor in POSIX"},
        {{{"LANGUAGE", "zh_CN"}}, {}, "nor without a locale"},
        {{}, {}, "nothing set"},
        {{{"LANG", "zh_CN.UTF-8@stroke"}}, {"zh-Hans"}, "a modifier is left out"},
        {{{"LANGUAGE", "::zh_CN::"}, {"LANG", "de_DE"}}, {"zh-Hans", "de"}, "empty list entries are skipped"},
        {{{"LANG", "1234"}}, {}, "a name that is no language"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        // Stands in for getenv, so the real environment is neither read nor changed. An unset
        // variable gives a null pointer and an empty one a pointer to an empty string; the
        // function has to treat both as unset. The pointers stay valid because the row outlives
        // the call.
        const auto languages = preferredLanguagesFromEnvironment([&](const char *name) -> const char * {
            auto it = r.env.find(name);
            return it == r.env.end() ? nullptr : it->second.c_str();
        });
        EXPECT_EQ(languages, r.expected);
    }
}

TEST(Base64Test, EncodesAsTheStandardSaysRoundTripsAndRefusesOtherText) {
    const std::pair<std::string, const char *> known[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="},
    };
    for (const auto &[bytes, text] : known) EXPECT_EQ(base64Encode(bytes), text);
    // Lengths 0 to 4 cover each remainder modulo 3, and so each amount of padding. The last string
    // is given its length because it starts with a zero byte, where a plain literal would end.
    for (const std::string &s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)})
        EXPECT_EQ(base64Decode(base64Encode(s)), s);
    // One leftover character holds 6 bits, too few for a byte, so "a" and "a===" fail. "ab=c" and
    // "YQ=a" have data after the padding, and "@" is not in the alphabet.
    for (const char *bad : {"a", "ab=c", "a===", "@@@@", "YQ=a"}) EXPECT_FALSE(base64Decode(bad)) << bad;
}
