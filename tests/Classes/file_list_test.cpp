// The file list driven as a finger would: what a folder lists and how its
// rows read, what a tap opens, which rows may be swiped away, the toolbar in
// each mode, paste with the clipboard in the settings, typed names, deleting
// folders and links, the rename dialog and the shake screen.

#include "Classes/AppScreens.h"
#include "Classes/Audio/PlayMusicViewController.h"
#include "Classes/ClientFile/EditTextModalViewController.h"
#include "Classes/ClientFile/FileListScreens.h"
#include "Classes/ClientFile/FileListSending.h"
#include "Classes/ClientFile/FileListTransfers.h"
#include "Classes/ClientFile/FileListViewController.h"
#include "Classes/ClientFile/FileOperations.h"
#include "Classes/ClientFile/ImageFileViewController.h"
#include "Classes/ClientFile/PDFFileViewController.h"
#include "Classes/ClientFile/PropertiesScreens.h"
#include "Classes/ClientFile/ShakeViewController.h"
#include "Classes/ClientFile/TextEncoding.h"
#include "Classes/ClientFile/TextFileViewController.h"
#include "Classes/ClientFile/WebViewController.h"
#include "Classes/ServedPaths.h"
#include "Classes/Theme.h"
#include "platform/core/Device.h"
#include "platform/core/NotificationCenter.h"
#include "platform/fs/FileSystem.h"
#include "platform/media/Image.h"
#include "platform/ui/WebView.h"
#include "tests/Classes/viewer_fixture.h"
#include "tests/platform/pdf_writer.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <regex>
#include <set>

using namespace platform::ui;
using namespace tarn;
namespace fs = platform::fs;

namespace {

// A solid PNG of one colour.
std::string solidPng(uint8_t r, uint8_t g, uint8_t b, int size = 64) {
    platform::media::Image image;
    image.width = image.height = size;
    // The buffer gets its full length before the loop, because the loop takes its bound from it.
    // The default size of 64 gives 64 * 64 * 4 = 16384 bytes, four for each pixel.
    image.rgba.resize(static_cast<size_t>(size * size * 4));
    for (size_t i = 0; i < image.rgba.size(); i += 4) {
        image.rgba[i] = r;
        image.rgba[i + 1] = g;
        image.rgba[i + 2] = b;
        // Full opacity makes the low byte of the packed colour FF, so solid red reads back as
        // 0xFF0000FF. It also keeps even a black picture different from 0, which iconColour uses
        // for "no picture".
        image.rgba[i + 3] = 255;
    }
    // A failed encoding gives an empty string, not an error. The caller then writes an empty file,
    // and the failure shows up later as a missing icon colour.
    return image.pngBytes().value_or("");
}

// Fixture for tests that need real folders and a list on screen. Tests build a tree below storage
// with folder() and file(), push a list on it with open(), then act through the driver and compare
// the screen, the settings and the disk. Paths handed to the helpers are relative to storage,
// while the lists themselves take full paths.
struct FileList : ViewerScreen {
    std::string storage;

    void SetUp() override {
        ViewerScreen::SetUp();
        registerAppScreens();
        storage = getMyStragePath();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
        // storage folder that could not be made.
        ASSERT_EQ(fs::makeFolder(storage, true), 0);
        // The device idiom and gThemeItem outlive a single test. They are set here as well as in
        // TearDown, so a test starts from a phone with theme 0 whatever ran before it.
        platform::Device::current().setIdiom(platform::Idiom::Phone);
        gThemeItem = 0;
    }
    void TearDown() override {
        // Tests that switch to a tablet or a theme may leave early through an ASSERT, so the reset
        // belongs here and not at the end of their bodies. The base fixture is torn down last, in
        // the reverse order of SetUp.
        platform::Device::current().setIdiom(platform::Idiom::Phone);
        gThemeItem = 0;
        ViewerScreen::TearDown();
    }

    std::string at(const std::string &rel) const { return storage + "/" + rel; }
    // Missing parents are made too, and a folder that already exists counts as success, which
    // loops calling this again for the same name depend on. ASSERT needs a void function and
    // returns only from this helper, so the calling test carries on after a failure.
    void folder(const std::string &rel) const { ASSERT_EQ(fs::makeFolder(at(rel), true), 0) << rel; }
    void file(const std::string &rel, const std::string &bytes = "x") const { write_file(at(rel), bytes); }

    // Directory and previous controller are set before the push, so the list knows its folder when
    // it comes on screen. The navigation controller holds the list too, so callers may drop the
    // returned pointer. An empty prev stands for a list that no other list opened.
    std::shared_ptr<FileListViewController> open(const std::string &dir,
                                                 std::weak_ptr<ViewController> prev = {}) {
        auto list = FileListViewController::create();
        list->setDirectory(dir);
        list->setPrevController(std::move(prev));
        push(list);
        return list;
    }
    // Null when the top screen is some other kind of controller, so tests check it before using
    // it.
    FileListViewController *top() const { return dynamic_cast<FileListViewController *>(nav->topViewController()); }

    // The row showing name, scrolled into view.
    std::shared_ptr<TableViewCell> cellFor(FileListViewController &list, const std::string &name) {
        const auto &names = list.directoryContent();
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) {
                // The position of a name in directoryContent() is its row number in section 0. The
                // row is scrolled to before its cell is asked for, so names far down a long list
                // work too.
                const IndexPath p{0, static_cast<int>(i)};
                list.tableView()->scrollToRow(p);
                return list.tableView()->cellAt(p);
            }
        // A name that is not listed gives null. Most callers assert on it, while the tap test
        // passes cam.THM on purpose and ignores the result.
        return nullptr;
    }
    static std::string labelText(TableViewCell &cell, int tag) {
        auto *label = dynamic_cast<Label *>(cell.viewWithTag(tag));
        return label ? label->text.get() : "<none>";
    }

    // Edit mode through the navigation bar's Edit button.
    void setEditing(FileListViewController &list, bool on) {
        // The button toggles the mode, so it is pressed only when the table is not yet in the
        // wanted state. That makes a repeated call harmless, where a blind press would switch
        // editing back off.
        if (list.tableView()->editing.get() != on) list.navigationItem.rightBarButtonItem.get()->action();
        driver.settle();
        // This ASSERT ends only the helper. A caller such as toolbarOn goes on, and a wrong mode
        // is then recorded as a failure without stopping the test at once.
        ASSERT_EQ(list.tableView()->editing.get(), on);
    }
    const BarButtonItem &toolbarItem(FileListViewController &list, int index) {
        // at() throws for an index beyond the toolbar's items, so a missing button fails the test
        // instead of reading past the end.
        return *list.toolbar()->items().at(static_cast<size_t>(index));
    }
    // One flag for each toolbar item, in toolbar order, so the k*Button constants index the
    // result. Comparing it with a list of five flags also checks that there are five items.
    std::vector<bool> toolbarEnabled(FileListViewController &list) {
        std::vector<bool> out;
        for (auto &i : list.toolbar()->items()) out.push_back(i->enabled.get());
        return out;
    }
    // Selects a row in editing mode, then taps a toolbar button.
    bool toolbarOn(FileListViewController &list, const std::string &name, int button) {
        // Editing has to be on before the row is tapped: outside it the same tap would open the
        // item instead of selecting it for the toolbar.
        setEditing(list, true);
        if (!driver.selectRow(name)) return false;
        return driver.tapIndex("toolbar", button);
    }

