// The text screens driven as a finger would: files in each encoding read and
// saved back byte for byte, line ends kept, text that the encoding cannot
// write refused with the file untouched, large and unfaithful files shown
// read-only, failed writes, links, the menu and its shake.

#include "Classes/ClientFile/TextEncoding.h"
#include "Classes/ClientFile/TextFileContent.h"
#include "Classes/ClientFile/TextFileViewController.h"
#include "Classes/ClientFile/WebViewController.h"
#include "Classes/DisplayPages.h"
#include "Classes/ServedPaths.h"
#include "platform/core/Utf8.h"
#include "platform/fs/FileSystem.h"
#include "tests/Classes/viewer_fixture.h"

#include <algorithm>
#include <csignal>
#include <dlfcn.h>
#include <mutex>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// While `replace_after` names a path, the first rename onto it is followed
// at once by another writer's file put in its place.
std::mutex replace_lock;
// Guarded by replace_lock. The rename that matches empties it, so it works once per setting, and
// finding it empty afterwards shows that such a rename took place.
std::string replace_after;

// A definition with C linkage in the program itself is found before the C library's, so renames
// made by the code under test come through here as well as those of the tests.
extern "C" int rename(const char *from, const char *to) {
    using rename_fn = int (*)(const char *, const char *);
    // RTLD_NEXT looks past this definition to the next one, the C library's. Looking the name up
    // in the ordinary way would find this function again and recurse without end.
    static rename_fn real = reinterpret_cast<rename_fn>(dlsym(RTLD_NEXT, "rename"));
    const int r = real(from, to);
    std::string target;
    {
        std::lock_guard<std::mutex> g(replace_lock);
        // Only a rename that succeeded onto exactly this path counts. The swap takes the name out
        // while the lock is held, so a second rename cannot fire on it and the file work below
        // runs without the lock.
        if (r == 0 && !replace_after.empty() && replace_after == to) target.swap(replace_after);
    }
    if (!target.empty()) {
        const std::string theirs = target + ".theirs";
        write_file(theirs, "theirs, written right after\n");
        // Calls the real function, so the replacement does not pass through this hook again. If it
        // fails, the situation the test needs does not exist, and the program stops at once.
        if (real(theirs.c_str(), target.c_str()) != 0) std::abort();
    }
    return r;
}

using namespace platform::ui;
using namespace tarn;

