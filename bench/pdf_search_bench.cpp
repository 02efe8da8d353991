// A search pass over a 500-page PDF: every page's content stream walked for
// its Tj and TJ text and tested for a word that no page holds, so the pass
// reads the whole document. Prints pages per second for the document with
// plain content streams and for the same document compressed by qpdf (object
// streams and Flate, as most PDF files come). Measures; nothing passes or fails.
//   pdf_search_bench [pages] [passes]

#include "platform/misc/PdfSearchPass.h"
#include "tests/platform/pdf_writer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// About 60 lines of text a page, shown the ways typeset text usually is:
// kerned TJ arrays, plain Tj runs, positioning and font changes between.
std::string pageContent(int page) {
    std::string c = "q 1 0 0 1 0 0 cm BT /F1 10 Tf 12 TL 72 720 Td\n";
    for (int line = 0; line < 60; ++line) {
        c += "0 -12 Td [(Page ) -3 (" + std::to_string(page) + ") 120 (, line ) 4 (" + std::to_string(line) +
             ": the quick) -250 (brown fox jumps over) -250 (the lazy dog.)] TJ\n";
        if (line % 4 == 0) c += "/F2 9 Tf (A footnote in a smaller face) Tj /F1 10 Tf\n";
    }
    return c + "ET Q\n";
}

double passPagesPerSecond(const std::string &path, int pages, int passes) {
    std::vector<double> rates;
    for (int i = 0; i < passes; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto res = platform::misc::searchPdfPages(path, "", 1, pages, [](const std::string &text) {
            return text.find("PAGE TEXT NOBODY WROTE") != std::string::npos;
        });
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (res.outcome != platform::misc::PdfSearchResult::Outcome::NotFound || res.pageCount != pages) {
            std::fprintf(stderr, "pdf_search_bench: the pass did not read %d pages\n", pages);
            std::exit(1);
        }
        rates.push_back(pages / took.count());
    }
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    int pages = argc > 1 ? std::atoi(argv[1]) : 500;
    int passes = argc > 2 ? std::atoi(argv[2]) : 5;
    if (pages < 1 || passes < 1) {
        std::fprintf(stderr, "usage: pdf_search_bench [pages] [passes]\n");
        return 2;
    }
    char tmpl[] = "/tmp/tarn-pdf-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    std::string plain = dir + "/plain.pdf", packed = dir + "/packed.pdf";

    std::vector<pdftest::Page> doc;
    for (int p = 1; p <= pages; ++p) doc.emplace_back(pageContent(p), "[0 0 612 792]");
    std::ofstream(plain, std::ios::binary) << pdftest::makePdf(doc);
    std::string cmd = "qpdf --compress-streams=y --object-streams=generate '" + plain + "' '" + packed + "'";
    bool havePacked = std::system(cmd.c_str()) == 0;

    std::printf("%d pages, median of %d passes\n", pages, passes);
    std::printf("  plain content streams: %8.0f pages/s (%zu KiB)\n", passPagesPerSecond(plain, pages, passes),
                static_cast<size_t>(std::filesystem::file_size(plain) / 1024));
    if (havePacked)
        std::printf("  compressed by qpdf:    %8.0f pages/s (%zu KiB)\n", passPagesPerSecond(packed, pages, passes),
                    static_cast<size_t>(std::filesystem::file_size(packed) / 1024));
    std::filesystem::remove_all(dir);
    return 0;
}