    // The folder menu by a shake, then its button.
    bool menu(int index) {
        // The indexes passed in by the tests are 0 for a new folder, 1 for a new text file, 2 for
        // deleting the shown folder and 4 for Cancel. The result is false when the shake brought
        // up no menu, for instance because another dialog is up.
        driver.shake();
        if (!driver.sheet(FileListViewController::kFolderMenuTag)) return false;
        return driver.alertButton(FileListViewController::kFolderMenuTag, index);
    }
    // A prompt of the folder menu answered with text and OK.
    bool prompt(int menuIndex, int tag, const std::string &text) {
        // Each step needs the one before it: the menu button raises the prompt, the prompt owns
        // the text field, and button 1 accepts the text. The first step that finds nothing on
        // screen returns false, so callers wrap the call in ASSERT_TRUE.
        if (!menu(menuIndex)) return false;
        if (!driver.alert(tag)) return false;
        if (!driver.type("AlertPromptField", text)) return false;
        return driver.alertButton(tag, 1);
    }
    void restartSettings() {
        // The values are saved first and then the settings file is opened again, so what a test
        // reads afterwards has been through the disk, as after a relaunch. Without the save, a
        // value still only in memory could be lost.
        platform::Defaults::standard().synchronize();
        platform::Defaults::standard().open(home.file("prefs.json"));
    }
    // For comparisons where the order within a folder is not part of the promise. A set hides
    // duplicates, so tests that care about them check the size as well.
    static std::set<std::string> asSet(const std::vector<std::string> &v) { return {v.begin(), v.end()}; }
};

// The colour at the centre of the row's icon picture, or 0 with none.
uint32_t iconColour(TableViewCell &cell) {
    auto *icon = dynamic_cast<PictureView *>(cell.viewWithTag(FileListViewController::kIconTag));
    // A row with a named icon ends here with 0, so a 0 in a test table means that the type's icon
    // is expected, not a black picture.
    if (!icon || !icon->hasPicture()) return 0;
    nlohmann::json j;
    icon->describe(j, 0);
    // The view's description carries a URL for the picture. Its last path component is the key
    // under which the served PNG bytes are looked up, so the test sees what a client would be
    // sent.
    const std::string url = j.value("picture", "");
    std::string png;
    if (!lookupServedPicture(url.substr(url.rfind('/') + 1), png)) return 0;
    auto image = platform::media::Image::fromPngBytes(png);
    if (!image || image->empty()) return 0;
    // The centre pixel is away from edges that scaling might blend. The value is packed as red,
    // green, blue, alpha from the high byte down: blue reads as 0x0000FFFF.
    return image->pixel(image->width / 2, image->height / 2);
}

std::string iconName(TableViewCell &cell) {
    auto *icon = dynamic_cast<ImageView *>(cell.viewWithTag(FileListViewController::kIconTag));
    return icon ? icon->image.get() : "<none>";
}

} // namespace

TEST_F(FileList, ListsFoldersFirstWithoutDotAndThumbnailFiles) {
    folder("shown/b_dir");
    folder("shown/album.thm");
    folder("shown/.hidden_dir");
    folder("elsewhere");
    // A link counts as what it leads to: link_dir reaches a folder and is listed among the
    // folders, while dangling leads nowhere and is listed with the files.
    ASSERT_EQ(fs::makeSymlink(at("elsewhere"), at("shown/link_dir")), 0);
    ASSERT_EQ(fs::makeSymlink(at("missing"), at("shown/dangling")), 0);
    file("shown/a.txt");
    file("shown/photo.thm");
    file("shown/PHOTO2.THM");
    file("shown/.dotfile");
    file("shown/.photo.THM");
    auto list = open(at("shown"));
    const auto &names = list->directoryContent();
    // This check is fatal because the next lines cut the list at begin() + 3, which would be out
    // of range for a shorter one. The five are three folders and two files.
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(asSet({names.begin(), names.begin() + 3}), (std::set<std::string>{"b_dir", "album.thm", "link_dir"}))
        << "folders first, a link to a folder and a folder ending in .thm among them";
    EXPECT_EQ(asSet({names.begin() + 3, names.end()}), (std::set<std::string>{"a.txt", "dangling"}))
        << "no dot entries and no thm files in any case";
    EXPECT_EQ(list->title.get(), "shown");
    EXPECT_EQ(list->tableView()->numberOfRows(0), 5);

    folder("empty");
    file("onlyhidden/.a");
    file("onlyhidden/b.THM");
    // These lists are not pushed, which shows that the names can be read as soon as the directory
    // is set, without a view. A folder holding only hidden entries must look the same as an empty
    // one.
    for (const char *rel : {"empty", "onlyhidden"}) {
        SCOPED_TRACE(rel);
        auto l = FileListViewController::create();
        l->setDirectory(at(rel));
        EXPECT_TRUE(l->directoryContent().empty());
    }
}

TEST_F(FileList, RowsShowSizeDateAndSpecialFolderTexts) {
    struct Row {
        const char *name;
        int64_t size; // -1: a folder
        const char *sizeText;
    };
    // The unit changes only above a power of 1024, and the number has one decimal. So 1025 / 1024
    // = 1.0009 reads "1.0 KB", and 1048576 / 1024 still reads "1024.0 KB", while one byte more
    // gives "1.0 MB".
    const Row rows[] = {
        {"zero.bin", 0, "0 Bytes"},
        {"k.bin", 1024, "1024 Bytes"},          // exactly 1024 is still bytes
        {"k1.bin", 1025, "1.0 KB"},
        {"m.bin", 1048576, "1024.0 KB"},        // exactly 1 MiB is still kilobytes
        {"m1.bin", 1048577, "1.0 MB"},
        {"dir", -1, ""},                        // folders show no size
    };
    folder("sizes");
    for (const auto &r : rows) {
        // The files really have these lengths, up to 1048577 bytes, because the row's text comes
        // from the size on disk.
        if (r.size < 0) folder(std::string("sizes/") + r.name);
        else file(std::string("sizes/") + r.name, std::string(static_cast<size_t>(r.size), 'z'));
    }
    auto list = open(at("sizes"));
    // Only the form of the date is checked, as its value depends on when the test runs.
    // regex_match must cover the whole label, so extra text around the date fails too.
    const std::regex date(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})");
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        auto cell = cellFor(*list, r.name);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(labelText(*cell, FileListViewController::kNameLabelTag), r.name);
        EXPECT_EQ(labelText(*cell, FileListViewController::kSizeLabelTag), r.sizeText);
        EXPECT_TRUE(std::regex_match(labelText(*cell, FileListViewController::kDetailLabelTag), date));
        EXPECT_EQ(cell->frame().height(), FileListViewController::kRowHeight);
    }

    // Special folders are named instead of dated, matched by the end of the path.
    const std::pair<const char *, const char *> special[] = {
        {"Music", "MusicDirectory"},   {"Received", "ReceivedDirectory"}, {"CameraRoll", "CameraRollDirectory"},
        {"Samples", "SampleDirectory"}, {"Movies", "MoviesDirectory"},    {"Plain", nullptr},
    };
    for (const auto &[name, key] : special) folder(name);
    auto top = open(storage);
    for (const auto &[name, key] : special) {
        SCOPED_TRACE(name);
        auto cell = cellFor(*top, name);
        ASSERT_NE(cell, nullptr);
        // Plain has no key and stands for every other folder name: it keeps the dated line, which
        // shows that the special texts are tied to names and not to lying directly in storage.
        if (key) EXPECT_EQ(labelText(*cell, FileListViewController::kDetailLabelTag), localized(key));
        else EXPECT_TRUE(std::regex_match(labelText(*cell, FileListViewController::kDetailLabelTag), date));
    }
}

