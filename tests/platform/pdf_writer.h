#pragma once
// Small PDF files written by hand for the PDF tests, the fuzz target and the
// search benchmark: numbered objects, a classic cross-reference table with
// exact byte offsets, and a trailer. Page content streams are stored
// uncompressed so that a test reads like the operators it feeds.

#include <zlib.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace pdftest {

class PdfWriter {
public:
    // Reserves an object number now, for objects that refer to each other.
    int reserve() {
        objects_.emplace_back();
        return static_cast<int>(objects_.size());
    }
    void set(int id, std::string body) { objects_[id - 1] = std::move(body); }
    int add(std::string body) {
        int id = reserve();
        set(id, std::move(body));
        return id;
    }
    // A stream object; `dict` holds the entries besides /Length.
    int addStream(const std::string &dict, const std::string &data) {
        return add("<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
                   "\nendstream");
    }

    std::string bytes(int root) const {
        std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
        std::vector<size_t> offsets;
        for (size_t i = 0; i < objects_.size(); ++i) {
            offsets.push_back(out.size());
            out += std::to_string(i + 1) + " 0 obj\n" + objects_[i] + "\nendobj\n";
        }
        size_t xref = out.size();
        out += "xref\n0 " + std::to_string(objects_.size() + 1) + "\n0000000000 65535 f \n";
        char line[32];
        for (size_t off : offsets) {
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
            out += line;
        }
        out += "trailer\n<< /Size " + std::to_string(objects_.size() + 1) + " /Root " + std::to_string(root) +
               " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        return out;
    }

private:
    std::vector<std::string> objects_;
};

struct Page {
    Page(std::string content = {}, std::string mediaBox = "[0 0 200 100]", std::string extra = {})
        : content(std::move(content)), mediaBox(std::move(mediaBox)), extra(std::move(extra)) {}
    std::string content;  // the page's own content stream
    std::string mediaBox;
    std::string extra;    // more page entries, e.g. "/CropBox [...]"
    std::string resources = "<< >>";
    std::string contentDict; // the content stream's entries besides /Length, e.g. "/Filter /FlateDecode"
};

// A document of these pages in one flat page tree, after the objects w
// holds already (which the pages' resources may name).
inline std::string makePdf(const std::vector<Page> &pages, PdfWriter w = {}) {
    int catalog = w.reserve();
    int tree = w.reserve();
    std::string kids;
    for (const Page &p : pages) {
        int content = w.addStream(p.contentDict, p.content);
        int page = w.add("<< /Type /Page /Parent " + std::to_string(tree) + " 0 R /MediaBox " + p.mediaBox +
                         " " + p.extra + " /Resources " + p.resources + " /Contents " +
                         std::to_string(content) + " 0 R >>");
        kids += std::to_string(page) + " 0 R ";
    }
    w.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
    w.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    return w.bytes(catalog);
}

inline std::string makePdf(const std::string &content) { return makePdf(std::vector<Page>{Page{content}}); }

// One page of the given content whose resources hold an image XObject /Im
// (imageSide by imageSide grey pixels, its data cut short) and a form
// XObject /Fm whose own content is `form` (it may draw /Im, or /Fm itself).
inline std::string pageWithXObjects(const std::string &content, int imageSide, const std::string &form) {
    PdfWriter w;
    const int formId = w.reserve();
    const int image = w.addStream("/Type /XObject /Subtype /Image /Width " + std::to_string(imageSide) + " /Height " +
                                      std::to_string(imageSide) + " /ColorSpace /DeviceGray /BitsPerComponent 8",
                                  std::string(16, '\x80'));
    Page page(content);
    page.resources =
        "<< /XObject << /Im " + std::to_string(image) + " 0 R /Fm " + std::to_string(formId) + " 0 R >> >>";
    w.set(formId, "<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources " + page.resources + " /Length " +
                      std::to_string(form.size()) + " >>\nstream\n" + form + "\nendstream");
    return makePdf({page}, std::move(w));
}

// `head`, then `filler` repeated until the whole is `size` bytes, then
// `tail`, deflated as it is made: a few kilobytes of file that inflate to
// as much as a test wants, never held whole here.
inline std::string deflatedContent(const std::string &head, const std::string &filler, size_t size,
                                   const std::string &tail) {
    z_stream z{};
    deflateInit(&z, 9);
    std::string out;
    char buffer[1 << 16];
    auto push = [&](const std::string &in, int flush) {
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        do {
            z.next_out = reinterpret_cast<Bytef *>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    };
    std::string block;
    while (block.size() < (size_t{1} << 20)) block += filler;
    push(head, Z_NO_FLUSH);
    size_t made = head.size();
    while (made + block.size() + tail.size() <= size) {
        push(block, Z_NO_FLUSH);
        made += block.size();
    }
    push(tail, Z_FINISH);
    deflateEnd(&z);
    return out;
}

// One page whose content stream is FlateDecode data as made above.
inline std::string pageWithDeflatedContent(const std::string &deflated) {
    Page page(deflated);
    page.contentDict = "/Filter /FlateDecode";
    return makePdf({page});
}

} // namespace pdftest
