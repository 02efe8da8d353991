/*
 * Reads vCard text into Person records in one pass. parseVCards joins folded lines into logical
 * ones and gives each to handle, which splits it into name, parameters and value and fills the
 * open card. A card joins the result only at its END, so an unfinished one is lost. Lines with no
 * colon or an unknown name are passed over without ending the read.
 */
#include "platform/social/VCard.h"

#include "platform/core/Base64.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <optional>

namespace platform::social {

namespace {

// The unsigned char parameter matters: toupper is undefined for negative values, which bytes above
// 127 are where char is signed.
std::string upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

// A text value with its escapes undone; split at unescaped ";" when asked.
std::vector<std::string> unescape(std::string_view v, bool split) {
    // Starting with one empty part lets callers take [0] even for an empty value.
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        // With split on, "Smith\;Jones;Ann" gives "Smith;Jones" and "Ann". A lone backslash at the
        // very end has nothing to escape and is kept.
        if (c == '\\' && i + 1 < v.size()) {
            const char n = v[++i];
            parts.back() += (n == 'n' || n == 'N') ? '\n' : n;
        } else if (c == ';' && split) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

// Strict base64 with its padding; blanks (from folding) are skipped.
// Anything else, or padding anywhere but at the end, is not a picture.
std::optional<std::string> decodeBase64(std::string_view text, size_t cap) {
    std::string clean;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
    // Rejects oversized text before decoding it. Four characters yield at most three bytes and
    // padding removes up to two, hence the allowance of 2; the exact size is checked after
    // decoding.
    if (clean.size() / 4 * 3 > cap + 2) return std::nullopt;
    auto out = base64Decode(clean);
    if (!out || out->empty() || out->size() > cap) return std::nullopt;
    return out;
}

// 2010-02-20T10:00:00Z, 20100220T100000Z or a bare date; UTC.
std::optional<int64_t> parseRev(std::string_view v) {
    std::string digits;
    for (char c : v) {
        // A "-" before the eighth digit separates parts of the date; after it, it starts a zone
        // offset. "2010-02-20T10:00:00Z" collects 20100220100000.
        if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
        else if (c == '+' || (c == '-' && digits.size() >= 8)) break; // a zone offset: read as UTC
    }
    if (digits.size() < 8) return std::nullopt;
    std::tm tm{};
    tm.tm_year = std::stoi(digits.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(digits.substr(4, 2)) - 1;
    tm.tm_mday = std::stoi(digits.substr(6, 2));
    // With fewer than 14 digits the time stays at midnight.
    if (digits.size() >= 14) {
        tm.tm_hour = std::stoi(digits.substr(8, 2));
        tm.tm_min = std::stoi(digits.substr(10, 2));
        tm.tm_sec = std::stoi(digits.substr(12, 2));
    }
    // timegm would roll month 13 over into the next year instead of failing, so such values are
    // refused first.
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
    return static_cast<int64_t>(::timegm(&tm));
}

} // namespace

std::vector<Person> parseVCards(std::string_view text, int64_t fileTime) {
    std::vector<Person> people;
    std::optional<Person> card;
    bool revSeen = false;

    auto handle = [&](std::string_view line) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string_view head = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 1);
        const size_t semi = head.find(';');
        std::string name = upper(head.substr(0, semi));
        const std::string params = semi == std::string_view::npos ? std::string() : upper(head.substr(semi + 1));
        const size_t dot = name.find('.');
        // "item1.EMAIL" becomes "EMAIL"; with the prefix left on it would match no name below.
        if (dot != std::string::npos) name = name.substr(dot + 1); // a group prefix
        const std::string v = upper(value);
        if (name == "BEGIN" && v == "VCARD") {
            // A BEGIN inside an open card discards that card and starts afresh.
            card.emplace();
            revSeen = false;
            return;
        }
        if (!card) return;
        if (name == "END" && v == "VCARD") {
            if (!revSeen) card->modified = fileTime;
            // Cards past the cap are still read, then dropped.
            if (people.size() < VCardLimits::kMaxPeople) people.push_back(std::move(*card));
            card.reset();
        } else if (name == "N") {
            auto parts = unescape(value, true);
            // The value is ordered family name first: "Smith;Ann" gives lastName "Smith" and
            // firstName "Ann".
            card->lastName = parts[0];
            if (parts.size() > 1) card->firstName = parts[1];
        } else if (name == "ORG") {
            card->organization = unescape(value, true)[0];
        } else if (name == "X-PHONETIC-FIRST-NAME") {
            card->firstNamePhonetic = unescape(value, false)[0];
        } else if (name == "X-PHONETIC-LAST-NAME") {
            card->lastNamePhonetic = unescape(value, false)[0];
        } else if (name == "EMAIL") {
            card->emails.push_back(unescape(value, false)[0]);
        } else if (name == "TEL") {
            card->phones.push_back(unescape(value, false)[0]);
        } else if (name == "REV") {
            // An unreadable REV leaves revSeen false, so END still falls back to fileTime.
            if (auto t = parseRev(value)) {
                card->modified = *t;
                revSeen = true;
            }
        } else if (name == "PHOTO") {
            std::string_view data = value;
            // "ENCODING=B" also matches "ENCODING=BASE64"; the second search catches a bare BASE64
            // parameter.
            bool base64 = params.find("ENCODING=B") != std::string::npos || params.find("BASE64") != std::string::npos;
            // In a data URI the part before the comma decides the encoding, overriding the
            // parameters. Without a comma there is no picture.
            if (data.substr(0, 5) == "data:") {
                const size_t comma = data.find(',');
                base64 = comma != std::string_view::npos && data.substr(0, comma).ends_with(";base64");
                data = comma == std::string_view::npos ? std::string_view() : data.substr(comma + 1);
            }
            if (base64) {
                if (auto bytes = decodeBase64(data, VCardLimits::kMaxPictureBytes)) card->picture = std::move(*bytes);
            }
        }
    };

    // Unfold while reading: a line break followed by a blank or tab continues
    // the line. Overlong lines are skipped whole.
    std::string line;
    bool overlong = false;
    size_t i = 0;
    while (i <= text.size()) {
        const size_t nl = text.find('\n', i);
        std::string_view physical = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
        if (!physical.empty() && physical.back() == '\r') physical.remove_suffix(1);
        const bool continuation = !physical.empty() && (physical[0] == ' ' || physical[0] == '\t');
        if (continuation) {
            physical.remove_prefix(1);
        } else {
            // A line is known to be complete only when the next one is not a continuation, so the
            // previous line is handled here. On the first pass it is empty, and handle ignores it
            // for want of a colon.
            if (!overlong) handle(line);
            line.clear();
            overlong = false;
        }
        // Checked before appending, so the buffer never outgrows the cap. Once overlong is set,
        // further continuations are discarded until a new line begins.
        if (line.size() + physical.size() > VCardLimits::kMaxLineBytes) {
            overlong = true;
            line.clear();
        } else if (!overlong) {
            line.append(physical);
        }
        if (nl == std::string_view::npos) break;
        i = nl + 1;
    }
    // No later line follows to trigger the last one, so it is handled here.
    if (!overlong) handle(line);
    return people;
}

} // namespace platform::social