TEST_F(FileList, PictureIconsComeFromTheHiddenThmOrThePictureOrTheType) {
    // Two colours tell the sources apart. A red icon for withthm.jpg can only come from the hidden
    // thumbnail, since the picture itself is blue.
    const std::string red = solidPng(255, 0, 0), blue = solidPng(0, 0, 255);
    folder("pics");
    file("pics/withthm.jpg", blue);
    file("pics/.withthm.THM", red);  // the camera's thumbnail beside it
    file("pics/plain.png", blue);
    file("pics/broken.gif", "not a picture");
    folder("pics/Sub");
    file("pics/notes.unknownext");
    file("pics/a.zip");
    struct Row {
        const char *name;
        bool thumbnails;
        uint32_t colour;  // of the icon's picture; 0 for a named icon
        const char *icon; // the named icon when there is no picture
    };
    const Row rows[] = {
        {"withthm.jpg", true, 0xFF0000FF, nullptr},           // the hidden .THM is the icon
        {"plain.png", true, 0x0000FFFF, nullptr},             // the picture itself, scaled
        {"broken.gif", true, 0, "gif_32x32.png"},             // cannot be decoded: its type's icon
        {"withthm.jpg", false, 0, "jpg_32x32.png"},           // setting off: the type's icon
        {"Sub", true, 0, "Folder_32x32.png"},
        {"notes.unknownext", true, 0, "File_32x32.png"},
        {"a.zip", false, 0, "zip_32x32.png"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.name) + (r.thumbnails ? " with thumbnails" : " without"));
        // The setting is written before the list is opened, and every row opens a fresh list, so
        // no icon made under the other setting can be reused. The same withthm.jpg is tried with
        // both values.
        Settings::shared().setBool(use_thumbnailpictureKey, r.thumbnails);
        auto list = open(at("pics"));
        auto cell = cellFor(*list, r.name);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(iconColour(*cell), r.colour);
        if (r.icon) { EXPECT_EQ(iconName(*cell), r.icon); }
        nav->popViewController(false);
        driver.settle();
    }
}

TEST_F(FileList, TapsOpenTheViewerOfTheExtensionInAnyCase) {
    using Check = std::function<bool(ViewController *)>;
    // The argument is a typed null pointer that is never dereferenced; it serves only to name the
    // type T. The check returned is a dynamic_cast, so a class derived from T passes as well.
    auto is = [](auto *sample) -> Check {
        using T = std::remove_pointer_t<decltype(sample)>;
        return [](ViewController *c) { return dynamic_cast<T *>(c) != nullptr; };
    };
    folder("taps/Sub");
    // A package is a folder on disk but opens like a document. The tap must lead to the preview
    // inside it and not to a list of its contents, unlike the plain folder Sub.
    folder("taps/report.PAGES/QuickLook");
    file("taps/report.PAGES/QuickLook/Thumbnail.jpg", solidPng(1, 2, 3));
    struct Row {
        const char *name;
        bool isFolder;
        Check opens; // null: the list stays on top
    };
    const Row rows[] = {
        {"Sub", true, is((FileListViewController *)nullptr)},
        {"report.PAGES", true, is((ImageFileViewController *)nullptr)}, // a package opens its preview picture
        {"photo.JPG", false, is((ImageFileViewController *)nullptr)},
        {"pic.Png", false, is((ImageFileViewController *)nullptr)},
        {"cam.THM", false, nullptr}, // never listed: nothing to tap
        {"notes.TXT", false, is((TextFilePreviewController *)nullptr)},
        {"code.C", false, is((TextFilePreviewController *)nullptr)},
        {"page.HTM", false, is((HTMLFileViewController *)nullptr)},
        {"doc.PDF", false, is((PDFFileViewController *)nullptr)},
        {"letter.DOC", false, is((WebViewController *)nullptr)},
        {"song.MP3", false, is((PropertiesViewController *)nullptr)},
        {"archive.ZIP", false, nullptr}, // asks first: the unzip question
        {"hello.TARNWICK", false, is((ShakeViewController *)nullptr)},
        {"what.xyz", false, is((UnknownFileViewController *)nullptr)},
        {"noext", false, is((UnknownFileViewController *)nullptr)},
    };
    // The files share the same bytes, whatever their name, so the extension alone can explain
    // which viewer opens. The bytes are no valid picture, archive or PDF, and the viewers must
    // still come up.
    for (const auto &r : rows)
        if (!r.isFolder) file(std::string("taps/") + r.name, "%PDF-broken");
    auto list = open(at("taps"));
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        cellFor(*list, r.name); // scrolled into view
        const bool listed = driver.selectRow(r.name);
        if (std::string(r.name) == "cam.THM") {
            EXPECT_FALSE(listed);
            continue;
        }
        ASSERT_TRUE(listed);
        // The selected path is recorded for each row tapped, including archive.ZIP, which leaves
        // the list on top while its question is open.
        EXPECT_EQ(list->selectedFilePath(), at("taps") + "/" + r.name);
        if (!r.opens) {
            EXPECT_EQ(nav->topViewController(), list.get());
            // The question must be closed before the loop goes on, or it would still be up when
            // the next row is tapped. Its own cancel index is used, so the test does not depend on
            // the order of the buttons.
            if (auto *question = driver.sheet(kUnzipSheetTag)) {
                EXPECT_EQ(std::string(r.name), "archive.ZIP");
                ASSERT_TRUE(driver.alertButton(kUnzipSheetTag, question->cancelButtonIndex()));
            }
            continue;
        }
        ViewController *opened = nav->topViewController();
        EXPECT_TRUE(r.opens(opened));
        // A list opened by a tap gets the tapped list as its previous controller. Deleting the
        // child folder relies on this link to bring the parent up to date.
        if (auto *child = dynamic_cast<FileListViewController *>(opened)) {
            EXPECT_EQ(child->directory(), at("taps/Sub"));
            EXPECT_EQ(child->prevController(), list.get());
        }
        nav->popViewController(false);
        driver.advance(1100); // past any shake badge the viewer showed
        driver.settle();
    }
}

TEST(FileListRules, TypedNamesAreOneComponent) {
    struct Row {
        std::string name;
        bool ok;
    };
    // Only exactly "." and ".." are refused, so "..." and ".hidden" pass. The name with a NUL is
    // built with its length of 3; without it the string would end at the NUL and become "a", which
    // is allowed.
    const Row rows[] = {
        {"a", true},   {"a b.txt", true}, {".hidden", true}, {"...", true},
        {"", false},   {".", false},      {"..", false},     {"a/b", false},
        {"/", false},  {"a/", false},     {std::string("a\0b", 3), false},
    };
    for (const auto &r : rows) EXPECT_EQ(isItemName(r.name), r.ok) << r.name;
}

TEST(FileListRules, CopyOrMoveIntoItselfIsRecognisedThroughLinks) {
    TempDir d;
    ASSERT_EQ(fs::makeFolder(d.path + "/tree/sub/deeper", true), 0);
    ASSERT_EQ(fs::makeFolder(d.path + "/treehouse", true), 0);
    ASSERT_EQ(fs::makeSymlink(d.path + "/tree/sub", d.path + "/via"), 0);
    ASSERT_EQ(fs::makeSymlink(d.path + "/tree", d.path + "/treelink"), 0);
    write_file(d.path + "/tree/file.txt", "x");
    struct Row {
        const char *source, *folder;
        bool inside;
        const char *reason;
    };
    // The folder is followed through links, the source is not: via leads to tree/sub and so lies
    // inside tree, yet treelink as a source is just a link. Paths are compared by whole
    // components, or treehouse would count as lying inside tree.
    const Row rows[] = {
        {"tree", "tree", true, "the item itself"},
        {"tree", "tree/sub/deeper", true, "its subtree"},
        {"tree", "via", true, "its subtree reached through a link"},
        {"tree/", "tree/sub", true, "a trailing slash changes nothing"},
        {"tree", "treehouse", false, "a sibling sharing the name's start"},
        {"tree", ".", false, "its own folder"},
        {"tree/file.txt", "tree", false, "a file holds nothing"},
        {"treelink", "tree/sub", false, "a link is copied as a link and holds nothing"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.reason);
        EXPECT_EQ(isSameOrInside(d.path + "/" + r.source, d.path + "/" + r.folder), r.inside);
    }
}

