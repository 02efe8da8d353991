/*
 * Loads people from a folder of vCard files, listing and sorting the paths first and then parsing
 * each file until the people limit is reached.
 */
#include "platform/social/AddressBook.h"

#include "platform/core/AppPaths.h"
#include "platform/core/Defaults.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

namespace platform::social {

AddressBook AddressBook::standard() {
    auto folder = Defaults::standard().stringForKey("address_book_folder");
    return AddressBook(folder && !folder->empty() ? *folder : AppPaths::home() + "/AddressBook");
}

std::vector<Person> AddressBook::allPeople() const {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    std::error_code ec;
    // A folder that cannot be opened sets ec, so the loop never runs and the result is empty.
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        std::string ext = it->path().extension().string();
        // Lowercased so that "A.VCF" counts too.
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (ext == ".vcf" && it->is_regular_file(ec)) files.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    std::vector<Person> people;
    for (const auto &f : files) {
        struct stat st {};
        // The limit is 16 << 20 = 16777216 bytes; a file of exactly that size is still read.
        if (::stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxFileBytes)
            continue;
        std::ifstream in(f, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (auto &p : parseVCards(text, static_cast<int64_t>(st.st_mtime))) {
            // The limit counts people across all files, not per file.
            if (people.size() >= kMaxPeople) return people;
            people.push_back(std::move(p));
        }
    }
    return people;
}

} // namespace platform::social
