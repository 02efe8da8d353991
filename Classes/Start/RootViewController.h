#pragma once
// The first screen of the navigation stack: each time it comes into view it
// routes on, to the main screen when an account is stored, else to signup.

#include "platform/ui/ViewController.h"

#include <memory>

namespace tarn {

class RootViewController : public platform::ui::ViewController {
public:
    static std::shared_ptr<RootViewController> create() { return std::make_shared<RootViewController>(); }
    void loadView() override;
    void viewWillAppear(bool animated) override;
    bool shouldAutorotate() override { return true; }

    void setupTarnwick();
    // Copies the stored account into the relay account values, and fetches
    // it from the account service when no relay account is stored.
    static void setupPreference();
};

} // namespace tarn
