// PDF documents: opening and unlocking, page boxes, drawing, and the page
// text that a search reads from the content streams. Every file is written
// here by hand (tests/platform/pdf_writer.h); passwords come from qpdf.

#include "platform/misc/PdfContentScanner.h"
#include "platform/misc/PdfDocument.h"
#include "platform/misc/PdfPageCost.h"
#include "platform/misc/PdfPageText.h"
#include "platform/misc/PdfSearchPass.h"
#include "tests/platform/pdf_writer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

using namespace platform::misc;
using pdftest::makePdf;
using pdftest::Page;

namespace {

// Pixels are compared as one number with red in the top byte and alpha in the lowest, so opaque
// blue is 00 00 ff ff.
constexpr uint32_t kWhite = 0xffffffff;
constexpr uint32_t kBlue = 0x0000ffff;

struct PdfFiles : TempDir {
    std::string put(const std::string &name, const std::string &bytes) const {
        write(name, bytes);
        return file(name);
    }
    // qpdf encrypts a copy with AES-256 under these passwords.
    std::string encrypted(const std::string &name, const std::string &bytes, const std::string &user,
                          const std::string &owner) const {
        // qpdf reads one file and writes another, so the plain copy gets a name of its own.
        std::string plain = put("plain-" + name, bytes);
        std::string out = file(name);
        // The single quotes keep an empty password as an argument of its own and the shell away
        // from the rest. Names and passwords given here must therefore not contain a single quote.
        std::string cmd = "qpdf --encrypt '" + user + "' '" + owner + "' 256 -- '" + plain + "' '" + out + "'";
        int rc = std::system(cmd.c_str());
        // EXPECT, because ASSERT returns without a value and cannot be used in a function that
        // returns a string.
        EXPECT_EQ(rc, 0) << cmd;
        return out;
    }
};

// Walks raw operators without a PDF file around them. The scanner reports to the table, and what
// it showed gathers in the text object behind it.
std::string pageText(std::string_view content) {
    PdfPageText text;
    PdfContentScanner::scanContent(content, text.table());
    return text.text();
}

} // namespace

TEST(PdfDocument, WhatCannotBeOpenedIsToldApartFromWhatOpens) {
    PdfFiles f;
    struct Row {
        const char *what;
        std::string bytes;
        PdfStatus expected;
    };
    // Boxes are checked for every page at opening, so one empty box on page 2 refuses the whole
    // document. A crop box from 300 to 400 shares nothing with a media box ending at 200 by 100,
    // so nothing is left to draw.
    const Row rows[] = {
        {"a page with a drawn rectangle", makePdf("0 0 1 rg 10 10 50 20 re f"), PdfStatus::Opened},
        {"plain text is not a PDF", "hello, world\n", PdfStatus::CannotBeOpened},
        {"an empty file", "", PdfStatus::CannotBeOpened},
        {"a page tree without a page", makePdf(std::vector<Page>{}), PdfStatus::CannotBeOpened},
        {"a media box of no height", makePdf({Page{"", "[0 0 200 0]"}}), PdfStatus::CannotBeOpened},
        {"a crop box of no width", makePdf({Page{"", "[0 0 200 100]", "/CropBox [50 50 50 80]"}}),
         PdfStatus::CannotBeOpened},
        {"an empty box on the second page only", makePdf({Page{""}, Page{"", "[0 0 0 100]"}}),
         PdfStatus::CannotBeOpened},
        // poppler reads a media box of all zeros as missing and draws a US
        // Letter page instead, which has a size to divide by.
        {"a media box of all zeros", makePdf({Page{"", "[0 0 0 0]"}}), PdfStatus::Opened},
        {"a crop box outside the media box", makePdf({Page{"", "[0 0 200 100]", "/CropBox [300 300 400 400]"}}),
         PdfStatus::CannotBeOpened},
    };
    for (const Row &r : rows) {
        PdfOpenResult res = PdfDocument::open(f.put("doc.pdf", r.bytes));
        EXPECT_EQ(res.status, r.expected) << r.what;
        // Only a refused file comes without a document. A locked one has it too, since unlocking
        // needs something to call.
        EXPECT_EQ(res.document != nullptr, r.expected != PdfStatus::CannotBeOpened) << r.what;
    }
    // A missing file gets the same status as a damaged one.
    EXPECT_EQ(PdfDocument::open(f.file("missing.pdf")).status, PdfStatus::CannotBeOpened);
}

