#pragma once
// The photo-sharing target's device kind, one checked row.

#include "Classes/CheckedListViewController.h"

namespace tarn {

class SelectDeviceViewController : public CheckedListViewController {
public:
    SelectDeviceViewController() : CheckedListViewController("SelectDeviceViewController") {}
    static std::shared_ptr<SelectDeviceViewController> create();

protected:
    std::vector<std::string> choices() const override;
    int storedRow() const override;
    void storeRow(int row) override;
};

} // namespace tarn