namespace {

// Adds to the shared viewer screen the three moves that most tests here repeat: open a file, type
// at its end, and press a menu button by its title.
struct TextViewer : ViewerScreen {
    // Path, encoding and opener are set before the push, so the screen has them when it appears.
    // The opener is held weakly, so a test that passes a file list must keep its own shared
    // pointer to it. With encode left at 0, the encoding of a file that has text is found from its
    // bytes.
    std::shared_ptr<TextFileViewController> open(const std::string &path, int encode = 0,
                                                 std::weak_ptr<ViewController> opener = {}) {
        auto v = TextFileViewController::create();
        v->setTextFile(path);
        v->setEncode(encode);
        v->setPrevController(opener);
        push(v);
        return v;
    }
    // Appends text at the end of the viewer's text, as typing would.
    void append(const std::shared_ptr<TextFileViewController> &v, const std::string &text) {
        // Offsets count UTF-16 units, not bytes: "日" is three bytes in the string but one unit in
        // the view, so the byte size would point past the end. A failed ASSERT here leaves only
        // this helper, and the calling test goes on.
        ASSERT_TRUE(driver.edit("textView", v->textView()->utf16Length(), 0, text));
    }
    // Opens the menu by a shake and presses the button with that title.
    bool menu(const std::string &title) {
        driver.shake();
        // The button is looked up by title after the sheet is up, because its position depends on
        // the file: a read-only one has no Save, and Preview is there only for HTML.
        const int i = indexOf(sheetButtons(kMenuSheetTag), localized(title));
        // A missing button gives false, so callers wrap this in ASSERT_TRUE to stop there and not
        // go on with the menu still open.
        if (i < 0) return false;
        return driver.alertButton(kMenuSheetTag, i);
    }
};

std::string utf16(const std::string &utf8, bool little) {
    auto be = encodeText(utf8, kUnicodeStringEncoding);
    std::string out = be.value_or("");
    // Whatever iconv chose, make the order asked for, with its mark.
    if (out.size() >= 2 && ((out[0] == '\xFE' && out[1] == '\xFF') || (out[0] == '\xFF' && out[1] == '\xFE'))) {
        const bool isLittle = out[0] == '\xFF';
        // Swapping every pair of bytes turns the mark together with the text: FE FF 00 61 becomes
        // FF FE 61 00. The order is read from the mark before the loop changes it.
        if (isLittle != little)
            for (size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
    }
    return out;
}

} // namespace

TEST_F(TextViewer, EachEncodingIsReadAndSavedBackInItsOwnBytes) {
    const std::string text = "日本語のテキスト\nかな カナ ABC\n";
    struct Row {
        const char *name;
        std::string bytes;
        int encoding;
        std::string expectedAfter; // the file after appending "追記"
    };
    // Each expected file is the whole longer text encoded in one go. For UTF-16 that means a
    // single mark at the front, so a save that wrote a second mark or changed the byte order would
    // not match.
    const Row rows[] = {
        {"sjis.txt", *encodeText(text, kShiftJISStringEncoding), kShiftJISStringEncoding,
         *encodeText(text + "追記", kShiftJISStringEncoding)},
        {"eucjp.txt", *encodeText(text, kJapaneseEUCStringEncoding), kJapaneseEUCStringEncoding,
         *encodeText(text + "追記", kJapaneseEUCStringEncoding)},
        {"utf8.txt", text, kUTF8StringEncoding, text + "追記"},
        {"utf16le.txt", utf16(text, true), kUnicodeStringEncoding, utf16(text + "追記", true)},
        {"utf16be.txt", utf16(text, false), kUnicodeStringEncoding, utf16(text + "追記", false)},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = files.file(r.name);
        write_file(path, r.bytes);
        // No encoding is given, so the number checked next must have been worked out from the
        // bytes of the file.
        auto v = open(path);
        EXPECT_EQ(v->encode(), r.encoding);
        EXPECT_EQ(v->textView()->text(), text);
        EXPECT_TRUE(v->textView()->editable.get());
        EXPECT_EQ(v->textView()->font->size, kTextFontSize);
        append(v, "追記");
        ASSERT_TRUE(menu("Save"));
        EXPECT_EQ(driver.alert(kSaveFailedAlertTag), nullptr);
        EXPECT_EQ(read_file(path), r.expectedAfter) << "written in the encoding and byte order it was read in";
        EXPECT_FALSE(v->alertNow()) << "the menu is over after Save";
        // Each row starts again from the screen below, with no viewer left over from the row
        // before.
        nav->popViewController(false);
        driver.settle();
    }
}

TEST_F(TextViewer, TextTheEncodingCannotWriteLeavesTheFileAndSaysSo) {
    const std::string path = files.file("memo.txt");
    const std::string bytes = *encodeText("メモ\n", kShiftJISStringEncoding);
    write_file(path, bytes);
    // The viewer keeps only a weak pointer to its opener, so this local one keeps the list alive
    // long enough to count its reloads.
    auto list = std::make_shared<FakeFileList>();
    auto v = open(path, 0, list);
    ASSERT_EQ(v->encode(), kShiftJISStringEncoding);
    append(v, "😀");
    ASSERT_TRUE(menu("Save"));
    EXPECT_EQ(read_file(path), bytes) << "Shift_JIS has no emoji: nothing is written";
    auto *alert = driver.alert(kSaveFailedAlertTag);
    ASSERT_NE(alert, nullptr) << "the failure is told, not passed off as success";
    EXPECT_EQ(alert->message, localized("SaveFailedEncoding"));
    EXPECT_EQ(v->textView()->text(), "メモ\n😀") << "the typed text stays for another try";
    // A refused save changes nothing on disk, so the list must not be told to read the folder
    // again.
    EXPECT_EQ(list->reloads, 0);
}

// The text view shows every end as LF (as the page's text area does), so
// offsets agree with the page; Save gives each line its own end back.
TEST_F(TextViewer, EachLineKeepsItsOwnEnd) {
    // Positions count each line end as one character, since CR LF is shown as a single LF.
    // "one\r\ntwo\r\n" has 10 bytes on disk but 8 characters on screen, so typing at 8 is typing
    // at the end.
    struct Row {
        const char *reason;
        std::string before;
        size_t at, del; // in the shown text
        std::string typed, after;
    };
    // In the joined line, deleting one character at 5 removes the whole CR LF after "alpha", and
    // the new line "alphabeta" keeps the LF that followed "beta". In the new last line, "c" has no
    // end of its own, so the one typed after it copies the LF above. LF then CR counts as two
    // ends, so offset 3 of "a\n\rb" lies just before "b".
    const Row rows[] = {
        {"CR LF throughout: new lines too", "one\r\ntwo\r\n", 8, 0, "three\n", "one\r\ntwo\r\nthree\r\n"},
        {"LF throughout", "one\ntwo\n", 8, 0, "three\n", "one\ntwo\nthree\n"},
        {"mixed, typed at the end", "one\r\ntwo\n", 8, 0, "x", "one\r\ntwo\nx"},
        {"mixed, typed at the start", "alpha\r\nbeta\r\ngamma\n", 0, 0, "X", "Xalpha\r\nbeta\r\ngamma\n"},
        {"mixed, typed after a CR LF", "alpha\r\nbeta\ngamma\r\n", 6, 0, "B", "alpha\r\nBbeta\ngamma\r\n"},
        {"a line split takes its line's end", "alpha\r\nbeta\ngamma", 2, 0, "\n", "al\r\npha\r\nbeta\ngamma"},
        {"a line joined keeps the end of its second part", "alpha\r\nbeta\ngamma\r\n", 5, 1, "",
         "alphabeta\ngamma\r\n"},
        {"lines rewritten keep their ends in order", "a\r\nb\nc\r\n", 0, 3, "A\nB", "A\r\nB\nc\r\n"},
        {"a new last line takes the end above", "a\r\nb\nc", 5, 0, "\nd", "a\r\nb\nc\nd"},
        {"lone CR ends", "one\rtwo\r", 3, 0, "x", "onex\rtwo\r"},
        {"LF then CR", "a\n\rb", 3, 0, "X", "a\n\rXb"},
        {"no end in the file: LF", "abc", 3, 0, "\ndef", "abc\ndef"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.reason);
        const std::string path = files.file("lines.txt");
        write_file(path, r.before);
        auto v = open(path);
        // A CR left in the shown text would shift every offset after it, and the edit below would
        // land in the wrong place.
        EXPECT_EQ(v->textView()->text().find('\r'), std::string::npos) << "shown as the text area holds it";
        ASSERT_TRUE(driver.edit("textView", r.at, r.del, r.typed));
        ASSERT_TRUE(menu("Save"));
        EXPECT_EQ(read_file(path), r.after);
        nav->popViewController(false);
        driver.settle();
    }
}

// The modal editor keeps the ends the same way.
TEST_F(TextViewer, TheEditorKeepsEachLinesEnd) {
    const std::string path = files.file("mixed.txt");
    write_file(path, "alpha\r\nbeta\r\ngamma\n");
    auto editor = TextEditFileViewController::create();
    editor->setTextFilePath(path);
    push(editor);
    EXPECT_EQ(editor->textView()->text(), "alpha\nbeta\ngamma\n");
    ASSERT_TRUE(driver.edit("textView", 0, 0, "X"));
    // The X typed first moves everything by one: "Xalpha" and its end fill 0 to 6, "beta" fills 7
    // to 10, so 11 is just before its end. The new end copies the CR LF of that line, which is why
    // the file then holds two in a row.
    ASSERT_TRUE(driver.edit("textView", 11, 0, "\n")); // at the end of "beta"
    ASSERT_TRUE(editor->pushSaveButton());
    EXPECT_EQ(read_file(path), "Xalpha\r\nbeta\r\n\r\ngamma\n");
}

namespace {

// A cut text says above it that the rest is not shown and why it cannot be
// edited, clear of the text under it; a whole one says nothing.
void expectCutNotice(const Driver &driver, const TextView &text, bool cut) {
    // The notice may be absent or merely hidden when the text is whole; both count as saying
    // nothing.
    auto *notice = driver.findAs<Label>("cutNotice");
    if (!cut) {
        EXPECT_TRUE(notice == nullptr || notice->isEffectivelyHidden()) << "a notice over a whole text";
        return;
    }
    ASSERT_NE(notice, nullptr) << "no word that the text is cut";
    EXPECT_FALSE(notice->isEffectivelyHidden());
    EXPECT_EQ(notice->text.get(), localized("TextCutNotice"));
    // Both points are turned into window coordinates, since the two views need not share a parent.
    // The lower edge of the notice must not come below the upper edge of the text.
    EXPECT_LE(notice->convertToWindow({0, notice->frame().height()}).y, text.convertToWindow({0, 0}).y)
        << "the notice lies over the text";
}

} // namespace

TEST_F(TextViewer, LargeOrUnfaithfulFilesAreShownReadOnlyWithoutSave) {
    // A hundred bytes over the limit is enough to be cut, and plain ASCII makes the number of
    // bytes shown equal the limit exactly, with no character to fall across the cut.
    const std::string big(kTextFileEditLimit + 100, 'a');
    // 0xED 0x40 is one of Shift_JIS's doubled characters: it decodes, but
    // encodes back as 0xFA 0x5C, so a save would change it unasked.
    const std::string doubled = *encodeText("テスト", kShiftJISStringEncoding) + "\xED\x40";
    // UTF-16 without its mark reads as Shift_JIS with a NUL in every other
    // byte; one typed character would leave the file an odd length.
    const std::string unmarked = utf16("plain text\n", true).substr(2);
    // A shownBytes of 0 means that the length is not checked, as for the two files that are shown
    // whole but still cannot be edited.
    struct Row {
        const char *reason;
        const std::string *bytes;
        size_t shownBytes;
        bool cut; // only the start is shown
    };
    const Row rows[] = {{"over 8 MiB: its start only", &big, kTextFileEditLimit, true},
                        {"bytes that do not survive a round trip", &doubled, 0, false},
                        {"NUL bytes read as an 8-bit encoding", &unmarked, 0, false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.reason);
        const std::string path = files.file("ro.txt");
        write_file(path, *r.bytes);
        auto v = open(path);
        EXPECT_TRUE(v->content().readOnly);
        EXPECT_FALSE(v->textView()->editable.get());
        if (r.shownBytes) {
            EXPECT_EQ(v->textView()->text().size(), r.shownBytes);
        }
        expectCutNotice(driver, *v->textView(), r.cut);
        driver.shake();
        const auto buttons = sheetButtons(kMenuSheetTag);
        EXPECT_EQ(indexOf(buttons, localized("Save")), -1) << "no Save in the menu";
        EXPECT_GE(indexOf(buttons, localized("Delete")), 0);
        // Cancel is the last button. The menu has to be closed before going on, because the screen
        // ignores shakes while it is up.
        ASSERT_TRUE(driver.alertButton(kMenuSheetTag, static_cast<int>(buttons.size()) - 1));
        // Leaving Save out of the menu is not enough: the save itself must refuse, whoever calls
        // it, or a cut text would replace the full file with its first part.
        EXPECT_FALSE(v->pushSaveButton()) << "a save asked anyway is refused";
        EXPECT_EQ(read_file(path), *r.bytes);
        ASSERT_NE(driver.alert(kSaveFailedAlertTag), nullptr);
        driver.alertButton(kSaveFailedAlertTag, 0);

        // The editor opened from the preview has its Save off as well.
        auto preview = TextFilePreviewController::create();
        preview->setTextFilePath(path);
        push(preview);
        ASSERT_TRUE(driver.tap("Edit"));
        // The editor takes its text in over several turns of the main loop, so its length, notice
        // and buttons can be checked only once loading is over.
        waitForOpens();
        // The editor is not presented by itself. It is the top screen of a navigation controller,
        // and that controller is what the preview holds as its modal screen.
        auto *modalNav = dynamic_cast<NavigationController *>(preview->modalViewController());
        ASSERT_NE(modalNav, nullptr);
        auto *editor = dynamic_cast<TextEditFileViewController *>(modalNav->topViewController());
        ASSERT_NE(editor, nullptr);
        ASSERT_FALSE(editor->loading());
        if (r.shownBytes) EXPECT_EQ(editor->textView()->text().size(), r.shownBytes);
        expectCutNotice(driver, *editor->textView(), r.cut);
        EXPECT_FALSE(editor->textView()->editable.get());
        EXPECT_FALSE(editor->navigationItem.rightBarButtonItem.get()->enabled.get());
        // The Save button is disabled, but the call is made directly as well, to show that the
        // refusal does not depend on the button's state.
        EXPECT_FALSE(editor->pushSaveButton());
        EXPECT_EQ(read_file(path), *r.bytes);
        editor->pushCancelButton();
        // Pops to the root because two screens are on the stack by now, the viewer and the preview
        // pushed over it.
        nav->popToRootViewController(false);
        driver.settle();
    }
}

TEST_F(TextViewer, PreviewIsOfferedOnlyForHtmlFiles) {
    struct Row {
        const char *name;
        bool preview;
    };
    // The last extension decides, in either case of letters: "html" has no dot and so no
    // extension, and "page.html.txt" is a text file.
    const Row rows[] = {{"page.htm", true}, {"page.html", true}, {"PAGE.HTML", true},
                        {"notes.txt", false}, {"html", false}, {"page.html.txt", false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        write_file(files.file(r.name), "<p>hi</p>");
        auto v = open(files.file(r.name));
        driver.shake();
        const auto buttons = sheetButtons(kMenuSheetTag);
        EXPECT_EQ(indexOf(buttons, localized("Preview")) >= 0, r.preview);
        EXPECT_EQ(buttons.back(), localized("Cancel")) << "Cancel comes last";
        if (r.preview) {
            // The index comes from the buttons read above, which hold good as long as the menu
            // stays open. Pressing Preview pushes the HTML screen onto the same navigation
            // controller.
            ASSERT_TRUE(driver.alertButton(kMenuSheetTag, indexOf(buttons, localized("Preview"))));
            auto *html = dynamic_cast<HTMLFileViewController *>(nav->topViewController());
            ASSERT_NE(html, nullptr);
            EXPECT_EQ(html->title.get(), r.name);
        } else {
            driver.alertButton(kMenuSheetTag, static_cast<int>(buttons.size()) - 1);
        }
        nav->popToRootViewController(false);
        driver.settle();
    }
}

// Makes writes into a folder fail: a read-only mount for root (which file
// permissions do not stop), the permission bits for anyone else.
struct ReadOnlyFolder {
    std::string path;
    bool mounted = false;
    explicit ReadOnlyFolder(const std::string &folder) : path(folder) {
        if (::geteuid() == 0) {
            // Done once per process. The process gets its own mount table, and the recursive
            // private flag keeps the mounts made here from spreading to the rest of the system. If
            // either call is not allowed, no folder is mounted and works() reports it.
            static const bool privateMounts = ::unshare(CLONE_NEWNS) == 0 &&
                                              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
            // Two steps are needed. Binding the folder onto itself makes it a mount of its own but
            // ignores the read-only flag; the remount then applies that flag to this one mount and
            // leaves the file system below it writable.
            mounted = privateMounts && ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                      ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
        } else {
            ::chmod(folder.c_str(), 0555);
        }
    }
    ~ReadOnlyFolder() {
        // The unmount comes first, since the mode of a folder on a read-only mount cannot be
        // changed. The detach flag lets it go through even if something still has the folder open.
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
        ::chmod(path.c_str(), 0755);
    }
    // Tries a real write and does not trust the calls above, which can fail quietly, in a
    // container for example. Failing to create the file is the answer wanted; a file that could be
    // created is removed again.
    bool works() const {
        const std::string probe = path + "/.probe";
        const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0) return true;
        ::close(fd);
        ::unlink(probe.c_str());
        return false;
    }
};

// Files may grow no further than a few bytes (a full disk, to the writer).
struct FileSizeLimit {
    rlimit old{};
    void (*oldHandler)(int);
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old);
        // Growing a file past the limit raises SIGXFSZ, which by default ends the process. With
        // the signal ignored, the write fails with an error, as it would on a full disk.
        oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old;
        // Only the soft limit is lowered. The hard one stays, so the destructor can raise the soft
        // limit again without special rights.
        lim.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old);
        // The old handler comes back after the limit has been lifted. In the other order, a write
        // in between could still meet the low limit and end the process.
        std::signal(SIGXFSZ, oldHandler);
    }
};

