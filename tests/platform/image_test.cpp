// Pictures: JPEGs in each of the eight EXIF orientations come back upright
// at their upright size; broken files fail cleanly; PNG still decodes.

#include "platform/core/AtomicFile.h"
#include "platform/media/Image.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using platform::media::Image;

namespace {

// The upright picture is 40 x 20 points in four quarters: red top left, green
// top right, blue bottom left, white bottom right. Python's PIL stores it
// turned as each orientation says, with that orientation in its EXIF, so
// that a correct reader turns it back.
const char *kMakeJpegs = R"(
import sys
from PIL import Image
folder = sys.argv[1]
up = Image.new('RGB', (40, 20))
for x in range(40):
    for y in range(20):
        up.putpixel((x, y), [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)][(x >= 20) + 2 * (y >= 10)])
T = Image.Transpose
stored = {1: None, 2: T.FLIP_LEFT_RIGHT, 3: T.ROTATE_180, 4: T.FLIP_TOP_BOTTOM,
          5: T.TRANSPOSE, 6: T.ROTATE_90, 7: T.TRANSVERSE, 8: T.ROTATE_270}
for o, method in stored.items():
    im = up if method is None else up.transpose(method)
    exif = Image.Exif()
    exif[0x0112] = o
    im.save('%s/o%d.jpg' % (folder, o), 'JPEG', quality=95, exif=exif.tobytes())
up.save(folder + '/plain.jpg', 'JPEG', quality=95)
exif = Image.Exif()
exif[0x0112] = 9
up.save(folder + '/bogus-orientation.jpg', 'JPEG', quality=95, exif=exif.tobytes())
up.save(folder + '/picture.png')
)";

// Compares colours packed as 0xRRGGBBAA one byte at a time. The shift runs 8, 16, 24, so blue,
// green and red are judged and the alpha byte at the bottom is not. JPEG is lossy, so each channel
// may be off by up to 48: 0xFE0500FF passes for red 0xFF0000FF (differences 1, 5 and 0), while
// green fails against red on its first differing channel.
bool near(uint32_t rgba, uint32_t want) {
    for (int shift = 8; shift < 32; shift += 8) {
        const int a = (rgba >> shift) & 0xFF, b = (want >> shift) & 0xFF;
        if (std::abs(a - b) > 48) return false;
    }
    return true;
}

// googletest builds a new fixture for each test, so the pictures are made again in a folder of the
// test's own and no test sees what another left there.
struct Pictures : ::testing::Test {
    TempDir dir;
    void SetUp() override {
        // A failed ASSERT in SetUp keeps the test body from running, so a missing script or
        // picture is reported here and not as a decoding failure later.
        ASSERT_EQ(platform::writeFileAtomically(dir.file("make.py"), kMakeJpegs), 0);
        const std::string cmd = "/usr/bin/python3 " + dir.file("make.py") + " " + dir.path;
        // The status is 0 only when the shell found Python and the script ran to its end. A failed
        // import of PIL or a failed save raises an exception in the script and so gives another
        // status.
        ASSERT_EQ(std::system(cmd.c_str()), 0) << "python3-pil makes the pictures";
    }
    // ASSERT needs a function that returns void, so a failed read is only recorded here with
    // EXPECT; the test is marked failed and goes on with whatever the string holds.
    std::string bytes(const std::string &name) {
        std::string b;
        EXPECT_EQ(platform::readWholeFile(dir.file(name), b), 0) << name;
        return b;
    }
    // Reads one pixel at the middle of each 20 x 10 quarter, far from the borders where JPEG mixes
    // neighbouring colours. Four different colours tell all eight orientations apart: a mere
    // mirror image would show green at (10, 5), where red belongs. An ASSERT that fails in here
    // leaves only this helper, and the calling test goes on.
    void expectUpright(const Image &im, const std::string &what) {
        // The same checks run for many pictures; the trace adds the picture's name to every
        // failure below.
        SCOPED_TRACE(what);
        // The size is settled before any pixel is read: in a picture left at 20 x 40, x = 30 would
        // lie outside the row.
        ASSERT_EQ(im.width, 40);
        ASSERT_EQ(im.height, 20);
        EXPECT_TRUE(near(im.pixel(10, 5), 0xFF0000FF)) << std::hex << im.pixel(10, 5) << " should be red";
        EXPECT_TRUE(near(im.pixel(30, 5), 0x00FF00FF)) << std::hex << im.pixel(30, 5) << " should be green";
        EXPECT_TRUE(near(im.pixel(10, 15), 0x0000FFFF)) << std::hex << im.pixel(10, 15) << " should be blue";
        EXPECT_TRUE(near(im.pixel(30, 15), 0xFFFFFFFF)) << std::hex << im.pixel(30, 15) << " should be white";
    }
};

} // namespace

TEST_F(Pictures, EveryExifOrientationComesBackUpright) {
    // Orientations 1 to 4 are stored as 40 x 20 and 5 to 8 as 20 x 40, so the second half also
    // proves that the sides are swapped back.
    for (int o = 1; o <= 8; ++o) {
        const std::string name = "o" + std::to_string(o) + ".jpg";
        const std::string b = bytes(name);
        EXPECT_EQ(Image::exifOrientation(b), o) << name;
        auto im = Image::fromJpegBytes(b);
        ASSERT_TRUE(im.has_value()) << name;
        expectUpright(*im, name);
        // The way through a file must give the same pixels as the way through memory. Both decode
        // the same bytes, so the comparison is exact, without the tolerance of near().
        auto viaFile = Image::fromFile(dir.file(name));
        ASSERT_TRUE(viaFile.has_value()) << name;
        EXPECT_EQ(viaFile->rgba, im->rgba) << name;
    }
}

