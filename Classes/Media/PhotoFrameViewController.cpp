/*
 * Runs a slideshow of the Pictures folder, optionally with music, and provides the settings screen
 * with the switch for that music. A timer calls reloadPicture, which lists the folder, picks the
 * outgoing and incoming files and has a worker decode what is needed. The worker posts the PNG
 * data to showPictures, which fills the two stacked picture views and lets performTransition swap
 * them. decoding_ keeps ticks from overlapping, and shown_ makes late results harmless after the
 * frame is left. Upload status and music notifications may come from other threads and are moved
 * to the main loop before they touch the screen.
 */
#include "Classes/Media/PhotoFrameViewController.h"

#include "Classes/CellViews.h"
#include "Classes/ScreenParts.h"
#include "Classes/ServedPaths.h"
#include "Classes/Settings.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/Workers.h"
#include "platform/fs/FileSystem.h"
#include "platform/media/PictureFile.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layout.h"

#include "platform/core/RegularFile.h"

#include <random>
#include <thread>
#include <unistd.h>

namespace tarn {

using namespace platform::ui;

// The player is a set of callables shared by the whole process. One of them may be empty at any
// time, so callers here test each before calling it.
PhotoFrameMusicPlayer &photoFrameMusicPlayer() {
    // Never destroyed: the delegate that fills it in empties it as it ends.
    static PhotoFrameMusicPlayer *const player = new PhotoFrameMusicPlayer;
    return *player;
}

namespace {

constexpr double kIndicatorSize = 25;

std::shared_ptr<View> photoFrameLayout(const Rect &frame) {
    auto root = make<View>(frame);
    root->backgroundColor = Color::black();
    for (const char *key : {"imageView1", "imageView2"}) {
        auto v = make<PictureView>(Rect(0, 0, frame.width(), frame.height()));
        v->accessibilityKey = key;
        root->addSubview(v);
    }
    // The status strip covers the bottom 60 points: in a 480-high frame it starts at 420.
    auto status = make<View>(Rect(0, frame.height() - 60, frame.width(), 60));
    status->accessibilityKey = "statusView";
    status->backgroundColor = Color::black();
    auto label = make<Label>(Rect(10, 10, frame.width() - 20, 40));
    label->accessibilityKey = "statusLabel";
    label->textColor = Color::white();
    status->addSubview(label);
    root->addSubview(status);
    return root;
}

// Entries of a special folder as full paths, in the file system's order;
// false when the folder cannot be listed.
bool listEntries(const std::string &name, std::vector<std::string> &paths) {
    const std::string folder = getSpecialDirPath(name);
    std::vector<std::string> rel;
    // On failure paths is left as it was; it is cleared only once the listing has succeeded.
    if (platform::fs::listRecursive(folder, rel) != 0) return false;
    paths.clear();
    // The listing is relative to the folder, so an entry "a/b.png" becomes the folder's path
    // followed by "/a/b.png".
    for (auto &r : rel) paths.push_back(folder + "/" + r);
    return true;
}

// Whether path opens for reading as a regular file, without reading it: a
// sub-folder or a device fails here.
bool opensForReading(const std::string &path) {
    const int fd = platform::openRegularFileForReading(path.c_str());
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The default decoder, installed by create(). It passes the one limit for both width and height.
// reloadPicture runs it on a worker, so a replacement must not touch the screen either.
platform::media::PictureLoad decodeFitting(const std::string &path, int limit, platform::media::Image &out) {
    return platform::media::loadPictureFitting(path, limit, limit, out);
}

// The generator is seeded once, at the first call, and has no lock, so calls have to stay on one
// thread. performTransition makes them on the main loop.
uint32_t systemRandom() {
    static std::mt19937 generator{std::random_device{}()};
    return uint32_t(generator());
}

} // namespace

std::shared_ptr<View> PhotoFrameViewController::phoneLayout(const Rect &frame) { return photoFrameLayout(frame); }

std::shared_ptr<PhotoFrameViewController> PhotoFrameViewController::create() {
    auto c = std::make_shared<PhotoFrameViewController>();
    c->random = systemRandom;
    c->decode = decodeFitting;
    return c;
}

PhotoFrameViewController::~PhotoFrameViewController() {
    auto &center = platform::NotificationCenter::defaultCenter();
    // The observers are registered under this raw pointer, so they have to be removed before the
    // object is gone. A handler already running meanwhile holds only a weak reference and finds
    // nothing to lock.
    center.removeObserver(this);
    auto &loop = platform::RunLoop::main();
    if (firstTimer_) loop.cancel(firstTimer_);
    if (repeatTimer_) loop.cancel(repeatTimer_);
}

void PhotoFrameViewController::loadView() {
    const Rect bounds = Application::shared().window()->bounds();
    auto root = loadLayout("PhotoFrameViewController", bounds);
    setView(root ? root : photoFrameLayout(bounds));
}

void PhotoFrameViewController::onMain(std::function<void(PhotoFrameViewController &)> work) {
    std::weak_ptr<PhotoFrameViewController> self =
        std::static_pointer_cast<PhotoFrameViewController>(shared_from_this());
    platform::RunLoop::main().post(std::move(self), std::move(work));
}

void PhotoFrameViewController::viewDidLoad() {
    imageView1_ = viewForKey<PictureView>(*view(), "imageView1");
    imageView2_ = viewForKey<PictureView>(*view(), "imageView2");
    statusView_ = viewForKey<View>(*view(), "statusView");
    statusLabel_ = viewForKey<Label>(*view(), "statusLabel");
    if (statusView_) statusView_->hidden = true;
    statusBarHidden_ = true;
    // The pictures take the whole screen.
    if (auto *nav = navigationController()) nav->setNavigationBarHidden(true);
    shown_ = true;

    // Posters may be connection or audio threads: each handler only hands
    // the work to the main loop, through a weak reference.
    std::weak_ptr<PhotoFrameViewController> self =
        std::static_pointer_cast<PhotoFrameViewController>(shared_from_this());

    // A touch anywhere on the frame (the pictures and the overlay are part
    // of it) brings back the way out, or hides it again.
    auto touch = [self](View &, const Action &a) {
        if (a.kind != ActionKind::Tap) return false;
        if (auto c = self.lock()) c->touchesBegan();
        return true;
    };
    // The casts bring the pointers to one type for the initializer list. A view absent from the
    // layout is null here and is skipped. The same handler goes on each view, so a tap counts
    // wherever it lands.
    for (View *v : {view().get(), static_cast<View *>(imageView1_.get()), static_cast<View *>(imageView2_.get()),
                    statusView_.get(), static_cast<View *>(statusLabel_.get())})
        if (v) v->gestureHandler = touch;
    auto &center = platform::NotificationCenter::defaultCenter();
    auto hop = [self](std::function<void(PhotoFrameViewController &)> work) {
        platform::RunLoop::main().post(self, std::move(work));
    };
    center.addObserver(this, std::string(kViewImageStatusNotification), [hop](const platform::Notification &n) {
        // The name is copied out before the hop, because the notification is only borrowed for the
        // length of this call while the work runs later on the main loop.
        const std::string name = n.stringValue(std::string(kViewImageStatusFileNameKey));
        hop([name](PhotoFrameViewController &c) { c.viewImageStatus(name); });
    });
    center.addObserver(this, std::string(kHideImageStatusNotification), [hop](const platform::Notification &) {
        hop([](PhotoFrameViewController &c) { c.hideImageStatus(); });
    });
    center.addObserver(this, std::string(kUpdateUserInterfaceOnAudioQueueStatePlayNotification),
                       [hop](const platform::Notification &) {
                           hop([](PhotoFrameViewController &c) { c.playMusicNotification(); });
                       });

    std::vector<std::string> pictures;
    // A folder that is empty or cannot be listed starts neither the indicator nor the timers.
    if (listEntries("Pictures", pictures) && !pictures.empty()) {
        activityIndicatorStart();
        auto &loop = platform::RunLoop::main();
        firstTimer_ = loop.postAfter(kFirstTickMs, self, [](PhotoFrameViewController &c) {
            // The first tick fires once, so its id is cleared as it runs; otherwise stopSlideshow
            // would later cancel a timer that has already fired.
            c.firstTimer_ = 0;
            c.reloadPicture();
        });
        repeatTimer_ = loop.scheduleRepeating(kTickMs, [self] {
            if (auto c = self.lock()) c->reloadPicture();
        });
    }

    if (Settings::shared().boolForKey(use_playMusicWithPhotoFrameKey)) {
        std::vector<std::string> music;
        playCount_ = 0;
        if (listEntries("Music", music) && !music.empty()) {
            // playCount_ is the index of the track to play next. Track 0 is started just below, so
            // the next is 1.
            playCount_ = 1;
            musicLoop_ = true;
            auto &player = photoFrameMusicPlayer();
            // Music that is already playing is not interrupted. musicLoop_ is set all the same, so
            // the next play notification continues with this folder's tracks.
            const bool playing = player.isPlaying && player.isPlaying();
            if (!playing && player.playMusicFile) player.playMusicFile(music[0]);
        }
    }
}

void PhotoFrameViewController::viewWillAppear(bool) { shown_ = true; }

void PhotoFrameViewController::viewWillDisappear(bool) {
    // Clearing the flag first means that a picture still being decoded, or a music notification
    // still queued, is ignored when it reaches the main loop.
    shown_ = false;
    if (auto &stop = photoFrameMusicPlayer().stopMusicFile) stop();
    stopSlideshow();
}

void PhotoFrameViewController::stopSlideshow() {
    auto &loop = platform::RunLoop::main();
    if (firstTimer_) loop.cancel(firstTimer_);
    if (repeatTimer_) loop.cancel(repeatTimer_);
    // Zero means "no timer", so a second call does nothing. reloadPicture relies on this when it
    // ends the show from within a tick and viewWillDisappear calls again later.
    firstTimer_ = repeatTimer_ = 0;
}

void PhotoFrameViewController::touchesBegan() {
    // The flag is flipped first and both bars then follow it, so they are hidden together or shown
    // together.
    fullscreenFlg_ = !fullscreenFlg_;
    statusBarHidden_ = fullscreenFlg_;
    if (auto *nav = navigationController()) nav->setNavigationBarHidden(fullscreenFlg_);
}

void PhotoFrameViewController::activityIndicatorStart() {
    // A second start while the indicator is up would stack another overlay that
    // activityIndicatorStop could no longer reach.
    if (activityView_) return;
    const Rect bounds = view()->bounds();
    activityView_ = make<View>(bounds);
    activityView_->backgroundColor = Color::clear();
    activityIndicator_ = make<ActivityIndicator>(ActivityStyle::White);
    // Centres the indicator: in a 320-wide view its left edge is at (320 - 25) / 2 = 147.5.
    activityIndicator_->setFrame(Rect((bounds.width() - kIndicatorSize) / 2, (bounds.height() - kIndicatorSize) / 2,
                                      kIndicatorSize, kIndicatorSize));
    activityView_->addSubview(activityIndicator_);
    activityIndicator_->startAnimating();
    view()->addSubview(activityView_);
}

void PhotoFrameViewController::activityIndicatorStop() {
    // reloadPicture calls this on every tick, so finding no indicator is the usual case and not an
    // error.
    if (!activityView_) return;
    activityIndicator_->stopAnimating();
    activityView_->removeFromSuperview();
    activityView_.reset();
    activityIndicator_.reset();
}

void PhotoFrameViewController::reloadPicture() {
    activityIndicatorStop();
    // The last tick's pictures are still being decoded: this tick is passed
    // over rather than piling up workers behind a slow file.
    if (decoding_) return;
    std::vector<std::string> pictures;
    if (!listEntries("Pictures", pictures)) {
        stopSlideshow();
        return;
    }
    if (pictures.empty()) return;
    // A folder that shrank since the last tick starts again at its first entry.
    if (picCount_ < 0 || size_t(picCount_) >= pictures.size()) picCount_ = 0;
    const std::string &current = pictures[size_t(picCount_)];
    // The incoming picture wraps round at the end: with three entries and picCount_ at 2, current
    // is entry 2 and next is entry 0. With a single entry both are the same file.
    const std::string &next = pictures[size_t(picCount_) + 1 < pictures.size() ? size_t(picCount_) + 1 : 0];
    // A file that vanished after the listing only costs this tick. picCount_ has not moved, so the
    // next tick tries the same position in a fresh listing.
    if (!platform::fs::exists(current) || !platform::fs::exists(next)) return;
    // Only a look at each file here: the main loop never reads a picture,
    // however large the file in the folder.
    if (!opensForReading(current) || !opensForReading(next)) {
        // A sub-folder or an unreadable file ends the show; the last picture stays.
        stopSlideshow();
        return;
    }
    currentPath_ = current;
    nextPath_ = next;
    ++ticks_;
    // This may leave picCount_ equal to the number of entries; the range check of the next tick
    // then takes it back to 0.
    ++picCount_;
    // Without both views or a decoder there is nothing to draw, but the tick still chooses its
    // transition and direction.
    if (!imageView1_ || !imageView2_ || !decode) {
        performTransition();
        return;
    }
    // The picture on display is already drawn; only the incoming one is
    // decoded, at screen size, on a worker. The first tick (or one after the
    // folder changed under the show) draws the outgoing one as well.
    const bool withCurrent = shownPath_ != current;
    const int limit = int(Application::shared().window()->bounds().width());
    // Set before the worker starts and cleared by showPictures, so no second tick can change
    // currentPath_ or nextPath_ while this one is being decoded.
    decoding_ = true;
    std::weak_ptr<PhotoFrameViewController> self =
        std::static_pointer_cast<PhotoFrameViewController>(shared_from_this());
    // current and next refer into the local list, which ends with this call; capturing them by
    // value gives the worker its own strings. The decoder is copied too, so the worker never reads
    // a member of the screen.
    platform::Workers::shared().start([self, decode = decode, current, next, withCurrent, limit](std::stop_token stop) {
        auto draw = [&](const std::string &path) {
            platform::media::Image picture;
            if (decode(path, limit, picture) != platform::media::PictureLoad::Ok) return std::string();
            // Not a picture (or past the pixel cap): an empty frame for this tick.
            return picture.pngBytes().value_or(std::string());
        };
        std::string nextPng = draw(next);
        // Checked between the two decodes, so that a requested stop does not have to sit through
        // the second one.
        if (stop.stop_requested()) return;
        // Three cases: the outgoing picture is already on display and needs nothing; it is the
        // same file as the incoming one, as in a folder with one picture, and the finished PNG is
        // reused; or it is decoded as well.
        std::string currentPng = !withCurrent ? std::string() : current == next ? nextPng : draw(current);
        platform::RunLoop::main().post(self, [withCurrent, currentPng = std::move(currentPng),
                                              nextPng = std::move(nextPng)](PhotoFrameViewController &c) mutable {
            c.showPictures(withCurrent, std::move(currentPng), std::move(nextPng));
        });
    });
}

void PhotoFrameViewController::showPictures(bool withCurrent, std::string currentPng, std::string nextPng) {
    // Cleared before the early return, so a result that arrives after the frame was left does not
    // block later ticks.
    decoding_ = false;
    if (!shown_ || !imageView1_ || !imageView2_) return;
    const Rect screen = Application::shared().window()->bounds();
    // When withCurrent is false, imageView1_ already holds the outgoing picture, because the last
    // transition swapped the views. With files A, B and C, the first tick draws A and B, and the
    // second draws only C.
    if (withCurrent) imageView1_->setPictureData(std::move(currentPng));
    imageView2_->setPictureData(std::move(nextPng));
    imageView1_->setFrame(screen);
    imageView2_->setFrame(screen);
    imageView1_->hidden = false;
    imageView2_->hidden = true;
    performTransition();
    // Recorded for the next tick, which compares it with its own outgoing file. If an entry was
    // added or removed in between, the two can differ and the outgoing picture is drawn again.
    shownPath_ = nextPath_;
}

void PhotoFrameViewController::performTransition() {
    // The remainder keeps the value in 0 to 3, so a draw of 6 gives 2. Without a random source the
    // kind is 3 and any direction is the one numbered 0. A fade takes no direction and makes no
    // second draw.
    const uint32_t kind = random ? random() % 4 : 3;
    transition_ = FrameTransition(kind);
    direction_ = FrameDirection::None;
    if (transition_ != FrameTransition::Fade) direction_ = FrameDirection(int((random ? random() : 0) % 4));
    // Local copies keep both views alive for the animation and keep their roles fixed, although
    // the members are swapped straight after animate is called.
    auto shown = imageView1_, coming = imageView2_;
    if (!shown || !coming) return;
    animate(kTransitionSeconds, [shown, coming] {
        shown->hidden = true;
        coming->hidden = false;
    });
    // From here on imageView1_ is the picture coming into view and imageView2_ is free for the
    // next one. showPictures depends on this order.
    std::swap(imageView1_, imageView2_);
}

void PhotoFrameViewController::viewImageStatus(const std::string &fileName) {
    // The text is set before the strip is revealed, so a previous file name does not show.
    if (statusLabel_) statusLabel_->text = "Uploading " + fileName + "...";
    if (statusView_) statusView_->hidden = false;
}

void PhotoFrameViewController::hideImageStatus() {
    if (statusLabel_) statusLabel_->text = "";
    if (statusView_) statusView_->hidden = true;
}

void PhotoFrameViewController::playMusicNotification() {
    // Another screen's music is not ours to continue, nor is anything once
    // the frame has been left.
    if (!shown_ || !musicLoop_) return;
    std::vector<std::string> music;
    if (!listEntries("Music", music) || music.empty()) return;
    // The folder is listed anew each time, so the index may be past a shortened list as well as
    // past the last track. With three tracks the order after the first is 1, 2, then 3 >= 3 starts
    // again at 0.
    if (playCount_ >= music.size()) playCount_ = 0;
    const std::string path = music[playCount_];
    ++playCount_;
    if (auto &play = photoFrameMusicPlayer().playMusicFile) play(path);
}

// The settings screen.

std::shared_ptr<View> PhotoFramePrefViewController::phoneLayout(const Rect &frame) {
    auto root = make<View>(frame);
    auto table = make<TableView>(Rect(0, 0, frame.width(), frame.height()), TableStyle::Grouped);
    table->accessibilityKey = "tableView";
    root->addSubview(table);
    return root;
}

std::shared_ptr<PhotoFramePrefViewController> PhotoFramePrefViewController::create() {
    return std::make_shared<PhotoFramePrefViewController>();
}

void PhotoFramePrefViewController::loadView() {
    const Rect bounds = Application::shared().window()->bounds();
    auto root = loadLayout("PhotoFramePrefViewController", bounds);
    setView(root ? root : phoneLayout(bounds));
}

void PhotoFramePrefViewController::viewDidLoad() {
    // There is one switch for the life of the screen, kept outside the cells, so its state does
    // not depend on cell reuse. It has to exist before reloadData below, since cellForRow places
    // it in the first row.
    switch_ = make<Switch>(Rect(0, 0, 94, 27));
    switch_->accessibilityKey = "playMusicSwitch";
    switch_->on = Settings::shared().boolForKey(use_playMusicWithPhotoFrameKey);
    std::weak_ptr<PhotoFramePrefViewController> self =
        std::static_pointer_cast<PhotoFramePrefViewController>(shared_from_this());
    switch_->action = [self](Switch &) {
        if (auto s = self.lock()) s->playMusicSwitchAction();
    };
    table_ = viewForKey<TableView>(*view(), "tableView");
    if (table_) {
        table_->dataSource = std::static_pointer_cast<TableDataSource>(self.lock());
        table_->delegate = std::static_pointer_cast<TableDelegate>(self.lock());
        table_->reloadData();
    }
}

void PhotoFramePrefViewController::playMusicSwitchAction() {
    // The setting is written at once. The slideshow reads it in viewDidLoad, so a change applies
    // to the next frame loaded and not to one already running.
    Settings::shared().setBool(use_playMusicWithPhotoFrameKey, switch_->on);
}

std::shared_ptr<TableViewCell> PhotoFramePrefViewController::cellForRow(TableView &table, IndexPath path) {
    if (path.row == 0) {
        // The cast gives null both when no cell is waiting and when the waiting one is of another
        // type; a new cell is made in either case.
        auto cell = std::dynamic_pointer_cast<DisplayCell>(table.dequeueReusableCell(kDisplayCell_ID));
        if (!cell) cell = make<DisplayCell>(Rect(0, 0, 300, 44), kDisplayCell_ID);
        cell->selectionStyle = CellSelectionStyle::None;
        cell->nameLabel()->text = localized("SlideshowWithMusic");
        cell->setView(switch_);
        return cell;
    }
    // Rows other than the first carry the explanatory text, in a smaller font.
    auto cell = std::dynamic_pointer_cast<SourceCell>(table.dequeueReusableCell(kSourceCell_ID));
    if (!cell) cell = make<SourceCell>(Rect(0, 0, 300, 44), kSourceCell_ID);
    cell->selectionStyle = CellSelectionStyle::None;
    cell->sourceLabel()->text = localized("YouCanSlideshowWithMusic");
    cell->setFontSize(Font::system(12));
    return cell;
}

void PhotoFramePrefViewController::didSelectRow(TableView &, IndexPath) {}

} // namespace tarn