TEST_F(TextViewer, AFailedWriteKeepsTheFileAndTheTextAndSaysSo) {
    enum Cause { kReadOnlyFolder, kFileSizeLimit };
    struct Row {
        const char *reason;
        Cause cause;
    };
    const Row rows[] = {{"read-only folder", kReadOnlyFolder}, {"no room to grow", kFileSizeLimit}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.reason);
        // Each row gets a folder of its own, since the row changes what the folder allows and at
        // the end lists everything in it.
        TempDir folder;
        const std::string path = folder.file("keep.txt");
        write_file(path, "short\n");
        auto list = std::make_shared<FakeFileList>();
        auto v = open(path, 0, list);
        // With "short\n" this makes 70 bytes, well over the limit of 16 used below, so the new
        // text cannot be written whole.
        append(v, std::string(64, 'x'));
        bool saved = false;
        if (r.cause == kReadOnlyFolder) {
            // Lives only to the end of this block, so the file is read back and the folder listed
            // when it is an ordinary one again.
            ReadOnlyFolder ro(folder.path);
            if (!ro.works()) GTEST_SKIP() << "cannot make a read-only folder here";
            saved = v->pushSaveButton();
        } else {
            // The limit holds for the whole process, so it covers the save alone and is lifted
            // before anything else is written.
            FileSizeLimit limit(16);
            saved = v->pushSaveButton();
        }
        EXPECT_FALSE(saved);
        EXPECT_EQ(read_file(path), "short\n") << "the old file is untouched";
        ASSERT_NE(driver.alert(kSaveFailedAlertTag), nullptr);
        EXPECT_EQ(driver.alert(kSaveFailedAlertTag)->message, localized("SaveFailedWrite"));
        EXPECT_EQ(v->textView()->text(), "short\n" + std::string(64, 'x'));
        // The list is passed as the opener and would be asked to reload after a successful save,
        // so a count of zero shows that the failure was noticed before that step.
        EXPECT_EQ(list->reloads, 0) << "no list reload for a save that did not happen";
        driver.alertButton(kSaveFailedAlertTag, 0);
        std::vector<std::string> left;
        for (auto &e : std::filesystem::directory_iterator(folder.path)) left.push_back(e.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"keep.txt"}) << "no temporary file left behind";
        nav->popToRootViewController(false);
        driver.settle();
    }
}

