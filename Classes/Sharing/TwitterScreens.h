#pragma once
// The posting screens: compose (a tweet, a reply or a direct message, with
// the device's link or place pasted in), the followed timeline or a search,
// one entry with its reply, retweet and direct-message actions, and the PIN
// sign-in. Each screen keeps a client of its own, made on first use; the
// sign-in lives in the one token cache. Without a usable token an action
// opens the sign-in screen instead and is not resumed: the user repeats it.

#include "Classes/Sharing/TwitterSupport.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarn {

class TwitterAuthViewController;

// The sign-in component: a sign-in screen only when client holds no usable
// token (in memory or in the cache), else nothing.
std::shared_ptr<TwitterAuthViewController> twitterSignInScreen(platform::social::TwitterClient &client);

// Makes the client of a screen on first use and presents the sign-in screen
// over it when there is no usable token; true when the action may go on.
bool readyTwitterClient(platform::ui::ViewController &screen,
                        std::shared_ptr<platform::social::TwitterClient> &client,
                        std::weak_ptr<platform::social::TwitterClientDelegate> delegate);

class SendTwitterViewController : public platform::ui::ViewController,
                                  public TwitterTokenCache,
                                  public platform::ui::AlertViewDelegate {
public:
    enum Mode { kTweet = 0, kReply = 1, kDirect = 2 };
    static std::shared_ptr<SendTwitterViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    static std::shared_ptr<platform::ui::View> tabletLayout(const platform::ui::Rect &frame);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool) override;
    void viewDidAppear(bool) override;
    bool shouldAutorotate() override { return true; }

    void setDirectMessageFlag(int mode);
    int directMessageFlag() const { return directMessageFlag_; }
    void setUpdateID(const std::string &id) { updateID_ = id; }
    void setToUserName(const std::string &name) { toUserName_ = name; }
    platform::ui::TextView &twitterText();

    // Actions.
    void sendTwitter();
    void pasteMyURL();
    void pasteMyPlace();
    void viewMyPlace();
    void twitterPref();
    void viewTimeLine();
    void changeSendMode();

    void twitterRequestSucceeded(const std::string &id) override;
    void twitterRequestFailed(const std::string &id, const std::string &error) override;

    const std::shared_ptr<platform::social::TwitterClient> &oAuthEngine() const { return oAuthEngine_; }
    const std::shared_ptr<platform::ui::AlertView> &progressAlert() const { return progressAlert_; }

private:
    void updateModeButton();
    void appendText(const std::string &addition);
    bool positionOrAlert(double &latitude, double &longitude);

    std::shared_ptr<platform::ui::TextView> twitterText_;
    std::shared_ptr<platform::ui::Button> modeSwitchButton_;
    int directMessageFlag_ = kTweet;
    std::string updateID_, toUserName_;
    std::shared_ptr<platform::ui::AlertView> progressAlert_;
    std::shared_ptr<platform::social::TwitterClient> oAuthEngine_;
    platform::PostToken fetches_;
};

class TwitterTLViewController : public platform::ui::ViewController,
                                public TwitterTokenCache,
                                public platform::ui::TableDataSource,
                                public platform::ui::TableDelegate {
public:
    static constexpr int kPageSize = 40;
    static std::shared_ptr<TwitterTLViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);

    void loadView() override;
    void viewDidLoad() override;
    // The navigation toolbar carries Refresh and Search while the screen shows.
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    void composeTweet();
    void searchTweet();
    void refreshFriendTweets();

    int numberOfRows(platform::ui::TableView &, int) override { return static_cast<int>(timeLineContent_.size()); }
    std::shared_ptr<platform::ui::TableViewCell> cellForRow(platform::ui::TableView &table,
                                                            platform::ui::IndexPath path) override;
    double heightForRow(platform::ui::TableView &table, platform::ui::IndexPath path) override;
    void didSelectRow(platform::ui::TableView &table, platform::ui::IndexPath path) override;

    void twitterStatusesReceived(const nlohmann::json &statuses, const std::string &id) override;
    void twitterSearchResultsReceived(const nlohmann::json &results, const std::string &id) override;
    void twitterRequestFailed(const std::string &id, const std::string &error) override;

    const std::vector<nlohmann::json> &timeLineContent() const { return timeLineContent_; }
    platform::ui::TableView *timeLineTableView() const { return timeLineTableView_.get(); }

private:
    void fetchTimeline();
    double textWidth() const;

    std::shared_ptr<platform::ui::TableView> timeLineTableView_;
    std::vector<nlohmann::json> timeLineContent_;
    std::shared_ptr<platform::social::TwitterClient> oAuthEngine_;
    std::map<std::string, std::string> pictures_; // profile picture URL -> PNG ("" while fetching)
    platform::PostToken fetches_;
};

class TwitterMessageViewController : public platform::ui::ViewController {
public:
    static std::shared_ptr<TwitterMessageViewController> create(nlohmann::json status);
    void loadView() override;
    void viewDidLoad() override;
    // The navigation toolbar carries the three actions while the screen shows.
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    void replyToTwitter();
    void retweetToTwitter();
    void directToTwitter();

    const nlohmann::json &twitterStatus() const { return twitterStatus_; }
    platform::ui::TextView *messageTextView() const { return messageTextView_.get(); }

private:
    std::shared_ptr<SendTwitterViewController> pushCompose(int mode, const std::string &text);
    nlohmann::json twitterStatus_;
    std::shared_ptr<platform::ui::TextView> messageTextView_;
};

// The PIN sign-in: the service's authorisation page in a web view and a
// field for the PIN it shows. Success, failure or Cancel take the screen
// away (popped when it was pushed, dismissed when presented, alone or in a
// navigation bar of its own).
class TwitterAuthViewController : public platform::ui::ViewController,
                                  public TwitterTokenCache,
                                  public platform::ui::WebViewDelegate {
public:
    static std::shared_ptr<TwitterAuthViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    void loadView() override;
    void viewDidLoad() override;

    void pushDoneButton();
    void pushCancelButton();

    void twitterRequestTokenReceived() override;
    void twitterSignInSucceeded() override;
    void twitterSignInFailed(const std::string &error) override;
    bool webView_shouldStartLoadWithURL(platform::ui::WebView &, const std::string &url) override;

    platform::ui::WebView *webView() const { return webView_.get(); }
    // Heard once the screen has gone, with whether the sign-in succeeded.
    std::function<void(bool)> didFinish;

private:
    void finish(bool signedIn);
    std::shared_ptr<platform::ui::WebView> webView_;
    std::shared_ptr<platform::ui::TextField> pinField_;
    std::shared_ptr<platform::ui::TextFieldDelegate> pinFieldDelegate_;
    std::shared_ptr<platform::social::TwitterClient> oAuthEngine_;
    bool finished_ = false;
};

// Text height of a timeline row's message wrapped to width at 14 points.
double twitterMessageHeight(const std::string &text, double width);
// A row's height: the message height plus 22, at least 61.
double twitterRowHeight(const std::string &text, double width);
// "screen_name" of "user" when there is a user, else "from_user".
std::string twitterAuthorName(const nlohmann::json &entry);

} // namespace tarn
