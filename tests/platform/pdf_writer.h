#pragma once
// Small PDF files written by hand for the PDF tests, the fuzz target and the
// search benchmark: numbered objects, a classic cross-reference table with
// exact byte offsets, and a trailer. Page content streams are stored
// uncompressed so that a test reads like the operators it feeds.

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
};

// A document of these pages in one flat page tree.
inline std::string makePdf(const std::vector<Page> &pages) {
    PdfWriter w;
    int catalog = w.reserve();
    int tree = w.reserve();
    std::string kids;
    for (const Page &p : pages) {
        int content = w.addStream("", p.content);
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

} // namespace pdftest