TEST_F(TextViewer, SavingALinkReplacesTheLinkAndLeavesItsTarget) {
    const std::string target = files.file("target.txt"), link = files.file("link.txt");
    write_file(target, "original\n");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    auto v = open(link);
    append(v, "more\n");
    ASSERT_TRUE(menu("Save"));
    struct stat st{};
    // lstat looks at the entry itself. With stat, a link still in place would be reported as the
    // regular file it points to, and the check below would pass wrongly.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was replaced by the saved file";
    EXPECT_EQ(read_file(link), "original\nmore\n");
    EXPECT_EQ(read_file(target), "original\n") << "the target was not written through the link";
}

TEST_F(TextViewer, AnEmptyFileIsSavedInTheOpenersEncoding) {
    struct Row {
        int given;
        int used;
        const char *reason;
    };
    // An empty file has no bytes to guess from, so the number handed over by the opener decides.
    // For files with text the other tests pass 0 and let the bytes decide.
    const Row rows[] = {{kShiftJISStringEncoding, kShiftJISStringEncoding, "the setting's encoding"},
                        {kJapaneseEUCStringEncoding, kJapaneseEUCStringEncoding, "the setting's encoding"},
                        {0, kUTF8StringEncoding, "0 means UTF-8"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.reason);
        const std::string path = files.file("new.txt");
        write_file(path, "");
        auto list = std::make_shared<FakeFileList>();
        auto v = open(path, r.given, list);
        EXPECT_EQ(v->textView()->text(), "");
        append(v, "新しい");
        ASSERT_TRUE(menu("Save"));
        // Compared with a fresh encoding of the typed text alone: nothing else was in the file, so
        // nothing may come before or after it.
        EXPECT_EQ(read_file(path), *encodeText("新しい", r.used));
        EXPECT_EQ(list->reloads, 1) << "a file list opener reloads after a save";
        nav->popToRootViewController(false);
        driver.settle();
    }
}

