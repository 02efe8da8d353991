// The viewers' mail of a link to a contact picked in the contact picker, the
// folder properties screen with its two name prompts, and document
// interaction: the tablet's preview and open-in menu with its copy, and the
// PDF viewer's properties button on a phone.

#include "Classes/AppScreens.h"
#include "Classes/ClientFile/ContactLinkMail.h"
#include "Classes/ClientFile/DirPropertiesViewController.h"
#include "Classes/ClientFile/DocumentMenu.h"
#include "Classes/ClientFile/FileListSending.h"
#include "Classes/ClientFile/FileListViewController.h"
#include "Classes/ClientFile/FileOperations.h"
#include "Classes/ClientFile/ImageFileViewController.h"
#include "Classes/ClientFile/PDFFileViewController.h"
#include "Classes/ClientFile/PropertiesScreens.h"
#include "Classes/ClientFile/TextFileViewController.h"
#include "Classes/ClientFile/WebViewController.h"
#include "Classes/ServedPaths.h"
#include "platform/core/Device.h"
#include "platform/misc/DocumentInteraction.h"
#include "platform/misc/OfficeConverter.h"
#include "platform/misc/Pasteboard.h"
#include "platform/social/PeoplePicker.h"
#include "tests/Classes/viewer_fixture.h"

#include <filesystem>

using namespace platform::ui;
using namespace tarn;
namespace stdfs = std::filesystem;