TEST(FileListRules, SizesAndTextFileNames) {
    // The ending is added only where ".txt" does not occur, in either case. "a.txt.bak" therefore
    // stays as typed although it ends otherwise, while "a.tx" has an extension of its own and
    // still becomes "a.tx.txt".
    EXPECT_EQ(textFileNameFor("notes"), "notes.txt");
    EXPECT_EQ(textFileNameFor("NOTES.TXT"), "NOTES.TXT");
    EXPECT_EQ(textFileNameFor("a.txt.bak"), "a.txt.bak");
    EXPECT_EQ(textFileNameFor("a.tx"), "a.tx.txt");
    // Megabytes are the largest unit: 5368709120 / 1048576 = 5120.0 MB. That size does not fit in
    // 32 bits, so the row also checks that the count is carried in 64. 1572864 bytes are 1.5 *
    // 1048576.
    const std::pair<int64_t, const char *> sizes[] = {
        {0, "0 Bytes"},          {1024, "1024 Bytes"},  {1025, "1.0 KB"},          {1048576, "1024.0 KB"},
        {1048577, "1.0 MB"},     {1572864, "1.5 MB"},   {5368709120LL, "5120.0 MB"},
    };
    for (const auto &[bytes, text] : sizes) EXPECT_EQ(fileSizeText(bytes), text) << bytes;
}

TEST_F(FileList, MusicFolderOpensItsHelpWhosePlayButtonOpensTheList) {
    folder("Music");
    file("Music/song.mp3");
    open(storage);
    ASSERT_TRUE(driver.selectRow("Music"));
    auto *help = dynamic_cast<CautionMusicFolderViewController *>(nav->topViewController());
    ASSERT_NE(help, nullptr) << "the help screen, not a plain list";
    EXPECT_EQ(help->filePath(), at("Music")) << "for the folder tapped";
    ASSERT_NE(help->webView(), nullptr);
    EXPECT_NE(help->webView()->title().find("Music"), std::string::npos) << "the bundle's help page, loaded";
    auto right = help->navigationItem.rightBarButtonItem.get();
    ASSERT_NE(right, nullptr);
    // The button's action is called directly, so no tap is simulated. It must open the list on the
    // folder that was tapped, which the help screen has kept as its file path.
    right->action();
    driver.settle();
    ASSERT_NE(top(), nullptr);
    EXPECT_EQ(top()->directory(), at("Music"));
    EXPECT_EQ(top()->directoryContent(), (std::vector<std::string>{"song.mp3"}));
}

TEST_F(FileList, DebugModeFileSwitchesTheDevelopmentHosts) {
    struct Row {
        const char *reason;
        std::string bytes;
        bool development;
    };
    const Row rows[] = {
        {"UTF-8 text names the node", "mynode", true},
        {"bytes that are not UTF-8 switch it off", "\xff\xfe\x80", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.reason);
        // The setting starts at the opposite of what is expected, so the check after the tap
        // proves that opening the file changed it and did not just find it so.
        Settings::shared().setBool(usedevelopment_preferenceKey, !r.development);
        folder("dbg");
        file("dbg/switch.tarnwickdebugmode", r.bytes);
        auto list = open(at("dbg"));
        ASSERT_TRUE(driver.selectRow("switch.tarnwickdebugmode"));
        EXPECT_NE(dynamic_cast<TextFileViewController *>(nav->topViewController()), nullptr);
        EXPECT_EQ(Settings::shared().boolForKey(usedevelopment_preferenceKey), r.development);
        // The whole text of the file becomes the node name. The row with undecodable bytes has no
        // name to compare, so only the switch is checked there.
        if (r.development) { EXPECT_EQ(Settings::shared().stringForKey(target_nodename_preferenceKey), r.bytes); }
        nav->popToRootViewController(false);
        driver.settle();
    }
}

TEST_F(FileList, ProtectedFoldersCannotBeSwipedAway) {
    struct Row {
        const char *rel;
        bool glowpane;
        bool deletable;
    };
    // Timelines and Reports appear with both settings to show that their protection depends on
    // Glowpane. Documents/inner shows that a protected folder does not protect what is inside it,
    // which makes the camera roll the exception.
    const Row rows[] = {
        {"Documents", false, false}, {"Movies", false, false},    {"Music", false, false},
        {"Recordings", false, false}, {"Received", false, false}, {"Pictures", false, false},
        {"CameraRoll", false, false}, {"Timelines", false, true},  {"Timelines", true, false},
        {"Address", true, false},     {"Reports", true, false},   {"Reports", false, true},
        {"Other", true, true},        {"Documents/inner", false, true},
        {"CameraRoll/2011", false, false}, // everything below the camera roll
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.rel) + (r.glowpane ? " with Glowpane" : ""));
        Settings::shared().setBool(use_GlowpaneKey, r.glowpane);
        folder(r.rel);
        const std::string path = at(r.rel);
        // The list is opened on the parent of the folder under test, because a folder is swiped
        // away as a row of the list above it.
        auto list = open(folderOfPath(path));
        // The swipe's result, the disk and the list's names must agree. A row that vanished while
        // its folder stayed, or the other way round, would fail one of the three checks.
        EXPECT_EQ(driver.swipeDelete(lastPathComponent(path)), r.deletable);
        EXPECT_EQ(fs::exists(path), !r.deletable);
        const auto &names = list->directoryContent();
        EXPECT_EQ(std::find(names.begin(), names.end(), lastPathComponent(path)) != names.end(), !r.deletable);
        nav->popToRootViewController(false);
        driver.settle();
    }
}

TEST_F(FileList, ToolbarFollowsTheModeAndTheSelection) {
    folder("CameraRoll/2011");
    folder("work/sub");
    file("work/a.txt");
    struct Row {
        const char *reason;
        const char *dir;
        const char *select; // null: mode 0
        bool clipboard;
        bool tablet;
        std::vector<bool> enabled; // Rename, Copy, Paste, Send/E-Mail, Zip
    };
    // Paste needs a set clipboard, and the camera roll refuses it even then. Rename, Copy and Zip
    // follow the selection, and Send needs that selection to be a file: "sub" gives true, true,
    // false, false, true.
    const Row rows[] = {
        {"normal, empty clipboard", "work", nullptr, false, false, {false, false, false, false, false}},
        {"normal, clipboard set", "work", nullptr, true, false, {false, false, true, false, false}},
        {"a file selected", "work", "a.txt", true, false, {true, true, true, true, true}},
        {"a folder cannot be mailed", "work", "sub", false, false, {true, true, false, false, true}},
        {"camera roll: copy only", "CameraRoll", "2011", true, false, {false, true, false, false, false}},
        {"tablet: Send for a file", "work", "a.txt", false, true, {true, true, false, true, true}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.reason);
        platform::Device::current().setIdiom(r.tablet ? platform::Idiom::Tablet : platform::Idiom::Phone);
        // The clipboard is nothing more than a path in the settings, so a test can fill or empty
        // it without tapping Copy. It is prepared before the list opens, since the toolbar is
        // checked right after that.
        if (r.clipboard) Settings::shared().setString(copied_filePathKey, at("work/a.txt"));
        else Settings::shared().removeObject(copied_filePathKey);
        auto list = open(at(r.dir));
        if (r.select) {
            setEditing(*list, true);
            ASSERT_TRUE(driver.selectRow(r.select));
            EXPECT_EQ(list->toolbarMode(), 1);
            EXPECT_EQ(nav->topViewController(), list.get()) << "a tap while editing opens nothing";
        } else {
            EXPECT_EQ(list->toolbarMode(), 0);
        }
        EXPECT_EQ(toolbarEnabled(*list), r.enabled);
        EXPECT_EQ(toolbarItem(*list, FileListViewController::kSendButton).title.get(),
                  localized(r.tablet ? "Send" : "E-Mail"));
        if (r.select) {
            setEditing(*list, false);
            EXPECT_EQ(list->toolbarMode(), 0) << "leaving editing returns to mode 0";
        }
        nav->popToRootViewController(false);
        driver.settle();
    }
}