TEST_F(Pictures, NoOrOutOfRangeOrientationLeavesThePictureAsStored) {
    struct Row {
        const char *file;
        const char *why;
    };
    // Both files hold the picture already upright, so it may only come back upright if nothing is
    // turned. The valid values end at 8; the 9 in the second file has to read as 1, just like a
    // file with no EXIF.
    for (const Row r : {Row{"plain.jpg", "no EXIF at all"}, Row{"bogus-orientation.jpg", "orientation 9 is no orientation"}}) {
        const std::string b = bytes(r.file);
        EXPECT_EQ(Image::exifOrientation(b), 1) << r.why;
        auto im = Image::fromBytes(b);
        ASSERT_TRUE(im.has_value()) << r.why;
        expectUpright(*im, r.why);
    }
    // PNG goes through the same fromFile() as the JPEGs above, which has to tell the two formats
    // apart.
    auto png = Image::fromFile(dir.file("picture.png"));
    ASSERT_TRUE(png.has_value()) << "PNG beside JPEG";
    expectUpright(*png, "PNG");
}

TEST_F(Pictures, BrokenFilesFailCleanly) {
    // The damaged samples are cut from a picture that has EXIF and needs turning, so the damage
    // meets the orientation reading as well as the decoding.
    const std::string good = bytes("o6.jpg");
    struct Row {
        const char *what;
        std::string bytes;
    };
    std::string badMarker = good;
    badMarker[3] = '\x01'; // the first segment's marker is no marker
    // The row without an end of picture swaps the last two bytes, the JPEG end marker, for zeros:
    // the length stays the same and only the marker is gone.
    const Row rows[] = {
        {"empty", ""},
        {"the start marker only", "\xff\xd8\xff"},
        {"cut in the header", good.substr(0, 40)},
        {"cut in the picture data", good.substr(0, good.size() / 2)},
        {"no end of picture", good.substr(0, good.size() - 2) + std::string(2, '\0')},
        {"a broken segment marker", badMarker},
        {"text", "not a picture at all"},
        {"a PNG signature and nothing more", "\x89PNG\r\n\x1a\n"},
    };
    // This loop does not demand a refusal, since a decoder may accept some of the rows. It demands
    // that whatever comes back has four bytes for each pixel of its stated size; a 40 x 20 picture
    // needs 3200.
    for (const Row &r : rows) {
        auto im = Image::fromBytes(r.bytes);
        if (im) {
            // libjpeg may mend a damaged end; what it gives back is still whole.
            EXPECT_EQ(im->rgba.size(), static_cast<size_t>(im->width) * im->height * 4) << r.what;
        }
    }
    // These inputs must be refused outright. The missing end marker and the broken segment marker
    // are not among them, so either outcome is accepted for those two.
    EXPECT_FALSE(Image::fromBytes("").has_value());
    EXPECT_FALSE(Image::fromBytes(good.substr(0, 40)).has_value()) << "cut in the header";
    EXPECT_FALSE(Image::fromBytes(good.substr(0, good.size() / 2)).has_value()) << "cut in the picture data";
    EXPECT_FALSE(Image::fromBytes("not a picture at all").has_value());
    EXPECT_FALSE(Image::fromFile(dir.path).has_value()) << "a folder";
}

// The size a picture declares comes from its header alone, as it is stored
// (a turned JPEG keeps its stored sides), and bytes whose header cannot be
// read declare none.
TEST_F(Pictures, DeclaredSizeComesFromTheHeaderAlone) {
    // Orientation 6 is stored as 20 x 40. declaredSize() must report those sides, while the
    // decoding functions give 40 x 20 for the same bytes.
    const std::string turned = bytes("o6.jpg");
    const std::string plain = bytes("plain.jpg");
    const std::string png = bytes("picture.png");
    struct Row {
        std::string bytes;
        bool declared;
        int width, height;
        const char *why;
    } rows[] = {
        {plain, true, 40, 20, "a JPEG"},
        {turned, true, 20, 40, "a JPEG stored turned: its stored sides"},
        {plain.substr(0, plain.size() - 2), true, 40, 20, "a JPEG without its end marker: the header is whole"},
        {png, true, 40, 20, "a PNG"},
        {"", false, 0, 0, "empty"},
        {"\xff\xd8\xff", false, 0, 0, "the JPEG start marker only"},
        {plain.substr(0, 40), false, 0, 0, "a JPEG cut in its header"},
        {"\x89PNG\r\n\x1a\n", false, 0, 0, "a PNG signature and nothing more"},
        {"not a picture at all", false, 0, 0, "text"},
    };
    for (const Row &r : rows) {
        // Starting at -1 shows that a refusal writes both numbers: the failing rows expect 0 and
        // 0, which values left untouched would not match.
        int width = -1, height = -1;
        EXPECT_EQ(Image::declaredSize(r.bytes, width, height), r.declared) << r.why;
        EXPECT_EQ(width, r.width) << r.why;
        EXPECT_EQ(height, r.height) << r.why;
    }
}
