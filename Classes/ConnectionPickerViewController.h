#pragma once
// The region picker: moves the account to another relay region (Japan, US,
// UK, China). The account service answers with the new region's broker; only
// a whole reply with a usable broker line and no refusal switches the
// region, and then the server is restarted there.

#include "Classes/ActivityAlerts.h"
#include "platform/net/HttpClient.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ViewController.h"

#include <optional>
#include <string>

namespace tarn {

class ConnectionPickerViewController : public platform::ui::ViewController,
                                       public platform::ui::AlertViewDelegate,
                                       public platform::ui::ActionSheetDelegate {
public:
    enum AlertTag { kConfirmTag = 1, kFailedTag = 2 };
    static constexpr int kRegionCount = 4;
    // The region's code for the account service ("JP", "US", "UK", "CN").
    static const char *regionCode(int row);

    static std::shared_ptr<ConnectionPickerViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    void pickerView_didSelectRow(int row);
    void actionSheet_clickedButtonAtIndex(platform::ui::ActionSheet &sheet, int index) override;
    void changeLocation(int row);
    // A reply of chloc or cninfo, or nothing when none came.
    void connectionDidFinishLoading(const std::optional<std::string> &reply);

    int countryCode() const { return countryCode_; }
    const std::shared_ptr<platform::ui::PickerView> &pickerView() const { return myPickerView_; }
    const ActivityAlerts &alerts() const { return alerts_; }

private:
    void selectStoredRegion();
    // Replies reach the screen on the main loop, and only while it exists.
    void send(const std::string &url, const platform::net::HeaderList &fields);

    std::shared_ptr<platform::ui::PickerView> myPickerView_;
    std::vector<std::string> pickerViewArray_;
    int countryCode_ = 0;
    std::shared_ptr<platform::ui::ActionSheet> sheet_;
    ActivityAlerts alerts_;
};

} // namespace tarn
