#pragma once
// File names holding what XML 1.0 cannot carry, for the generated feeds and
// pages: how the name reads back as text (U+FFFD where it cannot be
// carried) while its URL percent-decodes to the name's own bytes.

#include <string>
#include <vector>

struct UnwritableName {
    std::string onDisk; // the name's bytes
    std::string shown;  // the name as a title reads back
    const char *why;
};

inline const std::vector<UnwritableName> &unwritableNames() {
    static const std::vector<UnwritableName> rows = {
        {"a\x01" "b.jpg", "a\xEF\xBF\xBD" "b.jpg", "a C0 control, not even a reference in XML 1.0"},
        {"\xFF\xFE.jpg", "\xEF\xBF\xBD\xEF\xBF\xBD.jpg", "bytes that are no UTF-8"},
        {"\xC0\xAF.jpg", "\xEF\xBF\xBD\xEF\xBF\xBD.jpg", "an overlong form"},
        {"\xED\xA0\x80.jpg", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.jpg", "an encoded surrogate"},
        {"x\xEF\xBF\xBE.jpg", "x\xEF\xBF\xBD.jpg", "U+FFFE, no XML character"},
        {"e]]>\x1B.jpg", "e]]>\xEF\xBF\xBD.jpg", "a CDATA end beside an escape character"},
        {"cr\rhere.jpg", "cr\rhere.jpg", "a carriage return a reader would make a line feed"},
        {"tab\there.jpg", "tab\there.jpg", "a tab, which XML carries"},
    };
    return rows;
}
