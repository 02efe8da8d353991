#pragma once
// The photo-sharing target's folder as a list, one checked row.

#include "Classes/CheckedListViewController.h"

namespace tarn {

class SelectFolderViewController : public CheckedListViewController {
public:
    SelectFolderViewController() : CheckedListViewController("SelectFolderViewController") {}
    static std::shared_ptr<SelectFolderViewController> create();

protected:
    std::vector<std::string> choices() const override;
    int storedRow() const override;
    void storeRow(int row) override;
};

} // namespace tarn