TEST(PdfDocument, CountsPagesAndReadsBothBoxesOfEachPage) {
    PdfFiles f;
    // A PDF writes a box as two corners, while the expected values below are a corner and a size.
    // So [20 10 120 60] becomes x 20, y 10, width 100, height 50, and [-50 -50 100 100] is 150 on
    // each side.
    std::string path = f.put("boxes.pdf", makePdf({
                                              Page{"", "[0 0 200 100]", "/CropBox [20 10 120 60]"},
                                              Page{"", "[0 0 612 792]"},
                                              Page{"", "[-50 -50 100 100]", "/CropBox [-40 0 90 90]"},
                                              Page{"", "[0 0 200 100]", "/CropBox [-10 -10 300 50]"},
                                          }));
    PdfOpenResult res = PdfDocument::open(path);
    ASSERT_EQ(res.status, PdfStatus::Opened);
    PdfDocument &doc = *res.document;
    EXPECT_EQ(doc.pageCount(), 4);
    struct Row {
        int page;
        PdfBox media, crop;
        const char *why;
    };
    // In the last row [-10 -10 300 50] is cut to the media box on three sides: left and bottom
    // move to 0 and the right edge to 200, while the top at 50 stays. That leaves 200 by 50.
    const Row rows[] = {
        {1, {0, 0, 200, 100}, {20, 10, 100, 50}, "a crop box inside the media box"},
        {2, {0, 0, 612, 792}, {0, 0, 612, 792}, "no crop box: the media box"},
        {3, {-50, -50, 150, 150}, {-40, 0, 130, 90}, "boxes reaching below the origin"},
        {4, {0, 0, 200, 100}, {0, 0, 200, 50}, "a crop box reaching past the media box is cut to it"},
    };
    for (const Row &r : rows) {
        auto media = doc.mediaBox(r.page);
        auto crop = doc.cropBox(r.page);
        // Both must hold a value before the lines below read through them.
        ASSERT_TRUE(media && crop) << r.why;
        EXPECT_DOUBLE_EQ(media->x, r.media.x) << r.why;
        EXPECT_DOUBLE_EQ(media->y, r.media.y) << r.why;
        EXPECT_DOUBLE_EQ(media->width, r.media.width) << r.why;
        EXPECT_DOUBLE_EQ(media->height, r.media.height) << r.why;
        EXPECT_DOUBLE_EQ(crop->x, r.crop.x) << r.why;
        EXPECT_DOUBLE_EQ(crop->y, r.crop.y) << r.why;
        EXPECT_DOUBLE_EQ(crop->width, r.crop.width) << r.why;
        EXPECT_DOUBLE_EQ(crop->height, r.crop.height) << r.why;
    }
    // Pages count from 1, so with four pages 0 and 5 are the nearest numbers outside. They give no
    // value rather than the nearest page.
    for (int page : {0, 5, -1}) {
        EXPECT_FALSE(doc.mediaBox(page)) << page;
        EXPECT_FALSE(doc.cropBox(page)) << page;
        EXPECT_FALSE(doc.render(page, 1.0)) << page;
    }
}

TEST(PdfDocument, RenderedRectangleLandsWhereThePageDrawsIt) {
    PdfFiles f;
    // A blue rectangle from (10,10) to (60,30) in points, y upwards.
    const std::string rect = "0 0 1 rg 10 10 50 20 re f";
    // Points count upwards and pixels downwards. At 1x the page is 100 high, so y 10 to 30 becomes
    // rows 70 to 90; at 2x the rectangle covers x 20 to 120 and rows 140 to 180.
    struct Row {
        const char *what;
        Page page;
        double scale;
        int width, height;
        // The sample points lie one or two pixels or more from an edge, on either side, so
        // smoothing along the edge does not decide the result.
        std::vector<std::pair<int, int>> blue, white; // pixels, y downwards
    };
    // In the cropped row the picture starts at (20,10) and is 50 high. The rectangle's right edge
    // moves from 60 to 40 and its top from 30 to 20, so it fills x 0 to 40 and rows 30 to 50.
    const Row rows[] = {
        {"whole page at 2x", Page{rect}, 2.0, 400, 200, {{22, 142}, {118, 178}, {70, 160}}, {{18, 160}, {122, 160}, {70, 138}, {70, 182}, {0, 0}}},
        {"at 1x", Page{rect}, 1.0, 200, 100, {{11, 71}, {59, 89}}, {{9, 80}, {61, 80}, {30, 68}, {30, 92}}},
        {"only the crop box is drawn", Page{rect, "[0 0 200 100]", "/CropBox [20 10 120 60]"}, 1.0, 100, 50,
         {{1, 31}, {39, 49}}, {{41, 40}, {20, 28}, {99, 0}}},
    };
    for (const Row &r : rows) {
        PdfOpenResult res = PdfDocument::open(f.put("r.pdf", makePdf({r.page})));
        ASSERT_EQ(res.status, PdfStatus::Opened) << r.what;
        auto img = res.document->render(1, r.scale);
        ASSERT_TRUE(img) << r.what;
        EXPECT_EQ(img->width, r.width) << r.what;
        EXPECT_EQ(img->height, r.height) << r.what;
        for (auto [x, y] : r.blue) EXPECT_EQ(img->pixel(x, y), kBlue) << r.what << " at " << x << "," << y;
        for (auto [x, y] : r.white) EXPECT_EQ(img->pixel(x, y), kWhite) << r.what << " at " << x << "," << y;
    }
}

// No side of a picture passes 4096 pixels, whatever the scale; the other side shrinks by the same
// factor.
TEST(PdfDocument, RenderIsCappedAtTheLargestSideAndScaledDown) {
    PdfFiles f;
    struct Row {
        const char *box;
        const char *extra;
        double scale;
        int width, height;
        const char *why;
    };
    // A page of 1000 by 2000 at 3x asks for 3000 by 6000, so both sides shrink by 4096/6000 and
    // the width becomes 2048. Sides round up: rotated, 100 by 20000 gives a width of 20.48, which
    // becomes 21, and half a point becomes one pixel.
    const Row rows[] = {
        {"[0 0 14400 14400]", "", 3.0, 4096, 4096, "43,200 pixels a side asked"},
        {"[0 0 14400 7200]", "", 3.0, 4096, 2048, "the shorter side keeps the aspect"},
        {"[0 0 1000 2000]", "", 3.0, 2048, 4096, "tall page"},
        {"[0 0 4096 10]", "", 1.0, 4096, 10, "exactly at the cap"},
        {"[0 0 4097 10]", "", 1.0, 4096, 10, "one point past the cap"},
        {"[0 0 200 100]", "", 3.0, 600, 300, "below the cap: the scale asked"},
        {"[0 0 200 100]", "/Rotate 90", 1.0, 100, 200, "the page's own rotation"},
        {"[0 0 20000 100]", "/Rotate 270", 1.0, 21, 4096, "rotated and capped"},
        {"[0 0 0.5 0.5]", "", 1.0, 1, 1, "a tiny page gets at least a pixel"},
    };
    for (const Row &r : rows) {
        PdfOpenResult res = PdfDocument::open(f.put("big.pdf", makePdf({Page{"", r.box, r.extra}})));
        ASSERT_EQ(res.status, PdfStatus::Opened) << r.why;
        auto img = res.document->render(1, r.scale);
        ASSERT_TRUE(img) << r.why;
        EXPECT_EQ(img->width, r.width) << r.why;
        EXPECT_EQ(img->height, r.height) << r.why;
        // Four bytes a pixel and no padding at the end of a row: 600 by 300 needs exactly 720,000
        // bytes.
        EXPECT_EQ(img->rgba.size(), static_cast<size_t>(r.width) * r.height * 4) << r.why;
    }
    PdfOpenResult res = PdfDocument::open(f.put("small.pdf", makePdf("")));
    ASSERT_EQ(res.status, PdfStatus::Opened);
    // Not a number is the sly one: every ordering comparison with it is false, so a test for "zero
    // or less" alone would let it through.
    for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(res.document->render(1, bad)) << bad;
}