namespace {

// One call of the fake relay: the address and the text it was given. Nothing leaves the process.
struct Mailed {
    std::string to, body;
};

// Sets up a served folder, an address book of two contacts and a relay that records mails instead
// of sending them. A test shows a viewer, picks an address in the contact picker, then looks at
// `mailed`, at the links in `share` and at the texts on the screen.
struct ViewerMail : ViewerScreen {
    std::vector<Mailed> mailed;
    std::string share;
    void SetUp() override {
        // The base goes first: it puts the private home in force before the served paths below are
        // asked for.
        ViewerScreen::SetUp();
        registerAppScreens(); // the PDF viewer's layout
        stdfs::create_directories(getPublicHtmlPath());
        share = getSharePath();
        // A fixed answer, so that the outcome does not hang on the network of the machine running
        // the tests.
        sendingHooks().internetConnectionStatus = [] { return 1; };
        // Calls `done` before it returns, so the outcome reaches the viewer within the same call.
        // It holds `this`, which is why TearDown has to take it out of the shared hooks again.
        sendingHooks().relayMail = [this](const std::string &to, const std::string &body, RelayMailDone done) {
            mailed.push_back({to, body});
            done({true, 200, ""});
        };
        stdfs::create_directories(home.file("AddressBook"));
        // Hana's card holds a mail address, an EMAIL value without an at sign and a phone number,
        // so one contact serves both the accepted and the refused pick. The N field gives the
        // family name first: "Friend;Hana" is shown as "Hana Friend".
        home.write("AddressBook/friends.vcf",
                   "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Friend;Hana;;;\r\nEMAIL:hana@example.org\r\n"
                   "EMAIL:not-an-address\r\nTEL:+81 3 1234 5678\r\nEND:VCARD\r\n"
                   "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Able;Ken;;;\r\nEMAIL:ken@example.com\r\nEND:VCARD\r\n");
    }
    void TearDown() override {
        // The hooks outlive the test while the relay set above points into this fixture, so they
        // are put back to their defaults before it is destroyed.
        sendingHooks() = SendingHooks{};
        // The device is shared by the whole process. Putting the phone back here rather than in
        // the tablet tests also covers a test that left early on a failed ASSERT.
        platform::Device::current().setIdiom(platform::Idiom::Phone);
        ViewerScreen::TearDown();
    }
    // The contact picker presented over the screen, or null when nothing is presented or what is
    // presented is something else.
    platform::social::PeoplePickerNavigationController *picker(ViewController &screen) const {
        return dynamic_cast<platform::social::PeoplePickerNavigationController *>(screen.modalViewController());
    }
    bool shows(const std::string &text) const {
        auto texts = driver.visibleTexts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
};

// A file list as the folder properties screen sees it.
struct CountingList : FakeFileList {
    // Counts how often the list was told that its folder changed, apart from the `reloads` of the
    // base.
    int changes = 0;
    void directoryChanged() override { ++changes; }
};

} // namespace

// Runs one flow through three viewers: toolbar button, contact, address, then a recorded mail, a
// link in the share folder and an alert.
TEST_F(ViewerMail, EachViewerMailsALinkToTheAddressPickedInThePicker) {
    files.write("photo 1.png", "picture");
    files.write("notes.txt", "text");
    files.write("report.doc", "document");
    struct Row {
        const char *why;
        std::string file;
        std::function<std::shared_ptr<ViewController>(const std::string &)> make;
        std::function<void(ViewController &)> send;
        std::pair<std::string, std::string> alert; // title, message
    };
    // The factories cast to the common base so that one function type fits each viewer. The blank
    // in "photo 1.png" takes such a name through both the mail text and the link.
    const Row rows[] = {
        {"the picture viewer", "photo 1.png",
         [](const std::string &p) { auto v = ImageFileViewController::create(); v->setFilePath(p); return std::static_pointer_cast<ViewController>(v); },
         [](ViewController &v) { dynamic_cast<ImageFileViewController &>(v).sendFile(); },
         {"The mail has been sent.", "Done"}},
        {"the text viewer", "notes.txt",
         [](const std::string &p) { auto v = TextFileViewController::create(); v->setTextFile(p); return std::static_pointer_cast<ViewController>(v); },
         [](ViewController &v) { dynamic_cast<TextFileViewController &>(v).sendFile(); },
         {"Done", "The mail has been sent."}},
        {"the document viewer", "report.doc",
         [](const std::string &p) { auto v = WebViewController::create(); v->setFilePath(p); return std::static_pointer_cast<ViewController>(v); },
         [](ViewController &v) { dynamic_cast<WebViewController &>(v).sendFile(); },
         {"The mail has been sent.", "Done"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        // Each row expects exactly one mail, so those of the row before must go.
        mailed.clear();
        auto screen = row.make(files.file(row.file));
        push(screen);
        // The layout binds the mail to the toolbar.
        ASSERT_FALSE(nav->toolbarHidden());
        ASSERT_EQ(screen->toolbarItems.get().size(), 2u);
        // The mail button is the last of the two items. The size is asserted first because back()
        // on an empty vector is undefined.
        screen->toolbarItems.get().back()->action();
        driver.settle();
        auto *shown = picker(*screen);
        ASSERT_NE(shown, nullptr) << "the contact picker is presented";
        // Both cards are listed, and Hana comes first although Able sorts before Friend: the order
        // is not that of the family names.
        ASSERT_EQ(shown->people().size(), 2u);
        EXPECT_EQ(platform::social::PeoplePickerNavigationController::displayName(shown->people()[0]), "Hana Friend");
        ASSERT_TRUE(driver.selectRow("Hana Friend"));
        EXPECT_TRUE(shows("hana@example.org"));
        EXPECT_FALSE(shows("+81 3 1234 5678")) << "only e-mail addresses are offered";
        ASSERT_TRUE(driver.selectRow("hana@example.org"));
        EXPECT_EQ(screen->modalViewController(), nullptr) << "the picker is dismissed";
        ASSERT_EQ(mailed.size(), 1u);
        EXPECT_EQ(mailed[0].to, "hana@example.org");
        // The expected text is built by the same function from the file's full path and the link
        // host, so this checks which file and host were used, not the wording.
        EXPECT_EQ(mailed[0].body, relayMailText(files.file(row.file), relayMailLinkHost()));
        // The file is served through a symbolic link under its own name. read_symlink gives the
        // link's stored target, which must be the file's full path, not a copy's.
        EXPECT_TRUE(stdfs::is_symlink(share + "/" + row.file));
        EXPECT_EQ(stdfs::read_symlink(share + "/" + row.file).string(), files.file(row.file));
        EXPECT_TRUE(shows(row.alert.first));
        EXPECT_TRUE(shows(row.alert.second));
        // Drops the alert and the viewer still on show, then builds a new stack over the same
        // root, so the next row starts with nothing in front of it.
        Application::shared().reset();
        nav = std::make_shared<NavigationController>(root);
        Application::shared().setRootViewController(nav);
        driver.settle();
    }
}

// Two ways out of the picker that must leave no trace: no mail, no link in the share folder and no
// message of success.
TEST_F(ViewerMail, AValueThatIsNotAnAddressOrACancelSendsNothing) {
    files.write("photo.png", "picture");
    auto viewer = ImageFileViewController::create();
    viewer->setFilePath(files.file("photo.png"));
    push(viewer);
    struct Row {
        const char *why;
        std::function<void()> act;
    };
    const Row rows[] = {
        {"a contact value without an at sign", [&] {
             // A failed ASSERT returns from this lambda alone; the checks after row.act() in the
             // loop still run.
             ASSERT_TRUE(driver.selectRow("Hana Friend"));
             ASSERT_TRUE(driver.selectRow("not-an-address"));
         }},
        {"Cancel", [&] { picker(*viewer)->cancel(); }},
    };
    // Both rows use the same viewer without a reset, so the second also shows that a refused pick
    // leaves it able to present the picker again.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        viewer->sendFile();
        driver.settle();
        ASSERT_NE(picker(*viewer), nullptr);
        row.act();
        driver.settle();
        EXPECT_EQ(viewer->modalViewController(), nullptr) << "the picker is closed";
        EXPECT_TRUE(mailed.empty());
        // exists() follows links, and the picture itself is there, so a link left in the share
        // folder would be found.
        EXPECT_FALSE(stdfs::exists(share + "/photo.png"));
        EXPECT_FALSE(shows("The mail has been sent."));
    }
}

TEST_F(ViewerMail, AFailedRelayMailIsNotReportedAsSent) {
    // Replaces the fixture's relay for this test with one that reports failure at once, with
    // status 500. It records nothing, so the outcome is read from the alert; TearDown restores the
    // hooks.
    sendingHooks().relayMail = [](const std::string &, const std::string &, RelayMailDone done) { done({false, 500, "status 500"}); };
    files.write("photo.png", "picture");
    auto viewer = ImageFileViewController::create();
    viewer->setFilePath(files.file("photo.png"));
    push(viewer);
    viewer->sendFile();
    driver.settle();
    ASSERT_TRUE(driver.selectRow("Ken Able"));
    ASSERT_TRUE(driver.selectRow("ken@example.com"));
    EXPECT_TRUE(shows("Error"));
    EXPECT_FALSE(shows("The mail has been sent."));
}

// Needs no fixture: the check takes a string and gives a yes or no. A leading dot is enough to
// refuse a name, while dots further in are allowed, as in "a b.txt".
TEST(TypedNames, OneComponentThatIsNotHidden) {
    struct Row {
        std::string name;
        bool ok;
        const char *why;
    };
    // The NUL row gives its length of 3 explicitly. Built from the bare literal, the string would
    // stop at the NUL and become "a", a name that is accepted.
    const Row rows[] = {
        {"Letters", true, "a plain name"},
        {"a b.txt", true, "blanks and dots inside"},
        {"...x", false, "hidden: it would never show in the list"},
        {".htpasswd", false, "the server's password file"},
        {".auth", false, "the sign-in support folder"},
        {"..", false, "climbs out of the folder"},
        {"../x", false, "climbs out of the folder"},
        {"a/b", false, "two components"},
        {"", false, "empty"},
        {std::string("a\0b", 3), false, "a NUL inside"},
    };
    for (const auto &r : rows) EXPECT_EQ(isTypedItemName(r.name), r.ok) << r.why;
}

TEST_F(ViewerMail, TheFolderPropertiesCreateAFileAndAFolderAndRefuseNamesOutsideOrHidden) {
    // The folder shown is box; what is beside it must not change either.
    const std::string box = files.file("box");
    // `inner` is there beforehand so that "inner/deeper" has an existing parent: a refusal must
    // then come from the name and not from a missing folder.
    stdfs::create_directories(box + "/inner");
    // Counts the direct entries of a folder. The iterator leaves out "." and ".." but not hidden
    // names, so a ".hidden" made by mistake would raise the count.
    auto count = [](const std::string &folder) {
        return std::distance(stdfs::directory_iterator(folder), stdfs::directory_iterator());
    };
    auto list = std::make_shared<CountingList>();
    auto screen = DirPropertiesViewController::create();
    screen->setFullPath(box);
    // Names the list as the one to be told of changes. The 1 is the type that the file list itself
    // hands over in the test of its folder button below.
    screen->setPrevController(1, list);
    push(screen);
    EXPECT_EQ(screen->title.get(), "Properties");
    EXPECT_EQ(screen->titleForHeader(*screen->myTableView(), 0), "Folder: box");
    EXPECT_TRUE(shows("New text file"));
    EXPECT_TRUE(shows("Makes a new folder in this folder."));

    struct Row {
        const char *button;
        std::string typed;
        std::string made; // empty: nothing is made
        const char *why;
    };
    // The order matters. The second "Letters" is taken because the first row made it, and "plans"
    // has to stay last because it puts the text viewer on top of the screen whose buttons the
    // other rows tap.
    const Row rows[] = {
        {"createDirectoryButton", "Letters", "Letters", "a new folder"},
        {"createDirectoryButton", "Letters", "", "a taken name"},
        {"createDirectoryButton", "../escaped", "", "a name that climbs out"},
        {"createDirectoryButton", "inner/deeper", "", "two components"},
        {"createDirectoryButton", ".htpasswd", "", "a name the server guards"},
        {"createDirectoryButton", ".hidden", "", "a hidden name"},
        {"createDirectoryButton", "", "", "no text at all"},
        {"createTextFileButton", "../escaped", "", "a file name that climbs out"},
        {"createTextFileButton", ".htpasswd", "", "a file name the server guards"},
        {"createTextFileButton", "plans", "plans.txt", "a new text file gets its extension"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        const int changesBefore = list->changes;
        // Taken anew for each row, since earlier rows add to the folder. "../escaped" would land
        // in files.path, beside box, which is why that folder is counted too.
        const auto before = count(box), beside = count(files.path);
        ASSERT_TRUE(driver.tap(row.button));
        // Both prompts carry the title "File name", so the tag is what tells which of them has
        // opened.
        const int tag = std::string(row.button) == "createTextFileButton" ? DirPropertiesViewController::kCreateTextFileTag
                                                                          : DirPropertiesViewController::kCreateDirectoryTag;
        auto *prompt = driver.alert(tag);
        ASSERT_NE(prompt, nullptr);
        EXPECT_EQ(prompt->title, "File name");
        ASSERT_TRUE(driver.type("AlertPromptField", row.typed));
        // Button 1 confirms the prompt.
        ASSERT_TRUE(driver.alertButton(tag, 1));
        if (row.made.empty()) {
            EXPECT_EQ(count(box), before);
            EXPECT_EQ(count(files.path), beside);
            EXPECT_EQ(list->changes, changesBefore);
            EXPECT_EQ(nav->topViewController(), screen.get()) << "the screen stays";
            continue;
        }
        EXPECT_TRUE(stdfs::exists(box + "/" + row.made));
        // Exactly one more: a second notice for the same new item would fail here.
        EXPECT_EQ(list->changes, changesBefore + 1) << "the list reads its folder again";
        // The two kinds end differently: a new text file is opened in a viewer on top, while a new
        // folder leaves the properties screen where it was.
        if (row.made == "plans.txt") {
            auto *viewer = dynamic_cast<TextFileViewController *>(nav->topViewController());
            ASSERT_NE(viewer, nullptr) << "the new file opens in the text viewer";
            EXPECT_EQ(viewer->title.get(), "plans.txt");
        } else {
            EXPECT_TRUE(stdfs::is_directory(box + "/" + row.made));
            EXPECT_EQ(nav->topViewController(), screen.get());
        }
    }
}

// The real list, not the counting one, hands its folder and itself over as type 1, and the screen
// is pushed without animation.
TEST_F(ViewerMail, TheFileListsFolderButtonOpensItsProperties) {
    auto list = FileListViewController::create();
    list->setDirectory(files.path);
    push(list);
    ASSERT_TRUE(driver.tap("dirProperties"));
    auto *props = dynamic_cast<DirPropertiesViewController *>(nav->topViewController());
    ASSERT_NE(props, nullptr);
    EXPECT_EQ(props->fullPath(), files.path);
    EXPECT_EQ(props->prevControllerType(), 1);
    EXPECT_FALSE(nav->lastTransition().animated);
}

// On a phone the right button presents the file's properties in a navigation controller of their
// own. The content is no real PDF, and the button has to work all the same.
TEST_F(ViewerMail, ThePdfViewersButtonOpensThePropertiesOnAPhone) {
    files.write("doc.pdf", "%PDF-1.4 not really");
    auto viewer = PDFFileViewController::create();
    viewer->setFilePath(files.file("doc.pdf"));
    push(viewer);
    ASSERT_NE(viewer->navigationItem.rightBarButtonItem.get(), nullptr);
    viewer->navigationItem.rightBarButtonItem.get()->action();
    driver.settle();
    auto *modal = dynamic_cast<NavigationController *>(viewer->modalViewController());
    ASSERT_NE(modal, nullptr) << "the properties are presented";
    auto *props = dynamic_cast<FilePropertiesViewController *>(modal->topViewController());
    ASSERT_NE(props, nullptr);
    EXPECT_EQ(props->fullPath(), files.file("doc.pdf"));
    // A viewer passes 0 where the file list passes 1.
    EXPECT_EQ(props->prevControllerType(), 0);
}

// Selecting a document in the list presents a preview, whose right button opens a menu with Copy.
// Each row goes through preview, menu, copy and Done.
TEST_F(ViewerMail, OnATabletADocumentIsPreviewedAndItsMenuCopiesIt) {
    // No converter: the preview draws no page (LibreOffice runs only in the
    // tests of conversions).
    const NoOfficeConverter no_converter(files.file("no-such-soffice"));
    platform::Device::current().setIdiom(platform::Idiom::Tablet);
    // Four bytes and " word" make 9. They are not valid UTF-8, so the copy has to carry them as
    // raw bytes.
    files.write("report.doc", std::string("\xd0\xcf\x11\xe0 word", 9));
    // The link's own ending differs from its destination's on purpose: were the type taken from
    // the link's name, the second row would not find the Word type on the pasteboard.
    stdfs::create_symlink(files.file("report.doc"), files.file("link.xls"));
    auto list = FileListViewController::create();
    list->setDirectory(files.path);
    push(list);
    struct Row {
        const char *name;
        std::string copiedType;
        const char *why;
    };
    const Row rows[] = {
        {"report.doc", "com.microsoft.word.doc", "an office document"},
        {"link.xls", "com.microsoft.word.doc", "a link is previewed through its destination"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        // Both rows expect the same type and bytes, so without this the second could pass on what
        // the first had copied.
        platform::misc::Pasteboard::general().clear();
        ASSERT_TRUE(driver.selectRow(row.name));
        auto *preview = dynamic_cast<NavigationController *>(list->modalViewController());
        ASSERT_NE(preview, nullptr) << "the preview is presented over the list";
        ASSERT_NE(list->documentMenu(), nullptr);
        const auto &controller = *list->documentMenu()->controller();
        EXPECT_EQ(controller.path(), files.file("report.doc"));
        auto action = preview->topViewController()->navigationItem.rightBarButtonItem.get();
        ASSERT_NE(action, nullptr);
        action->action();
        driver.settle();
        const int tag = platform::misc::DocumentInteractionController::kOpenInMenuTag;
        // Copy is button 0 of the sheet, Cancel the one after it.
        ASSERT_EQ(sheetButtons(tag), (std::vector<std::string>{"Copy", "Cancel"}));
        ASSERT_TRUE(driver.alertButton(tag, 0));
        EXPECT_EQ(platform::misc::Pasteboard::general().dataForType(row.copiedType),
                  std::optional<std::string>(std::string("\xd0\xcf\x11\xe0 word", 9)));
        // The record holds these three steps alone, in order, for the second row as well: each
        // preview starts a new one.
        EXPECT_EQ(controller.record(), (std::vector<std::string>{"preview", "menu", "copy:"}));
        // The left button is Done. The preview has to be gone before the next row can select in
        // the list beneath it.
        preview->topViewController()->navigationItem.leftBarButtonItem.get()->action();
        driver.settle();
        EXPECT_EQ(list->modalViewController(), nullptr) << "Done closes the preview";
    }
}

// On a tablet the viewers' right button opens a menu instead of the properties. What Copy leaves
// on the pasteboard depends on the kind of file: plain text goes as text, the others as their
// bytes under their own type.
TEST_F(ViewerMail, OnATabletTheViewersButtonOffersTheOpenInMenu) {
    platform::Device::current().setIdiom(platform::Idiom::Tablet);
    files.write("photo.png", "png bytes");
    files.write("notes.txt", "caf\xc3\xa9 au lait");
    // A lone 0xE9 at the end is Latin-1 for the accented letter but an unfinished sequence in
    // UTF-8, so this file cannot be copied as text.
    files.write("latin.txt", "caf\xe9");
    files.write("doc.pdf", "%PDF-1.4 not really");
    struct Row {
        const char *why;
        std::string file;
        std::function<std::shared_ptr<ViewController>(const std::string &)> make;
        std::string type;                  // what the pasteboard holds after Copy
        std::optional<std::string> copied; // nothing: the pasteboard is not changed
    };
    const Row rows[] = {
        {"a picture: its bytes under its type", "photo.png",
         [](const std::string &p) { auto v = ImageFileViewController::create(); v->setFilePath(p); return std::static_pointer_cast<ViewController>(v); },
         "public.png", "png bytes"},
        {"plain text: as UTF-8 text", "notes.txt",
         [](const std::string &p) { auto v = TextFilePreviewController::create(); v->setTextFilePath(p); return std::static_pointer_cast<ViewController>(v); },
         platform::misc::kPlainTextPasteboardType, "caf\xc3\xa9 au lait"},
        {"plain text that is not UTF-8 is not copied", "latin.txt",
         [](const std::string &p) { auto v = TextFilePreviewController::create(); v->setTextFilePath(p); return std::static_pointer_cast<ViewController>(v); },
         platform::misc::kPlainTextPasteboardType, std::nullopt},
        {"a PDF", "doc.pdf",
         [](const std::string &p) { auto v = PDFFileViewController::create(); v->setFilePath(p); return std::static_pointer_cast<ViewController>(v); },
         "com.adobe.pdf", "%PDF-1.4 not really"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        // Needed above all for latin.txt: the row before it leaves text under the same type, which
        // would hide that Copy added nothing.
        platform::misc::Pasteboard::general().clear();
        auto screen = row.make(files.file(row.file));
        push(screen);
        auto right = screen->navigationItem.rightBarButtonItem.get();
        ASSERT_NE(right, nullptr);
        EXPECT_EQ(right->title.get(), "Open in");
        right->action();
        driver.settle();
        const int tag = platform::misc::DocumentInteractionController::kOpenInMenuTag;
        // The menu offers Copy for latin.txt as well; the refusal shows only in what the
        // pasteboard holds afterwards.
        ASSERT_EQ(sheetButtons(tag), (std::vector<std::string>{"Copy", "Cancel"}));
        ASSERT_TRUE(driver.alertButton(tag, 0));
        // Both sides are optionals, so one comparison covers a copy with the right bytes and, for
        // nullopt, no data under that type.
        EXPECT_EQ(platform::misc::Pasteboard::general().dataForType(row.type), row.copied);
        // Takes the viewer off again, so each row pushes its screen onto the bare root.
        nav->popViewController(false);
        driver.settle();
    }
}

TEST(DocumentTypes, KindsConformToTheirParents) {
    using platform::misc::typeConformsTo;
    using platform::misc::typeIdentifierForPath;
    struct Row {
        const char *path;
        const char *type;
        bool plainText;
    };
    // "a.TXT" shows that the case of the ending does not matter, and "noext" that a name without
    // one falls back to plain data. C and JavaScript sources count as plain text, HTML does not.
    const Row rows[] = {
        {"/x/a.TXT", "public.plain-text", true},   {"/x/main.c", "public.c-source", true},
        {"/x/app.js", "com.netscape.javascript-source", true}, {"/x/page.html", "public.html", false},
        {"/x/r.doc", "com.microsoft.word.doc", false}, {"/x/p.jpeg", "public.jpeg", false},
        {"/x/noext", "public.data", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(typeIdentifierForPath(r.path), r.type);
        EXPECT_EQ(typeConformsTo(r.type, "public.plain-text"), r.plainText);
        EXPECT_TRUE(typeConformsTo(r.type, "public.item"));
    }
    // HTML is text though not plain text, as the table has it.
    EXPECT_TRUE(typeConformsTo("public.html", "public.text"));
    EXPECT_TRUE(typeConformsTo("public.jpeg", "public.image"));
    // Conformance runs from the kind to its parent and not back: a JPEG is an image, but an image
    // need not be a JPEG.
    EXPECT_FALSE(typeConformsTo("public.image", "public.jpeg"));
}
