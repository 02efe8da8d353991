#pragma once
// How opening a PDF document went, for the page view and the text scanner.

namespace platform::misc {

enum class PdfStatus {
    Opened,         // pages may be read
    Locked,         // encrypted, and the password given (if any) does not open it
    CannotBeOpened, // not a PDF, damaged beyond repair, no page, or an empty box
};

} // namespace platform::misc