TEST(PdfDocument, PasswordsUnlockOnlyWhenRight) {
    PdfFiles f;
    std::string doc = makePdf("0 0 1 rg 10 10 50 20 re f");
    // Three locked copies of one document: both passwords set, an owner password only, and a user
    // password beyond ASCII. The last is an a with two dots, two bytes in UTF-8.
    std::string locked = f.encrypted("locked.pdf", doc, "user", "owner");
    std::string ownerOnly = f.encrypted("owner-only.pdf", doc, "", "owner");
    std::string utf8 = f.encrypted("utf8.pdf", doc, "p\xc3\xa4ss", "owner");
    std::string plain = f.put("plain.pdf", doc);
    struct Row {
        const char *what;
        std::string path, password;
        PdfStatus expected;
    };
    // A password must match whole, so "use" does not open what "user" does. The Latin-1 form has
    // the single byte E4 where UTF-8 has C3 A4, and it is not converted on the way.
    const Row rows[] = {
        {"no password", locked, "", PdfStatus::Locked},
        {"wrong password", locked, "wrong", PdfStatus::Locked},
        {"a prefix of the password", locked, "use", PdfStatus::Locked},
        {"user password", locked, "user", PdfStatus::Opened},
        {"owner password", locked, "owner", PdfStatus::Opened},
        {"empty user password opens without one", ownerOnly, "", PdfStatus::Opened},
        {"a UTF-8 password", utf8, "p\xc3\xa4ss", PdfStatus::Opened},
        {"a UTF-8 password in Latin-1 bytes", utf8, "p\xe4ss", PdfStatus::Locked},
        {"an unencrypted file ignores the password", plain, "anything", PdfStatus::Opened},
    };
    for (const Row &r : rows) {
        PdfOpenResult res = PdfDocument::open(r.path, r.password);
        EXPECT_EQ(res.status, r.expected) << r.what;
        // A wrong password still gives a document, only a locked one, and the two checks below
        // read from it.
        ASSERT_TRUE(res.document) << r.what;
        EXPECT_EQ(res.document->isLocked(), r.expected == PdfStatus::Locked) << r.what;
        // A locked document reports no pages, though the file has one.
        EXPECT_EQ(res.document->pageCount(), r.expected == PdfStatus::Opened ? 1 : 0) << r.what;
    }

    // The password question: a locked document, then tries until one fits.
    PdfOpenResult res = PdfDocument::open(locked);
    ASSERT_EQ(res.status, PdfStatus::Locked);
    PdfDocument &d = *res.document;
    // While it is locked, page 1 gives neither a box nor a picture, just as a page that does not
    // exist.
    EXPECT_FALSE(d.mediaBox(1));
    EXPECT_FALSE(d.render(1, 1.0));
    EXPECT_EQ(d.unlock("wrong"), PdfStatus::Locked);
    EXPECT_TRUE(d.isLocked());
    EXPECT_EQ(d.unlock("user"), PdfStatus::Opened);
    EXPECT_FALSE(d.isLocked());
    EXPECT_EQ(d.unlock("wrong"), PdfStatus::Opened) << "an unlocked document stays open";
    // The same object draws after unlocking; the file need not be opened again.
    auto img = d.render(1, 1.0);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->pixel(30, 80), kBlue);

    // An encrypted document whose unlocked pages fail the check.
    std::string emptyBox = f.encrypted("empty-box.pdf", makePdf({Page{"", "[0 0 200 0]"}}), "user", "owner");
    PdfOpenResult eb = PdfDocument::open(emptyBox);
    // The empty box is not noticed yet: while the document is locked it counts as locked, and its
    // pages are checked only once a password fits.
    ASSERT_EQ(eb.status, PdfStatus::Locked);
    EXPECT_EQ(eb.document->unlock("user"), PdfStatus::CannotBeOpened);
    EXPECT_EQ(eb.document->pageCount(), 0);
    // Opening with the right password at once must end in the same answer as opening first and
    // unlocking later.
    EXPECT_EQ(PdfDocument::open(emptyBox, "user").status, PdfStatus::CannotBeOpened);
}