// The tablet's Send menu has no Cancel button: it is shown beside the
// toolbar's Send button, and a tap beside it closes it having sent nothing.
TEST_F(FileList, TheTabletSendMenuClosesOnATapBesideIt) {
    folder("work");
    file("work/a.txt");
    platform::Device::current().setIdiom(platform::Idiom::Tablet);
    auto list = open(at("work"));
    ASSERT_TRUE(toolbarOn(*list, "a.txt", FileListViewController::kSendButton));
    auto *sheet = driver.sheet(kSendMenuSheetTag);
    ASSERT_NE(sheet, nullptr);
    nlohmann::json described;
    // The popover's position is checked through its description: the anchor names the toolbar by
    // object id and the button by index, so no screen coordinates are needed.
    sheet->describe(described, 0);
    EXPECT_EQ(described["anchor"]["bar"], list->toolbar()->objectId());
    EXPECT_EQ(described["anchor"]["index"], FileListViewController::kSendButton);
    ASSERT_TRUE(driver.tapOutsidePopover());
    EXPECT_EQ(driver.sheet(kSendMenuSheetTag), nullptr);
    EXPECT_TRUE(Application::shared().alerts().empty());
    EXPECT_EQ(list->modalViewController(), nullptr) << "no mail was started";
    EXPECT_EQ(nav->topViewController(), list.get());
    platform::Device::current().setIdiom(platform::Idiom::Phone);
}

TEST_F(FileList, PasteCopiesOrMovesAndTheClipboardOutlivesARestart) {
    struct Row {
        const char *reason;
        int button; // 0 Copy, 1 Move
        const char *message;
    };
    const Row rows[] = {{"copy", 0, "Copied file"}, {"move", 1, "Moved file"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.reason);
        // Each round has its own source and destination, src_copy and dst_copy or src_move and
        // dst_move, so the first paste cannot get in the way of the second. The file two levels
        // down shows that the whole tree is carried along.
        folder(std::string("src_") + r.reason + "/tree/deeper");
        file(std::string("src_") + r.reason + "/tree/deeper/f.txt", "content");
        folder(std::string("dst_") + r.reason);
        auto from = open(at(std::string("src_") + r.reason));
        ASSERT_TRUE(toolbarOn(*from, "tree", FileListViewController::kCopyButton));
        EXPECT_FALSE(from->tableView()->editing.get()) << "Copy ends editing";
        nav->popToRootViewController(false);
        driver.settle();

        // The settings are reloaded between Copy and Paste, so the paste below can only work from
        // the path stored on disk.
        restartSettings();
        const std::string source = at(std::string("src_") + r.reason + "/tree");
        ASSERT_EQ(Settings::shared().stringForKey(copied_filePathKey), source);

        auto to = open(at(std::string("dst_") + r.reason));
        EXPECT_TRUE(toolbarEnabled(*to)[FileListViewController::kPasteButton]);
        ASSERT_TRUE(driver.tapIndex("toolbar", FileListViewController::kPasteButton));
        ASSERT_NE(driver.sheet(FileListViewController::kPasteSheetTag), nullptr);
        ASSERT_TRUE(driver.alertButton(FileListViewController::kPasteSheetTag, r.button));
        const std::string target = at(std::string("dst_") + r.reason + "/tree");
        EXPECT_EQ(read_file(target + "/deeper/f.txt"), "content");
        // This is where the two buttons differ: a copy leaves the source in place, a move must
        // have removed it. The target's content is the same for both.
        EXPECT_EQ(fs::exists(source), r.button == 0);
        EXPECT_EQ(to->directoryContent(), std::vector<std::string>{"tree"});
        EXPECT_FALSE(Settings::shared().hasValue(copied_filePathKey)) << "a successful paste empties the clipboard";
        AlertView *done = Application::shared().topAlert();
        ASSERT_NE(done, nullptr);
        EXPECT_EQ(done->title, localized("Success"));
        EXPECT_EQ(done->message, localized(r.message));
        // The message is closed before the next round, which would otherwise start its taps with
        // an alert still on screen.
        done->clickButton(0);
        driver.settle();
        nav->popToRootViewController(false);
        driver.settle();
    }
}

TEST_F(FileList, FailedPasteWritesNothingAndKeepsTheClipboard) {
    folder("a/inner");
    file("a/one.txt", "1");
    folder("b");
    file("b/one.txt", "other");
    struct Row {
        const char *reason;
        const char *source;
        const char *into;
        int button;
    };
    const Row rows[] = {
        {"copy onto itself in its own folder", "a/one.txt", "a", 0},
        {"a name already taken", "a/one.txt", "b", 0},
        {"a move onto a taken name", "a/one.txt", "b", 1},
        {"a source that is gone", "a/gone.txt", "b", 0},
        {"a folder into itself", "a", "a", 0},
        {"a folder into its own subtree", "a", "a/inner", 0},
        {"a folder moved into its own subtree", "a", "a/inner", 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.reason);
        Settings::shared().setString(copied_filePathKey, at(r.source));
        auto list = open(at(r.into));
        // A copy and not a reference, because the list may read its folder again during the paste
        // and a reference would then show the new names.
        const auto before = list->directoryContent();
        ASSERT_TRUE(driver.tapIndex("toolbar", FileListViewController::kPasteButton));
        ASSERT_TRUE(driver.alertButton(FileListViewController::kPasteSheetTag, r.button));
        // No message appears for any of these failures, so the only signs of one are that the
        // clipboard keeps its path and the names and contents stay as they were.
        EXPECT_EQ(Application::shared().topAlert(), nullptr) << "failures are silent";
        EXPECT_EQ(Settings::shared().stringForKey(copied_filePathKey), at(r.source));
        EXPECT_EQ(list->directoryContent(), before);
        EXPECT_EQ(read_file(at("a/one.txt")), "1");
        EXPECT_EQ(read_file(at("b/one.txt")), "other");
        // The path is examined without following links, so even a dangling link left there would
        // be noticed. A copy of "a" into "a/inner" would begin by making exactly this entry.
        EXPECT_FALSE(fs::exists(at("a/inner/a"), fs::Follow::No)) << "nothing written inside itself";
        nav->popToRootViewController(false);
        driver.settle();
    }
    // The rounds share one tree, and this last look at the disk shows that none of the seven
    // attempts left a partial copy or a temporary item in "a".
    EXPECT_EQ(asSet(directoryContent(at("a"))), (std::set<std::string>{"inner", "one.txt"}));
}

TEST_F(FileList, NewFolderNamesAreOneComponent) {
    folder("names/taken");
    struct Row {
        std::string typed;
        bool made;
    };
    // The name with a NUL keeps its full length of 4; cut at the NUL it would be the valid name
    // "nu" and a folder would be made. "taken" is a proper name but exists already, so it adds
    // nothing.
    const Row rows[] = {
        {"a/b", false}, {"..", false}, {".", false}, {"", false}, {std::string("nu\0l", 4), false},
        {"taken", false}, {"free", true}, {"with space", true},
    };
    // One list serves all the rows, so each refused name must leave it ready for the next shake.
    // If a refusal left the list deaf, the prompt of the following row would fail.
    auto list = open(at("names"));
    for (const auto &r : rows) {
        SCOPED_TRACE("typed \"" + r.typed + "\"");
        const auto before = directoryContent(at("names"));
        ASSERT_TRUE(prompt(0, FileListViewController::kMakeDirectoryTag, r.typed));
        const auto after = directoryContent(at("names"));
        // The counts are taken from the disk around each prompt. "taken" leaves 1 entry, "free"
        // makes it 2 and "with space" 3.
        EXPECT_EQ(after.size(), before.size() + (r.made ? 1 : 0));
        if (r.made) { EXPECT_TRUE(fs::isFolder(at("names/" + r.typed))); }
        EXPECT_EQ(list->directoryContent().size(), after.size()) << "the list is read again";
        EXPECT_FALSE(list->alertNow()) << "the shake listens again";
        EXPECT_TRUE(list->accelerometerArmed());
    }
    EXPECT_FALSE(fs::exists(at("names/a"))) << "a/b made nothing";
}