TEST_F(TextViewer, ASaveRebuildsTheTimelinePagesWhenTheyArePublished) {
    const std::string timelines = tarn::getMyStragePath() + "/Timelines";
    // Only the parent folder is made here. Timelines itself is left out, so pages found in it
    // later were written by a rebuild.
    std::filesystem::create_directories(tarn::getMyStragePath());
    // The run with pages off has to come first. Pages written by the other run would still be in
    // the folder and break the expectation that it is empty.
    for (const bool published : {false, true}) {
        SCOPED_TRACE(published ? "display pages on" : "display pages off");
        Settings::shared().setBool(use_GlowpaneKey, published);
        const std::string path = files.file("diary.txt");
        write_file(path, "today\n");
        auto v = open(path);
        append(v, "more\n");
        ASSERT_TRUE(menu("Save"));
        // The folder is listed only after the rebuild is over; otherwise the list could miss pages
        // still being written.
        DisplayPages::shared().wait();
        std::vector<std::string> pages;
        std::error_code ec;
        // With the error code, a folder that does not exist yields no entries and throws nothing,
        // which is the expected state while the pages are off.
        for (const auto &e : std::filesystem::directory_iterator(timelines, ec)) pages.push_back(e.path().filename());
        // A directory is listed in no fixed order, so both lists are sorted before they are
        // compared.
        std::sort(pages.begin(), pages.end());
        std::vector<std::string> expected;
        if (published)
            for (const auto &date : DisplayPages::shared().timelineDates()) expected.push_back("timeline-" + date + ".html");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(pages, expected);
        nav->popToRootViewController(false);
        driver.settle();
    }
}

TEST_F(TextViewer, ShakesAreIgnoredWhileTheMenuIsUp) {
    write_file(files.file("a.txt"), "a");
    auto v = open(files.file("a.txt"));
    // The application object is shared and may already have counted vibrations from earlier tests,
    // so only the difference is checked.
    const int vibrations = Application::shared().vibrations();
    driver.shake();
    ASSERT_NE(driver.sheet(kMenuSheetTag), nullptr);
    EXPECT_EQ(Application::shared().vibrations(), vibrations + 1);
    EXPECT_TRUE(v->alertNow());
    driver.shake();
    // Counts every alert and sheet on screen, not just the menu, so a second one under another tag
    // would be noticed too.
    EXPECT_EQ(Application::shared().alerts().size(), 1u) << "a second shake opens nothing";
    EXPECT_EQ(Application::shared().vibrations(), vibrations + 1);
    ASSERT_TRUE(driver.alertButton(kMenuSheetTag, static_cast<int>(sheetButtons(kMenuSheetTag).size()) - 1));
    EXPECT_FALSE(v->alertNow());
    // After Cancel the screen must be listening again, or the shake at the end of this test would
    // open nothing.
    EXPECT_TRUE(v->accelerometerArmed());
    // A gentle movement is no shake.
    platform::Accelerometer::shared().report({0.5, -1.7, 1.0});
    // Lets the main loop handle the report first, so that finding no menu means it was judged too
    // weak and not that it is still waiting.
    driver.settle();
    EXPECT_EQ(driver.sheet(kMenuSheetTag), nullptr);
    driver.shake();
    EXPECT_NE(driver.sheet(kMenuSheetTag), nullptr) << "after Cancel a shake opens the menu again";
}

TEST_F(TextViewer, DeleteRemovesTheFileOrLinkTellsTheListAndLeaves) {
    const std::string target = files.file("kept.txt"), link = files.file("gone.txt");
    write_file(target, "stay");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    auto list = std::make_shared<FakeFileList>();
    auto v = open(link, 0, list);
    ASSERT_TRUE(menu("Delete"));
    ASSERT_NE(driver.sheet(kDeleteSheetTag), nullptr);
    // Delete asks a second time on a sheet of its own, whose first button confirms. The file goes
    // only after this press.
    ASSERT_TRUE(driver.alertButton(kDeleteSheetTag, 0));
    // Looks for the link itself without following it, since its target must still be there.
    EXPECT_FALSE(platform::fs::exists(link, platform::fs::Follow::No));
    EXPECT_EQ(read_file(target), "stay") << "a link goes, never its target";
    // The list is told the path of the link as it was opened, once, and not the path of its
    // target.
    EXPECT_EQ(list->deleted, std::vector<std::string>{link});
    EXPECT_EQ(nav->topViewController(), root.get()) << "the viewer left";
}

TEST_F(TextViewer, OtherOpensThePropertiesScreenAsATextViewersOpener) {
    write_file(files.file("p.txt"), "p");
    std::string askedPath;
    // Starts at a value the viewer does not pass, so a factory that was never called cannot be
    // mistaken for a right answer.
    int askedKind = -1;
    std::weak_ptr<ViewController> askedOpener;
    // Replaces the screen that Other would open with an empty one and keeps the arguments, so the
    // test sees what the viewer hands over without building the real screen.
    setFilePropertiesFactory([&](const std::string &path, std::weak_ptr<ViewController> opener, int kind) {
        askedPath = path;
        askedKind = kind;
        askedOpener = opener;
        return std::make_shared<ViewController>();
    });
    auto v = open(files.file("p.txt"));
    ASSERT_TRUE(menu("Other"));
    EXPECT_EQ(askedPath, files.file("p.txt"));
    EXPECT_EQ(askedKind, 1);
    EXPECT_EQ(askedOpener.lock().get(), v.get());
    // The three are the root, the viewer and the screen returned by the factory, so Other pushes
    // onto the stack and does not replace the viewer.
    EXPECT_EQ(nav->viewControllers().size(), 3u);
    // Saving for a properties screen asks nobody to reload a list.
    EXPECT_TRUE(v->pushSaveButton());
}