// Tj adds a space and its string. TJ reads only the even positions of its array, as if strings and
// numbers took turns, and adds no space. So [(a) (b) (c) 5 (d)] gives a, c and d: b sits at
// position 1 and the 5 at position 3.
TEST(PdfPageText, CollectsTjAndTjArraysAsSearchReadsThem) {
    struct Row {
        // The content is a run of operators as a page would hold it; the expected text is UTF-8
        // whatever the string in the content was written in.
        std::string content, expected;
        const char *why;
    };
    // A missing last hex digit counts as 0, so the lone 6 becomes 60, a backquote. D83D DE00 joins
    // to U+1F600, four bytes in UTF-8, while half a pair becomes the replacement character EF BF
    // BD. Some expected strings are split before the A because a C++ hex escape would otherwise
    // take the A as one more digit. The row that ends in a zero byte adds it separately, as a
    // literal would end there.
    const Row rows[] = {
        {"BT /F1 12 Tf 10 10 Td (Hel) Tj (lo) Tj ET", " Hel lo", "each Tj adds a space before its text"},
        {"BT [(Hel) -20 (lo)] TJ ET", "Hello", "TJ joins its strings with nothing between"},
        {"[(Hel) (lo)] TJ", "Hel", "two strings side by side: position 1 is left out"},
        {"[(a) (b) (c) 5 (d)] TJ", "acd", "positions 0, 2 and 4"},
        {"[5 (a) (b)] TJ", "b", "a number at position 0 is skipped, the string at 1 too"},
        {"[[(x)] (y) (z)] TJ", "z", "an array inside the array is skipped"},
        {"[] TJ", "", "an empty array"},
        {"(x) '", "", "the quote operator is not collected"},
        {"1 2 (y) \"", "", "the double-quote operator is not collected"},
        {"(x) ' Tj", "", "its operand is not left for a Tj after it"},
        {"(a) 10 10 Td Tj", "", "every operator takes its operands, handled or not"},
        {"(a) (b) Tj", " b", "Tj takes the operand on top"},
        {"5 Tj", "", "Tj of a number"},
        {"[(a)] Tj", "", "Tj of an array"},
        {"(a) TJ", "", "TJ of a string"},
        {"Tj TJ", "", "operators without operands"},
        {"<48656C6C6F> Tj", " Hello", "hex string"},
        {"<48 65 6c 6C 6> Tj", " Hell`", "hex with spaces, lower case, an odd last digit"},
        {"(a\\(b\\)c\\\\d) Tj", " a(b)c\\d", "escaped parentheses and backslash"},
        {"(a(b)c) Tj", " a(b)c", "balanced parentheses need no escape"},
        {"(\\101\\102\\60) Tj", " AB0", "octal escapes"},
        {"(tab\\there\\nnew) Tj", " tab\there\nnew", "named escapes"},
        {"(split\\\nline) Tj", " splitline", "a backslash before a line end joins the lines"},
        {"(\\q) Tj", " q", "an unknown escape keeps the character"},
        {"<FEFF00480069> Tj", " Hi", "UTF-16 with its byte-order mark"},
        {"<FEFF00E9 4E2D> Tj", " \xc3\xa9\xe4\xb8\xad", "UTF-16 beyond ASCII"},
        {"<FEFFD83DDE00> Tj", " \xf0\x9f\x98\x80", "a surrogate pair"},
        {"<FEFFD800> Tj", " \xef\xbf\xbd", "a lone high surrogate"},
        {"<FEFFDC000041> Tj", " \xef\xbf\xbd" "A", "a lone low surrogate"},
        {"<FEFF004100> Tj", " A\xef\xbf\xbd", "an odd last byte"},
        {"<FEFF> Tj", " ", "only the mark"},
        {"[<FEFF0041> -5 <FEFF0042>] TJ", "AB", "UTF-16 strings in a TJ array"},
        {"<80 92 A0 E9> Tj", " \xe2\x80\xa2\xe2\x84\xa2\xe2\x82\xac\xc3\xa9", "PDFDocEncoding above 127"},
        {"(\\225\\230) Tj", " \xc5\x81\xc5\xb8", "PDFDocEncoding by octal escape"},
        {"<18 1F> Tj", " \xcb\x98\xcb\x9c", "PDFDocEncoding accents below 32"},
        {"<7F 9F AD> Tj", " \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "codes PDFDocEncoding leaves undefined"},
        {"<FFFE4100> Tj", std::string(" \xc3\xbf\xc3\xbe" "A") + '\0', "FF FE is not a mark here"},
        {"BI /W 1 /H 1 /BPC 8 /CS /G ID \x01 EI (after) Tj", " after", "an inline image in between"},
        {"% (comment) Tj\n(real) Tj", " real", "a comment"},
        {"/Fm1 Do (page) Tj", " page", "Do draws, but this walk does not enter it"},
    };
    // The content goes into the message too, since many rows differ by a character or two.
    for (const Row &r : rows) EXPECT_EQ(pageText(r.content), r.expected) << r.why << ": " << r.content;
}

// Damage never throws away text already collected, and not all damage ends the walk.
TEST(PdfPageText, DamagedContentGivesWhatCameBeforeTheDamage) {
    struct Row {
        std::string content, expected;
    };
    // A stray closing bracket ends the walk, so (b) is not reached. A bad hex digit spoils only
    // its own string, and (x) after it still counts. The last row holds a zero byte, so its
    // lengths, 8 and 4, are given by hand; without them both strings would stop at the a.
    const Row rows[] = {
        {"(unterminated Tj", ""},
        {"(ok) Tj (unterminated", " ok"},
        {"(ok) Tj ] [ >> << (b) Tj", " ok"},
        {"[(open array TJ", ""},
        {"<4G> Tj (x) Tj", " x"},
        {std::string("(a\0b) Tj", 8), std::string(" a\0b", 4)},
    };
    for (const Row &r : rows) EXPECT_EQ(pageText(r.content), r.expected) << r.content;
}

TEST(PdfPageText, TextIsCappedAtACharacterBoundaryAndTheWalkEnds) {
    struct Row {
        // The cap counts bytes of UTF-8, the added spaces included, not characters.
        size_t cap;
        std::string content, expected;
        const char *why;
    };
    // With a cap of 8, the space and seven letters fit. With 4, the space and one two-byte letter
    // make 3, and the next would make 5, so the text stays one byte short of the cap. With 6, the
    // array fills the text exactly and the x after it is not read.
    const Row rows[] = {
        {8, "(abcdefghij) Tj (more) Tj", " abcdefg", "cut inside the first string"},
        {4, "<FEFF00E900E9> Tj", " \xc3\xa9", "a two-byte character is not split"},
        {6, "[(abc) 0 (def)] TJ (x) Tj", "abcdef", "exactly full stops the walk"},
        {100, "(short) Tj", " short", "under the cap"},
    };
    for (const Row &r : rows) {
        PdfPageText text(r.cap);
        PdfContentScanner::scanContent(r.content, text.table());
        EXPECT_EQ(text.text(), r.expected) << r.why;
        EXPECT_LE(text.text().size(), r.cap) << r.why;
    }

    // The default cap on a page that shows more than 1 MiB.
    std::string big;
    std::string chunk(1000, 'x');
    // Each string adds 1001 bytes with its space, so 1100 of them come to 1,101,100, past the
    // 1,048,576 of 1 MiB. The letters are one byte each, so the text can fill the cap to the last
    // byte.
    for (int i = 0; i < 1100; ++i) big += "(" + chunk + ") Tj\n";
    PdfPageText text;
    PdfContentScanner::scanContent(big, text.table());
    EXPECT_EQ(text.text().size(), PdfPageText::kMaxPageText);
    EXPECT_TRUE(text.truncated());
    // Clearing must also drop the truncated mark, or the next page read into the same object would
    // look cut off.
    text.clear();
    EXPECT_TRUE(text.text().empty());
    EXPECT_FALSE(text.truncated());
}

TEST(PdfContentScanner, WalksOnlyThePagesOwnContent) {
    PdfFiles f;
    pdftest::PdfWriter w;
    // The page names the tree as its parent and the tree names the page as its child. Both numbers
    // are therefore reserved first, and the tree's own text is set once the page has its number.
    int catalog = w.reserve(), tree = w.reserve();
    int form = w.addStream("/Type /XObject /Subtype /Form /BBox [0 0 100 100]", "BT (Hidden) Tj ET");
    // The page's content is split over two streams, which are read in turn as one content: " Hel"
    // from the first, then " lo" and "ABC" from the second.
    int first = w.addStream("", "(Hel) Tj");
    // The form is drawn between the two texts, so entering it would put " Hidden" in the middle of
    // the result.
    int second = w.addStream("", "(lo) Tj /Fm1 Do [(A) 1 (B) 2 (C)] TJ");
    int page = w.add("<< /Type /Page /Parent " + std::to_string(tree) + " 0 R /MediaBox [0 0 200 100] " +
                     "/Resources << /XObject << /Fm1 " + std::to_string(form) + " 0 R >> >> /Contents [" +
                     std::to_string(first) + " 0 R " + std::to_string(second) + " 0 R] >>");
    w.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
    w.set(tree, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
    std::string path = f.put("form.pdf", w.bytes(catalog));

    PdfScannerOpenResult res = PdfContentScanner::open(path);
    ASSERT_EQ(res.status, PdfStatus::Opened);
    EXPECT_EQ(res.scanner->pageCount(), 1);
    PdfPageText text;
    EXPECT_TRUE(res.scanner->scanPage(1, text.table()));
    EXPECT_EQ(text.text(), " Hel loABC") << "both content streams, the form not entered";

    // The form is really there: walked as content of its own, it shows its text.
    PdfPageText formText;
    PdfContentScanner::scanContent("BT (Hidden) Tj ET", formText.table());
    EXPECT_EQ(formText.text(), " Hidden");

    // Both page numbers lie just outside a document of one page. The scan says false and leaves
    // the text untouched.
    PdfPageText none;
    EXPECT_FALSE(res.scanner->scanPage(0, none.table()));
    EXPECT_FALSE(res.scanner->scanPage(2, none.table()));
    EXPECT_EQ(none.text(), "");
}

TEST(PdfContentScanner, OpensItsOwnCopyWithThePassword) {
    PdfFiles f;
    std::string doc = makePdf({Page{"(one) Tj"}, Page{"(two) Tj"}});
    std::string locked = f.encrypted("locked.pdf", doc, "user", "owner");
    struct Row {
        const char *what;
        std::string path, password;
        PdfStatus expected;
    };
    // The scanner opens the file by itself and so needs the password again, even when a page view
    // has it unlocked already.
    const Row rows[] = {
        {"no password", locked, "", PdfStatus::Locked},
        {"wrong password", locked, "bad", PdfStatus::Locked},
        {"user password", locked, "user", PdfStatus::Opened},
        {"owner password", locked, "owner", PdfStatus::Opened},
        {"not a PDF", f.put("text.pdf", "just text"), "", PdfStatus::CannotBeOpened},
        {"no page", f.put("nopage.pdf", makePdf(std::vector<Page>{})), "", PdfStatus::CannotBeOpened},
        {"missing", f.file("missing.pdf"), "", PdfStatus::CannotBeOpened},
    };
    for (const Row &r : rows) {
        PdfScannerOpenResult res = PdfContentScanner::open(r.path, r.password);
        EXPECT_EQ(res.status, r.expected) << r.what;
        // Unlike a PdfDocument, a locked file gives no scanner at all: there is nothing here to
        // unlock later, only another open with a password.
        EXPECT_EQ(res.scanner != nullptr, r.expected == PdfStatus::Opened) << r.what;
    }
    // Page 2 is read, so the text also shows that the page number is respected.
    PdfScannerOpenResult res = PdfContentScanner::open(locked, "user");
    ASSERT_EQ(res.status, PdfStatus::Opened);
    PdfPageText text;
    EXPECT_TRUE(res.scanner->scanPage(2, text.table()));
    EXPECT_EQ(text.text(), " two") << "the encrypted content stream is decrypted";
}

TEST(PdfSearchPass, TestsThePagesOfItsRangeInOrder) {
    PdfFiles f;
    // Each page shows its number first, so the match knows which page it sees.
    std::vector<Page> pages;
    int n = 0;
    // The text of the second page is " 2 beta". The word beta stands on pages 2 and 4, so a
    // forward and a backward search must find different pages.
    for (const char *word : {"alpha", "beta", "gamma", "beta", "delta"})
        pages.push_back(Page{"(" + std::to_string(++n) + ") Tj (" + word + ") Tj"});
    std::string path = f.put("five.pdf", makePdf(pages));
    std::string one = f.put("one.pdf", makePdf("(1) Tj (only) Tj"));
    using O = PdfSearchResult::Outcome;
    struct Row {
        const char *what;
        std::string path;
        int from, to;
        std::string needle;
        O outcome;
        int page;
        std::vector<int> tested;
    };
    // The direction comes from the order of the two numbers: from above to means backwards.
    // Numbers outside the document are passed over, so -3 to 99 tests pages 1 to 5, and 99 down to
    // 0 starts at page 5. A range with no page in it is a search without a hit, not a file that
    // failed to open.
    const Row rows[] = {
        {"forward to the first hit", path, 1, 5, "beta", O::Found, 2, {1, 2}},
        {"forward from the middle", path, 3, 5, "beta", O::Found, 4, {3, 4}},
        {"backward", path, 5, 1, "beta", O::Found, 4, {5, 4}},
        {"backward to page 1", path, 3, 1, "alpha", O::Found, 1, {3, 2, 1}},
        {"none in the range", path, 1, 5, "omega", O::NotFound, 0, {1, 2, 3, 4, 5}},
        {"none backward", path, 2, 1, "delta", O::NotFound, 0, {2, 1}},
        {"the range's last page is included", path, 5, 5, "delta", O::Found, 5, {5}},
        {"a one-page document", one, 1, 1, "only", O::Found, 1, {1}},
        {"pages outside the document are passed over", path, -3, 99, "delta", O::Found, 5, {1, 2, 3, 4, 5}},
        {"backward from past the end", path, 99, 0, "gamma", O::Found, 3, {5, 4, 3}},
        {"a range wholly outside", path, 6, 9, "alpha", O::NotFound, 0, {}},
        {"not opened", f.put("bad.pdf", "nope"), 1, 1, "x", O::CannotBeOpened, 0, {}},
    };
    for (const Row &r : rows) {
        std::vector<int> tested;
        auto match = [&](const std::string &text) {
            // Skips the leading space and reads the digits up to the next one, so " 2 beta" gives
            // 2. Every page here has text, so the step of one stays inside the string.
            tested.push_back(std::atoi(text.c_str() + 1));
            return text.find(r.needle) != std::string::npos;
        };
        PdfSearchResult res = searchPdfPages(r.path, "", r.from, r.to, match);
        EXPECT_EQ(res.outcome, r.outcome) << r.what;
        EXPECT_EQ(res.page, r.page) << r.what;
        // Compares the order as well as the pages, and shows that no page is tested after the hit.
        EXPECT_EQ(tested, r.tested) << r.what;
    }
}

TEST(PdfSearchPass, StopsBetweenPagesWhenAsked) {
    PdfFiles f;
    std::vector<Page> pages(6, Page{"(same) Tj"});
    std::string path = f.put("six.pdf", makePdf(pages));
    std::stop_source stop;
    int seen = 0;
    PdfSearchResult res = searchPdfPages(path, "", 1, 6, [&](const std::string &) {
        // The stop is asked while page 2 is being tested. The match still returns, and only then
        // does the pass look at the request, so the count stays at 2.
        if (++seen == 2) stop.request_stop();
        return false;
    }, stop.get_token());
    EXPECT_EQ(res.outcome, PdfSearchResult::Outcome::Stopped);
    EXPECT_EQ(seen, 2) << "the page being tested finishes; no page after it starts";

    // A request made before the pass starts must keep even page 1 from being tested.
    std::stop_source early;
    early.request_stop();
    seen = 0;
    // This match would accept any page, so a single test would turn the outcome into Found.
    res = searchPdfPages(path, "", 1, 6, [&](const std::string &) { return ++seen, true; }, early.get_token());
    EXPECT_EQ(res.outcome, PdfSearchResult::Outcome::Stopped);
    EXPECT_EQ(seen, 0);
}

TEST(PdfSearchPass, ReadsAnEncryptedDocumentWithItsPassword) {
    PdfFiles f;
    // The word is split over two strings of a TJ array, which are joined without a space, so the
    // match can ask for exactly "secret".
    std::string path = f.encrypted("enc.pdf", makePdf({Page{"(a) Tj"}, Page{"[(se) -3 (cret)] TJ"}}), "pw", "owner");
    auto match = [](const std::string &text) { return text == "secret"; };
    PdfSearchResult res = searchPdfPages(path, "pw", 1, 2, match);
    EXPECT_EQ(res.outcome, PdfSearchResult::Outcome::Found);
    EXPECT_EQ(res.page, 2);
    EXPECT_EQ(res.pageCount, 2);
    // A search has no password question of its own: a wrong password ends the same way as a file
    // that cannot be read.
    EXPECT_EQ(searchPdfPages(path, "wrong", 1, 2, match).outcome, PdfSearchResult::Outcome::CannotBeOpened);
}

namespace {

std::string repeated(const std::string &text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

} // namespace

// Before a page is drawn, what drawing it would decode is counted against a
// cap: content that decodes large, a picture drawn many times, forms that
// multiply their uses or draw themselves.
TEST(PdfPageCost, PagesThatWouldDecodePastTheCapAreToldApart) {
    TempDir dir;
    using platform::misc::PdfPageCost;
    // A picture 512 pixels a side counts 512 x 512 x 4 bytes, which is 1 MiB. Under a cap of 4 MiB
    // one use passes and eight do not. Uses multiply through forms: two forms with one picture
    // make 2 MiB and pass, three forms with two make 6 MiB and do not. The small picture is 16
    // KiB, but 200,000 uses come to more than 3 GB.
    constexpr uint64_t kMiB = 1 << 20;
    struct Row {
        std::string pdf;
        uint64_t cap;
        PdfPageCost cost;
        const char *why;
    } rows[] = {
        {pdftest::pageWithXObjects("BT (hello) Tj ET", 8, "0 0 m"), 4 * kMiB, PdfPageCost::WithinCap, "an ordinary page"},
        {pdftest::pageWithXObjects(repeated("0 0 m ", 1 << 20), 8, ""), 4 * kMiB, PdfPageCost::OverCap,
         "content that decodes past the cap"},
        {pdftest::pageWithXObjects("/Im Do", 512, ""), 4 * kMiB, PdfPageCost::WithinCap, "a picture drawn once (1 MiB of pixels)"},
        {pdftest::pageWithXObjects(repeated("/Im Do ", 8), 512, ""), 4 * kMiB, PdfPageCost::OverCap,
         "the same picture drawn eight times"},
        {pdftest::pageWithXObjects(repeated("/Im Do ", 200000), 64, ""), platform::misc::kMaxPageDecodeBytes,
         PdfPageCost::OverCap, "a small picture drawn 200,000 times, against the default cap"},
        {pdftest::pageWithXObjects(repeated("/Fm Do ", 2), 512, "/Im Do"), 4 * kMiB, PdfPageCost::WithinCap,
         "a form drawing the picture, drawn twice"},
        {pdftest::pageWithXObjects(repeated("/Fm Do ", 3), 512, repeated("/Im Do ", 2)), 4 * kMiB, PdfPageCost::OverCap,
         "a form drawing it twice, drawn three times"},
        {pdftest::pageWithXObjects("/Fm Do", 8, "/Fm Do"), 4 * kMiB, PdfPageCost::OverCap, "a form that draws itself"},
    };
    // Each row writes over the same file, so a weighing must read it anew and not rely on an
    // earlier answer for that path.
    for (const auto &row : rows) {
        dir.write("cost.pdf", row.pdf);
        // No time cap here: the outcome must not hang on this machine's speed.
        EXPECT_EQ(platform::misc::weighPdfPage(dir.file("cost.pdf"), "", 1, row.cap, std::chrono::hours(24)), row.cost)
            << row.why;
    }
    // The document has one page, so page 2 is missing. That and a file that is no PDF share one
    // answer, which is kept apart from a page that costs too much.
    dir.write("cost.pdf", pdftest::pageWithXObjects("", 8, ""));
    EXPECT_EQ(platform::misc::weighPdfPage(dir.file("cost.pdf"), "", 2), PdfPageCost::CannotBeRead) << "no such page";
    dir.write("junk.pdf", "not a PDF");
    EXPECT_EQ(platform::misc::weighPdfPage(dir.file("junk.pdf"), "", 1), PdfPageCost::CannotBeRead);
}

// A page's content is walked as it decodes, a piece at a time: what is held
// stays under the cap however large the content, the pieces end only after
// operators (so the text is what a walk of the whole gives), and the walk
// ends at the content cap or when it is stopped.
TEST(PdfContentScanner, ContentIsWalkedAPieceAtATime) {
    TempDir dir;
    // Text that only looks like operators: the first string is "a) Tj (b) Tj", with one
    // parenthesis escaped and one pair balanced. There is also a Tj in a comment and one as a name
    // in a dictionary. A cut at the wrong place would make one of them count, or lose the h at the
    // end.
    const std::string tricky = "BT (a\\) Tj (b) Tj) Tj [(c) -20 (d)] TJ % (e) Tj\n"
                               "BI /W 2 /H 1 /BPC 8 /CS /G ID \x01\x02 EI\n(f) '\n<< /Tj (g) >> BDC EMC (h) Tj ET\n";
    // Each filler line is 114 bytes, most of it a comment, so the content grows to 256 KiB while
    // the collected text stays small.
    std::string many = "BT (first) Tj ";
    while (many.size() < (size_t{256} << 10)) many += "(filler) Tj %" + std::string(100, '-') + "\n";
    many += "(last) Tj ET";
    struct Row {
        std::string content;
        // The three limits are the size of a piece, the most that may be held at once and the most
        // content that is decoded. In the fourth row the last is 128 KiB, half of the content, so
        // "first" is seen and "last" is not.
        PdfScanLimits limits;
        bool stopAtOnce;
        bool walked;
        std::string firstWord, lastWord;
        const char *why;
    } rows[] = {
        {tricky, {16, 4096, 1 << 20}, false, true, "a) Tj (b", "h", "cut into pieces of 16 bytes, never inside a string, an array or an inline image"},
        {many, {1024, 16384, 8 << 20}, false, true, "first", "last", "256 KiB of content, never more than 16 KiB held"},
        {"BT (" + repeated("x", 200000) + ") Tj ET", {1024, 16384, 8 << 20}, false, false, "", "",
         "one string longer than what may be held"},
        {many, {1024, 16384, 128 << 10}, false, false, "first", "", "content past its cap: walked up to it"},
        {many, {1024, 16384, 8 << 20}, true, false, "", "", "stopped before the first block"},
    };
    for (const auto &row : rows) {
        dir.write("page.pdf", makePdf(row.content));
        auto opened = PdfContentScanner::open(dir.file("page.pdf"));
        ASSERT_EQ(opened.status, PdfStatus::Opened);
        // The cap on the text is set far above any row's content. Otherwise a full text would end
        // the walk, and the row would no longer test the scan limits.
        PdfPageText text(size_t{64} << 20);
        const bool walked =
            opened.scanner->scanPage(1, text.table(), [&] { return row.stopAtOnce; }, row.limits);
        // False means that the page was not walked to its end, whether because of a limit or a
        // stop. The text found until then stays in the collector.
        EXPECT_EQ(walked, row.walked) << row.why;
        // Holds for failed walks too: the string of 200,000 characters must be given up before
        // more than 16 KiB is held, not after it was read.
        EXPECT_LE(opened.scanner->lastPeakHeld(), row.limits.maxHeld) << row.why;
        EXPECT_TRUE(row.firstWord.empty() || text.text().find(row.firstWord) != std::string::npos) << row.why;
        // An empty last word means that the walk ended early, so the end of the content must not
        // have been reached.
        if (row.lastWord.empty()) {
            EXPECT_EQ(text.text().find("last"), std::string::npos) << row.why;
        } else {
            EXPECT_NE(text.text().find(row.lastWord), std::string::npos) << row.why;
        }
        // For the tricky content the pieces must give the same text as one walk over the whole,
        // character for character.
        if (row.content == tricky) {
            PdfPageText whole;
            ASSERT_TRUE(PdfContentScanner::scanContent(row.content, whole.table()));
            EXPECT_EQ(text.text(), whole.text()) << row.why;
        }
    }
}

// A small file whose content inflates far past the cap: the walk holds a
// piece at a time, stops decoding at the cap, and the text before it still
// counts; a stop asked mid-page ends the walk within the page.
TEST(PdfContentScanner, ContentThatInflatesFarIsNotHeldWhole) {
    TempDir dir;
    // The repeated unit is exactly 1024 bytes: a long comment and the operator n, which draws
    // nothing. A piece may end only after an operator, so the n gives the walk a place to cut in
    // every KiB. The needle stands before the 32 MiB of filler and "end" after it.
    dir.write("deep.pdf", pdftest::pageWithDeflatedContent(pdftest::deflatedContent(
                              "BT (needle) Tj ET\n", "%" + std::string(1020, '-') + "\nn\n", size_t{32} << 20,
                              "\nBT (end) Tj ET")));
    auto opened = PdfContentScanner::open(dir.file("deep.pdf"));
    ASSERT_EQ(opened.status, PdfStatus::Opened);
    // Pieces of 64 KiB, at most 1 MiB held and at most 4 MiB decoded, an eighth of what the stream
    // inflates to.
    const PdfScanLimits limits{size_t{64} << 10, size_t{1} << 20, size_t{4} << 20};
    PdfPageText text;
    // The empty braces pass no stop question, so only the content cap can end this walk.
    EXPECT_FALSE(opened.scanner->scanPage(1, text.table(), {}, limits)) << "past the content cap";
    EXPECT_EQ(text.text(), " needle");
    EXPECT_LE(opened.scanner->lastPeakHeld(), limits.maxHeld);
    int asked = 0;
    PdfPageText stopped;
    // The first two questions get no for an answer and the third gets yes. The needle is in the
    // first block and so is collected before the stop.
    EXPECT_FALSE(opened.scanner->scanPage(1, stopped.table(), [&] { return ++asked > 2; }, limits));
    EXPECT_EQ(stopped.text(), " needle") << "stopped within the page";
    EXPECT_EQ(asked, 3) << "asked once for each block until the stop";
}

// Before a page is drawn its cost is weighed within a time cap too, and the
// weighing stops when it is no longer wanted.
TEST(PdfPageCost, WeighingEndsAtItsTimeCapOrWhenStopped) {
    TempDir dir;
    dir.write("page.pdf", pdftest::pageWithXObjects("/Im Do", 8, ""));
    // A cap of -1 ms has passed before the work begins, so the row needs no waiting and does not
    // depend on the machine's speed.
    struct Row {
        std::chrono::milliseconds timeCap;
        bool stopped;
        PdfPageCost cost;
        const char *why;
    } rows[] = {
        {kMaxPageWeighTime, false, PdfPageCost::WithinCap, "within both caps"},
        {std::chrono::milliseconds(-1), false, PdfPageCost::OutOfTime, "a time cap already passed"},
        {kMaxPageWeighTime, true, PdfPageCost::OutOfTime, "no longer wanted"},
    };
    // Being stopped and running out of time share one result; it says nothing about whether the
    // page would have fitted the cap.
    for (const auto &row : rows)
        EXPECT_EQ(weighPdfPage(dir.file("page.pdf"), "", 1, kMaxPageDecodeBytes, row.timeCap,
                               [&] { return row.stopped; }),
                  row.cost)
            << row.why;
    // One byte more than 1 GiB of spaces, which deflate to a small file.
    dir.write("deep.pdf",
              pdftest::pageWithDeflatedContent(pdftest::deflatedContent("", " ", (size_t{1} << 30) + 1, "")));
    // The time cap is a whole day, so the answer can only come from counting the decoded bytes.
    EXPECT_EQ(weighPdfPage(dir.file("deep.pdf"), "", 1, kMaxPageDecodeBytes, std::chrono::hours(24)), PdfPageCost::OverCap)
        << "a stream inflating to 1 GiB is counted only up to the cap";
}