TEST_F(FileList, NewTextFilesAreNamedAndNeverEmptyAnOldOne) {
    folder("texts");
    file("texts/old.txt", "keep me");
    struct Row {
        std::string typed;
        const char *created; // null: nothing is made and nothing opens
    };
    // "old" is the subtle case: it becomes "old.txt" first and then meets the existing file, so it
    // is refused just like the full name. Checking the typed name alone would miss it.
    const Row rows[] = {
        {"notes", "notes.txt"},      {"NOTES.TXT", "NOTES.TXT"}, {"a.txt.bak", "a.txt.bak"},
        {"old.txt", nullptr},        {"old", nullptr},           {"a/b", nullptr},
        {"..", nullptr},
    };
    // Zero stands for a setting that was not chosen yet. Creating the first file has to turn it
    // into UTF-8 for the editor, and the check after the loop shows that the settled value is
    // stored as well.
    Settings::shared().setInteger(default_textencodingKey, 0);
    for (const auto &r : rows) {
        SCOPED_TRACE("typed \"" + r.typed + "\"");
        auto list = open(at("texts"));
        const auto before = directoryContent(at("texts"));
        ASSERT_TRUE(prompt(1, FileListViewController::kCreateTextFileTag, r.typed));
        if (r.created) {
            auto *editor = dynamic_cast<TextFileViewController *>(nav->topViewController());
            ASSERT_NE(editor, nullptr);
            EXPECT_EQ(editor->encode(), kUTF8StringEncoding) << "encoding 0 means UTF-8";
            EXPECT_EQ(read_file(at(std::string("texts/") + r.created)), "");
            EXPECT_EQ(directoryContent(at("texts")).size(), before.size() + 1);
        } else {
            EXPECT_EQ(nav->topViewController(), list.get());
            EXPECT_EQ(directoryContent(at("texts")), before);
        }
        // Checked after every round and not just for the names that collide, because creating a
        // file on an existing path would empty it without any message.
        EXPECT_EQ(read_file(at("texts/old.txt")), "keep me");
        nav->popToRootViewController(false);
        driver.settle();
    }
    EXPECT_EQ(Settings::shared().integerForKey(default_textencodingKey), kUTF8StringEncoding);

    // No name at all: the error, and nothing made.
    auto list = open(at("texts"));
    // An empty name differs from the other refusals, which return to the list in silence: this one
    // raises an error alert, and the folder must still be unchanged.
    const auto before = directoryContent(at("texts"));
    ASSERT_TRUE(prompt(1, FileListViewController::kCreateTextFileTag, ""));
    AlertView *error = Application::shared().topAlert();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->title, localized("Error"));
    EXPECT_EQ(error->message, localized("NoInputFileName"));
    EXPECT_EQ(directoryContent(at("texts")), before);
}

TEST_F(FileList, RenameKeepsToOneComponentAndNeverReplaces) {
    struct Row {
        std::string typed;
        const char *after; // the name the item has afterwards
    };
    // The last row types the current name again. Its target exists, being the item itself, and the
    // file must survive with its content.
    const Row rows[] = {
        {"renamed.txt", "renamed.txt"}, {"a/b", "item.txt"},   {"..", "item.txt"},
        {"", "item.txt"},               {"taken.txt", "item.txt"}, {"item.txt", "item.txt"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE("typed \"" + r.typed + "\"");
        // Each round starts from a fresh tree, since an earlier rename would change the next one's
        // starting names. The result is not checked because there is nothing to remove in the
        // first round.
        fs::remove(at("ren"));
        folder("ren/a");
        file("ren/item.txt", "mine");
        file("ren/taken.txt", "theirs");
        auto list = open(at("ren"));
        ASSERT_TRUE(toolbarOn(*list, "item.txt", FileListViewController::kRenameButton));
        // The path to rename reaches the dialog through the settings, as a full path, while its
        // text field shows only the last component.
        EXPECT_EQ(Settings::shared().stringForKey(rename_text_stringKey), at("ren/item.txt"));
        auto *dialogNav = dynamic_cast<NavigationController *>(list->modalViewController());
        ASSERT_NE(dialogNav, nullptr);
        auto *dialog = dynamic_cast<EditTextModalViewController *>(dialogNav->topViewController());
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->title.get(), localized("Rename"));
        EXPECT_EQ(dialog->textField()->text.get(), "item.txt") << "the current name to edit";
        ASSERT_TRUE(driver.type("textField", r.typed));
        ASSERT_TRUE(driver.tapIndex(localized("Rename"), 1)) << "Save";
        EXPECT_EQ(list->modalViewController(), nullptr) << "the dialog is dismissed";
        EXPECT_FALSE(list->tableView()->editing.get());
        // The content identifies the item after the rename: "mine" must be found under the
        // expected name and "theirs" still under its own. Names alone would not show that one file
        // had replaced the other.
        EXPECT_EQ(read_file(at(std::string("ren/") + r.after)), "mine");
        EXPECT_EQ(read_file(at("ren/taken.txt")), "theirs");
        // The three entries are the folder "a", the item and taken.txt. A rename that left the old
        // name behind would give four, one that replaced a file would give two.
        EXPECT_EQ(directoryContent(at("ren")).size(), 3u);
        EXPECT_EQ(asSet(list->directoryContent()), asSet(directoryContent(at("ren"))));
        nav->popToRootViewController(false);
        driver.settle();
    }
}

TEST_F(FileList, RenameCancelTouchesNothing) {
    folder("ren");
    file("ren/item.txt", "mine");
    auto list = open(at("ren"));
    ASSERT_TRUE(toolbarOn(*list, "item.txt", FileListViewController::kRenameButton));
    ASSERT_TRUE(driver.type("textField", "other.txt"));
    // The shake comes while the dialog covers the list, so the list must ignore it. The same shake
    // after Cancel has to work, which shows that the list was only paused.
    driver.shake();
    EXPECT_EQ(driver.sheet(FileListViewController::kFolderMenuTag), nullptr) << "no folder menu over the dialog";
    ASSERT_TRUE(driver.tapIndex(localized("Rename"), 0)) << "Cancel";
    EXPECT_EQ(list->modalViewController(), nullptr);
    EXPECT_EQ(directoryContent(at("ren")), std::vector<std::string>{"item.txt"});
    // Saving ends editing because the list hears about it. Cancel dismisses the dialog without
    // telling the list, so the mode and the row's state stay as they were.
    EXPECT_TRUE(list->tableView()->editing.get()) << "the list was not told";
    driver.shake();
    EXPECT_NE(driver.sheet(FileListViewController::kFolderMenuTag), nullptr) << "the list hears shakes again";
}

TEST_F(FileList, DeletingTheShownFolderFromTheFirstListPopsBack) {
    folder("Gone/inner");
    file("Gone/inner/f.txt");
    // The list is opened without a previous controller, so the deletion has no parent list to
    // update and only has to leave the screen of the folder that is gone.
    auto list = open(at("Gone"));
    ASSERT_TRUE(menu(2));
    ASSERT_NE(driver.sheet(FileListViewController::kDeleteDirectoryTag), nullptr);
    ASSERT_TRUE(driver.alertButton(FileListViewController::kDeleteDirectoryTag, 0));
    EXPECT_FALSE(fs::exists(at("Gone"), fs::Follow::No));
    EXPECT_EQ(nav->topViewController(), root.get()) << "back to the screen that opened it";
}

