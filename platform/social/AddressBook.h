#pragma once
// The address book: a folder of vCard files (.vcf, each holding one or more
// cards), read in name order; a file over kMaxFileBytes is skipped.

#include "platform/social/VCard.h"

#include <string>
#include <vector>

namespace platform::social {

class AddressBook : public VCardLimits {
public:
    static constexpr size_t kMaxFileBytes = 16 << 20;

    explicit AddressBook(std::string folder) : folder_(std::move(folder)) {}
    // The folder named by the setting "address_book_folder", else
    // the folder AddressBook in the app's home.
    static AddressBook standard();

    // Every person of every card, in file-name order and card order.
    std::vector<Person> allPeople() const;
    const std::string &folder() const { return folder_; }

private:
    std::string folder_;
};

} // namespace platform::social
