#pragma once
// The text-encoding picker: one wheel of the encodings a text file may be
// read and written in; the chosen one is stored at once as
// "default_textencoding" (the platform's encoding number).

#include "Classes/PickerScreens.h"

#include <memory>
#include <string>
#include <vector>

namespace tarn {

class PickerViewController : public WheelPickerScreen {
public:
    struct Row {
        const char *titleKey;
        int value; // the encoding number stored
    };
    // The wheel's rows, top to bottom.
    static const std::vector<Row> &rows();
    // The row showing a stored value: the first row for 4, nothing stored or
    // a value no row has.
    static int rowForValue(int64_t stored);

    static std::shared_ptr<PickerViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void pickerView_didSelectRow(int row) override;
};

} // namespace tarn