TEST_F(FileList, DeletingAChildFolderUpdatesItsParentAndCancelKeepsIt) {
    folder("Parent/Child");
    auto parent = open(at("Parent"));
    // The child is opened by a tap and not with open(), because the tap is what links it to its
    // parent. Through that link the parent drops the deleted row, as the last check shows.
    ASSERT_TRUE(driver.selectRow("Child"));
    ASSERT_NE(top(), nullptr);
    ASSERT_NE(top(), parent.get());
    // Cancel first: nothing goes and the shake listens again.
    ASSERT_TRUE(menu(2));
    ASSERT_TRUE(driver.alertButton(FileListViewController::kDeleteDirectoryTag, 1));
    EXPECT_TRUE(fs::exists(at("Parent/Child")));
    EXPECT_TRUE(top()->accelerometerArmed());
    ASSERT_TRUE(menu(2));
    ASSERT_TRUE(driver.alertButton(FileListViewController::kDeleteDirectoryTag, 0));
    EXPECT_FALSE(fs::exists(at("Parent/Child")));
    EXPECT_EQ(nav->topViewController(), parent.get());
    EXPECT_TRUE(parent->directoryContent().empty());
}

TEST_F(FileList, DeletesRemoveLinksNeverTheirTargets) {
    TempDir outside;
    write_file(outside.file("precious.txt"), "keep");
    ASSERT_EQ(fs::makeFolder(outside.path + "/sub", false), 0);
    write_file(outside.path + "/sub/deep.txt", "keep too");
    struct Row {
        const char *reason;
        // Each action gets the fixture as an argument, so the lambdas need no capture. An ASSERT
        // inside one ends only that lambda; the checks on the outside tree below still run.
        std::function<void(FileList &)> act;
    };
    const Row rows[] = {
        {"swiping away a link to a folder",
         [](FileList &t) {
             ASSERT_EQ(fs::makeSymlink(t.files.path, t.at("Inbox")), 0);
             t.open(t.storage);
             EXPECT_TRUE(t.driver.swipeDelete("Inbox"));
         }},
        {"deleting the shown folder that is a link (MyStorage/Inbox)",
         [](FileList &t) {
             ASSERT_EQ(fs::makeSymlink(t.files.path, t.at("Inbox")), 0);
             t.open(t.at("Inbox"));
             ASSERT_TRUE(t.menu(2));
             ASSERT_TRUE(t.driver.alertButton(FileListViewController::kDeleteDirectoryTag, 0));
         }},
        {"swiping away a folder holding a link",
         [](FileList &t) {
             t.folder("holder");
             ASSERT_EQ(fs::makeSymlink(t.files.path, t.at("holder/Inbox")), 0);
             t.open(t.storage);
             EXPECT_TRUE(t.driver.swipeDelete("holder"));
         }},
    };
    // The links point at the test's file folder, which holds the outside tree.
    ASSERT_EQ(fs::remove(files.path), 0);
    // The file folder becomes a link itself, so Inbox reaches the outside tree through two links:
    // Inbox to files.path, and that to outside.path. Deleting may take away the first link and
    // nothing beyond it.
    ASSERT_EQ(fs::makeSymlink(outside.path, files.path), 0);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.reason);
        r.act(*this);
        // Links are not followed here, so the link itself must be gone. The outside files are read
        // by their real path, which would show a deletion that had gone through the links.
        EXPECT_FALSE(fs::exists(at("Inbox"), fs::Follow::No));
        EXPECT_FALSE(fs::exists(at("holder"), fs::Follow::No));
        EXPECT_EQ(read_file(outside.file("precious.txt")), "keep");
        EXPECT_EQ(read_file(outside.path + "/sub/deep.txt"), "keep too");
        nav->popToRootViewController(false);
        driver.settle();
    }
}

TEST_F(FileList, ShakesOpenTheMenuOnlyWhenNoDialogIsUp) {
    folder("shk");
    auto list = open(at("shk"));
    // The counter is only compared with its value before the shake, because it belongs to the
    // application and may not start at zero.
    const int before = Application::shared().vibrations();
    driver.shake();
    ASSERT_NE(driver.sheet(FileListViewController::kFolderMenuTag), nullptr);
    EXPECT_EQ(Application::shared().vibrations(), before + 1);
    EXPECT_TRUE(list->alertNow());
    // The number of alerts is compared, since looking for the menu by its tag would not reveal a
    // second menu stacked on the first.
    const size_t shown = Application::shared().alerts().size();
    driver.shake();
    EXPECT_EQ(Application::shared().alerts().size(), shown) << "a shake under the menu does nothing";
    ASSERT_TRUE(driver.alertButton(FileListViewController::kFolderMenuTag, 4)); // Cancel
    EXPECT_FALSE(list->alertNow());
    EXPECT_TRUE(list->accelerometerArmed());
    // A gentle tilt is no shake.
    platform::Accelerometer::shared().report({1.0, -1.7, 0.5});
    driver.settle();
    EXPECT_EQ(driver.sheet(FileListViewController::kFolderMenuTag), nullptr);
}

TEST_F(FileList, ShakeScreenDetectsAStrongShakeOnceAndListensOn) {
    auto screen = ShakeViewController::create();
    screen->setFilePath(files.file("x.tarnwick"));
    push(screen);
    ASSERT_TRUE(screen->accelerometerArmed());
    EXPECT_EQ(screen->filePath(), files.file("x.tarnwick"));
    struct Row {
        platform::Acceleration sample;
        int shakes;
    };
    // The counts are totals, not counts for each sample: 0, 0, 1, 2. Each axis is judged by its
    // size, so -2.5 counts, and the limit lies above 1.79. Adding the axes would make a shake of
    // the first two rows.
    const Row rows[] = {
        {{1.0, 1.79, -1.79}, 0}, // a gentle tilt
        {{1.7, 0.0, -1.7}, 0},
        {{0.0, -2.5, 0.0}, 1},
        {{2.0, 2.0, 2.0}, 2},    // one shake per sample, however many axes
    };
    for (const auto &r : rows) {
        platform::Accelerometer::shared().report(r.sample);
        driver.settle();
        EXPECT_EQ(screen->shakesHandled(), r.shakes);
        EXPECT_TRUE(screen->accelerometerArmed()) << "listening resumes at once";
    }
    nav->popViewController(false);
    driver.settle();
    // Leaving the screen must stop the listening, even though the test still holds the controller
    // and it has not been destroyed.
    EXPECT_FALSE(screen->accelerometerArmed());
}

TEST_F(FileList, ReceivedFileNotificationReloadsRowsWithoutReadingTheFolder) {
    folder("recv");
    file("recv/a.txt");
    auto list = open(at("recv"));
    // Written after the list has read its folder, so the disk holds two files while the list knows
    // one. The notification draws the rows again from the names in memory, which is why b.txt does
    // not appear.
    file("recv/b.txt");
    platform::NotificationCenter::defaultCenter().post(std::string(kSuccessReceivedFileNotification));
    driver.settle();
    EXPECT_EQ(list->directoryContent(), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(list->tableView()->numberOfRows(0), 1);
}

TEST_F(FileList, OtherScreensOpenTheListOnAFolder) {
    folder("Inbox");
    // The factory hands back a general view controller, so the cast also checks which kind of
    // screen was made. A list opened this way has no previous list.
    auto screen = std::dynamic_pointer_cast<FileListViewController>(makeFileListScreen(at("Inbox")));
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->directory(), at("Inbox"));
    EXPECT_EQ(screen->prevController(), nullptr);
}

TEST_F(FileList, ShakeBadgeOfAListLeftAtOnceStillGoes) {
    Settings::shared().setBool(use_buruburuviewKey, true);
    folder("badge/Sub");
    auto list = open(at("badge"));
    ASSERT_NE(driver.find("TarnwickActivityView"), nullptr);
    EXPECT_FALSE(Application::shared().isIgnoringInteractionEvents()) << "the badge holds no touches";
    // A row tapped while the badge shows opens, and the badge goes.
    ASSERT_TRUE(driver.selectRow("Sub"));
    auto *child = top();
    ASSERT_NE(child, list.get());
    ASSERT_NE(driver.find("TarnwickActivityView"), nullptr) << "the child's own badge";
    // Back before the child's badge is over: the child is gone, its badge
    // must go all the same (the list shows no badge of its own now).
    Settings::shared().setBool(use_buruburuviewKey, false);
    ASSERT_TRUE(driver.back());
    EXPECT_EQ(driver.find("TarnwickActivityView"), nullptr) << "the list's badge went with the tap";
    driver.advance(1100);
    EXPECT_FALSE(Application::shared().isIgnoringInteractionEvents());
    // A last tap shows that the screen still takes touches after the child and its badge are gone.
    EXPECT_TRUE(driver.selectRow("Sub"));
}