TEST_F(TextViewer, PreviewEditsThroughTheEditorAndReadsTheFileAgain) {
    const std::string path = files.file("pre.txt");
    // Long enough that it does not also read as Shift_JIS.
    const std::string start = "日本語のテキスト\r\nかな カナ\r\n";
    write_file(path, *encodeText(start, kJapaneseEUCStringEncoding));
    auto preview = TextFilePreviewController::create();
    preview->setTextFilePath(path);
    push(preview);
    ASSERT_EQ(preview->encode(), kJapaneseEUCStringEncoding);
    EXPECT_EQ(preview->textView()->text(), "日本語のテキスト\nかな カナ\n");
    ASSERT_TRUE(driver.tap("Edit"));
    waitForOpens();
    auto *modalNav = dynamic_cast<NavigationController *>(preview->modalViewController());
    ASSERT_NE(modalNav, nullptr);
    auto *editor = dynamic_cast<TextEditFileViewController *>(modalNav->topViewController());
    ASSERT_NE(editor, nullptr);
    // The typed end is a plain LF. The file has CR LF throughout, so the save is expected to write
    // the new line with CR LF too.
    ASSERT_TRUE(driver.edit("textView", editor->textView()->utf16Length(), 0, "後\n"));
    ASSERT_TRUE(editor->pushSaveButton());
    driver.settle();
    // Closing the editor makes the preview load the file again, so its text can be compared only
    // after that second load has finished.
    waitForOpens();
    EXPECT_EQ(preview->modalViewController(), nullptr) << "the editor closed";
    EXPECT_EQ(read_file(path), *encodeText(start + "後\r\n", kJapaneseEUCStringEncoding));
    EXPECT_EQ(preview->textView()->text(), "日本語のテキスト\nかな カナ\n後\n") << "the preview shows the saved file";

    // Cancel writes nothing.
    ASSERT_TRUE(driver.tap("Edit"));
    waitForOpens();
    // Each tap on Edit builds a new editor, so the pointer from the first round belongs to a
    // screen already closed and must be fetched again.
    editor = dynamic_cast<TextEditFileViewController *>(
        dynamic_cast<NavigationController *>(preview->modalViewController())->topViewController());
    ASSERT_TRUE(driver.edit("textView", 0, 0, "x"));
    editor->pushCancelButton();
    driver.settle();
    // The file must equal what the first round saved, without the "x" typed in the second.
    EXPECT_EQ(read_file(path), *encodeText(start + "後\r\n", kJapaneseEUCStringEncoding));
}

// A text of several pieces: the editor puts it into its text view a piece a
// turn of the main loop, each piece whole characters (the cuts that would
// fall inside a character of three or four bytes move back before it); a
// save asked before the last piece is in writes nothing; the text saved
// unedited is the file byte for byte, and an edit made once it has all
// arrived is saved with each line's own end.
TEST_F(TextViewer, TheEditorTakesABigTextInPiecesAndSavesItWhole) {
    const std::string path = files.file("big.txt");
    // 38 bytes a line as shown (39 on disk): a whole piece ends inside the
    // line's CJK characters every other piece.
    const std::string line = "日本語のテキスト 😀 é line";
    std::string original, shown;
    for (int i = 0; i < 30000; ++i) {
        original += line + "\r\n";
        shown += line + "\n";
    }
    // More than four full pieces means that at least five arrive, which is what the count of
    // recorded sizes checks further down.
    ASSERT_GT(shown.size(), 4 * kTextPieceBytes);
    write_file(path, original);
    auto preview = TextFilePreviewController::create();
    preview->setTextFilePath(path);
    push(preview);

    // Both rounds use the same file and preview. The unedited save comes first and must leave the
    // bytes alike, so the second round starts from the same text.
    for (const bool edited : {false, true}) {
        SCOPED_TRACE(edited ? "edited" : "unedited");
        ASSERT_TRUE(driver.tap("Edit"));
        // There is no wait between the tap and this point, on purpose: the hook below has to be in
        // place before the first piece reaches the text view.
        auto *modalNav = dynamic_cast<NavigationController *>(preview->modalViewController());
        ASSERT_NE(modalNav, nullptr);
        auto *editor = dynamic_cast<TextEditFileViewController *>(modalNav->topViewController());
        ASSERT_NE(editor, nullptr);
        // What the text view holds after each piece, and what a save asked
        // while the pieces arrive does.
        std::vector<size_t> sizes;
        int earlySaves = 0;
        // Runs inside the loading itself, each time a piece goes in. It only records and counts,
        // and the checks are made once the whole text is there.
        editor->textView()->didChange = [&](TextView &v) {
            // Loading still counts as going on when the last piece is reported, so the last size
            // recorded is that of the whole text, and a save is refused at that moment too.
            if (!editor->loading()) return;
            sizes.push_back(v.text().size());
            if (editor->pushSaveButton()) ++earlySaves;
            // Looks at the file as well as the returned value, so a save that says no but writes
            // all the same is also counted.
            if (read_file(path) != original) ++earlySaves;
        };
        waitForOpens();
        ASSERT_FALSE(editor->loading());
        // The hook refers to variables of this round of the loop, so it is taken off before they
        // go out of scope.
        editor->textView()->didChange = nullptr;
        EXPECT_EQ(earlySaves, 0) << "a save before the last piece wrote the file";
        ASSERT_EQ(editor->textView()->text(), shown);
        EXPECT_EQ(editor->content().encoding, kUTF8StringEncoding);
        ASSERT_GE(sizes.size(), 5u) << "the text came in pieces";
        size_t from = 0;
        bool movedBack = false;
        for (size_t i = 0; i < sizes.size(); ++i) {
            // The sizes are running totals, so the length of a piece is the difference from the
            // one before it.
            const size_t piece = sizes[i] - from;
            EXPECT_LE(piece, kTextPieceBytes) << "piece " << i;
            EXPECT_TRUE(platform::isValidUtf8(std::string_view(shown).substr(from, piece))) << "piece " << i;
            // The last piece is left out because it is just what remains. A shorter piece before
            // it can only come from a cut moved back to the start of a character.
            if (i + 1 < sizes.size() && piece < kTextPieceBytes) movedBack = true;
            from = sizes[i];
        }
        EXPECT_EQ(from, shown.size());
        EXPECT_TRUE(movedBack) << "no cut fell inside a character";
        EXPECT_TRUE(editor->textView()->editable.get());
        EXPECT_TRUE(editor->navigationItem.rightBarButtonItem.get()->enabled.get());

        std::string want = original;
        if (edited) {
            // At the start of a line in the second piece (19 units a line),
            // and on the empty last line.
            const size_t lineAt = 7000;
            ASSERT_TRUE(driver.edit("textView", lineAt * 19, 0, "😀"));
            // The text ends with a line end, so this lands on the empty last line. Its own end is
            // typed as LF and must be saved as CR LF, like the line above.
            ASSERT_TRUE(driver.edit("textView", editor->textView()->utf16Length(), 0, "末尾\n"));
            want = original.substr(0, lineAt * 39) + "😀" + original.substr(lineAt * 39) + "末尾\r\n";
        }
        ASSERT_TRUE(editor->pushSaveButton());
        driver.settle();
        waitForOpens();
        EXPECT_EQ(preview->modalViewController(), nullptr) << "the editor closed";
        EXPECT_TRUE(read_file(path) == want) << "the whole text saved, byte for byte";
        // The file as just saved is what the next round compares against, both while the pieces
        // arrive and when it works out its own result.
        original = want;
    }
}

