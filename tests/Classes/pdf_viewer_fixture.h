#pragma once
// A PDF viewer pushed on a navigation stack under a manual clock, over files
// written in the test, for the viewer's screen tests.

#include "Classes/AppScreens.h"
#include "Classes/ClientFile/PDFFileViewController.h"
#include "platform/core/Device.h"
#include "platform/core/RunLoop.h"
#include "platform/core/Workers.h"
#include "platform/ui/Application.h"
#include "platform/ui/Driver.h"
#include "tests/platform/pdf_writer.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace pdfscreen {

// A page of the given size that shows its text with these operators. The
// text has no font: a search reads the operators, and the renderer draws the
// page's rectangle without reaching for system fonts (whose library keeps a
// cache to the end of the process).
inline pdftest::Page textPage(const std::string &operators, const std::string &mediaBox = "[0 0 612 792]") {
    return pdftest::Page("0 0 1 rg 36 36 100 50 re f BT 72 700 Td " + operators + " ET", mediaBox);
}

// n pages of 612 by 792 points; page i (from 1) shows texts[i - 1] with Tj.
inline std::string pagesShowing(const std::vector<std::string> &texts) {
    std::vector<pdftest::Page> pages;
    for (const auto &t : texts) pages.push_back(textPage("(" + t + ") Tj"));
    return pdftest::makePdf(pages);
}

struct PdfScreen : ::testing::Test {
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    platform::ui::Driver driver;
    TempDir dir;
    std::shared_ptr<platform::ui::NavigationController> nav;
    std::shared_ptr<tarn::PDFFileViewController> vc;

    void SetUp() override {
        tarn::registerAppScreens();
        platform::RunLoop::main().setClock(clock);
        platform::RunLoop::main().adoptCurrentThread();
        platform::Device::current().setIdiom(platform::Idiom::Phone);
        platform::Device::current().setModel("iPhone1,2");
        platform::ui::Application::shared().reset();
    }
    void TearDown() override {
        if (vc) vc->joinSearchPass();
        if (vc && vc->pdfView()) waitForPage();
        // Drawings and search passes end on their own: none may outlive the test.
        EXPECT_TRUE(pumpUntil([] { return platform::Workers::shared().running() == 0; }));
        platform::RunLoop::main().advance(10000);
        nav.reset();
        vc.reset();
        platform::ui::Application::shared().reset();
        platform::Device::current().setModel("Phone1,1");
    }

    std::string put(const std::string &name, const std::string &bytes) {
        dir.write(name, bytes);
        return dir.file(name);
    }
    // qpdf encrypts a copy with AES-256 under these passwords.
    std::string encrypted(const std::string &name, const std::string &bytes, const std::string &user,
                          const std::string &owner) {
        const std::string plain = put("plain-" + name, bytes);
        const std::string out = dir.file(name);
        const std::string cmd = "qpdf --encrypt '" + user + "' '" + owner + "' 256 -- '" + plain + "' '" + out + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return out;
    }

    // Pushes a new viewer for the file, as the file list does.
    void open(const std::string &path, const std::string &password = {}) {
        auto root = std::make_shared<platform::ui::ViewController>();
        nav = std::make_shared<platform::ui::NavigationController>(root);
        platform::ui::Application::shared().setRootViewController(nav);
        vc = tarn::PDFFileViewController::create();
        vc->setFilePath(path);
        vc->setPassword(password);
        nav->pushViewController(vc, false);
        nav->toolbar()->accessibilityKey = "toolbar";
        driver.settle();
        // The document is opened on a worker.
        ASSERT_TRUE(pumpUntil([this] { return !vc->opening(); }));
    }

    // Pages are drawn on a worker: waits for the last drawing asked for.
    void waitForPage() {
        ASSERT_TRUE(pumpUntil([this] { return !vc->pdfView()->rendering(); }));
    }

    // Searches for text from the search bar and waits for the pass.
    void search(const std::string &text) {
        ASSERT_TRUE(driver.tapIndex("toolbar", tarn::PDFFileViewController::kSearchItem));
        ASSERT_TRUE(driver.type("SearchBarField", text));
        ASSERT_TRUE(driver.pressReturn("SearchBarField"));
        waitForPass();
    }
    void waitForPass() {
        vc->joinSearchPass();
        driver.settle();
        driver.advance(1000); // the search sheet slides away
    }
    // The message of the alert of a pass that found nothing, or "".
    std::string findAlert() const {
        auto *a = driver.alert(tarn::PDFFileViewController::kFindAlertTag);
        return a ? a->message : std::string();
    }
    std::string pageLabel() const { return vc->pageLabel()->text; }
};

} // namespace pdfscreen