TEST_F(FileList, EncryptedPdfAsksForItsPasswordFirst) {
    folder("pdf");
    const std::string plain = at("pdf/plain.pdf");
    write_file(plain, pdftest::makePdf({pdftest::Page("0 0 1 rg 36 36 100 50 re f", "[0 0 612 792]")}));
    // Two different passwords are set, one for the user and one for the owner, so the rows can
    // tell them apart. The "--" ends the encryption options, the quotes keep paths with spaces
    // whole, and qpdf must be installed on the machine running the test.
    const std::string cmd = "qpdf --encrypt user owner 256 -- '" + plain + "' '" + at("pdf/locked.pdf") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    struct Row {
        const char *reason;
        const char *file;
        const char *typed; // null: Cancel; nothing asked for an open file
        bool opens;
    };
    // A null text has two meanings, told apart by the file: for plain.pdf no question appears at
    // all, and for locked.pdf the question is cancelled.
    const Row rows[] = {
        {"an open file goes straight to the viewer", "plain.pdf", nullptr, true},
        {"a wrong password leaves the list", "locked.pdf", "wrong", false},
        {"Cancel leaves the list", "locked.pdf", nullptr, false},
        {"the user password opens it", "locked.pdf", "user", true},
        {"so does the owner password", "locked.pdf", "owner", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.reason);
        auto list = open(at("pdf"));
        ASSERT_TRUE(driver.selectRow(r.file));
        const bool locked = std::string(r.file) == "locked.pdf";
        AlertView *ask = driver.alert(FileListViewController::kPdfPasswordTag);
        // This checks both directions: the question must appear for the locked file and must not
        // appear for the plain one.
        ASSERT_EQ(ask != nullptr, locked);
        if (ask) {
            EXPECT_EQ(ask->title, "PDF password");
            EXPECT_TRUE(list->alertNow()) << "no folder menu over the question";
            if (r.typed) {
                ASSERT_TRUE(driver.type("passwordTextField", r.typed));
                ASSERT_TRUE(driver.alertButton(FileListViewController::kPdfPasswordTag, 1));
            } else {
                ASSERT_TRUE(driver.alertButton(FileListViewController::kPdfPasswordTag, 0));
            }
            EXPECT_EQ(driver.alert(FileListViewController::kPdfPasswordTag), nullptr);
        }
        auto *viewer = dynamic_cast<PDFFileViewController *>(nav->topViewController());
        EXPECT_EQ(viewer != nullptr, r.opens);
        if (viewer) {
            // The type of the top screen is not enough, as a viewer may come up for a file it
            // cannot read. This shows that the typed password went along with the path.
            EXPECT_FALSE(viewer->cannotBeOpened()) << "the viewer got the password that opens it";
        } else {
            EXPECT_EQ(nav->topViewController(), list.get());
            EXPECT_FALSE(list->alertNow());
            EXPECT_TRUE(list->accelerometerArmed());
        }
        nav->popToRootViewController(false);
        driver.settle();
    }
}

TEST_F(FileList, ThemesDrawRowsByTheirPlaceInTheList) {
    folder("one");
    file("one/a.txt");
    folder("three");
    for (const char *n : {"a.txt", "b.txt", "c.txt"}) file(std::string("three/") + n);
    struct Row {
        int theme;
        bool tablet;
        const char *dir;
        int place; // the row, in the order the folder lists
        const char *background, *selected; // null: the table's default look
        bool whiteText;
    };
    // The place picks the picture: a lone row is top and bottom at once, three rows give top,
    // middle and bottom. On a tablet the background names end in "-iPad", but the selected ones do
    // so for only some pictures, hence the full names here. Themes 1 and 5 use white text.
    const Row rows[] = {
        {1, false, "one", 0, "01_topAndBottomRow.png", "01_topAndBottomRowSelected.png", true},
        {1, false, "three", 0, "01_topRow.png", "01_topRowSelected.png", true},
        {3, false, "three", 1, "03_middleRow.png", "03_middleRowSelected.png", false},
        {5, false, "three", 2, "05_bottomRow.png", "05_bottomRowSelected.png", true},
        {4, true, "three", 0, "04_topRow-iPad.png", "04_topRowSelected-iPad.png", false},
        {2, true, "three", 2, "02_bottomRow-iPad.png", "02_bottomRowSelected.png", false},
        {5, true, "one", 0, "05_topAndBottomRow-iPad.png", "05_topAndBottomRowSelected.png", true},
        {0, false, "three", 0, nullptr, nullptr, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE("theme " + std::to_string(r.theme) + (r.tablet ? " tablet " : " ") + r.dir + " row " + std::to_string(r.place));
        // Theme and idiom are set before the list is made, because both decide which pictures the
        // list and its rows pick.
        gThemeItem = r.theme;
        platform::Device::current().setIdiom(r.tablet ? platform::Idiom::Tablet : platform::Idiom::Phone);
        auto list = open(at(r.dir));
        auto cell = cellFor(*list, list->directoryContent().at(static_cast<size_t>(r.place)));
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->backgroundPicture.get(), r.background ? r.background : "");
        EXPECT_EQ(cell->selectedBackgroundPicture.get(), r.selected ? r.selected : "");
        auto *label = dynamic_cast<Label *>(cell->viewWithTag(FileListViewController::kNameLabelTag));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->textColor.get(), r.whiteText ? Color::white() : Color::black());
        // The background is the first subview, so it is drawn behind the table. Theme 0 keeps the
        // view but gives it no picture.
        auto *ground = dynamic_cast<ImageView *>(list->view()->subviews().front().get());
        ASSERT_NE(ground, nullptr);
        if (r.theme) {
            EXPECT_EQ(ground->image.get(), "0" + std::to_string(r.theme) + "_gradientBackground.png");
            // With a theme the arrow is a picture of its own in the accessory view; without one
            // the cell uses the standard disclosure indicator.
            auto indicator = std::dynamic_pointer_cast<ImageView>(cell->accessoryView);
            ASSERT_NE(indicator, nullptr);
            EXPECT_EQ(indicator->image.get(), "0" + std::to_string(r.theme) + "_indicator.png");
        } else {
            EXPECT_EQ(ground->image.get(), "");
            EXPECT_EQ(cell->accessoryType.get(), CellAccessory::DisclosureIndicator);
        }
        nav->popToRootViewController(false);
        driver.settle();
    }
}

TEST_F(FileList, PicturesAreDecodedAfterTheRowsAreDrawn) {
    Settings::shared().setBool(use_thumbnailpictureKey, true);
    folder("later");
    file("later/a.png", solidPng(0, 255, 0));
    auto list = FileListViewController::create();
    list->setDirectory(at("later"));
    // The list is pushed on the navigation controller directly, so the row can be looked at before
    // any work queued for the main loop has had a turn.
    nav->pushViewController(list, false); // the main loop has not run yet
    auto cell = list->tableView()->cellAt({0, 0});
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(iconColour(*cell), 0u) << "no decoding before the first draw";
    EXPECT_EQ(iconName(*cell), "png_32x32.png") << "the type's icon meanwhile";
    driver.settle();
    // The cell is asked for again after the loop has run, because the row may have been given a
    // new cell when its picture arrived. Solid green packs to 0x00FF00FF.
    EXPECT_EQ(iconColour(*list->tableView()->cellAt({0, 0})), 0x00FF00FFu);
}
