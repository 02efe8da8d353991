#pragma once
// Walks a page's own content stream operator by operator, built on qpdf. The
// operands before an operator collect on a stack; when the operator has a
// callback in the table, the callback pops what it needs; then the stack is
// emptied, as each operator consumes its operands. Form XObjects that the
// page draws ("Do") are not entered.
//
// Each scanner opens its own copy of the document, so a worker thread can
// scan while the page view draws from another. One scanner is used by one
// thread at a time.

#include "platform/misc/PdfStatus.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QPDF;
class QPDFLogger;

namespace platform::misc {

struct PdfOperand {
    enum class Kind { String, Number, Array, Other };
    Kind kind = Kind::Other;
    std::string string;            // a String's bytes, escapes and hex decoded
    double number = 0;             // a Number's value
    std::vector<PdfOperand> items; // an Array's elements; arrays inside it come without theirs
};

class PdfOperandStack {
public:
    // Each pops the top operand, whatever its kind, and gives its value when
    // it is of the kind asked for.
    std::optional<std::string> popString();
    std::optional<std::vector<PdfOperand>> popArray();
    size_t size() const { return operands_.size(); }
    // Ends the walk of the current content once the callback returns.
    void stopScan() { stop_ = true; }

private:
    friend class PdfContentWalker;
    std::vector<PdfOperand> operands_;
    bool stop_ = false;
};

class PdfOperatorTable {
public:
    using Callback = std::function<void(PdfOperandStack &)>;
    void set(std::string op, Callback callback);
    const Callback *find(std::string_view op) const;

private:
    std::vector<std::pair<std::string, Callback>> entries_;
};

class PdfContentScanner;

// Called before making any QPDF object, on any thread (see its definition).
std::shared_ptr<QPDFLogger> sharedQpdfLogger();

// How a page's content is walked: as it decodes, a piece at a time (each
// piece at least `piece` bytes and ending after an operator), so that
// what is held stays under `maxHeld` however large the content. A page
// is walked up to `maxContent` decoded bytes; the decoding stops there,
// and as soon as `stopped` says so (it is asked at each decoded block).
struct PdfScanLimits {
    size_t piece = size_t{256} << 10;
    size_t maxHeld = size_t{4} << 20;
    uint64_t maxContent = uint64_t{64} << 20;
};

struct PdfScannerOpenResult {
    PdfStatus status = PdfStatus::CannotBeOpened;
    std::unique_ptr<PdfContentScanner> scanner; // set only when Opened
};

class PdfContentScanner {
public:
    // Opens the file with the password (empty for none). A wrong password
    // gives Locked; a file that is not a PDF or has no page, CannotBeOpened.
    static PdfScannerOpenResult open(const std::string &path, const std::string &password = {});

    ~PdfContentScanner();
    PdfContentScanner(const PdfContentScanner &) = delete;
    PdfContentScanner &operator=(const PdfContentScanner &) = delete;

    int pageCount() const;
    // Walks page `page` (from 1). False for a page out of range, for content
    // past the limits (a piece with no operator end within maxHeld, content
    // past maxContent), when stopped, or when the content could not be read
    // to the end; the callbacks keep what they were given before that.
    bool scanPage(int page, const PdfOperatorTable &table, const std::function<bool()> &stopped = {},
                  const PdfScanLimits &limits = {});
    // The most content bytes held at once by the last scanPage.
    size_t lastPeakHeld() const { return lastPeakHeld_; }

    // Walks one content stream given as its decoded bytes.
    static bool scanContent(std::string_view content, const PdfOperatorTable &table);

private:
    struct Document;
    explicit PdfContentScanner(std::unique_ptr<Document> doc);
    std::unique_ptr<Document> doc_;
    size_t lastPeakHeld_ = 0;
};

} // namespace platform::misc