// A save over a file that another client changed since the screen read it
// asks first: Cancel keeps their version and the typed text, Overwrite
// writes the text, and the next save (the file as this screen wrote it)
// asks nothing.
TEST_F(TextViewer, ASaveAsksBeforeOverwritingAFileChangedSinceItWasOpened) {
    const std::string path = files.file("shared.txt");
    struct Change {
        const char *why;
        std::function<void()> make;
        std::optional<std::string> after; // the file after the change; none when gone
    };
    // The four changes leave different traces: another file under the same name, another size,
    // only a later time, and no file at all. Each of them alone has to be enough for the save to
    // ask.
    const Change changes[] = {
        {"replaced by another file, as a WebDAV PUT does",
         [&] {
             write_file(path + ".new", "their version\n");
             ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
         },
         "their version\n"},
        {"written in place to another size", [&] { write_file(path, "their longer version\n"); },
         "their longer version\n"},
        {"written in place, same size, a later time",
         [&] {
             // The first letter is now the digit zero, so the file keeps its nine bytes and its
             // place on disk. Only the time can give this change away.
             write_file(path, "0riginal\n");
             struct stat st {};
             ASSERT_EQ(::stat(path.c_str(), &st), 0);
             // The time is moved on by five seconds by hand, because a write so soon after the
             // first could fall within the same tick of the file system's clock. The access time
             // stays as it was.
             const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, st.st_mtim.tv_nsec}};
             ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         },
         "0riginal\n"},
        {"deleted", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }, std::nullopt},
    };
    // Gives no value for a missing file, so a deleted file is not confused with an empty one.
    auto fileNow = [&]() -> std::optional<std::string> {
        if (!std::filesystem::exists(path)) return std::nullopt;
        return read_file(path);
    };
    for (const bool inEditor : {false, true}) {
        for (const auto &change : changes) {
            SCOPED_TRACE(std::string(inEditor ? "the editor: " : "the viewer: ") + change.why);
            write_file(path, "original\n");
            std::shared_ptr<TextFileViewController> viewer;
            std::shared_ptr<TextFilePreviewController> preview;
            TextEditFileViewController *editor = nullptr;
            if (inEditor) {
                preview = TextFilePreviewController::create();
                preview->setTextFilePath(path);
                push(preview);
                ASSERT_TRUE(driver.tap("Edit"));
                waitForOpens();
                auto *modalNav = dynamic_cast<NavigationController *>(preview->modalViewController());
                ASSERT_NE(modalNav, nullptr);
                editor = dynamic_cast<TextEditFileViewController *>(modalNav->topViewController());
                ASSERT_NE(editor, nullptr);
            } else {
                viewer = open(path);
            }
            auto text = [&] { return inEditor ? editor->textView()->text() : viewer->textView()->text(); };
            // The viewer saves through its menu and the editor through its button. The result of
            // the button is not checked here, as the same call is used both when the save asks and
            // when it writes.
            auto save = [&] {
                if (inEditor) {
                    editor->pushSaveButton();
                } else {
                    ASSERT_TRUE(menu("Save"));
                }
                driver.settle();
            };
            // Offset 9 is the end of "original\n". The typing comes before the change by the other
            // writer, so the screen holds text that exists nowhere else.
            ASSERT_TRUE(driver.edit("textView", 9, 0, "typed"));
            change.make();

            save();
            AlertView *asked = driver.alert(kFileChangedAlertTag);
            ASSERT_NE(asked, nullptr) << "the save asks before it overwrites";
            EXPECT_EQ(asked->message, localized("FileChangedSinceOpened"));
            EXPECT_EQ(fileNow(), change.after) << "nothing written while asking";
            if (!inEditor) EXPECT_TRUE(viewer->alertNow()) << "no shake menu over the question";
            // The cancel button is found by the index the alert gives, so this does not depend on
            // the order of the buttons.
            ASSERT_TRUE(driver.alertButton(kFileChangedAlertTag, asked->cancelButtonIndex()));
            driver.settle();
            EXPECT_EQ(fileNow(), change.after) << "Cancel keeps their version";
            EXPECT_EQ(text(), "original\ntyped") << "and the typed text";
            if (inEditor) EXPECT_NE(preview->modalViewController(), nullptr) << "the editor stays open";
            else EXPECT_FALSE(viewer->alertNow());

            // Cancel must not take the changed file as the known one. If it did, this second save
            // would overwrite the other version without a question.
            save();
            asked = driver.alert(kFileChangedAlertTag);
            ASSERT_NE(asked, nullptr) << "still changed: asked again";
            // Takes whichever of the first two buttons is not Cancel, which is the one that
            // overwrites.
            ASSERT_TRUE(driver.alertButton(kFileChangedAlertTag, asked->cancelButtonIndex() == 0 ? 1 : 0));
            driver.settle();
            // Holds for the deleted file too: there is nothing left to overwrite, and the save
            // creates it again.
            EXPECT_EQ(fileNow(), std::optional<std::string>("original\ntyped")) << "Overwrite writes the text";
            EXPECT_EQ(driver.alert(kFileChangedAlertTag), nullptr);

            if (inEditor) {
                EXPECT_EQ(preview->modalViewController(), nullptr) << "the editor closed after its save";
            } else {
                // Offset 14 is the end of "original\ntyped", nine characters and five. Only the
                // viewer is tried again, because the editor has closed after its save.
                ASSERT_TRUE(driver.edit("textView", 14, 0, "!"));
                save();
                EXPECT_EQ(driver.alert(kFileChangedAlertTag), nullptr) << "its own save is no change";
                EXPECT_EQ(fileNow(), std::optional<std::string>("original\ntyped!"));
            }
            nav->popToRootViewController(false);
            driver.settle();
        }
    }
}

