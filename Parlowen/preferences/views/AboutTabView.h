#pragma once

// The About tab's page (AboutTab.h): portrait, name and tagline, the version
// text, the three links and the uninstall button. It owns its model.

#include <memory>

#include <QWidget>

#include "Parlowen/preferences/AboutTab.h"

namespace parlowen {

// Children: "portrait", "name", "tagline", "versionCaption", "version",
// "learnMore", "website", "privacyPolicy", "getInTouch", "uninstallCaption",
// "uninstallDescription", "uninstall".
class AboutTabView : public QWidget {
public:
    explicit AboutTabView(std::unique_ptr<AboutTabModel> model, QWidget* parent = nullptr);
    ~AboutTabView() override;

    AboutTabModel& model() const { return *model_; }

private:
    std::unique_ptr<AboutTabModel> model_;
};

}  // namespace parlowen
