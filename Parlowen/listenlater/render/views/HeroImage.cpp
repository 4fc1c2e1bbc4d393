/*
 * Reads the file on Qt's global thread pool and posts the decoded image back through the main
 * executor, where the weak token decides whether `done` still runs.
 */
#include "Parlowen/listenlater/render/views/HeroImage.h"

#include <QImageReader>
#include <QThreadPool>

namespace parlowen {

void loadImageFile(platform::Executor& main, std::filesystem::path path, std::weak_ptr<void> token,
                   std::function<void(QImage)> done) {
    const QString file = QString::fromStdString(path.string());
    QThreadPool::globalInstance()->start([file, &main, token = std::move(token), done = std::move(done)]() mutable {
        QImage image = QImageReader(file).read();
        // A failed read posts nothing, so `done` only ever receives a non-null image.
        if (image.isNull()) return;
        main.post([token, done = std::move(done), image = std::move(image)]() mutable {
            if (!token.expired()) done(std::move(image));
        });
    });
}

}  // namespace parlowen
