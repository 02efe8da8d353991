// Office documents through LibreOffice: real conversions of documents made
// here, the "cannot be shown" path without a converter, and converters that
// hang, fail or write nothing.

#include "platform/misc/OfficeConverter.h"
#include "platform/misc/PdfDocument.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

using platform::misc::ConvertedDocument;
using platform::misc::OfficeConverter;

namespace {

// Asks a fresh converter on which no program was set, so the answer is about the default one. The
// real conversion test skips itself on false; the others bring their own program and run
// everywhere.
bool haveSoffice() { return OfficeConverter().available(); }

// The file must exist before its mode can change, so the write comes first. Mode 0755 lets the
// script be started by its path, with its first line naming the shell.
void makeExecutable(const std::string &path, const std::string &script) {
    write_file(path, script);
    ::chmod(path.c_str(), 0755);
}

// Only names are judged here; none of these files exist. The last extension decides, so
// "g.doc.zip" is refused. A bare "doc" has no dot, and ".doc" is all name and no extension.
TEST(OfficeConverter, HandlesTheOfficeExtensionsInAnyCase) {
    struct Row {
        const char *name;
        bool handled;
    } rows[] = {
        {"a.doc", true},  {"b.XLS", true},   {"c.Ppt", true}, {"d.rtf", true},   {"e.pdf", false},
        {"f.txt", false}, {"doc", false},    {".doc", false}, {"g.doc.zip", false}, {"h.docx", false},
    };
    for (const Row &r : rows) EXPECT_EQ(OfficeConverter::handles(r.name), r.handled) << r.name;
}

// The source file does exist, so the ENOENT speaks of the converter program alone.
TEST(OfficeConverter, WithoutTheProgramNothingIsConverted) {
    TempDir dir;
    write_file(dir.file("a.rtf"), "{\\rtf1\\ansi Hello\\par}");
    OfficeConverter c;
    c.setProgram(dir.file("no-such-soffice"));
    EXPECT_FALSE(c.available());
    std::unique_ptr<ConvertedDocument> out;
    EXPECT_EQ(c.convertToPdf(dir.file("a.rtf"), out), ENOENT);
    EXPECT_EQ(out, nullptr);
}

// The source and the fake program live in one folder and TMPDIR points to another. That keeps the
// second folder empty unless a conversion leaves something in it.
TEST(OfficeConverter, ConverterFailuresLeaveNothingBehind) {
    TempDir dir, tmp;
    write_file(dir.file("a.rtf"), "{\\rtf1\\ansi Hello\\par}");
    struct Row {
        const char *why;
        std::string script;
        int timeoutMs;
        int error;
    } rows[] = {
        {"exits with an error", "#!/bin/sh\nexit 3\n", 60000, EIO},
        {"exits 0 without writing a PDF", "#!/bin/sh\nexit 0\n", 60000, EIO},
        {"hangs past the limit, with a helper of its own", "#!/bin/sh\nsleep 600 &\nsleep 600\n", 200, ETIMEDOUT},
    };
    ::setenv("TMPDIR", tmp.path.c_str(), 1);
    // The checks in this loop are EXPECT, not ASSERT: a failed row does not return early, and
    // TMPDIR, which holds for the whole process, is still unset afterwards.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        makeExecutable(dir.file("fake-soffice"), r.script);
        OfficeConverter c;
        c.setProgram(dir.file("fake-soffice"));
        // The hanging script gets 200 ms so that the test stays short. The others get a full
        // minute, so a slow machine does not turn their EIO into ETIMEDOUT.
        c.setTimeoutMs(r.timeoutMs);
        std::unique_ptr<ConvertedDocument> out;
        EXPECT_EQ(c.convertToPdf(dir.file("a.rtf"), out), r.error);
        EXPECT_EQ(out, nullptr);
        EXPECT_TRUE(std::filesystem::is_empty(tmp.path)) << "the work folder is removed";
    }
    ::unsetenv("TMPDIR");
    // The missing source is refused before anything runs.
    OfficeConverter c;
    // A program that is there and exits 0, so the ENOENT below is about the source.
    c.setProgram("/bin/true");
    std::unique_ptr<ConvertedDocument> out;
    EXPECT_EQ(c.convertToPdf(dir.file("missing.rtf"), out), ENOENT);
}

TEST(OfficeConverter, RtfAndDocBecomePdfPages) {
    if (!haveSoffice()) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
    TempDir dir;
    write_file(dir.file("letter.rtf"), "{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Times;}}\\f0 Hello from rtf\\par}");
    // A Word document made by LibreOffice itself from plain text.
    write_file(dir.file("memo.txt"), "Hello from doc\n");
    // The profile folder of its own keeps this run apart from a LibreOffice that is already open
    // under the user's profile.
    const std::string make = "soffice --headless --norestore -env:UserInstallation=file://" + dir.file("maker") +
                             " --convert-to doc --outdir " + dir.path + " " + dir.file("memo.txt") +
                             " >/dev/null 2>&1";
    // Exit status 0 alone does not prove that a file was written, so the next line looks for it as
    // well.
    ASSERT_EQ(std::system(make.c_str()), 0);
    ASSERT_TRUE(std::filesystem::exists(dir.file("memo.doc")));
    // Odd names never reach the converter's command line.
    std::filesystem::copy_file(dir.file("memo.doc"), dir.file("-- memo & co.DOC"));

    // LibreOffice under the sanitizers on a loaded machine can take longer
    // than the app's limit; the limit itself is tested above.
    OfficeConverter::shared().setTimeoutMs(15 * 60 * 1000);
    // The last name starts with dashes, holds spaces and an ampersand, and has its extension in
    // capitals.
    for (const char *name : {"letter.rtf", "memo.doc", "-- memo & co.DOC"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<ConvertedDocument> out;
        ASSERT_EQ(OfficeConverter::shared().convertToPdf(dir.file(name), out), 0);
        ASSERT_NE(out, nullptr);
        auto opened = platform::misc::PdfDocument::open(out->pdfPath());
        ASSERT_EQ(opened.status, platform::misc::PdfStatus::Opened);
        EXPECT_GE(opened.document->pageCount(), 1);
        // Taken before the reset, because the path is asked from the object about to go. For a PDF
        // at w/out/a.pdf the two parent steps give w, the folder that must vanish.
        const std::string folder = std::filesystem::path(out->pdfPath()).parent_path().parent_path();
        out.reset();
        EXPECT_FALSE(std::filesystem::exists(folder)) << "the PDF's folder goes with it";
    }
    // The shared converter outlives this test, so its usual limit is put back for whoever uses it
    // next.
    OfficeConverter::shared().setTimeoutMs(OfficeConverter::kDefaultTimeoutMs);
}

} // namespace