// The stamp kept after a save is that of the file the save wrote: a file
// another writer puts in its place right after is still seen as a change.
TEST(TextFileContent, AFileReplacedRightAfterASaveIsSeenAsChanged) {
    TempDir dir;
    const std::string path = dir.file("notes.txt");
    write_file(path, "first\n");
    // Loading records the state of the file along with its text, and changedSinceRead compares
    // with that record later.
    TextFileContent content = loadTextFile(path, 0);
    {
        std::lock_guard<std::mutex> g(replace_lock);
        // Set only after the file was written and loaded, so the rename that sets off the
        // replacement is the one the save makes.
        replace_after = path;
    }
    // By the time the save's rename returns, the other writer's file is already in place. A save
    // that looked at the path only then would record that file as its own, and the change would go
    // unseen.
    ASSERT_TRUE(saveTextOrAlert(path, content, "mine\n", {}));
    {
        std::lock_guard<std::mutex> g(replace_lock);
        // If the save ever writes without a rename onto the path, the replacement does not happen,
        // and this stops the test before its last check loses its meaning.
        ASSERT_TRUE(replace_after.empty()) << "the save never renamed onto the file";
    }
    EXPECT_EQ(read_file(path), "theirs, written right after\n");
    EXPECT_TRUE(changedSinceRead(path, content));
}

// Pieces of a text for the screen: together the whole text, each whole
// characters, none longer than asked unless one character is, and their
// UTF-16 lengths add up to the text's.
TEST(TextPieces, PiecesAreWholeCharactersAndMakeTheWholeText) {
    struct Row {
        const char *why;
        std::string text;
        size_t most;
    };
    // One character of each UTF-8 width and two more of one byte: 1 + 2 + 3 + 4 + 1 + 1 makes 12
    // bytes, but 7 UTF-16 units, as the emoji takes two.
    const std::string mixed = "aé日😀\nb";
    std::string longMixed;
    for (int i = 0; i < 500; ++i) longMixed += mixed;
    const Row rows[] = {
        {"ASCII", std::string(1000, 'x'), 64},
        {"every width, cut everywhere", longMixed, 7},
        {"every width, pieces of one byte", mixed, 1},
        {"every width, pieces of two bytes", mixed, 2},
        {"four-byte characters only", "😀😀😀😀😀", 5},
        {"a text shorter than a piece", mixed, 1000},
        {"empty", "", 16},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        std::string joined;
        size_t units = 0;
        // The loop moves on by the returned end, so a piece of no length would repeat for ever;
        // the ASSERT inside stops that. The empty text never enters the loop and must give no
        // pieces and no units.
        for (size_t from = 0; from < r.text.size();) {
            // In the long text the first cut at 7 would fall inside the emoji, which fills bytes 6
            // to 9, so the piece ends at 6.
            const size_t end = textPieceEnd(r.text, from, r.most);
            ASSERT_GT(end, from) << "every piece holds something";
            const std::string piece = r.text.substr(from, end - from);
            EXPECT_TRUE(platform::isValidUtf8(piece)) << "cut inside a character at " << end;
            // A piece may be longer than asked only when a single character does not fit: with a
            // limit of 1, "é" still comes as a piece of two bytes. Four bytes and two units are
            // the most one character can take.
            EXPECT_TRUE(piece.size() <= r.most || (piece.size() <= 4 && utf16Units(piece) <= 2))
                << "piece of " << piece.size() << " bytes";
            joined += piece;
            units += utf16Units(piece);
            from = end;
        }
        EXPECT_EQ(joined, r.text);
        // The text view counts the whole text by itself, which checks the sum of the pieces
        // against what the screen will use for its offsets.
        TextView whole(Rect(0, 0, 10, 10));
        whole.setText(r.text);
        EXPECT_EQ(units, whole.utf16Length());
    }
}

TEST(TextFileContent, ACutStartEndsOnAWholeCharacter) {
    TempDir dir;
    // Two-byte characters, cut after an odd number of bytes.
    const std::string bytes = *encodeText(std::string(30, 'a') + "あいうえお", kShiftJISStringEncoding);
    write_file(dir.file("cut.txt"), bytes);
    // The cut at 33 falls in the second two-byte character: 30 letters, "あ" in bytes 30 and 31,
    // then "い" starting at 32. The start therefore ends at 32, and the half character is dropped.
    const auto c = loadTextFile(dir.file("cut.txt"), 0, 33);
    // A text that was cut has to be read-only, since saving it would throw away the rest of the
    // file.
    EXPECT_TRUE(c.readOnly);
    EXPECT_TRUE(c.truncated);
    // The cut must not disturb the guess either. A stray lead byte at the end would make the start
    // invalid Shift_JIS, and another encoding could then be chosen.
    EXPECT_EQ(c.encoding, kShiftJISStringEncoding);
    EXPECT_EQ(c.text, std::string(30, 'a') + "あ");
}
